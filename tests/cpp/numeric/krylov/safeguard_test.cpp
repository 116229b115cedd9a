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
    EXPECT_EQ(r.error(), TovikError::interrupted()) << name(m);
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
    EXPECT_EQ(r.error(), TovikError::interrupted()) << name(m);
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

}  // namespace
