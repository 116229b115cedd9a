/*
 * Builds random column patterns from fixed seeds and checks hk_transversal row by row against a
 * plain Hopcroft-Karp search. Two local generators supply block-structured and very sparse
 * patterns, and smaller ones come from the shared helpers. Each pattern passes through one
 * comparison that runs both searches with and without the diagonal preference. Several maximum
 * matchings can exist, so the result depends on the order in which columns and stored entries are
 * visited, and that order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "helpers.hpp"
#include "scaling/hopcroft_karp.hpp"

// The maximum transversal against a straightforward copy of its algorithm
// (fresh layers, scan positions and a full root sweep every phase): the faster
// bookkeeping must return the very same matching, not just one as large.

using tovik::Vec;
using tovik::scaling::NONE;
using tovik::scaling::Transversal;
using namespace scaling_test;

namespace {

// Starts from a greedy matching, then repeats phases of breadth-first layering and depth-first
// augmentation until no free row can be reached. Columns left unmatched keep NONE.
Transversal reference_hk(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                         bool prefer_diagonal) {
  Transversal t;
  t.row_of_col.assign(n, NONE);
  auto& row_of_col = t.row_of_col;
  Vec<std::size_t> col_of_row(n, NONE);
  // Former partners are not cleared, so flipping a path stays consistent only because every column
  // on it is rematched.
  auto match = [&](std::size_t c, std::size_t r) {
    row_of_col[c] = r;
    col_of_row[r] = c;
  };

  // Must precede the greedy pass, which could give row j to an earlier column. Columns {1, 0} and
  // {0, 1} match as 0, 1 with this pass and as 1, 0 without it.
  if (prefer_diagonal) {
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
        if (ri[e] == j) {
          match(j, j);
          ++t.matched;
          break;
        }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (row_of_col[j] != NONE) continue;
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
      if (col_of_row[ri[e]] == NONE) {
        match(j, ri[e]);
        ++t.matched;
        break;
      }
  }
  // Also covers n = 0, where the stacks below would have no first element.
  if (t.matched == n) return t;

  Vec<std::size_t> layer(n), queue(n), scan(n), col_stack(n), row_stack(n);
  for (;;) {
    // Layering from every unmatched column; stop at the first layer that
    // touches a free row.
    std::size_t qlen = 0;
    for (std::size_t j = 0; j < n; ++j) {
      layer[j] = NONE;
      if (row_of_col[j] == NONE) {
        layer[j] = 0;
        queue[qlen++] = j;
      }
    }
    if (qlen == 0) break;
    std::size_t limit = NONE;
    for (std::size_t q = 0; q < qlen; ++q) {
      const std::size_t c = queue[q];
      // Relies on NONE comparing greater than any layer number, so nothing is cut off until a free
      // row has set the limit.
      if (layer[c] >= limit) break;
      for (std::size_t e = cp[c]; e < cp[c + 1]; ++e) {
        const std::size_t c2 = col_of_row[ri[e]];
        if (c2 == NONE) {
          if (limit == NONE) limit = layer[c];
        } else if (layer[c2] == NONE) {
          layer[c2] = layer[c] + 1;
          queue[qlen++] = c2;
        }
      }
    }
    // No free row is reachable from an unmatched column, so no augmenting path exists and the
    // matching is maximum.
    if (limit == NONE) break;

    // Vertex-disjoint augmenting paths along the layers, by iterative search.
    for (std::size_t j = 0; j < n; ++j) scan[j] = cp[j];
    for (std::size_t root = 0; root < n; ++root) {
      if (row_of_col[root] != NONE || layer[root] != 0) continue;
      std::size_t top = 0;
      col_stack[0] = root;
      for (;;) {
        const std::size_t c = col_stack[top];
        bool pushed = false, augmented = false;
        while (scan[c] < cp[c + 1]) {
          // The position advances before the entry is followed, so each entry is examined at most
          // once per phase and a column resumes after a failed branch.
          const std::size_t r = ri[scan[c]++];
          const std::size_t c2 = col_of_row[r];
          if (c2 == NONE) {
            row_stack[top] = r;
            // Each column on the stack takes the row it was left through. For columns {0, 1} and
            // {0}, greedy gives column 0 row 0; the path from column 1 then gives column 0 row 1
            // and column 1 row 0.
            for (std::size_t k = top + 1; k-- > 0;) {
              match(col_stack[k], row_stack[k]);
              // Taking the column out of the layers keeps later paths of this phase disjoint from
              // this one.
              layer[col_stack[k]] = NONE;
            }
            ++t.matched;
            augmented = true;
            break;
          }
          if (layer[c2] == layer[c] + 1) {
            row_stack[top] = r;
            col_stack[++top] = c2;
            pushed = true;
            break;
          }
        }
        if (augmented) break;
        if (pushed) continue;
        // A dead end stays closed to later roots in this phase.
        layer[c] = NONE;
        if (top == 0) break;
        --top;
      }
    }
  }
  return t;
}

// Circuit-shaped: small cycles of blocks coupled to earlier ones, behind
// random row and column permutations; rows ascending (or shuffled) per column.
Pattern circuit_pattern(std::size_t n, bool sorted, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::vector<std::size_t>> cols(n);
  std::size_t s = 0;
  while (s < n) {
    const int p = pick(rng);
    // Block sizes are 1, 2 to 9, or 10 to 19, cut to the columns left; p = 57 gives 2 + 57 % 8 =
    // 3.
    const std::size_t k = std::min<std::size_t>(p < 50 ? 1 : p < 90 ? 2 + p % 8 : 10 + p % 30, n - s);
    for (std::size_t i = 0; i < k; ++i) {
      auto& c = cols[s + i];
      // This full diagonal becomes a perfect transversal under the permutations, so these patterns
      // are structurally nonsingular.
      c.push_back(s + i);
      if (k >= 2) c.push_back(s + (i + 1) % k);
      // From k = 4 on, this row differs from the two above; at k = 3 it would repeat the diagonal.
      if (k >= 4) c.push_back(s + (i + 3) % k);
      if (s > 0 && pick(rng) < 60)
        c.push_back(std::uniform_int_distribution<std::size_t>(s > 64 ? s - 64 : 0, s - 1)(rng));
    }
    s += k;
  }
  std::vector<std::size_t> pr(n), pc(n);
  std::iota(pr.begin(), pr.end(), std::size_t{0});
  std::iota(pc.begin(), pc.end(), std::size_t{0});
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  std::vector<std::vector<std::size_t>> permuted(n);
  for (std::size_t j = 0; j < n; ++j) {
    auto& c = permuted[pc[j]];
    for (std::size_t r : cols[j]) c.push_back(pr[r]);
    if (sorted)
      std::sort(c.begin(), c.end());
    else
      std::shuffle(c.begin(), c.end(), rng);
  }
  Pattern a;
  a.n = n;
  for (const auto& c : permuted) {
    a.row_idx.insert(a.row_idx.end(), c.begin(), c.end());
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// A fixed number of random rows per column (repeats allowed), some columns
// emptied: structurally singular with many phases.
Pattern sparse_random_pattern(std::size_t n, std::size_t per_col, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  std::bernoulli_distribution empty(0.02);
  Pattern a;
  a.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    if (!empty(rng))
      for (std::size_t k = 0; k < per_col; ++k) a.row_idx.push_back(row(rng));
    // Pushed for emptied columns too, which then have equal start and end offsets.
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// A failed assertion leaves only this helper, so the caller still goes on to its next pattern.
void expect_same(const Pattern& a) {
  for (bool diag : {true, false}) {
    const Transversal want = reference_hk(a.n, a.col_ptr, a.row_idx, diag);
    const Transversal got = tovik::scaling::hk_transversal(a.n, a.col_ptr, a.row_idx, diag);
    ASSERT_EQ(got.matched, want.matched) << "n " << a.n << " diag " << diag;
    ASSERT_TRUE(
        std::equal(got.row_of_col.begin(), got.row_of_col.end(), want.row_of_col.begin(), want.row_of_col.end()))
        << "n " << a.n << " diag " << diag;
  }
}

}  // namespace

// One generator feeds all patterns in turn, so changing a size or the order changes every later
// pattern.
TEST(TransversalReference, CircuitPatternsMatchExactly) {
  std::mt19937_64 rng(41);
  for (std::size_t n : {1u, 7u, 64u, 1000u, 30000u})
    for (bool sorted : {true, false}) expect_same(circuit_pattern(n, sorted, rng));
}

TEST(TransversalReference, RandomPatternsMatchExactly) {
  std::mt19937_64 rng(43);
  for (std::size_t n : {2u, 5u, 40u, 300u}) {
    for (double p : {0.01, 0.05, 0.2}) {
      expect_same(random_pattern(n, p, rng));
      expect_same(random_nonsingular_pattern(n, p, rng));
    }
  }
  for (std::size_t per_col : {1u, 2u, 3u}) expect_same(sparse_random_pattern(20000, per_col, rng));
}
