// The analysis is pinned: every ordering method and the race give, on a set
// of patterns, exactly the permutations, trees, supernode partitions and
// permuted patterns they gave when these hashes were taken. A faster analysis
// must leave all of them unchanged (the factorizations read nothing else).
// Run with TVK_PRINT_GOLDEN=1 to print the hashes of the current code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brute_force.hpp"
#include "symbolic/analyze.hpp"

namespace tovik {
namespace {

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  template <class C>
  void all(const C& c) {
    add(c.size());
    for (auto v : c) add(static_cast<std::uint64_t>(v));
  }
};

std::uint64_t hash_of(const symbolic::SymbolicFactorization& f) {
  Hash h;
  h.add(f.n);
  h.add(f.factor_nnz);
  h.add(static_cast<std::uint64_t>(f.amalgamation));
  h.add(static_cast<std::uint64_t>(f.ordering));
  h.all(f.perm);
  h.all(f.iperm);
  h.add(f.supernodes.size());
  for (const auto& s : f.supernodes) {
    h.add(s.first_col);
    h.add(s.ncols);
    h.add(s.nrows);
    h.all(s.children);
  }
  h.all(f.pattern.col_ptr);
  h.all(f.pattern.row_idx);
  return h.h;
}

// A fixed pseudo-random sequence (the test must not depend on a library's).
struct Lcg {
  std::uint64_t s;
  std::size_t below(std::size_t m) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((s >> 33) % m);
  }
};

using Cols = std::vector<std::vector<std::size_t>>;

// The lower triangle (diagonal included) of the symmetric closure of cols:
// the analyses take one triangle of a symmetric pattern.
sparse::CscPattern sorted_symmetric(Cols cols) {
  const std::size_t n = cols.size();
  Cols out(n);
  for (std::size_t j = 0; j < n; ++j) {
    out[j].push_back(j);
    for (std::size_t i : cols[j]) {
      out[j].push_back(i);
      out[i].push_back(j);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    auto& c = out[j];
    std::erase_if(c, [j](std::size_t i) { return i < j; });
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  return testing::from_columns(out);
}

sparse::CscPattern grid2d(std::size_t k) {
  const sparse::CscPattern g = testing::grid2d(k);  // both triangles
  Cols cols(g.n);
  for (std::size_t j = 0; j < g.n; ++j)
    for (std::size_t q = g.col_ptr[j]; q < g.col_ptr[j + 1]; ++q) cols[j].push_back(g.row_idx[q]);
  return sorted_symmetric(std::move(cols));
}

sparse::CscPattern grid3d(std::size_t k) {
  Cols cols(k * k * k);
  auto id = [&](std::size_t x, std::size_t y, std::size_t z) { return (z * k + y) * k + x; };
  for (std::size_t z = 0; z < k; ++z)
    for (std::size_t y = 0; y < k; ++y)
      for (std::size_t x = 0; x < k; ++x) {
        if (x + 1 < k) cols[id(x, y, z)].push_back(id(x + 1, y, z));
        if (y + 1 < k) cols[id(x, y, z)].push_back(id(x, y + 1, z));
        if (z + 1 < k) cols[id(x, y, z)].push_back(id(x, y, z + 1));
      }
  return sorted_symmetric(std::move(cols));
}

// Random graph with a few hubs joined to many vertices (dense rows).
sparse::CscPattern random_hubs(std::size_t n, std::size_t per_col, std::size_t hubs, std::uint64_t seed) {
  Lcg r{seed};
  Cols cols(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t t = 0; t < per_col; ++t) cols[j].push_back(r.below(n));
  for (std::size_t h = 0; h < hubs; ++h)
    for (std::size_t j = 0; j < n; j += 3) cols[h].push_back(j);
  return sorted_symmetric(std::move(cols));
}

// Each grid vertex tripled (indistinguishable vertices: the compressed graph).
sparse::CscPattern tripled_grid(std::size_t k) {
  const sparse::CscPattern g = testing::grid2d(k);  // both triangles
  Cols cols(3 * g.n);
  for (std::size_t v = 0; v < g.n; ++v)
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t q = g.col_ptr[v]; q < g.col_ptr[v + 1]; ++q)
        for (std::size_t b = 0; b < 3; ++b) cols[3 * v + a].push_back(3 * g.row_idx[q] + b);
  return sorted_symmetric(std::move(cols));
}

// An unsymmetric pattern (never both (i, j) and (j, i)): the analyses
// symmetrise it.
sparse::CscPattern unsymmetric(std::size_t n, std::uint64_t seed) {
  Lcg r{seed};
  Cols cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    cols[j].push_back(j);
    for (std::size_t t = 0; t < 3; ++t)
      if (const std::size_t i = r.below(n); (i + j) % 2 == 0 ? i > j : i < j) cols[j].push_back(i);
    std::sort(cols[j].begin(), cols[j].end());
    cols[j].erase(std::unique(cols[j].begin(), cols[j].end()), cols[j].end());
  }
  return testing::from_columns(cols);
}

struct Case {
  const char* name;
  sparse::CscPattern (*make)();
};

const Case kCases[] = {
    {"grid2d_40", [] { return grid2d(40); }},
    {"grid2d_110", [] { return grid2d(110); }},
    {"grid3d_12", [] { return grid3d(12); }},
    {"hubs_3000", [] { return random_hubs(3000, 2, 4, 7); }},
    {"tripled_20", [] { return tripled_grid(20); }},
    {"unsym_2000", [] { return unsymmetric(2000, 11); }},
    {"path_500", [] {
       Cols c(500);
       for (std::size_t j = 0; j + 1 < 500; ++j) c[j].push_back(j + 1);
       return sorted_symmetric(std::move(c));
     }},
};

const OrderingMethod kMethods[] = {OrderingMethod::Auto, OrderingMethod::Amd, OrderingMethod::Amf,
                                   OrderingMethod::Rcm};

// Hashes per case, in the order of kMethods.
const std::uint64_t kGolden[][4] = {
    {0xa67dc24e83d12958ull, 0x454b772da09d853cull, 0xa67dc24e83d12958ull, 0xb55b1bd01115aa70ull},  // grid2d_40
    {0x8be100a8e257e604ull, 0x1e5f68b2fe4580c9ull, 0x8be100a8e257e604ull, 0xce2d2d36b7efbfc6ull},  // grid2d_110
    {0x502a089fa765ba44ull, 0x0fb260587cb14bb7ull, 0x502a089fa765ba44ull, 0x7c1d49d80f5d6e0full},  // grid3d_12
    {0xed7f35d7c40b5704ull, 0x6f14c4ab86e488fdull, 0xed7f35d7c40b5704ull, 0xa93f495df75520b5ull},  // hubs_3000
    {0x06eb6ef2c19b0092ull, 0x99927696b3d307f4ull, 0x06eb6ef2c19b0092ull, 0x43ffb2cdfee3b34bull},  // tripled_20
    {0x2962c694943e7cafull, 0xdd6b18700979bda0ull, 0x2962c694943e7cafull, 0x78cc34368f15cf14ull},  // unsym_2000
    {0x4ff4f2ccb7123897ull, 0x4ff4f2ccb7123897ull, 0xf55459e3163f916cull, 0x5747e98ed7a13a75ull},  // path_500
};

TEST(AnalysisGolden, PermutationsSupernodesAndPatternsUnchanged) {
  const bool print = std::getenv("TVK_PRINT_GOLDEN") != nullptr;
  static_assert(std::size(kCases) == std::size(kGolden));
  for (std::size_t c = 0; c < std::size(kCases); ++c) {
    const sparse::CscPattern p = kCases[c].make();
    std::string line = "    {";
    for (std::size_t m = 0; m < std::size(kMethods); ++m) {
      SolverSettings s;
      s.order.ordering = kMethods[m];
      auto f = symbolic::analyze(p.n, p.col_ptr, p.row_idx, s);
      ASSERT_TRUE(f.has_value()) << kCases[c].name << " method " << m << ": " << f.error().message();
      const std::uint64_t h = hash_of(*f);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%s0x%016llxull", m ? ", " : "", static_cast<unsigned long long>(h));
      line += buf;
      if (!print) {
        EXPECT_EQ(h, kGolden[c][m]) << kCases[c].name << " method " << m;
      }
    }
    if (print) std::printf("%s},  // %s\n", line.c_str(), kCases[c].name);
  }
}

}  // namespace
}  // namespace tovik
