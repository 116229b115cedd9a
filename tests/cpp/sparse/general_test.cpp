/*
 * Checks the general column matrix, which may hold entries on both sides of the diagonal: its
 * validation messages, its matrix-vector product and its demotion. The product test goes through
 * the layout, which merges duplicate triplets into shared positions, and compares with a dense
 * matrix built from the unmerged triplets. An error in the slots and an error in the product would
 * therefore both show up there.
 */
#include "sparse/general.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scalars.hpp"
#include "sparse/layout.hpp"

using tovik::GeneralCsc;
using tovik::Vec;

namespace {

// Sets the fields without any checks, so the table below can describe broken structures, including
// a value count that differs from the row count.
GeneralCsc<double> make(std::size_t n, std::vector<std::size_t> cp, std::vector<std::size_t> ri, std::size_t nvals) {
  GeneralCsc<double> m;
  m.n = n;
  m.col_ptr.assign(cp.begin(), cp.end());
  m.row_idx.assign(ri.begin(), ri.end());
  m.values.assign(nvals, 1.0);
  return m;
}

}  // namespace

TEST(GeneralCsc, ValidateReportsTheFirstViolation) {
  struct Case {
    const char* what;
    GeneralCsc<double> m;
    const char* text;  // nullptr: valid
  };
  // "order before bound" has rows 5, 3, 7 in column 1 with n = 7. Row 7 is out of range, but the
  // step from 5 to 3 is reported. "decreasing" has rows out of range too, and there the offsets
  // are reported first.
  const Case cases[] = {
      {"empty", make(0, {0}, {}, 0), nullptr},
      {"valid with upper entries", make(3, {0, 2, 3, 4}, {0, 2, 0, 1}, 4), nullptr},
      {"short col_ptr", make(3, {0, 1, 2}, {0, 1}, 9), "invalid input: GeneralCsc: bad col_ptr length"},
      {"empty col_ptr", make(2, {}, {}, 0), "invalid input: GeneralCsc: bad col_ptr length"},
      {"value count", make(2, {0, 1, 2}, {0, 1}, 3), "invalid input: GeneralCsc: row_idx/values length mismatch"},
      {"first offset", make(2, {2, 2, 2}, {0, 1}, 2), "invalid input: GeneralCsc: col_ptr[0] must be 0, got 2"},
      {"last offset", make(2, {0, 1, 1}, {0, 1}, 2), "invalid input: GeneralCsc: col_ptr[n] != nnz"},
      {"decreasing", make(3, {0, 3, 2, 3}, {7, 7, 7}, 3),
       "invalid input: GeneralCsc: col_ptr not monotonically non-decreasing at column 1 (3 > 2)"},
      {"row out of bounds", make(2, {0, 1, 2}, {0, 5}, 2),
       "invalid input: GeneralCsc: row index 5 out of bounds in column 1"},
      {"repeated row", make(3, {0, 2, 2, 2}, {2, 2}, 2),
       "invalid input: GeneralCsc: row indices not strictly increasing in column 0 (2 then 2); sort and sum duplicates "
       "(see from_triplets)"},
      {"order before bound", make(7, {0, 0, 3, 3, 3, 3, 3, 3}, {5, 3, 7}, 3),
       "invalid input: GeneralCsc: row indices not strictly increasing in column 1 (5 then 3); sort and sum duplicates "
       "(see from_triplets)"},
  };
  for (const auto& c : cases) {
    const auto r = c.m.validate();
    if (c.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    }
  }
}

template <class T>
class GeneralProducts : public ::testing::Test {};
TYPED_TEST_SUITE(GeneralProducts, sparse_test::ScalarTypes);

TYPED_TEST(GeneralProducts, MatvecMatchesDenseReference) {
  using T = TypeParam;
  const std::size_t n = 11;
  std::vector<std::size_t> rows, cols;
  std::vector<T> vals;
  std::uint64_t k = 0;
  // Keeps positions with (5i + 3j) % 7 < 3, which is not symmetric: (0, 5) gives 1 and is stored,
  // (5, 0) gives 4 and is not. A product that swapped rows and columns would fail.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if ((i * 5 + j * 3) % 7 < 3) rows.push_back(i), cols.push_back(j), vals.push_back(sparse_test::value<T>(k++));
  // A duplicate, given out of order, summed by the layout.
  rows.push_back(rows[3]), cols.push_back(cols[3]), vals.push_back(sparse_test::value<T>(k++));
  auto layout = tovik::CscLayout::create(n, rows, cols);
  ASSERT_TRUE(layout.has_value());
  Vec<T> summed(layout->nnz(), T(0));
  // slot[e] is the position of triplet e among the merged entries. The extra triplet shares its
  // slot with triplet 3, so += is needed; plain assignment would lose one of the two values.
  for (std::size_t e = 0; e < vals.size(); ++e) summed[layout->slot[e]] += vals[e];
  auto m = layout->matrix(std::move(summed));
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->validate().has_value());

  std::vector<T> dense(n * n, T(0));
  for (std::size_t e = 0; e < rows.size(); ++e) dense[rows[e] + n * cols[e]] += vals[e];
  // The 7 in y must be overwritten, not added to.
  std::vector<T> x(n), y(n, T(7)), ref(n, T(0));
  for (std::size_t i = 0; i < n; ++i) x[i] = sparse_test::value<T>(50 + i);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) ref[i] += dense[i + n * j] * x[j];
  m->matvec(x, y);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(tovik::modulus(T(y[i] - ref[i])), 0.0, sparse_test::tolerance<T>() * 10);
  // An output of length 2 instead of 11 must throw rather than be partly filled.
  EXPECT_THROW(m->matvec(x, std::span<T>(y).first(2)), tovik::InternalFailure);

  // The branch is compiled only for scalar types that can be demoted; for the others this part of
  // the test drops out.
  if constexpr (tovik::Demote<T>) {
    const auto d = m->demoted();
    ASSERT_EQ(d.values.size(), m->values.size());
    for (std::size_t p = 0; p < d.values.size(); ++p) EXPECT_EQ(d.values[p], tovik::demote(m->values[p]));
    EXPECT_TRUE(d.validate().has_value());
  }
}

TEST(GeneralCsc, EmptyMatrix) {
  GeneralCsc<double> e;
  // Order 0 still requires one offset, and the product must accept empty vectors.
  e.col_ptr = {0};
  EXPECT_TRUE(e.validate().has_value());
  std::vector<double> none;
  e.matvec(none, none);
}
