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

}  // namespace
}  // namespace tovik::numeric::ldlt
