/*
 * Checks the tiled products for a lower trapezoid against plain triple loops. One form writes
 * A·B^T into a fresh target, tile by tile, and the other subtracts it in place from a matrix with
 * its own leading dimension. Tile width, parallel threshold and complex splitting are varied,
 * since they may change how the work is cut up but not which entries are written or, beyond
 * rounding, their values. The last test pins the workspace counts that go with the sequential
 * split tiles.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "numeric/ldlt/gemm.hpp"
#include "parallel/pool.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;
// As a threshold this is more work than any tile here has, so every tile stays sequential; 0 sends
// every tile to the pool.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
class LowerTile : public ::testing::Test {};
TYPED_TEST_SUITE(LowerTile, ScalarTypes);

TYPED_TEST(LowerTile, MatchesNaiveProductOnTheStaircase) {
  using T = TypeParam;
  struct Case {
    std::size_t rows, cols, k, lda, ldb;
  };
  std::mt19937_64 rng(5);
  // Random entries lie in [-1, 1] and k is at most 40, so no product sum can come near this value
  // and an unwritten entry is recognisable.
  const T sentinel = make_scalar<T>(RealOf<T>(12345));
  // The cases include leading dimensions larger than the used part, and k = 0, where the written
  // entries must become zero instead of keeping the sentinel.
  for (const Case& c : {Case{9, 9, 4, 9, 9}, Case{17, 5, 3, 20, 7}, Case{6, 6, 0, 6, 6}, Case{30, 11, 40, 31, 12}}) {
    // The extra element keeps both vectors non-empty when k = 0.
    std::vector<T> a(c.lda * c.k + 1), b(c.ldb * c.k + 1);
    for (auto& x : a) x = random_scalar<T>(rng);
    for (auto& x : b) x = random_scalar<T>(rng);
    for (std::uint64_t tile : {0, 1, 4, 100})
      for (std::uint64_t threshold : {std::uint64_t(0), std::uint64_t(50), kMax})
        for (std::uint64_t ratio : {std::uint64_t(0), std::uint64_t(64)}) {
          SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << "x" << c.k << " tile=" << tile
                                            << " threshold=" << threshold << " ratio=" << ratio);
          KernelSettings ks;
          ks.schur_tile = tile;
          ks.complex_split_min_ratio = ratio;  // 0 sends every sequential complex tile to three real products
          ks.complex_split_tile = 3;
          std::vector<T> dst(c.rows * c.cols, sentinel);
          lower_tile_gemm<T>(dst, c.rows, c.cols, c.k, a.data(), c.lda, b.data(), c.ldb, threshold, ks);
          const std::size_t tw = std::max<std::uint64_t>(tile, 1);
          for (std::size_t j = 0; j < c.cols; ++j) {
            // With tiles of 4, column 6 belongs to the tile starting at 4, so rows 4 and 5 are
            // written although they lie above the diagonal, while rows 0 to 3 must keep the
            // sentinel. A tile setting of 0 counts as 1, which leaves exactly the lower triangle.
            const std::size_t j0 = j / tw * tw;  // first row its tile writes
            for (std::size_t i = 0; i < c.rows; ++i) {
              const T got = dst[j * c.rows + i];
              if (i < j0) {
                ASSERT_EQ(got, sentinel) << i << "," << j;
                continue;
              }
              T want = zero<T>();
              double scale = 0;
              for (std::size_t x = 0; x < c.k; ++x) {
                want += a[x * c.lda + i] * b[x * c.ldb + j];
                scale += modulus(a[x * c.lda + i]) * modulus(b[x * c.ldb + j]);
              }
              // The bound grows with the number of terms and with the sum of their magnitudes, so
              // cancellation in the product does not cause a false failure.
              ASSERT_LE(modulus(got - want), 10 * eps<T>() * (scale + 1e-30) * (c.k + 1)) << i << "," << j;
            }
          }
        }
  }
  // No columns: nothing written.
  std::vector<T> dst(4, sentinel);
  // With no columns the null operands must not be read.
  lower_tile_gemm<T>(dst, 4, 0, 2, nullptr, 4, nullptr, 1, 0, KernelSettings{});
  EXPECT_EQ(dst, std::vector<T>(4, sentinel));
}

// c -= A·B^T on the lower trapezoid in place: the entries above the diagonal
// and the rows outside the leading dimension's used part stay untouched, and
// the result does not depend on the pool's size.
TYPED_TEST(LowerTile, SubtractUpdatesTheLowerTrapezoidInPlace) {
  using T = TypeParam;
  struct Case {
    std::size_t rows, cols, k, ldc;
  };
  std::mt19937_64 rng(7);
  for (const Case& c : {Case{9, 9, 4, 9}, Case{17, 5, 3, 20}, Case{6, 6, 0, 8}, Case{40, 23, 30, 41}}) {
    // Both strides exceed the used sizes, so confusing a stride with a row count gives wrong
    // values.
    const std::size_t lda = c.rows + 2, ldb = c.cols + 1;
    std::vector<T> a(lda * c.k + 1), b(ldb * c.k + 1), c0(c.ldc * c.cols);
    for (auto& x : a) x = random_scalar<T>(rng);
    for (auto& x : b) x = random_scalar<T>(rng);
    for (auto& x : c0) x = random_scalar<T>(rng);
    for (std::uint64_t tile : {0, 4, 100})
      for (std::uint64_t threshold : {std::uint64_t(0), kMax}) {
        SCOPED_TRACE(::testing::Message()
                     << c.rows << "x" << c.cols << "x" << c.k << " tile=" << tile << " threshold=" << threshold);
        KernelSettings ks;
        ks.schur_tile = tile;
        ks.complex_split_min_ratio = 0;
        ks.complex_split_tile = 3;
        std::vector<std::vector<T>> results;
        for (std::size_t threads : {1, 2, 3, 5}) {
          auto pool = parallel::Pool::create(threads);
          ASSERT_TRUE(pool.has_value());
          std::vector<T> dst = c0;
          Vec<T> diag;
          (*pool)->execute([&] {
            lower_tile_subtract<T>(dst.data(), c.ldc, c.rows, c.cols, c.k, a.data(), lda, b.data(), ldb, threshold, ks,
                                   diag);
          });
          // The workspace starts empty in each run and must end at exactly the size the counting
          // function reports.
          EXPECT_EQ(diag.size(), lower_tile_subtract_entries(c.cols, ks));
          results.push_back(dst);
        }
        // Equality is exact, not within a tolerance, so checking the first result against the
        // plain loop covers the other pool sizes too.
        for (std::size_t r = 1; r < results.size(); ++r) ASSERT_TRUE(results[r] == results[0]) << r;
        const std::vector<T>& dst = results[0];
        for (std::size_t j = 0; j < c.cols; ++j)
          for (std::size_t i = 0; i < c.ldc; ++i) {
            const T got = dst[j * c.ldc + i];
            // Unlike the staircase above, the cut here is the diagonal itself: with tiles of 4,
            // entry (4, 6) must keep its old value.
            if (i < j || i >= c.rows) {
              ASSERT_EQ(got, c0[j * c.ldc + i]) << i << "," << j;
              continue;
            }
            T want = c0[j * c.ldc + i];
            // The starting value takes part in the subtraction, so its magnitude counts towards
            // the rounding bound.
            double scale = modulus(want);
            for (std::size_t x = 0; x < c.k; ++x) {
              want -= a[x * lda + i] * b[x * ldb + j];
              scale += modulus(a[x * lda + i]) * modulus(b[x * ldb + j]);
            }
            ASSERT_LE(modulus(got - want), 10 * eps<T>() * (scale + 1e-30) * (c.k + 1)) << i << "," << j;
          }
      }
  }
}

// The expected counts are for one tile, not the sum over tiles: three sets of planes, each with k
// entries per row of both operands plus the product block.
TEST(LowerTilePlanes, CountsSequentialSplitTilesOnly) {
  KernelSettings ks;
  ks.schur_tile = 4;
  ks.complex_split_min_ratio = 1;
  ks.complex_split_tile = 3;
  EXPECT_EQ(lower_tile_planes(10, 0, 5, kMax, ks), 0u);
  EXPECT_EQ(lower_tile_planes(10, 8, 5, 0, ks), 0u);  // every tile parallel
  // First tile: r = 10, w = 4, k = 50; capped to 3 × 3 sub-tiles, k uncapped.
  EXPECT_EQ(lower_tile_planes(10, 8, 50, kMax, ks), 3u * (50 * (3 + 3) + 3 * 3));
  // A threshold that the first tile reaches (10·50·4) but the second (6·50·4) does not.
  EXPECT_EQ(lower_tile_planes(10, 8, 50, 2000, ks), 3u * (50 * (3 + 3) + 3 * 3));
  // The second tile's work is 6·50·4 = 1200, and reaching the threshold is enough to be pooled, so
  // no sequential tile remains.
  EXPECT_EQ(lower_tile_planes(10, 8, 50, 1200, ks), 0u);
  // The in-place form: the diagonal blocks and the rows below them, each
  // capped to 3 × 3 sub-tiles; none when every part is pooled.
  EXPECT_EQ(lower_tile_subtract_planes(10, 8, 50, kMax, ks), 3u * (50 * (3 + 3) + 3 * 3));
  EXPECT_EQ(lower_tile_subtract_planes(10, 8, 50, 0, ks), 0u);
  ks.complex_split_min_ratio = 1000;  // ratio test fails
  EXPECT_EQ(lower_tile_planes(10, 8, 50, kMax, ks), 0u);
  ks.complex_split_min_ratio = 0;
  ks.schur_tile = 0;  // one column per tile
  ks.complex_split_tile = 100;
  // The cap of 100 does not bind here, so the largest tile, 10 rows by 1 column, counts in full:
  // 3·(50·11 + 10) = 1680.
  EXPECT_EQ(lower_tile_planes(10, 3, 50, kMax, ks), 3u * (50 * (10 + 1) + 10));
}

}  // namespace
}  // namespace tovik::numeric::ldlt
