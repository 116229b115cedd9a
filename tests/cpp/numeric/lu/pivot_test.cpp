#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "factor_helpers.hpp"
#include "numeric/pivot_error.hpp"

namespace lu_test {
namespace {

using tovik::cplx;
using tovik::TovikError;
using tovik::numeric::PivotMode;

// A dense matrix from rows (every entry stored, zeros included).
template <class T>
GeneralCsc<T> dense_matrix(const std::vector<std::vector<T>>& rows) {
  GeneralCsc<T> a;
  a.n = rows.size();
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < a.n; ++j) {
    for (std::size_t i = 0; i < a.n; ++i) {
      a.row_idx.push_back(i);
      a.values.push_back(rows[i][j]);
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

template <class T>
GeneralCsc<T> diagonal(const std::vector<T>& d) {
  std::vector<std::vector<T>> rows(d.size(), std::vector<T>(d.size()));
  GeneralCsc<T> a;
  a.n = d.size();
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < a.n; ++j) {
    a.row_idx.push_back(j);
    a.values.push_back(d[j]);
    a.col_ptr.push_back(j + 1);
  }
  return a;
}

SolverSettings unmatched() {
  SolverSettings s;
  s.matching = false;
  return s;
}

template <class T>
T val(double x) {
  return tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(x));
}

template <class T>
class LuPivot : public ::testing::Test {};
TYPED_TEST_SUITE(LuPivot, ScalarTypes);

// Diagonal 1 against off-diagonal 8 in every column (uniform scaling): the
// diagonal stays for threshold 0 and 0.1 (1 >= 0.8), gives way for 0.2 and 1.
TYPED_TEST(LuPivot, Threshold) {
  using T = TypeParam;
  const T o = val<T>(1), e = val<T>(8);
  const auto a = dense_matrix<T>({{o, e, e, e}, {e, o, e, e}, {e, e, o, e}, {e, e, e, o}});
  for (auto [tau, keeps] : {std::pair{0.0, true}, {0.1, true}, {0.2, false}, {1.0, false}}) {
    SolverSettings s = unmatched();
    s.pivot_threshold = tau;
    auto f = factor(a, s);
    ASSERT_TRUE(f.out.has_value());
    const auto& pv = f.out->pivots;
    EXPECT_EQ(pv.row_perm[0] == pv.col_perm[0], keeps) << "tau=" << tau;
    if (tau == 0.0) {
      for (std::size_t p = 0; p < a.n; ++p) EXPECT_EQ(pv.row_perm[p], pv.col_perm[p]);
    }
    EXPECT_LT(reassembly_error(a, *f.out), 100 * unit_roundoff<T>());
  }
}

// Equal magnitudes never displace the diagonal, even with threshold 1.
TYPED_TEST(LuPivot, TiesKeepTheDiagonal) {
  using T = TypeParam;
  const T p = val<T>(1), m = val<T>(-1);
  const auto a = dense_matrix<T>({{p, p, p, p}, {p, m, p, m}, {p, p, m, m}, {p, m, m, p}});
  SolverSettings s = unmatched();
  s.pivot_threshold = 1.0;
  auto f = factor(a, s);
  ASSERT_TRUE(f.out.has_value());
  EXPECT_EQ(f.out->pivots.row_perm[0], f.out->pivots.col_perm[0]);
  EXPECT_LT(reassembly_error(a, *f.out), 100 * unit_roundoff<T>());
}

// diag(4, -4, 0) scales to pivots 1, -1 and 0 (the zero row keeps scale 1).
TYPED_TEST(LuPivot, FloorCases) {
  using T = TypeParam;
  const auto a = diagonal<T>({val<T>(4), val<T>(-4), val<T>(0)});
  struct Case {
    PivotMode mode;
    std::vector<double> pivots;  // per column; empty = rank-deficient
    std::size_t perturbed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {PivotMode::Exact(), {}, 0},
      {PivotMode::Preconditioner(0.0), {}, 0},
      {PivotMode::Preconditioner(-1.0), {}, 0},
      {PivotMode::Preconditioner(nan), {}, 0},
      {PivotMode::Preconditioner(0.5), {1, -1, 0.5}, 1},
      {PivotMode::Preconditioner(1.0), {1, -1, 1}, 1},  // exactly at the floor: left alone
      {PivotMode::Preconditioner(2.0), {2, -2, 2}, 3},
      {PivotMode::ForceAccept(), {1, -1, 0x1p-52}, 1},  // 2^-52 x the largest scaled entry, 1
  };
  for (const auto& c : cases) {
    SolverSettings s = unmatched();
    s.pivot_mode = c.mode;
    auto f = factor(a, s);
    if (c.pivots.empty()) {
      ASSERT_FALSE(f.out.has_value());
      EXPECT_EQ(f.out.error().to_string(),
                tovik::numeric::no_usable_pivot(2, !std::is_same_v<tovik::RealOf<T>, double>).to_string());
      continue;
    }
    ASSERT_TRUE(f.out.has_value()) << f.out.error().to_string();
    EXPECT_EQ(f.out->pivots.perturbed, c.perturbed);
    EXPECT_EQ(f.out->diagnostics.perturbed, c.perturbed);
    auto [l, u] = dense_lu(*f.out);
    for (std::size_t q = 0; q < a.n; ++q) {
      const double want = static_cast<double>(static_cast<tovik::RealOf<T>>(c.pivots[f.out->pivots.col_perm[q]]));
      EXPECT_EQ(u[q][q], std::complex<double>(want)) << "column " << f.out->pivots.col_perm[q];
    }
  }
}

// A complex pivot below the floor keeps its phase and gets the floor's modulus.
TEST(LuPivotComplex, FloorKeepsPhase) {
  using T = cplx<double>;
  const auto a = diagonal<T>({T(3, 4), T(1, 0)});
  SolverSettings s = unmatched();
  s.pivot_mode = PivotMode::Preconditioner(2.0);
  auto f = factor(a, s);
  ASSERT_TRUE(f.out.has_value());
  EXPECT_EQ(f.out->pivots.perturbed, 2u);
  auto [l, u] = dense_lu(*f.out);
  for (std::size_t q = 0; q < 2; ++q) {
    const auto c = f.out->pivots.col_perm[q];
    const std::complex<double> dir = c == 0 ? std::complex<double>(0.6, 0.8) : 1.0;
    EXPECT_NEAR(std::abs(u[q][q]), 2.0, 1e-14);
    EXPECT_NEAR(std::abs(u[q][q] / 2.0 - dir), 0.0, 1e-14);
  }
}

// Two equal columns (dyadic values, so the elimination is exact): exact
// pivoting fails, force-accept lifts the zero pivot.
TYPED_TEST(LuPivot, RankDeficient) {
  using T = TypeParam;
  const T one = val<T>(1), four = val<T>(4);
  const auto a = dense_matrix<T>({{four, four, one}, {one, one, four}, {four, four, four}});
  auto f = factor(a, unmatched());
  ASSERT_FALSE(f.out.has_value());
  EXPECT_EQ(f.out.error().kind(), TovikError::Kind::RankDeficient);
  SolverSettings s = unmatched();
  s.pivot_mode = PivotMode::ForceAccept();
  f = factor(a, s);
  ASSERT_TRUE(f.out.has_value());
  EXPECT_GE(f.out->pivots.perturbed, 1u);
  auto [l, u] = dense_lu(*f.out);
  for (std::size_t q = 0; q < a.n; ++q) EXPECT_TRUE(std::isfinite(std::abs(u[q][q])));
}

// Growth is measured under every pivot mode: the growth matrix (1 on the
// diagonal, -1 below, 1 in the last column) checks its solves unless its
// factor lifted pivots to the caller's floor (a preconditioner).
TYPED_TEST(LuPivot, GrowthIsMeasuredUnderEveryMode) {
  using T = TypeParam;
  const std::size_t n = 40;
  std::vector<std::vector<T>> rows(n, std::vector<T>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) rows[i][j] = val<T>(j == n - 1 || i == j ? 1.0 : j < i ? -1.0 : 0.0);
  const auto a = dense_matrix<T>(rows);
  struct Case {
    PivotMode mode;
    bool checked;
  };
  for (const Case c :
       {Case{PivotMode::Static(), true}, Case{PivotMode::ForceAccept(), true}, Case{PivotMode::Exact(), true},
        Case{PivotMode::Preconditioner(0.0), true}, Case{PivotMode::Preconditioner(2.0), false}}) {
    SolverSettings s = unmatched();
    s.pivot_mode = c.mode;
    auto f = factor(a, s);
    ASSERT_TRUE(f.out.has_value());
    EXPECT_EQ(f.out->pivots.checked, c.checked) << static_cast<int>(c.mode.kind) << " floor " << c.mode.floor;
    EXPECT_EQ(c.mode.watched(f.out->pivots.perturbed), c.checked);
  }
}

// NaN or infinite values are refused at their pivot, never returned as a factor.
TYPED_TEST(LuPivot, NonFinitePivotIsRefused) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  for (const R bad : {std::numeric_limits<R>::quiet_NaN(), std::numeric_limits<R>::infinity()}) {
    auto a = random_grid<T>(2, 6, 4.0, 9);
    for (std::size_t k = a.col_ptr[7]; k < a.col_ptr[8]; ++k)
      if (a.row_idx[k] == 7) a.values[k] = tovik::make_scalar<T>(bad);
    for (const auto& mode : {PivotMode::Exact(), PivotMode::ForceAccept(), PivotMode::Preconditioner(1e-3)}) {
      SolverSettings s = unmatched();
      s.pivot_mode = mode;
      auto f = factor(a, s);
      ASSERT_FALSE(f.out.has_value());
      EXPECT_EQ(f.out.error().kind(), TovikError::Kind::InvalidInput);
      EXPECT_NE(f.out.error().to_string().find("NaN or infinite"), std::string::npos) << f.out.error().to_string();
    }
  }
}

// The search picks the same row when the squared magnitudes leave the double
// range (values near 1e-165 or 1e160): the driver runs here on unscaled values.
TEST(LuPivotRange, ExtremeMagnitudesKeepTheChoice) {
  const double o = 1, e = 16;
  for (const double scale : {1.0, 1e-165, 1e160}) {
    const auto a = dense_matrix<double>(
        {{o * scale, e * scale, e * scale}, {e * scale, o * scale, e * scale}, {e * scale, e * scale, o * scale}});
    auto an = lu::LuSymbolic::analyze(a, unmatched());
    ASSERT_TRUE(an.has_value());
    auto program = an->input_program(a.col_ptr, a.row_idx);
    ASSERT_TRUE(program.has_value());
    auto values = (*program)->values<double>(a.col_ptr, a.row_idx, std::span<const double>(a.values));
    ASSERT_TRUE(values.has_value());
    const std::vector<double> ones(a.n, 1.0);
    lu::LuPools<double> pools;
    auto out =
        lu::factor_lu_left_looking<double>(*an, *an->analysis.ll_schedule(), {*program, *values}, ones, ones,
                                           std::nullopt, std::nullopt, unmatched().kernel(), std::nullopt, pools);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_NE(out->row_perm[0], out->col_perm[0]) << "scale " << scale;
    EXPECT_NE(out->row_perm[1], out->col_perm[1]) << "scale " << scale;
  }
}

}  // namespace
}  // namespace lu_test
