// The stability figure of KLU factors against the dense magnitudes of the
// exported factors: M = D_r^-1 (|L| |U| + |F|) in the input's rows and
// columns, its largest row and column sums, and the factor rebuilt
// checked against the row-scaled, permuted matrix first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/refine/stability.hpp"
#include "scalar_types.hpp"

namespace {
using namespace klu_test;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSolver;
using tovik::numeric::klu::KluSymbolic;
namespace stability = tovik::numeric::refine::stability;

template <class T>
class KluFigure : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluFigure, ScalarTypes);

using Dense = std::vector<std::vector<C>>;

// Expands a factor stored by columns into rows of a dense matrix, in pivot order. Positions that
// are not stored stay zero.
template <Scalar T>
Dense dense(const tovik::numeric::klu::FactorCsc<T>& f) {
  Dense d(f.n, std::vector<C>(f.n, C(0, 0)));
  for (std::size_t j = 0; j < f.n; ++j)
    for (std::size_t q = f.indptr[j]; q < f.indptr[j + 1]; ++q) d[f.indices[q]][j] = to_c(f.data[q]);
  return d;
}

// The magnitude is the sum of the absolute parts, not the modulus: 3 + 4i counts as 7, not 5. The
// expected figure depends on this choice.
double mag(C v) { return std::fabs(v.re) + std::fabs(v.im); }

TYPED_TEST(KluFigure, GrowthIsTheExportedFactorsInBothDirections) {
  using T = TypeParam;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Circuit c = circuit(30 + 10 * seed, seed, tovik::is_complex_v<T>);
    const auto a = to_csc<T>(c.a);
    const std::size_t n = a.n;
    for (const bool row_scaling : {true, false}) {
      KluSettings s;
      s.row_scaling = row_scaling;
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym) << sym.error().to_string();
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h) << h.error().to_string();
      // All three factors are indexed by pivot position, so L U and F can be added entry by entry
      // before being mapped back to the input's order.
      const Dense l = dense(h->l_matrix()), u = dense(h->u_matrix()), f = dense(h->f_matrix());
      const auto& fa = h->factors();
      std::vector<std::vector<double>> m(n, std::vector<double>(n));
      double worst = 0, big = 0;
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t q = 0; q < n; ++q) {
          C lu(0, 0);
          double abs_lu = 0;
          for (std::size_t p = 0; p < n; ++p) {
            lu = lu + l[k][p] * u[p][q];
            // Magnitudes are summed without cancellation: products 2 and -2 add 0 to lu but 4 to
            // abs_lu.
            abs_lu += mag(l[k][p]) * mag(u[p][q]);
          }
          const std::size_t r = fa.perm_r[k], col = fa.perm_c[q];
          // L U + F is the row-scaled, permuted matrix.
          const auto it = c.a.at.find({col, r});
          // Entries are looked up by column and then row, and absent ones count as zero. The scale
          // belongs to the input row r, not to the pivot position k.
          const C want = it == c.a.at.end() ? C(0, 0) : it->second * C(fa.row_scale[r], 0);
          const C got = lu + f[k][q];
          worst = std::max(worst, std::hypot(got.re - want.re, got.im - want.im));
          big = std::max(big, std::hypot(want.re, want.im));
          // Dividing by the row scale undoes the scaling, and indexing by r and col puts the value
          // in the input's order.
          m[r][col] = (abs_lu + mag(f[k][q])) / fa.row_scale[r];
        }
      // Stops here if the factors do not reproduce the matrix, since a figure taken from wrong
      // factors would mean nothing. The bound is relative to the largest expected entry.
      ASSERT_LT(worst, 1e3 * tolerance<T>() * big);
      for (const bool transpose : {false, true}) {
        double want = 0;
        for (std::size_t i = 0; i < n; ++i) {
          double sum = 0;
          // The plain figure is the largest row sum and the transposed one the largest column sum.
          // For [[1, 2], [3, 4]] these are 7 and 6.
          for (std::size_t j = 0; j < n; ++j) sum += transpose ? m[j][i] : m[i][j];
          want = std::max(want, sum);
        }
        const stability::Figure got = h->stability_figure(transpose);
        // The same tight bound applies to the single precision types, so the figure has to be
        // accumulated in double for them too.
        EXPECT_NEAR(got.growth, want, 1e-12 * want) << "seed " << seed << " transpose " << transpose;
        EXPECT_GT(got.weighted, 0.0);
      }
    }
  }
}

}  // namespace
