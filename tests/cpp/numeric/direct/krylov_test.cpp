// A KLU handle serving the Krylov layer: as GMRES preconditioner through the
// direct adapters (each application one counted solve), and as the
// single-precision factor of MixedPrecision for double-precision data.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/refine/refine.hpp"

namespace {

using namespace direct_test;
using tovik::TovikError;
using tovik::numeric::krylov::Factorization;
using tovik::numeric::krylov::GeneralOperator;
using tovik::numeric::krylov::gmres;
using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::MixedPrecision;
using tovik::numeric::krylov::Preconditioner;
using tovik::numeric::refine::GeneralRefineOperator;

static_assert(Preconditioner<MixedPrecision<KluSolver<float>>, double>);
static_assert(Factorization<MixedPrecision<KluSolver<cplx<float>>>, cplx<double>>);

template <class T>
class KluKrylov : public ::testing::Test {};
TYPED_TEST_SUITE(KluKrylov, ScalarTypes);

// The matrix with every stored value moved by up to 2 percent: a nearby
// matrix whose factor preconditions the original well but not exactly.
template <Scalar T>
GeneralCsc<T> perturbed(GeneralCsc<T> a, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  for (auto& v : a.values) v = v * from_c<T>(C(1.0 + u(rng), 0.0));
  return a;
}

template <Scalar T>
double relres(const GeneralCsc<T>& a, std::span<const T> x, std::span<const T> b) {
  std::vector<C> r(a.n);
  for (std::size_t i = 0; i < a.n; ++i) r[i] = to_c(b[i]);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) r[a.row_idx[p]] -= to_c(a.values[p]) * to_c(x[j]);
  double rr = 0, bb = 0;
  for (std::size_t i = 0; i < a.n; ++i) {
    rr += r[i].re * r[i].re + r[i].im * r[i].im;
    const C bi = to_c(b[i]);
    bb += bi.re * bi.re + bi.im * bi.im;
  }
  return std::sqrt(rr / bb);
}

TYPED_TEST(KluKrylov, GmresPreconditionedByKluHandle) {
  using T = TypeParam;
  const bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const auto a = to_csc<T>(circuit(80, 5, tovik::is_complex_v<T>, true).a);
  const auto h = klu_factor(perturbed(a, 9));
  const GeneralOperator<T> op(a);
  const auto b = random_rhs<T>(a.n, 3);
  KrylovSettings s;
  s.tol = single ? 1e-5 : 1e-11;
  const auto res = gmres(op, std::span<const T>(b), h, s);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_TRUE(res->converged);
  EXPECT_GT(res->iters, 1u);
  EXPECT_LT(relres(a, std::span<const T>(res->x), std::span<const T>(b)), single ? 1e-4 : 1e-10);
  // One counted solve of one right-hand side per basis step.
  const auto solves = h.diagnostics().solves;
  EXPECT_EQ(solves.calls, res->iters);
  EXPECT_EQ(solves.rhs, res->iters);

  // A preconditioner of another dimension fails at its first application.
  const auto other = to_csc<T>(circuit(20, 6, tovik::is_complex_v<T>, true).a);
  const auto small = klu_factor(other);
  const auto bad = gmres(op, std::span<const T>(b), small, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TovikError::dimension_mismatch(other.n, a.n));
  EXPECT_EQ(small.diagnostics().solves.calls, 0u);
}

template <class T>
class MixedKlu : public ::testing::Test {};
using DoubleTypes = ::testing::Types<double, cplx<double>>;
TYPED_TEST_SUITE(MixedKlu, DoubleTypes);

TYPED_TEST(MixedKlu, SingleFactorServesDoubleData) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const auto a = to_csc<T>(circuit(60, 12, tovik::is_complex_v<T>).a);
  const std::size_t n = a.n;
  const MixedPrecision<KluSolver<S>> mp(klu_factor(a.demoted()));
  const GeneralRefineOperator<T> op(a);
  const auto b = random_rhs<T>(n, 8);

  const auto x = mp.solve(b);
  ASSERT_TRUE(x);
  const double plain = relres(a, std::span<const T>(*x), std::span<const T>(b));
  EXPECT_LT(plain, 1e-3);
  EXPECT_GT(plain, 1e-12);  // single-precision accuracy only

  for (const bool componentwise : {false, true}) {
    const auto before = mp.diagnostics().solves;
    const auto refined = mp.solve_refined(op, b, {6, 0.0, componentwise});
    ASSERT_TRUE(refined) << refined.error().to_string();
    const auto& [xr, report] = *refined;
    EXPECT_EQ(report.steps, 6u);
    EXPECT_LT(report.backward_error, 1e-15);
    EXPECT_LT(relres(a, std::span<const T>(xr), std::span<const T>(b)), 1e-12);
    // The low factor counts the refined solve as one call of one right-hand
    // side with its corrections as refinement steps, as for its own.
    const auto after = mp.diagnostics().solves;
    EXPECT_EQ(after.calls - before.calls, 1u);
    EXPECT_EQ(after.rhs - before.rhs, 1u);
    EXPECT_EQ(after.refine_steps - before.refine_steps, report.steps);
  }

  // Lengths: the low factor's check; an operator of another dimension.
  EXPECT_EQ(mp.solve_refined(op, std::span<const T>(b).first(n - 1), {2, 0.0, false}).error(),
            TovikError::dimension_mismatch(n, n - 1));
  auto smaller = a;
  smaller.n = n - 1;
  smaller.col_ptr.pop_back();
  EXPECT_EQ(mp.solve_refined(GeneralRefineOperator<T>(smaller), b, {2, 0.0, false}).error(),
            TovikError::dimension_mismatch(n, n - 1));

  // As GMRES preconditioner, the iteration stays in double precision.
  KrylovSettings s;
  s.tol = 1e-12;
  const auto res = gmres(GeneralOperator<T>(a), std::span<const T>(b), mp, s);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_TRUE(res->converged);
  EXPECT_LT(relres(a, std::span<const T>(res->x), std::span<const T>(b)), 1e-11);

  // Transposed and block solves through the single factor.
  const auto xt = mp.solve_transpose(b);
  ASSERT_TRUE(xt);
  EXPECT_LT(backward_error(a, std::vector<T>(xt->begin(), xt->end()), b, true), 1e-6);
  std::vector<T> blk(b.begin(), b.end());
  blk.insert(blk.end(), b.begin(), b.end());
  std::vector<T> z(2 * n + 1, T(7.0));
  ASSERT_TRUE(mp.apply_block(blk, z, 2, n));
  EXPECT_TRUE(std::equal(x->begin(), x->end(), z.begin()));
  EXPECT_TRUE(std::equal(x->begin(), x->end(), z.begin() + n));
  EXPECT_EQ(z[2 * n], T(7.0));
}

}  // namespace
