// The elimination engine below the entry points: exact small cases, the
// assembly-tree postorder, and invariance of the result under marker resets
// and storage compaction.

#include <gtest/gtest.h>

#include <tovik_ordering_core/amd.hpp>
#include <vector>

#include "patterns.hpp"
#include "quotient_graph/algo.hpp"
#include "quotient_graph/metric.hpp"

using namespace ordering_test;
using namespace tovik_ordering_core::quotient_graph;

namespace {

std::vector<std::int32_t> as_vec(const tovik_ordering_core::Permutation& p) { return {p.begin(), p.end()}; }

struct EngineRun {
  std::vector<std::int32_t> perm;
  EliminationStats stats;
  std::int32_t compactions = 0;
};

// Builds the workspace, lets `tweak` adjust it, eliminates and postorders.
template <class Tweak>
EngineRun run(const Owned& g, bool fill, Tweak tweak) {
  const double alpha = 10.0;
  auto ws = Workspace::new_with_n_buckets(g.view(), alpha, fill ? 2 * g.n + 2 : g.n);
  EXPECT_TRUE(ws);
  tweak(*ws);
  EngineRun r;
  r.stats = fill ? run_elimination_amf(*ws, true) : run_elimination(*ws, true);
  r.compactions = ws->compactions;
  auto perm = finalize_permutation(*ws);
  EXPECT_TRUE(perm);
  r.perm = as_vec(*perm);
  return r;
}

}  // namespace

TEST(Engine, CycleMergesIndistinguishableNeighbours) {
  // 4-cycle: pivot 3 makes {0, 2}, whose lists both read [3, 1]; 2 was hashed
  // last and absorbs 0. Pivot 2 (weight 2) then mass-eliminates 1.
  const Owned c4 = from_edges(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
  auto r = tovik_amd::amd_order_opts(c4.view(), tovik_amd::AmdOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(as_vec(r->perm), (std::vector<std::int32_t>{3, 0, 1, 2}));
  EXPECT_EQ(r->stats.factor_nnz, 5u);
  EXPECT_EQ(r->stats.lu_multiply_subtracts, 9u);
  EXPECT_EQ(r->stats.ldl_multiply_subtracts, 7u);
  EXPECT_EQ(r->stats.merged_supervariables, 1u);
  EXPECT_EQ(r->stats.mass_eliminations, 1u);
  EXPECT_EQ(brute_force_factor_nnz(c4, r->perm), 5u);
}

TEST(Engine, PostorderOfAHandBuiltAssemblyTree) {
  // Root element 3 (weight 3) with children 0, 1 (front 3 each) and 2 (front 1);
  // 5 was mass-eliminated into 3 and 4 merged into 5; 6 is dense.
  const Owned diag = from_edges(7, {});
  const double alpha = 10.0;
  auto ws = Workspace::new_with_n_buckets(diag.view(), alpha, 7);
  ASSERT_TRUE(ws);
  const std::vector<std::int32_t> list_start{mirror(3), mirror(3), mirror(3), -1, mirror(5), mirror(3), -1};
  const std::vector<std::int32_t> front{mirror(3), mirror(3), mirror(1), mirror(4), -1, -1, -1};
  const std::vector<std::int32_t> weight{1, 1, 1, 3, 0, 0, 0};
  for (std::size_t j = 0; j < 7; ++j) {
    ws->node[j].list_start = list_start[j];
    ws->node[j].element_count = front[j];
    ws->node[j].weight = weight[j];
  }
  auto perm = finalize_permutation(*ws);
  ASSERT_TRUE(perm);
  // Children 0 and 1 tie on front size: the later one, 1, moves last. The
  // variables of 3 precede it in node order, the dense node comes last.
  EXPECT_EQ(as_vec(*perm), (std::vector<std::int32_t>{0, 2, 1, 4, 5, 3, 6}));
}

namespace {

std::vector<Owned> engine_cases() {
  return {grid2d(3, 3), grid2d(12, 12), grid2d(7, 20), random_graph(90, 0.06, 4), random_graph(150, 0.15, 5),
          complete(10)};
}

}  // namespace

// Resetting the markers is invisible to the result, however often it happens.
TEST(Engine, MarkerResetsDoNotChangeTheOrdering) {
  for (bool fill : {false, true})
    for (const auto& g : engine_cases()) {
      const EngineRun plain = run(g, fill, [](Workspace&) {});
      const EngineRun reset = run(g, fill, [](Workspace& ws) { ws.mark_limit = 3; });
      EXPECT_EQ(plain.perm, reset.perm) << g.n << " " << fill;
      EXPECT_EQ(plain.stats.factor_entries, reset.stats.factor_entries) << g.n << " " << fill;
    }
}

// Compaction moves lists without reordering them: the same pattern with
// ample storage (no compaction) gives the same ordering.
TEST(Engine, CompactionDoesNotChangeTheOrdering) {
  int compacted = 0;
  for (bool fill : {false, true})
    for (const auto& g : engine_cases()) {
      const EngineRun tight = run(g, fill, [](Workspace&) {});
      const EngineRun roomy = run(g, fill, [](Workspace& ws) {
        ws.capacity *= 8;
        ws.index_space.resize(ws.capacity, 0);
      });
      EXPECT_EQ(roomy.compactions, 0);
      compacted += tight.compactions > 0;
      EXPECT_EQ(tight.perm, roomy.perm) << g.n << " " << fill;
      EXPECT_EQ(tight.stats.lu_pairs, roomy.stats.lu_pairs) << g.n << " " << fill;
    }
  EXPECT_GT(compacted, 0);
}
