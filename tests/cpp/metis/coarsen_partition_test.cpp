/*
 * Tests three stages of graph bisection: coarsening, a first two-way labelling, and refinement of
 * that labelling in passes. Small graphs are built from edge lists or seeded random edges, sent
 * through one stage, and compared with hand-traced answers, conserved totals or a plain reference
 * written here. Several tests run a stage twice from equal seeds and compare the generators' final
 * states too, so an extra draw shows even when the results agree. Graphs hold an undirected edge
 * as two entries, one per end, and the helpers and sums rely on that.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include "coarsen.hpp"
#include "fm_refine.hpp"
#include "initial_partition.hpp"
#include "metis/helpers.hpp"

using namespace tovik_metis;
using nd_test::graph_from_edges;
using nd_test::random_graph;

namespace {

// Sets both entries of edge a-b, since each end lists the edge and a one-sided change would break
// the symmetry. If a and b are not adjacent, nothing changes.
void set_edge_weight(Graph& g, int a, int b, std::int32_t w) {
  for (int p = g.adj_start[a]; p < g.adj_start[a + 1]; ++p)
    if (g.adj[p] == b) g.edge_weight[p] = w;
  for (int p = g.adj_start[b]; p < g.adj_start[b + 1]; ++p)
    if (g.adj[p] == a) g.edge_weight[p] = w;
}

// Every edge listed from both ends with the same weight, no self loops.
void expect_sound(const Graph& g) {
  // The key is (vertex, neighbour), so emplace fails when a list names the same neighbour twice. A
  // fatal ASSERT leaves this helper, not the calling test.
  std::map<std::pair<int, int>, std::int32_t> seen;
  for (int v = 0; v < g.n; ++v)
    for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      ASSERT_NE(g.adj[p], v);
      ASSERT_TRUE(seen.emplace(std::pair{v, g.adj[p]}, g.edge_weight[p]).second) << "duplicate entry";
    }
  for (auto [e, w] : seen) {
    auto it = seen.find({e.second, e.first});
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->second, w);
  }
}

}  // namespace

TEST(MetisCoarsen, SmallOrEdgelessGraphsGiveNoLevel) {
  NdOptions o;
  // The path has edges but too few vertices; the 500-vertex graph is larger but has nothing to
  // match. The two empty results thus have separate causes.
  std::vector<std::pair<int, int>> path;
  for (int i = 0; i + 1 < 120; ++i) path.emplace_back(i, i + 1);
  Rng rng(1);
  EXPECT_TRUE(coarsen(graph_from_edges(120, path), o, rng).empty());
  EXPECT_TRUE(coarsen(graph_from_edges(500, {}), o, rng).empty());
  auto levels = coarsen(random_graph(2000, 6000, 3), o, rng);
  ASSERT_FALSE(levels.empty());
  EXPECT_LT(levels.back().graph.n, 2000);
}

TEST(MetisCoarsen, HeavierEdgeWinsAndTiesGoToTheSmallerId) {
  // Vertex 0 (degree 2) is visited first; 1..4 form a clique.
  const std::vector<std::pair<int, int>> edges{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
  for (bool heavy : {false, true}) {
    Graph g = graph_from_edges(5, edges);
    // With unit weights neighbours 1 and 2 tie and 1 wins; weight 3 on edge 0-2 makes 2 win
    // against the id order.
    if (heavy) set_edge_weight(g, 0, 2, 3);
    Rng rng(11);
    CoarseGraph level = coarsen_level(g, rng, ~0ULL, 0.85);
    const int partner = heavy ? 2 : 1;
    EXPECT_EQ(level.fine_to_coarse[0], level.fine_to_coarse[partner]);
    EXPECT_EQ(level.fine_to_coarse[0], 0);
  }
}

TEST(MetisCoarsen, StarLeavesPairThroughTheCentre) {
  std::vector<std::pair<int, int>> edges;
  for (int leaf = 1; leaf <= 8; ++leaf) edges.emplace_back(0, leaf);
  const Graph g = graph_from_edges(9, edges);
  for (std::uint64_t seed : {1ULL, 2ULL, 3ULL}) {
    Rng rng(seed);
    CoarseGraph level = coarsen_level(g, rng, ~0ULL, 0.85);
    const auto& f2c = level.fine_to_coarse;
    // The centre takes one leaf; the other seven have no free neighbour and pair two hops apart,
    // leaving one single: 1 + 3 + 1 = 5.
    ASSERT_EQ(level.graph.n, 5);
    EXPECT_EQ(f2c[0], 0);
    int first = 0;
    for (int leaf = 1; leaf <= 8; ++leaf)
      if (f2c[leaf] == 0) first = leaf;
    ASSERT_NE(first, 0);
    std::vector<int> rest;
    for (int leaf = 1; leaf <= 8; ++leaf)
      if (leaf != first) rest.push_back(leaf);
    // Pairs form in ascending id order: positions 0-1, 2-3 and 4-5 of rest, with position 6 alone.
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) EXPECT_EQ(f2c[rest[i]], f2c[rest[i + 1]]);
    EXPECT_NE(f2c[rest[5]], f2c[rest[6]]);
    EXPECT_EQ(level.graph.vertex_weight, (Vec<std::int32_t>{2, 2, 2, 2, 1}));
  }
}

TEST(MetisCoarsen, LevelsKeepWeightAndSymmetry) {
  Graph g = random_graph(3000, 12000, 7);
  NdOptions o;
  Rng rng(5);
  auto levels = coarsen(g, o, rng);
  ASSERT_FALSE(levels.empty());
  const Graph* finer = &g;
  for (const CoarseGraph& level : levels) {
    EXPECT_EQ(level.graph.total_vertex_weight(), g.total_vertex_weight());
    ASSERT_EQ(level.fine_to_coarse.size(), static_cast<std::size_t>(finer->n));
    expect_sound(level.graph);
    // Cut weight between coarse vertices equals the fine weight between their members.
    std::int64_t fine_cross = 0, coarse_total = 0;
    for (int v = 0; v < finer->n; ++v)
      for (int p = finer->adj_start[v]; p < finer->adj_start[v + 1]; ++p)
        if (level.fine_to_coarse[v] != level.fine_to_coarse[finer->adj[p]]) fine_cross += finer->edge_weight[p];
    for (std::int32_t w : level.graph.edge_weight) coarse_total += w;
    EXPECT_EQ(fine_cross, coarse_total);
    finer = &level.graph;
  }
}

// Levels stored for locality are the logical levels renumbered: the same
// lists, members and random draws, whatever the matching and two-hop pairing do.
TEST(MetisCoarsen, LevelsStoredForLocalityAreTheLogicalLevelsRenumbered) {
  struct Case {
    const char* name;
    Graph g;
    double two_hop_ratio;
  };
  std::vector<std::pair<int, int>> hub_edges;
  for (int v = 3; v < 3000; ++v) {
    hub_edges.emplace_back(v % 3, v);
    if (v % 5 == 0 && v + 7 < 3000) hub_edges.emplace_back(v, v + 7);
  }
  const Case cases[] = {
      {"random", random_graph(6000, 15000, 4), 0.85},
      {"grid, always two-hop", *Graph::from_csc_pattern(nd_test::grid(2, 70).view()), 0.0},
      {"hubs", graph_from_edges(3000, hub_edges), 0.85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdOptions o;
    o.two_hop_ratio = c.two_hop_ratio;
    o.coarsen_floor = 20;
    Rng r1(7), r2(7);
    // The last argument picks the storage: the maximum leaves logical empty, 0 gives renumbered
    // levels. Equal end states of the generators show that the choice costs no draw.
    const Vec<CoarseGraph> plain = coarsen(c.g, o, r1, std::numeric_limits<std::int64_t>::max());
    const Vec<CoarseGraph> local = coarsen(c.g, o, r2, 0);
    EXPECT_EQ(r1.state(), r2.state());
    ASSERT_EQ(plain.size(), local.size());
    ASSERT_GE(plain.size(), 2u);
    for (std::size_t k = 0; k < plain.size(); ++k) {
      const CoarseGraph& p = plain[k];
      const CoarseGraph& q = local[k];
      EXPECT_TRUE(p.logical.empty());
      ASSERT_EQ(q.logical.size(), static_cast<std::size_t>(q.graph.n));
      ASSERT_EQ(q.stored.size(), static_cast<std::size_t>(q.graph.n));
      // stored takes a logical id to its storage position and logical takes it back, so together
      // they must give the identity.
      for (std::int32_t l = 0; l < q.graph.n; ++l) ASSERT_EQ(q.logical[q.stored[l]], l);
      const Graph back = to_logical(q.graph, q.logical, q.stored);
      EXPECT_EQ(back.adj_start, p.graph.adj_start);
      EXPECT_EQ(back.adj, p.graph.adj);
      EXPECT_EQ(back.edge_weight, p.graph.edge_weight);
      EXPECT_EQ(back.vertex_weight, p.graph.vertex_weight);
      ASSERT_EQ(q.fine_to_coarse.size(), p.fine_to_coarse.size());
      for (std::size_t v = 0; v < q.fine_to_coarse.size(); ++v) {
        // v is a storage position in the finer graph. The input graph is not renumbered, so at
        // level 0 it is already the logical id; later levels translate it through the level
        // before.
        const std::int32_t fine_logical = k == 0 ? static_cast<std::int32_t>(v) : local[k - 1].logical[v];
        ASSERT_EQ(q.logical[q.fine_to_coarse[v]], p.fine_to_coarse[fine_logical]);
      }
    }
  }
}

TEST(MetisCoarsen, ParallelContractionEqualsSequential) {
  // One after another on one thread, which keeps the sequential
  // contraction's room from call to call: it grows, serves smaller graphs,
  // and is handed back after a graph too large to keep it for.
  const struct {
    int n, m;
  } cases[] = {{20000, 80000}, {300, 1200}, {70000, 300000}, {5000, 20000}};
  tbb::task_arena arena(4);
  arena.execute([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.n);
      const Graph g = random_graph(c.n, c.m, 9);
      Rng r1(3), r2(3);
      // The third argument chooses the contraction: ~0ULL gives the sequential one and 0 the
      // parallel one. Equal seeds rule out the draws as a source of difference.
      CoarseGraph seq = coarsen_level(g, r1, ~0ULL, 0.85);
      CoarseGraph par = coarsen_level(g, r2, 0, 0.85);
      EXPECT_EQ(seq.fine_to_coarse, par.fine_to_coarse);
      EXPECT_EQ(seq.graph.adj_start, par.graph.adj_start);
      EXPECT_EQ(seq.graph.adj, par.graph.adj);
      EXPECT_EQ(seq.graph.edge_weight, par.graph.edge_weight);
      EXPECT_EQ(seq.graph.vertex_weight, par.graph.vertex_weight);
    }
  });
}

namespace {
// Greedy growing by a plain scan of the frontier list, the reference for the
// indexed version.
Vec<std::uint8_t> naive_ggp(const Graph& g, Rng& rng, std::int64_t target) {
  const int n = g.n;
  Vec<std::uint8_t> side(n, 1);
  // acc[v] is the edge weight from v into side 0 and total[v] its whole edge weight. Moving v
  // lowers the cut by acc - (total - acc) = 2 * acc - total: for 3 of 5 that is 1.
  std::vector<std::int64_t> acc(n, 0), total(n, 0);
  std::vector<char> in(n, 0);
  std::vector<int> frontier;
  for (int v = 0; v < n; ++v)
    for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) total[v] += g.edge_weight[p];
  auto move_in = [&](int v) {
    side[v] = 0;
    for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const int u = g.adj[p];
      if (side[u] != 1) continue;
      acc[u] += g.edge_weight[p];
      if (!in[u]) in[u] = 1, frontier.push_back(u);
    }
  };
  const int start = static_cast<int>(rng.below(n));
  std::int64_t weight = g.vertex_weight[start];
  move_in(start);
  // Growth also ends when the frontier is empty, as when the start's component is used up before
  // the target is reached.
  while (weight < target && !frontier.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < frontier.size(); ++i)
      if (2 * acc[frontier[i]] - total[frontier[i]] > 2 * acc[frontier[best]] - total[frontier[best]]) best = i;
    const int u = frontier[best];
    // Filling the gap with the last entry reorders the list, and the strict comparison above gives
    // ties to the earliest position. The indexed version must reproduce both to match.
    frontier[best] = frontier.back();
    frontier.pop_back();
    in[u] = 0;
    move_in(u);
    weight += g.vertex_weight[u];
  }
  return side;
}
}  // namespace

TEST(MetisInitialPartition, GreedyGrowingMatchesAPlainFrontierScan) {
  for (unsigned s = 0; s < 20; ++s) {
    const Graph g = random_graph(150, 400 + 20 * s, s);
    Rng a(s), b(s);
    EXPECT_EQ(initial_bisect_ggp(g, a, 75), naive_ggp(g, b, 75)) << "seed " << s;
    EXPECT_EQ(a.state(), b.state());
  }
}

TEST(MetisInitialPartition, GivenStartIsTheOneDraw) {
  // Either method draws its start and nothing else, so a start drawn
  // beforehand gives the same labelling and leaves the generator alike.
  for (unsigned s = 0; s < 10; ++s) {
    const Graph g = random_graph(120, 300 + 30 * s, s);
    for (const bool bfs : {false, true}) {
      Rng a(s), b(s);
      const auto drawn = bfs ? initial_bisect_bfs(g, a, 60) : initial_bisect_ggp(g, a, 60);
      const auto start = static_cast<std::int32_t>(b.below(static_cast<std::uint64_t>(g.n)));
      EXPECT_EQ(drawn, bfs ? initial_bisect_bfs_from(g, start, 60) : initial_bisect_ggp_from(g, start, 60)) << s;
      EXPECT_EQ(a.state(), b.state()) << s;
    }
  }
}

TEST(MetisInitialPartition, BreadthFirstOnAPath) {
  const Graph path = graph_from_edges(4, {{0, 1}, {1, 2}, {2, 3}});
  // Each probe is a fresh generator, so the one built below repeats the draw of 1. From there the
  // search adds vertex 0, reaches weight 2 and stops, with edge 1-2 cut.
  std::uint64_t seed = 0;
  while (Rng(seed).below(4) != 1) ++seed;  // a generator that starts at vertex 1
  Rng rng(seed);
  const auto labels = initial_bisect_bfs(path, rng, 2);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(cut_size(path, labels), 1);
}

TEST(MetisInitialPartition, EdgeCases) {
  const Graph single = graph_from_edges(1, {});
  Rng r1(4);
  EXPECT_EQ(initial_bisect_ggp(single, r1, 100), (Vec<std::uint8_t>{0}));
  const Graph path = graph_from_edges(4, {{0, 1}, {1, 2}, {2, 3}});
  Rng r2(4), r3(4);
  // Greedy growing moves its start before looking at the target, so target 0 still puts one vertex
  // on side 0; breadth-first growing moves none.
  const auto ggp = initial_bisect_ggp(path, r2, 0);
  EXPECT_EQ(std::count(ggp.begin(), ggp.end(), 0), 1);
  EXPECT_EQ(initial_bisect_bfs(path, r3, 0), (Vec<std::uint8_t>(4, 1)));
  EXPECT_EQ(cut_size(path, Vec<std::uint8_t>(4, 0)), 0);
  Rng r4(5), r5(5);
  EXPECT_EQ(initial_bisect_bfs(path, r4, 2), initial_bisect_bfs(path, r5, 2));
  EXPECT_TRUE(initial_bisect_ggp(graph_from_edges(0, {}), r4, 1).empty());

  Graph tri = graph_from_edges(3, {{0, 1}, {0, 2}, {1, 2}});
  // The triangle has six entries, two per edge. Labels 0, 1, 1 cut two edges, and their sum, twice
  // the 32-bit maximum, must be clamped rather than wrap.
  for (int p = 0; p < 6; ++p) tri.edge_weight[p] = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(cut_size(tri, Vec<std::uint8_t>{0, 1, 1}), std::numeric_limits<std::int32_t>::max());
}

TEST(MetisFmRefine, FixesAMisplacedVertex) {
  const Graph g = graph_from_edges(6, {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 4}, {3, 5}, {4, 5}});
  // Vertex 2 is split from its triangle, cutting edges 0-2 and 1-2. Moving it gains 2 - 1 = 1 and
  // leaves edge 2-3 as the cut, with three vertices on either side.
  Vec<std::uint8_t> labels{0, 0, 1, 1, 1, 1};
  Vec<std::uint8_t> untouched = labels;
  EXPECT_EQ(refine_bisection(g, untouched, 0, 0.2), 2);
  EXPECT_EQ(untouched, labels);
  EXPECT_EQ(refine_bisection(g, labels, 10, 0.2), 1);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{0, 0, 0, 1, 1, 1}));

  const Graph one = graph_from_edges(1, {});
  Vec<std::uint8_t> l1{0};
  EXPECT_EQ(refine_bisection(one, l1, 10, 0.2), 0);
}

TEST(MetisFmRefine, ReturnedCutIsTheCutOfTheLabelling) {
  for (unsigned s = 0; s < 10; ++s) {
    const Graph g = random_graph(300, 900, 100 + s);
    Rng rng(s);
    Vec<std::uint8_t> labels = initial_bisect_bfs(g, rng, 150);
    const std::int32_t cut = refine_bisection(g, labels, 10, 0.2);
    EXPECT_EQ(cut, cut_size(g, labels));
  }
}

TEST(MetisFmRefine, TiesGoToTheSmallerIdAndUnbalancedPassesKeepTheirMoves) {
  // All of a path in A: the end vertices tie and vertex 0 moves first.
  const Graph path = graph_from_edges(4, {{0, 1}, {1, 2}, {2, 3}});
  // The bound is ceil(4 * 1.2 / 2) = 3, so the 4-0 start is unbalanced. Moving vertex 0, gain -1,
  // gives the first balanced state, 3-1, which is kept although the cut rises from 0 to 1.
  Vec<std::uint8_t> labels(4, 0);
  EXPECT_EQ(refine_bisection(path, labels, 10, 0.2), 1);
  EXPECT_EQ(labels, (Vec<std::uint8_t>{1, 0, 0, 0}));

  // Vertex 0 outweighs the balance bound, so no state is balanced: the pass
  // keeps every move.
  Graph heavy = graph_from_edges(3, {{0, 1}, {0, 2}});
  // The total is 12 and the bound ceil(7.2) = 8, below vertex 0's weight of 10. With all three
  // moved the cut is 0 as before, so refinement stops instead of moving them back.
  heavy.vertex_weight[0] = 10;
  Vec<std::uint8_t> all_a(3, 0);
  EXPECT_EQ(refine_bisection(heavy, all_a, 10, 0.2), 0);
  EXPECT_EQ(all_a, (Vec<std::uint8_t>(3, 1)));
}

// The passes written as plainly as possible: a lazy max-heap of (gain, id)
// entries, stale ones skipped when popped.
std::int32_t reference_refine(const Graph& g, Vec<std::uint8_t>& labels, std::uint32_t passes, double imbalance) {
  const int n = g.n;
  if (n < 2) return cut_size(g, labels);
  std::int64_t total = 0;
  for (int v = 0; v < n; ++v) total += g.vertex_weight[v];
  // Half the total with the allowance added, rounded up: a total of 7 at 0.2 gives 4.2, so 5.
  const double b = std::ceil(static_cast<double>(total) * (imbalance + 1.0) * 0.5);
  const auto bound = static_cast<std::int64_t>(b);
  std::int64_t cut = cut_size(g, labels);
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::vector<std::int64_t> gain(n);
    std::vector<bool> locked(n, false);
    std::vector<std::pair<std::int64_t, int>> heap;  // (gain, -id): std::less max-heap
    std::int64_t wa = 0;
    for (int v = 0; v < n; ++v) {
      std::int64_t ext = 0, in = 0;
      for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p)
        (labels[g.adj[p]] != labels[v] ? ext : in) += g.edge_weight[p];
      // The two parts are clamped before the subtraction, but the updates below are not clamped.
      // The order of moves of very heavy vertices depends on this.
      gain[v] = std::min<std::int64_t>(ext, INT32_MAX) - std::min<std::int64_t>(in, INT32_MAX);
      // The negated id gives ties to the smaller id: (-1, 0) sorts above (-1, -3).
      heap.emplace_back(gain[v], -v);
      if (labels[v] == 0) wa += g.vertex_weight[v];
    }
    std::make_heap(heap.begin(), heap.end());
    std::int64_t wb = total - wa;
    auto balanced = [&] { return std::max(wa, wb) <= bound; };
    std::vector<int> moves;
    bool have = balanced();
    std::size_t best_moves = 0;
    std::int64_t best = cut, cur = cut;
    int stall = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const auto [gv, negv] = heap.back();
      heap.pop_back();
      const int v = -negv;
      // A gain change pushes a new entry and leaves the old one behind, so an entry counts while
      // its vertex is unlocked and its gain is current.
      if (locked[v] || gv != gain[v]) continue;
      const std::uint8_t old = labels[v];
      labels[v] ^= 1;
      (old == 0 ? wa : wb) -= g.vertex_weight[v];
      (old == 0 ? wb : wa) += g.vertex_weight[v];
      locked[v] = true;
      moves.push_back(v);
      for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
        const int u = g.adj[p];
        if (locked[u]) continue;
        // An edge to a neighbour on the side v left turns from internal to external, so that
        // neighbour gains twice the weight; otherwise it loses as much. Weight 3 gives +6 or -6.
        gain[u] += (labels[u] == old ? 2 : -2) * std::int64_t{g.edge_weight[p]};
        heap.emplace_back(gain[u], -u);
        std::push_heap(heap.begin(), heap.end());
      }
      cur -= gv;
      // The first balanced state is taken whatever its cut; later ones must be strictly better, so
      // ties keep the shorter move list. The 50th move without a new best ends the pass.
      if (balanced() && (!have || cur < best)) {
        have = true;
        best_moves = moves.size();
        best = cur;
        stall = 0;
      } else if (++stall > 49) {
        break;
      }
    }
    std::int64_t result = cur;
    // Undoes the moves after the best state; if no state was balanced, the moves stay.
    if (have) {
      for (std::size_t i = moves.size(); i > best_moves; --i) labels[moves[i - 1]] ^= 1;
      result = best;
    }
    // Compares for an unchanged cut, not a lower one, because a pass from an unbalanced start may
    // raise the cut.
    if (result == cut) break;
    cut = result;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cut, INT32_MAX));
}

TEST(MetisFmRefine, SameMovesAsAPlainLazyHeap) {
  struct Case {
    int n, m;
    std::int32_t max_weight;  // vertex and edge weights drawn from 1 .. max_weight
    double imbalance;
  };
  // Small graphs with short gain ranges, a long range (gains past the bit
  // rows), more than 256 vertices, and weighted degrees past 32 bits.
  const Case cases[] = {{60, 150, 1, 0.2},      {200, 700, 1, 0.05},      {150, 600, 9, 0.2},
                        {400, 900, 3, 0.5},     {100, 500, 5000, 0.2},    {80, 400, 1 << 29, 0.2},
                        {300, 1200, 1 << 29, 0.3}};
  for (const Case& c : cases)
    for (unsigned s = 0; s < 6; ++s) {
      Graph g = random_graph(c.n, c.m, 7 * s + static_cast<unsigned>(c.n));
      std::mt19937 gen(s);
      std::uniform_int_distribution<std::int32_t> weight(1, c.max_weight);
      for (auto& w : g.vertex_weight) w = weight(gen);
      for (int v = 0; v < g.n; ++v)
        for (int p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p)
          if (v < g.adj[p]) set_edge_weight(g, v, g.adj[p], weight(gen));
      Vec<std::uint8_t> labels(static_cast<std::size_t>(g.n));
      for (auto& l : labels) l = static_cast<std::uint8_t>(gen() & 1u);
      Vec<std::uint8_t> expected = labels;
      const std::int32_t want = reference_refine(g, expected, 10, c.imbalance);
      EXPECT_EQ(refine_bisection(g, labels, 10, c.imbalance), want) << c.n << " seed " << s;
      EXPECT_EQ(labels, expected) << c.n << " seed " << s;
    }
}

TEST(MetisGraph, OversizedPatternIsRefusedBeforeReadingIt) {
  // n is 2^31, one past the 32-bit signed maximum, and the spans are empty, so the size must be
  // refused before col_ptr is read.
  auto g = Graph::from_csc_pattern(OrderingPattern{{}, {}, std::size_t{1} << 31});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), OrderingError::Kind::IndexOverflow);
}
