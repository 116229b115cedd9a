// The LU memory plan and estimate: fields of the empty analysis, the input
// program's growth, thread counts, scalar-size and nrhs dependence, the
// cache, the plan against what a handle holds, and the solve-layout
// prediction with width-0 supernodes.

#include <algorithm>
#include <gtest/gtest.h>

#include "factor_helpers.hpp"
#include "memory.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/thread_policy.hpp"

namespace lu_test {
namespace {

using tovik::cplx;
using tovik::MemoryPlan;
using tovik::numeric::Threads;
namespace supernodal = tovik::numeric::supernodal;

lu::LuSymbolic analysed(const GeneralCsc<double>& a) {
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  if (!an) throw std::runtime_error(an.error().to_string());
  return std::move(*an);
}

TEST(LuMemoryPlan, EmptyAnalysis) {
  GeneralCsc<double> empty;
  empty.col_ptr = {0};
  const auto an = analysed(empty);
  const MemoryPlan p = an.memory_plan<double>(SolverSettings{}, 2);
  // The default policy Auto(4) stands for at most the cores the machine has.
  const std::uint64_t workers = std::min<std::uint64_t>(4, tovik::numeric::settings::all_cores());
  EXPECT_EQ(p, (MemoryPlan{workers, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.peak_bytes(), 0u);
  const tovik::MemoryEstimate e = an.estimate_memory<cplx<double>>();
  EXPECT_EQ(e, (tovik::MemoryEstimate{16, 0, 0, 0, 0, 0, 0}));
}

TEST(LuMemoryPlan, GrowthThreadsScalarsAndRightHandSides) {
  const auto a = random_grid<double>(3, 8, 3.0, 2);
  const auto an = analysed(a);
  const std::uint64_t n = a.n, nnz = a.nnz();
  SolverSettings s;
  const MemoryPlan fresh = an.memory_plan<double>(s, 1);
  EXPECT_EQ(fresh.threads, std::min<std::uint64_t>(4, tovik::numeric::settings::all_cores()));
  EXPECT_EQ(fresh.analysis_growth_bytes, 16 * n + 12 * nnz + 16);
  EXPECT_EQ(fresh.analysis_bytes, an.heap_bytes());

  s.threads = Threads::Count(0);
  EXPECT_EQ(an.memory_plan<double>(s, 1).threads, tovik::numeric::settings::all_cores());
  // An explicit count or cap above the cores plans for the cores, as the factorization runs.
  s.threads = Threads::Count(tovik::numeric::settings::all_cores() + 5);
  EXPECT_EQ(an.memory_plan<double>(s, 1).threads, tovik::numeric::settings::all_cores());
  s.threads = Threads::Auto(tovik::numeric::settings::all_cores() + 5);
  EXPECT_EQ(an.memory_plan<double>(s, 1).threads, tovik::numeric::settings::all_cores());
  s.threads = Threads::Ambient();
  const MemoryPlan amb = tovik::numeric::settings::in_scoped_pool(3, 0, [&] { return an.memory_plan<double>(s, 1); });
  EXPECT_EQ(amb.threads, 3u);

  // Factor and solve sizes scale with the value size and nrhs, and nothing else does.
  s = SolverSettings{};
  const MemoryPlan d1 = an.memory_plan<double>(s, 1), d3 = an.memory_plan<double>(s, 3),
                   d0 = an.memory_plan<double>(s, 0), z1 = an.memory_plan<cplx<double>>(s, 1);
  const std::uint64_t g = an.estimate_memory<double>().factor_nnz;
  EXPECT_EQ(z1.factor_bytes - d1.factor_bytes, 8 * (g + n));
  EXPECT_EQ(z1.solve_bytes, 2 * d1.solve_bytes);
  EXPECT_EQ(d0.solve_bytes, 0u);
  EXPECT_EQ(d3.solve_bytes, 3 * d1.solve_bytes);
  EXPECT_EQ(d3.factor_bytes, d1.factor_bytes);
  EXPECT_EQ(d3.factor_peak_bytes, d1.factor_peak_bytes);
  EXPECT_EQ(d3.kept_bytes, d1.kept_bytes);
  s.threads = Threads::Count(2);
  EXPECT_EQ(an.memory_plan<double>(s, 1).factor_bytes, d1.factor_bytes);
  EXPECT_EQ(an.memory_plan<double>(s, 1).solve_bytes, d1.solve_bytes);

  // After the first factorization the input program is part of the analysis.
  auto h = an.factor(a, SolverSettings{});
  ASSERT_TRUE(h);
  const MemoryPlan later = an.memory_plan<double>(SolverSettings{}, 1);
  EXPECT_EQ(later.analysis_growth_bytes, 0u);
  EXPECT_GT(later.analysis_bytes, fresh.analysis_bytes);
  EXPECT_EQ(later.analysis_bytes, an.heap_bytes());
}

// The estimate is computed once per scalar kind; its words follow the plan of
// all cores and one right-hand side at the time of the first request.
TEST(LuMemoryEstimate, CachedPerKind) {
  const auto a = random_grid<double>(2, 14, 4.0, 3);
  const auto an = analysed(a);
  const auto d = an.estimate_memory<double>();
  SolverSettings all;
  all.threads = Threads::Count(0);
  EXPECT_EQ(d.transient_peak_bytes, an.memory_plan<double>(all, 1).peak_bytes());
  EXPECT_EQ(d.factor_bytes, an.memory_plan<double>(all, 1).factor_bytes);
  EXPECT_EQ(d.value_bytes, 8u);
  EXPECT_EQ(d.critical_path_flops, 0u);
  EXPECT_EQ(d.max_level_width, 0u);
  EXPECT_GT(d.factor_flops, 0u);
  EXPECT_EQ(an.estimate_memory<double>(), d);
  EXPECT_EQ(an.memo().size(), 1u);
  const auto z = an.estimate_memory<cplx<double>>();
  EXPECT_EQ(z.value_bytes, 16u);
  EXPECT_EQ(z.factor_nnz, d.factor_nnz);
  EXPECT_EQ(z.factor_flops, d.factor_flops);
  EXPECT_EQ(z.factor_bytes - d.factor_bytes, 8 * (d.factor_nnz + a.n));
  an.estimate_memory<cplx<float>>();
  EXPECT_EQ(an.memo().size(), 3u);
  // The factorization reports the cached estimate.
  auto h = an.factor(a, SolverSettings{});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->diagnostics().estimate, d);
}

// What the plan calls the factor (panel values, reciprocal diagonal, pivot
// vectors, parents and the two plan layouts) against the capacities the
// handle holds, for every scalar size.
TEST(LuMemoryPlan, FactorBytesMatchTheHandle) {
  for (const auto& a : {random_grid<double>(3, 9, 3.0, 4), random_grid<double>(2, 30, 0.0, 5)}) {
    const auto an = analysed(a);
    auto h = an.factor(a, SolverSettings{});
    ASSERT_TRUE(h);
    const double planned = static_cast<double>(an.memory_plan<double>(SolverSettings{}, 1).factor_bytes);
    const double held = static_cast<double>(h->heap_bytes());
    EXPECT_NEAR(held / planned, 1.0, 0.05) << "held " << held << " planned " << planned;
  }
}

template <class T>
std::size_t scratch_bytes(const supernodal::Scratch<T>& s) {
  return sizeof(T) * (s.products.capacity() + s.gathered.capacity() + s.rhs_rows.capacity() + s.updates.capacity() +
                      s.accum.capacity());
}

// The workspace a solve grows stays within the plan's solve bytes (which
// also count the right-hand sides and the solution), sequential or parallel.
// The L and U sweeps share one workspace whose vectors each take the larger
// of the two plans' needs, a little above the larger plan's total: 5 percent
// is allowed for that (0.3 percent over with 8 sweeping threads, 3.6 with 2). The plan sizes the parallel sweeps' scratch for the
// cores the machine has, so the parallel case asks for at most those.
TEST(LuMemoryPlan, SolveWorkspaceWithinThePlan) {
  const auto a = random_grid<double>(3, 10, 3.0, 6);
  const std::size_t cores = tovik::numeric::settings::all_cores();
  for (const std::size_t threads : {std::size_t{1}, std::min<std::size_t>(8, cores)}) {
    SolverSettings s;
    s.threads = Threads::Count(threads);
    s.solve_par_min_work = 1;
    const auto an = analysed(a);
    auto h = an.factor(a, s);
    ASSERT_TRUE(h);
    for (const std::size_t nrhs : {1, 5}) {
      const std::vector<double> b(a.n * nrhs, 1.0);
      std::vector<double> x(b.size());
      tovik::numeric::SolveWork<double> work;
      for (const bool tr : {false, true}) ASSERT_TRUE(h->solve_raw_into(b, nrhs, tr, x, work));
      const auto& pw = work.plan;
      std::size_t used = 8 * (work.gathered.capacity() + work.per_rhs.capacity() + pw.update_buffer.capacity());
      used += scratch_bytes(pw.apex_scratch);
      for (const auto& sc : pw.subtree_scratch) used += scratch_bytes(sc);
      for (const auto& sc : pw.node_scratch) used += scratch_bytes(sc);
      EXPECT_LE(static_cast<double>(used), 1.05 * static_cast<double>(an.memory_plan<double>(s, nrhs).solve_bytes))
          << "threads=" << threads << " nrhs=" << nrhs;
    }
  }
}

TEST(LuMemoryPlan, WorkerBytes) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<P> pairs = {{5, 1}, {0, 4}, {10, 3}};
  EXPECT_EQ(tovik::memory::worker_bytes(pairs, 1), 20u);  // two slots: both from the largest
  EXPECT_EQ(tovik::memory::worker_bytes(pairs, 3), 35u);  // six slots: 3 x 10 + 5, stops at the zero
  EXPECT_EQ(tovik::memory::worker_bytes(std::span<P>(), 4), 0u);
}

// Width-0 supernodes hold no plan node: the widths and counts handed to the
// layout prediction are those of the selected supernodes, entry by entry
// with their parents.
TEST(LuMemoryPlan, SolveLayoutsSkipWidthZeroSupernodes) {
  std::vector<tovik::symbolic::Supernode> sn(3);
  sn[0] = {{}, 0, 0, 0};      // width 0
  sn[1] = {{}, 0, 3, 5};      // columns 0..2, rows 3 and 4 below
  sn[2] = {{0, 1}, 3, 2, 2};  // columns 3..4, the root
  lu::LuStructure st;
  st.l_ptr = {0, 0, 5, 7};
  st.l_rows = {0, 1, 2, 3, 4, 3, 4};
  st.u_ptr = {0, 0, 4, 6};
  st.u_cols = {0, 1, 2, 4, 3, 4};
  const supernodal::SolveSettings ss;
  const auto [l, u] = lu::lu_solve_layouts(sn, st, ss, 2);
  const std::vector<std::size_t> parents = {1, static_cast<std::size_t>(-1)}, widths = {3, 2};
  EXPECT_EQ(l, supernodal::layout_size(parents, widths, std::vector<std::size_t>{2, 0}, ss, 2));
  EXPECT_EQ(u, supernodal::layout_size(parents, widths, std::vector<std::size_t>{1, 0}, ss, 2));
  // Pairing the parents with the uncompacted widths describes another factor.
  EXPECT_NE(
      l, supernodal::layout_size(parents, std::vector<std::size_t>{0, 3, 2}, std::vector<std::size_t>{0, 2, 0}, ss, 2));
}

}  // namespace
}  // namespace lu_test
