#include "numeric/krylov/cg.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "helpers.hpp"

using namespace krylov_test;
using tovik::TovikError;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::cocg;
using tovik::numeric::krylov::cocr;
using tovik::numeric::krylov::KrylovResult;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::LinearOperator;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::StopReason;

namespace {

KrylovSettings settings(double tol, std::size_t maxit) {
  KrylovSettings s;
  s.tol = tol;
  s.maxit = maxit;
  return s;
}

// Counts the operator applications of another operator, and apart from
// them the passes of the end measure.
template <class T>
struct CountingOperator final : LinearOperator<T> {
  const LinearOperator<T>& inner;
  mutable std::size_t applications = 0, measures = 0;
  explicit CountingOperator(const LinearOperator<T>& op) : inner(op) {}
  std::size_t n() const override { return inner.n(); }
  void apply(std::span<const T> x, std::span<T> y) const override {
    ++applications;
    inner.apply(x, y);
  }
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override { inner.apply_block(x, y, k); }
  tovik::numeric::krylov::WideResidual residual_wide(std::span<const T> b, std::span<const T> x) const override {
    ++measures;
    return inner.residual_wide(b, x);
  }
  tovik::numeric::krylov::WideResidual rounding_bound(std::span<const T> b, std::span<const T> x) const override {
    ++measures;
    return inner.rounding_bound(b, x);
  }
  tovik::numeric::krylov::WideResidual residual_compensated(std::span<const T> b,
                                                            std::span<const T> x) const override {
    ++measures;
    return inner.residual_compensated(b, x);
  }
};

enum class Method { Cocg, Cocr };

template <class T, class P>
tovik::Result<KrylovResult<T>> run(Method m, const LinearOperator<T>& op, std::span<const T> b, const P& pre,
                                   const KrylovSettings& s) {
  return m == Method::Cocg ? cocg<T>(op, b, pre, s) : cocr<T>(op, b, pre, s);
}

template <class T>
Dense<T> small(std::initializer_list<std::initializer_list<double>> rows) {
  Dense<T> d(rows.size());
  std::size_t i = 0;
  for (auto row : rows) {
    std::size_t j = 0;
    for (double v : row) d(i, j++) = make<T>(v);
    ++i;
  }
  return d;
}

}  // namespace

template <class T>
class ShortRecurrence : public ::testing::Test {};
TYPED_TEST_SUITE(ShortRecurrence, ScalarTypes);

// A shifted Helmholtz-type grid, complex symmetric for the complex types
// (an absorbing imaginary shift) and symmetric positive definite for the real
// ones, solved by both methods with no preconditioner, Jacobi and an exact
// factorization; the true residual confirms the recurrence's.
TYPED_TEST(ShortRecurrence, ConvergesOnSymmetricSystems) {
  using T = TypeParam;
  const Dense<T> d = tovik::is_complex_v<T> ? helmholtz<T>(8, 0.6, 0.4) : helmholtz<T>(8, -0.2, 0.0);
  const auto lower = to_symmetric(d);
  const auto op = as_operator(lower);
  const auto b = random_vector<T>(d.n, 31);
  const auto ref = dense_solve(d, std::span<const T>(b));
  const double tol = tol_for<T>();
  for (Method m : {Method::Cocg, Method::Cocr}) {
    const char* name = m == Method::Cocg ? "cocg" : "cocr";
    auto check = [&](const tovik::Result<KrylovResult<T>>& r, const char* pre, std::size_t max_iters) {
      ASSERT_TRUE(r) << name << "/" << pre;
      EXPECT_TRUE(r->converged) << name << "/" << pre;
      EXPECT_EQ(r->stop, StopReason::Converged) << name << "/" << pre;
      EXPECT_LE(r->final_res, tol) << name << "/" << pre;
      EXPECT_LE(r->iters, max_iters) << name << "/" << pre;
      EXPECT_LE(true_relres<T>(d, r->x, b), 20 * tol) << name << "/" << pre;
      double err = 0, nrm = 0;
      for (std::size_t i = 0; i < d.n; ++i) {
        err = std::max(err, tovik::modulus(widen(r->x[i]) - ref[i]));
        nrm = std::max(nrm, tovik::modulus(ref[i]));
      }
      EXPECT_LE(err, 1e3 * tol * nrm) << name << "/" << pre;
    };
    const CountingIdentity id;
    const CountingOperator<T> counted(op);
    auto plain = run<T>(m, counted, b, id, settings(tol, 500));
    check(plain, "none", 500);
    // Converging at step k: COCG applies M k times and A k times; COCR k + 1 of each;
    // A once more for the true residual that confirms the convergence, and
    // one pass over A for the end measure (|A| |x|, or the whole residual in
    // double for a single-precision T).
    const std::size_t extra = m == Method::Cocr ? 1 : 0;
    EXPECT_EQ(id.applications, plain->iters + extra) << name;
    EXPECT_EQ(counted.applications, plain->iters + extra + 1) << name;
    EXPECT_EQ(counted.measures, 1u) << name;
    const Jacobi<T> jacobi(d);
    check(run<T>(m, op, b, jacobi, settings(tol, 500)), "jacobi", 500);
    if constexpr (!std::is_same_v<tovik::RealOf<T>, float>) {
      const DenseLuFactor<T> lu(d);
      check(run<T>(m, op, b, lu, settings(tol, 500)), "exact", 1);
    }
  }
}

// The cases where the unconjugated forms vanish, and the budget edge cases.
TEST(ShortRecurrence, BreakdownTable) {
  using C = cplx<double>;
  const std::vector<C> b{C(1, 0), C(0, 1)};  // b^T b = 0
  struct Case {
    Method method;
    Dense<C> a;
    std::vector<C> b;
    double tol;
    std::size_t maxit;
    std::size_t iters;
    double final_res;
    StopReason stop;
  };
  const std::vector<Case> cases{
      {Method::Cocg, small<C>({{1, 0}, {0, 1}}), b, 1e-8, 5, 0, 1.0, StopReason::Breakdown},  // sigma = 0
      {Method::Cocg, small<C>({{1, 0}, {0, 2}}), b, 1e-8, 5, 1, 1.0, StopReason::Breakdown},  // rho = 0
      {Method::Cocg, small<C>({{1, 0}, {0, 2}}), b, 1e-8, 1, 1, 1.0, StopReason::MaxIter},
      {Method::Cocr, small<C>({{1, 0}, {0, 1}}), b, 1e-8, 5, 0, 1.0, StopReason::Breakdown},
      // The x = 0 it breaks down on meets a tol above 1: the end measure shows it.
      {Method::Cocr, small<C>({{1, 0}, {0, 1}}), b, 1e9, 5, 0, 1.0, StopReason::Converged},
      {Method::Cocr, small<C>({{0, 1}, {1, 0}}), {C(1), C(0)}, 1e-8, 5, 1, 1.0, StopReason::Breakdown},
      {Method::Cocr, small<C>({{0, 1}, {1, 0}}), {C(1), C(0)}, 1e-8, 1, 1, 1.0, StopReason::MaxIter},
      {Method::Cocr, small<C>({{0, 1}, {1, 0}}), {C(1), C(0)}, 1.0, 5, 1, 1.0, StopReason::Converged},
      {Method::Cocg, small<C>({{2, 1}, {1, 3}}), {C(1), C(2)}, 1e-8, 0, 0, 1.0, StopReason::MaxIter},
      {Method::Cocr, small<C>({{2, 1}, {1, 3}}), {C(1), C(2)}, 1e-8, 0, 0, 1.0, StopReason::MaxIter},
      {Method::Cocg, small<C>({{2, 1}, {1, 3}}), {C(1), C(2)}, -1.0, 4, 4, -1, StopReason::MaxIter},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    const auto lower = to_symmetric(k.a);
    const auto op = as_operator(lower);
    auto r = run<C>(k.method, op, k.b, NoPreconditioner{}, settings(k.tol, k.maxit));
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(r->iters, k.iters) << c;
    if (k.final_res >= 0) {
      EXPECT_EQ(r->final_res, k.final_res) << c;
    }
    EXPECT_EQ(r->stop, k.stop) << c;
    EXPECT_EQ(r->converged, k.stop == StopReason::Converged) << c;
    if (k.iters == 0 || k.final_res == 1.0) {
      for (const C& v : r->x) EXPECT_TRUE(v == C(0)) << c;
    }
  }
}

TYPED_TEST(ShortRecurrence, EdgeCasesAndErrors) {
  using T = TypeParam;
  const Dense<T> d = helmholtz<T>(3, 0.0, 0.0);
  const auto lower = to_symmetric(d);
  const auto op = as_operator(lower);
  const std::size_t n = d.n;
  const auto b = random_vector<T>(n, 5);
  for (Method m : {Method::Cocg, Method::Cocr}) {
    // Zero b (either sign) and n = 0: converged at once, nothing applied.
    const CountingIdentity id;
    const std::vector<T> zero_b(n, make<T>(-0.0));
    auto z = run<T>(m, op, std::span<const T>(zero_b), id, settings(1e-8, 10));
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->converged && z->iters == 0 && z->final_res == 0.0 && z->x.size() == n);
    EXPECT_EQ(id.applications, 0u);
    tovik::CscMatrix<T> empty;
    empty.col_ptr.assign(1, 0);
    const auto eop = as_operator(empty);
    auto e = run<T>(m, eop, std::span<const T>(), id, settings(1e-8, 10));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->converged && e->x.empty());

    // Wrong length: nothing applied.
    auto bad = run<T>(m, op, std::span<const T>(b).first(n - 1), id, settings(1e-8, 10));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), TovikError::dimension_mismatch(n, n - 1));
    EXPECT_EQ(id.applications, 0u);

    // maxit 0 still applies the preconditioner once, and reports its failure.
    auto m0 = run<T>(m, op, std::span<const T>(b), id, settings(1e-8, 0));
    ASSERT_TRUE(m0);
    EXPECT_EQ(id.applications, 1u);
    EXPECT_EQ(m0->stop, StopReason::MaxIter);
    EXPECT_EQ(m0->final_res, 1.0);
    DenseLuFactor<T> refusing(d);
    refusing.refuse(true);
    auto refused = run<T>(m, op, std::span<const T>(b), refusing, settings(1e-8, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid input: the last refactorization failed; refactor before solving");
    // A failure in a later step discards the iterate.
    DenseLuFactor<T> later(helmholtz<T>(3, 0.5, 0.0));
    later.fail_from(3);
    auto failed = run<T>(m, op, std::span<const T>(b), later, settings(1e-30, 50));
    ASSERT_FALSE(failed);
    // A factor of another dimension fails at the set-up application.
    const DenseLuFactor<T> other(helmholtz<T>(2, 0.0, 0.0));
    auto mismatch = run<T>(m, op, std::span<const T>(b), other, settings(1e-8, 0));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), TovikError::dimension_mismatch(4, 9));

    // NaN in b: never converged, and the run ends at once (MaxIter without budget).
    std::vector<T> nan_b = b;
    nan_b[0] = make<T>(std::nan(""));
    CountingIdentity counted;
    auto nan_run = run<T>(m, op, std::span<const T>(nan_b), counted, settings(1e-8, 6));
    ASSERT_TRUE(nan_run);
    EXPECT_EQ(nan_run->stop, StopReason::Breakdown);
    EXPECT_EQ(nan_run->iters, 0u);
    EXPECT_EQ(counted.applications, 0u);
    EXPECT_TRUE(std::isnan(nan_run->final_res));
    for (const T& v : nan_run->x) EXPECT_TRUE(v == T(0));
    auto nan_none = run<T>(m, op, std::span<const T>(nan_b), NoPreconditioner{}, settings(1e-8, 0));
    ASSERT_TRUE(nan_none);
    EXPECT_EQ(nan_none->stop, StopReason::MaxIter);
  }
}

TEST(ShortRecurrence, IdentityConvergesInOneStep) {
  Dense<double> d(3);
  for (std::size_t i = 0; i < 3; ++i) d(i, i) = 1;
  const auto lower = to_symmetric(d);
  const auto op = as_operator(lower);
  const std::vector<double> b{1, -2, 3};
  for (Method m : {Method::Cocg, Method::Cocr}) {
    auto r = run<double>(m, op, b, NoPreconditioner{}, settings(1e-8, 10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 1u);
    EXPECT_TRUE(r->converged);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->x[i], b[i], 1e-15);
  }
}
