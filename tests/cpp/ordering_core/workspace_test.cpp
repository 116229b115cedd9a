/*
 * Checks the starting state of the quotient-graph workspace against values worked out by hand on
 * tiny patterns. The dense bound decides which nodes are set aside at once; the remaining nodes
 * are linked into buckets by degree, and nodes without neighbours are eliminated during
 * construction.
 */
#include "quotient_graph/workspace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "patterns.hpp"

using namespace ordering_test;
using tovik_ordering_core::quotient_graph::dense_threshold;
using tovik_ordering_core::quotient_graph::Workspace;

TEST(Workspace, DenseThreshold) {
  struct Case {
    std::size_t n;
    double alpha;
    std::size_t d;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The values fit alpha * sqrt(n), or n - 2 for negative alpha, raised to at least 16 and then
  // capped at n. So 10 * sqrt(10000) = 1000, while n = 10 with alpha 0 goes 0, 16, 10.
  for (const Case c :
       {Case{10000, 10.0, 1000}, Case{10000, 0.0, 16}, Case{10, 0.0, 10}, Case{10, -1.0, 10}, Case{100, -1.0, 98},
        Case{1, -1.0, 1}, Case{100, nan, 16}, Case{100, inf, 100}, Case{400, 1.0, 20}, Case{0, 10.0, 0}})
    EXPECT_EQ(dense_threshold(c.n, c.alpha), c.d) << c.n << " " << c.alpha;
}

TEST(Workspace, Construction) {
  // A path 0-1-2-3 with the diagonal: nz = 6 off-diagonal entries.
  const Owned path = grid2d(1, 4);
  const double alpha = 10.0;
  auto ws = Workspace::new_with_n_buckets(path.view(), alpha, 4);
  ASSERT_TRUE(ws);
  // Entries, a fifth of them rounded down, and one slot per node: 6 + 6 / 5 + 4 = 11.
  EXPECT_EQ(ws->capacity, 6u + 1u + 4u);
  EXPECT_EQ(ws->free_pos, 6u);
  std::vector<std::int32_t> degrees;
  for (const auto& r : ws->node) degrees.push_back(r.degree);
  EXPECT_EQ(degrees, (std::vector<std::int32_t>{1, 2, 2, 1}));
  // Highest-numbered node heads each bucket.
  EXPECT_EQ(ws->bucket_head[1], 3);
  EXPECT_EQ(ws->bucket_head[2], 2);
  // Nodes 0 and 3 share degree 1, so bucket 1 is the chain 3, 0, linked both ways.
  EXPECT_EQ(ws->node[3].next, 0);
  EXPECT_EQ(ws->node[0].prev, 3);
  // The limit stays n below the largest 32-bit value.
  EXPECT_EQ(ws->mark_limit, 2147483647 - 4);
  EXPECT_EQ(ws->eliminated, 0u);

  // nz = 11, n = 4: capacity 11 + 2 + 4.
  const Owned odd = from_columns({{1, 1, 1}, {0, 2, 2}, {1, 3}, {2, 2, 2}});
  auto w2 = Workspace::new_with_n_buckets(odd.view(), alpha, 4);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->capacity, 17u);
}

TEST(Workspace, EmptyAndDiagonalOnly) {
  const Owned empty;
  const double alpha = 10.0;
  auto e = Workspace::new_with_n_buckets(empty.view(), alpha, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->capacity, 0u);
  EXPECT_TRUE(e->node.empty());

  const Owned diag = from_edges(6, {});
  auto d = Workspace::new_with_n_buckets(diag.view(), alpha, 6);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->eliminated, 6u);
  // Isolated nodes never enter a bucket, so every head keeps the empty mark -1.
  for (auto h : d->bucket_head) EXPECT_EQ(h, -1);
  for (const auto& r : d->node) EXPECT_EQ(r.element_count, -3);
}

TEST(Workspace, DuplicatesCountAndStayInsideTheBuckets) {
  // Node 0 lists node 1 five times: d = min(3, 16) = 3 and 5 > 3, so it is dense.
  const Owned dup = from_columns({{1, 1, 1, 1, 1}, {0, 2}, {1}});
  const double alpha = 10.0;
  auto ws = Workspace::new_with_n_buckets(dup.view(), alpha, 3);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->dense_count, 1);
  EXPECT_EQ(ws->node[0].weight, 0);

  // Degree 3 = n, not above d = 3: capped at n - 1 so it has a bucket.
  const Owned dup2 = from_columns({{1, 1, 2}, {0, 0, 2}, {0, 1}});
  // Nodes 0 and 1 have three entries each and node 2 has two. After the cap all three share bucket
  // 2, headed by the highest number.
  auto w2 = Workspace::new_with_n_buckets(dup2.view(), alpha, 3);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->dense_count, 0);
  EXPECT_EQ(w2->node[0].degree, 2);
  EXPECT_EQ(w2->node[1].degree, 2);
  EXPECT_EQ(w2->bucket_head[2], 2);
}
