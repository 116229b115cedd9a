/*
 * Checks the factors that each scaling strategy gives for symmetric matrices stored as their lower
 * triangle in compressed columns. Matrices are built from triplets, passed to compute_scaling, and
 * the factors are compared with hand-worked values or applied to the entries as value * s[i] *
 * s[j]. Other tests pin the number of sweeps, the handling of non-finite entries, and the exact
 * errors for bad external factors.
 */
#include "scaling/infnorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using tovik::ScalingStrategy;
using tovik::Vec;
using tovik::scaling::compute_scaling;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The triplets are appended as they come, without sorting, so a list out of column order would put
// entries under the wrong column.
tovik::CscMatrix<double> lower(std::size_t n, const std::vector<std::tuple<std::size_t, std::size_t, double>>& t) {
  // Triplets given column by column, rows increasing.
  tovik::CscMatrix<double> a;
  a.n = n;
  a.col_ptr.assign(n + 1, 0);
  for (const auto& [i, j, x] : t) {
    a.row_idx.push_back(i);
    a.values.push_back(x);
    ++a.col_ptr[j + 1];
  }
  // Turns the counts per column into start offsets: entries in columns 0, 0, 1 give {0, 2, 1},
  // which becomes {0, 2, 3}. An empty column repeats the offset before it.
  for (std::size_t j = 0; j < n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  return a;
}

// An error is recorded as a test failure and yields an empty vector, so this helper suits only
// inputs whose scaling must succeed.
std::vector<double> factors(const tovik::CscMatrix<double>& a, const ScalingStrategy& s) {
  auto r = compute_scaling(a, s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return {r->begin(), r->end()};
}

// These strategies derive their factors from the matrix values; identity and external factors do
// not, so they are tested on their own.
const ScalingStrategy kComputed[] = {ScalingStrategy::InfNorm(), ScalingStrategy::OnePassInfNorm(),
                                     ScalingStrategy::Mc64Symmetric()};

}  // namespace

TEST(Scaling, EmptyMatrix) {
  const auto a = lower(0, {});
  for (const auto& s : kComputed) EXPECT_TRUE(factors(a, s).empty()) << s.to_string();
  EXPECT_TRUE(factors(a, ScalingStrategy::Identity()).empty());
  EXPECT_TRUE(factors(a, ScalingStrategy::External({})).empty());
}

TEST(Scaling, SmallExamples) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::tuple<std::size_t, std::size_t, double>> lower;
    std::vector<double> want;  // the same for every computed strategy listed
  };
  // A diagonal entry alone in its row gets 1 / sqrt(value), so 4 gives 0.5. In the second case 100
  // is the largest entry of both rows, and 0.1 * 100 * 0.1 = 1. An index without entries keeps the
  // factor 1.
  const Case cases[] = {
      {"diag(4, 9)", 2, {{0, 0, 4}, {1, 1, 9}}, {0.5, 1.0 / 3}},
      {"dominant off-diagonal", 2, {{0, 0, 1}, {1, 0, 100}, {1, 1, 1}}, {0.1, 0.1}},
      {"empty index", 3, {{0, 0, 4}, {2, 2, 16}}, {0.5, 1.0, 0.25}},
  };
  for (const Case& c : cases) {
    const auto a = lower(c.n, c.lower);
    for (const auto& s : {ScalingStrategy::InfNorm(), ScalingStrategy::OnePassInfNorm()}) {
      const auto d = factors(a, s);
      ASSERT_EQ(d.size(), c.n);
      for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(d[i], c.want[i], 1e-15) << c.name << " " << s.to_string();
    }
  }
  // MC64 on the diagonal example; on the dominant off-diagonal the matching
  // uses the off-diagonal pair.
  const auto d = factors(lower(2, {{0, 0, 4}, {1, 1, 9}}), ScalingStrategy::Mc64Symmetric());
  EXPECT_DOUBLE_EQ(d[0], 0.5);
  EXPECT_DOUBLE_EQ(d[1], 1.0 / 3);
}

TEST(Scaling, InfNormEquilibratesRowsAndStopsWithinTenSweeps) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> ex(-8, 8);
  const std::size_t n = 60;
  std::vector<std::tuple<std::size_t, std::size_t, double>> t;
  std::vector<double> d(n);
  // Every index gets a hidden exponent between -8 and 8. An entry is 10^(d[i] + d[j]) times noise
  // within a factor of 10, so magnitudes span about 1e-17 to 1e17, yet factors near 10^-d[i] can
  // level them.
  for (auto& x : d) x = ex(rng);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i)
      if (i == j || (i * 7 + j * 3) % 5 == 0) t.emplace_back(i, j, std::pow(10.0, d[i] + d[j] + ex(rng) / 8));
  const auto a = lower(n, t);
  const auto s = factors(a, ScalingStrategy::InfNorm());
  // Row maxima of the scaled matrix close to 1.
  std::vector<double> r(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e) {
      const std::size_t i = a.row_idx[e];
      const double w = std::abs(a.values[e] * s[i] * s[j]);
      // Only the lower triangle is stored, so each entry must count for row i and, as its mirror
      // image, for row j; otherwise the maxima would miss the upper half.
      r[i] = std::max(r[i], w), r[j] = std::max(r[j], w);
    }
  for (double x : r) {
    // The bounds are loose because a limited number of sweeps brings the maxima near 1, not
    // exactly to it.
    EXPECT_GT(x, 0.5);
    EXPECT_LT(x, 2.0);
  }
  // A slowly converging matrix still returns finite positive factors.
  const auto slow = factors(lower(2, {{0, 0, 1e-300}, {1, 0, 1}, {1, 1, 1e300}}), ScalingStrategy::InfNorm());
  for (double x : slow) EXPECT_TRUE(x > 0 && std::isfinite(x));
}

TEST(Scaling, InfNormStopsAfterTenSweeps) {
  // Extreme magnitudes converge slowly: every sweep still moves the factors,
  // and the strategy's result is the tenth sweep's.
  const auto a = lower(2, {{0, 0, 1e-300}, {1, 0, 1}, {1, 1, 1e300}});
  auto sweeps = [&](unsigned k) {
    const auto d = tovik::scaling::inf_norm(a.n, a.col_ptr, a.row_idx, a.values, k);
    return std::vector<double>(d.begin(), d.end());
  };
  const auto d = factors(a, ScalingStrategy::InfNorm());
  EXPECT_EQ(d, sweeps(10));
  // Differing from the ninth and eleventh sweeps shows that the factors are still moving; had they
  // settled earlier, equality with the tenth would not prove where the strategy stops.
  EXPECT_NE(d, sweeps(9));
  EXPECT_NE(d, sweeps(11));
}

TEST(Scaling, NonFiniteMagnitudesNeverFail) {
  const auto a = lower(3, {{0, 0, NaN}, {1, 0, 2}, {1, 1, Inf}, {2, 2, 0}});
  for (const auto& s : kComputed) {
    const auto d = factors(a, s);
    ASSERT_EQ(d.size(), 3u);
    for (double x : d) EXPECT_TRUE(x > 0 && std::isfinite(x)) << s.to_string();
    // Index 2 holds nothing but a stored zero, which gives no magnitude to scale by, so its factor
    // must be exactly 1 like that of an empty index.
    EXPECT_EQ(d[2], 1.0) << s.to_string();
  }
}

TEST(Scaling, IdentityAndExternal) {
  const auto a = lower(2, {{0, 0, 4}, {1, 1, 9}});
  EXPECT_EQ(factors(a, ScalingStrategy::Identity()), (std::vector<double>{1, 1}));
  EXPECT_EQ(factors(a, ScalingStrategy::External({1.0, 0.5})), (std::vector<double>{1, 0.5}));
}

TEST(Scaling, ExternalFactorsAreChecked) {
  const auto a = lower(4, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}});
  struct Case {
    Vec<double> f;
    const char* text;
  };
  // Each list has one defect, so the expected message is unambiguous: a wrong length, then NaN,
  // zero, a negative value and infinity. Positions in the messages count from 0, so -4 in the last
  // place is factor 3.
  const Case cases[] = {
      {{1, 2, 3}, "invalid input: external scaling has length 3 but matrix has n=4"},
      {{1, 2, NaN, 4}, "invalid input: external scaling factor 2 is NaN; factors must be positive and finite"},
      {{1, 0, 3, 4}, "invalid input: external scaling factor 1 is 0.0; factors must be positive and finite"},
      {{1, 2, 3, -4}, "invalid input: external scaling factor 3 is -4.0; factors must be positive and finite"},
      {{Inf, 2, 3, 4}, "invalid input: external scaling factor 0 is inf; factors must be positive and finite"},
  };
  for (const Case& c : cases) {
    // Called directly because the factors helper would report the expected error as a failure.
    auto r = compute_scaling(a, ScalingStrategy::External(c.f));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), tovik::TovikError::Kind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}
