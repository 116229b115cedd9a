// The stability figure of LU factors against its dense reference: M e from
// the factors rebuilt densely (and checked to reassemble the scaled matrix),
// in both directions, and the figure's bound against the backward errors of
// the handle's own solves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "factor_helpers.hpp"
#include "numeric/direct.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/refine/stability.hpp"

namespace lu_test {
namespace {

using tovik::Vec;
namespace stability = tovik::numeric::refine::stability;

template <class T>
class LuFigure : public ::testing::Test {};
TYPED_TEST_SUITE(LuFigure, ScalarTypes);

double mag(std::complex<double> v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

// ||M e|| (or ||M^T e||) of the dense factors, M = D_r^-1 |L| |U| D_c^-1 in
// the input's rows and columns.
template <class T>
double dense_growth(const lu::LuNumericOutcome<T>& o, bool transpose) {
  auto [l, u] = dense_lu(o);
  const auto& pv = o.pivots;
  const std::size_t n = pv.n;
  std::vector<std::vector<double>> m(n, std::vector<double>(n));
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q) {
      double s = 0;
      for (std::size_t k = 0; k <= std::min(p, q); ++k) s += mag(l[p][k]) * mag(u[k][q]);
      const std::size_t r = pv.row_perm[p], c = pv.col_perm[q];
      m[r][c] = s / (pv.row_scale[r] * pv.col_scale[c]);
    }
  double most = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += transpose ? m[j][i] : m[i][j];
    most = std::max(most, s);
  }
  return most;
}

// Matrices whose factors differ in kind: a random one with its diagonal
// (no matching), one whose diagonal is missing (matched and scaled), and
// one with rows scaled far apart.
template <class T>
std::vector<GeneralCsc<T>> cases() {
  std::vector<GeneralCsc<T>> out;
  std::mt19937_64 rng(11);
  out.push_back(from_columns<T>(random_columns(60, 0.08, 1.0, false, rng)));
  out.push_back(from_columns<T>(random_columns(80, 0.05, 0.3, true, rng)));
  Columns scaled = random_columns(70, 0.06, 0.5, true, rng);
  std::uniform_real_distribution<double> e(-12, 12);
  std::vector<double> rows(70);
  for (double& r : rows) r = std::pow(10.0, e(rng));
  for (auto& col : scaled)
    for (auto& [r, v] : col) v *= rows[r];
  out.push_back(from_columns<T>(scaled));
  return out;
}

TYPED_TEST(LuFigure, GrowthIsTheDenseFactorsInBothDirections) {
  using T = TypeParam;
  for (const auto& a : cases<T>()) {
    Factored<T> f = factor(a, {});
    ASSERT_TRUE(f.out.has_value());
    ASSERT_LT(reassembly_error(a, *f.out), 1e3 * unit_roundoff<T>());
    auto h = f.analysis.factor(a, {});
    ASSERT_TRUE(h.has_value());
    for (const bool transpose : {false, true}) {
      const double want = dense_growth(*f.out, transpose);
      const stability::Figure got = h->stability_figure(transpose);
      EXPECT_NEAR(got.growth, want, 1e-12 * want) << "transpose " << transpose;
      EXPECT_GE(got.weighted, got.growth * static_cast<double>(got.terms) * unit_roundoff<T>() / 4);
      // sqrt(K_i) u against gamma_{K_i}, row by row.
      EXPECT_GE(got.typical, got.growth * unit_roundoff<T>());
      EXPECT_LE(got.typical, got.weighted);
    }
  }
}

// A 2-D grid of k^2 points each of which also meets two of b border
// points, the border dense: the border is one wide supernode that every
// grid supernode updates, so that its figure (its own panels and what its
// updaters left) is taken in pieces over the pool.
template <class T>
GeneralCsc<T> bordered_grid(std::size_t k, std::size_t b, std::uint64_t seed) {
  const std::size_t g = k * k, n = g + b;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  Columns cols(n);
  auto put = [&](std::size_t i, std::size_t j, double v) { cols[j].emplace_back(i, v); };
  for (std::size_t p = 0; p < g; ++p) {
    put(p, p, 8.0 + val(rng));
    if (p % k + 1 < k) put(p + 1, p, val(rng)), put(p, p + 1, val(rng));
    if (p + k < g) put(p + k, p, val(rng)), put(p, p + k, val(rng));
    for (const std::size_t q : {g + p % b, g + (7 * p + 3) % b})
      if (std::none_of(cols[p].begin(), cols[p].end(), [&](const Entry& e) { return e.first == q; }))
        put(q, p, val(rng)), put(p, q, val(rng));
  }
  for (std::size_t j = g; j < n; ++j)
    for (std::size_t i = g; i < n; ++i) put(i, j, i == j ? 2.0 * b : val(rng));
  return from_columns<T>(cols);
}

// The figure the factorization makes beside its node steps against the
// pass over the finished factor: the same sums up to their order, the term
// counts of the structure, on matched, scaled and grid matrices (lists of
// L rows that are the symmetric structure's and lists that are not).
TYPED_TEST(LuFigure, BesideTheFactorizationIsThePass) {
  using T = TypeParam;
  std::vector<GeneralCsc<T>> all = cases<T>();
  all.push_back(random_grid<T>(2, 24, 4.0, 3));
  all.push_back(bordered_grid<T>(40, 320, 6));
  for (const auto& a : all) {
    auto an = lu::LuSymbolic::analyze(a, {});
    ASSERT_TRUE(an.has_value());
    auto h = an->factor(a, {});
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(h->figure_rows().made);
    const stability::Figure got = h->stability_figure(false);
    const stability::Figure want =
        stability::lu_figure(h->l_plan(), h->u_plan(), h->pivots(), false, 0, false, tovik::Threads::Count(1));
    EXPECT_NEAR(got.growth, want.growth, 1e-13 * want.growth);
    // The pass counts the entries the finished factor stores; the rows
    // that turned out all zero are gone from it, and counted beside (a
    // bound with more terms proves less, never more).
    EXPECT_GE(got.terms, want.terms);
    EXPECT_LE(got.terms, want.terms + 4);
    EXPECT_GE(got.weighted, want.weighted * (1 - 1e-13));
    EXPECT_LE(got.weighted, want.weighted * 1.05);
    EXPECT_GE(got.lost, want.lost);
    // The mixed arm's extra terms reach every row.
    EXPECT_EQ(h->stability_figure(false, 2).terms, got.terms + 2);
  }
}

// Made beside a factorization on any number of threads, the figure has the
// same bits: a 3-D grid, and a bordered grid whose top supernode is summed
// in pieces over the pool, factored and refactored (into the kept buffers)
// on 1 and 4 threads.
TYPED_TEST(LuFigure, BesideHasTheSameBitsOnAnyThreads) {
  using T = TypeParam;
  for (const auto& a : {random_grid<T>(3, 16, 6.0, 5), bordered_grid<T>(40, 320, 6)}) {
    auto b = a;
    for (auto& v : b.values) v = v * tovik::make_scalar<T>(tovik::RealOf<T>(0.75), tovik::RealOf<T>(0.25));
    auto an = lu::LuSymbolic::analyze(a, {});
    ASSERT_TRUE(an.has_value());
    std::vector<tovik::Vec<double>> sums;
    std::vector<tovik::Vec<std::uint32_t>> counts;
    for (const std::size_t threads : {1, 4}) {
      SolverSettings s;
      s.threads = tovik::Threads::Count(threads);
      auto h = an->factor(b, s);
      ASSERT_TRUE(h.has_value());
      const double* kept = h->figure_rows().sums.data();
      ASSERT_TRUE(an->refactor(a, s, *h).has_value());
      ASSERT_TRUE(h->figure_rows().made);
      EXPECT_EQ(h->figure_rows().sums.data(), kept) << "the buffers are made again";
      sums.push_back(h->figure_rows().sums);
      counts.push_back(h->figure_rows().count);
      const stability::Figure want =
          stability::lu_figure(h->l_plan(), h->u_plan(), h->pivots(), false, 0, false, s.threads);
      EXPECT_NEAR(h->stability_figure(false).growth, want.growth, 1e-13 * want.growth);
    }
    EXPECT_TRUE(sums[0] == sums[1]);
    EXPECT_TRUE(counts[0] == counts[1]);
  }
}

// What the figure keeps of an analysis's structure between refactorizations
// is made again when another analysis (here of another ordering) refactors
// the handle: the rows have the bits of that analysis's own factor.
TYPED_TEST(LuFigure, AnotherAnalysisLaysTheFigureOutAgain) {
  using T = TypeParam;
  const GeneralCsc<T> a = random_grid<T>(2, 20, 4.0, 9);
  SolverSettings amd, rcm;
  amd.order.ordering = tovik::OrderingMethod::Amd;
  rcm.order.ordering = tovik::OrderingMethod::Rcm;
  auto first = lu::LuSymbolic::analyze(a, amd), second = lu::LuSymbolic::analyze(a, rcm);
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto h = first->factor(a, amd);
  auto want = second->factor(a, rcm);
  ASSERT_TRUE(h.has_value() && want.has_value());
  // Refactored first by its own analysis: the handle's buffers then hold
  // that analysis's layout.
  ASSERT_TRUE(first->refactor(a, amd, *h).has_value());
  ASSERT_TRUE(second->refactor(a, rcm, *h).has_value());
  ASSERT_TRUE(h->figure_rows().made);
  EXPECT_TRUE(h->figure_rows().sums == want->figure_rows().sums);
  EXPECT_TRUE(h->figure_rows().count == want->figure_rows().count);
  // And back.
  ASSERT_TRUE(first->refactor(a, amd, *h).has_value());
  auto again = first->factor(a, amd);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(h->figure_rows().sums == again->figure_rows().sums);
  EXPECT_TRUE(h->figure_rows().count == again->figure_rows().count);
}

TEST(LuFigure, TypicalFollowsTheMatrixBeyondTheSquaresRange) {
  // Rows near 1e180 and 1e-180: their squares leave the range, typical does
  // not.
  std::mt19937_64 rng(7);
  const Columns base = random_columns(60, 0.08, 1.0, false, rng);
  const auto a = from_columns<double>(base);
  auto h = factor(a, {}).analysis.factor(a, {});
  ASSERT_TRUE(h.has_value());
  const stability::Figure want = h->stability_figure(false);
  for (const int e : {600, -600}) {
    Columns scaled = base;
    for (auto& col : scaled)
      for (auto& [r, v] : col) v = std::ldexp(v, e);
    const auto b = from_columns<double>(scaled);
    auto g = factor(b, {}).analysis.factor(b, {});
    ASSERT_TRUE(g.has_value());
    const stability::Figure got = g->stability_figure(false);
    EXPECT_NEAR(got.typical, std::ldexp(want.typical, e), 1e-12 * std::ldexp(want.typical, e)) << e;
    EXPECT_NEAR(got.growth, std::ldexp(want.growth, e), 1e-12 * std::ldexp(want.growth, e)) << e;
  }
}

TEST(LuFigure, ADropToleranceProvesNothing) {
  // Entries dropped: the factor is not one of A, whatever its magnitudes.
  std::mt19937_64 rng(5);
  const auto a = from_columns<double>(random_columns(60, 0.08, 1.0, false, rng));
  SolverSettings s;
  s.drop_tol = 1e-2;
  Factored<double> f = factor(a, s);
  auto h = f.analysis.factor(a, s);
  ASSERT_TRUE(h.has_value());
  // Nothing beside the factorization: the pass reads the entries kept.
  EXPECT_FALSE(h->figure_rows().made);
  EXPECT_TRUE(std::isinf(h->stability_figure(false).weighted));
  EXPECT_TRUE(std::isfinite(h->stability_figure(false).growth));
  s.drop_tol = 0.0;
  EXPECT_TRUE(std::isfinite(f.analysis.factor(a, s)->stability_figure(false).weighted));
  // A preconditioner's factor is judged only when it lifted no pivot.
  s.drop_tol.reset();
  s.pivot_mode = tovik::PivotMode::Preconditioner(1e-8);
  auto p = f.analysis.factor(a, s);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->figure_rows().made);
  EXPECT_TRUE(std::isfinite(p->stability_figure(false).weighted));
}

}  // namespace
}  // namespace lu_test
