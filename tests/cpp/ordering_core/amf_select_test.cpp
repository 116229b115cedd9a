/*
 * Checks how minimum-fill scores map to buckets and how the pivot search takes nodes out of a
 * bucket that holds several scores.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "patterns.hpp"
#include "quotient_graph/algo.hpp"
#include "quotient_graph/metric.hpp"

using namespace ordering_test;
using namespace tovik_ordering_core::quotient_graph;

// Scores up to n have their own bucket, negative ones share bucket 0, and larger ones advance by
// the step up to 2 * n: for n = 16, 31 gives 16 + 15 / 2 = 23.
TEST(AmfBuckets, ScoreToBucket) {
  struct Case {
    std::int64_t score;
    std::size_t n, bucket;
  };
  // n = 16: step 2; n = 5: step 1.
  for (const Case c :
       {Case{-7, 16, 0}, Case{0, 16, 0}, Case{1, 16, 1}, Case{16, 16, 16}, Case{17, 16, 16}, Case{18, 16, 17},
        Case{31, 16, 23}, Case{1000, 16, 32}, Case{6, 5, 6}, Case{9, 5, 9}, Case{11, 5, 10}, Case{INT64_MAX, 5, 10}})
    EXPECT_EQ(amf_bucket(c.score, c.n), c.bucket) << c.score << " " << c.n;
}

TEST(AmfBuckets, CoarseBucketGivesSmallestScoreEarliestFirst) {
  const Owned path = grid2d(1, 16);
  const double alpha = 10.0;
  auto ws = Workspace::new_with_n_buckets(path.view(), alpha, 2 * 16 + 2);
  ASSERT_TRUE(ws);
  // Empties the lists so that only the three nodes pushed below can be selected.
  std::fill(ws->bucket_head.begin(), ws->bucket_head.end(), -1);
  // Scores 31, 30, 30 share bucket 23; the list reads 7, 5, 3 from its head.
  ws->score[3] = 31;
  ws->score[5] = 30;
  ws->score[7] = 30;
  for (std::int32_t i : {3, 5, 7}) push_bucket(*ws, i, amf_bucket(ws->score[i], 16));
  ws->min_bucket = 0;
  EXPECT_EQ(select_pivot_amf(*ws), 7);
  EXPECT_EQ(select_pivot_amf(*ws), 5);
  EXPECT_EQ(ws->min_bucket, 23u);
  EXPECT_EQ(select_pivot_amf(*ws), 3);
  EXPECT_EQ(select_pivot_amf(*ws), -1);
}
