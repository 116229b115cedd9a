// The ends a run meets besides convergence and the budget, in every method:
// the caller's cancellation (a flag, a check of its own), a preconditioner
// that starts returning NaN, and a solution whose magnitude lies outside the
// comfortable range of its type (rounded into the subnormal range, or near
// the largest value).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "numeric/krylov/block.hpp"
#include "numeric/krylov/cg.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/recycle.hpp"

using namespace krylov_test;
using tovik::Result;
using tovik::TovikError;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::KrylovResult;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::LinearOperator;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::StopReason;

namespace {

enum class Method { Gmres, Recycled, Block, Cocg, Cocr };
constexpr Method kMethods[] = {Method::Gmres, Method::Recycled, Method::Block, Method::Cocg, Method::Cocr};
const char* name(Method m) {
  constexpr const char* names[] = {"gmres", "recycled", "block", "cocg", "cocr"};
  return names[static_cast<int>(m)];
}

// One right-hand side through any method; a block run as its one column.
template <class T, class P>
Result<KrylovResult<T>> run(Method m, const LinearOperator<T>& op, std::span<const T> b, const P& pre,
                            const KrylovSettings& s) {
  namespace kr = tovik::numeric::krylov;
  switch (m) {
    case Method::Gmres:
      return kr::gmres<T>(op, b, pre, s);
    case Method::Recycled: {
      kr::recycle::RecycleSpace<T> space;
      space.k = 2;
      return kr::recycle::gmres_recycled<T>(op, b, pre, s, std::nullopt, space);
    }
    case Method::Block: {
      auto r = kr::block::gmres_block<T>(op, b, 1, pre, s);
      if (!r) return tovik::fail(r.error());
      KrylovResult<T> one;
      one.x = std::move(r->x);
      one.iters = r->iters;
      one.final_res = r->final_res[0];
      one.converged = r->converged;
      one.stop = r->stop;
      return one;
    }
    case Method::Cocg:
      return kr::cocg<T>(op, b, pre, s);
    case Method::Cocr:
      break;
  }
  return kr::cocr<T>(op, b, pre, s);
}

// The identity with a switch at its `at`-th application (counted from 1, one
// per block application): from then on its output is NaN (poison), it sets
// `flag`, or that one application sleeps `pause`.
struct Switch {
  std::size_t at = 0;
  bool poison = false;
  std::atomic<bool>* flag = nullptr;
  std::chrono::milliseconds pause{0};
  mutable std::size_t applications = 0;

  tovik::settings::Threads threads() const { return tovik::settings::Threads::Ambient(); }
  template <class T>
  tovik::Result<void> apply(std::span<const T> r, std::span<T> z) const {
    return apply_block(r, z, 1, r.size());
  }
  template <class T>
  tovik::Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    std::copy_n(r.begin(), k * n, z.begin());
    ++applications;
    if (at == 0 || applications < at) return {};
    if (poison) std::fill_n(z.begin(), k * n, make<T>(std::numeric_limits<double>::quiet_NaN()));
    if (flag != nullptr) flag->store(true);
    if (applications == at) std::this_thread::sleep_for(pause);
    return {};
  }
};

// true_relres of x and b both scaled by the power of two of b's largest
// part (exact), so that its double sums neither under- nor overflow.
template <class T>
double scaled_relres(const Dense<T>& d, std::span<const T> xv, std::span<const T> bv) {
  std::vector<T> x(xv.begin(), xv.end()), b(bv.begin(), bv.end());
  double big = 0.0;
  for (const T& v : b) big = std::max({big, std::abs(double(tovik::real(v))), std::abs(double(tovik::imag(v)))});
  const int e = std::ilogb(big);
  auto scale = [e](std::vector<T>& v) {
    for (T& y : v) y = make<T>(std::ldexp(double(tovik::real(y)), -e), std::ldexp(double(tovik::imag(y)), -e));
  };
  scale(x);
  scale(b);
  return true_relres(d, std::span<const T>(x), std::span<const T>(b));
}

KrylovSettings settings(double tol, std::size_t maxit, std::optional<std::size_t> restart = std::nullopt) {
  KrylovSettings s;
  s.tol = tol;
  s.maxit = maxit;
  s.restart = restart;
  return s;
}

template <class T>
class KrylovEnds : public ::testing::Test {};
TYPED_TEST_SUITE(KrylovEnds, ScalarTypes);

// A flag set during the run stops every method at its next step, before
// another preconditioner application; the error is Interrupted and nothing
// else comes back.
TYPED_TEST(KrylovEnds, FlagStopsEveryMethodAtItsNextStep) {
  using T = TypeParam;
  const auto a = to_general(helmholtz<T>(4, 0.5, 0.2));
  const auto op = as_operator(a);
  const auto b = random_vector<T>(16, 3);
  for (Method m : kMethods) {
    std::atomic<bool> flag{false};
    Switch pre{.at = 3, .flag = &flag};
    KrylovSettings s = settings(1e-300, 100000);
    s.cancel.flags[1] = &flag;
    const auto r = run<T>(m, op, std::span<const T>(b), pre, s);
    ASSERT_FALSE(r) << name(m);
    EXPECT_EQ(r.error(), TovikError::iteration_interrupted()) << name(m);
    EXPECT_EQ(pre.applications, 3u) << name(m);
  }
}

// The caller's check runs once its interval has passed (a pause of the
// preconditioner stands for a slow step) and stops the run when it says so;
// a check that says no lets the run end as usual.
bool yes_calls = 0;
bool say_yes() { return (yes_calls = true); }
std::size_t no_calls = 0;
bool say_no() {
  ++no_calls;
  return false;
}

TYPED_TEST(KrylovEnds, CallersCheckStopsTheRunAfterItsInterval) {
  using T = TypeParam;
  const auto a = to_general(helmholtz<T>(4, 0.5, 0.2));
  const auto op = as_operator(a);
  const auto b = random_vector<T>(16, 5);
  const auto pause = std::chrono::milliseconds(tovik::numeric::krylov::kCancelCheckMs + 10);
  for (Method m : kMethods) {
    yes_calls = false;
    Switch pre{.at = 2, .pause = pause};
    KrylovSettings s = settings(1e-300, 100000);
    s.cancel.check = say_yes;
    const auto r = run<T>(m, op, std::span<const T>(b), pre, s);
    ASSERT_FALSE(r) << name(m);
    EXPECT_EQ(r.error(), TovikError::iteration_interrupted()) << name(m);
    EXPECT_TRUE(yes_calls) << name(m);
    EXPECT_EQ(pre.applications, 2u) << name(m);

    no_calls = 0;
    Switch slow{.at = 2, .pause = pause};
    s = settings(tol_for<T>(), 200);
    s.cancel.check = say_no;
    const auto done = run<T>(m, op, std::span<const T>(b), slow, s);
    ASSERT_TRUE(done) << name(m);
    EXPECT_TRUE(done->converged) << name(m);
    EXPECT_GE(no_calls, 1u) << name(m);
  }
}

// A preconditioner that turns NaN in the middle of a run: the run ends at
// once (Breakdown) with the best finite iterate it measured, whose true
// residual it reports.
TYPED_TEST(KrylovEnds, NanInTheMiddleEndsWithTheBestIterate) {
  using T = TypeParam;
  const Dense<T> d = helmholtz<T>(4, 0.5, 0.2);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(16, 7);
  for (Method m : kMethods) {
    Switch pre{.at = 4, .poison = true};
    const auto r = run<T>(m, op, std::span<const T>(b), pre, settings(1e-300, 200, 3));
    ASSERT_TRUE(r) << name(m);
    EXPECT_EQ(r->stop, StopReason::Breakdown) << name(m);
    EXPECT_FALSE(r->converged) << name(m);
    EXPECT_LT(pre.applications, 12u) << name(m);
    for (const T& v : r->x) ASSERT_TRUE(tovik::is_finite(v)) << name(m);
    EXPECT_LE(r->final_res, 1.0) << name(m);
    EXPECT_NEAR(r->final_res, true_relres(d, std::span<const T>(r->x), std::span<const T>(b)), 1e-5) << name(m);
  }
}

// A solution in the subnormal range cannot carry the digits tol asks for:
// the run converges at its own scale, but the x it returns, rounded back, is
// measured again, reported with its true residual and not as converged
// (Stalled: no step changes the rounding). Near the largest value nothing
// is rounded and the run converges as usual; a solution beyond it is never
// reported converged.
TYPED_TEST(KrylovEnds, SolutionsAtTheEdgesOfTheRangeAreMeasuredAsReturned) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  constexpr bool single = std::is_same_v<R, float>;
  const double tol = single ? 1e-6 : 1e-14;
  struct Case {
    double scale;
    double matrix;  // the matrix is the 5 x 5 grid's Laplacian plus 2 I times this
    bool converged;
  };
  const Case cases[] = {
      {single ? 1e-40 : 1e-312, 1.0, false},  // x subnormal
      {single ? 1e37 : 1e306, 1.0, true},     // b near the largest value
      {single ? 3e38 : 1e308, 1e-3, false},   // x beyond it
  };
  for (const Case& c : cases) {
    Dense<T> d = convection_diffusion<T>(5, 0.0, make<T>(2.0));
    for (T& v : d.a) v = v * make<T>(c.matrix);
    const auto a = to_general(d);
    const auto op = as_operator(a);
    std::vector<T> b = random_vector<T>(25, 11);
    for (T& v : b) v = make<T>(double(tovik::real(v)) * c.scale, double(tovik::imag(v)) * c.scale);
    for (Method m : kMethods) {
      const auto r = run<T>(m, op, std::span<const T>(b), NoPreconditioner{}, settings(tol, 400));
      ASSERT_TRUE(r) << name(m) << " " << c.scale;
      EXPECT_EQ(r->converged, c.converged) << name(m) << " " << c.scale;
      if (c.converged) {
        EXPECT_LE(r->final_res, tol) << name(m);
        EXPECT_NEAR(r->final_res, scaled_relres<T>(d, r->x, b), tol) << name(m);
        continue;
      }
      EXPECT_NE(r->stop, StopReason::Converged) << name(m);
      if (c.matrix == 1.0) {
        EXPECT_EQ(r->stop, StopReason::Stalled) << name(m);
        const double truth = scaled_relres<T>(d, r->x, b);
        EXPECT_GT(truth, tol) << name(m);
        EXPECT_NEAR(r->final_res, truth, 0.05 * truth) << name(m);
      }
    }
  }
}

// Counts the passes of the end measure over an operator, by kind.
template <class T>
struct CountingMeasures final : LinearOperator<T> {
  const LinearOperator<T>& inner;
  mutable int wide = 0, bound = 0, compensated = 0;
  explicit CountingMeasures(const LinearOperator<T>& op) : inner(op) {}
  std::size_t n() const override { return inner.n(); }
  void apply(std::span<const T> x, std::span<T> y) const override { inner.apply(x, y); }
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override { inner.apply_block(x, y, k); }
  tovik::numeric::krylov::WideResidual residual_wide(std::span<const T> b, std::span<const T> x) const override {
    ++wide;
    return inner.residual_wide(b, x);
  }
  tovik::numeric::krylov::WideResidual rounding_bound(std::span<const T> b, std::span<const T> x) const override {
    ++bound;
    return inner.rounding_bound(b, x);
  }
  tovik::numeric::krylov::WideResidual residual_compensated(std::span<const T> b,
                                                            std::span<const T> x) const override {
    ++compensated;
    return inner.residual_compensated(b, x);
  }
};

// The verdict on a returned x: met exactly when the figure, with the bound on
// its own rounding, is at or below tol. A first row of k = 17 ones against
// x = (2^-54 sixteen times, then 1), the identity below it, b = (1, x_1,
// ..., x_16): each 2^-54 subtracted from 1 rounds away in double, so b - A x
// formed in double (or in float arithmetic) is 0 while the exact residual is
// (-2^-50, 0, ...), a relative 6.3e-16. One rounding per row weighs only
// 2.2e-16 here, so tol 4e-16 was claimed met on a residual that misses it.
// Counted by its 17 entries, the rounding of the double figure reaches
// 6e-15: a tol below that is decided by the compensated measure, whose
// figure is reported.
TYPED_TEST(KrylovEnds, JudgeCountsTheRoundingOfLongRows) {
  using T = TypeParam;
  namespace kd = tovik::numeric::krylov::detail;
  const std::size_t n = 17;
  Dense<T> d(n);
  std::vector<T> x(n), b(n);
  for (std::size_t j = 0; j < n; ++j) {
    d(0, j) = make<T>(1);
    d(j, j) = make<T>(1);
    x[j] = make<T>(j + 1 == n ? 1.0 : std::ldexp(1.0, -54));
    b[j] = x[j];
  }
  b[0] = make<T>(1);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const double bnorm = std::sqrt(2.0 + 15.0 * std::ldexp(1.0, -108));
  const double exact = std::ldexp(1.0, -50) / bnorm;
  ASSERT_EQ(op.residual_wide(b, x).residual, 0.0);
  struct Case {
    double tol;
    bool met;
    double rel;       // the figure reported
    int compensated;  // compensated passes taken
  };
  const Case cases[] = {
      {1e-6, true, 0.0, 0},    // far above the rounding: the double figure, one pass
      {4e-16, false, exact, 1},  // within it: the exact residual misses tol
      {1e-15, true, exact, 1},   // the exact residual meets it
      {0.0, false, exact, 1},
  };
  for (const Case& c : cases) {
    for (const std::optional<double> own : {std::optional<double>(0.0), std::optional<double>()}) {
      const CountingMeasures<T> counted(op);
      const kd::Verdict v = kd::judge<T>(counted, b, x, c.tol, own);
      EXPECT_EQ(v.met, c.met) << c.tol;
      EXPECT_NEAR(v.rel, c.rel, 1e-6 * c.rel) << c.tol;
      EXPECT_EQ(counted.compensated, c.compensated) << c.tol;
      EXPECT_EQ(counted.wide + counted.bound, 1) << c.tol;
      EXPECT_EQ(counted.bound, own ? 1 : 0) << c.tol;
      KrylovResult<T> r;
      r.final_res = 0.5;
      r.converged = true;
      r.stop = StopReason::Converged;
      kd::settle(r, v);
      EXPECT_EQ(r.stop, c.met ? StopReason::Converged : StopReason::Stalled) << c.tol;
      EXPECT_EQ(r.converged, c.met) << c.tol;
      EXPECT_EQ(r.final_res, v.rel) << c.tol;
    }
  }
  // A run that ran out of budget but whose x meets tol is Converged.
  KrylovResult<T> r;
  r.stop = StopReason::MaxIter;
  kd::settle(r, kd::judge<T>(op, b, x, 1e-15, std::nullopt));
  EXPECT_TRUE(r.converged && r.stop == StopReason::Converged);
  // A residual the run formed above tol by more than its rounding is
  // reported as it is; within its rounding, the compensated figure decides.
  for (const double own : {1e-13, 2e-15}) {
    const CountingMeasures<T> counted(op);
    const kd::Verdict v = kd::judge<T>(counted, b, x, 1e-15, own);
    const bool far = own > 1e-14;
    EXPECT_EQ(v.met, !far) << own;
    EXPECT_NEAR(v.rel, far ? own : exact, 1e-6 * exact) << own;
    EXPECT_EQ(counted.bound, 1) << own;
    EXPECT_EQ(counted.compensated, far ? 0 : 1) << own;
  }
  // A zero b is met by the x = 0 every method returns for it.
  const std::vector<T> zero(n, T(0));
  const kd::Verdict z = kd::judge<T>(op, zero, zero, 0.0, std::nullopt);
  EXPECT_TRUE(z.met && z.rel == 0.0);
}

// With the residual exactly 0 in every arithmetic (A the rows (1, -1)
// twice, x = (2^20 + 1, 2^20), b = A x = (1, 1)) and |A| |x| of 2^21 per
// row, the double figure cannot tell tol 2e-10 from its rounding; the
// compensated one can: any tol above 0 is met.
TYPED_TEST(KrylovEnds, JudgeMeetsATolBelowTheDoubleRoundingWhenTheResidualIsExact) {
  using T = TypeParam;
  namespace kd = tovik::numeric::krylov::detail;
  Dense<T> d(2);
  d(0, 0) = d(1, 0) = make<T>(1);
  d(0, 1) = d(1, 1) = make<T>(-1);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const std::vector<T> x{make<T>(1048577.0), make<T>(1048576.0)};
  const std::vector<T> b{make<T>(1), make<T>(1)};
  for (const double tol : {1e-9, 2e-10, 1e-20}) {
    const CountingMeasures<T> counted(op);
    const kd::Verdict v = kd::judge<T>(counted, b, x, tol, std::nullopt);
    EXPECT_TRUE(v.met && v.rel == 0.0) << tol;
    EXPECT_EQ(counted.compensated, 1) << tol;
  }
  EXPECT_FALSE(kd::judge<T>(op, b, x, 0.0, std::nullopt).met);
}

// The single types are judged in double: 3 x = 1 with x the float nearest
// 1/3 has a residual of exactly 2^-25 (3 x = 1 + 2^-25), which float
// arithmetic rounds away to 0.
TYPED_TEST(KrylovEnds, SingleTypesAreMeasuredInDouble) {
  using T = TypeParam;
  if constexpr (std::is_same_v<tovik::RealOf<T>, float>) {
    namespace kd = tovik::numeric::krylov::detail;
    Dense<T> d(1);
    d(0, 0) = make<T>(3);
    const auto a = to_general(d);
    const auto op = as_operator(a);
    const std::vector<T> x{make<T>(1.0 / 3.0)}, b{make<T>(1)};
    EXPECT_TRUE(x[0] * make<T>(3) == make<T>(1));
    const kd::Verdict v = kd::judge<T>(op, b, x, 1e-8, std::nullopt);
    EXPECT_EQ(v.rel, std::ldexp(1.0, -25));
    EXPECT_FALSE(v.met);
    EXPECT_TRUE(kd::judge<T>(op, b, x, 1e-7, std::nullopt).met);
  }
}

// A block is judged column by column: a column the run finished (its own
// residual met tol) but the measure does not show makes the run Stalled
// only when every missed column is such a one; a column the run did not
// finish keeps the run's own stop; columns that all show tol met make it
// Converged, whatever the run said.
TYPED_TEST(KrylovEnds, BlockColumnsAreJudgedOnTheirOwn) {
  using T = TypeParam;
  namespace kd = tovik::numeric::krylov::detail;
  using tovik::numeric::krylov::BlockKrylovResult;
  Dense<T> d(2);
  d(0, 0) = d(1, 0) = make<T>(1);
  d(0, 1) = d(1, 1) = make<T>(-1);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  // "met": x = (1, 0), residual exactly 0. "hidden": x = (2^54, 2^54), whose
  // residual formed in double is 0 (1 - 2^54 rounds to -2^54) while the
  // exact one is b, a relative 1.
  const std::vector<T> met{make<T>(1), make<T>(0)};
  const std::vector<T> hidden{make<T>(std::ldexp(1.0, 54)), make<T>(std::ldexp(1.0, 54))};
  const std::vector<T> b{make<T>(1), make<T>(1), make<T>(1), make<T>(1)};
  struct Case {
    const std::vector<T>* x0;
    double own0, own1;  // the run's own residuals of the columns
    StopReason run_stop;
    StopReason stop;
    double res0;  // column 0's final_res
  };
  const Case cases[] = {
      {&met, 0.0, 0.0, StopReason::Converged, StopReason::Converged, 0.0},
      {&met, 1.0, 0.0, StopReason::MaxIter, StopReason::Converged, 0.0},  // measured met, whatever the run said
      {&hidden, 0.0, 0.0, StopReason::Converged, StopReason::Stalled, 1.0},
      {&hidden, 0.0, 1.0, StopReason::MaxIter, StopReason::Stalled, 1.0},  // column 1 is met after all
  };
  constexpr bool in_double = std::is_same_v<tovik::RealOf<T>, double>;
  for (const Case& c : cases) {
    // A double run's own residuals are its figures formed in double (both
    // columns' are 0); only a single-precision run's can differ from them.
    if (in_double && (c.own0 != 0.0 || c.own1 != 0.0)) continue;
    std::vector<T> x(c.x0->begin(), c.x0->end());
    x.insert(x.end(), met.begin(), met.end());
    auto run = [&](std::span<const T>, std::optional<std::span<const T>>) -> Result<BlockKrylovResult<T>> {
      BlockKrylovResult<T> r;
      r.x.assign(x.begin(), x.end());
      r.final_res = {c.own0, c.own1};
      r.converged = c.run_stop == StopReason::Converged;
      r.stop = c.run_stop;
      return r;
    };
    const auto r = kd::solve_scaled_columns<T>(op, b, 2, 2, std::nullopt, 1e-9, run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, c.stop) << c.res0 << " " << c.own0;
    EXPECT_EQ(r->converged, c.stop == StopReason::Converged) << c.res0 << " " << c.own0;
    EXPECT_EQ(r->final_res[0], c.res0);
    EXPECT_EQ(r->final_res[1], 0.0);
  }
  // A column the run did not finish, missed by the measure, keeps the run's stop.
  auto unfinished = [&](std::span<const T>, std::optional<std::span<const T>>) -> Result<BlockKrylovResult<T>> {
    BlockKrylovResult<T> r;
    r.x = {make<T>(0), make<T>(0), make<T>(1), make<T>(0)};
    r.final_res = {1.0, 0.0};
    r.stop = StopReason::Breakdown;
    return r;
  };
  const auto r = kd::solve_scaled_columns<T>(op, b, 2, 2, std::nullopt, 1e-10, unfinished);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop, StopReason::Breakdown);
  EXPECT_EQ(r->final_res[0], 1.0);
}

}  // namespace
