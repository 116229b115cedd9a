// Iterative refinement: the matrices' magnitude products, backward errors
// improving on an ill-conditioned matrix through the KLU handle, the stopping
// rules, and iterates with infinite or NaN entries.

#include "numeric/refine/refine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "numeric/direct.hpp"
#include "numeric/direct/helpers.hpp"
#include "numeric/refine/gmres.hpp"

namespace {

using namespace direct_test;
using tovik::CscMatrix;
using tovik::TovikError;
using tovik::numeric::refine::GeneralRefineOperator;
using tovik::numeric::refine::RefineReport;
using tovik::numeric::refine::RefineSettings;
using tovik::numeric::refine::SymmetricRefineOperator;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <class T>
class RefineTyped : public ::testing::Test {};
TYPED_TEST_SUITE(RefineTyped, ScalarTypes);

template <Scalar T>
T val(double re, double im = 0.0) {
  return from_c<T>(C(re, im));
}

// The general 2x2 [[3+4i, 0], [1, -2]] (real types: [[3, 0], [1, -2]]).
template <Scalar T>
GeneralCsc<T> two_by_two() {
  GeneralCsc<T> g;
  g.n = 2;
  g.col_ptr = {0, 2, 3};
  g.row_idx = {0, 1, 1};
  g.values = {val<T>(3, 4), val<T>(1), val<T>(-2)};
  return g;
}

// The symmetric 2x2 [[1, -2], [-2, 3]], lower-stored.
template <Scalar T>
CscMatrix<T> two_by_two_symmetric() {
  CscMatrix<T> s;
  s.n = 2;
  s.col_ptr = {0, 2, 3};
  s.row_idx = {0, 1, 1};
  s.values = {val<T>(1), val<T>(-2), val<T>(3)};
  return s;
}

// A = D1 B D2 with random sparse B and diagonal scalings spanning 10^(+-span):
// badly scaled and ill-conditioned.
Entries graded(std::size_t n, std::uint64_t seed, bool complex_values, double span) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> d1(n), d2(n);
  for (auto& v : d1) v = std::pow(10.0, span * u(rng));
  for (auto& v : d2) v = std::pow(10.0, span * u(rng));
  Entries e;
  e.n = n;
  std::bernoulli_distribution keep(0.3);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (i == j || keep(rng)) {
        const double s = d1[i] * d2[j];
        e.set(i, j, C(u(rng) * s, complex_values ? u(rng) * s : 0.0));
      }
  return e;
}

// A correction that returns the given vectors in turn and counts its calls.
template <Scalar T>
struct Scripted {
  std::vector<std::vector<T>> steps;
  std::size_t calls = 0;
  tovik::Result<Vec<T>> operator()(std::span<const T>) {
    const auto& s = steps.at(calls++);
    return Vec<T>(s.begin(), s.end());
  }
};

TYPED_TEST(RefineTyped, ImprovesBackwardErrorOnIllConditionedMatrix) {
  using T = TypeParam;
  const double eps = std::is_same_v<tovik::RealOf<T>, float> ? 6e-8 : 1.2e-16;
  for (std::uint64_t seed : {3u, 4u}) {
    const auto a = to_csc<T>(graded(40, seed, tovik::is_complex_v<T>, 2.0));
    const auto h = klu_factor(a);
    const GeneralRefineOperator<T> op(a);
    const auto b = random_rhs<T>(a.n, seed);
    for (const bool componentwise : {false, true}) {
      const auto first = h.solve_refined(op, b, {0, 0.0, componentwise});
      const auto refined = h.solve_refined(op, b, {3, 0.0, componentwise});
      ASSERT_TRUE(first && refined);
      const double before = first->second.backward_error, after = refined->second.backward_error;
      EXPECT_LT(after, before / 10) << "componentwise " << componentwise << " seed " << seed;
      if (componentwise) {
        EXPECT_LT(after, 10 * eps);
      }
      EXPECT_TRUE(refined->second.reached == (after <= 0.0));
      // The report's measure is that of the returned iterate: re-measured with no step.
      std::vector<T> copy(refined->first.begin(), refined->first.end());
      Scripted<T> none;
      const auto again = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(copy),
                                                                 RefineSettings{0, 0.0, componentwise}, none);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->backward_error, after);
    }
  }
}

TYPED_TEST(RefineTyped, MagnitudeProductsOfBothMatrixTypes) {
  using T = TypeParam;
  // Lower-stored a00 = 1, a10 = -2, a11 = 3 on x = (1, -1): |A||x| = (3, 5).
  const CscMatrix<T> s = two_by_two_symmetric<T>();
  ASSERT_TRUE(s.validate());
  const std::vector<T> x = {val<T>(1), val<T>(-1)};
  std::vector<double> y(2, nan);
  SymmetricRefineOperator<T>(s).apply_abs(x, y);
  EXPECT_EQ(y, (std::vector<double>{3, 5}));

  // General 2x2 [[3+4i, 0], [1, -2]] on x = (1, 1): complex moduli by hypot.
  const GeneralCsc<T> g = two_by_two<T>();
  ASSERT_TRUE(g.validate());
  GeneralRefineOperator<T>(g).apply_abs(std::vector<T>{val<T>(1), val<T>(1)}, y);
  EXPECT_EQ(y, (std::vector<double>{tovik::is_complex_v<T> ? 5.0 : 3.0, 3.0}));

  CscMatrix<T> empty;
  empty.col_ptr = {0};
  std::vector<double> none;
  SymmetricRefineOperator<T>(empty).apply_abs(std::vector<T>{}, none);
}

// The transpose operator of [[3+4i, 0], [1, -2]] (never conjugated): A^T x
// and |A^T| |x| against the products written out.
TYPED_TEST(RefineTyped, TransposeOperatorProducts) {
  using T = TypeParam;
  const GeneralCsc<T> g = two_by_two<T>();
  ASSERT_TRUE(g.validate());
  const auto op = tovik::numeric::refine::as_transpose_refine_operator(g);
  const std::vector<T> x = {val<T>(1), val<T>(2)};
  std::vector<T> y(2);
  op.apply(x, y);
  // A^T = [[3+4i, 1], [0, -2]]: (3+4i + 2, -4).
  EXPECT_EQ(y[0], val<T>(5, tovik::is_complex_v<T> ? 4 : 0));
  EXPECT_EQ(y[1], val<T>(-4));
  std::vector<double> m(2, nan);
  op.apply_abs(x, m);
  EXPECT_EQ(m, (std::vector<double>{(tovik::is_complex_v<T> ? 5.0 : 3.0) + 2.0, 4.0}));
}

// The products in double of all three operators keep the digits a vector
// holds beyond single precision: [[3+4i, 0], [1, -2]] (and its lower-stored
// symmetric twin [[1, -2], [-2, 3]]) on x = (1 + 2^-30, -1 + 2^-40), every
// product and sum exact in double.
TYPED_TEST(RefineTyped, WideProductsKeepTheDigitsBeyondSinglePrecision) {
  using T = TypeParam;
  using W = tovik::WideOf<T>;
  const GeneralCsc<T> g = two_by_two<T>();
  ASSERT_TRUE(g.validate());
  const CscMatrix<T> s = two_by_two_symmetric<T>();
  ASSERT_TRUE(s.validate());
  const double x0 = 1 + 0x1p-30, x1 = -1 + 0x1p-40;
  const std::vector<W> x = {val<W>(x0), val<W>(x1)};
  std::vector<W> y(2);
  // The imaginary parts count for the complex types only.
  GeneralRefineOperator<T>(g).apply_wide(x, y);
  EXPECT_EQ(y[0], val<W>(3 * x0, 4 * x0));
  EXPECT_EQ(y[1], val<W>(x0 - 2 * x1));
  tovik::numeric::refine::as_transpose_refine_operator(g).apply_wide(x, y);
  EXPECT_EQ(y[0], val<W>(3 * x0 + x1, 4 * x0));
  EXPECT_EQ(y[1], val<W>(-2 * x1));
  SymmetricRefineOperator<T>(s).apply_wide(x, y);
  EXPECT_EQ(y[0], val<W>(x0 - 2 * x1));
  EXPECT_EQ(y[1], val<W>(-2 * x0 + 3 * x1));
}

// Both products in one call equal the two taken apart, bit for bit, for the
// general and transpose operators (one pass each), on a circuit matrix and a
// random x.
TYPED_TEST(RefineTyped, BothProductsMatchTheSeparateOnes) {
  using T = TypeParam;
  const GeneralCsc<T> g = to_csc<T>(circuit(120, 7, tovik::is_complex_v<T>).a);
  const std::vector<T> x = random_rhs<T>(g.n, 3);
  auto check = [&](const tovik::numeric::refine::RefineOperator<T>& op) {
    std::vector<T> y(g.n), y2(g.n, val<T>(7));
    std::vector<double> m(g.n), m2(g.n, nan);
    op.apply(x, y);
    op.apply_abs(x, m);
    op.apply_both(x, y2, m2);
    EXPECT_EQ(0, std::memcmp(y.data(), y2.data(), sizeof(T) * g.n));
    EXPECT_EQ(0, std::memcmp(m.data(), m2.data(), sizeof(double) * g.n));
  };
  check(GeneralRefineOperator<T>(g));
  check(tovik::numeric::refine::as_transpose_refine_operator(g));
}

// A checked solve through a face whose solve is off by a constant factor
// (corrections contract the error by 1e-3 each):
// refinement brings every column to the target; a wrong solve with no
// correction ends in the error naming the backward error reached; a solution
// that is not finite from a finite right-hand side, even scaled, is refused.
TEST(Refine, CheckedSolveRefinesEachColumnOrFails) {
  using T = double;
  GeneralCsc<T> a;
  a.n = 2;
  a.col_ptr = {0, 1, 2};
  a.row_idx = {0, 1};
  a.values = {2.0, 4.0};
  const auto op = tovik::numeric::refine::as_refine_operator(a);
  struct Face {
    double factor;  // the solve returns factor * A^-1 b
    tovik::Result<tovik::Vec<T>> solve(std::span<const T> b) const { return solve_many(b, 1); }
    tovik::Result<tovik::Vec<T>> solve_transpose(std::span<const T> b) const { return solve_many(b, 1); }
    tovik::Result<tovik::Vec<T>> solve_many(std::span<const T> b, std::size_t) const {
      tovik::Vec<T> x(b.size());
      for (std::size_t i = 0; i < b.size(); ++i) x[i] = factor * b[i] / (i % 2 == 0 ? 2.0 : 4.0);
      return x;
    }
  };
  tovik::SolveCounter counter;
  const std::vector<T> b = {2.0, 4.0, 4.0, 8.0};
  for (const bool many : {false, true}) {
    const std::size_t nrhs = many ? 2 : 1;
    const Face near{1.001};
    auto fix = [&](std::span<const T> r) { return near.solve_many(r, 1); };
    auto r = tovik::numeric::direct::solve_checked<T>(near, op, std::span<const T>(b).first(2 * nrhs), nrhs, many,
                                                      false, 0, &counter, fix);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->second.reached);
    EXPECT_LE(r->second.backward_error, tovik::numeric::direct::check_figures<T>().target);
    EXPECT_NEAR(r->first[1], 1.0, 1e-12);
  }
  const Face wrong{-1.0};
  // No correction at all: neither plain steps nor GMRES built on them can help.
  auto bad = [&](std::span<const T> r) { return tovik::Result<tovik::Vec<T>>(tovik::Vec<T>(r.size(), 0.0)); };
  auto r = tovik::numeric::direct::solve_checked<T>(wrong, op, std::span<const T>(b).first(2), 1, false, false, 0,
                                                    &counter, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TovikError::Kind::Inaccurate);
  EXPECT_EQ(r.error().to_string().rfind("solve: the sparse backward error reached is 1 after ", 0), 0u)
      << r.error().to_string();
  const tovik::SolveTotals t = counter.snapshot();
  EXPECT_EQ(t.checked, 3u);
  EXPECT_EQ(t.backward_error, 1.0);
  const Face overflow{inf};
  auto same = [&](std::span<const T> rr) { return overflow.solve_many(rr, 1); };
  auto o = tovik::numeric::direct::solve_checked<T>(overflow, op, std::span<const T>(b).first(2), 1, false, false, 0,
                                                    nullptr, same);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().kind(), TovikError::Kind::Inaccurate);
  EXPECT_EQ(o.error().to_string(),
            "solve: the solution overflows float64 inside the factors, even with the right-hand side scaled down by "
            "2^768");
}

// The 2x2 diagonal matrix diag(2, 4) with b = (2, 4): the exact solution is (1, 1).
template <Scalar T>
GeneralCsc<T> diag24() {
  GeneralCsc<T> a;
  a.n = 2;
  a.col_ptr = {0, 1, 2};
  a.row_idx = {0, 1};
  a.values = {val<T>(2), val<T>(4)};
  return a;
}

struct Case {
  const char* name;
  std::vector<double> x0;  // first iterate (real parts)
  std::vector<std::vector<double>> corrections;
  RefineSettings settings;
  std::size_t steps;      // corrections applied
  std::vector<double> x;  // returned iterate
  double backward_error;
  bool reached;
};

TYPED_TEST(RefineTyped, StoppingRulesAndNonFiniteIterates) {
  using T = TypeParam;
  const auto a = diag24<T>();
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {val<T>(2), val<T>(4)};
  // Normwise on diag(2, 4): anorm 4, ||b|| 4; x = (0.5, 1) has r = (1, 0) and measures 1 / (4 + 4) = 0.125.
  const std::vector<Case> cases = {
      {"exact first iterate stops at once", {1, 1}, {}, {5, 0.0, false}, 0, {1, 1}, 0.0, true},
      {"max_steps 0 measures once", {0.5, 1}, {}, {0, 0.0, false}, 0, {0.5, 1}, 0.125, false},
      {"target 0 applies every step",
       {0.5, 1},
       {{0.25, 0}, {0.125, 0}},
       {2, 0.0, false},
       2,
       {0.875, 1},
       0.03125,
       false},
      {"target reached stops early", {0.5, 1}, {{0.5, 0}, {9, 9}}, {2, 1e-3, false}, 1, {1, 1}, 0.0, true},
      {"negative target never stops early", {1, 1}, {{0, 0}}, {1, -1.0, false}, 1, {1, 1}, 0.0, false},
      {"NaN target never stops early", {1, 1}, {{0, 0}}, {1, nan, false}, 1, {1, 1}, 0.0, false},
      {"worse correction keeps the earlier iterate", {0.5, 1}, {{-2, 0}}, {1, 0.0, false}, 1, {0.5, 1}, 0.125, false},
      // x1 = (0.75, 1) measures 0.5 / 8; x2 = (-4.25, 1) measures 10.5 / 21.
      {"worse second step keeps the first step's iterate",
       {0.5, 1},
       {{0.25, 0}, {-5, 0}},
       {2, 0.0, false},
       2,
       {0.75, 1},
       0.0625,
       false},
      // An all-NaN iterate once measured 0 and was returned; it now measures +infinity.
      {"NaN iterate never kept over a finite one", {0.5, 1}, {{nan, nan}}, {1, 0.0, false}, 1, {0.5, 1}, 0.125, false},
      {"NaN iterate never kept, componentwise", {0.5, 1}, {{nan, nan}}, {1, 0.0, true}, 1, {0.5, 1}, 1.0 / 3.0, false},
      {"infinite iterate never kept", {0.5, 1}, {{inf, 0}}, {1, 0.0, false}, 1, {0.5, 1}, 0.125, false},
      // x += d never makes a non-finite entry finite again; the target is not consulted meanwhile.
      {"infinite first iterate: target not consulted", {inf, 1}, {{0, 0}}, {1, 1.0, false}, 1, {inf, 1}, inf, false},
      {"NaN first iterate measures +infinity", {nan, nan}, {}, {0, 1.0, true}, 0, {nan, nan}, inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> x;
    for (double v : c.x0) x.push_back(val<T>(v));
    Scripted<T> correction;
    for (const auto& s : c.corrections) {
      std::vector<T> d;
      for (double v : s) d.push_back(val<T>(v));
      correction.steps.push_back(d);
    }
    const auto r = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(x), c.settings, correction);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->steps, c.steps);
    EXPECT_EQ(correction.calls, c.steps);
    EXPECT_EQ(r->reached, c.reached);
    EXPECT_EQ(r->backward_error, c.backward_error);
    for (std::size_t i = 0; i < 2; ++i) {
      const C got = to_c(x[i]);
      if (std::isnan(c.x[i]))
        EXPECT_TRUE(std::isnan(got.re));
      else
        EXPECT_EQ(got.re, c.x[i]) << i;
    }
  }
}

TEST(Refine, ComplexEntryWithOverflowingModulusIsNotFinite) {
  using T = cplx<double>;
  GeneralCsc<T> a;
  a.n = 1;
  a.col_ptr = {0, 1};
  a.row_idx = {0};
  a.values = {T(1e-300, 0)};
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {T(1.0, 0)};
  std::vector<T> x = {T(1.5e308, 1.5e308)};  // parts finite, modulus overflows
  Scripted<T> none;
  const auto r = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(x), {0, 1.0, false}, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->backward_error, inf);
  EXPECT_FALSE(r->reached);
}

TYPED_TEST(RefineTyped, MeasuresOfZeroRowsAndEmptySystems) {
  using T = TypeParam;
  const auto a = diag24<T>();
  const GeneralRefineOperator<T> op(a);
  Scripted<T> none;
  // b = 0 and x = 0: normwise t = 0 measures 0; componentwise no row counts.
  for (const bool cw : {false, true}) {
    std::vector<T> x(2, val<T>(0));
    const auto r =
        tovik::numeric::refine::refine_in_place(op, std::vector<T>(2, val<T>(0)), std::span<T>(x), {3, 0.0, cw}, none);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backward_error, 0.0);
    EXPECT_TRUE(r->reached);
    EXPECT_EQ(r->steps, 0u);
  }
  // Componentwise: a row with |b_i| + (|A||x|)_i = 0 or NaN does not count.
  {
    std::vector<T> x = {val<T>(0.5), val<T>(0)};
    const std::vector<T> b = {val<T>(2), val<T>(0)};
    const auto r = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(x), {0, 0.0, true}, none);
    EXPECT_EQ(r->backward_error, 1.0 / 3.0);  // row 0: |2 - 1| / (2 + 1)
    std::vector<T> y = {val<T>(0.5), val<T>(1)};
    const std::vector<T> bn = {val<T>(2), val<T>(nan)};
    const auto rn = tovik::numeric::refine::refine_in_place(op, bn, std::span<T>(y), {0, 0.0, true}, none);
    EXPECT_EQ(rn->backward_error, 1.0 / 3.0);
  }
  // n = 0.
  GeneralCsc<T> empty;
  empty.col_ptr = {0};
  const GeneralRefineOperator<T> eop(empty);
  for (const bool cw : {false, true}) {
    std::vector<T> x;
    const auto r = tovik::numeric::refine::refine_in_place(eop, std::vector<T>{}, std::span<T>(x), {2, 0.0, cw}, none);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backward_error, 0.0);
    EXPECT_TRUE(r->reached);
    EXPECT_EQ(r->steps, 0u);
  }
}

// x (and b) times 2^k.
template <Scalar T>
std::vector<T> pow2_times(const std::vector<T>& v, int k) {
  std::vector<T> out;
  for (const T& e : v) out.push_back(tovik::times_pow2(e, k));
  return out;
}

// The 3x3 matrix of the magnitude table, and a correction solving with it
// exactly (elimination in double, rounded to T), linear in its input.
Entries magnitude_matrix(bool complex_values) {
  Entries e;
  e.n = 3;
  const double im = complex_values ? 0.5 : 0.0;
  e.set(0, 0, C(4, im));
  e.set(1, 0, C(1e-3, 0));
  e.set(0, 1, C(-1, 0));
  e.set(1, 1, C(3, -im));
  e.set(2, 1, C(7, 0));
  e.set(0, 2, C(0.5, 0));
  e.set(1, 2, C(-2, im));
  e.set(2, 2, C(100, 0));
  return e;
}
template <Scalar T>
Vec<T> dense_solve(const Entries& e, std::span<const T> r) {
  C m[3][4];
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const auto it = e.at.find({j, i});
      m[i][j] = it == e.at.end() ? C(0, 0) : it->second;
    }
    m[i][3] = to_c(r[i]);
  }
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = k + 1; i < 3; ++i) {
      const C f = m[i][k] / m[k][k];
      for (std::size_t j = k; j < 4; ++j) m[i][j] = m[i][j] - f * m[k][j];
    }
  Vec<T> x(3);
  for (std::size_t i = 3; i-- > 0;) {
    C acc = m[i][3];
    for (std::size_t j = i + 1; j < 3; ++j) acc = acc - m[i][j] * to_c(x[j]);
    x[i] = from_c<T>(acc / m[i][i]);
  }
  return x;
}

// The backward errors of an iterate are the same at every power-of-two
// magnitude of x and b where those stay normal numbers: bit for bit in the
// middle of the range, where nothing is scaled, and towards both ends, where
// the products under- or overflow unless the residual is formed scaled. A
// refined iterate scales with them, bit for bit where its corrections are
// normal numbers too.
TYPED_TEST(RefineTyped, MeasuresAgreeAtEveryMagnitude) {
  using T = TypeParam;
  constexpr bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const Entries e = magnitude_matrix(tovik::is_complex_v<T>);
  const auto a = to_csc<T>(e);
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> x0 = {val<T>(1, 0.25), val<T>(-2), val<T>(0.25, -1)};
  const std::vector<T> b0 = {val<T>(1), val<T>(2, 1), val<T>(-3)};
  // x and b stay normal at every k; the products of the smallest entry of A
  // leave the normal range at the first and last two.
  const std::vector<int> ks = single ? std::vector<int>{-120, -117, -60, 0, 60, 118, 124}
                                     : std::vector<int>{-1016, -1012, -600, 0, 600, 1012, 1020};
  Scripted<T> none;
  double cw0 = 0, nw0 = 0;
  std::vector<T> refined0;
  for (const int k : ks) {
    SCOPED_TRACE(k);
    const std::vector<T> b = pow2_times(b0, k), x = pow2_times(x0, k);
    const double cw = tovik::numeric::refine::measure_componentwise<T>(op, b, x);
    std::vector<T> xn = x;
    const auto nw = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(xn), {0, 0.0, false}, none);
    std::vector<T> xc = x;
    auto exact = [&](std::span<const T> r) { return tovik::Result<Vec<T>>(dense_solve<T>(e, r)); };
    const auto rc = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(xc), {2, 0.0, true}, exact);
    ASSERT_TRUE(nw && rc);
    EXPECT_TRUE(tovik::numeric::refine::all_finite<T>(xc));
    if (k == 0) {
      cw0 = cw;
      nw0 = nw->backward_error;
      refined0 = xc;
      EXPECT_GT(cw0, 0.1);
      EXPECT_GT(nw0, 0.01);
      EXPECT_LT(rc->backward_error, single ? 1e-6 : 1e-15);
    }
  }
  for (const int k : ks) {
    SCOPED_TRACE(k);
    const std::vector<T> b = pow2_times(b0, k), x = pow2_times(x0, k);
    EXPECT_EQ(tovik::numeric::refine::measure_componentwise<T>(op, b, x), cw0);
    std::vector<T> xn = x;
    EXPECT_EQ(tovik::numeric::refine::refine_in_place(op, b, std::span<T>(xn), {0, 0.0, false}, none)->backward_error,
              nw0);
    std::vector<T> xc = x;
    auto exact = [&](std::span<const T> r) { return tovik::Result<Vec<T>>(dense_solve<T>(e, r)); };
    ASSERT_TRUE(tovik::numeric::refine::refine_in_place(op, b, std::span<T>(xc), {2, 0.0, true}, exact));
    // Corrections far below an iterate near the bottom of the range are
    // subnormal numbers there: only above it does the iterate keep every bit.
    if (k > tovik::numeric::refine::residual_bottom<T>()) {
      EXPECT_EQ(xc, pow2_times(refined0, k));
    }
  }
  // A subnormal x and b: measured on their scaled values, whatever digits
  // they kept, never a ratio lost to underflow.
  const int deep = single ? -140 : -1060;
  const double sub = tovik::numeric::refine::measure_componentwise<T>(op, pow2_times(b0, deep), pow2_times(x0, deep));
  EXPECT_GT(sub, 0.5 * cw0);
  EXPECT_LT(sub, 2 * cw0);
}

// A matrix whose entries are all subnormal with a solution of normal size:
// the residual is formed on x raised only as far as it stays finite, where
// the products are normal numbers again, so the measure is that of the
// matrix at 1 (never 0 from a residual that overflowed, nor from products
// lost to underflow): bit for bit with real values; a complex entry's
// modulus, taken of the subnormal entry, keeps only the digits its spacing
// allows.
TYPED_TEST(RefineTyped, MeasureOfSubnormalMatrixWithNormalSolution) {
  using T = TypeParam;
  constexpr bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const double im = tovik::is_complex_v<T> ? 0.5 : 0.0;
  // Entries of a few bits: exact at every scale below.
  Entries e;
  e.n = 3;
  e.set(0, 0, C(4, im));
  e.set(1, 0, C(1, 0));
  e.set(0, 1, C(-1, 0));
  e.set(1, 1, C(3, -im));
  e.set(2, 1, C(7, 0));
  e.set(0, 2, C(0.5, 0));
  e.set(1, 2, C(-2, im));
  e.set(2, 2, C(100, 0));
  const std::vector<T> x = {val<T>(1, 0.25), val<T>(-2), val<T>(0.25, -1)};
  const std::vector<T> b0 = {val<T>(1), val<T>(2, 1), val<T>(-3)};
  const auto a = to_csc<T>(e);
  for (const bool transpose : {false, true}) {
    SCOPED_TRACE(transpose);
    auto measure = [&](const GeneralCsc<T>& m, const std::vector<T>& b) {
      if (transpose)
        return tovik::numeric::refine::measure_componentwise<T>(tovik::numeric::refine::TransposeRefineOperator<T>(m),
                                                                b, x);
      return tovik::numeric::refine::measure_componentwise<T>(GeneralRefineOperator<T>(m), b, x);
    };
    const double at_one = measure(a, b0);
    EXPECT_GT(at_one, 0.1);
    const std::vector<int> ks =
        single ? std::vector<int>{-100, -128, -136, -140} : std::vector<int>{-1000, -1024, -1060, -1065};
    for (const int k : ks) {
      SCOPED_TRACE(k);
      GeneralCsc<T> ak = a;
      for (T& v : ak.values) v = tovik::times_pow2(v, k);
      if constexpr (tovik::is_complex_v<T>)
        EXPECT_NEAR(measure(ak, pow2_times(b0, k)), at_one, 1e-3 * at_one);
      else
        EXPECT_EQ(measure(ak, pow2_times(b0, k)), at_one);
    }
  }
}

// The sparse measure: A = [[1, 0], [s, 1]] and b = (1, 0) have x = (1, -s)
// with s = 2^-60, so row 1's exact values are tiny against the row's scale.
// An error of the unit roundoff in x_1, which no solve in T can avoid in
// general, is the whole of that row (componentwise ratio near 1), while the
// sparse measure rates it against ||A_1|| ||x||. Rows that are not tiny
// keep the componentwise ratio, and a zero solution of a nonzero b measures 1.
TYPED_TEST(RefineTyped, SparseMeasureRatesTinyRowsAgainstTheRowScale) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  const double s = 0x1p-60, u = std::numeric_limits<R>::epsilon() / 2;
  GeneralCsc<T> a;
  a.n = 2;
  a.col_ptr = {0, 2, 3};
  a.row_idx = {0, 1, 1};
  a.values = {val<T>(1), val<T>(s), val<T>(1)};
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {val<T>(1), val<T>(0)};
  struct Case {
    const char* what;
    double x0, x1;
    double componentwise_above, sparse_at_most, sparse_at_least;
  };
  for (const Case& c :
       {Case{"unit roundoff in the tiny row", 1, -s + 4 * u, 0.5, 8 * u, 0}, Case{"exact", 1, -s, -1, 0, 0},
        Case{"a row that is not tiny", 1 + 0x1p-10, -s, 0x1p-12, 0x1p-10, 0x1p-12}, Case{"zero", 0, 0, 0.5, 1, 1}}) {
    SCOPED_TRACE(c.what);
    const std::vector<T> x = {val<T>(c.x0), val<T>(c.x1)};
    EXPECT_GT(tovik::numeric::refine::measure_componentwise<T>(op, b, x), c.componentwise_above);
    const double sparse = tovik::numeric::refine::measure_sparse<T>(op, b, x);
    EXPECT_LE(sparse, c.sparse_at_most);
    EXPECT_GE(sparse, c.sparse_at_least);
  }
  // Columns far apart, A = [[1, 2^-100], [1, -2^-100]] with b = (1, 0): x =
  // (1/2, 2^99). Against the largest column times the largest entry of x
  // every row would be tiny and any x would pass; with the columns brought
  // together the rows are not tiny, and an x_1 off by half is measured as
  // the componentwise ratio.
  {
    GeneralCsc<T> g;
    g.n = 2;
    g.col_ptr = {0, 2, 4};
    g.row_idx = {0, 1, 0, 1};
    g.values = {val<T>(1), val<T>(1), val<T>(0x1p-100), val<T>(-0x1p-100)};
    const GeneralRefineOperator<T> gop(g);
    const std::vector<T> off = {val<T>(0.5), val<T>(0x1p98)};
    EXPECT_DOUBLE_EQ(tovik::numeric::refine::measure_sparse<T>(gop, b, off),
                     tovik::numeric::refine::measure_componentwise<T>(gop, b, off));
    EXPECT_GT(tovik::numeric::refine::measure_sparse<T>(gop, b, off), 0.1);
    const std::vector<T> exact = {val<T>(0.5), val<T>(0x1p99)};
    EXPECT_EQ(tovik::numeric::refine::measure_sparse<T>(gop, b, exact), 0.0);
  }
  // Refinement under the sparse measure reports it.
  std::vector<T> x = {val<T>(1), val<T>(-s + 4 * u)};
  auto none = [](std::span<const T>) -> tovik::Result<tovik::Vec<T>> { return tovik::Vec<T>(2, T{}); };
  RefineSettings rs{0, 0.0, false};
  rs.sparse = true;
  auto r = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(x), rs, none);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->backward_error, tovik::numeric::refine::measure_sparse<T>(op, b, x));
}

// Rows whose products lie at scales further apart than one scale of T can
// hold: A = diag(2^k, 2^-k), x = (2^p, 2^p (1 + 2^-q)) against b = (2^(p+k),
// 2^(p-k)), 2^p near the bottom of the normal range. Row 0's product is
// normal, row 1's subnormal, where it rounds away its last bits: a residual
// formed at one scale reads 0 for it; taken row by row it is the true
// 2^(p-k-q), a ratio of about 2^-(q+1) (neither row is tiny).
TYPED_TEST(RefineTyped, SparseMeasureTakesRowsFarApartEachAtItsScale) {
  using T = TypeParam;
  constexpr bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const int p = single ? -110 : -1000, k = single ? 20 : 40, q = single ? 20 : 40;
  GeneralCsc<T> a;
  a.n = 2;
  a.col_ptr = {0, 1, 2};
  a.row_idx = {0, 1};
  a.values = {val<T>(std::ldexp(1.0, k)), val<T>(std::ldexp(1.0, -k))};
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {val<T>(std::ldexp(1.0, p + k)), val<T>(std::ldexp(1.0, p - k))};
  const std::vector<T> x = {val<T>(std::ldexp(1.0, p)), val<T>(std::ldexp(1.0 + std::ldexp(1.0, -q), p))};
  const double off = std::ldexp(1.0, -q);
  EXPECT_NEAR(tovik::numeric::refine::measure_sparse<T>(op, b, x), off / (2 + off), 1e-3 * off);
  EXPECT_NEAR(tovik::numeric::refine::measure_both<T>(op, b, x).normwise, std::ldexp(off, -2 * k) / (2 + off),
              1e-3 * std::ldexp(off, -2 * k));
  const std::vector<T> exact = {val<T>(std::ldexp(1.0, p)), val<T>(std::ldexp(1.0, p))};
  EXPECT_EQ(tovik::numeric::refine::measure_sparse<T>(op, b, exact), 0.0);
}

// A = [[a, 0], [t, a]], a = 2^-4, t far down the subnormal range (in single
// precision: its own), and b = (2^p a, 0): x = (2^p, -2^p t / a), and x_1
// underflows to 0. Row 1 keeps only the product t x_0, far below its scale
// ||A_1|| ||x|| = 2^p a; in double that scale, taken at the row's own
// (2^-e, e the exponent of t x_0), lies beyond the range. The row is tiny
// all the same: the sparse measure is about 0, not 1.
TYPED_TEST(RefineTyped, SparseMeasureOfARowWhoseScaleLiesBeyondDoubleAtItsOwn) {
  using T = TypeParam;
  constexpr bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const int t = single ? -140 : -1060, p = single ? -136 : -1026;
  const double im = tovik::is_complex_v<T> ? 1.0 : 0.0;
  GeneralCsc<T> a;
  a.n = 2;
  a.col_ptr = {0, 2, 3};
  a.row_idx = {0, 1, 1};
  a.values = {val<T>(0x1p-4, im * 0x1p-4), val<T>(std::ldexp(1.0, t)), val<T>(0x1p-4, im * 0x1p-4)};
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {val<T>(std::ldexp(0x1p-4, p), im * std::ldexp(0x1p-4, p)), val<T>(0)};
  const std::vector<T> x = {val<T>(std::ldexp(1.0, p)), val<T>(0)};
  const auto scales = tovik::numeric::refine::row_scales<T>(op);
  ASSERT_TRUE(tovik::numeric::refine::products_may_underflow<T>(scales, x));
  EXPECT_LT(tovik::numeric::refine::measures_by_rows<T>(op, b, x, scales).sparse, 0x1p-100);
  EXPECT_LT(tovik::numeric::refine::measure_sparse<T>(op, b, x), 0x1p-100);
  // x_0 off by a part in 2^10: row 0 is not tiny, and says so.
  const std::vector<T> off = {val<T>(std::ldexp(1.0 + 0x1p-10, p)), val<T>(0)};
  EXPECT_NEAR(tovik::numeric::refine::measure_sparse<T>(op, b, off), 0x1p-11, 0x1p-14);
}

// The measure beside underflow takes off the residual that rounding the
// solution's subnormal (or zero) entries to T's spacing h can make, |A| h,
// and nothing for normal entries.
TYPED_TEST(RefineTyped, MeasureBesideUnderflowForgivesOnlySubnormalRounding) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  const R h = std::numeric_limits<R>::denorm_min();
  const auto a = diag24<T>();  // diag(2, 4)
  const GeneralRefineOperator<T> op(a);
  // b = (16h, 3h): x = (8h, 0.75h) exactly, and x_1 rounds to h, a residual
  // of h. The whole system lies at the scale of h, so no row is tiny against
  // the others and the sparse measure is the componentwise one.
  const std::vector<T> b = {tovik::make_scalar<T>(16 * h), tovik::make_scalar<T>(3 * h)};
  struct Case {
    const char* what;
    R x1;           // in units of h
    bool forgiven;  // within the bound beside underflow
  };
  for (const Case& c :
       {Case{"rounded to the spacing", 1, true}, Case{"rounded to zero", 0, true}, Case{"far off", 5, false}}) {
    SCOPED_TRACE(c.what);
    const std::vector<T> x = {tovik::make_scalar<T>(8 * h), tovik::make_scalar<T>(c.x1 * h)};
    EXPECT_GT(tovik::numeric::refine::measure_componentwise<T>(op, b, x), 0.1);
    const double beside = tovik::numeric::refine::measure_beside_underflow<T>(op, b, x);
    if (c.forgiven)
      EXPECT_EQ(beside, 0.0);
    else
      EXPECT_GT(beside, 0.1);
  }
  // A normal entry off by one part in 2^10 is not forgiven.
  const std::vector<T> bn = {val<T>(2), val<T>(4)};
  const std::vector<T> xn = {val<T>(1), val<T>(1 + 0x1p-10)};
  EXPECT_EQ(tovik::numeric::refine::measure_beside_underflow<T>(op, bn, xn),
            tovik::numeric::refine::measure_componentwise<T>(op, bn, xn));
}

// GMRES on the correction equation works on the scaled residual: at the top
// of the range it meets the target as in the middle.
TYPED_TEST(RefineTyped, GmresRefinementAtTheTopOfTheRange) {
  using T = TypeParam;
  constexpr bool single = std::is_same_v<tovik::RealOf<T>, float>;
  const Entries e = magnitude_matrix(tovik::is_complex_v<T>);
  const auto a = to_csc<T>(e);
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b0 = {val<T>(1), val<T>(2, 1), val<T>(-3)};
  // A correction 5% off: GMRES mends what it gets wrong.
  auto rough = [&](std::span<const T> r) {
    Vec<T> d = dense_solve<T>(e, r);
    for (T& v : d) v = v * val<T>(1.05);
    return tovik::Result<Vec<T>>(std::move(d));
  };
  const double target = tovik::numeric::direct::check_figures<T>().target;
  std::vector<T> at0;
  for (const int k : {0, single ? 124 : 1020}) {
    SCOPED_TRACE(k);
    const std::vector<T> b = pow2_times(b0, k);
    std::vector<T> x = pow2_times(std::vector<T>(3, val<T>(0.5)), k);
    const auto r = tovik::numeric::refine::gmres_refine(op, b, std::span<T>(x), {30, 4, target, 0.5}, rough);
    ASSERT_TRUE(r);
    EXPECT_LE(r->backward_error, target);
    EXPECT_TRUE(tovik::numeric::refine::all_finite<T>(x));
    if (k == 0) at0 = x;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(to_c(tovik::times_pow2(x[i], -k)).re, to_c(at0[i]).re, single ? 1e-5 : 1e-13);
  }
}

TYPED_TEST(RefineTyped, FailingCorrectionEndsRefinement) {
  using T = TypeParam;
  const auto a = diag24<T>();
  const GeneralRefineOperator<T> op(a);
  const std::vector<T> b = {val<T>(2), val<T>(4)};
  std::vector<T> x = {val<T>(0.5), val<T>(1)};
  std::size_t calls = 0;
  auto failing = [&](std::span<const T>) -> tovik::Result<Vec<T>> {
    if (++calls == 2) return tovik::fail(TovikError::invalid_input("refused"));
    return Vec<T>{val<T>(0.25), val<T>(0)};
  };
  const auto r = tovik::numeric::refine::refine_in_place(op, b, std::span<T>(x), {5, 0.0, false}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), TovikError::invalid_input("refused").to_string());
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(to_c(x[0]).re, 0.75);  // the iterate being corrected
}

// A graded matrix, its KLU factor and a rough solve of it: each solution
// `by` times the exact one.
template <Scalar T>
struct RoughSolve {
  double by = 0.99;
  GeneralCsc<T> a = to_csc<T>(graded(40, 5, tovik::is_complex_v<T>, 1.0));
  KluSolver<T> h = klu_factor(a);
  tovik::Result<Vec<T>> operator()(std::span<const T> r, std::size_t c) const {
    auto d = h.solve_raw(r, c, false);
    if (d)
      for (T& v : *d) v = v * val<T>(by);
    return d;
  }
};

// A rough solve (corrections 0.99 times the exact ones) refined as a block:
// one block solve a step for the columns still short of the target, each
// column stopped at its target, the verdicts those of the columns refined
// one by one; a set interrupt flag stops the call; a correction that helps
// nothing is refused within one budget the text names.
TYPED_TEST(RefineTyped, BlockRefinementOfCheckedColumns) {
  using T = TypeParam;
  using tovik::numeric::direct::check_figures;
  using tovik::numeric::direct::CheckCall;
  using tovik::numeric::direct::refine_checked;
  const RoughSolve<T> solve;
  const auto& a = solve.a;
  const GeneralRefineOperator<T> op(a);
  constexpr std::size_t k = 4;
  const auto b = random_rhs<T>(k * a.n, 6);
  std::size_t calls = 0, columns = 0;
  auto rough = [&](std::span<const T> r, std::size_t c) {
    ++calls;
    columns += c;
    return solve(r, c);
  };
  auto first = rough(std::span<const T>(b), k);
  ASSERT_TRUE(first);
  calls = columns = 0;
  Vec<T> x = *first;
  const auto r = refine_checked<T>(op, std::span<const T>(b), std::span<T>(x), k, 0, nullptr, rough);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->reached);
  EXPECT_EQ(r->steps, columns);
  EXPECT_LT(calls, columns);  // several columns a solve
  const double target = check_figures<T>().target;
  for (std::size_t j = 0; j < k; ++j) {
    const std::span<const T> bj = std::span<const T>(b).subspan(j * a.n, a.n);
    EXPECT_LE(tovik::numeric::refine::measure_sparse<T>(op, bj, std::span<const T>(x).subspan(j * a.n, a.n)), target);
    // The column on its own: the same verdict, in as many steps.
    Vec<T> xj(first->begin() + static_cast<std::ptrdiff_t>(j * a.n),
              first->begin() + static_cast<std::ptrdiff_t>((j + 1) * a.n));
    const std::size_t before = columns;
    const auto alone = refine_checked<T>(op, bj, std::span<T>(xj), 1, 0, nullptr, rough);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->reached);
    EXPECT_LE(columns - before, r->steps);
  }

  std::atomic<bool> flag{true};
  CheckCall call;
  call.cancel.flags = {&flag, nullptr};
  Vec<T> y = *first;
  const auto stopped =
      refine_checked<T>(op, std::span<const T>(b), std::span<T>(y), k, 0, nullptr, rough, nullptr, {}, call);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), TovikError::Kind::Interrupted);
  EXPECT_EQ(y, *first);  // nothing corrected

  auto useless = [&](std::span<const T> rr, std::size_t) {
    return tovik::Result<Vec<T>>(Vec<T>(rr.size(), val<T>(0)));
  };
  Vec<T> z = *first;
  tovik::SolveCounter counter;
  const auto refused = refine_checked<T>(op, std::span<const T>(b), std::span<T>(z), k, 0, &counter, useless);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  EXPECT_EQ(text.rfind("solve: the sparse backward error reached is ", 0), 0u) << text;
  const std::size_t budget = tovik::numeric::direct::check_budget(check_figures<T>(), k, 0, 0);
  EXPECT_NE(text.find(fmt::format("within a budget of {} solves", budget)), std::string::npos) << text;
  EXPECT_LE(counter.snapshot().refine_steps, budget);
}

// A call that tries several factors shares one budget (CallBudget): the
// first checked solve sets it, each spends at most its own out of what is
// left and is charged for it, and one that finds it spent keeps its
// columns' plain corrections, so that a sound factor still returns its answer.
TYPED_TEST(RefineTyped, ChecksOfOneCallShareItsBudget) {
  using T = TypeParam;
  using tovik::numeric::direct::CallBudget;
  using tovik::numeric::direct::check_figures;
  using tovik::numeric::direct::CheckCall;
  using tovik::numeric::direct::refine_checked;
  const RoughSolve<T> rough;
  const auto& a = rough.a;
  const GeneralRefineOperator<T> op(a);
  constexpr std::size_t k = 2;
  const auto b = random_rhs<T>(k * a.n, 8);
  auto useless = [&](std::span<const T> rr, std::size_t) {
    return tovik::Result<Vec<T>>(Vec<T>(rr.size(), val<T>(0)));
  };
  const auto first = rough(std::span<const T>(b), k);
  ASSERT_TRUE(first);
  const std::size_t own = tovik::numeric::direct::check_budget(check_figures<T>(), k, 0, 0);
  const std::size_t plain = k * check_figures<T>().max_steps;

  CallBudget shared;
  CheckCall call;
  call.shared = &shared;
  tovik::SolveCounter counter;
  Vec<T> x = *first;
  const auto refused =
      refine_checked<T>(op, std::span<const T>(b), std::span<T>(x), k, 0, &counter, useless, nullptr, {}, call);
  ASSERT_FALSE(refused);
  const std::size_t spent = counter.snapshot().refine_steps;
  EXPECT_TRUE(shared.set);
  EXPECT_EQ(shared.budget, tovik::numeric::direct::kChainBudgets * own);
  EXPECT_EQ(shared.used, spent);
  EXPECT_EQ(shared.run.refinement + shared.run.gmres, spent);
  // What it spent (a correction that helps nothing is given up early) is
  // within the call's budget.
  EXPECT_GE(spent, 1u);
  EXPECT_LE(spent, own);

  // Spent: a factor that helps nothing stops after its plain corrections,
  // its text naming the call's budget; the rough factor still gets there.
  shared.used = shared.budget;
  shared.run = {};
  Vec<T> y = *first;
  const auto second =
      refine_checked<T>(op, std::span<const T>(b), std::span<T>(y), k, 0, nullptr, useless, nullptr, {}, call);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find(fmt::format("within a budget of {} solves", shared.budget)),
            std::string::npos)
      << second.error().to_string();
  EXPECT_LE(shared.run.refinement + shared.run.gmres, plain);
  EXPECT_EQ(shared.used, shared.budget + shared.run.refinement + shared.run.gmres);
  Vec<T> z = *first;
  const auto good =
      refine_checked<T>(op, std::span<const T>(b), std::span<T>(z), k, 0, nullptr, rough, nullptr, {}, call);
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_TRUE(good->reached);
}

// A factor that lifted far more pivots than its budget has steps left
// leaves GMRES out in a call that may try other factors (run.held), and
// runs it when that call comes back to it (`whole`). The corrections
// overshoot by 90%: plain ones stall, GMRES meets the target at once.
TYPED_TEST(RefineTyped, GmresOfAFactorLiftedPastItsBudgetComesLast) {
  using T = TypeParam;
  using tovik::numeric::direct::CallBudget;
  using tovik::numeric::direct::CheckCall;
  using tovik::numeric::direct::refine_checked;
  const RoughSolve<T> rough, overshoot{.by = 1.9};
  const GeneralRefineOperator<T> op(rough.a);
  const auto b = random_rhs<T>(rough.a.n, 9);
  const auto first = rough(std::span<const T>(b), 1);
  ASSERT_TRUE(first);
  for (const std::size_t lifted : {std::size_t(0), std::size_t(1) << 40}) {
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "lifted " << lifted << " whole " << whole);
      CallBudget shared;
      shared.whole = whole;
      CheckCall call;
      call.shared = &shared;
      call.lifted = lifted;
      Vec<T> x = *first;
      const auto r =
          refine_checked<T>(op, std::span<const T>(b), std::span<T>(x), 1, 0, nullptr, overshoot, nullptr, {}, call);
      const bool held = lifted > 0 && !whole;
      EXPECT_EQ(shared.run.held, held);
      if (held) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TovikError::Kind::Inaccurate);
        EXPECT_EQ(shared.run.gmres, 0u);
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->reached);
        EXPECT_GT(shared.run.gmres, 0u);
      }
    }
  }
}

}  // namespace
