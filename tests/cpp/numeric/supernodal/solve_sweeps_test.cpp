// Whole triangular solves with random supernodal factors against dense
// solves, sequential and on pools of several sizes, and the solve entries.

#include <gtest/gtest.h>

#include "logging.hpp"
#include "numeric/supernodal/solve_helpers.hpp"
#include "numeric/thread_policy.hpp"

namespace tovik::supernodal_test {
namespace {

using numeric::Threads;
using numeric::supernodal::DiagonalPivots;
using numeric::supernodal::PlanWork;
using numeric::supernodal::Scratch;

template <class T>
class SolveSweeps : public ::testing::Test {};
TYPED_TEST_SUITE(SolveSweeps, ScalarTypes);

struct SweepCase {
  std::size_t n;
  double p;
  SolveSettings settings;
};

const SweepCase kCases[] = {
    {90, 0.04, {128, 512, 32, 16384, 0}},
    {120, 0.03, {8, 512, 32, 16384, 0}},
    // Small blocks and thresholds: large-node kernels with several column
    // blocks and chunks in the top part.
    {150, 0.03, {16, 3, 2, 20, 0}},
    {70, 0.06, {2, 5, 1, 0, 0}},
    {60, 0.05, {1, 512, 32, 16384, 0}},
};

// Runs forward then backward on a copy of b with the given policy.
template <class T>
std::vector<T> run_pair(const SolvePlan<T>& plan, std::vector<T> b, std::size_t nrhs, Threads threads, bool* parallel) {
  PlanWork<T> work;
  plan.forward(nrhs, b, work, threads);
  if (parallel) *parallel = work.ran_parallel;
  plan.backward(nrhs, b, work, threads);
  return b;
}

TYPED_TEST(SolveSweeps, MatchDenseSolvesAndAgreeAcrossThreadCounts) {
  using T = TypeParam;
  unsigned seed = 1;
  for (const SweepCase& c : kCases) {
    auto a = analyze_random(c.n, c.p, seed++);
    for (bool unit : {true, false}) {
      auto rf = random_factor<T>(a, seed++);
      auto plan = SolvePlan<T>::from_panels(std::move(rf.factor), rf.parents, unit, c.settings);
      const std::size_t n = plan.n;
      const auto dense = dense_of(plan);
      if (c.settings.solve_leaf_subtrees >= 8) {
        EXPECT_FALSE(plan.flow.empty());
        EXPECT_FALSE(plan.subtrees.empty());
      }
      SolvePlan<T> flipped = plan;
      flipped.flow_pays = !plan.flow_pays;
      // An analysed structure nests its row sets along the tree.
      EXPECT_TRUE(plan.root_rows_cover);
      EXPECT_TRUE(plan.top_slots_ascend);
      // One workspace through every width, the widest first: what an earlier
      // solve left in it never shows in a later one.
      PlanWork<T> shared;
      for (std::size_t nrhs : {16, 1, 5, 2}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " leaf=" << c.settings.solve_leaf_subtrees << " unit=" << unit
                                        << " nrhs=" << nrhs);
        const auto b = random_block<T>(n * nrhs, seed++);
        // Forward alone against the dense forward solve.
        std::vector<T> y = b;
        PlanWork<T> work;
        plan.forward(nrhs, y, work, Threads::Count(1));
        EXPECT_FALSE(work.ran_parallel);
        EXPECT_LT(max_rel_diff(y, dense_solve(dense, n, b, nrhs, false)), tolerance<T>());
        // Backward alone against the dense transposed solve.
        std::vector<T> z = b;
        plan.backward(nrhs, z, work, Threads::Count(1));
        EXPECT_LT(max_rel_diff(z, dense_solve(dense, n, b, nrhs, true)), tolerance<T>());

        const auto seq = run_pair(plan, b, nrhs, Threads::Count(1), nullptr);
        for (std::size_t t : {1, 4}) {
          std::vector<T> again = b;
          plan.forward(nrhs, again, shared, Threads::Count(t));
          plan.backward(nrhs, again, shared, Threads::Count(t));
          EXPECT_TRUE(same_bits<T>(again, seq)) << "shared workspace, threads " << t;
        }
        for (std::size_t t : {2, 8}) {
          bool par = false;
          const auto got = run_pair(plan, b, nrhs, Threads::Count(t), &par);
          EXPECT_TRUE(par);
          EXPECT_TRUE(same_bits<T>(got, seq)) << "threads " << t;
          // The other top-part sweep (dataflow or level by level) gives the same bits.
          EXPECT_TRUE(same_bits<T>(run_pair(flipped, b, nrhs, Threads::Count(t), nullptr), seq))
              << "flow_pays " << flipped.flow_pays << ", threads " << t;
        }
        // Inside a pool, the ambient policy runs there.
        numeric::settings::in_scoped_pool(3, 0, [&] {
          bool par = false;
          const auto got = run_pair(plan, b, nrhs, Threads::Ambient(), &par);
          EXPECT_TRUE(par);
          EXPECT_TRUE(same_bits<T>(got, seq)) << "ambient";
        });
      }
    }
  }
}

// Below rows that leave the ancestor path: the plan falls back to one
// supernode per level and the sweeps still solve exactly.
TYPED_TEST(SolveSweeps, NotNestedStructureSolvesSequentially) {
  using T = TypeParam;
  // Supernodes {0}, {1}, {2,3}, {4}; the derived tree is 0 -> 2, 1 -> 2 with
  // 2 and 3 roots, so row 4 of supernode 0 lies off its ancestor path.
  PanelFactor<T> f;
  f.n = 5;
  f.starts = {0, 1, 2, 4, 5};
  f.rows = {2, 4, 3};
  f.row_ptr = {0, 2, 3, 3, 3};
  std::mt19937 rng(7);
  auto val = [&] { return random_value<T>(rng) * make_scalar<T>(RealOf<T>(0.3)); };
  for (auto [w, r] : {std::pair{1, 2}, {1, 1}, {2, 0}, {1, 0}}) {
    for (int j = 0; j < w; ++j)
      for (int l = 0; l < w + r; ++l) f.values.push_back(l == j ? make_scalar<T>(2) : (l < j ? nan_value<T>() : val()));
    f.val_ptr.push_back(f.values.size());
  }
  auto plan = SolvePlan<T>::from_panels(std::move(f), {}, false, {2, 512, 32, 0, 0});
  EXPECT_TRUE(plan.not_nested);
  EXPECT_FALSE(plan.root_rows_cover);
  EXPECT_FALSE(plan.top_slots_ascend);
  EXPECT_TRUE(plan.subtrees.empty());
  ASSERT_EQ(plan.levels.size(), 4u);
  EXPECT_EQ(plan.levels[0][0], 3u);
  EXPECT_EQ(plan.levels[3][0], 0u);
  for (auto s : plan.row_slot) EXPECT_EQ(s, numeric::supernodal::kNoSlot);
  const auto dense = dense_of(plan);
  for (std::size_t nrhs : {1, 3}) {
    const auto b = random_block<T>(5 * nrhs, 3);
    std::vector<T> y = b;
    PlanWork<T> work;
    plan.forward(nrhs, y, work, Threads::Count(4));
    EXPECT_TRUE(work.ran_parallel);
    EXPECT_LT(max_rel_diff(y, dense_solve(dense, 5, b, nrhs, false)), tolerance<T>());
    std::vector<T> z = b;
    plan.backward(nrhs, z, work, Threads::Count(1));
    EXPECT_LT(max_rel_diff(z, dense_solve(dense, 5, b, nrhs, true)), tolerance<T>());
  }
}

// A leaf subtree whose deeper node updates an ancestor row its root does not
// have: the accumulators are then cleared and read whole, and the sweeps
// still solve exactly, alike on any thread count and with a workspace that
// served other block widths before.
TYPED_TEST(SolveSweeps, SubtreeUpdatesOutsideTheRootRows) {
  using T = TypeParam;
  std::mt19937 rng(11);
  auto val = [&] { return random_value<T>(rng) * make_scalar<T>(RealOf<T>(0.3)); };
  // A chain 0 -> 1 -> 2 -> 3 -> 4 of width-1 supernodes; supernode 0 has
  // rows 1 and 4, supernode 1 only row 2.
  const std::vector<std::vector<std::uint32_t>> below = {{1, 4}, {2}, {3}, {4}, {}};
  bool seen = false;
  for (std::uint64_t leaf : {1, 2, 3, 4}) {
    PanelFactor<T> f;
    f.n = below.size();
    for (std::size_t s = 0; s < below.size(); ++s) {
      f.starts.push_back(static_cast<std::uint32_t>(s + 1));
      for (auto r : below[s]) f.rows.push_back(r);
      f.row_ptr.push_back(f.rows.size());
      f.values.push_back(make_scalar<T>(2));
      for (std::size_t k = 0; k < below[s].size(); ++k) f.values.push_back(val());
      f.val_ptr.push_back(f.values.size());
    }
    auto plan = SolvePlan<T>::from_panels(std::move(f), {}, false, {leaf, 512, 32, 0, 0});
    ASSERT_FALSE(plan.not_nested);
    bool outside = false;
    for (const auto& t : plan.subtrees)
      if (t.nodes.size() >= 2 && t.nodes[0] == 0 && t.nodes.back() < 3) outside = true;
    EXPECT_EQ(plan.root_rows_cover, !outside) << "leaf " << leaf;
    seen = seen || outside;
    const auto dense = dense_of(plan);
    PlanWork<T> reused;
    for (std::size_t nrhs : {16, 1, 5}) {
      const auto b = random_block<T>(5 * nrhs, 5);
      const auto seq = run_pair(plan, b, nrhs, Threads::Count(1), nullptr);
      std::vector<T> y = b;
      plan.forward(nrhs, y, reused, Threads::Count(4));
      EXPECT_LT(max_rel_diff(y, dense_solve(dense, 5, b, nrhs, false)), tolerance<T>());
      plan.backward(nrhs, y, reused, Threads::Count(4));
      EXPECT_TRUE(same_bits<T>(y, seq)) << "leaf " << leaf << " nrhs " << nrhs;
    }
  }
  EXPECT_TRUE(seen);
}

// A long chain of small supernodes takes the sequential layout and still
// solves exactly, bit for bit on any thread count.
TYPED_TEST(SolveSweeps, LongChainSolves) {
  using T = TypeParam;
  const std::size_t n = 3001;
  PanelFactor<T> f;
  f.n = n;
  std::mt19937 rng(11);
  for (std::size_t s = 0; s < n; s += 2) {
    const std::size_t w = std::min<std::size_t>(2, n - s), r = s + w < n ? 1 : 0;
    f.starts.push_back(static_cast<std::uint32_t>(s + w));
    if (r) f.rows.push_back(static_cast<std::uint32_t>(s + w));
    f.row_ptr.push_back(f.rows.size());
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t l = 0; l < w + r; ++l)
        f.values.push_back(l == j ? make_scalar<T>(2)
                                  : (l < j ? nan_value<T>() : random_value<T>(rng) * make_scalar<T>(RealOf<T>(0.5))));
    f.val_ptr.push_back(f.values.size());
  }
  auto plan = SolvePlan<T>::from_panels(std::move(f), {}, false, {8, 512, 32, 0, 0});
  EXPECT_TRUE(plan.not_nested);
  // The factor times x (or its transpose), from the panels: the solves must
  // give back b.
  auto times = [&](const std::vector<T>& x, std::size_t nrhs, bool transpose) {
    std::vector<T> y(x.size(), T{});
    for (std::uint32_t s = 0; s < plan.nsuper(); ++s) {
      const auto v = plan.node(s);
      for (std::size_t j = 0; j < v.w; ++j)
        for (std::size_t l = j; l < v.ld; ++l) {
          const std::size_t col = v.c0 + j, row = l < v.w ? v.c0 + l : plan.rows[v.ro + l - v.w];
          const T a = v.panel[j * v.ld + l];
          for (std::size_t k = 0; k < nrhs; ++k) {
            if (transpose)
              y[col * nrhs + k] += a * x[row * nrhs + k];
            else
              y[row * nrhs + k] += a * x[col * nrhs + k];
          }
        }
    }
    return y;
  };
  for (std::size_t nrhs : {1, 3}) {
    const auto b = random_block<T>(n * nrhs, 5);
    std::vector<T> y1 = b, y4 = b, z = b;
    PlanWork<T> work;
    plan.forward(nrhs, y1, work, Threads::Count(1));
    plan.forward(nrhs, y4, work, Threads::Count(4));
    EXPECT_TRUE(same_bits<T>(y1, y4));
    EXPECT_LT(max_rel_diff(times(y1, nrhs, false), b), tolerance<T>());
    plan.backward(nrhs, z, work, Threads::Count(4));
    EXPECT_LT(max_rel_diff(times(z, nrhs, true), b), tolerance<T>());
  }
}

// The sweeps in double match the dense solves of the panels taken exactly in
// double, and carry a pivot whose reciprocal overflows T, which turns the
// sweeps in T into infinities and NaNs.
TYPED_TEST(SolveSweeps, SweepsInDoubleCarryPivotsWithoutReciprocal) {
  using T = TypeParam;
  using W = WideOf<T>;
  using R = RealOf<T>;
  auto a = analyze_random(90, 0.04, 21);
  for (const bool unit : {true, false}) {
    for (const bool tiny : {false, true}) {
      if (unit && tiny) continue;
      SCOPED_TRACE(testing::Message() << "unit=" << unit << " tiny=" << tiny);
      auto rf = random_factor<T>(a, 22);
      // The first pivot of the second supernode below 1 / the largest value.
      if (tiny) rf.factor.values[rf.factor.val_ptr[1]] = make_scalar<T>(std::numeric_limits<R>::min() / R(8));
      const auto plan = SolvePlan<T>::from_panels(std::move(rf.factor), rf.parents, unit, kCases[0].settings);
      EXPECT_EQ(plan.reciprocal_overflow, tiny);
      const std::size_t n = plan.n;
      const auto dense = dense_of(plan);
      std::vector<W> wide(dense.size());
      for (std::size_t i = 0; i < dense.size(); ++i) wide[i] = to_wide(dense[i]);
      const auto b = random_block<T>(n, 23);
      std::vector<W> bw(n);
      for (std::size_t i = 0; i < n; ++i) bw[i] = to_wide(b[i]);
      for (const bool backward : {false, true}) {
        std::vector<W> y = bw;
        if (backward)
          plan.backward_in_double(y);
        else
          plan.forward_in_double(y);
        EXPECT_LT(max_rel_diff(y, dense_solve(wide, n, bw, 1, backward)), 1e-12) << backward;
        std::vector<T> in_t = b;
        PlanWork<T> work;
        if (backward)
          plan.backward(1, in_t, work, Threads::Count(1));
        else
          plan.forward(1, in_t, work, Threads::Count(1));
        EXPECT_EQ(parts_finite<T>(in_t), !tiny) << backward;
      }
    }
  }
}

// L D L^T solves with 1x1 and 2x2 pivots against the dense product.
TYPED_TEST(SolveSweeps, LdltEntriesSolveWithTwoByTwoPivots) {
  using T = TypeParam;
  auto a = analyze_random(80, 0.05, 11);
  auto rf = random_factor<T>(a, 12);
  auto plan = SolvePlan<T>::from_panels(std::move(rf.factor), rf.parents, true, {8, 4, 2, 30, 0});
  const std::size_t n = plan.n;
  std::mt19937 rng(13);
  std::vector<T> d(n), dsub(n, T{});
  std::vector<std::uint8_t> two(n, 0);
  for (std::size_t i = 0; i < n; ++i) d[i] = random_value<T>(rng) * make_scalar<T>(RealOf<T>(2));
  for (std::size_t i = 0; i + 1 < n; i += 5) {
    two[i] = 1;
    dsub[i] = random_value<T>(rng);
  }
  DiagonalPivots<T> pv{d, dsub, two, n};
  // Dense L D L^T.
  const auto l = dense_of(plan);
  std::vector<T> dm(n * n, T{});
  for (std::size_t i = 0; i < n; ++i) {
    dm[i * n + i] = d[i];
    if (two[i]) dm[i * n + i + 1] = dm[(i + 1) * n + i] = dsub[i];
  }
  for (std::size_t nrhs : {1, 4, 6}) {
    const auto xs = random_block<T>(n * nrhs, 17);
    // b = L D L^T xs
    std::vector<T> b(n * nrhs, T{});
    for (std::size_t k = 0; k < nrhs; ++k) {
      std::vector<T> t1(n, T{}), t2(n, T{});
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t1[i] = t1[i] + l[i * n + j] * xs[j * nrhs + k];  // L^T x
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t2[i] = t2[i] + dm[j * n + i] * t1[j];
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) b[i * nrhs + k] = b[i * nrhs + k] + l[j * n + i] * t2[j];
    }
    std::vector<T> x = b;
    PlanWork<T> work;
    if (nrhs == 1) {
      ASSERT_TRUE(plan.solve_in_place(pv, x, work, Threads::Count(2)).has_value());
    } else {
      ASSERT_TRUE(plan.solve_block_in_place(pv, x, nrhs, work, Threads::Count(2)).has_value());
    }
    EXPECT_LT(max_rel_diff(x, xs), 100 * tolerance<T>()) << nrhs;
    std::vector<T> x1 = b;
    ASSERT_TRUE(plan.solve_block_in_place(pv, x1, nrhs, work, Threads::Count(1)).has_value());
    EXPECT_TRUE(same_bits<T>(x, x1));
  }
  // A singular 2x2 block stops before the backward sweep.
  d[0] = T(1);
  d[1] = T(1);
  dsub[0] = T(1);
  std::vector<T> x(n, T(1));
  PlanWork<T> work;
  auto r = plan.solve_in_place(pv, x, work, Threads::Count(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "matrix is numerically rank-deficient");
}

TEST(SolveEntries, ParallelDecisionAndWorkspaceGrowth) {
  auto a = analyze_random(100, 0.04, 21);
  auto rf = random_factor<double>(a, 22);
  auto probe = SolvePlan<double>::from_panels(rf.factor, rf.parents, true, {});
  const std::size_t nv = probe.values.size();
  auto with_min = [&](std::size_t min_work) {
    auto f = random_factor<double>(a, 22);
    return SolvePlan<double>::from_panels(std::move(f.factor), f.parents, true, {16, 512, 32, 16384, min_work});
  };
  std::vector<double> x(probe.n * 100, 1.0);
  PlanWork<double> work;
  auto exact = with_min(4 * nv);
  exact.forward(4, x, work, Threads::Count(2));
  EXPECT_TRUE(work.ran_parallel);
  exact.forward(100, x, work, Threads::Count(2));  // beyond four rhs: same decision
  EXPECT_TRUE(work.ran_parallel);
  exact.forward(3, x, work, Threads::Count(2));
  EXPECT_FALSE(work.ran_parallel);
  auto one_more = with_min(nv + 1);
  one_more.forward(1, x, work, Threads::Count(8));
  EXPECT_FALSE(work.ran_parallel);
  auto zero = with_min(0);
  zero.forward(1, x, work, Threads::Count(1));
  EXPECT_FALSE(work.ran_parallel);
  zero.forward(1, x, work, Threads::Auto(Threads::NO_CAP));
  EXPECT_EQ(work.ran_parallel, numeric::settings::all_cores() >= 2);
  EXPECT_EQ(work.subtree_scratch.size(), zero.subtrees.size());
  std::size_t widest = 0;
  for (const auto& lv : zero.levels) widest = std::max(widest, lv.size());
  EXPECT_GE(work.node_scratch.size(), widest);
  // No right-hand side: nothing happens.
  std::vector<double> y(probe.n, 3.0);
  zero.forward(0, std::span<double>(y.data(), 0), work, Threads::Count(2));
  std::vector<double> nd(1), ns(1);
  std::vector<std::uint8_t> nt(1);
  EXPECT_TRUE(zero.solve_block_in_place(DiagonalPivots<double>{nd, ns, nt, probe.n}, std::span<double>(y.data(), 0), 0,
                                        work, Threads::Count(2)));
  // The empty factor with a zero threshold and two workers runs "in parallel".
  auto empty = SolvePlan<double>::from_panels(PanelFactor<double>::empty(), {}, false, {16, 512, 32, 16384, 0});
  std::vector<double> none;
  PlanWork<double> w2;
  empty.backward(1, std::span<double>(none.data(), 0), w2, Threads::Count(2));
  EXPECT_TRUE(w2.ran_parallel);
}

std::vector<std::string>& captured_lines() {
  static std::vector<std::string> lines;
  return lines;
}
struct Capture : logging::LogSink {
  void emit(logging::LogLevel, std::string_view m) override { captured_lines().emplace_back(m); }
};

// A chain of width-1 supernodes whose top part is one path: up to 256 levels
// run in dataflow order, more level by level, with the same bits.
// A sequential solve runs every node kernel on the one apex scratch: the
// subtree scratches hold only their accumulators and the per-slot list stays
// unused, so a cold workspace costs a few allocations, not some per node.
TEST(SolveEntries, SequentialSolvesShareOneKernelScratch) {
  auto a = analyze_random(200, 0.03, 31);
  auto rf = random_factor<double>(a, 32);
  auto plan = SolvePlan<double>::from_panels(std::move(rf.factor), rf.parents, false, {16, 512, 32, 16384, 1u << 30});
  ASSERT_GE(plan.subtrees.size(), 2u);
  for (std::size_t nrhs : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "nrhs=" << nrhs);
    const auto b = random_block<double>(plan.n * nrhs, 33);
    std::vector<double> x = b;
    PlanWork<double> work;
    plan.forward(nrhs, x, work, Threads::Count(4));
    plan.backward(nrhs, x, work, Threads::Count(4));
    ASSERT_FALSE(work.ran_parallel);
    for (const Scratch<double>& sc : work.subtree_scratch) {
      EXPECT_EQ(sc.products.capacity() + sc.gathered.capacity() + sc.rhs_rows.capacity() + sc.updates.capacity(), 0u);
      EXPECT_FALSE(sc.accum.empty());
    }
    for (const Scratch<double>& sc : work.node_scratch)
      EXPECT_EQ(sc.products.capacity() + sc.gathered.capacity() + sc.rhs_rows.capacity() + sc.updates.capacity(), 0u);
    EXPECT_GT(work.apex_scratch.gathered.capacity(), 0u);
    // The same bits as the solve on a pool.
    std::vector<double> y = b;
    PlanWork<double> pooled;
    auto par =
        SolvePlan<double>::from_panels(random_factor<double>(a, 32).factor, rf.parents, false, {16, 512, 32, 16384, 0});
    par.forward(nrhs, y, pooled, Threads::Count(4));
    par.backward(nrhs, y, pooled, Threads::Count(4));
    EXPECT_TRUE(pooled.ran_parallel);
    EXPECT_TRUE(same_bits<double>(x, y));
  }
}

TEST(SolveEntries, DataflowLevelBound) {
  for (std::size_t n : {257, 258}) {
    PanelFactor<double> f;
    f.n = n;
    std::mt19937 rng(static_cast<unsigned>(n));
    for (std::size_t s = 0; s < n; ++s) {
      f.starts.push_back(static_cast<std::uint32_t>(s + 1));
      if (s + 1 < n) f.rows.push_back(static_cast<std::uint32_t>(s + 1));
      f.row_ptr.push_back(f.rows.size());
      f.values.push_back(1.5);
      if (s + 1 < n) f.values.push_back(random_value<double>(rng) * 0.5);
      f.val_ptr.push_back(f.values.size());
    }
    auto plan = SolvePlan<double>::from_panels(std::move(f), {}, false, {1000000, 512, 32, 16384, 0});
    ASSERT_EQ(plan.levels.size(), n - 1);
    // A path has no independent top work: level by level unless forced.
    EXPECT_FALSE(plan.flow_pays);
    plan.flow_pays = true;
    PlanWork<double> work;
    work.ran_parallel = true;
    EXPECT_EQ(plan.uses_flow(work), n == 257);
    const auto b = random_block<double>(n * 2, 5);
    const auto seq = run_pair(plan, b, 2, Threads::Count(1), nullptr);
    bool par = false;
    EXPECT_TRUE(same_bits<double>(run_pair(plan, b, 2, Threads::Count(4), &par), seq));
    EXPECT_TRUE(par);
  }
}

TEST(SolveEntries, DebugTraceLines) {
  auto a = analyze_random(60, 0.05, 31);
  auto rf = random_factor<double>(a, 32);
  auto plan = SolvePlan<double>::from_panels(std::move(rf.factor), rf.parents, true, {});
  const std::size_t n = plan.n;
  std::vector<double> d(n, 2.0), dsub(n, 0.0);
  std::vector<std::uint8_t> two(n, 0);
  DiagonalPivots<double> pv{d, dsub, two, n};
  captured_lines().clear();
  const auto old_level = logging::level();
  logging::set_sink(std::make_unique<Capture>());
  logging::set_level(logging::LogLevel::Debug);
  std::vector<double> x(n, 1.0);
  PlanWork<double> work;
  ASSERT_TRUE(plan.solve_in_place(pv, x, work, Threads::Count(1)).has_value());
  logging::set_level(logging::LogLevel::Info);
  ASSERT_TRUE(plan.solve_in_place(pv, x, work, Threads::Count(1)).has_value());
  logging::set_level(old_level);
  logging::reset_sink();
  const auto* sink = &captured_lines();
  ASSERT_EQ((*sink).size(), 3u);
  EXPECT_EQ((*sink)[0].rfind("forward: ", 0), 0u);
  EXPECT_NE((*sink)[0].find("threads=1 fwd-subtrees="), std::string::npos);
  EXPECT_NE((*sink)[0].find(" fwd-reduce="), std::string::npos);
  EXPECT_EQ((*sink)[1].rfind("backward: ", 0), 0u);
  EXPECT_EQ((*sink)[2].rfind("solve: ", 0), 0u);
  EXPECT_NE((*sink)[2].find(" forward="), std::string::npos);
  EXPECT_NE((*sink)[2].find(" diag="), std::string::npos);
}

}  // namespace
}  // namespace tovik::supernodal_test
