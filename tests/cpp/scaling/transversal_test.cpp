#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "helpers.hpp"
#include "scaling/candidates.hpp"
#include "scaling/hopcroft_karp.hpp"

using tovik::scaling::candidate_work_budget;
using tovik::scaling::hk_transversal;
using tovik::scaling::lookahead_transversal;
using tovik::scaling::matching_candidates;
using tovik::scaling::NONE;
using tovik::scaling::structural_check;
using tovik::scaling::structural_check_symmetric;
using namespace scaling_test;

namespace {

Pattern from_columns(const std::vector<std::vector<std::size_t>>& cols) {
  Pattern a;
  a.n = cols.size();
  for (const auto& c : cols) {
    a.row_idx.insert(a.row_idx.end(), c.begin(), c.end());
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

tovik::scaling::Transversal hk(const Pattern& a, bool diag) {
  return hk_transversal(a.n, a.col_ptr, a.row_idx, diag);
}

bool is_identity(const auto& p) {
  for (std::size_t j = 0; j < p.size(); ++j)
    if (p[j] != j) return false;
  return true;
}

}  // namespace

TEST(HopcroftKarp, SmallCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> cols;
    bool diag;
    std::vector<std::size_t> expect;
    std::size_t matched;
  };
  const std::size_t X = NONE;
  const Case cases[] = {
      {"empty", {}, true, {}, 0},
      {"full diagonal, preferred", {{1, 0}, {0, 1}}, true, {0, 1}, 2},
      {"full diagonal, stored order", {{1, 0}, {0, 1}}, false, {1, 0}, 2},
      {"needs one augmentation", {{0, 1}, {0}}, false, {1, 0}, 2},
      {"empty column", {{0, 1}, {}, {2}}, true, {0, X, 2}, 2},
      {"two columns one row", {{0}, {0}}, false, {0, X}, 1},
      // Column 3 is left free. A free row ends the layered search at once even
      // past the limit layer (3 -> 0 -> 2 -> row 4), not the shorter 3 -> 1.
      {"free row beyond the limit layer", {{0, 2}, {1, 4}, {2, 4}, {0, 1}, {3}}, false, {2, 1, 4, 0, 3}, 5},
      // Column 0 only reaches column 1 of its own layer: a dead end.
      {"same-layer column is a dead end", {{0, 1}, {1, 4}, {2}, {0, 1}, {3}}, false, {0, 4, 2, 1, 3}, 5},
  };
  for (const Case& c : cases) {
    const Pattern a = from_columns(c.cols);
    const auto t = hk(a, c.diag);
    EXPECT_EQ(std::vector<std::size_t>(t.row_of_col.begin(), t.row_of_col.end()), c.expect) << c.name;
    EXPECT_EQ(t.matched, c.matched) << c.name;
  }
}

TEST(HopcroftKarp, MaximumOnRandomPatterns) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + trial % 40;
    const double p = (0.5 + trial % 5) / static_cast<double>(n);
    const Pattern a = trial % 3 ? random_pattern(n, p, rng) : random_nonsingular_pattern(n, p, rng);
    const std::size_t want = kuhn_max_matching(a);
    for (bool diag : {false, true}) {
      const auto t = hk(a, diag);
      ASSERT_EQ(matching_size(a, t.row_of_col), t.matched) << "trial " << trial;
      ASSERT_EQ(t.matched, want) << "trial " << trial << " diag " << diag;
    }
  }
}

TEST(HopcroftKarp, LongAugmentingPathOnALargeChain) {
  // Column j stores rows j + 1 then j (the last column only row n - 1): the
  // greedy pass gives column j row j + 1 and leaves the last column free, whose
  // only augmenting path runs through every column. The search is iterative,
  // so the path length is no danger to the stack.
  const std::size_t n = 200000;
  Pattern a;
  a.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    if (j + 1 < n) a.row_idx.push_back(j + 1);
    a.row_idx.push_back(j);
    a.col_ptr.push_back(a.row_idx.size());
  }
  const auto t = hk(a, false);
  EXPECT_EQ(t.matched, n);
  EXPECT_TRUE(is_identity(t.row_of_col));
}

TEST(MatchingCandidates, SmallCases) {
  // Structurally singular: absent.
  EXPECT_FALSE(matching_candidates(2, std::vector<std::size_t>{0, 1, 1}, std::vector<std::size_t>{0}).has_value());
  // n = 0: the empty transversal.
  auto empty = matching_candidates(0, std::vector<std::size_t>{0}, std::vector<std::size_t>{});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(empty->front().empty());
  // Full diagonal: the identity alone.
  const Pattern d = from_columns({{1, 0}, {0, 1}});
  auto ident = matching_candidates(d.n, d.col_ptr, d.row_idx);
  ASSERT_TRUE(ident.has_value());
  ASSERT_EQ(ident->size(), 1u);
  EXPECT_TRUE(is_identity(ident->front()));
  // A permutation pattern has one transversal: one candidate.
  const Pattern p = from_columns({{2}, {0}, {1}});
  auto one = matching_candidates(p.n, p.col_ptr, p.row_idx);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), (tovik::Vec<std::size_t>{2, 0, 1}));
}

TEST(MatchingCandidates, DepthFirstSearchAddsAThirdTransversal) {
  // Both Hopcroft-Karp runs give (0, 4, 2, 1, 3); the depth-first search goes
  // 3 -> 0 -> 1 -> row 4, through a column Hopcroft-Karp treats as a dead end.
  const Pattern a = from_columns({{0, 1}, {1, 4}, {2}, {0, 1}, {3}});
  const auto cands = matching_candidates(a.n, a.col_ptr, a.row_idx);
  ASSERT_TRUE(cands.has_value());
  ASSERT_EQ(cands->size(), 2u);
  EXPECT_EQ((*cands)[0], (tovik::Vec<std::size_t>{0, 4, 2, 1, 3}));
  EXPECT_EQ((*cands)[1], (tovik::Vec<std::size_t>{1, 4, 2, 0, 3}));
  // That search examines 9 entries (look-ahead 2, step 1, look-ahead 2, step
  // 2, look-ahead 2): a budget of 9 suffices, 8 abandons it.
  EXPECT_FALSE(lookahead_transversal(a.n, a.col_ptr, a.row_idx, 8).has_value());
  const auto nine = lookahead_transversal(a.n, a.col_ptr, a.row_idx, 9);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(*nine, (*cands)[1]);
  // Here all three searches agree: one candidate.
  const Pattern b = from_columns({{0, 2}, {1, 4}, {2, 4}, {0, 1}, {3}});
  const auto one = matching_candidates(b.n, b.col_ptr, b.row_idx);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), (tovik::Vec<std::size_t>{2, 1, 4, 0, 3}));
}

TEST(MatchingCandidates, DistinctPerfectTransversalsOnRandomPatterns) {
  std::mt19937_64 rng(5);
  std::size_t seen_multi = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 2 + trial % 30;
    const double p = (1.0 + trial % 4) / static_cast<double>(n);
    const Pattern a = trial % 4 ? random_nonsingular_pattern(n, p, rng) : random_pattern(n, 2 * p, rng);
    const bool perfect = kuhn_max_matching(a) == n;
    auto cands = matching_candidates(n, a.col_ptr, a.row_idx);
    ASSERT_EQ(cands.has_value(), perfect) << "trial " << trial;
    if (!perfect) continue;
    ASSERT_GE(cands->size(), 1u);
    ASSERT_LE(cands->size(), 3u);
    std::set<std::vector<std::size_t>> distinct;
    for (const auto& c : *cands) {
      EXPECT_EQ(matching_size(a, c), n);
      distinct.emplace(c.begin(), c.end());
    }
    EXPECT_EQ(distinct.size(), cands->size());
    const auto first = hk(a, true);
    EXPECT_EQ(cands->front(), first.row_of_col);
    if (cands->size() > 1) ++seen_multi;
  }
  EXPECT_GT(seen_multi, 0u);
}

TEST(MatchingCandidates, WorkBudget) {
  EXPECT_EQ(candidate_work_budget(10, 20), 128u * 30u);
  EXPECT_EQ(candidate_work_budget(300000, 300000), 50'000'000u);
  EXPECT_EQ(candidate_work_budget(static_cast<std::size_t>(-1) / 2, 0), 50'000'000u);
}

TEST(MatchingCandidates, LookaheadSearchIsMaximumAndHonoursItsBudget) {
  std::mt19937_64 rng(17);
  const std::size_t big = std::size_t{1} << 40;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + trial % 35;
    const double p = (0.7 + trial % 4) / static_cast<double>(n);
    const Pattern a = trial % 2 ? random_nonsingular_pattern(n, p, rng) : random_pattern(n, p, rng);
    const auto t = lookahead_transversal(n, a.col_ptr, a.row_idx, big);
    ASSERT_EQ(t.has_value(), kuhn_max_matching(a) == n) << "trial " << trial;
    if (t) {
      EXPECT_EQ(matching_size(a, *t), n);
    }
  }
  // Greedy start already perfect: no search, so even a zero budget succeeds.
  const Pattern g = from_columns({{1, 0}, {0, 1}});
  const auto greedy = lookahead_transversal(g.n, g.col_ptr, g.row_idx, 0);
  ASSERT_TRUE(greedy.has_value());
  EXPECT_EQ(*greedy, (tovik::Vec<std::size_t>{1, 0}));
  // Needs an augmentation: over a zero budget the search is abandoned.
  const Pattern aug = from_columns({{0, 1}, {0}});
  EXPECT_FALSE(lookahead_transversal(aug.n, aug.col_ptr, aug.row_idx, 0).has_value());
  const auto ok = lookahead_transversal(aug.n, aug.col_ptr, aug.row_idx, 100);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (tovik::Vec<std::size_t>{1, 0}));
}

// The refusal names the structural rank and what shows the gap; a pattern
// with a perfect transversal, whatever its diagonal, is never refused.
TEST(StructuralCheck, NamesWhatShowsTheGap) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> cols;
    const char* text;  // nullptr: structurally nonsingular
  };
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"full diagonal", {{0, 1}, {0, 1}}, nullptr},
      {"no diagonal, a cycle", {{1}, {2}, {0}}, nullptr},
      {"antidiagonal with a zero-free corner", {{2}, {1, 2}, {0}}, nullptr},
      {"empty column", {{0, 1}, {}, {1, 2}},
       "matrix is structurally singular (incomplete column-row matching): "
       "column 1 has no entries (structural rank 2 of 3, singular whatever the "
       "values)"},
      {"empty row", {{0, 2}, {0, 2}, {0, 2}},
       "matrix is structurally singular (incomplete column-row matching): "
       "row 1 has no entries (structural rank 2 of 3, singular whatever the values)"},
      {"two columns in one row", {{0, 1}, {2}, {2}},
       "matrix is structurally singular (incomplete column-row matching): "
       "columns 1 and 2 hold entries in only 1 row (structural rank 2 of 3, "
       "singular whatever the values)"},
      {"three columns in two rows", {{0, 3}, {1, 2}, {1, 2}, {1}},
       "matrix is structurally singular (incomplete column-row matching): "
       "columns 1, 2 and 3 hold entries in only 2 rows (structural rank 3 of 4, "
       "singular whatever the values)"},
      {"a long list", {{0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5},
                       {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
       "matrix is structurally singular (incomplete column-row matching): "
       "the 6 columns 1, 2, 3, 4, 5, ... hold entries in only 5 rows (structural "
       "rank 6 of 7, singular whatever the values)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern a = from_columns(c.cols);
    const auto e = structural_check(a.n, a.col_ptr, a.row_idx);
    if (c.text == nullptr) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->to_string(), c.text);
      EXPECT_EQ(e->kind(), tovik::TovikError::Kind::StructurallySingular);
    }
  }
}

// One triangle stands for the whole symmetric pattern: a zero diagonal is
// no gap when the mirrors match it, an index with no entry at all is.
TEST(StructuralCheck, SymmetricPatternFromOneTriangle) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> lower;
    const char* text;
  };
  const Case cases[] = {
      {"saddle point", {{0, 2}, {1, 2}, {}}, nullptr},
      {"two by two without diagonal", {{1}, {}}, nullptr},
      {"an index with no entry", {{0, 2}, {}, {2}},
       "matrix is structurally singular (incomplete column-row matching): "
       "column 1 has no entries (structural rank 2 of 3, singular whatever the "
       "values)"},
      {"two indices held by one", {{2}, {2}, {}},
       "matrix is structurally singular (incomplete column-row matching): "
       "columns 0 and 1 hold entries in only 1 row (structural rank 2 of 3, "
       "singular whatever the values)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern a = from_columns(c.lower);
    const auto e = structural_check_symmetric(a.n, a.col_ptr, a.row_idx);
    if (c.text == nullptr) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->to_string(), c.text);
    }
  }
}

// Against the size of a maximum transversal: refused exactly when it is
// short, and the rank named is that size.
TEST(StructuralCheck, AgreesWithTheMaximumTransversal) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + rng() % 12;
    std::vector<std::vector<std::size_t>> cols(n);
    for (auto& c : cols)
      for (std::size_t i = 0; i < n; ++i)
        if (rng() % 4 == 0) c.push_back(i);
    const Pattern a = from_columns(cols);
    const auto t = hk(a, false);
    const auto e = structural_check(a.n, a.col_ptr, a.row_idx);
    ASSERT_EQ(e.has_value(), t.matched < n);
    if (e) {
      EXPECT_EQ(e->expected(), t.matched);
    }
  }
}
