// The growth measure of KLU factors: the magnitude scans against plain loops,
// the figures of real factors against their exported L and U, and the checked
// state it gives the solves, at factorization and refactor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "numeric/klu/solver.hpp"
#include "scalar_types.hpp"

namespace {

using namespace klu_test;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::Growth;
using tovik::numeric::klu::grown;
using tovik::numeric::klu::GrowthKeys;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::klu::largest_part;
using tovik::numeric::klu::smallest_part_max;

template <class T>
class KluGrowth : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluGrowth, ScalarTypes);

// The growth figures by a scan of finished factors: the reference for the
// figures the kernels gather as they write the values.
template <Scalar T>
Growth scanned_growth(const tovik::numeric::klu::KluFactors<T>& f, double matrix_largest) {
  using tovik::numeric::klu::magnitude_key;
  GrowthKeys<T> k;
  for (const T& x : f.l_vals) k.multiplier = std::max(k.multiplier, magnitude_key(x));
  for (const T& x : f.u_vals) k.entry = std::max(k.entry, magnitude_key(x));
  for (const T& x : f.u_diag) {
    k.entry = std::max(k.entry, magnitude_key(x));
    k.pivot = std::min(k.pivot, magnitude_key(x));
  }
  return k.growth(matrix_largest);
}

// The plain reference: the largest |part|, infinity once a part is NaN.
template <Scalar T>
double plain_largest(std::span<const T> v) {
  double best = 0.0;
  for (const T& x : v) {
    const C c = to_c(x);
    for (double p : {c.re, c.im}) {
      if (std::isnan(p)) return std::numeric_limits<double>::infinity();
      best = std::max(best, std::fabs(p));
    }
  }
  return best;
}

// The plain reference of the smallest magnitude (a complex value's larger part).
template <Scalar T>
double plain_smallest(std::span<const T> v) {
  double least = std::numeric_limits<double>::infinity();
  for (const T& x : v) {
    const C c = to_c(x);
    least = std::min(least, std::max(std::fabs(c.re), std::fabs(c.im)));
  }
  return least;
}

TYPED_TEST(KluGrowth, ScanMatchesThePlainLoop) {
  using T = TypeParam;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<float>::denorm_min();
  // Lengths around the scan's four lanes, the largest value in every lane
  // and in the tail, signs, zeros of both signs, subnormals, infinities, NaN.
  const std::vector<std::vector<C>> cases = {
      {},
      {C(-0.0, 0.0)},
      {C(-3.0, 0.5)},
      {C(1.0, -7.0), C(2.0, 0.0), C(-6.5, 1.0)},
      {C(0.25, 0.0), C(-0.5, 0.0), C(0.75, 0.0), C(-1.0, 2.0)},
      {C(0.1, 0.0), C(0.2, 0.0), C(0.3, 0.0), C(0.4, 0.0), C(-9.0, 0.0)},
      {C(-9.0, 0.0), C(0.2, 0.0), C(0.3, 0.0), C(0.4, 0.0), C(0.5, 0.0), C(0.6, 0.0), C(0.7, 0.0)},
      {C(tiny, 0.0), C(-tiny, 0.0), C(0.0, tiny)},
      {C(1.0, 0.0), C(-inf, 0.0), C(2.0, 0.0)},
      {C(1.0, 0.0), C(2.0, 0.0), C(3.0, 0.0), C(4.0, 0.0), C(5.0, 0.0), C(nan, 0.0)},
      {C(nan, 0.0), C(inf, 0.0), C(1.0, 0.0), C(1.0, 0.0)},
      {C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0), C(0.5, 0.0),
       C(0.5, -1e30)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<T> v;
    for (const C& c : cases[i]) v.push_back(from_c<T>(c));
    EXPECT_EQ(largest_part<T>(std::span<const T>(v)), plain_largest<T>(v)) << "case " << i;
    // Pivots are finite: the smallest magnitude only of those cases.
    if (std::isfinite(plain_largest<T>(v))) {
      EXPECT_EQ(smallest_part_max<T>(std::span<const T>(v)), plain_smallest<T>(v)) << "case " << i;
    }
  }
}

// Largest off-diagonal |part| of an exported factor (the diagonal of L is the
// unit one, U's holds the pivots and counts).
template <Scalar T>
double factor_largest(const tovik::numeric::klu::FactorCsc<T>& m, bool with_diagonal) {
  std::vector<T> v;
  for (std::size_t j = 0; j < m.n; ++j)
    for (std::size_t p = m.indptr[j]; p < m.indptr[j + 1]; ++p)
      if (with_diagonal || m.indices[p] != j) v.push_back(m.data[p]);
  return plain_largest<T>(v);
}

TYPED_TEST(KluGrowth, FiguresAreTheFactorsLargestEntries) {
  using T = TypeParam;
  for (bool row_scaling : {true, false}) {
    KluSettings s;
    s.row_scaling = row_scaling;
    const Circuit c = circuit(400, 11, tovik::is_complex_v<T>);
    const auto a = to_csc<T>(c.a);
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto h = sym->factor(a, s);
    ASSERT_TRUE(h);
    const Growth& g = h->factors().growth;
    EXPECT_EQ(g.multiplier, factor_largest(h->l_matrix(), false));
    const double scale = row_scaling ? 1.0 : plain_largest<T>(a.values);
    EXPECT_EQ(g.entry, factor_largest(h->u_matrix(), true) / scale);
    EXPECT_EQ(g.pivot, plain_smallest<T>(h->factors().u_diag) / scale);
    EXPECT_EQ(h->checked(), grown<T>(g));
  }
}

// [[d, 1], [1, 1]]: the threshold keeps d on the diagonal, so that the
// multiplier is 1/d and U's last pivot 1 - 1/d.
template <Scalar T>
tovik::GeneralCsc<T> two_by_two(double d) {
  Entries e;
  e.n = 2;
  e.set(0, 0, C(d, 0));
  e.set(0, 1, C(1, 0));
  e.set(1, 0, C(1, 0));
  e.set(1, 1, C(1, 0));
  return to_csc<T>(e);
}

// The factorization gathers the figures from the values as its kernels write
// them: the same bits as the scan of the finished factors, on the paths that
// write them (one-column, small and larger blocks, in sequence and over the
// pool, the latter into its places once the analysis has its fill), with
// pivots on and off the diagonal, with and without row scaling.
TYPED_TEST(KluGrowth, FactorizationGathersTheScansFigures) {
  using T = TypeParam;
  struct Case {
    std::size_t n, large_every;
    std::uint64_t seed;
    bool strong_diagonal;
  };
  const Case cases[] = {{400, 0, 3, false}, {400, 4, 5, false}, {300, 3, 7, true}, {60, 1, 9, false}};
  for (const Case& k : cases) {
    const Circuit c = circuit(k.n, k.seed, tovik::is_complex_v<T>, k.strong_diagonal, k.large_every);
    const auto a = to_csc<T>(c.a);
    for (bool row_scaling : {true, false}) {
      for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
        KluSettings s;
        s.row_scaling = row_scaling;
        s.parallel = par;
        auto sym = KluSymbolic::analyze(a, s);
        ASSERT_TRUE(sym);
        const double scale = row_scaling ? 1.0 : largest_part<T>(a.values);
        // Twice: a pooled factorization puts its runs in place from the second on.
        for (int round = 0; round < 2; ++round) {
          auto h = sym->factor(a, s);
          ASSERT_TRUE(h);
          const Growth& g = h->factors().growth;
          const Growth want = scanned_growth(h->factors(), scale);
          const std::string what = "seed " + std::to_string(k.seed) + " scaling " + std::to_string(row_scaling) +
                                   " parallel " + std::to_string(par) + " round " + std::to_string(round);
          EXPECT_EQ(g.multiplier, want.multiplier) << what;
          EXPECT_EQ(g.entry, want.entry) << what;
          EXPECT_EQ(g.pivot, want.pivot) << what;
        }
      }
    }
  }
  // A matrix of one block (without the block triangular form), and of one column.
  Entries one;
  one.n = 1;
  one.set(0, 0, C(-3.0, 0.5));
  for (const auto& a : {two_by_two<T>(2.0), two_by_two<T>(1.0 / 300), to_csc<T>(one)}) {
    KluSettings s;
    s.btf = false;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto h = sym->factor(a, s);
    ASSERT_TRUE(h);
    const Growth want = scanned_growth(h->factors(), 1.0);
    EXPECT_EQ(h->factors().growth.multiplier, want.multiplier);
    EXPECT_EQ(h->factors().growth.entry, want.entry);
    EXPECT_EQ(h->factors().growth.pivot, want.pivot);
  }
}

TYPED_TEST(KluGrowth, GrowthChecksTheSolvesAndRefactorRecomputesIt) {
  using T = TypeParam;
  KluSettings s;
  s.btf = false;
  const auto good = two_by_two<T>(2.0), bad = two_by_two<T>(1.0 / 300);
  auto sym = KluSymbolic::analyze(bad, s);
  ASSERT_TRUE(sym);
  auto h = sym->factor(bad, s);
  ASSERT_TRUE(h);
  const Growth& g = h->factors().growth;
  EXPECT_NEAR(g.multiplier, 300.0, 1e-3);
  EXPECT_NEAR(g.entry, 299.0, 1e-3);
  ASSERT_TRUE(h->checked());
  auto warned = [&] {
    const auto w = h->diagnostics().warnings;
    return w.size() == 1 && w[0].starts_with("threshold pivoting: multipliers up to 300, entries of U up to 299 and pivots down to 0.00333");
  };
  EXPECT_TRUE(warned());
  // The owner may turn the check off (the automatic path without static pivoting).
  h->set_checks(false);
  EXPECT_FALSE(h->checked());
  EXPECT_TRUE(h->diagnostics().warnings.empty());
  h->set_checks(true);
  ASSERT_TRUE(h->refactor(good));
  EXPECT_FALSE(h->checked());
  EXPECT_TRUE(h->diagnostics().warnings.empty());
  ASSERT_TRUE(h->refactor(bad));
  EXPECT_TRUE(h->checked());
  EXPECT_TRUE(warned());
}

TEST(KluGrowthLimits, AgainstTheFiguresOfStaticPivoting) {
  // Double: growth limit 64, floor 2^-26; single: 4 and 2^-16. Entries
  // against the limit, multipliers against eight times it, pivots against
  // the floor; NaN figures count as grown.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Growth g;
    bool dbl, single;
  };
  const Case cases[] = {
      {{1.0, 1.0, 1.0}, false, false},         {{32.0, 4.0, 0x1p-16}, false, false},
      {{33.0, 1.0, 1.0}, false, true},         {{1.0, 4.5, 1.0}, false, true},
      {{512.0, 64.0, 0x1p-26}, false, true},   {{513.0, 1.0, 1.0}, true, true},
      {{1.0, 65.0, 1.0}, true, true},          {{1.0, 1.0, 0x1p-17}, false, true},
      {{1.0, 1.0, 0x1p-27}, true, true},       {{nan, 1.0, 1.0}, true, true},
      {{1.0, nan, 1.0}, true, true},           {{1.0, 1.0, nan}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grown<double>(c.g), c.dbl) << c.g.multiplier << " " << c.g.entry << " " << c.g.pivot;
    EXPECT_EQ(grown<tovik::cplx<double>>(c.g), c.dbl);
    EXPECT_EQ(grown<float>(c.g), c.single);
    EXPECT_EQ(grown<tovik::cplx<float>>(c.g), c.single);
  }
}

}  // namespace
