#pragma once
// The symmetric sparse matrix (lower triangle stored) and the value-free
// pattern the analyses work on.

#include <cstddef>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::sparse {

// Symmetric or complex symmetric (never Hermitian) matrix in compressed
// column form holding only rows >= column. Plain data: producers fill the
// fields and call validate() before handing it to numeric code.
template <Scalar T>
struct CscMatrix {
  Vec<std::size_t> col_ptr;  // n + 1 offsets
  Vec<std::size_t> row_idx;  // strictly increasing within a column, row >= column
  Vec<T> values;             // parallel to row_idx
  std::size_t n = 0;

  std::size_t nnz() const { return row_idx.size(); }

  // Structure test; the first violation comes back as InvalidInput.
  Result<void> validate() const;

  // Triplets (row >= column) summed into one entry per position, in input order.
  static Result<CscMatrix> from_triplets(std::size_t n, std::span<const std::size_t> rows,
                                         std::span<const std::size_t> cols, std::span<const T> vals);

  // y = A x, the stored lower triangle mirrored; no conjugation. Requires a
  // valid matrix; x and y of length n (an InternalFailure otherwise).
  void symv(std::span<const T> x, std::span<T> y) const;

  // Single-precision twin (values rounded to nearest; out of range -> inf).
  template <Demote U = T>
  CscMatrix<SingleOf<U>> demoted() const;
};

struct CscPattern {
  Vec<std::size_t> col_ptr;  // n + 1 offsets
  Vec<std::size_t> row_idx;
  std::size_t n = 0;

  std::size_t nnz() const { return row_idx.size(); }
};

// The pattern of A + A^T. For a lower-triangle input (every row >= its column)
// column j holds first the mirrored rows k < j, then its own rows; linear time,
// no sorting, duplicate-free for a valid lower pattern. An input with entries
// above the diagonal is symmetrized by counting, scattering and sorting each
// column.
//
// Refused with InvalidInput: offsets that are not n + 1 non-decreasing values
// from 0 to the index count, rows >= n, and inputs whose result would hold a
// repeated index (a lower input with a column not strictly increasing, or a
// general input storing both (i, j) and (j, i) or a duplicate entry).
Result<CscPattern> try_symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                         std::span<const std::size_t> row_idx);

// try_symmetric_pattern of a lower triangle that CscMatrix::validate has
// accepted (offsets, rows in range, on or below the diagonal, strictly
// increasing in each column), without checking it again.
CscPattern valid_lower_symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                         std::span<const std::size_t> row_idx);

// As try_symmetric_pattern for callers whose input comes from a validated
// matrix: a refused input is a broken invariant and throws InternalFailure.
CscPattern symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                             std::span<const std::size_t> row_idx);

}  // namespace tovik::sparse

namespace tovik {
using sparse::CscMatrix;
using sparse::CscPattern;
}  // namespace tovik
