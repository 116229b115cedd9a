/*
 * Blocked kernels that form A·B^T for a symmetric update, restricted to the lower trapezoid. Two
 * families share the backend's product call. The first cuts the columns into tiles of the
 * settings' width and chooses pool or sequential product by the work of each piece. The second
 * cuts the trapezoid into fixed square tiles whose products are all sequential, so that any
 * pooling happens between tiles. Each family has size queries that repeat the cutting of its
 * kernels, so a change to how a kernel cuts or picks its mode must be made in the matching query
 * too.
 */
#include "numeric/ldlt/gemm.hpp"

#include <algorithm>
#include <stdexcept>

#include "dense/gemm_backend.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::ldlt {

namespace {

// Work of one tile, in 128 bits so that it cannot wrap.
bool reaches(std::uint64_t r, std::uint64_t k, std::uint64_t w, std::uint64_t threshold) {
  // The cast comes before the first multiplication, so the whole product is taken in 128 bits: r =
  // k = w = 2^22 gives 2^66, which 64 bits would reduce to 0. A threshold of 0 sends every piece
  // to the pool.
  return static_cast<unsigned __int128>(r) * k * w >= threshold;
}

}  // namespace

// Tiles run one after another and each covers the rows from its own diagonal block to the bottom.
// With rows 10, cols 6 and a tile width of 4, the first product is 10 × 4 at the corner and the
// second 6 × 2 at offset 4·10 + 4 = 44.
template <Scalar T>
void lower_tile_gemm(std::span<T> c, std::size_t rows, std::size_t cols, std::size_t k, const T* a, std::size_t lda,
                     const T* b, std::size_t ldb, std::uint64_t threshold, const KernelSettings& settings) {
  namespace gb = dense::gemm_backend;
  if (cols == 0) return;
  // With cols nonzero, the first test also rules out rows = 0 before the division. Dividing the
  // size avoids forming rows·cols, which could overflow.
  if (rows < cols || c.size() / rows < cols) internal_failure("lower_tile_gemm: destination too small");
  const std::size_t tw = std::max<std::uint64_t>(settings.schur_tile, 1);
  for (std::size_t j0 = 0; j0 < cols; j0 += tw) {
    const std::size_t w = std::min(cols - j0, tw);
    const std::size_t r = rows - j0;
    const bool par = reaches(r, k, w, threshold);
    const gb::GemmMode mode = gb::GemmMode::make(par ? gb::Parallelism::parallel(0) : gb::Parallelism::sequential(),
                                                 settings.complex_split_min_ratio, settings.complex_split_tile);
    // Zero, one and false make the product replace the destination. B is passed with strides 1 and
    // ldb in swapped order, which reads it as B^T without a copy.
    gb::gemm<T>(r, w, k, c.data() + j0 * rows + j0, static_cast<std::ptrdiff_t>(rows), 1, zero<T>(), one<T>(), false,
                a + j0, static_cast<std::ptrdiff_t>(lda), b + j0, 1, static_cast<std::ptrdiff_t>(ldb), mode);
  }
}

// Takes the maximum rather than the sum because the tiles run in sequence, so one scratch area of
// the largest size serves them all.
std::uint64_t lower_tile_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k, std::uint64_t threshold,
                                const KernelSettings& settings) {
  if (cols == 0) return 0;
  const std::uint64_t tw = std::max<std::uint64_t>(settings.schur_tile, 1);
  std::uint64_t result = 0;
  for (std::uint64_t j0 = 0; j0 < cols; j0 += tw) {
    const std::uint64_t w = std::min(cols - j0, tw);
    const std::uint64_t r = rows - j0;
    if (reaches(r, k, w, threshold)) continue;  // parallel tiles use the complex kernel itself
    result = std::max(result, dense::gemm_backend::split_plane_entries(r, w, k, false, settings.complex_split_min_ratio,
                                                                       settings.complex_split_tile));
  }
  return result;
}

// Each tile is split in two: the w × w block on the diagonal, which needs a buffer because the
// product fills the full square, and the rectangle under it, which lies wholly below the diagonal
// and can be updated in place.
template <Scalar T>
void lower_tile_subtract(T* c, std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t k, const T* a,
                         std::size_t lda, const T* b, std::size_t ldb, std::uint64_t threshold,
                         const KernelSettings& settings, Vec<T>& diag) {
  namespace gb = dense::gemm_backend;
  if (cols == 0) return;
  if (rows < cols) internal_failure("lower_tile_subtract: fewer rows than columns");
  const std::size_t tw = std::max<std::uint64_t>(settings.schur_tile, 1);
  const std::size_t need = lower_tile_subtract_entries(cols, settings);
  memory::reserve_grown(diag, need);
  // Only ever enlarges, so a buffer reused across calls keeps its largest size; old contents do
  // not matter, since each tile overwrites what it reads.
  if (diag.size() < need) diag.resize(need);
  auto mode = [&](bool par) {
    return gb::GemmMode::make(par ? gb::Parallelism::parallel(0) : gb::Parallelism::sequential(),
                              settings.complex_split_min_ratio, settings.complex_split_tile);
  };
  const auto ilda = static_cast<std::ptrdiff_t>(lda), ildb = static_cast<std::ptrdiff_t>(ldb);
  for (std::size_t j0 = 0; j0 < cols; j0 += tw) {
    const std::size_t w = std::min(cols - j0, tw);
    // Cannot wrap, because j0 + w is at most cols and cols is at most rows.
    const std::size_t below = rows - j0 - w;
    T* block = c + j0 * ldc + j0;
    // The product is packed with leading dimension w, the width of this tile, so a narrower last
    // tile uses just the front of the buffer. Only entries with i >= j are then subtracted, which
    // leaves the part of c above the diagonal untouched.
    auto on_diagonal = [&] {
      gb::gemm<T>(w, w, k, diag.data(), static_cast<std::ptrdiff_t>(w), 1, zero<T>(), one<T>(), false, a + j0, ilda,
                  b + j0, 1, ildb, mode(reaches(w, k, w, threshold)));
      for (std::size_t j = 0; j < w; ++j) {
        T* __restrict dst = block + j * ldc;
        const T* __restrict src = diag.data() + j * w;
        for (std::size_t i = j; i < w; ++i) dst[i] -= src[i];
      }
    };
    const bool par_below = reaches(below, k, w, threshold);
    auto under = [&] {
      // Happens at the last tile when rows equals cols.
      if (below == 0) return;
      gb::gemm<T>(below, w, k, block + w, static_cast<std::ptrdiff_t>(ldc), 1, one<T>(), -one<T>(), true, a + j0 + w,
                  ilda, b + j0, 1, ildb, mode(par_below));
    };
    // The two parts write disjoint entries: a pooled product below lets the
    // diagonal block run beside it rather than before it.
    if (par_below) {
      parallel::join(on_diagonal, under);
    } else {
      on_diagonal();
      under();
    }
  }
}

// The first tile is the widest, so it alone sets the size: 300 columns with a tile width of 128
// need 128² = 16384 entries, while 50 columns need 2500.
std::uint64_t lower_tile_subtract_entries(std::uint64_t cols, const KernelSettings& settings) {
  const std::uint64_t w = std::min<std::uint64_t>(cols, std::max<std::uint64_t>(settings.schur_tile, 1));
  return w * w;
}

// Tests the diagonal block and the rectangle below it separately, as the kernel does. When the two
// run side by side the lower one is on the pool and needs no planes, so at most one sequential
// product is live and the maximum is enough.
std::uint64_t lower_tile_subtract_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k,
                                         std::uint64_t threshold, const KernelSettings& settings) {
  const std::uint64_t tw = std::max<std::uint64_t>(settings.schur_tile, 1);
  std::uint64_t result = 0;
  auto part = [&](std::uint64_t r, std::uint64_t w) {
    if (r == 0 || reaches(r, k, w, threshold)) return;  // parallel parts use the complex kernel itself
    result = std::max(result, dense::gemm_backend::split_plane_entries(r, w, k, false, settings.complex_split_min_ratio,
                                                                       settings.complex_split_tile));
  };
  for (std::uint64_t j0 = 0; j0 < cols; j0 += tw) {
    const std::uint64_t w = std::min(cols - j0, tw);
    part(w, w);
    part(rows - j0 - w, w);
  }
  return result;
}

namespace {

// Width of the strips a diagonal tile is formed in: the square on each
// strip's diagonal is the only part above the diagonal that is computed.
constexpr std::size_t kStrip = 32;

// Calls tile(n, i0, j0, h, w) for the tiles of the trapezoid in a fixed
// order: n counts them, (i0, j0) is the tile's corner, h × w its size; a
// diagonal tile has i0 = j0.
template <class F>
void trapezoid_tiles(std::size_t rows, std::size_t cols, F&& tile) {
  // For 300 rows and 200 columns, tiles 0, 1 and 2 start at rows 0, 128 and 256 of column 0, and
  // tiles 3 and 4 at rows 128 and 200 of column 128. Lower tiles count from the end of the
  // diagonal tile, hence 200 and not 256.
  std::size_t n = 0;
  for (std::size_t j0 = 0; j0 < cols; j0 += kTrapezoidTile) {
    const std::size_t w = std::min(cols - j0, kTrapezoidTile);
    tile(n++, j0, j0, w, w);
    for (std::size_t i0 = j0 + w; i0 < rows; i0 += kTrapezoidTile)
      tile(n++, i0, j0, std::min(rows - i0, kTrapezoidTile), w);
  }
}

// Calls product(di, dj, r, q, square) for the sequential products of one
// h × w tile: an r × q block at (di, dj) from the tile's corner, of which
// only the lower triangle is kept when `square`.
template <class F>
void tile_products(bool diagonal, std::size_t h, std::size_t w, F&& product) {
  if (!diagonal) {
    product(0, 0, h, w, false);
    return;
  }
  // A diagonal tile of width 72 gives strips of 32, 32 and 8 columns: squares of those sizes, plus
  // rectangles of 40 × 32 and 8 × 32 under the first two. The last strip has nothing below it.
  for (std::size_t s0 = 0; s0 < w; s0 += kStrip) {
    const std::size_t sw = std::min(w - s0, kStrip);
    product(s0, s0, sw, sw, true);
    if (s0 + sw < h) product(s0 + sw, s0, h - s0 - sw, sw, false);
  }
}

}  // namespace

// One diagonal tile per column step plus the rows below it, rounded up to whole tiles. For 300 ×
// 200 that is 1 + 2 for the first 128 columns and 1 + 1 for the other 72, so 5. The numbering in
// the tile update relies on the same count.
std::size_t lower_trapezoid_tile_count(std::size_t rows, std::size_t cols) {
  std::size_t n = 0;
  for (std::size_t j0 = 0; j0 < cols; j0 += kTrapezoidTile) {
    const std::size_t below = rows - j0 - std::min(cols - j0, kTrapezoidTile);
    n += 1 + (below + kTrapezoidTile - 1) / kTrapezoidTile;
  }
  return n;
}

template <Scalar T>
void lower_trapezoid_subtract_tile(std::size_t tile, T* c, std::size_t ldc, std::size_t rows, std::size_t cols,
                                   std::size_t k, const T* a, std::size_t lda, const T* b, std::size_t ldb,
                                   const KernelSettings& settings) {
  namespace gb = dense::gemm_backend;
  // Checked before the unsigned differences below, which would wrap if there were fewer rows than
  // columns.
  if (rows < cols) internal_failure("lower_trapezoid_subtract: fewer rows than columns");
  // The tile's corner: column tiles in order, each its diagonal tile first.
  std::size_t i0 = 0, j0 = 0, h = 0, w = 0;
  // Skips whole column steps until the number falls inside one. Tile 4 of a 300 × 200 trapezoid
  // passes the first step's 3 tiles, leaving 1, and so lands at i0 = 128 + 72 = 200, j0 = 128 with
  // h = 100 and w = 72. Running past the last column means the number was too large.
  for (std::size_t left = tile;; j0 += kTrapezoidTile) {
    if (j0 >= cols) internal_failure("lower_trapezoid_subtract: no such tile");
    w = std::min(cols - j0, kTrapezoidTile);
    const std::size_t n = 1 + (rows - j0 - w + kTrapezoidTile - 1) / kTrapezoidTile;
    if (left < n) {
      i0 = left == 0 ? j0 : j0 + w + (left - 1) * kTrapezoidTile;
      h = left == 0 ? w : std::min(rows - i0, kTrapezoidTile);
      break;
    }
    left -= n;
  }
  // Sequential whatever the caller does, so the arithmetic of a tile is the same on or off the
  // pool.
  const gb::GemmMode mode =
      gb::GemmMode::make(gb::Parallelism::sequential(), settings.complex_split_min_ratio, settings.complex_split_tile);
  const auto ilda = static_cast<std::ptrdiff_t>(lda), ildb = static_cast<std::ptrdiff_t>(ldb);
  tile_products(i0 == j0, h, w, [&](std::size_t di, std::size_t dj, std::size_t r, std::size_t q, bool square) {
    const std::size_t i = i0 + di, j = j0 + dj;
    T* dst = c + j * ldc + i;
    if (square) {
      // Local to the call, so tiles running at the same time never share it. A square strip is at
      // most kStrip wide, so it always fits.
      alignas(64) T buf[kStrip * kStrip];
      gb::gemm<T>(r, q, k, buf, static_cast<std::ptrdiff_t>(r), 1, zero<T>(), one<T>(), false, a + i, ilda, b + j, 1,
                  ildb, mode);
      for (std::size_t y = 0; y < q; ++y)
        for (std::size_t x = y; x < r; ++x) dst[y * ldc + x] -= buf[y * r + x];
    } else {
      // A rectangle here lies entirely below the diagonal, so it can be subtracted straight into
      // c.
      gb::gemm<T>(r, q, k, dst, static_cast<std::ptrdiff_t>(ldc), 1, one<T>(), -one<T>(), true, a + i, ilda, b + j, 1,
                  ildb, mode);
    }
  });
}

template <Scalar T>
void lower_trapezoid_subtract(T* c, std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t k, const T* a,
                              std::size_t lda, const T* b, std::size_t ldb, bool pooled,
                              const KernelSettings& settings) {
  if (cols == 0) return;
  const std::size_t n = lower_trapezoid_tile_count(rows, cols);
  auto run = [&](std::size_t t) {
    lower_trapezoid_subtract_tile<T>(t, c, ldc, rows, cols, k, a, lda, b, ldb, settings);
  };
  // Order is irrelevant to the result because tiles write disjoint entries; a single tile gains
  // nothing from becoming a task.
  if (!pooled || n == 1) {
    for (std::size_t t = 0; t < n; ++t) run(t);
  } else {
    parallel::for_each(n, 1, run);
  }
}

// The figure is for one product. Tiles that run at once each need that much of their own.
std::uint64_t lower_trapezoid_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k,
                                     const KernelSettings& settings) {
  std::uint64_t result = 0;
  trapezoid_tiles(rows, cols, [&](std::size_t, std::size_t i0, std::size_t j0, std::size_t h, std::size_t w) {
    tile_products(i0 == j0, h, w, [&](std::size_t, std::size_t, std::size_t r, std::size_t q, bool) {
      result = std::max(result, dense::gemm_backend::split_plane_entries(
                                    r, q, k, false, settings.complex_split_min_ratio, settings.complex_split_tile));
    });
  });
  return result;
}

// The templates are defined in a source file, so each one used elsewhere has to be instantiated
// here for every scalar type; a new template or changed signature needs its entry updated, or
// callers fail to link.
#define TOVIK_LOWER_TILE_INST(T)                                                                                       \
  template void lower_tile_gemm<T>(std::span<T>, std::size_t, std::size_t, std::size_t, const T*, std::size_t,         \
                                   const T*, std::size_t, std::uint64_t, const KernelSettings&);                       \
  template void lower_tile_subtract<T>(T*, std::size_t, std::size_t, std::size_t, std::size_t, const T*, std::size_t,  \
                                       const T*, std::size_t, std::uint64_t, const KernelSettings&, Vec<T>&);          \
  template void lower_trapezoid_subtract_tile<T>(std::size_t, T*, std::size_t, std::size_t, std::size_t, std::size_t,  \
                                                 const T*, std::size_t, const T*, std::size_t, const KernelSettings&); \
  template void lower_trapezoid_subtract<T>(T*, std::size_t, std::size_t, std::size_t, std::size_t, const T*,          \
                                            std::size_t, const T*, std::size_t, bool, const KernelSettings&);
TOVIK_FOR_EACH_SCALAR(TOVIK_LOWER_TILE_INST)

}  // namespace tovik::numeric::ldlt
