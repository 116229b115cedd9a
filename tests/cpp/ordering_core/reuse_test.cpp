// Minimum degree orderings made with kept work arrays against fresh calls,
// and fingerprints of the minimum degree, minimum fill and reverse
// Cuthill-McKee orderings of fixed random patterns and of larger grids and
// hub graphs: the engines' code may change, their permutations and
// statistics may not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "patterns.hpp"

using namespace ordering_test;

namespace {

// A generator of our own, so that the patterns are the same everywhere.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t m) { return static_cast<std::size_t>(next() % m); }
  // True with probability num / 1024.
  bool chance(std::uint64_t num) { return (next() & 1023) < num; }
};

enum class Kind { Sparse, Disconnected, DenseRows, NoDiagonal, OneTriangle, Duplicates };
constexpr Kind kKinds[] = {Kind::Sparse,     Kind::Disconnected, Kind::DenseRows,
                           Kind::NoDiagonal, Kind::OneTriangle,  Kind::Duplicates};

// A pattern of order n of the given kind: about `per_col` entries per column
// (both triangles, except OneTriangle), components by residue for
// Disconnected, a few nearly full rows and columns for DenseRows.
Owned make_pattern(std::size_t n, Kind kind, std::uint64_t seed) {
  SplitMix rng{seed};
  std::vector<std::vector<std::int32_t>> cols(n);
  const std::size_t per_col = 1 + rng.below(6);
  const std::size_t parts = kind == Kind::Disconnected ? 2 + rng.below(4) : 1;
  for (std::size_t j = 0; j < n; ++j) {
    if (kind != Kind::NoDiagonal) cols[j].push_back(static_cast<std::int32_t>(j));
    for (std::size_t t = 0; t < per_col; ++t) {
      std::size_t i = rng.below(n);
      if (parts > 1) i = i - i % parts + j % parts;
      if (i >= n || i == j) continue;
      cols[i].push_back(static_cast<std::int32_t>(j));
      if (kind != Kind::OneTriangle) cols[j].push_back(static_cast<std::int32_t>(i));
    }
  }
  if (kind == Kind::DenseRows && n > 0) {
    for (std::size_t d = 0, nd = 1 + rng.below(3); d < nd; ++d) {
      const std::size_t r = rng.below(n);
      for (std::size_t j = 0; j < n; ++j)
        if (j != r && rng.chance(900)) {
          cols[r].push_back(static_cast<std::int32_t>(j));
          cols[j].push_back(static_cast<std::int32_t>(r));
        }
    }
  }
  for (auto& c : cols) {
    std::sort(c.begin(), c.end());
    if (kind != Kind::Duplicates) c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  return from_columns(cols);
}

struct Case {
  std::size_t n;
  Kind kind;
  std::uint64_t seed;
};

// Orders 0..200 of every kind, then larger ones that make the list storage
// compact.
std::vector<Case> cases() {
  std::vector<Case> out;
  std::uint64_t seed = 1;
  for (std::size_t n = 0; n <= 200; ++n)
    for (Kind k : kKinds) out.push_back({n, k, seed++});
  for (std::size_t n : {400, 900, 1500})
    for (Kind k : kKinds) out.push_back({n, k, seed++});
  return out;
}

TEST(AmdReuse, KeptArraysGiveTheFreshPermutation) {
  // One scratch for all, visited large and small in turn, so that every call
  // finds the arrays of another pattern.
  auto all = cases();
  std::vector<Case> order;
  for (std::size_t a = 0, b = all.size(); a < b;) {
    order.push_back(all[--b]);
    if (a < b) order.push_back(all[a++]);
  }
  tovik_amd::AmdScratch scratch;
  tovik_ordering_core::Permutation perm;
  for (const Case& c : order) {
    const Owned g = make_pattern(c.n, c.kind, c.seed);
    auto fresh = tovik_amd::amd_order(g.view());
    ASSERT_TRUE(fresh);
    auto kept = tovik_amd::amd_order_reusing(g.view(), scratch, perm);
    ASSERT_TRUE(kept) << "n " << c.n;
    ASSERT_EQ(perm, *fresh) << "n " << c.n << " kind " << static_cast<int>(c.kind);
  }
  // A moved scratch serves again.
  tovik_amd::AmdScratch moved = std::move(scratch);
  const Owned g = grid2d(7, 9);
  ASSERT_TRUE(tovik_amd::amd_order_reusing(g.view(), moved, perm));
  EXPECT_EQ(perm, *tovik_amd::amd_order(g.view()));
  ASSERT_TRUE(tovik_amd::amd_order_reusing(g.view(), scratch, perm));
  EXPECT_EQ(perm, *tovik_amd::amd_order(g.view()));
}

struct Fingerprint {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::uint64_t x) {
    for (int b = 0; b < 8; ++b) {
      h ^= (x >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  void add(const tovik_ordering_core::StatsOrdering& r) {
    for (std::int32_t v : r.perm) add(static_cast<std::uint64_t>(v));
    const auto& s = r.stats;
    for (std::uint64_t x : {s.factor_nnz, s.lu_multiply_subtracts, s.ldl_multiply_subtracts})
      add(x);
    for (std::uint32_t x : {s.compactions, s.mass_eliminations, s.merged_supervariables, s.dense_rows}) add(x);
  }
  void add(const tovik_ordering_core::Permutation& perm) {
    for (std::int32_t v : perm) add(static_cast<std::uint64_t>(v));
  }
};

// Grids in their natural numbering, where merging and mass elimination are
// frequent and the element lists long, and a graph with hubs of many sizes,
// the largest set aside as dense; all large enough to compact.
std::vector<Owned> larger_patterns() {
  std::vector<Owned> out;
  out.push_back(grid2d(90, 110));
  out.push_back(grid3d(18, 20, 21));
  SplitMix rng{77};
  const std::size_t n = 6000;
  std::vector<std::vector<std::int32_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    cols[j].push_back(static_cast<std::int32_t>(j));
    // Some neighbours among four hubs (dense rows), more among two hundred
    // smaller ones, the rest anywhere.
    for (std::size_t t = 0, m = 1 + rng.below(4); t < m; ++t) {
      const std::size_t i = rng.chance(300) ? rng.below(4) : rng.chance(200) ? rng.below(200) : rng.below(n);
      if (i == j) continue;
      cols[i].push_back(static_cast<std::int32_t>(j));
      cols[j].push_back(static_cast<std::int32_t>(i));
    }
  }
  for (auto& c : cols) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  out.push_back(from_columns(cols));
  return out;
}

TEST(AmdReuse, OrderingsKeepTheirFingerprint) {
  struct Run {
    const char* name;
    std::uint64_t expected;
    tovik_ordering_core::OrderingResult<tovik_ordering_core::StatsOrdering> (*order)(
        const tovik_ordering_core::OrderingPattern&);
  };
  // The values the elimination loops gave before their inner loops lost their
  // branches; any change of a permutation or a statistic changes them.
  const Run runs[] = {
      {"amd", 0xae23a0fbc7650ee1ull,
       [](const tovik_ordering_core::OrderingPattern& p) { return tovik_amd::amd_order_opts(p, {10.0, true}); }},
      {"amd plain", 0x3ae18785b0f9277dull,
       [](const tovik_ordering_core::OrderingPattern& p) { return tovik_amd::amd_order_opts(p, {10.0, false}); }},
      {"amd complete rows only", 0xc476ad6a5618a060ull,
       [](const tovik_ordering_core::OrderingPattern& p) { return tovik_amd::amd_order_opts(p, {-1.0, true}); }},
      {"amf", 0x2ba48bf0fe4acd74ull,
       [](const tovik_ordering_core::OrderingPattern& p) { return tovik_amf::amf_order_opts(p, 10.0); }},
  };
  const auto all = cases();
  for (const Run& run : runs) {
    Fingerprint f;
    for (const Case& c : all) {
      const Owned g = make_pattern(c.n, c.kind, c.seed);
      auto r = run.order(g.view());
      ASSERT_TRUE(r) << run.name << " n " << c.n;
      f.add(*r);
    }
    EXPECT_EQ(f.h, run.expected) << run.name << std::hex << " gave 0x" << f.h;
  }
}

TEST(AmdReuse, RcmKeepsItsFingerprint) {
  Fingerprint f;
  for (const Case& c : cases()) {
    const Owned g = make_pattern(c.n, c.kind, c.seed);
    auto r = tovik_ordering_core::rcm_order(g.view());
    ASSERT_TRUE(r) << "n " << c.n;
    f.add(*r);
  }
  EXPECT_EQ(f.h, 0x4c1a39382c7ed57dull) << std::hex << "gave 0x" << f.h;
}

TEST(AmdReuse, LargerPatternsKeepTheirFingerprints) {
  const auto patterns = larger_patterns();
  Fingerprint amd, amf, rcm;
  for (const Owned& g : patterns) {
    auto a = tovik_amd::amd_order_opts(g.view(), {});
    auto f = tovik_amf::amf_order_opts(g.view(), 10.0);
    auto r = tovik_ordering_core::rcm_order(g.view());
    ASSERT_TRUE(a && f && r) << g.n;
    ASSERT_GT(a->stats.compactions + f->stats.compactions, 0u) << g.n;
    if (&g == &patterns.back()) {
      ASSERT_GT(a->stats.dense_rows, 0u);
    }
    amd.add(*a);
    amf.add(*f);
    rcm.add(*r);
  }
  EXPECT_EQ(amd.h, 0x2198fcb755a383c9ull) << std::hex << "amd gave 0x" << amd.h;
  EXPECT_EQ(amf.h, 0x0a31682824c1adccull) << std::hex << "amf gave 0x" << amf.h;
  EXPECT_EQ(rcm.h, 0x3b337ed1c2cda5a1ull) << std::hex << "rcm gave 0x" << rcm.h;
}

}  // namespace
