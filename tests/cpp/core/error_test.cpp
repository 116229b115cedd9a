/*
 * Pins what callers can observe of a TovikError: its text, the number of its kind, its column and
 * its equality. Errors are built by named factories, and because derives another error that
 * carries a cause. One table compares texts and numbers; a second test looks at the parts behind
 * the text.
 */
#include <gtest/gtest.h>

#include "error.hpp"

using tovik::TovikError;

TEST(Error, TextsCarryTheirPayloads) {
  struct Case {
    TovikError e;
    const char* text;
    // The numeric value of the kind. Both interruptions share 0, so only their texts tell them
    // apart, and reordering the kinds fails the table.
    int number;
  };
  const Case cases[] = {
      {TovikError::interrupted(), "factorization interrupted by the caller's flag", 0},
      {TovikError::iteration_interrupted(), "iteration interrupted by the caller's flag", 0},
      {TovikError::rank_deficient(), "matrix is numerically rank-deficient", 1},
      {TovikError::invalid_input("col_ptr[0] must be 0"), "invalid input: col_ptr[0] must be 0", 2},
      {TovikError::dimension_mismatch(12, 10), "dimension mismatch: expected 12, got 10", 3},
      {TovikError::io("disk full"), "I/O error: disk full", 4},
      {TovikError::singular(0), "numerically singular at column 0", 5},
      {TovikError::structurally_singular(4, 5, "row 2 has no entries"),
       "matrix is structurally singular (incomplete column-row matching): "
       "row 2 has no entries (structural rank 4 of 5, singular whatever the values)",
       6},
      {TovikError::inaccurate("solve inaccurate"), "solve inaccurate", 7},
      // A cause keeps the kind, the payload and the text as its start.
      {TovikError::singular(12).because("it holds NaN"), "numerically singular at column 12: it holds NaN", 5},
      {TovikError::rank_deficient().because("at column 3"), "matrix is numerically rank-deficient: at column 3", 1},
      {TovikError::io("disk full").because("ignored"), "I/O error: disk full", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(static_cast<int>(c.e.kind()), c.number);
  }
}

TEST(Error, CauseKeepsTheColumn) {
  const TovikError e = TovikError::singular(7).because("replayed");
  EXPECT_EQ(e.column(), 7u);
  EXPECT_EQ(e.message(), "replayed");
  // Equality looks at the cause too: the same kind and column are not enough.
  EXPECT_NE(e, TovikError::singular(7));
}
