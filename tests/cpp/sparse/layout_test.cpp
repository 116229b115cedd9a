/*
 * Checks the layout that turns a list of (row, column) entries into a sorted column structure once
 * and then fills it with values many times. Each input entry gets a slot, the position its value
 * is added to, and duplicates share one. assemble() takes one value per input entry, while
 * matrix() takes one per merged position. Other tests cover the map from each position to its
 * mirror and the refusal of layouts whose fields were changed by hand.
 */
#include "sparse/layout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scalars.hpp"

using tovik::CscLayout;
using tovik::GeneralCsc;
using tovik::Vec;
using Z = std::vector<std::size_t>;

namespace {
// Copies index vectors of differing integer types into one type, so that the 32-bit and the
// full-width forms can be compared directly.
template <class I>
Z z(const Vec<I>& v) {
  return Z(v.begin(), v.end());
}
}  // namespace

TEST(CscLayout, GroupsSortsAndSharesSlots) {
  // The entries are (1, 0), (0, 0) and (1, 0). Sorted and merged, column 0 holds rows 0 and 1, so
  // the slots are 1, 0, 1. The values 1, 2, 4 then give 2 at position 0 and 1 + 4 = 5 at position
  // 1.
  auto l = CscLayout::create(2, Z{1, 0, 1}, Z{0, 0, 0});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(z(l->col_ptr), (Z{0, 2, 2}));
  EXPECT_EQ(z(l->row_idx), (Z{0, 1}));
  EXPECT_EQ(z(l->slot), (Z{1, 0, 1}));
  auto m = l->assemble(std::vector<double>{1, 2, 4});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::vector<double>(m->values.begin(), m->values.end()), (std::vector<double>{2, 5}));
  // The layout is reusable.
  auto again = l->assemble(std::vector<double>{0, 1, 0});
  // The result 1, 0 shows that no sums are carried over from the first call.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::vector<double>(again->values.begin(), again->values.end()), (std::vector<double>{1, 0}));

  auto e = CscLayout::create(3, Z{}, Z{});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(z(e->col_ptr), (Z{0, 0, 0, 0}));
  EXPECT_TRUE(e->row_idx.empty() && e->slot.empty());
}

TEST(CscLayout, RefusesBadEntries) {
  struct Case {
    std::size_t n;
    Z rows, cols;
    const char* text;
  };
  const Case cases[] = {
      {2, {0, 1, 1}, {0, 0}, "invalid input: CscLayout: 3 rows but 2 cols"},
      {2, {1, 0}, {0, 2}, "invalid input: CscLayout: index (0, 2) out of bounds for 2x2"},
      {0, {0}, {0}, "invalid input: CscLayout: index (0, 0) out of bounds for 0x0"},
  };
  for (const auto& c : cases) {
    auto r = CscLayout::create(c.n, c.rows, c.cols);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(CscLayout, HugeOrderWithoutEntriesIsAnError) {
  // Offsets beyond the machine's memory are refused before any allocation.
  for (std::size_t n : {std::size_t(1) << 56, std::size_t(1) << 62, ~std::size_t(0) - 1}) {
    // The byte count itself can overflow: 2^62 + 1 offsets of eight bytes come to 2^65 + 8, which
    // wraps to 8 in 64 bits. The order therefore has to be tested before it is multiplied.
    auto r = CscLayout::create(n, Z{}, Z{});
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind(), tovik::TovikError::Kind::InvalidInput);
    EXPECT_NE(r.error().to_string().find("CscLayout: order " + std::to_string(n) + " too large"), std::string::npos);
  }
  auto m = tovik::CscMatrix<double>::from_triplets(std::size_t(1) << 56, Z{}, Z{}, std::vector<double>{});
  EXPECT_FALSE(m.has_value());
}

TEST(CscLayout, OfAMatrix) {
  GeneralCsc<double> m;
  m.n = 2;
  m.col_ptr = {0, 2, 3};
  m.row_idx = {0, 1, 1};
  m.values = {1, 2, 3};
  auto l = CscLayout::of(m);
  ASSERT_TRUE(l.has_value());
  // A valid matrix has no duplicates, so each stored entry keeps its own position and the slots
  // count up from 0.
  EXPECT_EQ(z(l->slot), (Z{0, 1, 2}));
  auto back = l->matrix(Vec<double>{4, 5, 6});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->values[2], 6.0);

  // Swapping the rows of column 0 makes the matrix invalid. The error carries the matrix's own
  // text, so of() passes on the validation failure.
  m.row_idx = {1, 0, 1};
  auto bad = CscLayout::of(m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "invalid input: GeneralCsc: row indices not strictly increasing in column 0 (1 then 0); sort and sum "
            "duplicates (see from_triplets)");
}

TEST(CscLayout, TransposeSlots) {
  // The positions 0 to 3 hold (0, 0), (1, 0), (0, 1) and (1, 1). The two off-diagonal entries
  // mirror each other, so positions 1 and 2 swap and the diagonal ones map to themselves.
  auto sym = CscLayout::create(2, Z{0, 1, 0, 1}, Z{0, 0, 1, 1});
  ASSERT_TRUE(sym.has_value());
  auto t = sym->transpose_slots();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(z(*t), (Z{0, 2, 1, 3}));

  // (1, 0) is stored without (0, 1), so there is no mirror to point to and the call must fail.
  auto unsym = CscLayout::create(2, Z{0, 1, 1}, Z{0, 0, 1});
  ASSERT_TRUE(unsym.has_value());
  EXPECT_FALSE(unsym->transpose_slots().has_value());
}

// Random symmetric patterns: every position maps to the position of its
// mirror, and the symmetry test and the untested mirrors agree; removing any
// one off-diagonal entry leaves a pattern without mirrors.
TEST(CscLayout, TransposeSlotsOfRandomPatterns) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 1 + rng() % 12;
    std::vector<std::vector<bool>> on(n, std::vector<bool>(n, false));
    // One draw sets both (i, j) and (j, i), which keeps the pattern symmetric. Diagonal entries
    // may be missing.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) on[i][j] = on[j][i] = rng() % 3 == 0;
    auto layout_of = [&](std::size_t skip_r, std::size_t skip_c) {
      Z rows, cols;
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r)
          if (on[r][c] && !(r == skip_r && c == skip_c)) rows.push_back(r), cols.push_back(c);
      return *CscLayout::create(n, rows, cols);
    };
    // No row or column equals n, so skipping (n, n) removes nothing.
    const CscLayout full = layout_of(n, n);
    auto t = full.transpose_slots();
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(full.checked_symmetric());
    EXPECT_EQ(z(full.symmetric_transpose_slots()), z(*t));
    // The 32-bit forms hold the same positions.
    auto t32 = full.checked_transpose_slots32();
    ASSERT_TRUE(t32.has_value());
    EXPECT_EQ(z(*t32), z(*t));
    EXPECT_EQ(z(full.symmetric_transpose_slots32()), z(*t));
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t p = full.col_ptr[c]; p < full.col_ptr[c + 1]; ++p) {
        const std::size_t m = (*t)[p], r = full.row_idx[p];
        ASSERT_LT(m, full.row_idx.size());
        // The mirror of (r, c) must have row c and lie inside column r; both checks are needed,
        // since row c can occur in several columns.
        EXPECT_EQ(full.row_idx[m], c);
        EXPECT_TRUE(m >= full.col_ptr[r] && m < full.col_ptr[r + 1]);
      }
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c)
        if (r != c && on[r][c]) {
          EXPECT_FALSE(layout_of(r, c).transpose_slots().has_value()) << r << "," << c;
          EXPECT_FALSE(layout_of(r, c).checked_transpose_slots32().has_value()) << r << "," << c;
          EXPECT_FALSE(layout_of(r, c).checked_symmetric()) << r << "," << c;
        }
  }
}

// Inputs that would build an invalid matrix are refused instead of producing one.
TEST(CscLayout, AssembleAndMatrixRefuseWhatWouldBeInvalid) {
  auto upper = CscLayout::create(2, Z{0, 0}, Z{0, 1});
  ASSERT_TRUE(upper.has_value());
  auto r = upper->assemble(std::vector<double>{1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().to_string(),
      "invalid input: CscLayout: entry (0, 1) is upper-triangle; CscMatrix stores only the lower triangle (row >= "
      "col)");
  EXPECT_TRUE(upper->matrix(Vec<double>{1, 2}).has_value());  // fine as a general matrix

  // Three entries merge into two positions, so two values are too few for assemble() and three are
  // too many for matrix().
  auto l = CscLayout::create(2, Z{1, 0, 1}, Z{0, 0, 0});
  ASSERT_TRUE(l.has_value());
  auto few = l->assemble(std::vector<double>{1, 2});
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().to_string(), "invalid input: CscLayout: 2 values for 3 entries");
  auto wrong = l->matrix(Vec<double>{1, 2, 3});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "invalid input: CscLayout: 3 values for 2 positions");

  // Hand-edited fields: a slot past the pattern, a row repeated, offsets broken.
  CscLayout bad = *l;
  bad.slot[1] = 9;
  EXPECT_EQ(bad.assemble(std::vector<double>{1, 2, 3}).error().to_string(),
            "invalid input: CscLayout: slot 9 of entry 1 out of bounds for 2 positions");
  bad = *l;
  bad.row_idx = {1, 1};
  EXPECT_EQ(bad.assemble(std::vector<double>{1, 2, 3}).error().to_string(),
            "invalid input: CscLayout: row index 1 out of bounds or out of order in column 0");
  EXPECT_FALSE(bad.transpose_slots().has_value());
  bad = *l;
  // The first offset 0 and the last offset 2 are both right, so only a check of the offsets in
  // between finds the 5.
  bad.col_ptr = {0, 5, 2};
  EXPECT_EQ(bad.matrix(Vec<double>{1, 2}).error().to_string(), "invalid input: CscLayout: malformed col_ptr");
  bad.col_ptr = {};
  EXPECT_FALSE(bad.check().has_value());
}

template <class T>
class LayoutTypes : public ::testing::Test {};
TYPED_TEST_SUITE(LayoutTypes, sparse_test::ScalarTypes);

TYPED_TEST(LayoutTypes, AssembleSumsInInputOrder) {
  using T = TypeParam;
  // Entries 0, 2 and 4 all name (3, 0), with entries for other columns in between, so the layout
  // has three positions.
  const Z rows{3, 1, 3, 2, 3}, cols{0, 1, 0, 2, 0};
  auto l = CscLayout::create(4, rows, cols);
  ASSERT_TRUE(l.has_value());
  std::vector<T> vals;
  for (std::size_t k = 0; k < rows.size(); ++k) vals.push_back(sparse_test::value<T>(k));
  auto m = l->assemble(vals);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->validate().has_value());
  ASSERT_EQ(m->nnz(), 3u);
  // Floating-point sums depend on their order, so the expected value starts from zero and adds in
  // input order, and the comparison is exact.
  EXPECT_EQ(m->values[0], (T(0) + vals[0]) + vals[2] + vals[4]);
  EXPECT_EQ(m->values[1], vals[1]);
  EXPECT_EQ(m->values[2], vals[3]);
}
