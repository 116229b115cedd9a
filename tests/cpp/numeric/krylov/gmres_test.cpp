#include "numeric/krylov/gmres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "helpers.hpp"

using namespace krylov_test;
using tovik::TovikError;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::gmres;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::LinearOperator;
using tovik::numeric::krylov::MixedPrecision;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::StopReason;

namespace {

KrylovSettings settings(double tol, std::size_t maxit, std::optional<std::size_t> restart = std::nullopt) {
  KrylovSettings s;
  s.tol = tol;
  s.maxit = maxit;
  s.restart = restart;
  return s;
}

// The operator that maps everything to zero.
template <class T>
struct ZeroOperator final : LinearOperator<T> {
  std::size_t size;
  explicit ZeroOperator(std::size_t n) : size(n) {}
  std::size_t n() const override { return size; }
  void apply(std::span<const T>, std::span<T> y) const override { std::fill(y.begin(), y.end(), T(0)); }
  void apply_block(std::span<const T>, std::span<T> y, std::size_t) const override {
    std::fill(y.begin(), y.end(), T(0));
  }
};

}  // namespace

template <class T>
class Gmres : public ::testing::Test {};
TYPED_TEST_SUITE(Gmres, ScalarTypes);

// A nonsymmetric convection-diffusion system, restarted every 10 steps, with
// no preconditioner, Jacobi and an exact dense LU: converged to tol with the
// true residual confirming it and x matching a dense solve.
TYPED_TEST(Gmres, ConvergesOnNonsymmetricSystems) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(8, 0.4, make<T>(0.0, 0.5));
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(d.n, 4);
  const auto ref = dense_solve(d, std::span<const T>(b));
  const double tol = tol_for<T>();
  const KrylovSettings s = settings(tol, 400, 10);

  auto check = [&](const auto& result, const char* what, std::size_t max_iters) {
    ASSERT_TRUE(result) << what << ": " << result.error().to_string();
    EXPECT_TRUE(result->converged) << what;
    EXPECT_EQ(result->stop, StopReason::Converged) << what;
    EXPECT_LE(result->final_res, tol) << what;
    EXPECT_LE(result->iters, max_iters) << what;
    EXPECT_LE(true_relres<T>(d, result->x, b), 10 * tol) << what;
    double err = 0, nrm = 0;
    for (std::size_t i = 0; i < d.n; ++i) {
      err = std::max(err, tovik::modulus(widen(result->x[i]) - ref[i]));
      nrm = std::max(nrm, tovik::modulus(ref[i]));
    }
    EXPECT_LE(err, 1e3 * tol * nrm) << what;
  };
  const CountingIdentity counting;
  const auto plain = gmres<T>(op, b, counting, s);
  check(plain, "none", 400);
  EXPECT_EQ(counting.applications, plain->iters);
  EXPECT_GT(plain->iters, 10u);  // it did restart
  check(gmres<T>(op, b, NoPreconditioner{}, s), "identity", 400);
  const Jacobi<T> jacobi(d);
  check(gmres<T>(op, b, jacobi, s), "jacobi", 400);
  const DenseLuFactor<T> lu(d);
  const auto exact = gmres<T>(op, b, lu, s);
  check(exact, "dense lu", 3);
  EXPECT_EQ(lu.totals().calls, exact->iters);
}

// With an x0, the true residual of x0 is the starting point; restart 1 is
// steepest-descent-like but still converges on a well-conditioned system.
TYPED_TEST(Gmres, InitialGuessAndRestartOne) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(4, 0.2, make<T>(2.0));
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(d.n, 8);
  const double tol = tol_for<T>();
  const auto one = gmres<T>(op, b, NoPreconditioner{}, settings(tol, 500, 1));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->converged);
  EXPECT_LE(true_relres<T>(d, one->x, b), 10 * tol);

  // Starting from the answer: no step is taken and x is x0.
  const auto again = gmres<T>(op, b, NoPreconditioner{}, settings(10 * tol, 500), std::span<const T>(one->x));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->iters, 0u);
  EXPECT_TRUE(again->converged);
  EXPECT_EQ(std::memcmp(again->x.data(), one->x.data(), one->x.size() * sizeof(T)), 0);

  // maxit below the restart: one shortened cycle, iters = maxit.
  const auto short_run = gmres<T>(op, b, NoPreconditioner{}, settings(1e-30, 3, 50));
  ASSERT_TRUE(short_run);
  EXPECT_EQ(short_run->iters, 3u);
  EXPECT_EQ(short_run->stop, StopReason::MaxIter);
  EXPECT_FALSE(short_run->converged);
  EXPECT_LT(short_run->final_res, 1.0);
  EXPECT_NEAR(short_run->final_res, true_relres<T>(d, short_run->x, b), 1e-3 * short_run->final_res + 1e-6);
}

TYPED_TEST(Gmres, EdgeCasesAndStopReasons) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(3, 0.1);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::size_t n = d.n;
  const auto b = random_vector<T>(n, 2);
  const NoPreconditioner id;

  // Zero right-hand side (either sign): x = 0 whatever x0 held; nothing applied.
  const std::vector<T> zero_b(n, make<T>(-0.0));
  const std::vector<T> x0(n, make<T>(3));
  const CountingIdentity counting;
  auto z = gmres<T>(op, zero_b, counting, settings(1e-8, 10), std::span<const T>(x0));
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->converged);
  EXPECT_EQ(z->stop, StopReason::Converged);
  EXPECT_EQ(z->iters, 0u);
  EXPECT_EQ(z->final_res, 0.0);
  for (const T& v : z->x) EXPECT_TRUE(v == T(0));
  EXPECT_EQ(counting.applications, 0u);

  // Length checks, the x0 one also for a zero b.
  auto bad_b = gmres<T>(op, std::span<const T>(b).first(n - 1), id, settings(1e-8, 10));
  ASSERT_FALSE(bad_b);
  EXPECT_EQ(bad_b.error(), TovikError::dimension_mismatch(n, n - 1));
  auto bad_x0 = gmres<T>(op, zero_b, id, settings(1e-8, 10), std::span<const T>(b).first(2));
  ASSERT_FALSE(bad_x0);
  EXPECT_EQ(bad_x0.error(), TovikError::dimension_mismatch(n, 2));

  // n = 0.
  tovik::GeneralCsc<T> empty;
  empty.col_ptr.assign(1, 0);
  const auto eop = as_operator(empty);
  auto e = gmres<T>(eop, std::span<const T>(), id, settings(1e-8, 10));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->converged && e->x.empty() && e->iters == 0);

  // maxit 0: the residual of x = 0 is exactly 1.
  auto m0 = gmres<T>(op, b, id, settings(1e-8, 0));
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->stop, StopReason::MaxIter);
  EXPECT_EQ(m0->final_res, 1.0);
  EXPECT_EQ(m0->iters, 0u);
  // tol >= 1 converges before any step.
  auto loose = gmres<T>(op, b, id, settings(1.0, 10));
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->converged);
  EXPECT_EQ(loose->iters, 0u);
  EXPECT_EQ(loose->final_res, 1.0);

  // An operator mapping everything to zero: no update ever, ends by the budget.
  const ZeroOperator<T> zop(n);
  auto dead = gmres<T>(zop, b, id, settings(1e-8, 7, 3));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->stop, StopReason::MaxIter);
  EXPECT_EQ(dead->iters, 7u);
  EXPECT_EQ(dead->final_res, 1.0);
  for (const T& v : dead->x) EXPECT_TRUE(v == T(0));

  // NaN in b never meets tol and no step can mend it: the run ends at once
  // with x0, or MaxIter without budget.
  std::vector<T> nan_b = b;
  nan_b[1] = make<T>(std::nan(""));
  const std::vector<T> start(n, make<T>(0.5));
  auto nan_run = gmres<T>(op, nan_b, id, settings(1e-8, 5), std::span<const T>(start));
  ASSERT_TRUE(nan_run);
  EXPECT_EQ(nan_run->stop, StopReason::Breakdown);
  EXPECT_EQ(nan_run->iters, 0u);
  EXPECT_TRUE(std::isnan(nan_run->final_res));
  EXPECT_TRUE(std::ranges::equal(nan_run->x, start));
  auto nan_none = gmres<T>(op, nan_b, id, settings(1e-8, 0));
  ASSERT_TRUE(nan_none);
  EXPECT_EQ(nan_none->stop, StopReason::MaxIter);
}

TYPED_TEST(Gmres, PreconditionerErrorsComeBackUnchanged) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(3, 0.1);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(d.n, 2);
  DenseLuFactor<T> failing(convection_diffusion<T>(3, 0.3));
  failing.fail_from(3);
  auto r = gmres<T>(op, b, failing, settings(1e-30, 50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid input: the last refactorization failed; refactor before solving");
  // A factor of another dimension fails its first application.
  const DenseLuFactor<T> small(convection_diffusion<T>(2, 0.1));
  auto m = gmres<T>(op, b, small, settings(1e-8, 50));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), TovikError::dimension_mismatch(4, 9));
}

// An explicit restart far beyond maxit sizes the basis for maxit steps: same
// result bits as restart = maxit; storage that cannot exist is refused.
TYPED_TEST(Gmres, HugeRestartIsSizedByTheBudget) {
  using T = TypeParam;
  const Dense<T> d = convection_diffusion<T>(5, 0.3);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(d.n, 6);
  const std::size_t big = std::numeric_limits<std::size_t>::max();
  auto huge = gmres<T>(op, b, NoPreconditioner{}, settings(1e-30, 30, big));
  auto exact = gmres<T>(op, b, NoPreconditioner{}, settings(1e-30, 30, 30));
  ASSERT_TRUE(huge && exact);
  EXPECT_EQ(huge->iters, 30u);
  EXPECT_EQ(std::memcmp(huge->x.data(), exact->x.data(), d.n * sizeof(T)), 0);
  EXPECT_EQ(huge->final_res, exact->final_res);

  auto refused = gmres<T>(op, b, NoPreconditioner{}, settings(1e-8, big, big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TovikError::Kind::InvalidInput);
}

template <class T>
class GmresMixed : public ::testing::Test {};
using DoubleTypes = ::testing::Types<double, cplx<double>>;
TYPED_TEST_SUITE(GmresMixed, DoubleTypes);

// A single-precision factor preconditioning double-precision GMRES reaches
// double-precision accuracy in a few steps; one low solve per step.
TYPED_TEST(GmresMixed, SinglePrecisionFactorReachesDoubleAccuracy) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const Dense<T> d = convection_diffusion<T>(10, 0.45, make<T>(0.05, 0.1));
  Dense<S> low(d.n);
  for (std::size_t i = 0; i < d.a.size(); ++i) low.a[i] = tovik::demote(d.a[i]);
  const MixedPrecision<DenseLuFactor<S>> mp{DenseLuFactor<S>(low)};
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(d.n, 12);
  auto r = gmres<T>(op, b, mp, settings(1e-13, 100));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  EXPECT_LE(r->iters, 8u);
  EXPECT_LE(true_relres<T>(d, r->x, b), 1e-12);
  EXPECT_EQ(mp.diagnostics().solves.calls, r->iters);
  // The single-precision solve alone stops near single-precision accuracy.
  auto once = mp.solve(b);
  ASSERT_TRUE(once);
  EXPECT_GT(true_relres<T>(d, *once, b), 1e-10);
}
