#pragma once
// Test patterns and a brute-force symbolic factorization for the ordering tests.

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <tovik_ordering_core/core.hpp>
#include <utility>
#include <vector>

namespace ordering_test {

// An owned 32-bit pattern; view() borrows it.
struct Owned {
  std::size_t n = 0;
  std::vector<std::int32_t> col_ptr{0};
  std::vector<std::int32_t> row_idx;

  tovik_ordering_core::OrderingPattern view() const {
    auto p = tovik_ordering_core::OrderingPattern::create(n, col_ptr, row_idx);
    return *p;
  }
};

// Columns given as row lists, each sorted.
inline Owned from_columns(std::vector<std::vector<std::int32_t>> cols) {
  Owned o;
  o.n = cols.size();
  for (auto& c : cols) {
    std::sort(c.begin(), c.end());
    o.row_idx.insert(o.row_idx.end(), c.begin(), c.end());
    o.col_ptr.push_back(static_cast<std::int32_t>(o.row_idx.size()));
  }
  return o;
}

// Both triangles of the edges, plus the diagonal when asked.
inline Owned from_edges(std::size_t n, const std::vector<std::pair<int, int>>& edges, bool diagonal = true) {
  std::vector<std::set<std::int32_t>> s(n);
  for (auto [a, b] : edges) {
    s[a].insert(b);
    s[b].insert(a);
  }
  if (diagonal)
    for (std::size_t j = 0; j < n; ++j) s[j].insert(static_cast<std::int32_t>(j));
  std::vector<std::vector<std::int32_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j].assign(s[j].begin(), s[j].end());
  return from_columns(cols);
}

// Node r*k + c adjacent to its four grid neighbours.
inline Owned grid2d(int rows, int cols) {
  std::vector<std::pair<int, int>> e;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if (c + 1 < cols) e.push_back({r * cols + c, r * cols + c + 1});
      if (r + 1 < rows) e.push_back({r * cols + c, (r + 1) * cols + c});
    }
  return from_edges(static_cast<std::size_t>(rows * cols), e);
}

// Node (x * ny + y) * nz + z adjacent to its six grid neighbours.
inline Owned grid3d(int nx, int ny, int nz) {
  std::vector<std::pair<int, int>> e;
  const auto id = [&](int x, int y, int z) { return (x * ny + y) * nz + z; };
  for (int x = 0; x < nx; ++x)
    for (int y = 0; y < ny; ++y)
      for (int z = 0; z < nz; ++z) {
        if (x + 1 < nx) e.push_back({id(x, y, z), id(x + 1, y, z)});
        if (y + 1 < ny) e.push_back({id(x, y, z), id(x, y + 1, z)});
        if (z + 1 < nz) e.push_back({id(x, y, z), id(x, y, z + 1)});
      }
  return from_edges(static_cast<std::size_t>(nx * ny * nz), e);
}

inline Owned complete(std::size_t n) {
  std::vector<std::pair<int, int>> e;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) e.push_back({int(a), int(b)});
  return from_edges(n, e);
}

inline Owned random_graph(std::size_t n, double p, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(p);
  std::vector<std::pair<int, int>> e;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      if (coin(rng)) e.push_back({int(a), int(b)});
  return from_edges(n, e);
}

template <class P>
bool is_permutation(const P& perm, std::size_t n) {
  if (perm.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (auto v : perm) {
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[v]) return false;
    seen[v] = 1;
  }
  return true;
}

// Off-diagonal entries of the Cholesky factor of the symmetric closure of the
// pattern under perm, by eliminating on an explicit graph.
template <class P>
std::uint64_t brute_force_factor_nnz(const Owned& a, const P& perm) {
  const std::size_t n = a.n;
  std::vector<std::int32_t> pos(n);
  for (std::size_t k = 0; k < n; ++k) pos[perm[k]] = static_cast<std::int32_t>(k);
  std::vector<std::set<std::int32_t>> g(n);  // in new numbering
  for (std::size_t j = 0; j < n; ++j)
    for (std::int32_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      const std::int32_t r = a.row_idx[p];
      if (static_cast<std::size_t>(r) == j) continue;
      g[pos[j]].insert(pos[r]);
      g[pos[r]].insert(pos[j]);
    }
  std::uint64_t nnz = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::int32_t> later;
    for (auto u : g[k])
      if (static_cast<std::size_t>(u) > k) later.push_back(u);
    nnz += later.size();
    for (std::size_t x = 0; x < later.size(); ++x)
      for (std::size_t y = x + 1; y < later.size(); ++y) {
        g[later[x]].insert(later[y]);
        g[later[y]].insert(later[x]);
      }
  }
  return nnz;
}

}  // namespace ordering_test
