#include "numeric/krylov/block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "numeric/krylov/gmres.hpp"
#include "parallel/pool.hpp"

using namespace krylov_test;
using tovik::Result;
using tovik::TovikError;
using tovik::numeric::Threads;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::gmres;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::LinearOperator;
using tovik::numeric::krylov::MixedPrecision;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::StopReason;
using tovik::numeric::krylov::block::BlockMonitor;
using tovik::numeric::krylov::block::gmres_block;

namespace {

KrylovSettings settings(double tol, std::size_t maxit, std::optional<std::size_t> restart = std::nullopt) {
  KrylovSettings s;
  s.tol = tol;
  s.maxit = maxit;
  s.restart = restart;
  return s;
}

// Counts block applications of the wrapped operator and their columns.
template <class T>
struct CountingOp final : LinearOperator<T> {
  const LinearOperator<T>& a;
  mutable std::size_t blocks = 0, columns = 0;
  explicit CountingOp(const LinearOperator<T>& op) : a(op) {}
  std::size_t n() const override { return a.n(); }
  void apply(std::span<const T> x, std::span<T> y) const override { a.apply(x, y); }
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override {
    ++blocks;
    columns += k;
    a.apply_block(x, y, k);
  }
};

// The identity with a chosen thread policy; records every application as
// (columns, single) in order.
struct Recorder {
  Threads policy = Threads::Ambient();
  mutable std::vector<std::pair<std::size_t, bool>> log;
  Threads threads() const { return policy; }
  template <class T>
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    log.emplace_back(1, true);
    return NoPreconditioner{}.apply(r, z);
  }
  template <class T>
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    log.emplace_back(k, false);
    return NoPreconditioner{}.apply_block(r, z, k, n);
  }
};

// A thread policy of the wrong type disqualifies a preconditioner.
struct WrongPolicy {
  int threads() const { return 1; }
  Result<void> apply(std::span<const double>, std::span<double>) const { return {}; }
  Result<void> apply_block(std::span<const double>, std::span<double>, std::size_t, std::size_t) const { return {}; }
};
static_assert(!tovik::numeric::krylov::Preconditioner<WrongPolicy, double>);
// So does a missing one: no preconditioner silently counts as Ambient.
struct NoPolicy {
  Result<void> apply(std::span<const double>, std::span<double>) const { return {}; }
  Result<void> apply_block(std::span<const double>, std::span<double>, std::size_t, std::size_t) const { return {}; }
};
static_assert(!tovik::numeric::krylov::Preconditioner<NoPolicy, double>);
static_assert(tovik::numeric::krylov::Preconditioner<Recorder, double>);

template <class T>
std::vector<T> column(const Vec<T>& x, std::size_t n, std::size_t c) {
  return std::vector<T>(x.begin() + c * n, x.begin() + (c + 1) * n);
}

template <class T>
bool same_bits(const Vec<T>& a, const Vec<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace

template <class T>
class BlockGmres : public ::testing::Test {};
TYPED_TEST_SUITE(BlockGmres, ScalarTypes);

// Every column of the block against single-column GMRES on the same system
// and preconditioner, with a restart long enough for one cycle and with a
// short one: same convergence, the explicit residual confirmed by a dense
// double-precision product, and matching solutions.
TYPED_TEST(BlockGmres, EachColumnMatchesSingleGmres) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(6, 0.3, make<T>(0.2, 0.4));
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::size_t n = d.n, nrhs = 5;
  const auto b = random_vector<T>(n * nrhs, 11);
  const double tol = tol_for<T>();
  const Jacobi<T> jacobi(d);
  for (std::size_t restart : {40, 6}) {
    const KrylovSettings s = settings(tol, 400, restart);
    const auto block = gmres_block<T>(op, b, nrhs, jacobi, s);
    ASSERT_TRUE(block) << block.error().to_string();
    EXPECT_TRUE(block->converged);
    EXPECT_EQ(block->stop, StopReason::Converged);
    ASSERT_EQ(block->final_res.size(), nrhs);
    std::size_t most = 0;
    for (std::size_t c = 0; c < nrhs; ++c) {
      const std::vector<T> bc = column(Vec<T>(b.begin(), b.end()), n, c);
      const auto single = gmres<T>(op, bc, jacobi, s);
      ASSERT_TRUE(single && single->converged);
      most = std::max(most, single->iters);
      const std::vector<T> xc = column(block->x, n, c);
      const double rel = true_relres<T>(d, xc, bc);
      EXPECT_LE(block->final_res[c], tol) << c;
      EXPECT_LE(rel, 2 * tol) << c;
      EXPECT_NEAR(block->final_res[c], rel, 20 * std::numeric_limits<tovik::RealOf<T>>::epsilon()) << c;
      double diff = 0, nrm = 0;
      for (std::size_t i = 0; i < n; ++i) {
        diff = std::max(diff, tovik::modulus(widen(xc[i]) - widen(single->x[i])));
        nrm = std::max(nrm, tovik::modulus(widen(single->x[i])));
      }
      EXPECT_LE(diff, 100 * tol * nrm) << c;
    }
    // One cycle: the block takes as many steps as the slowest column alone.
    if (restart == 40) {
      EXPECT_LE(block->iters, most + 1);
      EXPECT_GE(block->iters + 1, most);
    }
  }
}

// Columns 2, 5, 6 and 9 of ten enter the block (the others start exact).
// Columns 2 and 6 span two eigenvectors of a diagonal A and finish at step 1;
// 5 and 9 span four and finish at step 3 after the block was compacted to
// them. The preconditioner sees the block widths, and the updates of the two
// columns finishing together as one block, in that order; every column is
// solved.
TYPED_TEST(BlockGmres, RetiredColumnsLeaveAndTheRestIsCompacted) {
  using T = TypeParam;
  const std::size_t n = 8, nrhs = 10;
  Dense<T> d(n);
  for (std::size_t i = 0; i < n; ++i) d(i, i) = make<T>(1.0 + double(i), tovik::is_complex_v<T> ? 0.5 : 0.0);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  std::vector<T> b(n * nrhs, T(0)), x0(n * nrhs, T(0));
  for (std::size_t c = 0; c < nrhs; ++c) {
    const std::size_t spread = (c == 2 || c == 6) ? 2 : 4;
    for (std::size_t t = 0; t < spread; ++t) b[c * n + (c + 2 * t) % n] = make<T>(1.0 + 0.25 * double(t));
    if (c == 2 || c == 5 || c == 6 || c == 9) continue;
    const auto exact = dense_solve(d, std::span<const T>(b).subspan(c * n, n));
    for (std::size_t i = 0; i < n; ++i) x0[c * n + i] = narrow<T>(exact[i]);
  }
  const double tol = tol_for<T>();
  const Recorder rec;
  const auto res = gmres_block<T>(op, b, nrhs, rec, settings(tol, 100, 10), std::span<const T>(x0));
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_TRUE(res->converged);
  EXPECT_EQ(res->iters, 4u);
  const std::vector<std::pair<std::size_t, bool>> expected{{4, false}, {4, false}, {2, false},
                                                           {2, false}, {2, false}, {2, false}};
  EXPECT_EQ(rec.log, expected);
  for (std::size_t c = 0; c < nrhs; ++c) {
    const auto xc = column(res->x, n, c);
    const auto bc = std::vector<T>(b.begin() + c * n, b.begin() + (c + 1) * n);
    EXPECT_LE(true_relres<T>(d, xc, bc), 2 * tol) << c;
  }
}

// Zero right-hand-side columns are solved by zero whatever x0 holds; an
// all-zero block (and n = 0) needs no operator application at all.
TYPED_TEST(BlockGmres, ZeroColumns) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(4, 0.2);
  const auto a = to_general(d);
  const auto base = as_operator(a);
  const CountingOp<T> op(base);
  const std::size_t n = d.n, nrhs = 3;
  auto b = random_vector<T>(n * nrhs, 3);
  std::fill(b.begin() + n, b.begin() + 2 * n, T(0));
  b[n + 1] = make<T>(-0.0);
  const auto x0 = random_vector<T>(n * nrhs, 4);
  const KrylovSettings s = settings(tol_for<T>(), 200, 20);
  const auto mixed = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, s, std::span<const T>(x0));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->converged);
  EXPECT_EQ(mixed->final_res[1], 0.0);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(mixed->x[n + i] == T(0));
  EXPECT_GT(mixed->final_res[0], 0.0);

  std::vector<T> zeros(n * nrhs, T(0));
  op.blocks = 0;
  const auto all = gmres_block<T>(op, zeros, nrhs, NoPreconditioner{}, s, std::span<const T>(x0));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->converged);
  EXPECT_EQ(all->stop, StopReason::Converged);
  EXPECT_EQ(all->iters, 0u);
  EXPECT_EQ(all->final_res, Vec<double>(nrhs, 0.0));
  EXPECT_TRUE(same_bits(all->x, Vec<T>(n * nrhs, T(0))));
  EXPECT_EQ(op.blocks, 0u);

  const tovik::GeneralCsc<T> empty{};
  const auto op0 = as_operator(empty);
  const auto none = gmres_block<T>(op0, std::span<const T>(), 2, NoPreconditioner{}, s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->x.empty());
  EXPECT_EQ(none->final_res, Vec<double>(2, 0.0));
  EXPECT_TRUE(none->converged);
  EXPECT_EQ(none->stop, StopReason::Converged);
}

// A column holding a NaN is never reported converged and ends at the first
// restart; the other columns converge as usual, and the run, ended with
// budget left, stops Breakdown.
TYPED_TEST(BlockGmres, NanColumnIsNotConverged) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(5, 0.2);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::size_t n = d.n, nrhs = 3;
  auto b = random_vector<T>(n * nrhs, 8);
  b[2 * n + 3] = make<T>(std::numeric_limits<double>::quiet_NaN());
  const double tol = tol_for<T>();
  const auto res = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, settings(tol, 60, 30));
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->converged);
  EXPECT_EQ(res->stop, StopReason::Breakdown);
  EXPECT_LT(res->iters, 60u);
  EXPECT_TRUE(std::isnan(res->final_res[2]));
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(res->x[2 * n + i] == T(0));
  EXPECT_LE(res->final_res[0], tol);
  EXPECT_LE(res->final_res[1], tol);
}

// The same bits with the projections on the global pool, inside pools of 1
// and 8 threads, and on dedicated pools of 1 and 8 workers; many row chunks.
TYPED_TEST(BlockGmres, DeterministicAcrossThreadsAndPools) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(7, 0.35, make<T>(0.0, 0.3));
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::size_t n = d.n, nrhs = 6;
  const auto b = random_vector<T>(n * nrhs, 21);
  KrylovSettings s = settings(tol_for<T>() * 1e-2, 300, 8);
  s.chunk_rows = 5;
  const auto ref = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, s);
  ASSERT_TRUE(ref);
  EXPECT_GT(ref->iters, 8u);
  auto same = [&](const auto& r, const char* what) {
    ASSERT_TRUE(r) << what;
    EXPECT_TRUE(same_bits(r->x, ref->x)) << what;
    EXPECT_EQ(r->final_res, ref->final_res) << what;
    EXPECT_EQ(r->iters, ref->iters) << what;
  };
  for (std::size_t threads : {1, 8}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    auto inside = (*pool)->execute([&] { return gmres_block<T>(op, b, nrhs, NoPreconditioner{}, s); });
    same(inside, threads == 1 ? "inside a pool of 1" : "inside a pool of 8");
    const Recorder dedicated{Threads::Count(threads), {}};
    same(gmres_block<T>(op, b, nrhs, dedicated, s), threads == 1 ? "dedicated 1" : "dedicated 8");
  }
}

// Argument errors in their order, and preconditioner errors passed on
// unchanged; a call that never applies the preconditioner cannot fail on it.
TYPED_TEST(BlockGmres, ErrorsAndPreconditionerFailures) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(2, 0.1);  // n = 4
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const KrylovSettings s = settings(tol_for<T>(), 50, 10);
  auto mismatch = [](const auto& r, std::size_t expected, std::size_t got) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TovikError::dimension_mismatch(expected, got));
  };
  const std::vector<T> b5(5, T(1)), b12(12, T(1)), b13(13, T(1)), x11(11, T(0));
  mismatch(gmres_block<T>(op, std::span<const T>(), 0, NoPreconditioner{}, s), 0, 0);
  mismatch(gmres_block<T>(op, b5, 0, NoPreconditioner{}, s), 0, 5);
  mismatch(gmres_block<T>(op, b13, 3, NoPreconditioner{}, s, std::span<const T>(x11)), 12, 13);
  mismatch(gmres_block<T>(op, b12, 3, NoPreconditioner{}, s, std::span<const T>(x11)), 12, 11);

  // A factor of order 5 against an operator of order 4: the first step fails.
  Dense<T> big(5);
  for (std::size_t i = 0; i < 5; ++i) big(i, i) = make<T>(2.0);
  const DenseLuFactor<T> wrong(big);
  mismatch(gmres_block<T>(op, b12, 3, wrong, s), 15, 12);
  // Already exact: no application, no error.
  const auto exact = dense_solve(d, std::span<const T>(b12).first(4));
  std::vector<T> x0(12);
  for (std::size_t i = 0; i < 12; ++i) x0[i] = narrow<T>(exact[i % 4]);
  const auto fine = gmres_block<T>(op, b12, 3, wrong, s, std::span<const T>(x0));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->iters, 0u);
  EXPECT_EQ(wrong.totals().calls, 0u);

  // A refusing handle's error comes back unchanged, at a step and at the
  // update of the columns finishing inside the cycle.
  DenseLuFactor<T> lu(d);
  lu.refuse(true);
  auto refused = gmres_block<T>(op, b12, 3, lu, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TovikError::invalid_input("the last refactorization failed; refactor before solving"));
  for (std::size_t from : {1, 2}) {
    DenseLuFactor<T> later(d);
    later.fail_from(from);
    auto r = gmres_block<T>(op, b12, 3, later, settings(tol_for<T>(), 50, 1));
    ASSERT_FALSE(r) << from;
    EXPECT_EQ(r.error().kind(), TovikError::Kind::InvalidInput);
  }
}

// maxit = 0 reports the residuals of x0; a monitor that answers false stops
// at the first restart with Stalled and sees the tested residuals.
TYPED_TEST(BlockGmres, BudgetAndMonitor) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(4, 0.2);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::size_t n = d.n, nrhs = 2;
  const auto b = random_vector<T>(n * nrhs, 5);
  const auto none = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, settings(1e-6, 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->iters, 0u);
  EXPECT_EQ(none->stop, StopReason::MaxIter);
  EXPECT_EQ(none->final_res, Vec<double>(nrhs, 1.0));

  // A budget of one cycle of 4 steps, nothing finishing inside it: one block
  // application per step and one at the cycle end, all of full width.
  const auto b3 = random_vector<T>(n * 3, 6);
  const Recorder rec;
  const auto cycle = gmres_block<T>(op, b3, 3, rec, settings(1e-14, 4, 4));
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->iters, 4u);
  EXPECT_EQ(cycle->stop, StopReason::MaxIter);
  EXPECT_EQ(rec.log, (std::vector<std::pair<std::size_t, bool>>(5, {3, false})));

  std::vector<std::tuple<std::size_t, std::size_t, double>> calls;
  BlockMonitor stop_now = [&](std::size_t it, std::size_t active, double worst) {
    calls.emplace_back(it, active, worst);
    return false;
  };
  const auto stalled = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, settings(1e-6, 50), std::nullopt, &stop_now);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->stop, StopReason::Stalled);
  EXPECT_EQ(stalled->iters, 0u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_tuple(std::size_t(0), nrhs, 1.0));

  calls.clear();
  BlockMonitor go_on = [&](std::size_t it, std::size_t active, double worst) {
    calls.emplace_back(it, active, worst);
    return true;
  };
  const auto full =
      gmres_block<T>(op, b, nrhs, NoPreconditioner{}, settings(tol_for<T>(), 200, 5), std::nullopt, &go_on);
  ASSERT_TRUE(full && full->converged);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::get<1>(calls.back()), 0u);
  EXPECT_EQ(std::get<0>(calls.back()), full->iters);
}

// A = I with unit columns: the first step leaves nothing, each column
// finishes with one coefficient and x = b exactly, confirmed at the end when
// the budget is one step. One block step counts once whatever the width.
TYPED_TEST(BlockGmres, IdentityFinishesInOneStep) {
  using T = TypeParam;
  Dense<T> eye(4);
  for (std::size_t i = 0; i < 4; ++i) eye(i, i) = T(1);
  const auto a = to_general(eye);
  const auto op = as_operator(a);
  std::vector<T> b(16, T(0));
  for (std::size_t c = 0; c < 4; ++c) b[c * 4 + c] = T(1);
  const auto res = gmres_block<T>(op, b, 4, NoPreconditioner{}, settings(1e-12, 1));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->iters, 1u);
  EXPECT_TRUE(res->converged);
  EXPECT_TRUE(same_bits(res->x, Vec<T>(b.begin(), b.end())));
  EXPECT_EQ(res->final_res, Vec<double>(4, 0.0));
}

// The storage of an explicit restart beyond maxit is sized for maxit steps
// with unchanged results; what still cannot be addressed is refused, and
// check_storage gives that refusal from the sizes alone.
TEST(BlockGmresSizing, CheckedArithmetic) {
  using tovik::numeric::krylov::block::check_storage;
  using tovik::numeric::krylov::block::detail::block_sizes;
  const std::size_t huge = std::size_t(1) << 62;
  EXPECT_FALSE(block_sizes(4, 2, huge, 2048, 16));
  EXPECT_FALSE(block_sizes(huge, 4, 1, 2048, 8));
  EXPECT_FALSE(block_sizes(std::size_t(1) << 30, 1 << 10, 1 << 20, 2048, 8));  // values fit, bytes do not
  const auto small = block_sizes(10, 3, 4, 4, 8);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->basis, 5u * 30u);
  EXPECT_EQ(small->scratch, 4u * 3u * 3u);
  EXPECT_EQ(small->slot, 5u * 4u + 8u + 5u);

  const Dense<double> d = convection_diffusion<double>(4, 0.2);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<double>(32, 9);
  const auto refused = gmres_block<double>(op, b, 2, NoPreconditioner{}, settings(1e-10, huge, huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TovikError::Kind::InvalidInput);
  const auto asked = check_storage(op.n(), 2, sizeof(double), settings(1e-10, huge, huge));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().to_string(), refused.error().to_string());
  EXPECT_TRUE(check_storage(op.n(), 2, sizeof(double), settings(1e-14, 7, huge)));
  // The derived restart of a block too wide for any memory.
  EXPECT_FALSE(check_storage(4, std::size_t(1) << 57, sizeof(double), settings(1e-10, 400)));
  const auto wide = gmres_block<double>(op, b, 2, NoPreconditioner{}, settings(1e-14, 7, huge));
  const auto tight = gmres_block<double>(op, b, 2, NoPreconditioner{}, settings(1e-14, 7, 7));
  ASSERT_TRUE(wide && tight);
  EXPECT_TRUE(same_bits(wide->x, tight->x));
  EXPECT_EQ(wide->iters, 7u);
}

// run_bytes prices the whole run: the storage block_sizes counts, a block
// of best iterates once a second cycle can start, and the bookkeeping of
// each column; what cannot be addressed gets check_storage's refusal.
TEST(BlockGmresSizing, RunBytes) {
  using tovik::numeric::krylov::block::run_bytes;
  using tovik::numeric::krylov::block::detail::block_sizes;
  const std::size_t n = 10, cols = 3;
  // One cycle of 4 steps: no best iterates.
  const auto one = run_bytes(n, cols, 8, settings(1e-10, 4, 4));
  const auto storage = block_sizes(n, cols, 4, 2048, 8);
  ASSERT_TRUE(one && storage);
  // The bookkeeping grows with the columns alone, a few hundred bytes each.
  const auto single = run_bytes(n, 1, 8, settings(1e-10, 4, 4));
  const auto single_storage = block_sizes(n, 1, 4, 2048, 8);
  ASSERT_TRUE(single && single_storage);
  const std::uint64_t per_column = *single - single_storage->bytes;
  EXPECT_GT(per_column, 0u);
  EXPECT_LT(per_column, 256u);
  EXPECT_EQ(*one, storage->bytes + cols * per_column);
  // Two cycles: the best iterates, one block more.
  const auto two = run_bytes(n, cols, 8, settings(1e-10, 5, 4));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, *one + n * cols * 8);
  // x, five work blocks and five basis blocks at the least, whatever the width.
  const std::size_t wide = std::size_t(1) << 30;
  const auto big = run_bytes(4, wide, 8, settings(1e-10, 4, 4));
  ASSERT_TRUE(big);
  EXPECT_GE(*big, std::uint64_t(11) * 4 * wide * 8);
  const std::size_t huge = std::size_t(1) << 62;
  const auto refused = run_bytes(4, 2, 8, settings(1e-10, huge, huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TovikError::Kind::InvalidInput);
}

// A single-precision factor serving double-precision columns records its
// solves; the preconditioner's thread policy is passed through.
TEST(BlockGmresPreconditioners, MixedPrecisionFactor) {
  const Dense<double> d = convection_diffusion<double>(5, 0.3);
  Dense<float> low(d.n);
  for (std::size_t i = 0; i < d.a.size(); ++i) low.a[i] = float(d.a[i]);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const MixedPrecision<DenseLuFactor<float>> m{DenseLuFactor<float>(low)};
  EXPECT_TRUE(m.threads() == Threads::Ambient());
  const auto b = random_vector<double>(d.n * 4, 2);
  const auto res = gmres_block<double>(op, b, 4, m, settings(1e-12, 100, 20));
  ASSERT_TRUE(res && res->converged);
  EXPECT_LE(res->iters, 6u);
  EXPECT_GT(m.low().totals().calls, res->iters);
}
