#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numeric/krylov/recycle.hpp"
#include "scalar_types.hpp"

using namespace tovik;
using namespace tovik::numeric::krylov::recycle;
using tovik::numeric::dense_eig::C128;
using tovik::numeric::dense_eig::RitzPair;

namespace {

template <class T>
T rnd(std::mt19937& g) {
  std::uniform_real_distribution<double> d(-1, 1);
  if constexpr (is_complex_v<T>)
    return T(RealOf<T>(d(g)), RealOf<T>(d(g)));
  else
    return T(d(g));
}

template <class T>
C128 wide(T x) {
  return C128(double(real(x)), double(imag(x)));
}

// (u^H v) in complex128 from widened values.
template <class T>
C128 dotw(const T* u, const T* v, std::size_t n) {
  C128 s{};
  for (std::size_t i = 0; i < n; ++i) s += conj(wide(u[i])) * wide(v[i]);
  return s;
}

template <class T>
double abs2(T x) {
  double re = double(real(x)), im = double(imag(x));
  return re * re + im * im;
}

template <class T>
double eps() {
  return std::is_same_v<RealOf<T>, float> ? 2e-6 : 1e-13;
}

template <class T>
class RecycleHarvest : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(RecycleHarvest, ScalarTypes);

// A dense test operator y = A x, column-major n x n.
template <class T>
void matvec(const std::vector<T>& a, const T* x, T* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    T s{};
    for (std::size_t j = 0; j < n; ++j) s += a[j * n + i] * x[j];
    y[i] = s;
  }
}

TYPED_TEST(RecycleHarvest, OrthonormalizeDropsDependentColumnsAndCarriesTheOthers) {
  using T = TypeParam;
  const std::size_t n = 7, k = 4;
  std::mt19937 g(3);
  std::vector<T> a(n * n);
  for (auto& x : a) x = rnd<T>(g);
  // u0 random, u1 = 2 u0, u2 = 0, u3 random; z = M^-1 u with M = 2 I; c = A z.
  // In single precision the cancellation of u1 leaves rounding noise far above
  // the 1e-12 drop level, so there u1 is zero as well.
  const bool exact_drop = std::is_same_v<RealOf<T>, double>;
  std::vector<T> u(n * k), z(n * k), c(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = rnd<T>(g);
    u[n + i] = exact_drop ? u[i] * T(2) : T(0);
    u[3 * n + i] = rnd<T>(g);
  }
  for (std::size_t i = 0; i < n * k; ++i) z[i] = u[i] * T(0.5);
  for (std::size_t j = 0; j < k; ++j) matvec(a, &z[j * n], &c[j * n], n);
  const std::vector<T> u_in = u;

  std::size_t kept = orthonormalize_recycle<T>(c, z, u, n, k);
  ASSERT_EQ(kept, 2u);
  for (std::size_t p = 0; p < kept; ++p) {
    for (std::size_t q = 0; q < kept; ++q) {
      C128 d = dotw(&c[p * n], &c[q * n], n);
      EXPECT_NEAR(d.re, p == q ? 1.0 : 0.0, eps<T>());
      EXPECT_NEAR(d.im, 0.0, eps<T>());
    }
    // The relations c = A z and z = M^-1 u survive the column operations.
    std::vector<T> az(n);
    matvec(a, &z[p * n], az.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(std::hypot(double(real(az[i] - c[p * n + i])), double(imag(az[i] - c[p * n + i]))), 0.0,
                  20 * eps<T>());
      T d = z[p * n + i] - u[p * n + i] * T(0.5);
      EXPECT_NEAR(double(real(d)), 0.0, 20 * eps<T>());
      EXPECT_NEAR(double(imag(d)), 0.0, 20 * eps<T>());
    }
  }
  // Column 0 is the first input column scaled by one factor in all three blocks.
  T s = u[0] / u_in[0];
  for (std::size_t i = 0; i < n; ++i) {
    T d = u[i] - u_in[i] * s;
    EXPECT_NEAR(double(real(d)), 0.0, eps<T>());
  }
}

TYPED_TEST(RecycleHarvest, HarvestFindsSmallestEigenvectorsOfAFullArnoldiSpace) {
  using T = TypeParam;
  // A = diag(0.01, 0.02, 1, 2, ..., 6): a complete Krylov space makes the
  // harmonic Ritz pairs exact, so the harvest returns span{e0, e1}.
  const std::size_t n = 8, steps = 8, target = 2;
  std::vector<double> diag{0.01, 0.02, 1, 2, 3, 4, 5, 6};
  std::mt19937 g(11);
  std::vector<T> v(n * (steps + 1)), h((steps + 1) * steps);
  T* v0 = &v[0];
  for (std::size_t i = 0; i < n; ++i) v0[i] = rnd<T>(g);
  double nrm = 0;
  for (std::size_t i = 0; i < n; ++i) nrm += abs2(v0[i]);
  for (std::size_t i = 0; i < n; ++i) v0[i] = v0[i] * T(RealOf<T>(1 / std::sqrt(nrm)));
  // Arnoldi with two Gram-Schmidt passes, accumulating H.
  for (std::size_t j = 0; j < steps; ++j) {
    std::vector<T> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = v[j * n + i] * T(RealOf<T>(diag[i]));
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i <= j; ++i) {
        T t{};
        for (std::size_t r = 0; r < n; ++r) t += conj(v[i * n + r]) * w[r];
        h[i * steps + j] += t;
        for (std::size_t r = 0; r < n; ++r) w[r] -= v[i * n + r] * t;
      }
    double a = 0;
    for (T x : w) a += abs2(x);
    a = std::sqrt(a);
    h[(j + 1) * steps + j] = T(RealOf<T>(a));
    if (j + 1 < steps)
      for (std::size_t r = 0; r < n; ++r) v[(j + 1) * n + r] = w[r] * T(RealOf<T>(1 / a));
  }
  auto got = recompute_recycle<T>({}, {}, v, h, {}, n, 0, steps, steps, target);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->count, target);
  ASSERT_EQ(got->vecs.size(), n * target);
  const double tol = std::is_same_v<RealOf<T>, float> ? 1e-3 : 1e-8;
  for (std::size_t c = 0; c < target; ++c) {
    // Orthonormal and inside span{e0, e1}.
    double tail = 0, head = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double m2 = abs2(got->vecs[c * n + i]);
      (i < 2 ? head : tail) += m2;
    }
    EXPECT_NEAR(head, 1.0, tol);
    EXPECT_LT(std::sqrt(tail), tol);
  }
  C128 d = dotw(&got->vecs[0], &got->vecs[n], n);
  EXPECT_LT(std::hypot(d.re, d.im), tol);

  // Never more than the target, and nothing from an empty cycle.
  auto one = recompute_recycle<T>({}, {}, v, h, {}, n, 0, steps, steps, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count, 1u);
  EXPECT_FALSE((recompute_recycle<T>({}, {}, v, h, {}, n, 0, 0, steps, 2)));
}

TYPED_TEST(RecycleHarvest, CombineRitzSplitsConjugatePairsForRealTypes) {
  using T = TypeParam;
  const std::size_t n = 3, p = 2;
  // basis = [e0, e1] padded to three rows.
  std::vector<T> basis{T(1), T(0), T(0), T(0), T(1), T(0)};
  RitzPair up{C128(1, 2), Vec<C128>{C128(0.5, 0.25), C128(-1, 3)}};
  RitzPair down{C128(1, -2), Vec<C128>{C128(0.5, -0.25), C128(-1, -3)}};
  std::vector<RitzPair> pairs{up, down};
  auto one = combine_ritz<T>(basis, n, p, pairs, 1);
  auto two = combine_ritz<T>(basis, n, p, pairs, 2);
  auto only_down = combine_ritz<T>(basis, n, p, std::span<const RitzPair>(&pairs[1], 1), 2);
  ASSERT_EQ(one.size(), n);
  EXPECT_EQ(wide(one[0]), wide(is_complex_v<T> ? T(make_scalar<T>(0.5, 0.25)) : T(0.5)));
  if constexpr (is_complex_v<T>) {
    // Complex types take each pair as it is.
    ASSERT_EQ(two.size(), 2 * n);
    EXPECT_EQ(wide(two[n + 1]), C128(-1, -3));
    EXPECT_EQ(only_down.size(), n);
  } else {
    ASSERT_EQ(two.size(), 2 * n);
    EXPECT_EQ(double(two[1]), -1.0);     // real parts
    EXPECT_EQ(double(two[n + 1]), 3.0);  // imaginary parts
    EXPECT_TRUE(only_down.empty());
  }
}

}  // namespace
