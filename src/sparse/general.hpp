#pragma once
// The unsymmetric square sparse matrix of the LU, KLU and automatic paths.

#include <cstddef>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::sparse {

// Every entry stored, compressed column form. Plain data: producers fill the
// fields and call validate() before handing it to numeric code.
template <Scalar T>
struct GeneralCsc {
  Vec<std::size_t> col_ptr;  // n + 1 offsets
  Vec<std::size_t> row_idx;  // strictly increasing within a column, < n
  Vec<T> values;             // parallel to row_idx
  std::size_t n = 0;

  std::size_t nnz() const { return row_idx.size(); }

  // Structure test; the first violation comes back as InvalidInput with a
  // "GeneralCsc: " message.
  Result<void> validate() const;

  // y = A x, no conjugation. Requires a valid matrix; x and y of length n
  // (throws std::invalid_argument otherwise).
  void matvec(std::span<const T> x, std::span<T> y) const;

  // Single-precision twin (values rounded to nearest; out of range -> inf).
  template <Demote U = T>
  GeneralCsc<SingleOf<U>> demoted() const;
};

}  // namespace tovik::sparse

namespace tovik {
using sparse::GeneralCsc;
}  // namespace tovik
