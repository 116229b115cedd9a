// Solves of the LDL^T factor handle: layouts, many right-hand sides, the
// preconditioner entries, accounting, and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "factor_helpers.hpp"
#include "helpers.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/refine/refine.hpp"

namespace tovik::numeric::ldlt {

// Reaches into a factor that solves only read, to corrupt it.
struct LdltSolverAccess {
  // Returns a mutable reference into the handle itself, so a write through it changes what the
  // next solve reads, with no refactorization between. The struct stands outside the unnamed
  // namespace because a type declared in there would be a different one, local to this file.
  template <Scalar T>
  static LdltPivots<T>& pivots(LdltSolver<T>& h) {
    return h.pivots_;
  }
};

namespace {

using namespace testing;

// Carries no state: each test builds its own matrix, analysis and handle, so what one does to a
// handle cannot reach another.
template <class T>
class LdltSolve : public ::testing::Test {};
TYPED_TEST_SUITE(LdltSolve, ScalarTypes);

// Right-hand sides stored column after column, column k starting at k * n, the layout the block
// solves below read.
template <Scalar T>
std::vector<T> block_rhs(std::size_t n, std::size_t nrhs) {
  std::vector<T> b(n * nrhs);
  for (std::size_t k = 0; k < nrhs; ++k) {
    // Asks for n + k entries and drops the first k, which leaves exactly n to copy. With n = 100
    // and k = 2, entries 2 to 101 of 102 land at positions 200 to 299.
    const auto col = test_rhs<T>(n + k);
    std::copy(col.begin() + static_cast<std::ptrdiff_t>(k), col.end(), b.begin() + static_cast<std::ptrdiff_t>(k * n));
  }
  return b;
}

TYPED_TEST(LdltSolve, ManyRightHandSidesTransposeAndPreconditioner) {
  using T = TypeParam;
  const auto a = grid<T>(10, 3, make_scalar<T>(RealOf<T>(-1.7)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.threads = Threads::Count(3);
  s.solve_par_min_work = 1;  // parallel sweeps on this small problem
  auto h = sym->factor(a, s);
  ASSERT_TRUE(h.has_value());
  // The pinned policy is what a Krylov method sizes its pool from.
  static_assert(krylov::Preconditioner<LdltSolver<T>, T>);
  // The handle must report the policy it was factored with, not a default.
  EXPECT_TRUE(h->threads() == Threads::Count(3));
  const std::size_t n = a.n, nrhs = 3;
  const auto b = block_rhs<T>(n, nrhs);
  auto xb = h->solve_many(std::span<const T>(b), nrhs);
  ASSERT_TRUE(xb.has_value());
  for (std::size_t k = 0; k < nrhs; ++k) {
    const std::vector<T> bk(b.begin() + static_cast<std::ptrdiff_t>(k * n),
                            b.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
    const std::vector<T> xk(xb->begin() + static_cast<std::ptrdiff_t>(k * n),
                            xb->begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
    EXPECT_LT(backward_error(a, xk, bk), tolerance<T>());
    const auto x1 = solve_with_factors(*h, bk);
    // The bound is absolute for entries near zero and relative for large ones, through the factor
    // 1 + modulus. The two solves are compared only up to rounding here.
    for (std::size_t i = 0; i < n; ++i) EXPECT_LE(modulus(x1[i] - xk[i]), 1e2 * tolerance<T>() * (1 + modulus(xk[i])));
  }
  // The matrix is symmetric, so its transpose is itself and the flag must not change a single bit
  // of the result.
  auto plain = h->solve_raw(std::span<const T>(b), nrhs, false);
  auto trans = h->solve_raw(std::span<const T>(b), nrhs, true);
  ASSERT_TRUE(plain && trans);
  EXPECT_EQ(std::memcmp(plain->data(), trans->data(), plain->size() * sizeof(T)), 0);

  // The refined solve counts one call and its steps.
  const std::vector<T> b0(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  const auto op = refine::as_refine_operator(a);
  refine::RefineSettings rs;
  rs.max_steps = 3;
  auto refined = h->solve_refined(op, b0, rs);
  ASSERT_TRUE(refined.has_value()) << refined.error().to_string();
  EXPECT_LT(backward_error(a, std::vector<T>(refined->first.begin(), refined->first.end()), b0), tolerance<T>());

  // The solves above have already been counted, so the checks below use differences between two
  // snapshots rather than totals.
  const SolveTotals before = h->solve_counter().snapshot();
  std::vector<T> z(n * nrhs, zero<T>());
  ASSERT_TRUE(h->apply(std::span<const T>(b).first(n), std::span<T>(z).first(n)).has_value());
  // Overwrites the whole of z, including the first column that apply has just filled, so the
  // comparison below is between the block entry and solve_many.
  ASSERT_TRUE(h->apply_block(b, z, nrhs, n).has_value());
  EXPECT_EQ(std::memcmp(z.data(), xb->data(), z.size() * sizeof(T)), 0);
  const SolveTotals after = h->solve_counter().snapshot();
  EXPECT_EQ(after.calls - before.calls, 2u);
  // One right-hand side from apply and three from apply_block: 2 calls, 4 right-hand sides.
  EXPECT_EQ(after.rhs - before.rhs, 1u + nrhs);
  // The report carries the solve totals so far, as every handle's does.
  EXPECT_EQ(h->diagnostics().solves.calls, after.calls);
  EXPECT_EQ(h->diagnostics().solves.rhs, after.rhs);
  EXPECT_EQ(h->diagnostics().stages.back().name, "solve-layout");

  // A zero count is refused as a dimension mismatch even though both buffers are non-empty.
  auto k0 = h->apply_block(b, z, 0, n);
  ASSERT_FALSE(k0.has_value());
  EXPECT_EQ(k0.error().to_string(), "dimension mismatch: expected " + std::to_string(n) + ", got 0");
  // Both spans are one entry short, so they agree with each other and only the check against the
  // order of the factor can refuse them.
  auto shortr = h->apply(std::span<const T>(b).first(n - 1), std::span<T>(z).first(n - 1));
  ASSERT_FALSE(shortr.has_value());
  EXPECT_EQ(shortr.error().kind(), TovikError::Kind::DimensionMismatch);
}

// Every column of a block solve is the single solve of that column bit for
// bit, for widths taking the narrow and the wide kernels, sequential and
// parallel.
TYPED_TEST(LdltSolve, BlockColumnsAreSingleSolvesBitForBit) {
  using T = TypeParam;
  const auto a = grid<T>(10, 3, make_scalar<T>(RealOf<T>(-1.3)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  for (std::size_t threads : {1, 3}) {
    SolverSettings s;
    s.threads = Threads::Count(threads);
    // Lowers the work threshold so that the run with 3 threads takes the parallel sweeps on so
    // small a grid.
    s.solve_par_min_work = 1;
    auto h = sym->factor(a, s);
    ASSERT_TRUE(h.has_value());
    const std::size_t n = a.n;
    for (std::size_t nrhs : {16, 3, 2}) {
      const auto b = block_rhs<T>(n, nrhs);
      auto xb = h->solve_many(std::span<const T>(b), nrhs);
      ASSERT_TRUE(xb.has_value());
      for (std::size_t k = 0; k < nrhs; ++k) {
        auto x1 = h->solve(std::span<const T>(b).subspan(k * n, n));
        ASSERT_TRUE(x1.has_value());
        // Compares bytes, which is stricter than ==: a zero of the other sign would fail.
        EXPECT_EQ(std::memcmp(x1->data(), xb->data() + k * n, n * sizeof(T)), 0)
            << "threads " << threads << " nrhs " << nrhs << " column " << k;
      }
    }
  }
}

TYPED_TEST(LdltSolve, FailedRefactorRefusesEverySolveUntilARefactorSucceeds) {
  using T = TypeParam;
  const auto a = grid<T>(8, 2, make_scalar<T>(RealOf<T>(-1.0)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto h = sym->factor(a, SolverSettings{});
  ASSERT_TRUE(h.has_value());
  const auto b = test_rhs<T>(a.n);
  ASSERT_TRUE(h->solve(std::span<const T>(b)).has_value());
  // Taken after one successful solve, so the count that must stay unchanged is not zero.
  const SolveTotals counted = h->solve_counter().snapshot();

  SolverSettings stop;
  // The flag is raised before the call, so the refactorization is stopped whatever its timing,
  // with a matrix that factors without trouble.
  stop.interrupt = std::make_shared<std::atomic<bool>>(true);
  ASSERT_FALSE(sym->refactor(a, stop, *h).has_value());
  const std::string refusal = "invalid input: the last refactorization failed; refactor before solving";
  std::vector<T> z(a.n, zero<T>());
  auto r1 = h->solve(std::span<const T>(b));
  auto r2 = h->apply(b, z);
  auto r3 = h->apply_block(b, z, 1, a.n);
  direct::SolveWork<T> work;
  auto r4 = h->solve_raw_into(b, 1, false, z, work);
  // A braced list needs one pointer type. The first result carries its solution instead of filling
  // z, and is therefore checked separately.
  for (const auto* r : {&r2, &r3, &r4}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().to_string(), refusal);
  }
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().to_string(), refusal);
  EXPECT_EQ(h->solve_counter().snapshot().calls, counted.calls);

  // Same handle and same values, now without the interrupt: success lifts the refusal.
  ASSERT_TRUE(sym->refactor(a, SolverSettings{}, *h).has_value());
  auto x = h->solve(std::span<const T>(b));
  ASSERT_TRUE(x.has_value());
  EXPECT_LT(backward_error(a, std::vector<T>(x->begin(), x->end()), b), tolerance<T>());
  // Exactly one more than before the failure: the four refused solves added nothing, and neither
  // refactorization reset the counter.
  EXPECT_EQ(h->solve_counter().snapshot().calls, counted.calls + 1);
}

// An exactly singular D (set by hand here: a factorization refuses one)
// fails every solve with RankDeficient.
TYPED_TEST(LdltSolve, ExactlySingularPivotIsRankDeficient) {
  using T = TypeParam;
  const auto a = grid<T>(6, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto h = sym->factor(a, SolverSettings{});
  ASSERT_TRUE(h.has_value());
  // Only the stored value changes; the handle still counts as successfully factored. The refusal
  // must therefore come from the solve meeting the zero, not from the check for a failed
  // refactorization.
  LdltSolverAccess::pivots(*h).d[a.n / 2] = zero<T>();
  const auto b = block_rhs<T>(a.n, 2);
  // One buffer of two columns serves both widths: the solve takes the first n entries, then all
  // 2n, so a single column and a block must both report the error.
  for (std::size_t nrhs : {1u, 2u}) {
    auto r = h->solve_many(std::span<const T>(b).first(a.n * nrhs), nrhs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "matrix is numerically rank-deficient");
  }
}

}  // namespace
}  // namespace tovik::numeric::ldlt
