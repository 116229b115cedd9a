#pragma once
// A compressed column pattern with a slot map from input entries (triplets or
// the stored entries of a matrix) to pattern positions, so values given in
// input order are summed or rebuilt without searching.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::sparse {

struct CscLayout {
  Vec<std::size_t> col_ptr;  // n + 1 offsets
  Vec<std::size_t> row_idx;  // distinct rows, strictly increasing within a column
  Vec<std::size_t> slot;     // per input entry: its position in row_idx
  std::size_t n = 0;

  std::size_t nnz() const { return row_idx.size(); }
  std::size_t entries() const { return slot.size(); }

  // Layout of (rows[k], cols[k]) pairs; repeated pairs share a slot.
  static Result<CscLayout> create(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols);

  // Layout of a matrix's own pattern (slot = identity); the matrix is validated.
  template <Scalar T>
  static Result<CscLayout> of(const GeneralCsc<T>& matrix);

  // The symmetric matrix with vals[k] summed into slot[k], in input order.
  // Refused with InvalidInput when vals does not hold one value per input
  // entry, when the layout is malformed (hand-built fields), or when a
  // pattern position lies above the diagonal.
  template <Scalar T>
  Result<CscMatrix<T>> assemble(std::span<const T> vals) const;
  template <Scalar T, class A>
  Result<CscMatrix<T>> assemble(const std::vector<T, A>& vals) const {
    return assemble(std::span<const T>(vals));
  }

  // The general matrix on this pattern with the given values (one per
  // position, taken over without copying). Refused with InvalidInput when the
  // count differs from nnz() or the layout is malformed.
  template <Scalar T>
  Result<GeneralCsc<T>> matrix(Vec<T> values) const;

  // For every position, the position of its mirror entry; nothing when some
  // mirror is missing (or the layout is malformed).
  std::optional<Vec<std::size_t>> transpose_slots() const;
  // transpose_slots of a layout that passed check(), not tested again.
  std::optional<Vec<std::size_t>> checked_transpose_slots() const;
  // Whether checked_transpose_slots would find every mirror, without making
  // them.
  bool checked_symmetric() const;
  // checked_transpose_slots of a layout that checked_symmetric found
  // symmetric: the same mirrors, made without testing them again.
  Vec<std::size_t> symmetric_transpose_slots() const;
  // The same two as 32-bit positions, half the memory, for a layout of fewer
  // than 2^32 positions (an InternalFailure otherwise).
  std::optional<Vec<std::uint32_t>> checked_transpose_slots32() const;
  Vec<std::uint32_t> symmetric_transpose_slots32() const;

  // The structure test of the layout's own fields (offsets, rows, slots).
  Result<void> check() const;
};

}  // namespace tovik::sparse

namespace tovik {
using sparse::CscLayout;
}  // namespace tovik
