#pragma once
// The one structural check of compressed-column arrays. Every routine that
// takes column offsets and row indices it cannot trust runs it and words its
// own message (or internal failure) from the defect it reports.
//
// Order of the tests, the first failure ends the check: n + 1 offsets; the
// first offset 0; the last offset the number of row indices (at most that
// number with `prefix`); offsets never decreasing, over all columns before
// any row is read (with `end_last` the last offset is tested after them);
// then column by column the rows: each below n (and, with `lower`, not above
// the diagonal), and with `order` strictly increasing (non-decreasing with
// `repeats`). With `rows_first` a column's rows are all range-tested before
// its order; otherwise each entry is range-tested and compared with the one
// before it in turn.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "error.hpp"

namespace tovik::sparse {

struct StructureDefect {
  enum class Kind : std::uint8_t {
    OffsetCount,  // col_ptr does not hold n + 1 entries (or n + 1 overflows)
    FirstOffset,  // value = col_ptr[0]
    LastOffset,   // col_ptr[n] differs from (or, with prefix, exceeds) the row count
    Decreasing,   // value = col_ptr[column], other = col_ptr[column + 1]
    RowRange,     // value = the row, n or above (negative for a signed index)
    UpperRow,     // value = the row, below the column
    RowOrder,     // other = the previous row, value = this row
  };
  Kind kind;
  std::size_t column = 0;
  std::size_t value = 0;
  std::size_t other = 0;
};

struct StructureRules {
  bool lower = false;       // rows above the diagonal are defects
  bool order = false;       // rows strictly increasing within a column
  bool repeats = false;     // with order: equal neighbours allowed
  bool rows_first = false;  // a column's ranges before its order
  bool prefix = false;      // col_ptr[n] may stop short of the row count; later rows are not read
  bool end_last = false;    // the last offset tested after the order of the offsets
};

template <class I>
std::expected<void, StructureDefect> check_structure(std::size_t n, std::span<const I> col_ptr,
                                                     std::span<const I> row_idx, StructureRules rules = {});

// For callers whose input was promised valid: a defect is a broken contract,
// thrown as InternalFailure with `offsets_text` for a fault of the offsets and
// `rows_text` for one of the rows.
template <class I>
void require_structure(std::size_t n, std::span<const I> col_ptr, std::span<const I> row_idx, const char* offsets_text,
                       const char* rows_text, StructureRules rules = {}) {
  auto ok = check_structure(n, col_ptr, row_idx, rules);
  if (ok) return;
  using Kind = StructureDefect::Kind;
  const Kind k = ok.error().kind;
  const bool offsets =
      k == Kind::OffsetCount || k == Kind::FirstOffset || k == Kind::LastOffset || k == Kind::Decreasing;
  internal_failure(offsets ? offsets_text : rows_text);
}

}  // namespace tovik::sparse
