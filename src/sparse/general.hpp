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
  // (an InternalFailure otherwise).
  void matvec(std::span<const T> x, std::span<T> y) const;

  // Single-precision twin (values rounded to nearest; out of range -> inf).
  template <Demote U = T>
  GeneralCsc<SingleOf<U>> demoted() const;
};

// A borrowed matrix of the same form, for numeric code that only reads its
// input: the arrays of a GeneralCsc, or of a caller's own (the arrays of
// another library). The arrays must outlive it.
template <Scalar T>
struct CscRef {
  std::span<const std::size_t> col_ptr;
  std::span<const std::size_t> row_idx;
  std::span<const T> values;
  std::size_t n = 0;

  CscRef() = default;
  CscRef(std::size_t n_, std::span<const std::size_t> col_ptr_, std::span<const std::size_t> row_idx_,
         std::span<const T> values_)
      : col_ptr(col_ptr_), row_idx(row_idx_), values(values_), n(n_) {}
  CscRef(const GeneralCsc<T>& a)  // NOLINT: a matrix lends itself implicitly
      : col_ptr(a.col_ptr), row_idx(a.row_idx), values(a.values), n(a.n) {}

  // GeneralCsc::validate's test, with its messages.
  Result<void> validate() const;

  // Copies the matrix into `out`, within its capacities where they suffice.
  void copy_to(GeneralCsc<T>& out) const {
    out.n = n;
    out.col_ptr.assign(col_ptr.begin(), col_ptr.end());
    out.row_idx.assign(row_idx.begin(), row_idx.end());
    out.values.assign(values.begin(), values.end());
  }
};

}  // namespace tovik::sparse

namespace tovik {
using sparse::CscRef;
using sparse::GeneralCsc;
}  // namespace tovik
