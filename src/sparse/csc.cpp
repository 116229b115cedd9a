/*
 * Checks, assembles and multiplies symmetric matrices stored as their lower triangle, and expands
 * such a triangle or a general pattern into the full pattern of A + A^T. Structural tests run in
 * check_structure, and the defect it reports is turned into an InvalidInput message here. Triplets
 * pass a range and triangle test, then CscLayout::create finds the pattern and assemble sums the
 * values into it. The pattern functions share mirrored_shape for the column starts, then fill the
 * rows either by a linear copy or by scatter and sort. symv and valid_lower_symmetric_pattern do
 * not test the structure, so validation must come first.
 */
#include "sparse/csc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sparse/layout.hpp"
#include "sparse/structure.hpp"

namespace tovik::sparse {
namespace {

// n + 1 without wrapping, for messages.
unsigned __int128 plus_one(std::size_t n) { return static_cast<unsigned __int128>(n) + 1; }

// Digits come out lowest first, so each goes in at the front: 120 grows as "0", "20", "120". Zero
// would skip the loop and leave an empty string, hence the early return.
std::string u128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

TovikError bad(std::string message) { return TovikError::invalid_input(std::move(message)); }

// The structure of a symmetric_pattern input: offsets and row bounds (the
// order of rows matters only for a lower input, which the caller tests).
Result<void> check_input(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) {
  auto ok = check_structure(n, col_ptr, row_idx, StructureRules{.end_last = true});
  if (ok) return {};
  const StructureDefect& d = ok.error();
  switch (d.kind) {
    case StructureDefect::Kind::OffsetCount:
      return fail(
          bad(fmt::format("symmetric_pattern: col_ptr length {} != n+1={}", col_ptr.size(), u128(plus_one(n)))));
    case StructureDefect::Kind::FirstOffset:
      return fail(bad(fmt::format("symmetric_pattern: col_ptr[0] must be 0, got {}", d.value)));
    case StructureDefect::Kind::LastOffset:
      return fail(bad("symmetric_pattern: col_ptr[n] != nnz"));
    case StructureDefect::Kind::Decreasing:
      return fail(bad(fmt::format("symmetric_pattern: col_ptr not monotonically non-decreasing at column {} ({} > {})",
                                  d.column, d.value, d.other)));
    // Any kind without a case above is worded as a row out of bounds, so a further rule in the
    // call needs its own case here.
    default:
      return fail(bad(fmt::format("symmetric_pattern: row index {} out of bounds in column {}", d.value, d.column)));
  }
}

}  // namespace

template <Scalar T>
Result<void> CscMatrix<T>::validate() const {
  // The result is held rather than returned at once, because the length of values has to be
  // compared between two groups of defects: a wrong offset count is reported before a length
  // mismatch, and every other defect after it.
  auto ok = check_structure(n, std::span<const std::size_t>(col_ptr), std::span<const std::size_t>(row_idx),
                            StructureRules{.lower = true, .order = true, .rows_first = true});
  using Kind = StructureDefect::Kind;
  if (!ok && ok.error().kind == Kind::OffsetCount)
    return fail(bad(fmt::format("col_ptr length {} != n+1={}", col_ptr.size(), u128(plus_one(n)))));
  if (row_idx.size() != values.size()) return fail(bad("row_idx and values length mismatch"));
  if (ok) return {};
  const StructureDefect& d = ok.error();
  switch (d.kind) {
    case Kind::FirstOffset:
      return fail(bad(fmt::format("col_ptr[0] must be 0, got {}", d.value)));
    case Kind::LastOffset:
      return fail(bad("col_ptr[n] != nnz"));
    case Kind::Decreasing:
      return fail(bad(
          fmt::format("col_ptr not monotonically non-decreasing at column {} ({} > {})", d.column, d.value, d.other)));
    case Kind::RowRange:
      return fail(bad(fmt::format("row index {} out of bounds in column {}", d.value, d.column)));
    case Kind::UpperRow:
      return fail(bad(fmt::format(
          "row index {} in column {} is upper-triangle; CscMatrix stores only the lower triangle (row >= col)", d.value,
          d.column)));
    // Here other is the preceding row and value the one that fails to exceed it, so rows 5 then 3
    // read as "5>=3" and a repeated row 4 as "4>=4".
    default:
      return fail(bad(fmt::format("row indices not sorted in column {} ({}>={})", d.column, d.other, d.value)));
  }
}

template <Scalar T>
Result<CscMatrix<T>> CscMatrix<T>::from_triplets(std::size_t n, std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> cols, std::span<const T> vals) {
  if (rows.size() != cols.size() || rows.size() != vals.size())
    return fail(bad("triplet arrays must have equal length"));
  // Tested before the layout is built so that the message can name the triplet's number k. The
  // range test comes first, so the triangle test only sees indices below n.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::size_t r = rows[k], c = cols[k];
    if (r >= n || c >= n) return fail(bad(fmt::format("triplet {} ({}, {}) out of bounds for n={}", k, r, c, n)));
    if (r < c)
      return fail(bad(fmt::format(
          "triplet {} ({}, {}) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)", k, r, c)));
  }
  auto layout = CscLayout::create(n, rows, cols);
  if (!layout) return fail(layout.error());
  // Repeated positions share a slot and are added there: (2, 1) given as 1.5 and again as 2
  // becomes one entry of 3.5.
  return layout->assemble(vals);
}

template <Scalar T>
void CscMatrix<T>::symv(std::span<const T> x, std::span<T> y) const {
  if (x.size() != n || y.size() != n) internal_failure("CscMatrix::symv: x and y must have length n");
  // y is cleared before x is read, so the two must not overlap.
  std::fill(y.begin(), y.end(), T(0));
  for (std::size_t j = 0; j < n; ++j) {
    const T xj = x[j];
    // Starts from y[j], not zero, because earlier columns have already scattered their mirrored
    // products into it. Rows never lie above the diagonal, so the loop below writes only y[i] with
    // i > j and the local copy stays current.
    T acc = y[j];
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::size_t i = row_idx[p];
      const T a = values[p];
      // A diagonal entry has no mirror and counts once; any other entry serves both (i, j) and (j,
      // i). For columns {2, 1} and {3} with x = (1, 2), column 0 gives y[0] = 2 + 1*2 = 4 and y[1]
      // = 1, then column 1 raises y[1] to 7.
      if (i == j) {
        acc += a * xj;
      } else {
        y[i] += a * xj;
        acc += a * x[i];
      }
    }
    y[j] = acc;
  }
}

template <Scalar T>
template <Demote U>
CscMatrix<SingleOf<U>> CscMatrix<T>::demoted() const {
  CscMatrix<SingleOf<U>> out;
  static_assert(std::is_same_v<U, T>, "demoted() converts the matrix's own value type");
  out.col_ptr = col_ptr;
  out.row_idx = row_idx;
  out.n = n;
  out.values.resize(values.size());
  for (std::size_t p = 0; p < values.size(); ++p) out.values[p] = demote(values[p]);
  return out;
}

// Instantiating the class leaves out its member templates, so demoted is instantiated separately
// below for the two double-precision types.
#define TOVIK_INSTANTIATE(T) template struct CscMatrix<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE
template CscMatrix<float> CscMatrix<double>::demoted<double>() const;
template CscMatrix<cplx<float>> CscMatrix<cplx<double>>::demoted<cplx<double>>() const;

namespace {

// The column starts of A + A^T (every entry counted in its own column and,
// off the diagonal, in its row's), with room for the rows.
CscPattern mirrored_shape(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) {
  CscPattern out;
  out.n = n;
  // Counts are kept one place to the right, so the running sum turns them into column starts.
  // Columns {0, 2}, {1}, {2} count as {0, 2, 1, 2} and sum to {0, 2, 3, 5}.
  out.col_ptr.assign(n + 1, 0);
  Vec<std::size_t>& ptr = out.col_ptr;
  for (std::size_t j = 0; j < n; ++j) {
    ptr[j + 1] += col_ptr[j + 1] - col_ptr[j];
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p)
      if (row_idx[p] != j) ++ptr[row_idx[p] + 1];
  }
  for (std::size_t j = 0; j < n; ++j) ptr[j + 1] += ptr[j];
  out.row_idx.resize(ptr[n]);
  return out;
}

}  // namespace

// Column j holds first the mirrored rows k < j, then its own rows.
CscPattern valid_lower_symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                         std::span<const std::size_t> row_idx) {
  CscPattern out = mirrored_shape(n, col_ptr, row_idx);
  const Vec<std::size_t>& ptr = out.col_ptr;
  // One write cursor per column, apart from ptr, whose offsets are needed again below to place the
  // own rows.
  Vec<std::size_t> next(ptr.begin(), ptr.end() - 1);
  // Column i starts with its mirrored rows, scattered in increasing source column j < i.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::size_t i = row_idx[p];
      if (i != j) out.row_idx[next[i]++] = j;
    }
  }
  // Then its own rows, which fill the rest of the column.
  for (std::size_t j = 0; j < n; ++j) {
    // The own rows end where the column ends, right behind the mirrored ones. All mirrored rows
    // are below j and all own rows are at least j, so the column is sorted without a sort.
    const std::size_t own = col_ptr[j + 1] - col_ptr[j];
    std::copy(row_idx.begin() + static_cast<std::ptrdiff_t>(col_ptr[j]),
              row_idx.begin() + static_cast<std::ptrdiff_t>(col_ptr[j + 1]),
              out.row_idx.begin() + static_cast<std::ptrdiff_t>(ptr[j + 1] - own));
  }
  return out;
}

Result<CscPattern> try_symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                         std::span<const std::size_t> row_idx) {
  if (auto ok = check_input(n, col_ptr, row_idx); !ok) return fail(ok.error());

  // Whether every entry lies on or below the diagonal. The lower
  // path copies columns unsorted, so it needs strictly increasing rows; a
  // general input is sorted anyway, so an order fault only counts once the
  // whole input has turned out to be lower.
  bool lower = true;
  // SIZE_MAX stands for no fault found; the position is kept so the message can show both rows.
  std::size_t unsorted = SIZE_MAX, unsorted_col = 0;  // first entry not above its predecessor
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::size_t r = row_idx[p];
      if (r < j) lower = false;
      // The test on p keeps the first row of a column from being compared with the last row of the
      // column before. A fault noted early is dropped if an upper entry follows: column 0 with
      // rows {2, 1} is accepted when column 2 holds row 1.
      if (lower && unsorted == SIZE_MAX && p > col_ptr[j] && row_idx[p - 1] >= r) unsorted = p, unsorted_col = j;
    }
  }
  if (lower && unsorted != SIZE_MAX)
    return fail(bad(fmt::format("symmetric_pattern: row indices not strictly increasing in column {} ({} then {})",
                                unsorted_col, row_idx[unsorted - 1], row_idx[unsorted])));

  if (lower) return valid_lower_symmetric_pattern(n, col_ptr, row_idx);

  CscPattern out = mirrored_shape(n, col_ptr, row_idx);
  const Vec<std::size_t>& ptr = out.col_ptr;
  Vec<std::size_t> next(ptr.begin(), ptr.end() - 1);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::size_t i = row_idx[p];
      out.row_idx[next[j]++] = i;
      // Own and mirrored rows share the cursor of their column, so they arrive interleaved and the
      // column has to be sorted afterwards.
      if (i != j) out.row_idx[next[i]++] = j;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    auto first = out.row_idx.begin() + static_cast<std::ptrdiff_t>(ptr[j]);
    auto last = out.row_idx.begin() + static_cast<std::ptrdiff_t>(ptr[j + 1]);
    std::sort(first, last);
    // Sorting puts equal rows side by side. With n = 2 and both (1, 0) and (0, 1) stored, column 0
    // receives row 1 twice, once as its own and once as a mirror, and the input is refused.
    if (auto dup = std::adjacent_find(first, last); dup != last)
      return fail(
          bad(fmt::format("symmetric_pattern: row {} repeats in column {} of A + A^T (an entry stored twice, or both "
                          "(i, j) and (j, i))",
                          *dup, j)));
  }
  return out;
}

CscPattern symmetric_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                             std::span<const std::size_t> row_idx) {
  auto p = try_symmetric_pattern(n, col_ptr, row_idx);
  // internal_failure throws, so the result below is only read after success.
  if (!p) internal_failure(p.error().to_string());
  return std::move(*p);
}

}  // namespace tovik::sparse
