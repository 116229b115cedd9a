#include <gtest/gtest.h>

#include <cmath>

#include "helpers.hpp"
#include "numeric/krylov/gmres.hpp"

using namespace krylov_test;
using tovik::numeric::krylov::back_substitute;
using tovik::numeric::krylov::givens_column;

namespace {

// One step j = 0 on a 2 x 1 column (a, b) with g = (gamma, 0).
template <class T>
struct OneStep {
  std::vector<T> H, cs{T(0)}, sn{T(0)}, g;
  double est;
  OneStep(T a, T b, T gamma) : H{a, b}, g{gamma, T(0)} { est = givens_column<T>(H, 1, cs, sn, g, 0); }
};

template <class T>
void expect_near(T got, T want, double tol = 1e-15) {
  EXPECT_LE(tovik::modulus(widen(got) - widen(want)), tol) << tovik::real(got) << "+" << tovik::imag(got) << "i";
}

}  // namespace

TEST(Givens, RealAndComplexRotations) {
  const OneStep<double> r(3, 4, 2);
  expect_near(r.cs[0], 0.6);
  expect_near(r.sn[0], 0.8);
  expect_near(r.H[0], 5.0);
  EXPECT_EQ(r.H[1], 0.0);
  expect_near(r.g[0], 1.2);
  expect_near(r.g[1], -1.6);
  EXPECT_NEAR(r.est, 1.6, 1e-15);

  using C = cplx<double>;
  const OneStep<C> c(C(0, 3), C(4, 0), C(1, 0));
  expect_near(c.cs[0], C(0, 0.6));
  expect_near(c.sn[0], C(0.8, 0));
  expect_near(c.H[0], C(5, 0));
  expect_near(c.g[0], C(0, -0.6));
  expect_near(c.g[1], C(-0.8, 0));
}

TEST(Givens, ZeroCases) {
  using C = cplx<float>;
  const OneStep<C> b0(C(-2, 1), C(0, 0), C(3, 0));  // b = 0: identity rotation, R = a unchanged
  EXPECT_TRUE(b0.cs[0] == C(1, 0) && b0.sn[0] == C(0, 0));
  EXPECT_TRUE(b0.H[0] == C(-2, 1));
  EXPECT_EQ(b0.est, 0.0);
  const OneStep<float> a0(-0.0f, 5.0f, 2.0f);  // a = 0: swap
  EXPECT_EQ(a0.cs[0], 0.0f);
  EXPECT_EQ(a0.sn[0], 1.0f);
  EXPECT_EQ(a0.H[0], 5.0f);
  EXPECT_EQ(a0.g[0], 0.0f);
  EXPECT_EQ(a0.g[1], -2.0f);
  EXPECT_EQ(a0.est, 2.0);
  const OneStep<double> both(0.0, 0.0, 1.0);
  EXPECT_EQ(both.H[0], 0.0);
  EXPECT_EQ(both.est, 0.0);
  const double nan = std::nan("");
  const OneStep<double> nan_b(1.0, nan, 1.0);  // NaN is not zero: the estimate is NaN
  EXPECT_TRUE(std::isnan(nan_b.est));
}

template <class T>
class GivensLeastSquares : public ::testing::Test {};
TYPED_TEST_SUITE(GivensLeastSquares, ScalarTypes);

// After every step the estimate equals min ||beta e1 - H y|| of a direct
// least-squares solve (normal equations in double), and the back
// substitution gives its minimiser.
TYPED_TEST(GivensLeastSquares, MatchesDirectSolve) {
  using T = TypeParam;
  using W = Wide<T>;
  const std::size_t m = 6;
  Lcg rng(17);
  std::vector<T> H((m + 1) * m, T(0));
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i <= j + 1; ++i) H[i * m + j] = rng.value<T>() + (i == j ? make<T>(2) : T(0));
  const std::vector<T> H0 = H;
  const double beta = 1.75;
  std::vector<T> cs(m), sn(m), g(m + 1, T(0)), y(m);
  g[0] = make<T>(beta);
  const double tol = tol_for<T>() * 10;
  for (std::size_t j = 0; j < m; ++j) {
    const double est = givens_column<T>(H, m, cs, sn, g, j);
    const std::size_t k = j + 1;
    // Normal equations (H_k^H H_k) y = H_k^H beta e1 over the first k columns.
    Dense<W> nrm(k);
    std::vector<W> rhs(k);
    for (std::size_t a = 0; a < k; ++a) {
      rhs[a] = tovik::conj(widen(H0[a])) * W(beta);
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = 0; i <= k; ++i)
          nrm(a, c) = nrm(a, c) + tovik::conj(widen(H0[i * m + a])) * widen(H0[i * m + c]);
    }
    DenseLuData<W> lu(nrm);
    lu.solve(rhs.data(), false);
    double res2 = 0;
    for (std::size_t i = 0; i <= k; ++i) {
      W ri = i == 0 ? W(beta) : W(0);
      for (std::size_t c = 0; c < k; ++c) ri = ri - widen(H0[i * m + c]) * rhs[c];
      res2 += tovik::modulus(ri) * tovik::modulus(ri);
    }
    EXPECT_NEAR(est, std::sqrt(res2), tol * beta) << "step " << j;
    back_substitute<T>(H, m, g, y, k);
    for (std::size_t c = 0; c < k; ++c) EXPECT_LE(tovik::modulus(widen(y[c]) - rhs[c]), tol) << "step " << j;
  }
  // R is upper triangular with zeros below the diagonal.
  for (std::size_t j = 0; j < m; ++j) EXPECT_TRUE(H[(j + 1) * m + j] == T(0));
}

TEST(Givens, BackSubstitutionOfOneDirection) {
  const std::vector<double> H{4, 100, 0, 0};
  const std::vector<double> g{2, 9};
  std::vector<double> y{7, 7};
  back_substitute<double>(H, 2, g, y, 1);
  EXPECT_EQ(y[0], 2 * (1.0 / 4));
  EXPECT_EQ(y[1], 7);  // beyond k* nothing is written
}
