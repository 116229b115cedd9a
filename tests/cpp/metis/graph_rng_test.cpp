/*
 * Pins down three foundations of the ordering code: the random generator, the graph built from a
 * compressed column pattern, and the option check. Generator tests compare state as well as
 * output, so the number of draws is fixed along with the values. Graph tests give patterns that
 * must be cleaned or refused, and option tests compare the refusal text word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "graph.hpp"
#include "metis/helpers.hpp"
#include "rng.hpp"

using namespace tovik_metis;

namespace {
// Textbook SplitMix64 as an independent reference: the state starts at the
// seed and each output mixes the state after one increment.
std::uint64_t reference_splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
}  // namespace

TEST(MetisRng, MatchesSplitMix64AfterTheSeedOffset) {
  // Known first output of SplitMix64 from state 0.
  std::uint64_t s0 = 0;
  EXPECT_EQ(reference_splitmix(s0), 0xE220A8397B1DCDAFULL);
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL}) {
    Rng rng(seed);
    std::uint64_t ref = seed;
    // Output i of Rng thus equals reference output i + 1 from the same seed; without this
    // discarded call the two would be one step apart.
    reference_splitmix(ref);  // construction adds one increment
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rng.next_u64(), reference_splitmix(ref));
  }
}

TEST(MetisRng, DeriveSeedIsTheClosedForm) {
  // With k = 0 the xor changes nothing and the result is mix(s + 2 * kGolden). The products wrap
  // modulo 2^64, which unsigned arithmetic defines.
  for (std::uint64_t s : {0ULL, 1ULL, 123456789ULL})
    for (std::uint64_t k : {0ULL, 1ULL, 2ULL, 7ULL, 1000ULL}) {
      const std::uint64_t expect = Rng::mix((s ^ (k * kGolden)) + 2 * kGolden);
      EXPECT_EQ(derive_seed(s, k), expect);
    }
  EXPECT_NE(derive_seed(1, 1), derive_seed(1, 2));
}

TEST(MetisRng, BelowAndShuffle) {
  Rng a(5), b(5);
  EXPECT_EQ(a.below(1), 0u);
  b.next_u64();
  EXPECT_EQ(a.state(), b.state());  // below(1) draws exactly one value

  Rng r(9);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.below(7), 7u);

  std::vector<int> x(50), y(50);
  std::iota(x.begin(), x.end(), 0);
  std::iota(y.begin(), y.end(), 0);
  Rng s1(77), s2(77);
  s1.shuffle(std::span<int>(x));
  s2.shuffle(std::span<int>(y));
  EXPECT_EQ(x, y);
  EXPECT_TRUE(nd_test::is_permutation(x, 50));
  std::vector<int> id(50);
  std::iota(id.begin(), id.end(), 0);
  // Equality of x and y would also hold for a shuffle that does nothing; this line excludes that.
  EXPECT_NE(x, id);

  // A list of one entry draws nothing.
  Rng q(3), q0(3);
  int one = 4;
  q.shuffle(std::span<int>(&one, 1));
  EXPECT_EQ(q.state(), q0.state());
}

TEST(MetisGraph, DiagonalAndRepeatedRowsAreIgnored) {
  // Path 0-1-2 stored with diagonal and a repeated row; and without either.
  const std::vector<std::int32_t> cp1{0, 3, 7, 9}, ri1{0, 1, 1, 0, 1, 2, 2, 1, 2};
  // Column 0 of the first pattern lists rows 0, 1, 1 and keeps 1; column 1 keeps 0 and 2; column 2
  // keeps 1, which is the second pattern.
  const std::vector<std::int32_t> cp2{0, 1, 3, 4}, ri2{1, 0, 2, 1};
  auto g1 = Graph::from_csc_pattern(OrderingPattern{cp1, ri1, 3});
  auto g2 = Graph::from_csc_pattern(OrderingPattern{cp2, ri2, 3});
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->adj_start, g2->adj_start);
  EXPECT_EQ(g1->adj, g2->adj);
  EXPECT_EQ(g1->adj.size(), 4u);
  EXPECT_EQ(g1->vertex_weight, Vec<std::int32_t>(3, 1));
  // A repeated row is dropped, not added up, so the weights stay 1.
  EXPECT_EQ(g1->edge_weight, Vec<std::int32_t>(4, 1));
}

TEST(MetisGraph, MalformedPatternsAreRefused) {
  struct Case {
    std::vector<std::int32_t> col_ptr, row_idx;
    std::size_t n;
  };
  const Case cases[] = {
      {{0, 1, 5}, {1, 0}, 2},   // column runs past the end of row_idx
      {{0, 2, 1}, {1, 0}, 2},   // decreasing column range
      {{0, 1, 2}, {1, 7}, 2},   // row index out of range
      {{0, 1, 2}, {-1, 0}, 2},  // negative row index
  };
  for (const Case& c : cases) {
    auto g = Graph::from_csc_pattern(OrderingPattern{c.col_ptr, c.row_idx, c.n});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), OrderingError::Kind::MalformedInput);
  }
}

TEST(MetisOptions, UnreasonableValuesAreRefusedWithAReason) {
  EXPECT_FALSE(check_options(NdOptions{}));
  struct Case {
    NdOptions o;
    const char* text;
  };
  NdOptions trials, passes, nan_over, neg_over, nan_imb, nan_hop;
  trials.init_trials = 4000000000u;
  passes.fm_passes = 1u << 30;
  nan_over.max_overshoot = std::numeric_limits<double>::quiet_NaN();
  neg_over.max_overshoot = -1.0;
  nan_imb.max_imbalance = std::numeric_limits<double>::infinity();
  nan_hop.two_hop_ratio = std::numeric_limits<double>::quiet_NaN();
  // In each case one field departs from the defaults, which pass the check above, so the message
  // must come from that field. nan_imb holds infinity in spite of its name.
  const Case cases[] = {
      {trials, "nd_init_trials must be at most 256, got 4000000000"},
      {passes, "nd_fm_passes must be at most 1000, got 1073741824"},
      {nan_over, "nd_max_overshoot must be a finite number >= 0, got NaN"},
      {neg_over, "nd_max_overshoot must be a finite number >= 0, got -1"},
      {nan_imb, "nd_max_imbalance must be a finite number >= 0, got inf"},
      {nan_hop, "nd_two_hop_ratio must be a number, got NaN"},
  };
  for (const Case& c : cases) {
    auto why = check_options(c.o);
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, c.text);
  }
}
