#pragma once
// Small graphs, patterns and an independent factor-size count for the
// nested-dissection tests.

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "graph.hpp"

namespace nd_test {

using tovik_metis::Graph;
using tovik_metis::OrderingPattern;

// A full symmetric pattern (both triangles and the diagonal) that owns its arrays.
struct OwnedPattern {
  std::int64_t n = 0;
  std::vector<std::int32_t> col_ptr{0};
  std::vector<std::int32_t> row_idx;
  OrderingPattern view() const { return OrderingPattern{col_ptr, row_idx, static_cast<std::size_t>(n)}; }
};

inline OwnedPattern pattern_from_edges(std::int32_t n, const std::vector<std::pair<int, int>>& edges,
                                       bool diagonal = true) {
  std::vector<std::set<int>> cols(static_cast<std::size_t>(n));
  for (auto [a, b] : edges) {
    cols[a].insert(b);
    cols[b].insert(a);
  }
  OwnedPattern p;
  p.n = n;
  for (int j = 0; j < n; ++j) {
    if (diagonal) cols[j].insert(j);
    for (int i : cols[j]) p.row_idx.push_back(i);
    p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
  }
  return p;
}

inline Graph graph_from_edges(std::int32_t n, const std::vector<std::pair<int, int>>& edges) {
  const OwnedPattern p = pattern_from_edges(n, edges);
  return *Graph::from_csc_pattern(p.view());
}

// About m random edges (self-loops dropped) on n vertices.
inline Graph random_graph(int n, int m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < m; ++i) {
    const int a = pick(gen), b = pick(gen);
    if (a != b) edges.emplace_back(a, b);
  }
  return graph_from_edges(n, edges);
}

// 5-point (dims 2) or 7-point (dims 3) grid on k^dims vertices.
inline OwnedPattern grid(int dims, int k) {
  const int nz = dims == 3 ? k : 1;
  const int n = k * k * nz;
  OwnedPattern p;
  p.n = n;
  auto id = [&](int x, int y, int z) { return (z * k + y) * k + x; };
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x) {
        std::vector<int> rows{id(x, y, z)};
        if (x > 0) rows.push_back(id(x - 1, y, z));
        if (x + 1 < k) rows.push_back(id(x + 1, y, z));
        if (y > 0) rows.push_back(id(x, y - 1, z));
        if (y + 1 < k) rows.push_back(id(x, y + 1, z));
        if (z > 0) rows.push_back(id(x, y, z - 1));
        if (z + 1 < nz) rows.push_back(id(x, y, z + 1));
        std::sort(rows.begin(), rows.end());
        p.row_idx.insert(p.row_idx.end(), rows.begin(), rows.end());
        p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
      }
  return p;
}

template <class Perm>
bool is_permutation(const Perm& perm, std::size_t n) {
  if (perm.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (auto v : perm) {
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[v]) return false;
    seen[v] = 1;
  }
  return true;
}

// Off-diagonal entries of the Cholesky factor of the permuted pattern and
// the multiply-add count sum(c^2): elimination tree plus row-subtree walks.
struct FactorSize {
  std::uint64_t nnz = 0;
  double flops = 0;
};

template <class Perm>
FactorSize factor_size(const OwnedPattern& p, const Perm& perm) {
  const int n = static_cast<int>(p.n);
  std::vector<int> inv(n);
  for (int k = 0; k < n; ++k) inv[perm[k]] = k;
  std::vector<int> parent(n, -1), ancestor(n, -1), mark(n, -1), count(n, 0);
  // Rows of column k of L are the nodes reached from each i < k adjacent to k.
  for (int k = 0; k < n; ++k) {
    const int old = perm[k];
    mark[k] = k;
    for (int q = p.col_ptr[old]; q < p.col_ptr[old + 1]; ++q) {
      int i = inv[p.row_idx[q]];
      if (i >= k) continue;
      // Elimination tree with path compression.
      for (int r = i; r != -1 && r < k;) {
        const int next = ancestor[r];
        ancestor[r] = k;
        if (next == -1) {
          parent[r] = k;
          break;
        }
        r = next;
      }
      for (; mark[i] != k; i = parent[i]) {
        mark[i] = k;
        ++count[i];
      }
    }
  }
  FactorSize f;
  for (int c : count) {
    f.nnz += static_cast<std::uint64_t>(c);
    f.flops += static_cast<double>(c) * c;
  }
  return f;
}

}  // namespace nd_test
