/*
 * Tests the nested-dissection ordering from end to end: a pattern goes in, and the permutation
 * that comes out gives the old vertex for each new position. Where the answer is known, such as
 * AMD's ordering for a graph that is not split, it is compared exactly; elsewhere the tests check
 * validity, the place of the separator or the factor's cost. Further tests demand the same
 * permutation across thread counts, repeated runs and one-sided inputs, and a table of hashes
 * holds several results fixed.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <tovik_ordering_core/amd.hpp>

#include "metis/helpers.hpp"
#include "node_nd.hpp"
#include "rng.hpp"

using namespace tovik_metis;
using nd_test::OwnedPattern;

namespace {

// A refusal is recorded as a failure that does not stop the test; the caller then gets an empty
// list.
Vec<std::int32_t> order(const OwnedPattern& p, const NdOptions& o = NdOptions{}) {
  auto r = metis_order_full(p.view(), o);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : Vec<std::int32_t>{};
}

Vec<std::int32_t> amd(const OwnedPattern& p) { return *tovik_amd::amd_order(p.view()); }

OwnedPattern complete(int n) {
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) edges.emplace_back(i, j);
  return nd_test::pattern_from_edges(n, edges);
}

}  // namespace

TEST(MetisNd, EmptyAndIsolated) {
  EXPECT_TRUE(order(nd_test::pattern_from_edges(0, {})).empty());
  const auto iso = order(nd_test::pattern_from_edges(500, {}));
  Vec<std::int32_t> id(500);
  std::iota(id.begin(), id.end(), 0);
  EXPECT_EQ(iso, id);
}

TEST(MetisNd, MalformedInputsAreRefused) {
  OwnedPattern p = nd_test::pattern_from_edges(3, {{0, 1}, {1, 2}});
  // Three columns need four pointers; this view has three.
  const OrderingPattern short_ptr{std::span(p.col_ptr).first(3), p.row_idx, 3};
  // Three vertices need three positive weights: one list has a zero, the other has two entries.
  // The call with ones at the end shows that the weights are what is refused.
  const std::vector<std::int32_t> ones(3, 1), zero{1, 0, 1}, two(2, 1);
  struct Case {
    Result<Vec<std::int32_t>> r;
  };
  const Case cases[] = {
      {metis_order_full(short_ptr, NdOptions{})},
      {metis_order_weighted(short_ptr, ones, NdOptions{})},
      {metis_order_weighted(p.view(), zero, NdOptions{})},
      {metis_order_weighted(p.view(), two, NdOptions{})},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().kind(), OrderingError::Kind::MalformedInput);
  }
  EXPECT_TRUE(metis_order_weighted(p.view(), ones, NdOptions{}));
}

TEST(MetisNd, UnreasonableOptionsAreRefused) {
  const OwnedPattern p = nd_test::grid(2, 5);
  NdOptions o;
  o.init_trials = 1u << 31;
  auto r = metis_order_full(p.view(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ordering internal error: nd_init_trials must be at most 256, got 2147483648");
  NdOptions nan;
  nan.max_overshoot = std::nan("");
  EXPECT_FALSE(metis_order_full(p.view(), nan));
}

TEST(MetisNd, SmallOrUnsplittableGraphsGoToAmd) {
  const OwnedPattern path = nd_test::pattern_from_edges(3, {{0, 1}, {1, 2}});
  EXPECT_EQ(order(path), amd(path));
  // A clique beyond the leaf size has no separator with two non-empty sides.
  const OwnedPattern clique = complete(300);
  EXPECT_EQ(order(clique), amd(clique));
  // Without initial bisections nothing is split.
  const OwnedPattern g = nd_test::grid(2, 30);
  NdOptions none;
  none.init_trials = 0;
  EXPECT_EQ(order(g, none), amd(g));
}

TEST(MetisNd, ComponentsAreOrderedBySmallestVertex) {
  // Two triangles {0, 2, 4} and {1, 3, 5}.
  const OwnedPattern p = nd_test::pattern_from_edges(6, {{0, 2}, {2, 4}, {0, 4}, {1, 3}, {3, 5}, {1, 5}});
  const auto perm = order(p);
  ASSERT_TRUE(nd_test::is_permutation(perm, 6));
  // Parity tells the triangles apart: the component with vertex 0 fills positions 0 to 2. The
  // order within a component is left open.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(perm[k] % 2, 0);
  for (int k = 3; k < 6; ++k) EXPECT_EQ(perm[k] % 2, 1);
}

TEST(MetisNd, SeparatorIsNumberedLastInAscendingOrder) {
  const OwnedPattern p = nd_test::grid(2, 40);
  NdOptions o;
  o.seed = 3;
  const auto perm = order(p, o);
  ASSERT_TRUE(nd_test::is_permutation(perm, 1600));
  const Graph g = *Graph::from_csc_pattern(p.view());
  // Repeats the top-level split of the ordering with the same derived seed, so the labels can be
  // compared with the positions in perm; another seed could give another separator.
  const auto labels = find_separator(g, derive_seed(o.seed, 0), o);
  std::vector<int> a, b, s;
  for (int v = 0; v < g.n; ++v) (labels[v] == 0 ? a : labels[v] == 1 ? b : s).push_back(v);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // 80 is twice the grid's side of 40.
  EXPECT_LE(s.size(), 80u);
  // Two labels sum to 1 when one is 0 and the other 1, which means an edge that joins A to B past
  // the separator.
  for (int v = 0; v < g.n; ++v)
    for (int q = g.adj_start[v]; q < g.adj_start[v + 1]; ++q) ASSERT_NE(labels[v] + labels[g.adj[q]], 1);
  // Separator last, A first, B in between.
  const std::size_t tail = 1600 - s.size();
  for (std::size_t j = 0; j < s.size(); ++j) EXPECT_EQ(perm[tail + j], s[j]);
  // a was filled in ascending vertex order, so sorting the first a.size() positions compares them
  // as sets. With a valid permutation, B must then fill the middle.
  std::vector<int> head(perm.begin(), perm.begin() + a.size());
  std::sort(head.begin(), head.end());
  EXPECT_EQ(head, a);
}

TEST(MetisNd, SameResultForEveryThreadCountAndRun) {
  struct Case {
    OwnedPattern p;
    NdOptions o;
  };
  NdOptions eager;
  // Zero thresholds send even small subgraphs down the parallel path; the serial run below uses
  // the largest values to keep them off it.
  eager.parallel_min_vertices = 0;
  eager.parallel_min_edges = 0;
  eager.seed = 9;
  const Case cases[] = {
      {nd_test::grid(2, 90), NdOptions{}}, {nd_test::grid(3, 18), NdOptions{}}, {nd_test::grid(3, 14), eager}};
  for (const Case& c : cases) {
    const auto reference = order(c.p, c.o);
    ASSERT_TRUE(nd_test::is_permutation(reference, static_cast<std::size_t>(c.p.n)));
    for (int threads : {1, 2, 4}) {
      tbb::task_arena arena(threads);
      // A second run at the same thread count may be scheduled differently and must still agree.
      for (int run = 0; run < 2; ++run) {
        Vec<std::int32_t> perm;
        arena.execute([&] { perm = order(c.p, c.o); });
        EXPECT_EQ(perm, reference) << threads << " threads";
      }
    }
    NdOptions serial = c.o;
    serial.parallel_min_vertices = ~0ULL;
    serial.parallel_min_edges = ~0ULL;
    EXPECT_EQ(order(c.p, serial), reference);
  }
}

// The exact orderings of a few graphs, as 64-bit hashes: the data structures
// under the dissection may be rewritten for speed, but every queue, matching
// and tie-break must keep each permutation bit for bit. A deliberate change of
// the method updates the table.
TEST(MetisNd, PermutationsKeepTheirFingerprints) {
  auto fnv = [](const Vec<std::int32_t>& perm) {
    // Starts from the 64-bit FNV offset basis and uses its prime, but mixes in a whole 32-bit
    // entry at a time instead of bytes. The multiplication between entries makes the hash depend
    // on their order.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::int32_t x : perm) h = (h ^ static_cast<std::uint32_t>(x)) * 0x100000001b3ULL;
    return h;
  };
  // Random edges from a fixed generator (its raw output, which the standard pins).
  auto scattered = [](int n, int m, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < m; ++i) {
      // The modulo is used in place of uniform_int_distribution, whose mapping the standard leaves
      // to the library, and separate statements fix the order of the two draws. Either one could
      // change the hash between toolchains.
      const int a = static_cast<int>(gen() % static_cast<unsigned>(n));
      const int b = static_cast<int>(gen() % static_cast<unsigned>(n));
      if (a != b) edges.emplace_back(a, b);
    }
    return nd_test::pattern_from_edges(n, edges);
  };
  // Hubs over many leaves: coarsening stalls, so the coarsest graph is large.
  auto hubs = [] {
    std::vector<std::pair<int, int>> edges;
    const int n = 1500;
    // Vertex 7 adds just the edge to hub 1, since multiples of 7 skip the link to the next vertex;
    // vertex 8 adds edges to hub 2 and to vertex 9.
    for (int v = 3; v < n; ++v) {
      edges.emplace_back(v % 3, v);
      if (v + 1 < n && v % 7 != 0) edges.emplace_back(v, v + 1);
    }
    return nd_test::pattern_from_edges(n, edges);
  };
  NdOptions eager;
  eager.parallel_min_vertices = 300;
  eager.parallel_min_edges = 2000;
  eager.seed = 12345;
  eager.leaf_size = 60;
  eager.coarsen_floor = 40;
  struct Case {
    const char* name;
    OwnedPattern p;
    NdOptions o;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"grid2d 90", nd_test::grid(2, 90), NdOptions{}, 0x63f3a21c8729da61ULL},
      {"grid3d 18", nd_test::grid(3, 18), NdOptions{}, 0xf204e1710c82f357ULL},
      {"grid3d 14 eager", nd_test::grid(3, 14), eager, 0xf20f2ddc105a0b8fULL},
      {"scattered", scattered(3000, 9000, 5), NdOptions{}, 0x51c0a1e96ecf7389ULL},
      {"hubs", hubs(), NdOptions{}, 0xed8a01a79a3d040fULL},
  };
  for (const Case& c : cases)
    for (int threads : {1, 3}) {
      tbb::task_arena arena(threads);
      Vec<std::int32_t> perm;
      arena.execute([&] { perm = order(c.p, c.o); });
      ASSERT_TRUE(nd_test::is_permutation(perm, static_cast<std::size_t>(c.p.n))) << c.name;
      // The actual hash is printed in hex, ready for the table after a deliberate change.
      EXPECT_EQ(fnv(perm), c.want) << c.name << ", " << threads << " threads: 0x" << std::hex << fnv(perm);
    }
}

TEST(MetisNd, SeedsGiveValidPermutations) {
  const OwnedPattern p = nd_test::grid(3, 12);
  for (std::uint64_t seed : {0ULL, 1ULL, 2ULL, 99ULL}) {
    NdOptions o;
    o.seed = seed;
    EXPECT_TRUE(nd_test::is_permutation(order(p, o), 1728));
  }
  // Unit weights give the unweighted result.
  const std::vector<std::int32_t> ones(1728, 1);
  EXPECT_EQ(*metis_order_weighted(p.view(), ones, NdOptions{}), order(p));
}

TEST(MetisNd, FewerFlopsThanAmdOnA3dGrid) {
  const OwnedPattern p = nd_test::grid(3, 20);
  const auto nd = nd_test::factor_size(p, order(p));
  const auto md = nd_test::factor_size(p, amd(p));
  // The cost is the sum of squared column counts of the factor, so a few long columns weigh more
  // than many short ones.
  EXPECT_LT(nd.flops, md.flops);
}

TEST(MetisNd, OneSidedPatternsAreOrderedAsTheirClosure) {
  // Only the lower or only the upper triangle: the entry points order the
  // symmetric closure, so the answer is the full pattern's ordering, never a
  // read or write out of bounds.
  const OwnedPattern full = nd_test::grid(3, 10);
  for (const bool lower : {true, false}) {
    OwnedPattern p;
    p.n = full.n;
    for (std::int64_t j = 0; j < full.n; ++j) {
      // Both tests keep the diagonal, so the two halves overlap there and an off-diagonal entry
      // falls in just one of them.
      for (std::int32_t q = full.col_ptr[j]; q < full.col_ptr[j + 1]; ++q)
        if (lower ? full.row_idx[q] >= j : full.row_idx[q] <= j) p.row_idx.push_back(full.row_idx[q]);
      p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
    }
    std::vector<std::int32_t> weights(static_cast<std::size_t>(p.n));
    // Weights cycle through 1 to 5, so vertex 7 gets 1 + 7 % 5 = 3.
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1 + static_cast<std::int32_t>(i % 5);
    for (const bool weighted : {false, true}) {
      auto r =
          weighted ? metis_order_weighted(p.view(), weights, NdOptions{}) : metis_order_full(p.view(), NdOptions{});
      ASSERT_TRUE(r) << lower << weighted;
      EXPECT_TRUE(nd_test::is_permutation(*r, 1000)) << lower << weighted;
      // The closure of either triangle is the full grid: same ordering.
      auto whole = weighted ? metis_order_weighted(full.view(), weights, NdOptions{})
                            : metis_order_full(full.view(), NdOptions{});
      ASSERT_TRUE(whole);
      EXPECT_EQ(*r, *whole) << lower << weighted;
      // A full pattern marked as known symmetric skips only the test.
      tovik_ordering_core::OrderingPattern marked = full.view();
      // The flag may be set here because full holds both triangles.
      marked.known_symmetric = true;
      auto m = weighted ? metis_order_weighted(marked, weights, NdOptions{}) : metis_order_full(marked, NdOptions{});
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, *whole) << lower << weighted;
    }
  }
}
