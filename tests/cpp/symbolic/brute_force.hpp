#pragma once
// Test helpers: random symmetric patterns and a brute-force symbolic
// Cholesky factorization to check the fast symbolic routines against.

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "sparse/csc.hpp"

namespace tovik::testing {

// Both triangles, diagonal stored; entry (i, j) present with probability p.
inline sparse::CscPattern random_symmetric(std::size_t n, double p, unsigned seed, bool diagonal = true) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(p);
  std::vector<std::vector<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (diagonal) cols[j].push_back(j);
    for (std::size_t i = j + 1; i < n; ++i)
      if (coin(rng)) {
        cols[j].push_back(i);
        cols[i].push_back(j);
      }
  }
  sparse::CscPattern pat;
  pat.n = n;
  pat.col_ptr.push_back(0);
  for (auto& c : cols) {
    std::sort(c.begin(), c.end());
    pat.row_idx.insert(pat.row_idx.end(), c.begin(), c.end());
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

inline sparse::CscPattern from_columns(const std::vector<std::vector<std::size_t>>& cols) {
  sparse::CscPattern pat;
  pat.n = cols.size();
  pat.col_ptr.push_back(0);
  for (auto& c : cols) {
    pat.row_idx.insert(pat.row_idx.end(), c.begin(), c.end());
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

// 2D grid Laplacian pattern of k x k unknowns, both triangles and diagonal.
inline sparse::CscPattern grid2d(std::size_t k) {
  std::vector<std::vector<std::size_t>> cols(k * k);
  for (std::size_t y = 0; y < k; ++y)
    for (std::size_t x = 0; x < k; ++x) {
      std::size_t v = y * k + x;
      auto& c = cols[v];
      if (y > 0) c.push_back(v - k);
      if (x > 0) c.push_back(v - 1);
      c.push_back(v);
      if (x + 1 < k) c.push_back(v + 1);
      if (y + 1 < k) c.push_back(v + k);
    }
  return from_columns(cols);
}

// The pattern of P^T A P built explicitly.
inline sparse::CscPattern permuted(const sparse::CscPattern& a, const std::vector<std::size_t>& perm) {
  std::vector<std::size_t> iperm(a.n);
  for (std::size_t k = 0; k < a.n; ++k) iperm[perm[k]] = k;
  std::vector<std::vector<std::size_t>> cols(a.n);
  for (std::size_t k = 0; k < a.n; ++k) {
    for (std::size_t p = a.col_ptr[perm[k]]; p < a.col_ptr[perm[k] + 1]; ++p) cols[k].push_back(iperm[a.row_idx[p]]);
    std::sort(cols[k].begin(), cols[k].end());
  }
  return from_columns(cols);
}

// Dense boolean structure of L (lower, diagonal included) of a symmetric pattern.
struct BruteFactor {
  std::size_t n = 0;
  std::vector<std::vector<char>> l;  // l[j][i]: L(i, j) structurally nonzero

  explicit BruteFactor(const sparse::CscPattern& a) : n(a.n), l(a.n, std::vector<char>(a.n, 0)) {
    for (std::size_t j = 0; j < n; ++j) {
      l[j][j] = 1;
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
        if (a.row_idx[p] > j) l[j][a.row_idx[p]] = 1;
    }
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = k + 1; i < n; ++i) {
        if (!l[k][i]) continue;
        // Eliminating k couples every pair of rows below it in column k.
        for (std::size_t r = i; r < n; ++r)
          if (l[k][r]) l[i][r] = 1;
      }
  }
  std::size_t parent(std::size_t j) const {
    for (std::size_t i = j + 1; i < n; ++i)
      if (l[j][i]) return i;
    return static_cast<std::size_t>(-1);
  }
  std::size_t count(std::size_t j) const { return static_cast<std::size_t>(std::count(l[j].begin(), l[j].end(), 1)); }
};

}  // namespace tovik::testing
