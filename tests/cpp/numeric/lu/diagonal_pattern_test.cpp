// The diagonal test that decides the matching, the row map of a matching and
// the symmetrized lower pattern.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/thread_policy.hpp"

namespace {

using namespace tovik;
using namespace lu_test;
using numeric::lu::diagonal_needs_matching;
using numeric::lu::LuMatching;
using numeric::lu::symmetrized_lower_pattern;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
class DiagonalTest : public ::testing::Test {};
TYPED_TEST_SUITE(DiagonalTest, ScalarTypes);

TYPED_TEST(DiagonalTest, Cases) {
  using T = TypeParam;
  // Column 1 carries the case; columns 0 and 2 are harmless.
  struct Case {
    const char* name;
    std::vector<Entry> col;
    double tol;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"dominant", {{0, 1.0}, {1, 5.0}, {2, -2.0}}, 1e-10, false},
      {"missing", {{0, 1.0}, {2, -2.0}}, 1e-10, true},
      {"explicit zero", {{0, 1.0}, {1, 0.0}, {2, -2.0}}, 1e-10, true},
      {"all zeros", {{0, 0.0}, {1, 0.0}}, 1e-10, true},
      {"empty column", {}, 1e-10, true},
      {"NaN diagonal", {{0, 1.0}, {1, kNaN}}, 1e-10, true},
      {"NaN diagonal, zero threshold", {{1, kNaN}}, 0.0, true},
      {"NaN off-diagonal ignored", {{0, kNaN}, {1, 1.0}, {2, 1.5}}, 0.5, false},
      {"exactly at the threshold", {{0, 4.0}, {1, 2.0}}, 0.5, true},
      {"just above the threshold", {{0, 4.0}, {1, 2.0}}, 0.499, false},
      // The column maximum 2^40 times 1e-10 is about 110.
      {"negligible", {{0, 1099511627776.0}, {1, 100.0}}, 1e-10, true},
      {"above 1e-10 of the column maximum", {{0, 1099511627776.0}, {1, 1000.0}}, 1e-10, false},
      {"NaN threshold never fails a present diagonal", {{0, 1.0}, {1, 0.0}}, kNaN, false},
  };
  for (const auto& c : cases) {
    Columns cols = {{{0, 3.0}}, c.col, {{2, 3.0}}};
    const auto a = from_columns<T>(cols);
    ASSERT_TRUE(a.validate());
    EXPECT_EQ(diagonal_needs_matching(a, c.tol), c.expect) << c.name;
  }
}

// Many columns split over the pool: one failing column anywhere is found,
// none gives false, whatever the thread count.
TEST(DiagonalTest, LargeMatrixAnyColumn) {
  const std::size_t n = 6000;
  Columns cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    cols[j].emplace_back(j, 2.0);
    if (j + 1 < n) cols[j].emplace_back(j + 1, -1.0);
  }
  for (std::size_t threads : {1, 4}) {
    numeric::settings::in_scoped_pool(threads, 0, [&] {
      EXPECT_FALSE(diagonal_needs_matching(from_columns<double>(cols), 1e-10));
      for (std::size_t bad : {std::size_t(0), std::size_t(3001), n - 1}) {
        Columns c = cols;
        c[bad][0].second = 0.0;
        EXPECT_TRUE(diagonal_needs_matching(from_columns<double>(c), 1e-10)) << bad;
      }
      return 0;
    });
  }
}

TEST(LuMatching, RowMapInvertsThePermutation) {
  LuMatching id{{0, 1, 2, 3}, {}, {}};
  EXPECT_EQ(id.row_map(), (Vec<std::size_t>{0, 1, 2, 3}));
  LuMatching m{{2, 0, 3, 1}, {}, {}};
  const auto map = m.row_map();
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(map[m.perm[j]], j);
  EXPECT_THROW((LuMatching{{0, 7}, {}, {}}.row_map()), tovik::InternalFailure);
}

std::set<std::pair<std::size_t, std::size_t>> as_pairs(const Vec<std::size_t>& ptr, const Vec<std::size_t>& rows) {
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t c = 0; c + 1 < ptr.size(); ++c)
    for (std::size_t k = ptr[c]; k < ptr[c + 1]; ++k) out.emplace(rows[k], c);
  return out;
}

// Against a brute-force set of mirrored entries, with and without a row map;
// columns strictly increasing; the result is the same on 1 and 4 threads.
TEST(SymmetrizedPattern, MatchesBruteForce) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 1 + trial * 7 % 60;
    // Dense enough for long columns (unstable-sort path) in some trials.
    const double p = trial % 3 == 0 ? 0.6 : 0.08;
    const auto a = from_columns<double>(random_columns(n, p, 0.7, false, rng));
    std::vector<std::size_t> cp(a.col_ptr.begin(), a.col_ptr.end()), ri(a.row_idx.begin(), a.row_idx.end());
    std::vector<std::size_t> map(n);
    for (std::size_t k = 0; k < n; ++k) map[k] = k;
    std::shuffle(map.begin(), map.end(), rng);
    for (bool with_map : {false, true}) {
      std::optional<std::span<const std::size_t>> rm;
      if (with_map) rm = std::span<const std::size_t>(map);
      auto [ptr, rows] = symmetrized_lower_pattern(n, a.col_ptr, a.row_idx, rm);
      ASSERT_EQ(ptr.size(), n + 1);
      EXPECT_EQ(ptr[0], 0u);
      EXPECT_EQ(ptr[n], rows.size());
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t k = ptr[c]; k < ptr[c + 1]; ++k) {
          EXPECT_GE(rows[k], c);
          if (k > ptr[c]) {
            EXPECT_LT(rows[k - 1], rows[k]);
          }
        }
      EXPECT_EQ(as_pairs(ptr, rows), brute_lower(n, cp, ri, with_map ? &map : nullptr)) << trial;
      auto again = numeric::settings::in_scoped_pool(
          4, 0, [&] { return symmetrized_lower_pattern(n, a.col_ptr, a.row_idx, rm); });
      EXPECT_EQ(again.first, ptr);
      EXPECT_EQ(again.second, rows);
    }
  }
}

// Thousands of columns: the per-column sorts are split over the workers.
TEST(SymmetrizedPattern, ManyColumnsOnAPool) {
  std::mt19937_64 rng(4);
  const std::size_t n = 5000;
  Columns cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    std::set<std::size_t> rows{j};
    for (int k = 0; k < 6; ++k) rows.insert(rng() % n);
    for (auto r : rows) cols[j].emplace_back(r, 1.0);
  }
  const auto a = from_columns<double>(cols);
  std::vector<std::size_t> cp(a.col_ptr.begin(), a.col_ptr.end()), ri(a.row_idx.begin(), a.row_idx.end());
  std::vector<std::size_t> map(n);
  for (std::size_t k = 0; k < n; ++k) map[k] = (k * 7 + 3) % n;
  auto [ptr, rows] = numeric::settings::in_scoped_pool(
      4, 0, [&] { return symmetrized_lower_pattern(n, a.col_ptr, a.row_idx, std::span<const std::size_t>(map)); });
  EXPECT_EQ(as_pairs(ptr, rows), brute_lower(n, cp, ri, &map));
}

TEST(SymmetrizedPattern, EdgeCases) {
  // n = 0.
  const std::size_t zero[1] = {0};
  auto [p0, r0] = symmetrized_lower_pattern(0, zero, {}, std::nullopt);
  EXPECT_EQ(p0, (Vec<std::size_t>{0}));
  EXPECT_TRUE(r0.empty());

  // (0,2) and (2,0) both present: row 2 listed once in column 0; no diagonal
  // where none is stored (column 1).
  const auto a = from_columns<double>({{{0, 1.0}, {2, 1.0}}, {{0, 1.0}}, {{0, 1.0}, {2, 1.0}}});
  auto [p, r] = symmetrized_lower_pattern(3, a.col_ptr, a.row_idx, std::nullopt);
  EXPECT_EQ(p, (Vec<std::size_t>{0, 3, 3, 4}));
  EXPECT_EQ(r, (Vec<std::size_t>{0, 1, 2, 2}));

  // A row-permuted diagonal matrix with the map that undoes it: the diagonal alone.
  const auto b = from_columns<double>({{{2, 1.0}}, {{0, 1.0}}, {{1, 1.0}}});
  const LuMatching m{{2, 0, 1}, {}, {}};
  const auto map = m.row_map();
  auto [pd, rd] = symmetrized_lower_pattern(3, b.col_ptr, b.row_idx, std::span<const std::size_t>(map));
  EXPECT_EQ(pd, (Vec<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(rd, (Vec<std::size_t>{0, 1, 2}));

  // Broken lengths are an internal failure, never a read past the arrays.
  EXPECT_THROW(symmetrized_lower_pattern(4, a.col_ptr, a.row_idx, std::nullopt), tovik::InternalFailure);
  const std::size_t bad_map[2] = {0, 1};
  EXPECT_THROW(symmetrized_lower_pattern(3, a.col_ptr, a.row_idx, std::span<const std::size_t>(bad_map)),
               tovik::InternalFailure);
}

}  // namespace
