#pragma once
// The lower-trapezoid product of a symmetric update: C = A·B^T formed only
// from each column tile's diagonal down, so the blocks above the tiles are
// never computed. The product is written, not subtracted; callers subtract.

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace tovik::numeric::ldlt
