#include "numeric/krylov/recycle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"

using namespace krylov_test;
using tovik::TovikError;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::MixedPrecision;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::StopReason;
using tovik::numeric::krylov::recycle::gmres_recycled;
using tovik::numeric::krylov::recycle::RecycleSpace;

namespace {

KrylovSettings settings(std::size_t restart, double tol, std::size_t maxit) {
  KrylovSettings s;
  s.restart = restart;
  s.tol = tol;
  s.maxit = maxit;
  return s;
}

// The convection-diffusion grid with a negative shift: small eigenvalues that
// a short restart struggles with, the case recycling is for. The shift moves
// with t to make a slowly changing sequence.
template <class T>
Dense<T> shifted_system(double t) {
  const bool cx = tovik::is_complex_v<T>;
  return convection_diffusion<T>(8, 0.3, make<T>(-0.15 + 0.02 * t, cx ? 0.05 : 0.0));
}

// A diagonal matrix with entries that make A x exact in every type.
template <class T>
Dense<T> diagonal(std::initializer_list<double> d) {
  Dense<T> a(d.size());
  std::size_t i = 0;
  for (double v : d) a(i, i) = make<T>(v), ++i;
  return a;
}

template <class T>
Vec<T> filled(std::initializer_list<double> v) {
  Vec<T> out;
  for (double x : v) out.push_back(make<T>(x));
  return out;
}

template <class T>
double slack() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 20.0 : 2.0;
}

}  // namespace

template <class T>
class RecycledGmres : public ::testing::Test {};
TYPED_TEST_SUITE(RecycledGmres, ScalarTypes);

// A sequence of shifted systems: each solve converges to the true residual,
// and carrying the space across the sequence takes fewer iterations overall
// than plain restarted GMRES.
TYPED_TEST(RecycledGmres, SequenceConvergesWithFewerIterations) {
  using T = TypeParam;
  const double tol = tol_for<T>();
  const auto st = settings(10, tol, 3000);
  const auto b = random_vector<T>(64, 5);
  std::size_t total[2] = {0, 0};
  for (std::size_t k : {std::size_t(0), std::size_t(4)}) {
    RecycleSpace<T> space;
    space.k = k;
    for (int t = 0; t < 5; ++t) {
      const auto d = shifted_system<T>(t);
      const auto a = to_general(d);
      auto res = gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, st, std::nullopt, space);
      ASSERT_TRUE(res) << res.error().to_string();
      EXPECT_TRUE(res->converged) << "k=" << k << " t=" << t;
      EXPECT_EQ(res->stop, StopReason::Converged);
      EXPECT_LE(res->final_res, tol);
      EXPECT_LE(true_relres(d, std::span<const T>(res->x), std::span<const T>(b)), slack<T>() * tol);
      EXPECT_EQ(space.n, 64u);
      EXPECT_LE(space.active, k);
      EXPECT_GE(space.vecs.size(), space.n * space.active);
      total[k != 0] += res->iters;
    }
    if (k != 0) {
      EXPECT_GT(space.active, 0u);
    }
  }
  EXPECT_LT(total[1], total[0]);
}

// A factor of the first matrix preconditions the later ones (flexibly, one
// solve per application): the solves recorded are the Arnoldi steps plus one
// per recycle vector and cycle; mixed precision serves the double types.
TYPED_TEST(RecycledGmres, FactorPreconditionerCountsItsSolves) {
  using T = TypeParam;
  const double tol = tol_for<T>();
  const auto st = settings(20, tol, 500);
  const auto b = random_vector<T>(64, 9);
  DenseLuFactor<T> lu(shifted_system<T>(0));
  RecycleSpace<T> space;
  space.k = 3;
  for (int t = 0; t < 3; ++t) {
    const auto d = shifted_system<T>(t);
    const auto a = to_general(d);
    const std::size_t calls = lu.totals().calls, active = space.active;
    auto res = gmres_recycled<T>(as_operator(a), b, lu, st, std::nullopt, space);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->converged);
    EXPECT_LE(true_relres(d, std::span<const T>(res->x), std::span<const T>(b)), slack<T>() * tol);
    // Every call here ends within one cycle, so the images cost `active` solves.
    EXPECT_EQ(lu.totals().calls - calls, res->iters + active) << t;
  }
  EXPECT_EQ(space.active, 3u);
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, cplx<double>>) {
    using S = std::conditional_t<std::is_same_v<T, double>, float, cplx<float>>;
    Dense<S> low(64);
    const auto d0 = shifted_system<T>(0);
    for (std::size_t i = 0; i < d0.a.size(); ++i) low.a[i] = tovik::demote(d0.a[i]);
    MixedPrecision<DenseLuFactor<S>> mixed(std::in_place, low);
    const auto d = shifted_system<T>(2);
    const auto a = to_general(d);
    auto res = gmres_recycled<T>(as_operator(a), b, mixed, st, std::nullopt, space);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->converged);
    EXPECT_LE(true_relres(d, std::span<const T>(res->x), std::span<const T>(b)), 2 * tol);
    EXPECT_EQ(mixed.low().totals().calls, res->iters + 3);
  }
}

// The states of the space: kept across calls, emptied by a zero right-hand
// side, dropped on a change of dimension (even when the call then fails),
// untouched by argument errors and preconditioner failures, trimmed to the
// target.
TYPED_TEST(RecycledGmres, SpaceLifecycle) {
  using T = TypeParam;
  const double tol = tol_for<T>();
  const auto d = shifted_system<T>(0);
  const auto a = to_general(d);
  const auto op = as_operator(a);
  const auto b = random_vector<T>(64, 2);
  RecycleSpace<T> space;
  space.k = 4;
  auto first = gmres_recycled<T>(op, b, NoPreconditioner{}, settings(10, tol, 3000), std::nullopt, space);
  ASSERT_TRUE(first);
  ASSERT_EQ(space.active, 4u);
  const auto held = space.vecs;

  // A start that already meets the tolerance: no cycle, no application, the
  // held vectors unchanged.
  {
    CountingIdentity pre;
    auto res = gmres_recycled<T>(op, b, pre, settings(10, tol, 3000), std::span<const T>(first->x), space);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->converged);
    EXPECT_EQ(res->iters, 0u);
    EXPECT_EQ(pre.applications, 0u);
    EXPECT_TRUE(res->x == first->x);
    EXPECT_EQ(space.active, 4u);
    EXPECT_TRUE(space.vecs == held);
  }

  // Argument errors touch nothing.
  const std::vector<T> short_b(63);
  auto bad = gmres_recycled<T>(op, short_b, NoPreconditioner{}, settings(10, tol, 10), std::nullopt, space);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "dimension mismatch: expected 64, got 63");
  bad = gmres_recycled<T>(op, b, NoPreconditioner{}, settings(10, tol, 10), std::span<const T>(short_b), space);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TovikError::dimension_mismatch(64, 63));
  EXPECT_EQ(space.active, 4u);
  EXPECT_TRUE(space.vecs == held);

  // A preconditioner failure in a later cycle returns its error unchanged and
  // leaves the space as it was at entry.
  // Restart 4 with 2 of the held vectors: 2 image solves and 2 Arnoldi steps
  // in the first cycle; the first image solve of the second cycle fails.
  DenseLuFactor<T> failing(convection_diffusion<T>(8, 0.0));
  failing.fail_from(5);
  bad = gmres_recycled<T>(op, b, failing, settings(4, tol, 100), std::nullopt, space);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid input: the last refactorization failed; refactor before solving");
  EXPECT_EQ(failing.totals().calls, 4u);
  EXPECT_EQ(space.active, 4u);
  EXPECT_EQ(space.n, 64u);
  EXPECT_TRUE(space.vecs == held);

  // maxit 0 with restart 4 (target 2): no cycle, the block is cut to 2 vectors.
  {
    RecycleSpace<T> copy = space;
    auto res = gmres_recycled<T>(op, b, NoPreconditioner{}, settings(4, tol, 0), std::nullopt, copy);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->iters, 0u);
    EXPECT_FALSE(res->converged);
    EXPECT_EQ(res->stop, StopReason::MaxIter);
    EXPECT_DOUBLE_EQ(res->final_res, 1.0);
    EXPECT_EQ(copy.active, 2u);
    ASSERT_EQ(copy.vecs.size(), 128u);
    EXPECT_TRUE(std::equal(copy.vecs.begin(), copy.vecs.end(), held.begin()));
  }

  // k = 0: no deflation; the space ends empty with its dimension set.
  {
    RecycleSpace<T> copy = space;
    copy.k = 0;
    auto res = gmres_recycled<T>(op, b, NoPreconditioner{}, settings(10, tol, 3000), std::nullopt, copy);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->converged);
    EXPECT_EQ(copy.active, 0u);
    EXPECT_TRUE(copy.vecs.empty());
    EXPECT_EQ(copy.n, 64u);
  }

  // Another dimension: the vectors are dropped at entry, even though the
  // call then fails in its first preconditioner application.
  {
    RecycleSpace<T> copy = space;
    const auto d49 = convection_diffusion<T>(7, 0.3);
    const auto a49 = to_general(d49);
    DenseLuFactor<T> lu64(d);
    auto res =
        gmres_recycled<T>(as_operator(a49), random_vector<T>(49, 1), lu64, settings(10, tol, 100), std::nullopt, copy);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), TovikError::dimension_mismatch(64, 49));
    EXPECT_EQ(copy.active, 0u);
    EXPECT_TRUE(copy.vecs.empty());
    EXPECT_EQ(copy.n, 64u);
    EXPECT_EQ(copy.k, 4u);
    // The same call with a matching preconditioner fills it for the new n.
    auto ok = gmres_recycled<T>(as_operator(a49), random_vector<T>(49, 1), NoPreconditioner{}, settings(10, tol, 3000),
                                std::nullopt, copy);
    ASSERT_TRUE(ok);
    EXPECT_EQ(copy.n, 49u);
    EXPECT_GT(copy.active, 0u);
  }

  // A zero right-hand side empties the space (k kept) and ignores x0.
  const std::vector<T> zero_b(64), x0 = random_vector<T>(64, 3);
  auto res = gmres_recycled<T>(op, zero_b, NoPreconditioner{}, settings(10, tol, 100), std::span<const T>(x0), space);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->converged);
  EXPECT_EQ(res->iters, 0u);
  EXPECT_EQ(res->final_res, 0.0);
  EXPECT_TRUE(std::all_of(res->x.begin(), res->x.end(), [](T v) { return v == T(0); }));
  EXPECT_EQ(space.active, 0u);
  EXPECT_EQ(space.n, 0u);
  EXPECT_TRUE(space.vecs.empty());
  EXPECT_EQ(space.k, 4u);
}

// With a tolerance no residual can meet and an exact x0, the deflated residual
// is exactly zero every cycle; the call must still end, with the iterate.
TYPED_TEST(RecycledGmres, ExactStartWithUnreachableTolEnds) {
  using T = TypeParam;
  const auto d = diagonal<T>({1, 2, 4, 8});
  const auto a = to_general(d);
  const auto b = filled<T>({1, 2, 4, 8});
  const auto x0 = filled<T>({1, 1, 1, 1});
  for (double tol : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    for (std::size_t k : {0, 2}) {
      RecycleSpace<T> space;
      space.k = k;
      if (k) {
        space.vecs = filled<T>({1, 0, 0, 0, 0, 1, 0, 0});
        space.active = 2;
        space.n = 4;
      }
      CountingIdentity pre;
      auto res = gmres_recycled<T>(as_operator(a), b, pre, settings(4, tol, 50), std::span<const T>(x0), space);
      ASSERT_TRUE(res);
      EXPECT_FALSE(res->converged);
      EXPECT_EQ(res->stop, StopReason::MaxIter);
      EXPECT_EQ(res->iters, 0u);
      EXPECT_EQ(res->final_res, 0.0);
      EXPECT_TRUE(res->x == x0);
      EXPECT_LE(pre.applications, 2 * k);
      EXPECT_EQ(space.active, k);
    }
  }
}

// Deflation alone can finish a solve: with n = 1 and a held vector the
// deflated residual is exactly zero, the cycle restarts and the true residual
// confirms (against a tol above its rounding level: no computed residual
// shows a tol of 0 met). For complex values the coefficient must be
// conj(c) r: c = i, r = 1 gives x = -i; without the conjugation the residual
// would double.
TYPED_TEST(RecycledGmres, DeflationSolvesAndConjugates) {
  using T = TypeParam;
  Dense<T> d(1);
  d(0, 0) = tovik::is_complex_v<T> ? make<T>(0, 1) : make<T>(2);
  const auto a = to_general(d);
  const auto b = filled<T>({1});
  RecycleSpace<T> space;
  space.k = 1;
  space.vecs = filled<T>({1});
  space.active = 1;
  space.n = 1;
  CountingIdentity pre;
  auto res = gmres_recycled<T>(as_operator(a), b, pre, settings(2, 1e-12, 10), std::nullopt, space);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->converged);
  EXPECT_EQ(res->iters, 0u);
  EXPECT_EQ(res->final_res, 0.0);
  EXPECT_EQ(res->x[0], tovik::is_complex_v<T> ? make<T>(0, -1) : make<T>(0.5));
  EXPECT_EQ(pre.applications, 1u);
  EXPECT_EQ(space.active, 1u);
}

// An exactly singular first direction (A z_0 = 0) gives R(0, 0) = 0: no
// update of x in any cycle, an empty harvest, and the budget runs out.
TYPED_TEST(RecycledGmres, SingularDirectionUpdatesNothing) {
  using T = TypeParam;
  const auto d = diagonal<T>({0, 1, 1, 1});
  const auto a = to_general(d);
  const auto b = filled<T>({1, 0, 0, 0});
  const auto x0 = filled<T>({5, 0, 0, 0});
  RecycleSpace<T> space;
  space.k = 2;
  auto res =
      gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, settings(4, 1e-8, 5), std::span<const T>(x0), space);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->iters, 5u);
  EXPECT_FALSE(res->converged);
  EXPECT_EQ(res->final_res, 1.0);
  EXPECT_TRUE(res->x == x0);
  EXPECT_EQ(space.active, 0u);
}

// NaN in b: no test passes and no step can mend it: the run ends at once
// with Breakdown and a NaN final_res.
TYPED_TEST(RecycledGmres, NaNRightHandSideEndsAtOnce) {
  using T = TypeParam;
  const auto d = shifted_system<T>(0);
  const auto a = to_general(d);
  auto b = random_vector<T>(64, 4);
  b[7] = make<T>(std::numeric_limits<double>::quiet_NaN());
  RecycleSpace<T> space;
  space.k = 2;
  auto res = gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, settings(6, 1e-8, 20), std::nullopt, space);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->iters, 0u);
  EXPECT_FALSE(res->converged);
  EXPECT_EQ(res->stop, StopReason::Breakdown);
  EXPECT_TRUE(std::isnan(res->final_res));
}

// An explicit restart beyond any memory: the cycle is sized by the steps the
// budget allows, and a size that cannot be addressed is an error, not an
// overflowed allocation.
TYPED_TEST(RecycledGmres, HugeRestartIsSizedSafely) {
  using T = TypeParam;
  const auto d = shifted_system<T>(0);
  const auto a = to_general(d);
  const auto b = random_vector<T>(64, 8);
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  RecycleSpace<T> space;
  space.k = 4;
  auto res = gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, settings(huge / 4, tol_for<T>(), 200),
                               std::nullopt, space);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->converged);
  const auto held = space.vecs;
  res = gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, settings(huge, 1e-30, huge), std::nullopt, space);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), TovikError::Kind::InvalidInput);
  EXPECT_TRUE(space.vecs == held);
}

// Norms are sums of squares in double: a right-hand side of 1e30 in single
// precision (squares beyond its range) still converges with finite residuals.
TYPED_TEST(RecycledGmres, LargeValuesKeepFiniteNorms) {
  using T = TypeParam;
  const auto d = diagonal<T>({1, 2, 4, 8});
  const auto a = to_general(d);
  const auto b = filled<T>({1e30, 2e30, 4e30, 8e30});
  RecycleSpace<T> space;
  space.k = 1;
  auto res =
      gmres_recycled<T>(as_operator(a), b, NoPreconditioner{}, settings(4, tol_for<T>(), 20), std::nullopt, space);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->converged);
  EXPECT_TRUE(std::isfinite(res->final_res));
  EXPECT_LE(res->final_res, tol_for<T>());
  EXPECT_NEAR(double(tovik::real(res->x[3])), 1e30, 1e30 * slack<T>() * tol_for<T>());
}
