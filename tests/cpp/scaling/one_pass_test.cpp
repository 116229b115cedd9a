// The one-pass scaling rule against plain loops written from its definition,
// on a small matrix holding a NaN, an infinity, zeros, a row without
// entries, subnormal and huge magnitudes, in all four scalar types; every
// factor bit for bit.

#include "scaling/one_pass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "scalar_types.hpp"

namespace tovik::scaling {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kDenormMin = std::numeric_limits<double>::denorm_min();

struct Entry {
  std::size_t i, j;
  double re, im;  // im only for complex types
};

// Column by column, rows increasing; index 8 has no entry. Read as a
// general matrix or as the lower triangle of a symmetric one.
const Entry kEntries[] = {
    {0, 0, 4.0, 0.0},   {2, 0, -3.0, 1.0},     {5, 0, kNaN, 0.0},    {1, 1, 0.0, 0.0},
    {3, 1, kInf, 0.0},  {2, 2, 1e-40, 0.0},    {4, 2, 2.5, -0.5},    {3, 3, 1e30, 1e30},
    {4, 4, 7.0, 0.0},   {5, 4, -1e-310, 0.0},  {5, 5, 0.25, 0.0},    {6, 6, 1e-40, 1e-41},
    {7, 7, 1e-310, 0.0},
};
constexpr std::size_t kN = 9;

template <class T>
struct Fixture {
  std::vector<std::size_t> col_ptr = std::vector<std::size_t>(kN + 1, 0);
  std::vector<std::size_t> row_idx;
  std::vector<T> values;
  Fixture() {
    for (const Entry& e : kEntries) {
      row_idx.push_back(e.i);
      values.push_back(make_scalar<T>(static_cast<RealOf<T>>(e.re), static_cast<RealOf<T>>(e.im)));
      ++col_ptr[e.j + 1];
    }
    for (std::size_t j = 0; j < kN; ++j) col_ptr[j + 1] += col_ptr[j];
  }
};

// The magnitude in double: the widened absolute value, or hypot of the
// widened parts.
template <class T>
double magnitude(T x) {
  if constexpr (is_complex_v<T>)
    return std::hypot(static_cast<double>(x.re), static_cast<double>(x.im));
  else
    return std::fabs(static_cast<double>(x));
}

double two_sided(double m) {
  if (m > 0.0) {
    const double x = 1.0 / std::sqrt(m);
    if (x > 0.0 && x < kInf) return x;
  }
  return 1.0;
}

template <class T>
double one_sided(double m) {
  if (m > 0.0 && m < kInf) {
    const double x = 1.0 / m;
    if (std::fabs(static_cast<RealOf<T>>(x)) < std::numeric_limits<RealOf<T>>::infinity()) return x;
    return std::ldexp(1.0, std::numeric_limits<RealOf<T>>::max_exponent - 1);
  }
  return 1.0;
}

bool same_bits(const std::vector<double>& a, const Vec<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

template <class T>
class OnePass : public ::testing::Test {};
TYPED_TEST_SUITE(OnePass, tovik_test::ScalarTypes);

TYPED_TEST(OnePass, SymmetricFactorsAsThePlainLoop) {
  using T = TypeParam;
  const Fixture<T> a;
  std::vector<double> m(kN, 0.0);
  for (std::size_t j = 0; j < kN; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::size_t i = a.row_idx[k];
      const double v = magnitude(a.values[k]);
      if (v > m[i]) m[i] = v;  // a NaN never wins
      if (i != j && v > m[j]) m[j] = v;
    }
  std::vector<double> want(kN);
  for (std::size_t i = 0; i < kN; ++i) want[i] = two_sided(m[i]);
  const Vec<double> got = one_pass_symmetric<T>(kN, a.col_ptr, a.row_idx, a.values);
  EXPECT_TRUE(same_bits(want, got));
  // Spot checks: the zero-and-infinity row and the empty index get 1, the
  // first index 1/sqrt(4).
  EXPECT_EQ(got[1], 1.0);
  EXPECT_EQ(got[3], 1.0);
  EXPECT_EQ(got[8], 1.0);
  EXPECT_EQ(got[0], 0.5);
}

TYPED_TEST(OnePass, RowAndColumnFactorsAsThePlainLoop) {
  using T = TypeParam;
  const Fixture<T> a;
  std::vector<double> rows(kN, 0.0), cols(kN, 0.0);
  for (std::size_t j = 0; j < kN; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const double v = magnitude(a.values[k]);
      if (v > rows[a.row_idx[k]]) rows[a.row_idx[k]] = v;
      if (v > cols[j]) cols[j] = v;
    }
  // Maxima left over from an earlier use are replaced.
  Vec<double> r(kN, 123.0), c(kN, -1.0);
  row_column_maxima<T>(kN, a.col_ptr, a.row_idx, a.values, r, c);
  EXPECT_TRUE(same_bits(rows, r));
  EXPECT_TRUE(same_bits(cols, c));
  factors_of_maxima<Sides::Two>(r);
  factors_of_maxima<Sides::Two>(c);
  std::vector<double> want_r(kN), want_c(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    want_r[i] = two_sided(rows[i]);
    want_c[i] = two_sided(cols[i]);
  }
  EXPECT_TRUE(same_bits(want_r, r));
  EXPECT_TRUE(same_bits(want_c, c));
}

TYPED_TEST(OnePass, OneSidedRowFactorsAsThePlainLoop) {
  using T = TypeParam;
  const Fixture<T> a;
  std::vector<double> rows(kN, 0.0);
  for (std::size_t k = 0; k < a.values.size(); ++k) {
    const double v = magnitude(a.values[k]);
    if (v > rows[a.row_idx[k]]) rows[a.row_idx[k]] = v;
  }
  std::vector<double> want(kN);
  for (std::size_t i = 0; i < kN; ++i) want[i] = one_sided<T>(rows[i]);
  Vec<double> got(rows.begin(), rows.end());
  factors_of_maxima<Sides::One, T>(got);
  EXPECT_TRUE(same_bits(want, got));
  // Row 6's maximum is subnormal in single precision and row 7's in double
  // (zero in single): a reciprocal that would leave the range gives the
  // range's largest power of two, which brings the row into the normal range.
  if constexpr (std::is_same_v<RealOf<T>, float>) {
    EXPECT_EQ(got[6], 0x1p127);
    EXPECT_EQ(got[7], 1.0);
  } else {
    EXPECT_EQ(got[6], 1.0 / rows[6]);
    EXPECT_EQ(got[7], 0x1p1023);
  }
  EXPECT_GE(static_cast<RealOf<T>>(rows[6] * got[6]), std::numeric_limits<RealOf<T>>::min());
  EXPECT_EQ(got[8], 1.0);
}

// Only matrices whose largest magnitude lies below the smallest normal
// number times 2^(mantissa digits) are moved, to [1, 2) exactly.
TEST(OnePassRange, ExponentOfTinyMatricesAlone) {
  struct Case {
    double m;
    int for_double, for_float;
  };
  const Case cases[] = {
      {1.0, 0, 0},       {1e-30, 0, 0},          {1e-31, 0, 103},        {0x1p-102, 0, 0},
      {0x1p-103, 0, 103}, {1e-42, 0, 140},        {1e-300, 997, 997},     {0x1p-969, 0, 969},
      {0x1p-970, 970, 970}, {1e-320, 1064, 1064}, {kDenormMin, 1074, 1074}, {0.0, 0, 0},
      {kNaN, 0, 0},      {kInf, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range_exponent<double>(c.m), c.for_double) << c.m;
    EXPECT_EQ(range_exponent<cplx<double>>(c.m), c.for_double) << c.m;
    EXPECT_EQ(range_exponent<float>(c.m), c.for_float) << c.m;
    if (c.for_double != 0) {
      const double moved = std::ldexp(c.m, c.for_double);
      EXPECT_TRUE(moved >= 1.0 && moved < 2.0) << c.m;
    }
  }
}

}  // namespace
}  // namespace tovik::scaling
