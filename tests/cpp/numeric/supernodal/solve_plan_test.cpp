// Solve plan structure: worked layouts, the fallback, refill, heap bytes and
// the size prediction.

#include <gtest/gtest.h>

#include "memory.hpp"
#include "numeric/supernodal/solve_helpers.hpp"

namespace tovik::supernodal_test {
namespace {

using numeric::supernodal::col_blocks;
using numeric::supernodal::kNoSlot;
using numeric::supernodal::layout_size;
using numeric::supernodal::PhaseTrace;
using U32 = std::vector<std::uint32_t>;
using U64 = std::vector<std::uint64_t>;

template <class V>
std::vector<typename V::value_type> vec(const V& v) {
  return {v.begin(), v.end()};
}

// Width-1 supernodes (supernode s is column s) with the given below rows and
// diagonal entries d.
PanelFactor<double> columns(std::vector<std::vector<std::uint32_t>> below, double d = 2.0) {
  PanelFactor<double> f;
  f.n = below.size();
  for (std::size_t s = 0; s < below.size(); ++s) {
    f.starts.push_back(static_cast<std::uint32_t>(s + 1));
    for (auto r : below[s]) f.rows.push_back(r);
    f.row_ptr.push_back(f.rows.size());
    f.values.push_back(d);
    for (std::size_t k = 0; k < below[s].size(); ++k) f.values.push_back(0.5);
    f.val_ptr.push_back(f.values.size());
  }
  return f;
}

TEST(SolvePlan, WorkedExampleTwoLeafSubtreesUnderOneTopNode) {
  for (std::vector<std::size_t> parents : {std::vector<std::size_t>{}, std::vector<std::size_t>{2, 2, 3}}) {
    auto p = SolvePlan<double>::from_panels(columns({{2}, {2}, {}}), parents, false, {2, 512, 32, 16384, 1});
    ASSERT_EQ(p.subtrees.size(), 2u);
    EXPECT_EQ(vec(p.subtrees[0].nodes), U32({0}));
    EXPECT_EQ(vec(p.subtrees[0].boundary), U32({2}));
    EXPECT_EQ(vec(p.subtrees[1].nodes), U32({1}));
    EXPECT_EQ(vec(p.subtrees[1].boundary), U32({2}));
    EXPECT_EQ(vec(p.flow), U32({2}));
    ASSERT_EQ(p.levels.size(), 1u);
    EXPECT_EQ(vec(p.levels[0]), U32({2}));
    ASSERT_EQ(p.top_rows.size(), 1u);
    EXPECT_TRUE(p.top_rows[0].empty());
    EXPECT_EQ(vec(p.top_index), U32({kNoSlot, kNoSlot, 0}));
    EXPECT_EQ(vec(p.level_offsets[0]), U64({0, 0}));
    EXPECT_EQ(vec(p.row_slot), U32({0, 0}));
    EXPECT_EQ(vec(p.flow_roots), U32({0}));
    EXPECT_EQ(vec(p.flow_child_ptr), U64({0, 0}));
    EXPECT_EQ(vec(p.flow_offsets), U64({0, 0}));
    EXPECT_EQ(vec(p.flow_in_ptr), U64({0, 2}));
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(vec(p.flow_in), (std::vector<Pair>{{0, 0}, {1, 0}}));
    EXPECT_EQ(vec(p.inv_diag), std::vector<double>({0.5, 0.5, 0.5}));
    EXPECT_FALSE(p.not_nested);
  }
  for (std::uint64_t leaf : {0, 1}) {
    auto p = SolvePlan<double>::from_panels(columns({{2}, {2}, {}}), {}, true, {leaf, 512, 32, 16384, 1});
    ASSERT_EQ(p.subtrees.size(), 1u);
    EXPECT_EQ(vec(p.subtrees[0].nodes), U32({0, 1, 2}));
    EXPECT_TRUE(p.subtrees[0].boundary.empty());
    EXPECT_TRUE(p.levels.empty());
    EXPECT_TRUE(p.flow.empty());
    EXPECT_TRUE(p.flow_in.empty());
    EXPECT_EQ(vec(p.flow_child_ptr), U64({0}));
    EXPECT_EQ(vec(p.row_slot), U32({kNoSlot, kNoSlot}));
    EXPECT_TRUE(p.inv_diag.empty());
  }
}

TEST(SolvePlan, WorkedExampleChainWithTopPath) {
  auto p = SolvePlan<double>::from_panels(columns({{1, 2}, {2}, {}}), {}, true, {2, 512, 32, 16384, 1});
  ASSERT_EQ(p.subtrees.size(), 1u);
  EXPECT_EQ(vec(p.subtrees[0].nodes), U32({0}));
  EXPECT_EQ(vec(p.subtrees[0].boundary), U32({1, 2}));
  EXPECT_EQ(vec(p.flow), U32({1, 2}));
  EXPECT_EQ(vec(p.top_index), U32({kNoSlot, 0, 1}));
  ASSERT_EQ(p.levels.size(), 2u);
  EXPECT_EQ(vec(p.levels[0]), U32({2}));
  EXPECT_EQ(vec(p.levels[1]), U32({1}));
  EXPECT_EQ(vec(p.top_rows[0]), U32({2}));
  EXPECT_TRUE(p.top_rows[1].empty());
  EXPECT_EQ(vec(p.level_offsets[0]), U64({0, 0}));
  EXPECT_EQ(vec(p.level_offsets[1]), U64({0, 1}));
  EXPECT_EQ(vec(p.row_slot), U32({0, 1, 0}));
  EXPECT_EQ(vec(p.flow_roots), U32({1}));
  EXPECT_EQ(vec(p.flow_child_ptr), U64({0, 0, 1}));
  EXPECT_EQ(vec(p.flow_children), U32({0}));
  EXPECT_EQ(vec(p.flow_offsets), U64({0, 1, 1}));
  EXPECT_EQ(vec(p.flow_in_ptr), U64({0, 1, 3}));
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(vec(p.flow_in), (std::vector<Pair>{{0, 0}, {0, 1}, {1, 0}}));
}

// Two top children under a top root, each over a leaf subtree; leaf 0 hangs
// below 2 (given parents) but sends only to row 4. Its accumulator keeps the
// root's one row, so its slot is position 0, not boundary slot 1; top node 2
// receives nothing from it, and that entry goes last with slot kNoSlot. The
// top part is not a chain, so the dataflow sweeps pay.
TEST(SolvePlan, CompactAccumulatorsSilentInflowsAndBranchingTop) {
  const std::vector<std::size_t> parents{2, 3, 4, 4, SIZE_MAX};
  auto p = SolvePlan<double>::from_panels(columns({{4}, {3, 4}, {4}, {4}, {}}), parents, false, {3, 512, 32, 16384, 0});
  ASSERT_EQ(p.subtrees.size(), 2u);
  EXPECT_EQ(vec(p.subtrees[0].boundary), U32({2, 4}));
  EXPECT_EQ(vec(p.subtrees[1].boundary), U32({3, 4}));
  EXPECT_EQ(vec(p.flow), U32({2, 3, 4}));
  EXPECT_TRUE(p.root_rows_cover);
  EXPECT_EQ(vec(p.row_slot), U32({0, 0, 1, 0, 0}));
  EXPECT_EQ(vec(p.flow_in_ptr), U64({0, 1, 2, 6}));
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(vec(p.flow_in), (std::vector<Pair>{{0, kNoSlot}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}}));
  EXPECT_TRUE(p.flow_pays);
  const auto dense = dense_of(p);
  for (std::size_t nrhs : {1, 3}) {
    const auto b = random_block<double>(5 * nrhs, 11);
    for (std::size_t t : {1, 4}) {
      std::vector<double> y = b;
      numeric::supernodal::PlanWork<double> work;
      p.forward(nrhs, y, work, numeric::Threads::Count(t));
      EXPECT_EQ(work.ran_parallel, t > 1);
      EXPECT_EQ(work.subtree_scratch[0].accum.size(), nrhs);
      EXPECT_EQ(work.subtree_scratch[1].accum.size(), 2 * nrhs);
      EXPECT_LT(max_rel_diff(y, dense_solve(dense, 5, b, nrhs, false)), 1e-12);
    }
  }
}

TEST(SolvePlan, EmptyFactorAndStoredSettings) {
  auto p = SolvePlan<cplx<double>>::from_panels(PanelFactor<cplx<double>>::empty(), {}, false, {128, 0, 0, 5, 6});
  EXPECT_EQ(vec(p.starts), U32({0}));
  EXPECT_EQ(vec(p.row_ptr), U64({0}));
  EXPECT_EQ(vec(p.val_ptr), U64({0}));
  EXPECT_EQ(vec(p.flow_child_ptr), U64({0}));
  EXPECT_EQ(vec(p.flow_offsets), U64({0}));
  EXPECT_EQ(vec(p.flow_in_ptr), U64({0}));
  EXPECT_TRUE(p.levels.empty() && p.subtrees.empty() && p.inv_diag.empty());
  EXPECT_FALSE(p.not_nested);
  EXPECT_EQ(p.solve_block, 1u);
  EXPECT_EQ(p.solve_ancestor_chunk, 1u);
  EXPECT_EQ(p.solve_apex_min_work, 5u);
  EXPECT_EQ(p.solve_par_min_work, 6u);
}

TEST(SolvePlan, ComplexReciprocalDiagonal) {
  PanelFactor<cplx<double>> f;
  f.n = 1;
  f.starts = {0, 1};
  f.row_ptr = {0, 0};
  f.values = {cplx<double>(3, 4)};
  f.val_ptr = {0, 1};
  auto p = SolvePlan<cplx<double>>::from_panels(std::move(f), {}, false, {});
  ASSERT_EQ(p.inv_diag.size(), 1u);
  EXPECT_DOUBLE_EQ(p.inv_diag[0].re, 0.12);
  EXPECT_DOUBLE_EQ(p.inv_diag[0].im, -0.16);
}

TEST(SolvePlan, GivenParentsOutOfRangeMakeRoots) {
  // A parent equal to or below the supernode, or past the end, makes a root;
  // then the below row of 0 lies off its (empty) path: not nested.
  auto p = SolvePlan<double>::from_panels(columns({{2}, {2}, {}}), std::vector<std::size_t>{0, 2, 3}, true,
                                          {2, 512, 32, 16384, 1});
  EXPECT_TRUE(p.not_nested);
  EXPECT_EQ(vec(p.flow), U32({0, 1, 2}));
  EXPECT_EQ(p.levels.size(), 3u);
  EXPECT_EQ(vec(p.flow_offsets), U64({0, 0, 0, 0}));
  EXPECT_TRUE(p.flow_in.empty());
  // 1 -> 2 remains a tree edge of the flow tree.
  EXPECT_EQ(vec(p.flow_roots), U32({0, 2}));
  EXPECT_EQ(vec(p.flow_children), U32({1}));
}

TEST(SolvePlan, RefillReusesLayoutOrRebuilds) {
  auto a = analyze_random(120, 0.04, 41);
  const SolveSettings st{8, 16, 4, 100, 1};
  for (bool unit : {true, false}) {
    auto f1 = random_factor<double>(a, 42);
    auto f2 = random_factor<double>(a, 43);
    auto plan = SolvePlan<double>::from_panels(std::move(f1.factor), f1.parents, unit, st);
    auto fresh = SolvePlan<double>::from_panels(f2.factor, f2.parents, unit, st);
    const auto* rows_data = plan.rows.data();
    const std::size_t before = plan.heap_bytes();
    // The refactor lends values and spare rows out and gets new ones back.
    BulkVec<double>().swap(plan.values);
    plan.refill(std::move(f2.factor), f2.parents, unit, st);
    EXPECT_EQ(plan.rows.data(), rows_data) << "layout reused";
    EXPECT_EQ(plan.spare_rows.size(), plan.rows.size());
    EXPECT_NE(plan.heap_bytes(), before);
    EXPECT_TRUE(same_bits<double>(plan.values, fresh.values));
    EXPECT_TRUE(same_bits<double>(plan.inv_diag, fresh.inv_diag));
    EXPECT_EQ(vec(plan.row_slot), vec(fresh.row_slot));
    EXPECT_EQ(vec(plan.flow_in), vec(fresh.flow_in));
    const auto b = random_block<double>(plan.n * 3, 44);
    std::vector<double> x1 = b, x2 = b;
    numeric::supernodal::PlanWork<double> w1, w2;
    plan.forward(3, x1, w1, numeric::Threads::Count(2));
    fresh.forward(3, x2, w2, numeric::Threads::Count(2));
    EXPECT_TRUE(same_bits<double>(x1, x2));
  }
  // A changed setting rebuilds; 0 and 1 are the same stored block.
  auto f = random_factor<double>(a, 45);
  auto plan = SolvePlan<double>::from_panels(f.factor, f.parents, true, {8, 0, 4, 100, 1});
  plan.refill(f.factor, f.parents, true, {8, 1, 4, 100, 1});
  EXPECT_FALSE(plan.spare_rows.empty());
  plan.refill(f.factor, f.parents, true, {8, 1, 4, 101, 1});
  EXPECT_TRUE(plan.spare_rows.empty()) << "rebuilt";
  // The same settings again: reused.
  plan.refill(f.factor, f.parents, true, {8, 1, 4, 101, 1});
  EXPECT_FALSE(plan.spare_rows.empty());
  // Empty factor refilled with a non-unit flag: rebuilt every time.
  auto e = SolvePlan<float>::from_panels(PanelFactor<float>::empty(), {}, false, {});
  e.refill(PanelFactor<float>::empty(), {}, false, {});
  EXPECT_TRUE(e.spare_rows.empty());
}

TEST(SolvePlan, RefillWithOtherRowsRebuilds) {
  auto p = SolvePlan<double>::from_panels(columns({{2}, {2}, {}}), {}, true, {2, 512, 32, 16384, 1});
  p.refill(columns({{1}, {2}, {}}), {}, true, {2, 512, 32, 16384, 1});
  EXPECT_TRUE(p.spare_rows.empty());
  EXPECT_EQ(vec(p.flow), U32({1, 2}));
}

// The prediction's plan bytes are the built plan's index structures, with
// the vectors taken over from the factor counted the way the prediction
// assumes.
template <class T>
std::uint64_t built_index_bytes(const SolvePlan<T>& p) {
  std::uint64_t b = p.heap_bytes();
  b -= sizeof(T) * (p.values.capacity() + p.inv_diag.capacity()) + 4 * p.spare_rows.capacity();
  b -= 24 * p.level_offsets.capacity();
  for (const auto& v : p.level_offsets) b -= 8 * v.capacity();
  b -= 4 * p.starts.capacity() + 8 * (p.row_ptr.capacity() + p.val_ptr.capacity()) + 4 * p.rows.capacity();
  const std::uint64_t N = p.nsuper();
  return b + 12 * (N + 1) + 8 * memory::pushed(N + 1) + 4 * p.rows.size();
}

TEST(SolvePlan, LayoutSizeMatchesBuiltPlans) {
  EXPECT_EQ(layout_size({}, {}, {}, {}, 3), (numeric::supernodal::LayoutSize{68, 0, 384}));
  unsigned seed = 50;
  for (std::uint64_t leaf : {0, 1, 2, 16, 128}) {
    for (std::size_t n : {40, 200}) {
      auto a = analyze_random(n, 0.03, seed++);
      auto rf = random_factor<float>(a, seed++);
      std::vector<std::size_t> widths, counts;
      for (std::size_t s = 0; s + 1 < rf.factor.starts.size(); ++s) {
        widths.push_back(rf.factor.starts[s + 1] - rf.factor.starts[s]);
        counts.push_back(rf.factor.row_ptr[s + 1] - rf.factor.row_ptr[s]);
      }
      const SolveSettings st{leaf, 512, 32, 16384, 1};
      const auto pred = layout_size(rf.parents, widths, counts, st, 4);
      auto plan = SolvePlan<float>::from_panels(std::move(rf.factor), rf.parents, true, st);
      ASSERT_FALSE(plan.not_nested);
      EXPECT_EQ(pred.plan_bytes, built_index_bytes(plan)) << "leaf " << leaf << " n " << n;
      std::uint64_t sum_w = 0;
      for (auto w : widths) sum_w += w;
      EXPECT_EQ(pred.build_bytes, 69 * widths.size() + 4 * sum_w);
      // Workspace: accumulators, update slices and two node buffers per top
      // node, plus per-worker buffers.
      std::uint64_t acc = 0, top = 0, max_ld = 0;
      for (const auto& t : plan.subtrees) acc += t.boundary.size();
      for (std::size_t i = 0; i < plan.flow.size(); ++i) {
        const auto v = plan.node(plan.flow[i]);
        top += plan.top_rows[i].size() + 2 * v.ld;
      }
      for (std::uint32_t s = 0; s < plan.nsuper(); ++s) max_ld = std::max<std::uint64_t>(max_ld, plan.node(s).ld);
      EXPECT_EQ(pred.work_scalars, acc + top + 4 * (2 * max_ld + 128));
    }
  }
}

TEST(SolvePlan, LayoutSizeChainAndParentRules) {
  // A chain of four: 0 -> 1 -> 2 -> 3, widths 1, rows chosen so work grows.
  const std::vector<std::size_t> parents{1, 2, 3, SIZE_MAX}, widths{1, 1, 1, 1}, rows{3, 2, 1, 0};
  const auto r = layout_size(parents, widths, rows, {4, 512, 32, 16384, 1}, 0);
  // work = [4, 7, 9, 10], threshold 2: top 3, 2, 1 (F = L = 3), subtree {0}
  // with anc 3; inflow = F (F + 1) / 2 = 6.
  const std::uint64_t plan = 4 * 4 + 12 * 5 + 8 * 8 + 8 * 6 + 48 + 4 * (4 + 3) + 24 * 3 + 4 * 12 + 24 * 3 +
                             4 * (0 + 1 + 2) + 32 * 3 + 24 + 8 * 6;
  EXPECT_EQ(r.plan_bytes, plan);
  EXPECT_EQ(r.work_scalars, 3 + (0 + 2 * 1) + (1 + 2 * 2) + (2 + 2 * 3) + 1 * (2 * 4 + 128));
  // Invalid parents make roots: every supernode its own tree.
  const auto roots = layout_size(std::vector<std::size_t>{0, 0, 9, 1}, widths, rows, {4, 512, 32, 16384, 1}, 1);
  EXPECT_EQ(roots.work_scalars, 2 * 4 + 128u);
}

// A long chain (the factor of a tridiagonal matrix): nested slices would hold
// a row per ancestor for every node, quadratic in the length, so the plan
// takes the sequential layout; the prediction follows it.
TEST(SolvePlan, LongChainTakesSequentialLayout) {
  const std::size_t n = 3000;
  std::vector<std::vector<std::uint32_t>> below(n);
  for (std::size_t s = 0; s + 1 < n; ++s) below[s] = {static_cast<std::uint32_t>(s + 1)};
  std::vector<std::size_t> parents(n), widths(n, 1), counts(n);
  for (std::size_t s = 0; s < n; ++s) {
    parents[s] = s + 1 < n ? s + 1 : SIZE_MAX;
    counts[s] = below[s].size();
  }
  for (std::uint64_t leaf : {16, 128}) {
    const SolveSettings st{leaf, 512, 32, 16384, 1};
    const auto pred = layout_size(parents, widths, counts, st, 3);
    auto plan = SolvePlan<double>::from_panels(columns(below), parents, false, st);
    EXPECT_TRUE(plan.not_nested) << leaf;
    EXPECT_TRUE(plan.subtrees.empty());
    EXPECT_EQ(plan.levels.size(), n);
    EXPECT_EQ(plan.flow_in.size(), 0u);
    for (const auto& r : plan.top_rows) EXPECT_TRUE(r.empty());
    EXPECT_EQ(pred.plan_bytes, built_index_bytes(plan)) << leaf;
    EXPECT_EQ(pred.work_scalars, 2 * (2 * n - 1) + 3 * (2 * 2 + 128));
  }
  // A short chain keeps the nested layout (the worked example above).
  const std::vector<std::size_t> p4{1, 2, 3, SIZE_MAX};
  EXPECT_FALSE(
      SolvePlan<double>::from_panels(columns({{1}, {2}, {3}, {}}), p4, true, {2, 512, 32, 16384, 1}).not_nested);
}

TEST(SolvePlan, ColumnBlocksAndTraceLine) {
  auto b = col_blocks(10, 4);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ(b[2], (std::pair<std::size_t, std::size_t>{8, 10}));
  EXPECT_EQ(col_blocks(0, 3).size(), 0u);
  EXPECT_THROW(col_blocks(5, 0), std::exception);
  PhaseTrace t;
  t.add_lap("forward", 1.5);
  t.add_lap("backward", 0.25);
  EXPECT_EQ(t.line("solve", 4), "solve: 1.75ms threads=4 forward=1.50ms backward=0.25ms");
}

TEST(SolvePlan, NodeViewAndHeapBytes) {
  auto p = SolvePlan<double>::from_panels(columns({{2}, {2}, {}}), {}, true, {2, 512, 32, 16384, 1});
  const auto v = p.node(2);
  EXPECT_EQ(v.r, 0u);
  EXPECT_EQ(v.ld, 1u);
  EXPECT_EQ(v.panel.size(), 1u);
  EXPECT_THROW(p.node(3), std::exception);
  EXPECT_EQ(p.inv_diag.capacity(), 0u);
  const std::size_t before = p.heap_bytes();
  p.spare_rows.reserve(10);
  EXPECT_EQ(p.heap_bytes(), before + 40);
}

}  // namespace
}  // namespace tovik::supernodal_test
