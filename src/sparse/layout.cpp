/*
 * Turns a list of (row, column) entries into a sorted, duplicate-free compressed column pattern,
 * and records in slot the position where each entry's value belongs. One layout can then assemble
 * any number of value arrays without sorting again. The rest finds, for each position (r, c), the
 * position of its mirror (c, r) by a single walk over the columns. transpose_slots, assemble and
 * matrix run check() first, while the checked_ and symmetric_ methods skip it and depend on a
 * well-formed layout.
 */
#include "sparse/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "sparse/structure.hpp"

namespace tovik::sparse {
namespace {
TovikError bad(std::string message) { return TovikError::invalid_input(std::move(message)); }

// Largest order whose n + 1 offsets a vector can hold.
constexpr std::size_t kMaxOrder = (static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(std::size_t)) - 1;
}  // namespace

Result<CscLayout> CscLayout::create(std::size_t n, std::span<const std::size_t> rows,
                                    std::span<const std::size_t> cols) {
  if (rows.size() != cols.size())
    return fail(bad(fmt::format("CscLayout: {} rows but {} cols", rows.size(), cols.size())));
  const std::size_t m = rows.size();
  // Must come before the counting below, which uses the column as an index into start.
  for (std::size_t k = 0; k < m; ++k)
    if (rows[k] >= n || cols[k] >= n)
      return fail(bad(fmt::format("CscLayout: index ({}, {}) out of bounds for {}x{}", rows[k], cols[k], n, n)));
  // Has to precede every n + 1: for n = SIZE_MAX the sum would wrap to 0. An empty entry list
  // passes the loop above with any n, so the order needs its own test.
  if (n > kMaxOrder) return fail(bad(fmt::format("CscLayout: order {} too large", n)));

  // Entry numbers grouped by column (counting sort, input order kept within a column).
  // The two arrays of n + 1 offsets are the one size not bounded by the
  // input's own length: a huge order with few entries is refused here.
  const std::uint64_t physical = memory::physical_bytes();
  // A physical size of 0 skips the test. With 8-byte offsets each column costs 16 bytes here, so
  // 16 GiB admits n + 1 up to 2^30.
  if (physical != 0 && n + 1 > physical / (2 * sizeof(std::size_t)))
    return fail(
        bad(fmt::format("CscLayout: order {} too large: its column offsets need more than this machine's {} "
                        "bytes of memory",
                        n, physical)));
  Vec<std::size_t> start(n + 1, 0);
  CscLayout out;
  out.col_ptr.reserve(n + 1);
  for (std::size_t k = 0; k < m; ++k) ++start[cols[k] + 1];
  for (std::size_t j = 0; j < n; ++j) start[j + 1] += start[j];
  Vec<std::size_t> order(m);
  {
    // The cursors advance while start keeps the column bounds for the loop below; the block
    // releases them once the entries are grouped.
    Vec<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < m; ++k) order[next[cols[k]]++] = k;
  }

  out.n = n;
  out.col_ptr.push_back(0);
  out.slot.resize(m);
  out.row_idx.reserve(m);
  for (std::size_t j = 0; j < n; ++j) {
    auto first = order.begin() + static_cast<std::ptrdiff_t>(start[j]);
    auto last = order.begin() + static_cast<std::ptrdiff_t>(start[j + 1]);
    // The sort is not stable, but entries with equal rows get the same slot, so their relative
    // order changes neither the pattern nor the slots.
    std::sort(first, last, [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    const std::size_t col_begin = out.row_idx.size();
    for (auto it = first; it != last; ++it) {
      const std::size_t r = rows[*it];
      // The comparison with col_begin starts each column afresh; without it a first row equal to
      // the last row of the previous column would be merged into that column. Rows {2, 0, 2}, all
      // in column 0, give row_idx {0, 2} and slot {1, 0, 1}.
      if (out.row_idx.size() == col_begin || out.row_idx.back() != r) out.row_idx.push_back(r);
      out.slot[*it] = out.row_idx.size() - 1;
    }
    out.col_ptr.push_back(out.row_idx.size());
  }
  out.row_idx.shrink_to_fit();
  return out;
}

template <Scalar T>
Result<CscLayout> CscLayout::of(const GeneralCsc<T>& matrix) {
  if (auto ok = matrix.validate(); !ok) return fail(ok.error());
  CscLayout out;
  out.n = matrix.n;
  out.col_ptr = matrix.col_ptr;
  out.row_idx = matrix.row_idx;
  out.slot.resize(matrix.row_idx.size());
  // A validated matrix has no repeated positions, so entry k is simply position k.
  std::iota(out.slot.begin(), out.slot.end(), std::size_t{0});
  return out;
}

Result<void> CscLayout::check() const {
  // No vector can hold n + 1 offsets beyond this order, so col_ptr cannot match it.
  if (n > kMaxOrder) return fail(bad("CscLayout: malformed col_ptr"));
  auto ok = check_structure(n, std::span<const std::size_t>(col_ptr), std::span<const std::size_t>(row_idx),
                            StructureRules{.order = true});
  if (!ok) {
    const StructureDefect& d = ok.error();
    if (d.kind == StructureDefect::Kind::RowRange || d.kind == StructureDefect::Kind::RowOrder)
      return fail(
          bad(fmt::format("CscLayout: row index {} out of bounds or out of order in column {}", d.value, d.column)));
    return fail(bad("CscLayout: malformed col_ptr"));
  }
  const std::size_t nz = row_idx.size();
  // A slot out of range would make assemble write past the values. A position that no slot names
  // is accepted, and assemble leaves it at zero.
  for (std::size_t k = 0; k < slot.size(); ++k)
    if (slot[k] >= nz)
      return fail(bad(fmt::format("CscLayout: slot {} of entry {} out of bounds for {} positions", slot[k], k, nz)));
  return {};
}

template <Scalar T>
Result<CscMatrix<T>> CscLayout::assemble(std::span<const T> vals) const {
  if (auto ok = check(); !ok) return fail(ok.error());
  if (vals.size() != slot.size())
    return fail(bad(fmt::format("CscLayout: {} values for {} entries", vals.size(), slot.size())));
  // check() has established increasing rows, so the first row of a column is its smallest and the
  // only one to test. Empty columns are skipped because their offset points at another column's
  // row or past the end.
  for (std::size_t j = 0; j < n; ++j)
    if (col_ptr[j + 1] > col_ptr[j] && row_idx[col_ptr[j]] < j)
      return fail(bad(fmt::format(
          "CscLayout: entry ({}, {}) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)",
          row_idx[col_ptr[j]], j)));
  CscMatrix<T> out;
  out.n = n;
  out.col_ptr = col_ptr;
  out.row_idx = row_idx;
  out.values.assign(row_idx.size(), T(0));
  // Summed in input order, so rounding does not depend on how the sort arranged duplicates. Slots
  // {1, 0, 1} with values {1, 5, 2} give {5, 3}.
  for (std::size_t k = 0; k < slot.size(); ++k) out.values[slot[k]] += vals[k];
  return out;
}

template <Scalar T>
Result<GeneralCsc<T>> CscLayout::matrix(Vec<T> values) const {
  if (auto ok = check(); !ok) return fail(ok.error());
  // Takes one value per stored position, already summed, where assemble takes one per input entry;
  // slot plays no part.
  if (values.size() != row_idx.size())
    return fail(bad(fmt::format("CscLayout: {} values for {} positions", values.size(), row_idx.size())));
  GeneralCsc<T> out;
  out.n = n;
  out.col_ptr = col_ptr;
  out.row_idx = row_idx;
  out.values = std::move(values);
  return out;
}

std::optional<Vec<std::size_t>> CscLayout::transpose_slots() const {
  // A malformed layout and a missing mirror both come back as nullopt, so the caller cannot tell
  // them apart.
  if (!check()) return std::nullopt;
  return checked_transpose_slots();
}

namespace {

// Columns are visited in increasing order and rows increase within a column,
// so the mirrors met in column r come in increasing row order: one cursor per
// column walks each column once, and a cursor not on row c means (c, r) is
// missing. Calls found(p, q) for every position p and its mirror q; false as
// soon as a mirror is missing.
template <class Found>
bool walk_mirrors(std::size_t n, const Vec<std::size_t>& col_ptr, const Vec<std::size_t>& row_idx, Found&& found) {
  Vec<std::size_t> next(col_ptr.begin(), col_ptr.end() - 1);
  const std::size_t* rows = row_idx.data();
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
      const std::size_t r = rows[p];
      const std::size_t q = next[r];
      // The end of column r is tested first, so rows[q] is never read from the next column. For a
      // full 2x2 pattern the mirrors of positions 0 to 3 are 0, 2, 1, 3.
      if (q == col_ptr[r + 1] || rows[q] != c) return false;
      found(p, q);
      next[r] = q + 1;
    }
  }
  // Each step used up a different position as a mirror, and there were as many steps as positions,
  // so no entry is left unmatched.
  return true;
}

}  // namespace

namespace {

// The positions of the mirrors as I, which holds every position.
template <class I>
void check_positions(const CscLayout& layout) {
  if (layout.row_idx.size() > std::numeric_limits<I>::max())
    internal_failure("layout: too many positions for 32-bit mirrors");
}

template <class I>
std::optional<Vec<I>> checked_mirrors(const CscLayout& layout) {
  check_positions<I>(layout);
  Vec<I> t(layout.row_idx.size());
  I* out = t.data();
  if (!walk_mirrors(layout.n, layout.col_ptr, layout.row_idx,
                    [out](std::size_t p, std::size_t q) { out[p] = static_cast<I>(q); }))
    return std::nullopt;
  return t;
}

template <class I>
Vec<I> symmetric_mirrors(const CscLayout& layout) {
  // The cursors of walk_mirrors, which a symmetric pattern always finds on
  // the row looked for.
  check_positions<I>(layout);
  const Vec<std::size_t>& col_ptr = layout.col_ptr;
  Vec<I> t(layout.row_idx.size());
  // An empty col_ptr, as in a default layout with n = 0, has no last offset to drop, and end() - 1
  // would be invalid.
  Vec<std::size_t> next(col_ptr.begin(), col_ptr.end() - (col_ptr.empty() ? 0 : 1));
  const std::size_t* rows = layout.row_idx.data();
  std::size_t* cursor = next.data();
  // Takes each cursor without looking at the row under it, so the pattern must already be known to
  // be symmetric; otherwise the positions are wrong and no failure is reported.
  for (std::size_t c = 0; c < layout.n; ++c)
    for (std::size_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) t[p] = static_cast<I>(cursor[rows[p]]++);
  return t;
}

}  // namespace

std::optional<Vec<std::size_t>> CscLayout::checked_transpose_slots() const {
  return checked_mirrors<std::size_t>(*this);
}

// Too many positions for 32 bits is an internal failure, whereas nullopt means only that a mirror
// is missing.
std::optional<Vec<std::uint32_t>> CscLayout::checked_transpose_slots32() const {
  return checked_mirrors<std::uint32_t>(*this);
}

// Runs the same walk without storing mirrors, and stops at the first one missing.
bool CscLayout::checked_symmetric() const {
  return walk_mirrors(n, col_ptr, row_idx, [](std::size_t, std::size_t) {});
}

Vec<std::size_t> CscLayout::symmetric_transpose_slots() const { return symmetric_mirrors<std::size_t>(*this); }

Vec<std::uint32_t> CscLayout::symmetric_transpose_slots32() const { return symmetric_mirrors<std::uint32_t>(*this); }

// These are member templates of a plain class, so each one is instantiated by name for every
// scalar type.
#define TOVIK_INSTANTIATE(T)                                                      \
  template Result<CscLayout> CscLayout::of<T>(const GeneralCsc<T>&);              \
  template Result<CscMatrix<T>> CscLayout::assemble<T>(std::span<const T>) const; \
  template Result<GeneralCsc<T>> CscLayout::matrix<T>(Vec<T>) const;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::sparse
