#include "sparse/structure.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace tovik::sparse {

namespace {

using Kind = StructureDefect::Kind;

std::unexpected<StructureDefect> defect(Kind kind, std::size_t column = 0, std::size_t value = 0,
                                        std::size_t other = 0) {
  return std::unexpected<StructureDefect>(StructureDefect{kind, column, value, other});
}

// Whether the rows of columns with nondecreasing offsets (col_ptr[0] = 0,
// `last` = col_ptr[n] > 0) are all below n, increase within each column
// (strictly, unless Repeats) and, with `lower`, lie on or below the diagonal.
// The rows are read as one run, without a loop per column (whose set-up costs
// more than a short column's rows): the run may only descend where a column
// starts, so its descents, counted in one pass, must be those at the column
// starts, counted in a pass over the columns. The largest row gives the range
// test; once every column increases, its first row alone gives the test
// against the diagonal.
template <bool Repeats, class I>
bool clean_ordered(std::size_t n, std::span<const I> col_ptr, std::span<const I> row_idx, std::size_t last,
                   bool lower) {
  using U = std::make_unsigned_t<I>;
  auto row = [&](std::size_t p) { return static_cast<U>(row_idx[p]); };
  auto descends = [](U prev, U r) { return Repeats ? prev > r : prev >= r; };
  // Two runs of counts and maxima, each on its own chain of additions.
  std::size_t desc0 = 0, desc1 = 0;
  U top0 = row(0), top1 = 0;
  std::size_t p = 1;
  for (; p + 1 < last; p += 2) {
    const U r0 = row(p), r1 = row(p + 1);
    top0 = std::max(top0, r0);
    top1 = std::max(top1, r1);
    desc0 += descends(row(p - 1), r0);
    desc1 += descends(r0, r1);
  }
  if (p < last) {
    top0 = std::max(top0, row(p));
    desc0 += descends(row(p - 1), row(p));
  }
  std::size_t at_starts = 0;
  bool bad = false;
  for (std::size_t j = 0; j < n; ++j) {
    const auto lo = static_cast<std::size_t>(static_cast<U>(col_ptr[j]));
    if (lo == static_cast<std::size_t>(static_cast<U>(col_ptr[j + 1]))) continue;
    if (lo > 0) at_starts += descends(row(lo - 1), row(lo));
    bad |= lower & (static_cast<std::size_t>(row(lo)) < j);
  }
  return !bad && static_cast<std::size_t>(std::max(top0, top1)) < n && desc0 + desc1 == at_starts;
}

// One branch-free pass over the offsets and rows that is true when the
// arrays have no defect at all (the common case, checked at memory speed);
// only a false answer needs the ordered walk that finds the first defect.
// The offsets' count, first and last value are already tested.
template <class I>
bool clean(std::size_t n, std::span<const I> col_ptr, std::span<const I> row_idx, StructureRules rules) {
  using U = std::make_unsigned_t<I>;
  bool bad = false;
  for (std::size_t j = 0; j < n; ++j) bad |= col_ptr[j + 1] < col_ptr[j];
  if (bad) return false;
  const std::size_t last = static_cast<std::size_t>(static_cast<U>(col_ptr[n]));
  if (!rules.lower && !rules.order) {
    U top = 0;  // rows are read from col_ptr[0] = 0 to col_ptr[n]
    for (std::size_t p = 0; p < last; ++p) top = std::max(top, static_cast<U>(row_idx[p]));
    return last == 0 || static_cast<std::size_t>(top) < n;
  }
  if (rules.order) {
    if (last == 0) return true;
    return rules.repeats ? clean_ordered<true>(n, col_ptr, row_idx, last, rules.lower)
                         : clean_ordered<false>(n, col_ptr, row_idx, last, rules.lower);
  }
  // Rows in any order, on or below the diagonal.
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = static_cast<std::size_t>(static_cast<U>(col_ptr[j]));
    const std::size_t hi = static_cast<std::size_t>(static_cast<U>(col_ptr[j + 1]));
    for (std::size_t p = lo; p < hi; ++p) {
      const std::size_t r = static_cast<std::size_t>(static_cast<U>(row_idx[p]));
      bad |= (r >= n) | (r < j);
    }
  }
  return !bad;
}

}  // namespace

template <class I>
std::expected<void, StructureDefect> check_structure(std::size_t n, std::span<const I> col_ptr,
                                                     std::span<const I> row_idx, StructureRules rules) {
  if (n == std::numeric_limits<std::size_t>::max() || col_ptr.size() != n + 1) return defect(Kind::OffsetCount);
  // Signed offsets and rows are read as unsigned: a negative one becomes too
  // large and fails the same tests as any other out-of-range value.
  auto at = [](I v) { return static_cast<std::size_t>(static_cast<std::make_unsigned_t<I>>(v)); };
  if (col_ptr[0] != 0) return defect(Kind::FirstOffset, 0, at(col_ptr[0]));
  const std::size_t last = at(col_ptr[n]);
  const bool bad_end = rules.prefix ? last > row_idx.size() : last != row_idx.size();
  if (bad_end && !rules.end_last) return defect(Kind::LastOffset);
  if (!bad_end && clean(n, col_ptr, row_idx, rules)) return {};
  for (std::size_t j = 0; j < n; ++j)
    if (col_ptr[j + 1] < col_ptr[j]) return defect(Kind::Decreasing, j, at(col_ptr[j]), at(col_ptr[j + 1]));
  if (bad_end) return defect(Kind::LastOffset);
  auto out_of_order = [&](std::size_t prev, std::size_t row) { return rules.repeats ? prev > row : prev >= row; };
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = at(col_ptr[j]), hi = at(col_ptr[j + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      const std::size_t r = at(row_idx[p]);
      if (r >= n) return defect(Kind::RowRange, j, r);
      if (rules.lower && r < j) return defect(Kind::UpperRow, j, r);
      if (rules.order && !rules.rows_first && p > lo && out_of_order(at(row_idx[p - 1]), r))
        return defect(Kind::RowOrder, j, r, at(row_idx[p - 1]));
    }
    if (rules.order && rules.rows_first)
      for (std::size_t p = lo + 1; p < hi; ++p)
        if (out_of_order(at(row_idx[p - 1]), at(row_idx[p])))
          return defect(Kind::RowOrder, j, at(row_idx[p]), at(row_idx[p - 1]));
  }
  return {};
}

template std::expected<void, StructureDefect> check_structure<std::size_t>(std::size_t, std::span<const std::size_t>,
                                                                           std::span<const std::size_t>,
                                                                           StructureRules);
template std::expected<void, StructureDefect> check_structure<std::int32_t>(std::size_t, std::span<const std::int32_t>,
                                                                            std::span<const std::int32_t>,
                                                                            StructureRules);

}  // namespace tovik::sparse
