#include "separator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "coarsen.hpp"
#include "initial_partition.hpp"
#include "metis/helpers.hpp"
#include "sep_refine.hpp"

using namespace tovik_metis;
using nd_test::graph_from_edges;
using nd_test::random_graph;

namespace {

bool separates(const Graph& g, const Vec<std::uint8_t>& labels) {
  for (int v = 0; v < g.n; ++v)
    for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p)
      if (labels[v] + labels[g.adj[p]] == 1) return false;
  return true;
}

// Smallest vertex cover of the cut edges by trying every subset.
int brute_force_cover(const Graph& g, const Vec<std::uint8_t>& labels) {
  std::vector<int> boundary;
  std::vector<std::pair<int, int>> cut;
  for (int v = 0; v < g.n; ++v)
    for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p)
      if (v < g.adj[p] && labels[v] != labels[g.adj[p]]) cut.emplace_back(v, g.adj[p]);
  for (auto [a, b] : cut) boundary.push_back(a), boundary.push_back(b);
  std::sort(boundary.begin(), boundary.end());
  boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
  const int k = static_cast<int>(boundary.size());
  int best = k;
  for (std::uint32_t mask = 0; mask < (1u << k); ++mask) {
    const int size = __builtin_popcount(mask);
    if (size >= best) continue;
    auto in = [&](int v) {
      const auto at = std::lower_bound(boundary.begin(), boundary.end(), v) - boundary.begin();
      return (mask >> at) & 1u;
    };
    bool covers = true;
    for (auto [a, b] : cut) covers = covers && (in(a) || in(b));
    if (covers) best = size;
  }
  return best;
}

}  // namespace

TEST(MetisSeparator, SmallCasesFromTheirCover) {
  struct Case {
    int n;
    std::vector<std::pair<int, int>> edges;
    Vec<std::uint8_t> labels, expect;
  };
  const Case cases[] = {
      // Path A A B B: the A end of the cut edge.
      {4, {{0, 1}, {1, 2}, {2, 3}}, {0, 0, 1, 1}, {0, 2, 1, 1}},
      // Complete bipartite cut between {0, 1} and {2, 3, 4}: both A vertices.
      {5, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}}, {0, 0, 1, 1, 1}, {2, 2, 1, 1, 1}},
      // No cut edge.
      {3, {{0, 1}, {1, 2}}, {1, 1, 1}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const Graph g = graph_from_edges(c.n, c.edges);
    Vec<std::uint8_t> labels = c.labels;
    construct_separator(g, labels);
    EXPECT_EQ(labels, c.expect);
  }
}

TEST(MetisSeparator, MinimumCoverOfRandomCuts) {
  for (unsigned s = 0; s < 40; ++s) {
    const Graph g = random_graph(24, 30, s);
    std::mt19937 gen(s);
    Vec<std::uint8_t> labels(24);
    for (auto& l : labels) l = static_cast<std::uint8_t>(gen() % 2);
    const int expect = brute_force_cover(g, labels);
    Vec<std::uint8_t> before = labels;
    construct_separator(g, labels);
    EXPECT_TRUE(separates(g, labels));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), 2), expect) << "seed " << s;
    for (int v = 0; v < 24; ++v)
      if (labels[v] != 2) {
        EXPECT_EQ(labels[v], before[v]);
      }
  }
}

TEST(MetisSeparator, LongAugmentingPathDoesNotRecurse) {
  // A chain whose last left vertex finds its augmenting path only through all
  // earlier pairs: the search is k + 1 levels deep.
  const int k = 300000;
  std::vector<std::pair<int, int>> edges;
  auto b = [&](int i) { return k + 1 + (k - 1 - i); };  // b_i, descending ids
  const int b_free = 2 * k + 1;
  for (int i = 0; i < k; ++i) edges.emplace_back(i, b(i));
  for (int i = 1; i <= k; ++i) edges.emplace_back(i, b(i - 1));
  edges.emplace_back(0, b_free);
  const Graph g = graph_from_edges(2 * k + 2, edges);
  Vec<std::uint8_t> labels(2 * k + 2, 1);
  for (int i = 0; i <= k; ++i) labels[i] = 0;
  construct_separator(g, labels);
  EXPECT_TRUE(separates(g, labels));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), 2), k + 1);
  for (int i = 0; i <= k; ++i) ASSERT_EQ(labels[i], 2);
}

TEST(MetisSepRefine, NoSeparatorIsLeftAlone) {
  const Graph g = graph_from_edges(4, {{0, 1}, {2, 3}});
  Vec<std::uint8_t> labels{0, 0, 1, 1};
  Rng rng(1);
  NdOptions o;
  refine_node_separator(g, labels, o, rng);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 1, 1}));
  Vec<std::uint8_t> lopsided{0, 0, 0, 0};
  balance_node_separator(g, lopsided, rng, 0.2);
  EXPECT_EQ(lopsided, (Vec<std::uint8_t>(4, 0)));
}

TEST(MetisSepRefine, SeparatorVertexWithNoFarNeighbourLeaves) {
  // Path 0-1-2 with 2 in the separator and three isolated B vertices.
  const Graph g = graph_from_edges(6, {{0, 1}, {1, 2}});
  Vec<std::uint8_t> labels{0, 0, 2, 1, 1, 1};
  Rng rng(1);
  refine_node_separator(g, labels, NdOptions{}, rng);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 0, 1, 1, 1}));
}

TEST(MetisSepRefine, BalanceMovesTowardTheLighterPart) {
  // A: 0..9, separator 10, B: 11, 12, on one path.
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < 12; ++i) edges.emplace_back(i, i + 1);
  const Graph g = graph_from_edges(13, edges);
  Vec<std::uint8_t> labels(13, 0);
  labels[10] = 2;
  labels[11] = labels[12] = 1;
  Rng rng(1);
  balance_node_separator(g, labels, rng, 0.2);
  Vec<std::uint8_t> expect(13, 0);
  expect[7] = 2;
  for (int i = 8; i < 13; ++i) expect[i] = 1;
  EXPECT_EQ(labels, expect);
}

TEST(MetisSepRefine, RefinementKeepsTheSeparatorValidAndNoLarger) {
  for (unsigned s = 0; s < 10; ++s) {
    const Graph g = random_graph(400, 900, 50 + s);
    Rng rng(s);
    Vec<std::uint8_t> labels = initial_bisect_bfs(g, rng, 200);
    construct_separator(g, labels);
    const auto weight = [&] { return std::count(labels.begin(), labels.end(), 2); };
    const auto before = weight();
    refine_node_separator(g, labels, NdOptions{}, rng);
    EXPECT_TRUE(separates(g, labels));
    EXPECT_LE(weight(), before);
    balance_node_separator(g, labels, rng, 0.2);
    EXPECT_TRUE(separates(g, labels));
  }
}

// A graph stored out of logical order, refined and balanced with its map,
// moves the same vertices and draws the same numbers as the graph in order.
TEST(MetisSepRefine, AGraphStoredOutOfOrderRefinesAsInLogicalOrder) {
  for (unsigned s = 0; s < 6; ++s) {
    const Graph g = random_graph(600, 1500, 70 + s);
    Vec<std::int32_t> logical(600), place(600);
    for (int v = 0; v < 600; ++v) logical[v] = v;
    std::shuffle(logical.begin(), logical.end(), std::mt19937(s));
    for (int v = 0; v < 600; ++v) place[logical[v]] = v;
    // Stored vertex v is vertex logical[v] of g: the renumbering to logical
    // order, run the other way.
    const Graph stored = to_logical(g, place, logical);
    Rng start(s);
    // A lopsided start, so that balancing has work to do.
    Vec<std::uint8_t> labels = initial_bisect_bfs(g, start, s % 2 ? 150 : 300);
    construct_separator(g, labels);
    Vec<std::uint8_t> moved(600);
    for (int v = 0; v < 600; ++v) moved[v] = labels[logical[v]];
    Rng r1(s + 100), r2(s + 100);
    balance_node_separator(g, labels, r1, 0.2);
    balance_node_separator(stored, moved, r2, 0.2, logical.data());
    refine_node_separator(g, labels, NdOptions{}, r1);
    refine_node_separator(stored, moved, NdOptions{}, r2, logical.data());
    EXPECT_EQ(r1.state(), r2.state());
    for (int v = 0; v < 600; ++v) ASSERT_EQ(moved[v], labels[logical[v]]) << "seed " << s;
  }
}

TEST(MetisSepRefine, HeapOrdersByGainThenRecency) {
  // The binary heap, and the buckets chosen for a short key range.
  for (const bool buckets : {false, true}) {
    Workspace ws = buckets ? Workspace(4, -10, 10) : Workspace(4);
    ASSERT_EQ(ws.bucketed(), buckets);
    ws.push(0, 5);
    ws.push(1, 5);
    ws.push(2, 7);
    ws.push(3, 1);
    ws.raise(3, 4);  // 5, and the most recent
    std::vector<std::uint32_t> order;
    std::uint32_t v;
    while (ws.pop(v)) order.push_back(v);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 1, 0})) << buckets;
  }
}

TEST(MetisSepRefine, BothQueueStoresPopLikeALinearScan) {
  // Random pushes, raises, pops and clears; the reference keeps each queued
  // vertex's key and stamp and pops the largest (key, stamp) by a scan. In
  // the second run raises go past the bucket range (as a pattern that is not
  // symmetric can make them), and the buckets hand over to the heap.
  const int n = 40;
  const std::int64_t lo = -30, hi = 6;
  for (const bool past_range : {false, true}) {
    Workspace heap(n), buckets(n, lo, hi);
    ASSERT_FALSE(heap.bucketed());
    ASSERT_TRUE(buckets.bucketed());
    std::vector<std::int64_t> key(n);
    std::vector<std::uint64_t> stamp(n, 0);  // 0: not queued
    std::uint64_t clock = 0;
    std::mt19937 gen(3);
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = gen() % 16;
      const auto v = static_cast<std::uint32_t>(gen() % n);
      if (op < 6) {
        const std::int64_t k = lo + static_cast<std::int64_t>(gen() % 30);
        heap.push(v, k);
        buckets.push(v, k);
        key[v] = k;
        stamp[v] = ++clock;
      } else if (op < 9) {
        ASSERT_EQ(heap.contains(v), stamp[v] != 0);
        ASSERT_EQ(buckets.contains(v), stamp[v] != 0);
        if (stamp[v] == 0 || (!past_range && key[v] + 6 > hi)) continue;
        const std::int64_t by = static_cast<std::int64_t>(gen() % (past_range ? 40 : 7));
        heap.raise(v, by);
        buckets.raise(v, by);
        key[v] += by;
        stamp[v] = ++clock;
      } else if (op < 15) {
        int want = -1;
        for (int u = 0; u < n; ++u)
          if (stamp[u] && (want < 0 || key[u] > key[want] || (key[u] == key[want] && stamp[u] > stamp[want])))
            want = u;
        std::uint32_t a = 0, b = 0;
        ASSERT_EQ(heap.pop(a), want >= 0);
        ASSERT_EQ(buckets.pop(b), want >= 0);
        if (want < 0) continue;
        ASSERT_EQ(a, static_cast<std::uint32_t>(want)) << step;
        ASSERT_EQ(b, static_cast<std::uint32_t>(want)) << step;
        stamp[want] = 0;
      } else if (op == 15 && gen() % 4 == 0) {
        heap.clear();
        buckets.clear();
        std::fill(stamp.begin(), stamp.end(), 0);
      }
    }
    EXPECT_EQ(buckets.bucketed(), !past_range);
  }
}

TEST(MetisSepRefine, FruitlessPassesLeaveTheLabellingAlone) {
  // Every move from the middle of a path pulls its far neighbour in: the
  // separator never gets lighter.
  const Graph g = graph_from_edges(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  Vec<std::uint8_t> labels{0, 0, 2, 1, 1};
  Rng rng(2);
  refine_node_separator(g, labels, NdOptions{}, rng);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 2, 1, 1}));
}

TEST(MetisSepRefine, MovesPastTheWeightLimitAreSkipped) {
  // Path 0-1-2 with 2 in the separator and three isolated B vertices. Weights
  // give W = (A 5, B 3, S 2) and limit ceil(10 * 1.2 / 2) = 6: vertex 2 would
  // drop the separator to 0 by joining A, but 5 + 2 > 6; joining B pulls 1 in
  // and gains nothing, and 1 itself cannot join B (3 + 2 + 2 > 6).
  Graph g = graph_from_edges(6, {{0, 1}, {1, 2}});
  g.vertex_weight[0] = 3;
  g.vertex_weight[1] = 2;
  g.vertex_weight[2] = 2;
  Vec<std::uint8_t> labels{0, 0, 2, 1, 1, 1};
  Rng rng(1);
  refine_node_separator(g, labels, NdOptions{}, rng);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 2, 1, 1, 1}));
  // With a looser bound the separator empties.
  NdOptions loose;
  loose.max_imbalance = 1.0;
  refine_node_separator(g, labels, loose, rng);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), 2), 0);
}
