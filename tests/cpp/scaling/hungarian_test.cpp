#include "scaling/hungarian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "helpers.hpp"

using tovik::scaling::CostGraph;
using tovik::scaling::hungarian_match;
using tovik::scaling::Matching;
using tovik::scaling::NONE;
using namespace scaling_test;

namespace {

struct Entry {
  std::size_t row, col;
  double cost;
};

// Column-major graph from entries given in their stored order.
CostGraph graph(std::size_t n, std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
  CostGraph g;
  g.n = n;
  g.col_ptr.assign(n + 1, 0);
  for (const auto& e : entries) {
    g.row_idx.push_back(e.row);
    g.cost.push_back(e.cost);
    ++g.col_ptr[e.col + 1];
  }
  for (std::size_t j = 0; j < n; ++j) g.col_ptr[j + 1] += g.col_ptr[j];
  return g;
}

// Brute force over all permutations: the smallest total cost of a perfect
// assignment, or infinity when there is none.
double brute_force_min_cost(const CostGraph& g) {
  const std::size_t n = g.n;
  std::vector<std::vector<double>> c(n, std::vector<double>(n, INFINITY));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = g.col_ptr[j]; e < g.col_ptr[j + 1]; ++e) c[g.row_idx[e]][j] = g.cost[e];
  std::vector<std::size_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  double best = INFINITY;
  do {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += c[p[j]][j];
    best = std::min(best, s);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

// A perfect matching with feasible duals that are tight on it is optimal.
void expect_optimal_duals(const CostGraph& g, const Matching& m, const char* what) {
  for (std::size_t j = 0; j < g.n; ++j)
    for (std::size_t e = g.col_ptr[j]; e < g.col_ptr[j + 1]; ++e) {
      const std::size_t i = g.row_idx[e];
      const double slack = g.cost[e] - m.u[i] - m.v[j];
      ASSERT_GE(slack, -1e-9) << what;
      if (m.row_of_col[j] == i) {
        ASSERT_NEAR(slack, 0.0, 1e-9) << what;
      }
    }
}

Pattern pattern_of(const CostGraph& g) {
  Pattern a;
  a.n = g.n;
  a.col_ptr.assign(g.col_ptr.begin(), g.col_ptr.end());
  a.row_idx.assign(g.row_idx.begin(), g.row_idx.end());
  return a;
}

}  // namespace

TEST(Hungarian, EmptyGraph) {
  const Matching m = hungarian_match(CostGraph{});
  EXPECT_TRUE(m.row_of_col.empty());
  EXPECT_TRUE(m.u.empty());
  EXPECT_TRUE(m.v.empty());
  EXPECT_EQ(m.matched, 0u);
}

TEST(Hungarian, GreedyPassAloneGivesRowMinimaAsDuals) {
  // Row minima in distinct columns: 1 at (0,1), 2 at (1,0), 0.5 at (2,2).
  const CostGraph g = graph(3, {{0, 0, 4}, {1, 0, 2}, {0, 1, 1}, {2, 1, 3}, {1, 2, 5}, {2, 2, 0.5}});
  const Matching m = hungarian_match(g);
  EXPECT_EQ(m.matched, 3u);
  EXPECT_EQ(m.row_of_col, (tovik::Vec<std::size_t>{1, 0, 2}));
  EXPECT_EQ(m.u, (tovik::Vec<double>{1, 2, 0.5}));
  EXPECT_EQ(m.v, (tovik::Vec<double>{0, 0, 0}));
}

TEST(Hungarian, RowWithTwoMinimaTakesTheLaterColumn) {
  // Row 0 holds its smallest cost in columns 0 and 1; the greedy pass gives it
  // column 1, and column 0 then takes row 1.
  const CostGraph g = graph(2, {{0, 0, 1}, {1, 0, 5}, {0, 1, 1}});
  const Matching m = hungarian_match(g);
  EXPECT_EQ(m.matched, 2u);
  EXPECT_EQ(m.row_of_col, (tovik::Vec<std::size_t>{1, 0}));
}

TEST(Hungarian, TwoColumnsSharingTheirOnlyRow) {
  struct Case {
    double c0, c1;
    std::size_t winner;
  };
  for (const Case& c : {Case{1, 2, 0}, Case{2, 1, 1}, Case{3, 3, 1}}) {
    const Matching m = hungarian_match(graph(2, {{0, 0, c.c0}, {0, 1, c.c1}}));
    EXPECT_EQ(m.matched, 1u);
    EXPECT_EQ(m.row_of_col[c.winner], 0u);
    EXPECT_EQ(m.row_of_col[1 - c.winner], NONE);
    EXPECT_EQ(m.v[1 - c.winner], 0.0);
    EXPECT_EQ(m.u[1], 0.0);  // the empty row
  }
}

TEST(Hungarian, TieRulesAndDualsFollowTheStoredOrder) {
  // Hand-traced results; several of these graphs have more than one optimal
  // assignment, so only the exact tie rules give these matchings and duals.
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<Entry> entries;
    std::vector<std::size_t> row_of_col;
    std::vector<double> u, v;
  };
  std::vector<Entry> zeros;
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) zeros.push_back({i, j, 0.0});
  const Case cases[] = {
      // Every row's candidate is column 2, which row 0 gets; the length-2 pass
      // then prefers a free row on equal reduced costs.
      {"all zero", 3, zeros, {1, 2, 0}, {0, 0, 0}, {0, 0, 0}},
      // Column 0 needs a search of two settled rows; only those rows' duals move.
      {"search", 3, {{0, 0, 0}, {0, 1, 0}, {1, 1, 5}, {1, 2, 0}, {2, 2, 0}}, {0, 1, 2}, {-5, 0, 0}, {5, 5, 0}},
      // Free row 3 and matched row 1 are both at distance 5 from column 0: the
      // free row is found first and the search stops before settling row 1.
      {"equal distances",
       4,
       {{0, 0, 0}, {0, 1, 0}, {1, 1, 5}, {3, 1, 5}, {1, 2, 0}, {2, 2, 0}, {2, 3, 0}, {3, 3, 0}},
       {0, 3, 1, 2},
       {-5, 0, 0, 0},
       {5, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    const Matching m = hungarian_match(graph(c.n, c.entries));
    EXPECT_EQ(m.matched, c.n) << c.name;
    EXPECT_EQ(std::vector<std::size_t>(m.row_of_col.begin(), m.row_of_col.end()), c.row_of_col) << c.name;
    EXPECT_EQ(std::vector<double>(m.u.begin(), m.u.end()), c.u) << c.name;
    EXPECT_EQ(std::vector<double>(m.v.begin(), m.v.end()), c.v) << c.name;
  }
}

TEST(Hungarian, LongCandidateColumnSkippedByGreedyStillMatched) {
  // n = 60: column 0 is full (60 > 6 entries) and is every row's cheapest; the
  // greedy pass must skip it, and the result is still perfect and optimal.
  const std::size_t n = 60;
  std::vector<Entry> es;
  for (std::size_t i = 0; i < n; ++i) es.push_back({i, 0, 0.0});
  for (std::size_t j = 1; j < n; ++j) es.push_back({j - 1, j, 1.0 + static_cast<double>(j % 3)});
  es.push_back({n - 1, 1, 7.0});
  const CostGraph g = graph(n, es);
  const Matching m = hungarian_match(g);
  EXPECT_EQ(m.matched, n);
  EXPECT_EQ(matching_size(pattern_of(g), m.row_of_col), n);
  expect_optimal_duals(g, m, "long column");
}

TEST(Hungarian, OptimalDualsOnLargerPerfectGraphs) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> cost(0.0, 20.0);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t n = 51 + 17 * trial;
    // Some dense columns exceed n / 10 entries, so the greedy pass skips them.
    const Pattern pat = random_nonsingular_pattern(n, (trial % 3 ? 4.0 : 12.0) / static_cast<double>(n), rng);
    CostGraph g;
    g.n = n;
    g.col_ptr.assign(pat.col_ptr.begin(), pat.col_ptr.end());
    g.row_idx.assign(pat.row_idx.begin(), pat.row_idx.end());
    for (std::size_t e = 0; e < pat.row_idx.size(); ++e)
      g.cost.push_back(trial % 2 ? cost(rng) : std::floor(cost(rng) / 5));
    const Matching m = hungarian_match(g);
    ASSERT_EQ(m.matched, n);
    ASSERT_EQ(matching_size(pat, m.row_of_col), n);
    expect_optimal_duals(g, m, "larger");
  }
}

TEST(Hungarian, OptimalWithFeasibleDualsOnRandomGraphs) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> cost(0.0, 10.0);
  std::uniform_int_distribution<int> small(0, 3);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + trial % 7;
    const double p = 0.25 + 0.1 * (trial % 6);
    const Pattern pat = random_pattern(n, p, rng);
    CostGraph g;
    g.n = n;
    g.col_ptr.assign(pat.col_ptr.begin(), pat.col_ptr.end());
    g.row_idx.assign(pat.row_idx.begin(), pat.row_idx.end());
    // Small integers make ties frequent; reals check the general case.
    for (std::size_t e = 0; e < pat.row_idx.size(); ++e)
      g.cost.push_back(trial % 2 ? cost(rng) : static_cast<double>(small(rng)));
    const Matching m = hungarian_match(g);

    ASSERT_EQ(matching_size(pat, m.row_of_col), m.matched);
    ASSERT_EQ(m.matched, kuhn_max_matching(pat)) << "trial " << trial;
    if (m.matched < n) continue;
    double total = 0;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = g.col_ptr[j]; e < g.col_ptr[j + 1]; ++e) {
        const std::size_t i = g.row_idx[e];
        const double slack = g.cost[e] - m.u[i] - m.v[j];
        ASSERT_GE(slack, -1e-9) << "trial " << trial;
        if (m.row_of_col[j] == i) {
          EXPECT_NEAR(slack, 0.0, 1e-9);
          total += g.cost[e];
        }
      }
    EXPECT_NEAR(total, brute_force_min_cost(g), 1e-9) << "trial " << trial;
  }
}

TEST(Hungarian, MaximumSizeOnLargerSingularPatterns) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> cost(0.0, 5.0);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 30 + 7 * trial;
    const Pattern pat = random_pattern(n, 1.5 / static_cast<double>(n), rng);
    CostGraph g;
    g.n = n;
    g.col_ptr.assign(pat.col_ptr.begin(), pat.col_ptr.end());
    g.row_idx.assign(pat.row_idx.begin(), pat.row_idx.end());
    for (std::size_t e = 0; e < pat.row_idx.size(); ++e) g.cost.push_back(cost(rng));
    const Matching m = hungarian_match(g);
    ASSERT_EQ(matching_size(pat, m.row_of_col), m.matched);
    EXPECT_EQ(m.matched, kuhn_max_matching(pat)) << "n " << n;
    for (std::size_t j = 0; j < n; ++j)
      if (m.row_of_col[j] == NONE) {
        EXPECT_EQ(m.v[j], 0.0);
      }
  }
}
