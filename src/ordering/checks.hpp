#pragma once
// Borrowed pattern view and entry checks of the orderings and the symbolic
// routines. These routines have no error result: a broken caller contract (an
// index outside its array) is an internal failure, raised as an exception
// before any array is touched.

#include <cstddef>
#include <span>
#include <string>

#include "sparse/csc.hpp"

namespace tovik::ordering {

// A read-only view of a machine-word compressed-column pattern.
struct PatternRef {
  std::size_t n = 0;
  std::span<const std::size_t> col_ptr;
  std::span<const std::size_t> row_idx;

  PatternRef() = default;
  PatternRef(std::size_t n_, std::span<const std::size_t> cp, std::span<const std::size_t> ri)
      : n(n_), col_ptr(cp), row_idx(ri) {}
  PatternRef(const sparse::CscPattern& p) : n(p.n), col_ptr(p.col_ptr), row_idx(p.row_idx) {}  // NOLINT

  std::size_t nnz() const { return row_idx.size(); }
  std::span<const std::size_t> column(std::size_t j) const {
    return row_idx.subspan(col_ptr[j], col_ptr[j + 1] - col_ptr[j]);
  }
};

[[noreturn]] void contract_failure(const char* where, const std::string& what);

// Offsets: n + 1 entries, first 0, non-decreasing, last the number of rows;
// every row below n. Row order and repeats are not checked.
void check_pattern(const PatternRef& p, const char* where);

// perm a permutation of 0..n-1 and iperm its inverse.
void check_permutation(std::span<const std::size_t> perm, std::span<const std::size_t> iperm, std::size_t n,
                       const char* where);

// Every parent absent (all bits set) or in (j, n).
void check_parents(std::span<const std::size_t> parent, std::size_t n, const char* where);

void check_length(std::size_t got, std::size_t expected, const char* what, const char* where);

}  // namespace tovik::ordering
