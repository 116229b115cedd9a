/*
 * Checks the symmetric lower-triangle matrix and the symmetric-pattern builders against
 * hand-written tables, dense references and random structures. Error cases compare the whole
 * message text, so they fix both the wording and which violation wins when an input has several.
 * The product tests build a matrix from triplets, rebuild the same operator densely and compare
 * the results. The last test feeds one random structure to the lower matrix, the general matrix,
 * the pattern builder and the layout, and checks that their verdicts agree.
 */
#include "sparse/csc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "scalars.hpp"
#include "sparse/layout.hpp"

using tovik::CscMatrix;
using tovik::Vec;
using tovik::sparse::CscPattern;
using tovik::sparse::symmetric_pattern;
using tovik::sparse::try_symmetric_pattern;

namespace {

// Fills the fields directly instead of going through from_triplets, so that malformed structures
// can be built. The value count is separate from ri, which lets a case give the two arrays
// different lengths.
CscMatrix<double> make(std::size_t n, std::vector<std::size_t> cp, std::vector<std::size_t> ri, std::size_t nvals) {
  CscMatrix<double> m;
  m.n = n;
  m.col_ptr.assign(cp.begin(), cp.end());
  m.row_idx.assign(ri.begin(), ri.end());
  m.values.assign(nvals, 1.0);
  return m;
}

// Splits a pattern into one row list per column without sorting, so a comparison also checks the
// row order. It reads col_ptr[j + 1] for each column and so needs n + 1 offsets.
std::vector<std::vector<std::size_t>> columns(const CscPattern& p) {
  std::vector<std::vector<std::size_t>> out(p.n);
  for (std::size_t j = 0; j < p.n; ++j)
    out[j].assign(p.row_idx.begin() + p.col_ptr[j], p.row_idx.begin() + p.col_ptr[j + 1]);
  return out;
}

}  // namespace

// Several cases break more than one rule on purpose, which pins the order in which validate()
// checks them. Reordering those checks changes the reported text and fails here.
TEST(CscMatrix, ValidateReportsTheFirstViolation) {
  struct Case {
    const char* what;
    CscMatrix<double> m;
    const char* text;  // nullptr: valid
  };
  // In 64 bits n + 1 wraps to 0 for this n. The expected text shows 2^64 in full, so the length
  // check and its message must not rely on the wrapped sum.
  const std::size_t big = std::numeric_limits<std::size_t>::max();
  // In "bound before sort" column 2 holds rows 3 and 1 with n = 3: row 3 is out of range and the
  // pair is unsorted, and the range error is reported. In "upper triangle beats sort" n = 4 makes
  // row 3 legal, and row 1 then breaks both the triangle rule (1 < 2) and the order (3 >= 1); the
  // triangle error is reported.
  const Case cases[] = {
      {"empty", make(0, {0}, {}, 0), nullptr},
      {"valid", make(3, {0, 2, 3, 4}, {0, 2, 1, 2}, 4), nullptr},
      {"no diagonal needed", make(3, {0, 1, 1, 1}, {2}, 1), nullptr},
      {"short col_ptr", make(3, {0, 1, 2}, {0, 1}, 7), "invalid input: col_ptr length 3 != n+1=4"},
      {"empty col_ptr", make(0, {}, {}, 0), "invalid input: col_ptr length 0 != n+1=1"},
      {"huge n", make(big, {0}, {}, 0), "invalid input: col_ptr length 1 != n+1=18446744073709551616"},
      {"value count", make(2, {0, 3, 5}, {0, 1, 1, 1, 1}, 4), "invalid input: row_idx and values length mismatch"},
      {"first offset", make(2, {1, 1, 2}, {0, 1}, 2), "invalid input: col_ptr[0] must be 0, got 1"},
      {"last offset", make(2, {0, 1, 3}, {0, 1}, 2), "invalid input: col_ptr[n] != nnz"},
      {"decreasing before bad rows", make(3, {0, 2, 1, 3}, {9, 9, 9}, 3),
       "invalid input: col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
      {"row out of bounds", make(2, {0, 1, 2}, {0, 2}, 2), "invalid input: row index 2 out of bounds in column 1"},
      {"bound before sort", make(3, {0, 0, 0, 2}, {3, 1}, 2), "invalid input: row index 3 out of bounds in column 2"},
      {"upper triangle beats sort", make(4, {0, 0, 0, 2, 2}, {3, 1}, 2),
       "invalid input: row index 1 in column 2 is upper-triangle; CscMatrix stores only the lower triangle (row >= "
       "col)"},
      {"repeated row", make(5, {0, 2, 2, 2, 2, 2}, {4, 4}, 2),
       "invalid input: row indices not sorted in column 0 (4>=4)"},
      {"unsorted", make(5, {0, 1, 3, 3, 3, 3}, {0, 3, 2}, 3),
       "invalid input: row indices not sorted in column 1 (3>=2)"},
  };
  for (const auto& c : cases) {
    const auto r = c.m.validate();
    if (c.text == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so r.error() is not
      // touched for a valid matrix.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    } else {
      // ASSERT leaves the test here, because the lines below read r.error(), which needs a failed
      // result.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind(), tovik::TovikError::Kind::InvalidInput);
      EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    }
  }
}

TEST(CscMatrix, FromTripletsSumsDuplicatesAndRefusesBadTriplets) {
  using Z = std::vector<std::size_t>;
  // Both triplets name position (2, 0), so they merge into one entry 1.5 + 2.5 = 4. Column 0 then
  // ends at offset 1 and the two empty columns repeat it, giving {0, 1, 1, 1}.
  auto m = CscMatrix<double>::from_triplets(3, Z{2, 2}, Z{0, 0}, std::vector<double>{1.5, 2.5});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n, 3u);
  EXPECT_EQ(std::vector<std::size_t>(m->col_ptr.begin(), m->col_ptr.end()), (Z{0, 1, 1, 1}));
  EXPECT_EQ(m->row_idx[0], 2u);
  EXPECT_EQ(m->values[0], 4.0);
  EXPECT_TRUE(m->validate().has_value());

  auto empty = CscMatrix<double>::from_triplets(4, Z{}, Z{}, std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  // Without entries there are still n + 1 = 5 offsets.
  EXPECT_EQ(empty->col_ptr.size(), 5u);
  EXPECT_EQ(empty->nnz(), 0u);

  struct Case {
    std::size_t n;
    Z rows, cols;
    std::size_t nvals;
    const char* text;
  };
  // Triplet (0, 3) with n = 3 is both above the diagonal and out of range; the range error has to
  // win. With n = 0 even (0, 0) is out of range.
  const Case cases[] = {
      {3, {0, 1}, {0}, 2, "invalid input: triplet arrays must have equal length"},
      {3, {0, 1}, {0, 0}, 1, "invalid input: triplet arrays must have equal length"},
      {3,
       {1, 0},
       {0, 1},
       2,
       "invalid input: triplet 1 (0, 1) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"},
      {3, {0}, {3}, 1, "invalid input: triplet 0 (0, 3) out of bounds for n=3"},
      {0, {0}, {0}, 1, "invalid input: triplet 0 (0, 0) out of bounds for n=0"},
  };
  for (const auto& c : cases) {
    auto r = CscMatrix<double>::from_triplets(c.n, c.rows, c.cols, std::vector<double>(c.nvals, 1.0));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

template <class T>
class CscProducts : public ::testing::Test {};
TYPED_TEST_SUITE(CscProducts, sparse_test::ScalarTypes);

// symv against the dense symmetric (never conjugated) matrix built from the same triplets.
TYPED_TEST(CscProducts, SymvMatchesDenseReference) {
  using T = TypeParam;
  const std::size_t n = 9;
  std::vector<std::size_t> rows, cols;
  std::vector<T> vals;
  std::uint64_t k = 0;
  // Walks the lower triangle with gaps. (3, 0) gives 21 % 4 == 1 and is left out, while (2, 1)
  // gives 17 % 4 == 1 but stays because it lies just below the diagonal.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i)
      if ((i * 7 + j * 3) % 4 != 1 || i == j + 1) {
        rows.push_back(i), cols.push_back(j), vals.push_back(sparse_test::value<T>(k++));
        // The running count k also numbers the values, so a duplicate gets a value of its own:
        // after the fifth push k is 5, and the same position is pushed again with value number 5.
        if (k % 5 == 0) rows.push_back(i), cols.push_back(j), vals.push_back(sparse_test::value<T>(k++));  // duplicate
      }
  auto m = CscMatrix<T>::from_triplets(n, rows, cols, vals);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->validate().has_value());

  std::vector<T> dense(n * n, T(0));
  for (std::size_t e = 0; e < rows.size(); ++e) {
    // The dense matrix is stored by columns, row + n * column. Adding with += sums the duplicates
    // just as from_triplets must.
    dense[rows[e] + n * cols[e]] += vals[e];
    // A diagonal entry is its own mirror, so adding it again would double it.
    if (rows[e] != cols[e]) dense[cols[e] + n * rows[e]] += vals[e];
  }
  // y starts at 99 so that a symv which added to its output instead of overwriting it would be
  // caught.
  std::vector<T> x(n), y(n, T(99)), ref(n, T(0));
  for (std::size_t i = 0; i < n; ++i) x[i] = sparse_test::value<T>(100 + i);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) ref[i] += dense[i + n * j] * x[j];
  m->symv(x, y);
  // The reference adds its terms in a different order from symv, so rounding may differ and only a
  // tolerance is compared here.
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(tovik::modulus(T(y[i] - ref[i])), 0.0, sparse_test::tolerance<T>() * 10);

  // Reproducible bit for bit: the entries are accumulated in the documented
  // order (column by column, each entry, then its mirror). Inputs with
  // rounding in every product, so another order would show.
  for (std::size_t i = 0; i < n; ++i)
    x[i] = x[i] * tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(0.1 * static_cast<double>(i + 1)),
                                        static_cast<tovik::RealOf<T>>(1.0 / 3.0));
  m->symv(x, y);
  std::vector<T> ordered(n, T(0));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t p = m->col_ptr[j]; p < m->col_ptr[j + 1]; ++p) {
      const std::size_t i = m->row_idx[p];
      ordered[i] += m->values[p] * x[j];
      // The same diagonal rule as in the dense matrix: the mirror is added only for i != j.
      if (i != j) ordered[j] += m->values[p] * x[i];
    }
  // Exact equality is intended. A change to the order of accumulation in symv can break this check
  // while the tolerance check above still passes.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(y[i], ordered[i]) << i;

  // A vector of the wrong length is a caller error and throws, unlike bad matrix data, which
  // validate() returns as an error value.
  EXPECT_THROW(m->symv(std::span<const T>(x).first(n - 1), y), tovik::InternalFailure);
}

TEST(CscMatrix, SmallProductsAndDemotion) {
  // Stores 2 at (0, 0) and 3 at (1, 0), which stands for the symmetric matrix [2 3; 3 0]. With x =
  // (1, 1) the product is (2 + 3, 3) = (5, 3).
  auto m = CscMatrix<double>::from_triplets(2, std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{0, 0},
                                            std::vector<double>{2.0, 3.0});
  ASSERT_TRUE(m.has_value());
  std::vector<double> x{1, 1}, y(2);
  m->symv(x, y);
  EXPECT_EQ(y, (std::vector<double>{5, 3}));

  CscMatrix<double> empty;
  // An order-0 matrix still needs its single offset 0 to be valid, since col_ptr must have n + 1
  // entries.
  empty.col_ptr.assign(1, 0);
  EXPECT_TRUE(empty.validate().has_value());
  std::vector<double> none;
  empty.symv(none, none);

  // 1e300 is beyond the range of float. Demotion must turn it into infinity rather than fail, and
  // must leave the structure and the other value unchanged.
  m->values[0] = 1e300;
  const CscMatrix<float> d = m->demoted();
  EXPECT_TRUE(std::isinf(d.values[0]));
  EXPECT_EQ(d.values[1], 3.0f);
  EXPECT_EQ(d.col_ptr, m->col_ptr);

  CscMatrix<tovik::cplx<double>> c;
  c.n = 1;
  c.col_ptr = {0, 1};
  c.row_idx = {0};
  // Real and imaginary parts are demoted separately: 0.1 rounds to 0.1f while -1e300 overflows to
  // minus infinity, keeping its sign.
  c.values = {tovik::cplx<double>(0.1, -1e300)};
  const auto cd = c.demoted();
  EXPECT_EQ(cd.values[0].re, 0.1f);
  EXPECT_TRUE(std::isinf(cd.values[0].im) && cd.values[0].im < 0);
}

TEST(SymmetricPattern, LowerAndGeneralInputs) {
  using Cols = std::vector<std::vector<std::size_t>>;
  // Columns {0, 2}, {1} and {2}. The entry (2, 0) adds its mirror (0, 2), so column 2 becomes {0,
  // 2}, and each diagonal entry appears once.
  const Vec<std::size_t> lp{0, 2, 3, 4}, lr{0, 2, 1, 2};
  EXPECT_EQ(columns(symmetric_pattern(3, lp, lr)), (Cols{{0, 2}, {1}, {0, 2}}));

  const Vec<std::size_t> ep{0}, er{};
  const CscPattern e = symmetric_pattern(0, ep, er);
  EXPECT_EQ(e.col_ptr.size(), 1u);
  EXPECT_TRUE(e.row_idx.empty());

  // A lower pattern without diagonals: mirrored rows come first in each column.
  const Vec<std::size_t> np{0, 2, 3, 3, 3}, nr{1, 3, 3};
  EXPECT_EQ(columns(symmetric_pattern(4, np, nr)), (Cols{{1, 3}, {0, 3}, {}, {0, 1}}));

  // A validated lower triangle gets the same pattern without the checks.
  for (const auto& [n, p, r] : {std::tuple{3, &lp, &lr}, std::tuple{0, &ep, &er}, std::tuple{4, &np, &nr}}) {
    const CscPattern a = symmetric_pattern(n, *p, *r);
    const CscPattern b = tovik::sparse::valid_lower_symmetric_pattern(n, *p, *r);
    EXPECT_EQ(b.n, a.n);
    EXPECT_EQ(b.col_ptr, a.col_ptr);
    EXPECT_EQ(b.row_idx, a.row_idx);
  }

  // General input without a mirrored pair: symmetrized and sorted.
  const Vec<std::size_t> gp{0, 1, 3, 3}, gr{2, 0, 1};
  // The input holds (2, 0), (0, 1) and (1, 1). Mirroring adds (0, 2) and (1, 0), so column 0 gets
  // rows 1 and 2.
  EXPECT_EQ(columns(symmetric_pattern(3, gp, gr)), (Cols{{1, 2}, {0, 1}, {0}}));

  // A general input may hold unsorted columns, even before its first entry
  // above the diagonal: they are sorted with the rest.
  const Vec<std::size_t> up{0, 2, 2, 4}, ur{2, 1, 1, 2};
  // Column 0 lists rows 2 and 1 out of order, and the input is accepted because (1, 2) lies above
  // the diagonal. The same column without such an entry is refused in the next test.
  EXPECT_EQ(columns(symmetric_pattern(3, up, ur)), (Cols{{1, 2}, {0, 2}, {0, 1, 2}}));
}

TEST(SymmetricPattern, RefusesMalformedAndDuplicateProducingInputs) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> cp, ri;
    const char* text;
  };
  // The two "row 1 repeats" cases reach that error differently. In the first, (1, 0) and (0, 1)
  // are both stored, and the mirror of the second falls on the first. In the other, (0, 1) is
  // stored twice in column 1, so its mirrors put row 1 twice into column 0.
  const Case cases[] = {
      {2, {0, 2}, {0, 1}, "invalid input: symmetric_pattern: col_ptr length 2 != n+1=3"},
      {2, {1, 1, 1}, {0}, "invalid input: symmetric_pattern: col_ptr[0] must be 0, got 1"},
      {2,
       {0, 2, 1},
       {0, 1},
       "invalid input: symmetric_pattern: col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
      {2, {0, 1, 5}, {0, 1}, "invalid input: symmetric_pattern: col_ptr[n] != nnz"},
      {2, {0, 1, 2}, {0, 2}, "invalid input: symmetric_pattern: row index 2 out of bounds in column 1"},
      {3,
       {0, 2, 2, 2},
       {2, 1},
       "invalid input: symmetric_pattern: row indices not strictly increasing in column 0 (2 then 1)"},
      {2,
       {0, 2, 4},
       {0, 1, 0, 1},
       "invalid input: symmetric_pattern: row 1 repeats in column 0 of A + A^T (an entry stored twice, or both (i, j) "
       "and (j, i))"},
      {3,
       {0, 0, 2, 2},
       {0, 0},
       "invalid input: symmetric_pattern: row 1 repeats in column 0 of A + A^T (an entry stored twice, or both (i, j) "
       "and (j, i))"},
  };
  for (const auto& c : cases) {
    const Vec<std::size_t> cp(c.cp.begin(), c.cp.end()), ri(c.ri.begin(), c.ri.end());
    auto r = try_symmetric_pattern(c.n, cp, ri);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    // The two entry points must refuse the same inputs: one returns the error, the other throws.
    EXPECT_THROW(symmetric_pattern(c.n, cp, ri), tovik::InternalFailure);
  }
}

// Random small structures, mostly malformed: every check answers without
// reading out of bounds, and whatever validates behaves as a valid matrix.
TEST(SparseRobustness, RandomStructuresNeverCrash) {
  // A fixed start value repeats the same sequence on each run, so a failing structure can be
  // reproduced.
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator modulo 2^64 have short periods, so the result is taken from the
    // high bits. A bound of 0 yields 0 instead of dividing by zero.
    return bound == 0 ? 0 : (state >> 33) % bound;
  };
  int valid_lower = 0, valid_general = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const std::size_t n = next(5);
    const std::size_t ncp = next(3) == 0 ? next(n + 3) : n + 1;
    const std::size_t nnz = next(8);
    tovik::Vec<std::size_t> cp(ncp), ri(nnz);
    // Offsets reach nnz + 1, one past the largest legal value. Sorting them and then usually
    // fixing both ends lets a fair share validate, while the occasional swap below makes some
    // decrease.
    for (auto& c : cp) c = next(nnz + 2);
    std::sort(cp.begin(), cp.end());
    if (!cp.empty() && next(4) != 0) cp.front() = 0;
    if (!cp.empty() && next(4) != 0) cp.back() = nnz;
    if (next(6) == 0 && cp.size() > 2) std::swap(cp[1], cp[2]);
    // Row n is included, so some rows are out of bounds by exactly one.
    for (auto& r : ri) r = next(n + 1);

    CscMatrix<double> s;
    // One time in eight there is one value too many, which both validate() calls must notice.
    s.n = n, s.col_ptr = cp, s.row_idx = ri, s.values.assign(nnz + (next(8) == 0), 1.0);
    tovik::GeneralCsc<double> g;
    g.n = n, g.col_ptr = cp, g.row_idx = ri, g.values = s.values;
    const bool sv = s.validate().has_value();
    const bool gv = g.validate().has_value();
    if (sv) {
      EXPECT_TRUE(gv);  // a valid lower matrix is a valid general one
    }
    auto pat = try_symmetric_pattern(n, cp, ri);
    if (sv) {
      ++valid_lower;
      // A valid lower matrix can never produce a repeated row in A + A^T, so the pattern builder
      // has to accept it.
      ASSERT_TRUE(pat.has_value());
      tovik::GeneralCsc<double> full;  // its symmetric pattern is again a valid pattern
      full.n = n, full.col_ptr = pat->col_ptr, full.row_idx = pat->row_idx, full.values.assign(pat->nnz(), 1.0);
      EXPECT_TRUE(full.validate().has_value());
      std::vector<double> x(n, 1.0), y(n);
      s.symv(x, y);
    }
    if (gv) {
      ++valid_general;
      auto layout = tovik::CscLayout::of(g);
      ASSERT_TRUE(layout.has_value());
      (void)layout->transpose_slots();
      std::vector<double> x(n, 1.0), y(n);
      g.matvec(x, y);
    }
    tovik::CscLayout l;
    // These fields go in unvalidated, and the slots can equal nnz, one past the last position. The
    // calls below may succeed or return an error, so their results are dropped.
    l.n = n, l.col_ptr = cp, l.row_idx = ri, l.slot.assign(next(4), next(nnz + 1));
    (void)l.transpose_slots();
    (void)l.assemble(std::vector<double>(l.slot.size(), 1.0));
    (void)l.matrix(tovik::Vec<double>(l.nnz(), 1.0));
  }
  // Guards against a generator change that would leave the branches above almost unused. The
  // second line also needs at least one valid matrix with an entry above the diagonal.
  EXPECT_GT(valid_lower, 20);
  EXPECT_GT(valid_general, valid_lower);
}
