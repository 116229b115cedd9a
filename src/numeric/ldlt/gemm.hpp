#pragma once
// The lower-trapezoid product of a symmetric update: C = A·B^T formed only
// from each column tile's diagonal down, so the blocks above the tiles are
// never computed. The product is written, not subtracted; callers subtract.

#include <cstddef>
#include <cstdint>
#include <span>

#include "memory.hpp"
#include "numeric/settings.hpp"
#include "scalar.hpp"

namespace tovik::numeric::ldlt {

// c is rows × cols, column-major with leading dimension rows (rows >= cols);
// a is rows × k with leading dimension lda, b is cols × k with leading
// dimension ldb. For each tile of max(schur_tile, 1) columns starting at j0,
// rows j0 … rows-1 of the tile's columns are overwritten with A·B^T (the
// tile's whole diagonal block included); rows above j0 keep their values. A
// tile whose work (rows-j0)·k·width reaches `threshold` runs on the current
// pool. Nothing is conjugated.
template <Scalar T>
void lower_tile_gemm(std::span<T> c, std::size_t rows, std::size_t cols, std::size_t k, const T* a, std::size_t lda,
                     const T* b, std::size_t ldb, std::uint64_t threshold, const KernelSettings& settings);

// Real scratch entries of the largest three-real-product sub-tile among the
// tiles of the same call (0 when no tile takes that route); the same count
// for every scalar type.
std::uint64_t lower_tile_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k, std::uint64_t threshold,
                                const KernelSettings& settings);

// c -= A·B^T on the lower trapezoid of c (rows × cols, leading dimension ldc,
// rows >= cols; a and b as above); nothing above the diagonal is written.
// For each tile of max(schur_tile, 1) columns the diagonal block goes through
// `diag` (overwritten, grown to the square of the widest tile) and the rows
// below the block are updated in place, so no product of the whole
// trapezoid is held. A part whose work reaches `threshold` runs on the pool.
template <Scalar T>
void lower_tile_subtract(T* c, std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t k, const T* a,
                         std::size_t lda, const T* b, std::size_t ldb, std::uint64_t threshold,
                         const KernelSettings& settings, Vec<T>& diag);

// Entries of `diag` one lower_tile_subtract call over `cols` columns needs.
std::uint64_t lower_tile_subtract_entries(std::uint64_t cols, const KernelSettings& settings);

// lower_tile_planes for lower_tile_subtract.
std::uint64_t lower_tile_subtract_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k,
                                         std::uint64_t threshold, const KernelSettings& settings);

// c -= A·B^T on the lower trapezoid of c (rows × cols, leading dimension ldc,
// rows >= cols; a and b as above), cut into fixed square tiles of at most
// kTrapezoidTile rows and columns, each one sequential product (a diagonal
// tile goes through a small buffer on the stack in narrow strips, so that
// almost nothing above the diagonal is computed and nothing there is
// written). With `pooled` the tiles run as independent tasks on the current
// pool. The tiles do not depend on the pool, nor does the result.
inline constexpr std::size_t kTrapezoidTile = 128;
template <Scalar T>
void lower_trapezoid_subtract(T* c, std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t k, const T* a,
                              std::size_t lda, const T* b, std::size_t ldb, bool pooled,
                              const KernelSettings& settings);

// The tiles of lower_trapezoid_subtract, for a caller that schedules them
// itself: how many there are, and the update of the one numbered `tile`.
// Tiles write disjoint entries.
std::size_t lower_trapezoid_tile_count(std::size_t rows, std::size_t cols);
template <Scalar T>
void lower_trapezoid_subtract_tile(std::size_t tile, T* c, std::size_t ldc, std::size_t rows, std::size_t cols,
                                   std::size_t k, const T* a, std::size_t lda, const T* b, std::size_t ldb,
                                   const KernelSettings& settings);

// lower_tile_planes for lower_trapezoid_subtract (every product sequential).
std::uint64_t lower_trapezoid_planes(std::uint64_t rows, std::uint64_t cols, std::uint64_t k,
                                     const KernelSettings& settings);

}  // namespace tovik::numeric::ldlt
