/*
 * Tests elimination trees and factor column counts against a dense brute-force factorization, on
 * random patterns, permuted patterns and small shapes with known answers. The permuted routines
 * are compared both with the plain ones run on an explicitly permuted pattern and with brute
 * force. The last tests cover the empty pattern, the arrays derived from a tree, and broken
 * patterns, permutations and trees, which must throw. In a permutation, perm[k] is the old index
 * placed at position k, and iperm is its inverse.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "brute_force.hpp"
#include "elimination_tree_helpers.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering/postorder.hpp"
#include "symbolic/column_counts.hpp"

namespace tovik {
namespace {

using ordering::EliminationTree;
using tovik_test::kNone;
using tovik_test::tree_of;
using tovik_test::V;
using tovik_test::vec;

// Arguments for random_symmetric; with diagonal false the pattern stores no diagonal entries, yet
// the expected counts still include them, because BruteFactor sets each diagonal itself.
struct RandomCase {
  std::size_t n;
  double p;
  unsigned seed;
  bool diagonal;
};

TEST(EliminationTree, MatchesBruteForceOnRandomPatterns) {
  const RandomCase cases[] = {{1, 0.5, 1, true},  {7, 0.3, 2, true},    {20, 0.1, 3, false}, {40, 0.05, 4, true},
                              {60, 0.2, 5, true}, {50, 0.02, 6, false}, {33, 0.5, 7, true}};
  for (const auto& c : cases) {
    auto a = testing::random_symmetric(c.n, c.p, c.seed, c.diagonal);
    testing::BruteFactor l(a);
    auto t = EliminationTree::from_pattern(a);
    // A fatal check, since the loop below indexes the tree by column up to c.n.
    ASSERT_EQ(t.n, c.n);
    auto counts = symbolic::column_counts_gnp(a, t);
    for (std::size_t j = 0; j < c.n; ++j) {
      // For a root the brute-force parent is the largest std::size_t, so this also pins the value
      // the tree stores for a node without a parent.
      EXPECT_EQ(t.parent[j], l.parent(j)) << "n=" << c.n << " j=" << j;
      EXPECT_EQ(counts[j], l.count(j)) << "n=" << c.n << " j=" << j;
    }
    std::size_t total = 0;
    for (std::size_t j = 0; j < c.n; ++j) total += l.count(j);
    EXPECT_EQ(symbolic::total_factor_nnz(counts), total);
  }
}

TEST(EliminationTree, PermutedMatchesExplicitPermutation) {
  std::mt19937 rng(11);
  for (unsigned seed = 0; seed < 6; ++seed) {
    auto a = testing::random_symmetric(45, 0.07, 100 + seed);
    V perm(a.n);
    std::iota(perm.begin(), perm.end(), 0);
    // The result of std::shuffle for a given seed may differ between standard libraries; the
    // comparison holds for whichever permutation comes out.
    std::shuffle(perm.begin(), perm.end(), rng);
    V iperm(a.n);
    for (std::size_t k = 0; k < a.n; ++k) iperm[perm[k]] = k;
    // Building the permuted pattern first gives a reference that does not go through the permuted
    // routines, so a mix-up of perm and iperm inside them would show.
    auto b = testing::permuted(a, perm);
    auto direct = EliminationTree::from_pattern(b);
    auto via = EliminationTree::from_permuted_pattern(a, perm, iperm);
    EXPECT_EQ(vec(via.parent), vec(direct.parent));
    EXPECT_EQ(vec(symbolic::column_counts_permuted(a, perm, iperm, via)), vec(symbolic::column_counts_gnp(b, direct)));
  }
}

TEST(EliminationTree, PermutedTreeAndCountsMatchBruteForce) {
  std::mt19937 rng(23);
  const RandomCase cases[] = {{1, 0.5, 1, true}, {30, 0.1, 2, false}, {90, 0.04, 3, true}, {120, 0.02, 4, false}};
  for (const auto& c : cases) {
    auto a = testing::random_symmetric(c.n, c.p, c.seed, c.diagonal);
    V perm(a.n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    V iperm(a.n);
    for (std::size_t k = 0; k < a.n; ++k) iperm[perm[k]] = k;
    const std::vector<std::uint32_t> iperm32(iperm.begin(), iperm.end());
    V parent, counts;
    // The callback ignores its column argument and appends, so the comparison below also requires
    // the columns to be reported in ascending order, once each.
    symbolic::detail::permuted_tree_counts(
        std::span<const std::size_t>(a.col_ptr), std::span<const std::size_t>(a.row_idx),
        std::span<const std::size_t>(perm), iperm32.data(), [](std::size_t) { return 1; },
        [&](std::size_t, std::uint32_t p, std::uint32_t count) {
          // The 32-bit mark for no parent must be translated: widened as it is to a 64-bit index
          // it would be 4294967295, not kNone.
          parent.push_back(p == ~std::uint32_t{0} ? kNone : p);
          counts.push_back(count);
        });
    testing::BruteFactor l(testing::permuted(a, perm));
    // Fatal, so that a wrong number of callbacks does not lead to reads past the end of parent and
    // counts.
    ASSERT_EQ(parent.size(), c.n);
    for (std::size_t j = 0; j < c.n; ++j) {
      EXPECT_EQ(parent[j], l.parent(j)) << "n=" << c.n << " j=" << j;
      EXPECT_EQ(static_cast<std::size_t>(counts[j]), l.count(j)) << "n=" << c.n << " j=" << j;
    }
  }
}

TEST(ColumnCounts, FixedShapes) {
  const std::size_t n = 6;
  std::vector<std::vector<std::size_t>> tri(n), arrow_last(n), arrow_first(n), diag(n), messy(n);
  for (std::size_t j = 0; j < n; ++j) {
    diag[j] = {j};
    if (j > 0) tri[j].push_back(j - 1);
    tri[j].push_back(j);
    if (j + 1 < n) tri[j].push_back(j + 1);
    // The hub column stays empty here and gets all its rows, the diagonal included, in the next
    // loop; filling it in both places would repeat entries.
    arrow_last[j] = j + 1 < n ? V{j, n - 1} : V{};
    arrow_first[j] = j > 0 ? V{0, j} : V{};
  }
  for (std::size_t i = 0; i < n; ++i) {
    arrow_last[n - 1].push_back(i);
    arrow_first[0].push_back(i);
  }
  // Repeated and unsorted rows count as their clean form.
  messy = tri;
  for (auto& c : messy) {
    // Column 1 of the tridiagonal pattern, {0, 1, 2}, becomes {2, 1, 0, 2}: descending, with its
    // largest row stored twice.
    std::reverse(c.begin(), c.end());
    c.push_back(c.front());
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> cols;
    V counts;
  } cases[] = {
      {"diagonal", diag, {1, 1, 1, 1, 1, 1}},           {"tridiagonal", tri, {2, 2, 2, 2, 2, 1}},
      {"arrow last", arrow_last, {2, 2, 2, 2, 2, 1}},   {"arrow first", arrow_first, {6, 5, 4, 3, 2, 1}},
      {"messy tridiagonal", messy, {2, 2, 2, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    auto a = testing::from_columns(c.cols);
    auto t = EliminationTree::from_pattern(a);
    EXPECT_EQ(vec(symbolic::column_counts_gnp(a, t)), c.counts) << c.name;
  }
  // Reversing the last-row arrow gives the first-row arrow.
  auto a = testing::from_columns(arrow_last);
  V rev(n), irev(n);
  // Reversal is its own inverse (k goes to 5 - k and back), so one value serves both arrays.
  for (std::size_t k = 0; k < n; ++k) rev[k] = irev[k] = n - 1 - k;
  auto t = EliminationTree::from_permuted_pattern(a, rev, irev);
  EXPECT_EQ(vec(symbolic::column_counts_permuted(a, rev, irev, t)), (V{6, 5, 4, 3, 2, 1}));
}

TEST(EliminationTree, EmptyAndDerivedArrays) {
  auto e = testing::from_columns({});
  auto t0 = EliminationTree::from_pattern(e);
  EXPECT_EQ(t0.n, 0u);
  // Even with no nodes the first array holds a single 0 rather than being empty.
  EXPECT_EQ(vec(t0.children_flat().first), (V{0}));
  EXPECT_TRUE(t0.postorder().empty());
  EXPECT_TRUE(ordering::postorder(t0).first.empty());
  EXPECT_TRUE(symbolic::column_counts_gnp(e, t0).empty());

  // Tridiagonal: a path.
  auto tri = testing::from_columns({{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}});
  auto t = EliminationTree::from_pattern(tri);
  EXPECT_EQ(vec(t.parent), (V{1, 2, 3, kNone}));
  // On the path 0, 1, 2, 3 the subtree of node j holds nodes 0 to j, hence sizes 1 to 4 and node 0
  // as the first descendant of each.
  EXPECT_EQ(vec(t.subtree_sizes()), (V{1, 2, 3, 4}));
  EXPECT_EQ(vec(t.first_descendants(t.postorder())), (V{0, 0, 0, 0}));
  EXPECT_EQ(vec(t.roots()), (V{3}));
}

TEST(EliminationTree, BrokenInputsAreRefused) {
  // Offsets are {0, 2, 4} and rows {0, 1, 0, 1}. Each pattern below changes one thing in a fresh
  // copy, so a throw can be traced to that fault.
  auto good = testing::from_columns({{0, 1}, {0, 1}});
  auto bad_row = good;
  bad_row.row_idx[1] = 7;
  EXPECT_THROW(EliminationTree::from_pattern(bad_row), tovik::InternalFailure);
  auto bad_ptr = good;
  bad_ptr.col_ptr.pop_back();
  EXPECT_THROW(EliminationTree::from_pattern(bad_ptr), tovik::InternalFailure);
  auto short_ptr = good;
  // The offsets still rise but end at 3 while four rows are stored.
  short_ptr.col_ptr[2] = 3;
  EXPECT_THROW(EliminationTree::from_pattern(short_ptr), tovik::InternalFailure);
  V perm{0, 2}, iperm{0, 1};
  EXPECT_THROW(EliminationTree::from_permuted_pattern(good, perm, iperm), tovik::InternalFailure);
  // Here perm is valid and only the inverse is wrong: position 0 holds old index 1, so ip_wrong[1]
  // would have to be 0.
  V p2{1, 0}, ip_wrong{1, 1};
  EXPECT_THROW(EliminationTree::from_permuted_pattern(good, p2, ip_wrong), tovik::InternalFailure);
  auto t = EliminationTree::from_pattern(good);
  // Parent 5 does not exist in a tree of two nodes, so following it would leave the arrays.
  auto broken = tree_of({5, kNone});
  EXPECT_THROW(broken.postorder(), tovik::InternalFailure);
  EXPECT_THROW(ordering::postorder(broken), tovik::InternalFailure);
  EXPECT_THROW(symbolic::column_counts_gnp(good, broken), tovik::InternalFailure);
  // Both indices are in range, but node 1 has the lower-numbered node 0 as parent, while a parent
  // must come after its children.
  auto backwards = tree_of({kNone, 0});
  EXPECT_THROW(backwards.subtree_sizes(), tovik::InternalFailure);
  // One flag for two nodes is a length mismatch; the order {0, 0} below has the right length but
  // repeats node 0 and omits node 1.
  EXPECT_THROW(ordering::biased_postorder(t, std::vector<unsigned char>{0}), tovik::InternalFailure);
  EXPECT_THROW(t.first_descendants(V{0, 0}), tovik::InternalFailure);
}

}  // namespace
}  // namespace tovik
