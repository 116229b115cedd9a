// The LDL^T memory model: estimate memo, plan fields, node scratch and the
// plan against the heap a factorization really holds.

#include <gtest/gtest.h>
#include <mimalloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "factor_helpers.hpp"
#include "helpers.hpp"
#include "numeric/ldlt/node.hpp"
#include "numeric/ldlt/solver.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;

// Kilobytes of a "Name:" line of /proc/self/status, 0 when absent.
std::uint64_t status_kb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key) {
    if (key == name) {
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return 0;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

template <class T>
class LdltMemory : public ::testing::Test {};
TYPED_TEST_SUITE(LdltMemory, ScalarTypes);

TYPED_TEST(LdltMemory, EmptyAnalysisPlanAndEstimate) {
  using T = TypeParam;
  CscMatrix<T> empty;
  empty.col_ptr = {0};
  auto sym = LdltSymbolic::analyze(empty, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.threads = Threads::Count(1);
  const MemoryPlan plan = sym->template memory_plan<T>(s, 3);
  EXPECT_EQ(plan, (MemoryPlan{1, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plan.peak_bytes(), 0u);
  const MemoryEstimate e = sym->template estimate_memory<T>();
  EXPECT_EQ(e, (MemoryEstimate{sizeof(T), 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sym->memo->size(), 1u);
}

TYPED_TEST(LdltMemory, EstimateIsMemoizedAndPlanTracksTheInputProgram) {
  using T = TypeParam;
  const auto a = grid<T>(9, 3);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.threads = Threads::Count(2);
  const MemoryPlan before = sym->template memory_plan<T>(s, 1);
  const std::uint64_t n = a.n, nnz = a.nnz();
  EXPECT_EQ(before.analysis_growth_bytes, 16 * n + 12 * nnz + 16);
  EXPECT_GE(before.factor_peak_bytes, 524288u);
  EXPECT_EQ(before.threads, 2u);
  EXPECT_EQ(sym->template memory_plan<T>(s, 0).solve_bytes, 0u);
  EXPECT_EQ(sym->template memory_plan<T>(s, 4).solve_bytes, 4 * before.solve_bytes);

  const MemoryEstimate e1 = sym->template estimate_memory<T>();
  EXPECT_EQ(e1.value_bytes, sizeof(T));
  EXPECT_GT(e1.factor_flops, 0u);
  EXPECT_LE(e1.critical_path_flops, e1.factor_flops);
  ASSERT_TRUE(sym->factor(a, s).has_value());
  EXPECT_EQ(sym->template estimate_memory<T>(), e1);
  const MemoryPlan after = sym->template memory_plan<T>(s, 1);
  EXPECT_EQ(after.analysis_growth_bytes, 0u);
  EXPECT_GT(after.analysis_bytes, before.analysis_bytes);
  if constexpr (!is_complex_v<T>) {
    // No plane buffers for real types: kept = 4 n T + pooled.
    const auto& symb = sym->analysis.inner->symbolic;
    std::uint64_t bmax = 0;
    for (std::size_t q = 0; q < symb.supernodes.size(); ++q)
      bmax = std::max(bmax, ll_node_scratch<T>(q, symb, *sym->analysis.ll_schedule(), s.kernel().kernels, 2).bytes);
    EXPECT_EQ(after.kept_bytes, 4 * n * 2 + memory::pooled_bytes(4, 2, bmax));
  }
}

TEST(LdltMemoryMemo, SameElementSizeKeepsSeparateEntries) {
  const auto a = grid<double>(6, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  const auto d = sym->estimate_memory<double>();
  const auto c = sym->estimate_memory<cplx<float>>();
  EXPECT_EQ(d.value_bytes, 8u);
  EXPECT_EQ(c.value_bytes, 8u);
  EXPECT_EQ(sym->memo->size(), 2u);
  sym->estimate_memory<double>();
  EXPECT_EQ(sym->memo->size(), 2u);
}

TEST(LdltMemoryNode, WorkerBytesTakesTheLargestPlaneBuffers) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> p{{5, 1}, {0, 1}, {3, 1}, {7, 1}};
  EXPECT_EQ(worker_bytes(p, 1), 12u);
  EXPECT_EQ(worker_bytes(p, 4), 15u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> q{{10, 3}, {4, 5}};
  EXPECT_EQ(worker_bytes(q, 2), 3 * 10 + 1 * 4u);
}

// A single dense supernode: its chain is the whole work, and a leaf's node
// scratch is its own kernel scratch.
TYPED_TEST(LdltMemory, DenseSupernodeAndLeafScratch) {
  using T = TypeParam;
  const std::size_t n = 30;
  std::vector<T> full(n * n, make_scalar<T>(RealOf<T>(1)));
  for (std::size_t i = 0; i < n; ++i) full[i * n + i] = make_scalar<T>(RealOf<T>(n + 1));
  const auto a = lower_of(full, n);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  ASSERT_EQ(sym->front_dims().size(), 1u);
  const MemoryEstimate e = sym->template estimate_memory<T>();
  EXPECT_EQ(e.factor_nnz, n * n);
  EXPECT_EQ(e.factor_flops, n * n * n);
  EXPECT_EQ(e.critical_path_flops, e.factor_flops);
  EXPECT_EQ(e.max_level_width, 1u);
  const auto& symb = sym->analysis.inner->symbolic;
  const auto* sched = sym->analysis.ll_schedule();
  const KernelSettings ks;
  const NodeScratch ns = ll_node_scratch<T>(0, symb, *sched, ks, 4);
  const auto [cb, cp] = ll_cdiv_scratch<T>(n, n, ks);
  EXPECT_EQ(ns, (NodeScratch{cb, static_cast<std::size_t>(cp), 1}));
}

// The plan bounds what a factorization holds: the handle's buffers (by
// capacity) stay within factor_bytes plus the below-row indices the solve
// layout accounts for, and the committed heap peak of the factorization
// stays below the predicted peak.
TEST(LdltMemoryMeasured, PlanBoundsHeldAndPeakBytes) {
  const auto a = grid<double>(22, 3, -0.3);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.threads = Threads::Count(1);
  const MemoryPlan plan = sym->memory_plan<double>(s, 1);
  (void)sym->estimate_memory<double>();

  // The resident peak of the factorization, from the kernel's high-water
  // mark reset just before it (pages the allocator reuses are not seen, so
  // this undercounts rather than overcounts).
#ifdef TOVIK_SYSTEM_ALLOCATOR
  GTEST_SKIP() << "the checker's allocator holds freed blocks back";
#endif
  mi_collect(true);
  if (!reset_peak_rss()) GTEST_SKIP() << "peak resident size cannot be reset here";
  const std::uint64_t r0 = status_kb("VmRSS:") * 1024;
  auto h = sym->factor(a, s);
  ASSERT_TRUE(h.has_value());
  const std::uint64_t peak = status_kb("VmHWM:") * 1024;

  const auto& pv = h->pivots();
  const std::uint64_t held = h->plan().heap_bytes() + 8 * (pv.d.capacity() + pv.dsub.capacity()) +
                             pv.is_2x2.capacity() + 8 * (pv.perm.capacity() + pv.parents.capacity()) +
                             8 * h->scale().capacity();
  EXPECT_LE(held, plan.factor_bytes);
  EXPECT_GE(held, plan.factor_bytes / 2);
  const std::uint64_t measured = peak > r0 ? peak - r0 : 0;
  const std::uint64_t predicted = plan.analysis_growth_bytes + plan.factor_peak_bytes;
  EXPECT_LE(measured, predicted);
  std::printf("peak above start %.2f MB, predicted %.2f MB, held %.2f MB\n", measured / 1e6, predicted / 1e6,
              held / 1e6);
}

}  // namespace
}  // namespace tovik::numeric::ldlt
