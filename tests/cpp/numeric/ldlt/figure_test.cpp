// The stability figure of LDL^T factors against the dense magnitudes of the
// factor rebuilt from its plan (checked first to reassemble the scaled,
// permuted matrix): M = S^-1 |L| |D| |L^T| S^-1, D with its 2x2 blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "factor_helpers.hpp"
#include "helpers.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/refine/stability.hpp"

namespace tovik::numeric::ldlt {
namespace {
using namespace testing;

template <class T>
class LdltFigure : public ::testing::Test {};
TYPED_TEST_SUITE(LdltFigure, ScalarTypes);

using Cd = std::complex<double>;
using Dense = std::vector<std::vector<Cd>>;

template <Scalar T>
Cd wide(T v) {
  return {static_cast<double>(real(v)), static_cast<double>(imag(v))};
}
double mag(Cd v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

TYPED_TEST(LdltFigure, GrowthIsTheDenseFactor) {
  using T = TypeParam;
  // A definite grid, and indefinite ones whose factors hold 2x2 pivots.
  for (const double shift : {0.0, -3.7, -5.3}) {
    const CscMatrix<T> a = grid<T>(7, 2, make_scalar<T>(static_cast<RealOf<T>>(shift)));
    const std::size_t n = a.n;
    auto sym = LdltSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(sym.has_value());
    auto h = sym->factor(a, SolverSettings{});
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    const auto& plan = h->plan();
    const auto& pv = h->pivots();
    Dense l(n, std::vector<Cd>(n)), d(n, std::vector<Cd>(n));
    for (std::size_t i = 0; i < n; ++i) l[i][i] = 1.0;
    for (std::uint32_t s = 0; s < plan.nsuper(); ++s) {
      const auto v = plan.node(s);
      for (std::size_t j = 0; j < v.w; ++j) {
        for (std::size_t i = j + 1; i < v.w; ++i) l[v.c0 + i][v.c0 + j] = wide(v.panel[j * v.ld + i]);
        for (std::size_t t = 0; t < v.r; ++t) l[plan.rows[v.ro + t]][v.c0 + j] = wide(v.panel[j * v.ld + v.w + t]);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      d[j][j] = wide(pv.d[j]);
      if (pv.is_2x2[j]) d[j][j + 1] = d[j + 1][j] = wide(pv.dsub[j]);
    }
    const auto& s = h->scale();
    Dense full(n, std::vector<Cd>(n));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q)
        full[a.row_idx[q]][j] = full[j][a.row_idx[q]] = wide(a.values[q]);
    std::vector<std::vector<double>> m(n, std::vector<double>(n));
    double worst = 0, big = 0;
    bool two = false;
    for (std::size_t p = 0; p < n; ++p) {
      two = two || pv.is_2x2[p];
      for (std::size_t q = 0; q < n; ++q) {
        Cd ldl = 0;
        double abs_ldl = 0;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t k = 0; k < n; ++k) {
            if (d[i][k] == Cd(0)) continue;
            ldl += l[p][i] * d[i][k] * l[q][k];
            abs_ldl += mag(l[p][i]) * mag(d[i][k]) * mag(l[q][k]);
          }
        const std::size_t r = pv.perm[p], c = pv.perm[q];
        const Cd want = s[r] * full[r][c] * s[c];
        worst = std::max(worst, std::abs(ldl - want));
        big = std::max(big, std::abs(want));
        m[r][c] = abs_ldl / (s[r] * s[c]);
      }
    }
    ASSERT_LT(worst, 1e3 * tolerance<T>() * big) << "shift " << shift;
    if (shift == -5.3) {
      EXPECT_TRUE(two) << "no 2x2 pivot: the test shows nothing of them";
    }
    double want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += m[i][j];
      want = std::max(want, sum);
    }
    const refine::stability::Figure got = h->stability_figure(false);
    EXPECT_NEAR(got.growth, want, 1e-12 * want) << "shift " << shift;
    EXPECT_EQ(h->stability_figure(true).growth, got.growth);
  }
}

// A grid with its values varied (a hash of the entry's place scales each),
// shifted to be indefinite, so that the factor holds 2x2 pivots.
template <Scalar T>
CscMatrix<T> varied_grid(std::size_t k, int dims, double shift) {
  CscMatrix<T> a = grid<T>(k, dims, make_scalar<T>(static_cast<RealOf<T>>(shift)));
  for (std::size_t q = 0; q < a.values.size(); ++q) {
    const double f = 0.5 + static_cast<double>((q * 2654435761u) % 1000) / 1000.0;
    a.values[q] = a.values[q] * make_scalar<T>(static_cast<RealOf<T>>(f), static_cast<RealOf<T>>(f / 4));
  }
  return a;
}

// The lower triangle of a 2-D grid of k^2 points each of which also meets
// two of b border points, the border dense and the whole shifted to be
// indefinite: the border is one wide supernode that every grid supernode
// updates, so that its figure is taken in pieces over the pool.
template <Scalar T>
CscMatrix<T> bordered_lower(std::size_t k, std::size_t b, double shift) {
  const std::size_t g = k * k, n = g + b;
  std::vector<std::vector<std::pair<std::size_t, double>>> cols(n);
  auto v = [](std::size_t i, std::size_t j) {
    return 0.5 + static_cast<double>((i * 7919 + j * 104729) % 1000) / 1000;
  };
  for (std::size_t p = 0; p < g; ++p) {
    cols[p].emplace_back(p, 4.0 + shift);
    if (p % k + 1 < k) cols[p].emplace_back(p + 1, -v(p + 1, p));
    if (p + k < g) cols[p].emplace_back(p + k, -v(p + k, p));
    const std::size_t q1 = g + p % b, q2 = g + (7 * p + 3) % b;
    cols[p].emplace_back(q1, v(q1, p));
    if (q2 != q1) cols[p].emplace_back(q2, v(q2, p));
  }
  for (std::size_t j = g; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) cols[j].emplace_back(i, i == j ? 2.0 * b + shift : v(i, j) - 1.0);
  CscMatrix<T> a;
  a.n = n;
  a.col_ptr.push_back(0);
  for (auto& col : cols) {
    std::sort(col.begin(), col.end());
    for (const auto& [i, x] : col) {
      a.row_idx.push_back(i);
      a.values.push_back(make_scalar<T>(static_cast<RealOf<T>>(x), static_cast<RealOf<T>>(x / 8)));
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// The figure the factorization makes beside its node steps against the
// pass over the finished factor: the same sums up to their order and the
// same term counts.
TYPED_TEST(LdltFigure, BesideTheFactorizationIsThePass) {
  using T = TypeParam;
  std::vector<std::pair<CscMatrix<T>, double>> all;
  for (const double shift : {0.0, -3.7, -5.3}) all.emplace_back(varied_grid<T>(9, 2, shift), shift);
  all.emplace_back(bordered_lower<T>(40, 320, -2.1), -2.1);
  for (const auto& [a, shift] : all) {
    auto sym = LdltSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(sym.has_value());
    auto h = sym->factor(a, SolverSettings{});
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    ASSERT_TRUE(h->figure_rows().made);
    const refine::stability::Figure got = h->stability_figure(false);
    const refine::stability::Figure want = refine::stability::ldlt_figure(
        h->plan(), h->pivots(), std::span<const double>(h->scale()), 0, false, Threads::Count(1));
    EXPECT_NEAR(got.growth, want.growth, 1e-13 * want.growth) << "shift " << shift;
    EXPECT_NEAR(got.weighted, want.weighted, 1e-13 * want.weighted) << "shift " << shift;
    EXPECT_EQ(got.terms, want.terms) << "shift " << shift;
    EXPECT_EQ(got.lost, want.lost) << "shift " << shift;
  }
}

// Made beside a factorization on any number of threads, the figure has the
// same bits: a 3-D grid, and a bordered grid whose top supernode is summed
// in pieces over the pool, factored and refactored (into the kept buffers)
// on 1 and 4 threads.
TYPED_TEST(LdltFigure, BesideHasTheSameBitsOnAnyThreads) {
  using T = TypeParam;
  for (const CscMatrix<T>& a : {varied_grid<T>(16, 3, -1.3), bordered_lower<T>(40, 320, -2.1)}) {
    auto sym = LdltSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(sym.has_value());
    std::vector<Vec<double>> sums;
    std::vector<Vec<std::uint32_t>> counts;
    for (const std::size_t threads : {1, 4}) {
      SolverSettings s;
      s.threads = Threads::Count(threads);
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      const double* kept = h->figure_rows().sums.data();
      ASSERT_TRUE(sym->refactor(a, s, *h).has_value());
      ASSERT_TRUE(h->figure_rows().made);
      EXPECT_EQ(h->figure_rows().sums.data(), kept) << "the buffers are made again";
      sums.push_back(h->figure_rows().sums);
      counts.push_back(h->figure_rows().count);
      const refine::stability::Figure want = refine::stability::ldlt_figure(
          h->plan(), h->pivots(), std::span<const double>(h->scale()), 0, false, s.threads);
      EXPECT_NEAR(h->stability_figure(false).growth, want.growth, 1e-13 * want.growth);
      EXPECT_EQ(h->stability_figure(false).terms, want.terms);
    }
    EXPECT_TRUE(sums[0] == sums[1]);
    EXPECT_TRUE(counts[0] == counts[1]);
  }
}

// As LU's: another analysis refactoring the handle lays the figure out
// again.
TYPED_TEST(LdltFigure, AnotherAnalysisLaysTheFigureOutAgain) {
  using T = TypeParam;
  const CscMatrix<T> a = varied_grid<T>(14, 2, -3.7);
  SolverSettings amd, rcm;
  amd.order.ordering = OrderingMethod::Amd;
  rcm.order.ordering = OrderingMethod::Rcm;
  auto first = LdltSymbolic::analyze(a, amd), second = LdltSymbolic::analyze(a, rcm);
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
}

}  // namespace
}  // namespace tovik::numeric::ldlt
