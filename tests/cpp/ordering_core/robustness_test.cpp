#include <gtest/gtest.h>

#include <random>
#include <tovik_ordering_core/adjacency.hpp>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "patterns.hpp"

using namespace ordering_test;

namespace {

// Random columns with repeated rows, missing partners and random diagonals.
Owned messy(std::size_t n, double p, int max_copies, bool symmetric, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(p);
  std::uniform_int_distribution<int> copies(1, max_copies);
  std::vector<std::vector<std::int32_t>> cols(n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a; b < n; ++b) {
      if (!coin(rng)) continue;
      for (int c = copies(rng); c > 0; --c) cols[b].push_back(static_cast<std::int32_t>(a));
      if (symmetric || coin(rng))
        for (int c = copies(rng); c > 0; --c) cols[a].push_back(static_cast<std::int32_t>(b));
    }
  return from_columns(cols);
}

}  // namespace

// Duplicate entries, one-sided patterns, dense rows and compactions must all
// end in a permutation.
TEST(Orderings, AlwaysReturnAPermutation) {
  struct Case {
    std::size_t n;
    double p;
    int copies;
    bool symmetric;
  };
  const std::vector<Case> cases{{1, 0.5, 3, false},    {2, 0.9, 4, false},  {5, 0.6, 6, true},  {9, 0.5, 5, false},
                                {16, 0.7, 3, true},    {17, 0.4, 2, false}, {40, 0.2, 3, true}, {40, 0.5, 2, false},
                                {120, 0.05, 2, false}, {200, 0.3, 1, true}};
  std::uint32_t compactions = 0;
  for (const auto& c : cases)
    for (unsigned seed = 0; seed < 12; ++seed) {
      const Owned g = messy(c.n, c.p, c.copies, c.symmetric, seed);
      for (double alpha : {10.0, 0.0, -1.0, 0.5}) {
        for (bool aggressive : {true, false}) {
          auto a = tovik_amd::amd_order_opts(g.view(), tovik_amd::AmdOptions{alpha, aggressive});
          ASSERT_TRUE(a);
          ASSERT_TRUE(is_permutation(a->perm, c.n)) << c.n << " " << seed << " " << alpha;
          compactions += a->stats.compactions;
        }
        auto f = tovik_amf::amf_order_opts(g.view(), alpha);
        ASSERT_TRUE(f);
        ASSERT_TRUE(is_permutation(f->perm, c.n)) << c.n << " " << seed << " " << alpha;
      }
      auto r = tovik_ordering_core::rcm_order(g.view());
      ASSERT_TRUE(r);
      ASSERT_TRUE(is_permutation(*r, c.n)) << c.n << " " << seed;
    }
  // The storage compaction path was exercised.
  EXPECT_GT(compactions, 0u);
}

TEST(Orderings, CompactionKeepsTheResult) {
  // A graph that needs compactions is ordered as an equal graph given with
  // generous duplicate-free storage would be: the fill check stays exact.
  const Owned g = random_graph(150, 0.15, 5);
  auto a = tovik_amd::amd_order_opts(g.view(), tovik_amd::AmdOptions{});
  ASSERT_TRUE(a);
  EXPECT_GT(a->stats.compactions, 0u);
  EXPECT_EQ(a->stats.factor_nnz, brute_force_factor_nnz(g, a->perm));
}

// A symmetric pattern marked as already tested is ordered exactly as the
// same pattern unmarked, by every method (the mark only skips the test).
TEST(Orderings, KnownSymmetricOrdersTheSame) {
  for (unsigned seed = 0; seed < 6; ++seed) {
    const Owned g = messy(20 + 30 * seed, 0.1, seed % 2 + 1, true, seed);
    tovik_ordering_core::OrderingPattern marked = g.view();
    ASSERT_TRUE(tovik_ordering_core::is_structurally_symmetric(marked));
    marked.known_symmetric = true;
    EXPECT_EQ(tovik_amd::amd_order_opts(marked, {})->perm, tovik_amd::amd_order_opts(g.view(), {})->perm) << seed;
    EXPECT_EQ(tovik_amf::amf_order_opts(marked, 10.0)->perm, tovik_amf::amf_order_opts(g.view(), 10.0)->perm) << seed;
    EXPECT_EQ(*tovik_ordering_core::rcm_order(marked), *tovik_ordering_core::rcm_order(g.view())) << seed;
  }
}
