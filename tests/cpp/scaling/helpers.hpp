#pragma once
// Shared test fixtures: random patterns and independent reference matchings.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_data.hpp"

namespace scaling_test {

inline constexpr std::size_t NO = static_cast<std::size_t>(-1);

struct Pattern {
  std::size_t n = 0;
  std::vector<std::size_t> col_ptr{0}, row_idx;
};

// Each position present with probability p; rows sorted in every column.
inline Pattern random_pattern(std::size_t n, double p, std::mt19937_64& rng) {
  std::bernoulli_distribution keep(p);
  Pattern a;
  a.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i)
      if (keep(rng)) a.row_idx.push_back(i);
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// Adds a hidden perfect matching (a random permutation) to a random pattern.
inline Pattern random_nonsingular_pattern(std::size_t n, double p, std::mt19937_64& rng) {
  std::vector<std::size_t> perm(n);
  for (std::size_t k = 0; k < n; ++k) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::bernoulli_distribution keep(p);
  Pattern a;
  a.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i)
      if (i == perm[j] || keep(rng)) a.row_idx.push_back(i);
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// Size of a maximum matching by plain augmenting paths (Kuhn), iterative.
inline std::size_t kuhn_max_matching(const Pattern& a) {
  const std::size_t n = a.n;
  std::vector<std::size_t> col_of_row(n, NO), seen(n, NO);
  std::size_t size = 0;
  for (std::size_t root = 0; root < n; ++root) {
    // Explicit DFS over columns; parent links on rows.
    std::vector<std::size_t> stack{root}, pos{a.col_ptr[root]}, via;
    seen[root] = root;
    bool found = false;
    while (!stack.empty() && !found) {
      const std::size_t c = stack.back();
      std::size_t& p = pos.back();
      if (p == a.col_ptr[c + 1]) {
        stack.pop_back(), pos.pop_back();
        if (!via.empty()) via.pop_back();
        continue;
      }
      const std::size_t r = a.row_idx[p++];
      if (col_of_row[r] == NO) {
        via.push_back(r);
        found = true;
        break;
      }
      const std::size_t c2 = col_of_row[r];
      if (seen[c2] == root) continue;
      seen[c2] = root;
      via.push_back(r);
      stack.push_back(c2), pos.push_back(a.col_ptr[c2]);
    }
    if (!found) continue;
    for (std::size_t k = 0; k < stack.size(); ++k) col_of_row[via[k]] = stack[k];
    ++size;
  }
  return size;
}

// Checks that row_of_col is a matching of the pattern: each matched column's
// row is stored in it and no row is used twice. Returns the matched count, or
// NO when the matching is invalid.
inline std::size_t matching_size(const Pattern& a, const auto& row_of_col) {
  if (row_of_col.size() != a.n) return NO;
  std::vector<char> used(a.n, 0);
  std::size_t count = 0;
  for (std::size_t j = 0; j < a.n; ++j) {
    const std::size_t r = row_of_col[j];
    if (r == NO) continue;
    if (r >= a.n || used[r]) return NO;
    used[r] = 1;
    if (!std::binary_search(a.row_idx.begin() + a.col_ptr[j], a.row_idx.begin() + a.col_ptr[j + 1], r)) return NO;
    ++count;
  }
  return count;
}

using test_data::matrices_dir;

}  // namespace scaling_test
