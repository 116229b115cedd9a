#include "ordering/btf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "scaling/helpers.hpp"
#include "scaling/hopcroft_karp.hpp"

using tovik::ordering::BlockTriangularForm;
using tovik::ordering::btf_from_matching;
using namespace scaling_test;

namespace {

BlockTriangularForm btf(const Pattern& a, const std::vector<std::size_t>& matching) {
  return btf_from_matching(a.n, a.col_ptr, a.row_idx, tovik::Vec<std::size_t>(matching.begin(), matching.end()));
}

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> p(n);
  for (std::size_t k = 0; k < n; ++k) p[k] = k;
  return p;
}

std::vector<std::size_t> v(const tovik::Vec<std::size_t>& x) { return {x.begin(), x.end()}; }

// Invariants every form must satisfy: permutations, matched diagonal, and
// every entry in its diagonal block or above it. Returns the block of each
// input column.
std::vector<std::size_t> check_form(const Pattern& a, const std::vector<std::size_t>& matching,
                                    const BlockTriangularForm& f) {
  const std::size_t n = a.n;
  EXPECT_EQ(f.row_perm.size(), n);
  EXPECT_EQ(f.col_perm.size(), n);
  EXPECT_EQ(f.block_ptr.front(), 0u);
  EXPECT_EQ(f.block_ptr.back(), n);
  std::vector<std::size_t> col_pos(n, NO), row_pos(n, NO), block_of_pos(n, NO);
  for (std::size_t b = 0; b + 1 < f.block_ptr.size(); ++b) {
    EXPECT_LT(f.block_ptr[b], f.block_ptr[b + 1]);
    for (std::size_t k = f.block_ptr[b]; k < f.block_ptr[b + 1] && k < n; ++k) block_of_pos[k] = b;
  }
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(col_pos[f.col_perm[k]], NO);
    EXPECT_EQ(row_pos[f.row_perm[k]], NO);
    col_pos[f.col_perm[k]] = k;
    row_pos[f.row_perm[k]] = k;
    EXPECT_EQ(f.row_perm[k], matching[f.col_perm[k]]);
  }
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e)
      EXPECT_LE(block_of_pos[row_pos[a.row_idx[e]]], block_of_pos[col_pos[j]]);
  std::vector<std::size_t> block_of_col(n);
  for (std::size_t j = 0; j < n; ++j) block_of_col[j] = block_of_pos[col_pos[j]];
  return block_of_col;
}

}  // namespace

TEST(Btf, Empty) {
  const auto f = btf_from_matching(0, std::vector<std::size_t>{0}, std::vector<std::size_t>{}, {});
  EXPECT_TRUE(f.row_perm.empty());
  EXPECT_TRUE(f.col_perm.empty());
  EXPECT_EQ(v(f.block_ptr), (std::vector<std::size_t>{0}));
}

TEST(Btf, TriangularAndIrreduciblePatterns) {
  const std::size_t n = 5;
  struct Case {
    const char* name;
    bool lower, upper;
    std::vector<std::size_t> col_perm, block_ptr;
  };
  const Case cases[] = {
      {"diagonal", false, false, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}},
      {"lower", true, false, {4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}},
      {"upper", false, true, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}},
      {"full", true, true, {0, 1, 2, 3, 4}, {0, 5}},
  };
  for (const Case& c : cases) {
    Pattern a;
    a.n = n;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i)
        if (i == j || (c.lower && i > j) || (c.upper && i < j)) a.row_idx.push_back(i);
      a.col_ptr.push_back(a.row_idx.size());
    }
    const auto f = btf(a, identity(n));
    EXPECT_EQ(v(f.col_perm), c.col_perm) << c.name;
    EXPECT_EQ(v(f.block_ptr), c.block_ptr) << c.name;
    check_form(a, identity(n), f);
  }
}

TEST(Btf, IrreducibleComesOutInDiscoveryOrder) {
  // Matched on the anti-diagonal; column j also stores row (j + 2) % 4.
  // Graph: 0 -> 1 (row 2 is column 1's), ... check against a hand trace.
  Pattern a;
  a.n = 4;
  const std::vector<std::vector<std::size_t>> cols = {{1, 3}, {2, 3}, {0, 1}, {0, 2}};
  for (const auto& c : cols) {
    a.row_idx.insert(a.row_idx.end(), c.begin(), c.end());
    a.col_ptr.push_back(a.row_idx.size());
  }
  const std::vector<std::size_t> matching = {3, 2, 1, 0};  // col_of_row = {3, 2, 1, 0}
  // From 0: row 1 -> column 2; from 2: row 0 -> column 3; from 3: row 0 ->
  // column 3 (self), row 2 -> column 1; from 1: rows 2, 3 -> columns 1, 0.
  const auto f = btf(a, matching);
  EXPECT_EQ(v(f.col_perm), (std::vector<std::size_t>{0, 2, 3, 1}));
  EXPECT_EQ(v(f.block_ptr), (std::vector<std::size_t>{0, 4}));
  check_form(a, matching, f);
}

TEST(Btf, BlocksAreTheStronglyConnectedComponents) {
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + trial % 25;
    const double p = (0.3 + 0.4 * (trial % 4)) / static_cast<double>(n);
    const Pattern a = random_nonsingular_pattern(n, p, rng);
    const auto t = tovik::scaling::hk_transversal(a.n, a.col_ptr, a.row_idx, trial % 2 == 0);
    ASSERT_EQ(t.matched, n);
    const std::vector<std::size_t> matching(t.row_of_col.begin(), t.row_of_col.end());
    const auto f = btf(a, matching);
    const auto block_of_col = check_form(a, matching, f);

    // Independent reference: reachability closure of the matched column graph.
    std::vector<std::size_t> col_of_row(n);
    for (std::size_t j = 0; j < n; ++j) col_of_row[matching[j]] = j;
    std::vector<std::vector<char>> reach(n, std::vector<char>(n, 0));
    for (std::size_t j = 0; j < n; ++j) {
      reach[j][j] = 1;
      for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e) reach[j][col_of_row[a.row_idx[e]]] = 1;
    }
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i < n; ++i)
        if (reach[i][k])
          for (std::size_t j = 0; j < n; ++j)
            if (reach[k][j]) reach[i][j] = 1;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        ASSERT_EQ(block_of_col[i] == block_of_col[j], reach[i][j] && reach[j][i]) << "trial " << trial;
  }
}

TEST(Btf, LongCycleAndLongChainNeedNoDeepRecursion) {
  const std::size_t n = 300000;
  for (bool cycle : {true, false}) {
    // Column j stores row j and row j + 1 (and column n - 1 row 0 on the
    // cycle): one block of n, or n blocks from a search n columns deep.
    Pattern a;
    a.n = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (cycle && j + 1 == n) a.row_idx.push_back(0);
      a.row_idx.push_back(j);
      if (j + 1 < n) a.row_idx.push_back(j + 1);
      a.col_ptr.push_back(a.row_idx.size());
    }
    const auto f = btf(a, identity(n));
    EXPECT_EQ(f.block_ptr.size(), cycle ? 2u : n + 1);
    if (!cycle) {
      EXPECT_EQ(f.col_perm.front(), n - 1);
    }
  }
}

TEST(Btf, RejectsAMatchingThatIsNotAPermutation) {
  Pattern a;
  a.n = 2;
  a.row_idx = {0, 1, 0};
  a.col_ptr = {0, 2, 3};
  EXPECT_THROW(btf(a, {0, 0}), tovik::InternalFailure);
  EXPECT_THROW(btf(a, {0}), tovik::InternalFailure);
}

// Told that the pattern is symmetric, a matching of each row to its own
// column gives the form Tarjan's search gives: the same components, in the
// same order, each in the same order, whatever the diagonal holds (rows
// missing from it, several components, isolated vertices).
TEST(Btf, SymmetricPatternChangesNothing) {
  std::mt19937_64 rng(29);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + trial % 40;
    const double p = (0.2 + 0.5 * (trial % 5)) / static_cast<double>(n);
    const Pattern r = random_pattern(n, p, rng);
    // The pattern and its transpose, with the diagonal every other trial.
    std::vector<std::vector<char>> at(n, std::vector<char>(n, 0));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = r.col_ptr[j]; e < r.col_ptr[j + 1]; ++e) at[j][r.row_idx[e]] = at[r.row_idx[e]][j] = 1;
    Pattern a;
    a.n = n;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i)
        if (at[j][i] || (i == j && trial % 2 == 0)) a.row_idx.push_back(i);
      a.col_ptr.push_back(a.row_idx.size());
    }
    tovik::Vec<std::size_t> matching(n);
    for (std::size_t k = 0; k < n; ++k) matching[k] = k;
    const auto told = btf_from_matching(n, a.col_ptr, a.row_idx, matching, false, true);
    const auto untold = btf_from_matching(n, a.col_ptr, a.row_idx, matching);
    EXPECT_EQ(v(told.col_perm), v(untold.col_perm)) << trial;
    EXPECT_EQ(v(told.row_perm), v(untold.row_perm)) << trial;
    EXPECT_EQ(v(told.block_ptr), v(untold.block_ptr)) << trial;
    check_form(a, identity(n), told);
  }
}
