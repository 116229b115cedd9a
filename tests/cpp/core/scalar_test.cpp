#include "scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "scalar_types.hpp"

namespace {

using tovik::cplx;

template <class R>
bool same_bits(cplx<R> a, cplx<R> b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The textbook quotient with nothing rescaled, in R.
template <class R>
cplx<R> textbook(cplx<R> a, cplx<R> b) {
  const R d = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

// The exact quotient rounded from long double, whose exponent range holds
// every square of a double.
template <class R>
cplx<long double> reference(cplx<R> a, cplx<R> b) {
  const long double ar = a.re, ai = a.im, br = b.re, bi = b.im;
  const long double d = br * br + bi * bi;
  return {(ar * br + ai * bi) / d, (ai * br - ar * bi) / d};
}

// Distance from the reference in units of R's epsilon times the modulus of
// the reference (results below R's normal range are compared absolutely,
// against the smallest normal).
template <class R>
double error_in_eps(cplx<R> q, cplx<long double> ref) {
  const long double scale = std::max<long double>(std::hypot(ref.re, ref.im), std::numeric_limits<R>::min());
  const long double e = std::hypot(static_cast<long double>(q.re) - ref.re, static_cast<long double>(q.im) - ref.im);
  return static_cast<double>(e / scale / std::numeric_limits<R>::epsilon());
}

// Magnitudes from deep in the subnormals to just below the overflow limit.
template <class R>
std::vector<R> magnitudes() {
  using L = std::numeric_limits<R>;
  std::vector<R> m{L::denorm_min() * 8, L::min() / 1024, L::min(), std::sqrt(L::min()) / 4, std::sqrt(L::min()) * 3,
                   R(1e-3),           R(1),           R(7.5), std::sqrt(L::max()) / 3, std::sqrt(L::max()) * 5,
                   L::max() / 16,     L::max() / 2};
  if constexpr (std::is_same_v<R, double>) {
    m.push_back(1e-170);
    m.push_back(1e-300);
  } else {
    m.push_back(1e-25f);
    m.push_back(1e-40f);
  }
  return m;
}

// quick_modulus against modulus across the whole range, for parts in every
// direction: within an ulp of double, and exactly modulus' value where a
// part is zero, not finite, or the squares leave double's normal range.
TEST(QuickModulus, WithinAnUlpOfModulusAcrossTheRange) {
  const auto check = [](auto v) {
    const double want = tovik::modulus(v), got = tovik::quick_modulus(v);
    if (!std::isfinite(want) || want == 0.0) {
      EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << v.re << " " << v.im;
      return;
    }
    EXPECT_LE(std::fabs(got - want), std::nextafter(want, 2 * want) - want) << v.re << " " << v.im;
  };
  const auto sweep = [&](auto one) {
    using R = decltype(one);
    using C = cplx<R>;
    using L = std::numeric_limits<R>;
    const C dirs[] = {C(1, 0), C(0, 1), C(R(0.6), R(-0.8)), C(-1, R(1e-3)), C(R(-0.25), R(-0.75)), C(3, 4)};
    for (R m : magnitudes<R>())
      for (C d : dirs) check(C(d.re * m, d.im * m));
    for (R special : {L::infinity(), -L::infinity(), L::quiet_NaN(), R(0), -R(0)}) {
      check(C(special, R(1)));
      check(C(R(1), special));
      check(C(special, L::infinity()));
    }
  };
  sweep(0.0);
  sweep(0.0f);
}

template <class R>
class ComplexDivision : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ComplexDivision, RealTypes);

// Every quotient and reciprocal of operands across the whole range is within
// a few units of the long-double reference whenever that is a normal number
// of R, and the textbook bits wherever its denominator is normal and its
// result finite.
TYPED_TEST(ComplexDivision, MatchesTheLongDoubleReferenceAcrossTheRange) {
  using R = TypeParam;
  using C = cplx<R>;
  using L = std::numeric_limits<R>;
  const std::vector<R> mags = magnitudes<R>();
  const C dirs[] = {C(1, 0), C(0, 1), C(R(0.6), R(-0.8)), C(-1, R(1e-3)), C(R(-0.25), R(-0.75))};
  std::size_t scaled = 0;
  for (R mb : mags)
    for (C db : dirs) {
      const C b(db.re * mb, db.im * mb);
      if (tovik::is_zero(b)) continue;
      // The reciprocal, against 1/b.
      const C r = tovik::reciprocal(b);
      const auto rref = reference(C(1), b);
      const R d = b.re * b.re + b.im * b.im;
      const bool normal = d >= L::min() && d <= L::max();
      if (normal) {
        const C plain(b.re / d, -b.im / d);
        EXPECT_TRUE(same_bits(r, plain)) << "1/" << b.re << "+" << b.im << "i";
      }
      const long double rmod = std::hypot(rref.re, rref.im);
      if (rmod >= L::min() && rmod <= L::max()) {
        EXPECT_LE(error_in_eps(r, rref), 4.0) << "1/(" << b.re << ", " << b.im << ")";
      }
      for (R ma : mags)
        for (C da : dirs) {
          const C a(da.re * ma, da.im * ma);
          const C q = a / b;
          EXPECT_TRUE(same_bits(q, tovik::quotient(a, b)));
          const C t = textbook(a, b);
          const bool kept = normal && tovik::is_finite(t);
          if (kept) {
            EXPECT_TRUE(same_bits(q, t)) << "textbook bits lost";
          } else {
            ++scaled;
          }
          // The kept textbook form loses digits only where its numerator's
          // products fall below the normal range.
          const bool products_normal = static_cast<long double>(ma) * mb >= L::min() / L::epsilon();
          const auto ref = reference(a, b);
          const long double qmod = std::hypot(ref.re, ref.im);
          if ((products_normal || !kept) && qmod >= L::min() && qmod <= L::max() / 2) {
            EXPECT_LE(error_in_eps(q, ref), 8.0) << "(" << a.re << ", " << a.im << ") / (" << b.re << ", " << b.im
                                                 << ")";
          }
          if (qmod > static_cast<long double>(L::max()) * 2) {
            EXPECT_FALSE(tovik::is_finite(q));
          }
        }
    }
  EXPECT_GT(scaled, 100u);  // the table reaches the rescaled branch
}

// The reproducer of the fault: a pivot whose square underflows.
TYPED_TEST(ComplexDivision, TinyAndHugePivots) {
  using R = TypeParam;
  using C = cplx<R>;
  const R tiny = std::is_same_v<R, double> ? R(1e-170) : R(1e-25);
  const R huge = std::numeric_limits<R>::max() / 4;
  for (R p : {tiny, huge}) {
    const C b(p, p);
    const C one = b / b;
    EXPECT_EQ(one.re, R(1));
    EXPECT_EQ(one.im, R(0));
    const C inv = tovik::reciprocal(b);
    EXPECT_TRUE(tovik::is_finite(inv));
    const C back = inv * b;
    EXPECT_NEAR(back.re, 1, 4 * std::numeric_limits<R>::epsilon());
    EXPECT_NEAR(back.im, 0, 4 * std::numeric_limits<R>::epsilon());
  }
}

// Zero and non-finite divisors give what the textbook form gives; real
// types are untouched.
TYPED_TEST(ComplexDivision, ZeroAndNonFiniteDivisors) {
  using R = TypeParam;
  using C = cplx<R>;
  const R inf = std::numeric_limits<R>::infinity(), nan = std::numeric_limits<R>::quiet_NaN();
  for (C b : {C(0, 0), C(inf, 0), C(nan, 1), C(1, inf)}) {
    const C a(1, 2);
    const C q = a / b, t = textbook(a, b);
    EXPECT_EQ(std::isnan(q.re), std::isnan(t.re));
    EXPECT_EQ(std::isnan(q.im), std::isnan(t.im));
    EXPECT_FALSE(tovik::is_finite(q));
  }
  EXPECT_EQ(tovik::reciprocal(R(4)), R(0.25));
  EXPECT_FALSE(tovik::is_finite(tovik::reciprocal(C(0, 0))));
}

template <class T>
class ScalarHelpers : public ::testing::Test {};
TYPED_TEST_SUITE(ScalarHelpers, tovik_test::ScalarTypes);

TYPED_TEST(ScalarHelpers, ExactZeroAndSquaredModulus) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  EXPECT_TRUE(tovik::is_zero(T(0)));
  EXPECT_TRUE(tovik::is_zero(T(-R(0))));
  EXPECT_FALSE(tovik::is_zero(T(std::numeric_limits<R>::denorm_min())));
  EXPECT_FALSE(tovik::is_zero(T(std::numeric_limits<R>::quiet_NaN())));
  EXPECT_EQ(tovik::squared_modulus_wide(tovik::make_scalar<T>(R(3), R(4))), tovik::is_complex_v<T> ? 25.0 : 9.0);
  // Widened before squaring: a float part of 1e30 squares to 1e60 in double.
  if constexpr (std::is_same_v<R, float>) {
    EXPECT_TRUE(std::isfinite(tovik::squared_modulus_wide(T(1e30f))));
  }
}

}  // namespace
