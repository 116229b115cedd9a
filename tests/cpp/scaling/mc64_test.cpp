#include "scaling/mc64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../../../bench/mtx.hpp"
#include "helpers.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "scalar_types.hpp"

using tovik::cplx;
using tovik::Vec;
using tovik::scaling::compute_matching_general;
using tovik::scaling::compute_symmetric;
using tovik::scaling::Mc64Cache;
using tovik::scaling::NONE;
using tovik::scaling::unsymmetric_scaling;
using namespace scaling_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

template <class T>
struct Matrix {
  std::size_t n = 0;
  std::vector<std::size_t> col_ptr{0}, row_idx;
  std::vector<T> values;
};

// Column-major from a dense row-major table; entries equal to `absent` are not stored.
template <class T>
Matrix<T> from_dense(std::size_t n, const std::vector<double>& dense, double absent = -1) {
  Matrix<T> m;
  m.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = dense[i * n + j];
      if (x == absent) continue;
      m.row_idx.push_back(i);
      m.values.push_back(tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(x)));
    }
    m.col_ptr.push_back(m.row_idx.size());
  }
  return m;
}

template <class T>
Mc64Cache run(const Matrix<T>& m) {
  return compute_matching_general<T>(m.n, m.col_ptr, m.row_idx, m.values);
}

// A value of magnitude `mag` with a random sign (or phase).
template <class T>
T with_magnitude(double mag, std::mt19937_64& rng) {
  using R = tovik::RealOf<T>;
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  if constexpr (tovik::is_complex_v<T>) {
    const double t = angle(rng);
    return T(static_cast<R>(mag * std::cos(t)), static_cast<R>(mag * std::sin(t)));
  } else {
    return static_cast<R>(angle(rng) < 3.14 ? mag : -mag);
  }
}

// Random nonsingular matrix with row and column magnitudes spread over
// 10^-spread .. 10^spread on top of entries in [0.1, 10].
template <class T>
Matrix<T> random_matrix(std::size_t n, double p, double spread, std::mt19937_64& rng) {
  const Pattern pat = random_nonsingular_pattern(n, p, rng);
  std::uniform_real_distribution<double> ex(-spread, spread), base(-1.0, 1.0);
  std::vector<double> rs(n), cs(n);
  for (auto& x : rs) x = ex(rng);
  for (auto& x : cs) x = ex(rng);
  Matrix<T> m;
  m.n = n;
  m.col_ptr.assign(pat.col_ptr.begin(), pat.col_ptr.end());
  m.row_idx.assign(pat.row_idx.begin(), pat.row_idx.end());
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e)
      m.values.push_back(with_magnitude<T>(std::pow(10.0, rs[m.row_idx[e]] + cs[j] + base(rng)), rng));
  return m;
}

// Largest scaled magnitude over all entries, and smallest and largest over
// the matched ones.
template <class T>
void expect_scaling_property(const Matrix<T>& m, const Mc64Cache& c, double tol, const char* what) {
  ASSERT_EQ(c.matched, m.n) << what;
  const auto [r, s] = unsymmetric_scaling(c);
  double worst = 0, lo = Inf, hi = 0;
  for (std::size_t j = 0; j < m.n; ++j)
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e) {
      const double x = tovik::modulus(m.values[e]) * r[m.row_idx[e]] * s[j];
      worst = std::max(worst, x);
      if (c.row_of_col[j] == m.row_idx[e]) lo = std::min(lo, x), hi = std::max(hi, x);
    }
  EXPECT_LE(worst, 1 + tol) << what;
  EXPECT_NEAR(lo, 1.0, tol) << what;
  EXPECT_NEAR(hi, 1.0, tol) << what;
}

// Largest product of magnitudes over all perfect matchings, in logs.
template <class T>
double brute_force_max_log_product(const Matrix<T>& m) {
  const std::size_t n = m.n;
  std::vector<double> lg(n * n, -Inf);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e) {
      const double a = tovik::modulus(m.values[e]);
      if (a > 0 && std::isfinite(a)) lg[m.row_idx[e] * n + j] = std::log(a);
    }
  std::vector<std::size_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  double best = -Inf;
  do {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += lg[p[j] * n + j];
    best = std::max(best, s);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

template <class T>
double matched_log_product(const Matrix<T>& m, const Mc64Cache& c) {
  double s = 0;
  for (std::size_t j = 0; j < m.n; ++j)
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e)
      if (c.row_of_col[j] == m.row_idx[e]) s += std::log(tovik::modulus(m.values[e]));
  return s;
}

std::vector<double> v(const Vec<double>& x) { return {x.begin(), x.end()}; }
std::vector<std::size_t> v(const Vec<std::size_t>& x) { return {x.begin(), x.end()}; }

}  // namespace

template <class T>
class Mc64Typed : public ::testing::Test {};
TYPED_TEST_SUITE(Mc64Typed, tovik_test::ScalarTypes);

TYPED_TEST(Mc64Typed, ScaledMatrixHasUnitMatchingAndNothingAboveOne) {
  using T = TypeParam;
  std::mt19937_64 rng(21);
  // Single precision cannot hold the widest spread.
  const double spread = std::is_same_v<tovik::RealOf<T>, float> ? 12.0 : 100.0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial) * 3;
    const auto m = random_matrix<T>(n, 3.0 / static_cast<double>(n), trial % 2 ? spread : 0.0, rng);
    expect_scaling_property(m, run(m), 1e-10, "random");
  }
}

TYPED_TEST(Mc64Typed, MatchingMaximizesTheProduct) {
  using T = TypeParam;
  std::mt19937_64 rng(22);
  for (int trial = 0; trial < 80; ++trial) {
    const std::size_t n = 1 + trial % 7;
    const auto m = random_matrix<T>(n, 0.5, 3.0, rng);
    const Mc64Cache c = run(m);
    ASSERT_EQ(c.matched, n);
    EXPECT_NEAR(matched_log_product(m, c), brute_force_max_log_product(m), 1e-9) << "trial " << trial;
  }
}

// Entries stored one after another often share a magnitude (unit entries,
// repeated coefficients), apart in sign or phase, with zeros and infinities
// (never costs) among them.
TYPED_TEST(Mc64Typed, RunsOfEqualMagnitudesKeepTheMaximumProduct) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double mags[] = {0.5, 1.0, 2.0};
  for (int trial = 0; trial < 80; ++trial) {
    const std::size_t n = 1 + trial % 7;
    auto m = random_matrix<T>(n, 0.6, 0.0, rng);
    double last = 1.0;
    for (auto& x : m.values) {
      const double r = u(rng);
      if (r < 0.06)
        x = tovik::make_scalar<T>(R(0));
      else if (r < 0.1)
        x = tovik::make_scalar<T>(std::numeric_limits<R>::infinity());
      else
        x = with_magnitude<T>(last = r < 0.55 ? last : mags[rng() % 3], rng);
    }
    const Mc64Cache c = run(m);
    const double best = brute_force_max_log_product(m);
    if (!std::isfinite(best)) {
      EXPECT_LT(c.matched, n) << "trial " << trial;
      continue;
    }
    ASSERT_EQ(c.matched, n) << "trial " << trial;
    EXPECT_NEAR(matched_log_product(m, c), best, 1e-6) << "trial " << trial;
  }
}

TYPED_TEST(Mc64Typed, ZeroDiagonalNeedsThePermutation) {
  using T = TypeParam;
  // Explicit zeros on the diagonal; the best product is 4 * 3 * 2 through
  // (1,0), (2,1), (0,2).
  const auto m = from_dense<T>(3, {0, 1, 2,  //
                                   4, 0, 1,  //
                                   1, 3, 0});
  const Mc64Cache c = run(m);
  EXPECT_EQ(c.matched, 3u);
  EXPECT_EQ(v(c.row_of_col), (std::vector<std::size_t>{1, 2, 0}));
  expect_scaling_property(m, c, 1e-12, "zero diagonal");
}

TYPED_TEST(Mc64Typed, StructurallySingularLeavesColumnsUnmatched) {
  using T = TypeParam;
  std::mt19937_64 rng(23);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 2 + trial % 20;
    const Pattern pat = random_pattern(n, 1.2 / static_cast<double>(n), rng);
    Matrix<T> m;
    m.n = n;
    m.col_ptr.assign(pat.col_ptr.begin(), pat.col_ptr.end());
    m.row_idx.assign(pat.row_idx.begin(), pat.row_idx.end());
    for (std::size_t e = 0; e < pat.row_idx.size(); ++e) m.values.push_back(with_magnitude<T>(1.0 + e % 5, rng));
    const Mc64Cache c = run(m);
    EXPECT_EQ(matching_size(pat, c.row_of_col), c.matched);
    EXPECT_EQ(c.matched, kuhn_max_matching(pat));
    const auto [r, s] = unsymmetric_scaling(c);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_TRUE(std::isfinite(s[j]) && s[j] > 0);
      if (c.row_of_col[j] == NONE) {
        EXPECT_EQ(c.v[j], 0.0);
      }
    }
    for (double x : r) EXPECT_TRUE(std::isfinite(x) && x > 0);
  }
}

TYPED_TEST(Mc64Typed, NonFiniteAndZeroValuesAreLeftOut) {
  using T = TypeParam;
  // Column 0: NaN on the diagonal, 2 below; column 1: inf at (0,1), 0 at
  // (1,1), 5 at (2,1); column 2: only NaN and inf.
  const auto m = from_dense<T>(3, {NaN, Inf, NaN,  //
                                   2, 0, -1,       //
                                   -1, 5, Inf});
  const Mc64Cache c = run(m);
  EXPECT_EQ(c.matched, 2u);
  EXPECT_EQ(c.row_of_col[0], 1u);
  EXPECT_EQ(c.row_of_col[1], 2u);
  EXPECT_EQ(c.row_of_col[2], NONE);
  EXPECT_EQ(c.colmax[2], 0.0);
  for (double x : c.u) EXPECT_TRUE(std::isfinite(x));
  for (double x : c.v) EXPECT_TRUE(std::isfinite(x));
  const auto [r, s] = unsymmetric_scaling(c);
  EXPECT_DOUBLE_EQ(s[0], 0.5);
  EXPECT_DOUBLE_EQ(s[1], 0.2);
  EXPECT_EQ(s[2], 1.0);
}

// The solver's own answer from costs made here: logs of the usable
// magnitudes, shifted by their column's largest, unusable entries left out.
template <class T>
Mc64Cache solver_reference(const Matrix<T>& m) {
  tovik::scaling::CostGraph g;
  g.n = m.n;
  g.col_ptr.push_back(0);
  Mc64Cache c;
  c.colmax.assign(m.n, 0.0);
  for (std::size_t j = 0; j < m.n; ++j) {
    double top = -Inf;
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e) {
      const double l = tovik::scaling::log_magnitude(m.values[e]);
      if (!std::isnan(l)) top = std::max(top, l);
    }
    if (std::isfinite(top)) c.colmax[j] = top;
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e) {
      const double l = tovik::scaling::log_magnitude(m.values[e]);
      if (std::isnan(l)) continue;
      g.row_idx.push_back(m.row_idx[e]);
      g.cost.push_back(c.colmax[j] - l);
    }
    g.col_ptr.push_back(g.row_idx.size());
  }
  tovik::scaling::Matching r = tovik::scaling::hungarian_match(g);
  c.row_of_col = std::move(r.row_of_col);
  c.u = std::move(r.u);
  c.v = std::move(r.v);
  c.matched = r.matched;
  return c;
}

// Bit for bit, signs of zeros included.
void expect_same_bits(const Vec<double>& a, const Vec<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t k = 0; k < a.size(); ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k])) << what << " at " << k;
}

// The same matching, duals and column maxima, bit for bit.
void expect_same_result(const Mc64Cache& got, const Mc64Cache& want, const std::string& what) {
  EXPECT_EQ(v(got.row_of_col), v(want.row_of_col)) << what;
  EXPECT_EQ(got.matched, want.matched) << what;
  expect_same_bits(got.u, want.u, what + " u");
  expect_same_bits(got.v, want.v, what + " v");
  expect_same_bits(got.colmax, want.colmax, what + " colmax");
}

// A matrix whose diagonal dominates every column is matched without the
// solver; the result must be the solver's to the last bit, and matrices just
// outside that case (a tie with the diagonal, a missing, zero or infinite
// diagonal, a NaN, a long column) must still get the solver's answer.
TYPED_TEST(Mc64Typed, DominantDiagonalGivesTheSolversMatchingBitForBit) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> mag(0.01, 0.9), diag(1.0, 4.0);
  // The diagonal and random entries below its magnitude, column by column.
  auto make = [&](std::size_t n, double p) {
    std::bernoulli_distribution keep(p);
    Matrix<T> m;
    m.n = n;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = diag(rng);
      for (std::size_t i = 0; i < n; ++i) {
        if (i != j && !keep(rng)) continue;
        m.row_idx.push_back(i);
        m.values.push_back(with_magnitude<T>(i == j ? d : d * mag(rng), rng));
      }
      m.col_ptr.push_back(m.row_idx.size());
    }
    return m;
  };
  auto set = [](Matrix<T>& m, std::size_t i, std::size_t j, T x) {
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e)
      if (m.row_idx[e] == i) m.values[e] = x;
  };
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial) * 7;
    auto m = make(n, 4.0 / static_cast<double>(n));
    std::vector<Matrix<T>> cases{m};
    const std::size_t j = static_cast<std::size_t>(trial) % n;
    for (std::size_t e = m.col_ptr[j]; e < m.col_ptr[j + 1]; ++e) {
      if (m.row_idx[e] == j) continue;
      auto tie = m;  // an off-diagonal entry as large as the diagonal
      for (std::size_t f = m.col_ptr[j]; f < m.col_ptr[j + 1]; ++f)
        if (m.row_idx[f] == j) tie.values[e] = tie.values[f];
      cases.push_back(tie);
      auto nan = m;
      nan.values[e] = tovik::make_scalar<T>(static_cast<R>(NaN));
      cases.push_back(nan);
      auto zero = m;  // a zero off the diagonal is no cost: still dominant
      zero.values[e] = T(0);
      cases.push_back(zero);
      break;
    }
    for (const R bad : {R(0), static_cast<R>(Inf)}) {
      auto d = m;
      set(d, j, j, tovik::make_scalar<T>(bad));
      cases.push_back(d);
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const std::string what = "trial " + std::to_string(trial) + " case " + std::to_string(c);
      expect_same_result(run(cases[c]), solver_reference(cases[c]), what);
    }
  }
  // A long column (over n / 10 entries past n = 50) goes to the solver too:
  // dominant, its answer is still the identity.
  const std::size_t n = 80;
  Matrix<T> arrow;
  arrow.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i != j && i != 0 && j != 0) continue;
      arrow.row_idx.push_back(i);
      arrow.values.push_back(with_magnitude<T>(i == j ? 100.0 : mag(rng), rng));
    }
    arrow.col_ptr.push_back(arrow.row_idx.size());
  }
  expect_same_result(run(arrow), solver_reference(arrow), "arrow");
  // An entry above the diagonal, then a NaN, then a small entry in stored
  // order: the NaN must not hide the larger entry before it.
  Matrix<T> hidden;
  hidden.n = 4;
  const double col0[] = {1.0, 5.0, NaN, 0.1};
  for (std::size_t i = 0; i < 4; ++i) {
    hidden.row_idx.push_back(i);
    hidden.values.push_back(tovik::make_scalar<T>(static_cast<R>(col0[i])));
  }
  hidden.col_ptr.push_back(4);
  for (std::size_t j = 1; j < 4; ++j) {
    hidden.row_idx.push_back(j);
    hidden.values.push_back(tovik::make_scalar<T>(static_cast<R>(2.0)));
    hidden.col_ptr.push_back(hidden.row_idx.size());
  }
  expect_same_result(run(hidden), solver_reference(hidden), "hidden");
}

// Magnitudes drawn from a pool larger than the table that remembers their
// logarithms (so slots are taken over), with zeros and infinities, on a
// matrix small enough for the costs to be made on this thread and on one
// large enough for them to be split: the solver's result, bit for bit.
TYPED_TEST(Mc64Typed, RepeatedMagnitudesGiveTheSolversResultBitForBit) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<double> mag(0.01, 100.0);
  std::vector<double> pool(3000);
  for (double& x : pool) x = mag(rng);
  pool[0] = 0.0;
  pool[1] = std::numeric_limits<double>::infinity();
  for (const std::size_t n : {300, 2500}) {
    auto m = random_matrix<T>(n, 8.0 / static_cast<double>(n), 0.0, rng);
    for (auto& x : m.values) {
      const double p = pool[rng() % (rng() % 4 == 0 ? 20 : pool.size())];
      x = std::isfinite(p) && p > 0.0 ? with_magnitude<T>(p, rng) : tovik::make_scalar<T>(static_cast<R>(p));
    }
    expect_same_result(run(m), solver_reference(m), "n " + std::to_string(n));
  }
}

TEST(Mc64, SmallCases) {
  {
    const Mc64Cache c = compute_matching_general<double>(0, std::vector<std::size_t>{0}, {}, {});
    EXPECT_EQ(c.matched, 0u);
    EXPECT_TRUE(c.row_of_col.empty() && c.u.empty() && c.v.empty() && c.colmax.empty());
  }
  {
    const Mc64Cache c = run(from_dense<double>(2, {2, -1, -1, 8}));
    EXPECT_EQ(v(c.row_of_col), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(v(c.u), (std::vector<double>{0, 0}));
    EXPECT_EQ(v(c.v), (std::vector<double>{0, 0}));
    EXPECT_EQ(v(c.colmax), (std::vector<double>{std::log(2.0), std::log(8.0)}));
    const auto [r, s] = unsymmetric_scaling(c);
    EXPECT_EQ(v(r), (std::vector<double>{1, 1}));
    EXPECT_DOUBLE_EQ(s[0], 0.5);
    EXPECT_DOUBLE_EQ(s[1], 0.125);
  }
  {
    const Mc64Cache c = run(from_dense<double>(2, {-1, 3, 5, -1}));
    EXPECT_EQ(v(c.row_of_col), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(c.matched, 2u);
    const auto [r, s] = unsymmetric_scaling(c);
    EXPECT_EQ(v(r), (std::vector<double>{1, 1}));
    EXPECT_DOUBLE_EQ(s[0], 0.2);
    EXPECT_DOUBLE_EQ(s[1], 1.0 / 3.0);
  }
  {
    // Stored zero at (1,1): column 1 has no usable entry.
    const Mc64Cache c = run(from_dense<double>(2, {2, -1, 3, 0}));
    EXPECT_EQ(c.matched, 1u);
    EXPECT_EQ(c.row_of_col[0], 0u);
    EXPECT_EQ(c.row_of_col[1], NONE);
    EXPECT_EQ(c.colmax[1], 0.0);
    EXPECT_EQ(unsymmetric_scaling(c).second[1], 1.0);
  }
  {
    const Mc64Cache c = run(from_dense<double>(1, {1e-310}));
    EXPECT_NEAR(c.colmax[0], std::log(1e-310), 1e-9);
    EXPECT_EQ(c.u[0], 0.0);
    EXPECT_EQ(c.v[0], 0.0);
    EXPECT_EQ(unsymmetric_scaling(c).second[0], std::exp(709.0));
  }
}

TEST(Mc64, GeneralCscEntryPoint) {
  tovik::GeneralCsc<double> a;
  a.n = 2;
  a.col_ptr = {0, 1, 2};
  a.row_idx = {1, 0};
  a.values = {5, 3};
  const Mc64Cache c = compute_matching_general(a);
  EXPECT_EQ(v(c.row_of_col), (std::vector<std::size_t>{1, 0}));
}

TEST(Mc64, SafeExp) {
  using tovik::scaling::safe_exp;
  EXPECT_EQ(safe_exp(0.0), 1.0);
  EXPECT_EQ(safe_exp(1000.0), std::exp(709.0));
  EXPECT_EQ(safe_exp(-1000.0), std::exp(-709.0));
  EXPECT_EQ(safe_exp(NaN), 1.0);
}

namespace {

// Lower triangle from (row, col, value) triplets, rows sorted per column.
tovik::CscMatrix<double> lower(std::size_t n, std::vector<std::tuple<std::size_t, std::size_t, double>> t) {
  std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) {
    return std::get<1>(a) != std::get<1>(b) ? std::get<1>(a) < std::get<1>(b) : std::get<0>(a) < std::get<0>(b);
  });
  tovik::CscMatrix<double> a;
  a.n = n;
  a.col_ptr.assign(n + 1, 0);
  for (const auto& [i, j, x] : t) {
    a.row_idx.push_back(i);
    a.values.push_back(x);
    ++a.col_ptr[j + 1];
  }
  for (std::size_t j = 0; j < n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  return a;
}

}  // namespace

TEST(Mc64Symmetric, SmallCases) {
  EXPECT_TRUE(compute_symmetric(lower(0, {})).empty());
  {
    const auto s = compute_symmetric(lower(2, {{0, 0, 4}, {1, 0, 1}, {1, 1, 9}}));
    EXPECT_DOUBLE_EQ(s[0], 0.5);
    EXPECT_DOUBLE_EQ(s[1], 1.0 / 3.0);
  }
  {
    // Index 1 has no entries: factor 1; the others keep their MC64 factors.
    const auto s = compute_symmetric(lower(3, {{0, 0, 4}, {2, 0, 1}, {2, 2, 16}}));
    EXPECT_DOUBLE_EQ(s[0], 0.5);
    EXPECT_EQ(s[1], 1.0);
    EXPECT_DOUBLE_EQ(s[2], 0.25);
  }
}

TEST(Mc64Symmetric, NonFiniteValuesNeverBecomeCosts) {
  // NaN and inf entries are dropped like zeros: index 1 holds only such
  // entries and gets 1; the rest is scaled as if they were absent.
  const auto s = compute_symmetric(lower(3, {{0, 0, 4}, {1, 0, NaN}, {1, 1, Inf}, {2, 1, NaN}, {2, 2, 9}}));
  EXPECT_DOUBLE_EQ(s[0], 0.5);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_DOUBLE_EQ(s[2], 1.0 / 3.0);
  // An infinite off-diagonal entry next to finite ones does not poison the column.
  const auto t = compute_symmetric(lower(2, {{0, 0, 4}, {1, 0, Inf}, {1, 1, 9}}));
  EXPECT_DOUBLE_EQ(t[0], 0.5);
  EXPECT_DOUBLE_EQ(t[1], 1.0 / 3.0);
}

TEST(Mc64Symmetric, ScaledSymmetricMatrixStaysWithinOne) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> ex(-20, 20), base(-1, 1);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 2 + trial * 2;
    const Pattern pat = random_nonsingular_pattern(n, 2.0 / static_cast<double>(n), rng);
    std::vector<double> d(n);
    for (auto& x : d) x = ex(rng);
    std::vector<std::tuple<std::size_t, std::size_t, double>> t;
    std::vector<std::vector<char>> seen(n, std::vector<char>(n, 0));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = pat.col_ptr[j]; e < pat.col_ptr[j + 1]; ++e) {
        const std::size_t i = std::max(pat.row_idx[e], j), k = std::min(pat.row_idx[e], j);
        if (seen[i][k]) continue;
        seen[i][k] = 1;
        t.emplace_back(i, k, std::pow(10.0, d[i] + d[k] + base(rng)));
      }
    const auto a = lower(n, t);
    const auto s = compute_symmetric(a);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e)
        EXPECT_LE(a.values[e] * s[a.row_idx[e]] * s[j], 1 + 1e-10) << "trial " << trial;
  }
}

TEST(Mc64, RealMatrices) {
  const std::string dir = matrices_dir();
  for (const char* name : {"west0479.mtx", "mahindas.mtx"}) {
    const bench::Csc c = bench::to_csc(bench::read_mtx(dir + "/" + name));
    Matrix<double> m;
    m.n = static_cast<std::size_t>(c.n);
    m.col_ptr.assign(c.col_ptr.begin(), c.col_ptr.end());
    m.row_idx.assign(c.row_idx.begin(), c.row_idx.end());
    m.values.assign(c.re.begin(), c.re.end());
    expect_scaling_property(m, run(m), 1e-10, name);
  }
}

TEST(Mc64, HungarianPhaseIsTimedAtDebugLevel) {
  namespace lg = tovik::logging;
  std::vector<std::string> lines;
  {
    tovik_test::CapturedLog log(lg::LogLevel::Debug);
    run(from_dense<double>(2, {2, 1, 1, 2}));
    lg::set_level(lg::LogLevel::Info);
    run(from_dense<double>(2, {2, 1, 1, 2}));
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("mc64: hungarian: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
}
