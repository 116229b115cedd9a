/*
 * Tests the checks on compressed column structures, meaning offsets and row indices under a set of
 * rules. A table of small patterns pins which defect is reported first and with what numbers. A
 * random run then compares plain acceptance with a slow walk over each column, for unsigned and
 * 32-bit signed indices. Its generator builds well-formed offsets, so only row faults arise there;
 * negative offsets and the throwing form have their own tests.
 */
#include "sparse/structure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tovik::sparse {
namespace {

using Kind = StructureDefect::Kind;

// The expected defect lists kind, column, value and other in that order; parts left out take their
// defaults and are still compared.
struct Case {
  const char* name;
  std::size_t n;
  std::vector<std::size_t> cp, ri;
  StructureRules rules;
  std::optional<StructureDefect> want;  // nullopt: accepted
};

TEST(Structure, FirstDefectInTheDocumentedOrder) {
  const StructureRules any{}, sorted{.order = true}, lower2{.lower = true, .order = true, .rows_first = true};
  // In the case named prefix the offsets end at 1 with two rows given, so the out-of-range row 9
  // lies past the end and does not count.
  const Case cases[] = {
      {"empty", 0, {0}, {}, any, std::nullopt},
      {"no offsets", 0, {}, {}, any, StructureDefect{Kind::OffsetCount}},
      {"short offsets", 2, {0, 1}, {0}, any, StructureDefect{Kind::OffsetCount}},
      {"first offset", 1, {1, 1}, {0}, any, StructureDefect{Kind::FirstOffset, 0, 1}},
      // The end is tested before the order of the offsets, unless end_last.
      {"end before order", 2, {0, 2, 1}, {0, 1}, any, StructureDefect{Kind::LastOffset}},
      {"order before end", 2, {0, 2, 1}, {0, 1}, {.end_last = true}, StructureDefect{Kind::Decreasing, 1, 2, 1}},
      {"prefix", 2, {0, 1, 1}, {0, 9}, {.prefix = true}, std::nullopt},
      {"prefix past end", 1, {0, 2}, {0}, {.prefix = true}, StructureDefect{Kind::LastOffset}},
      {"row range", 2, {0, 1, 2}, {0, 2}, any, StructureDefect{Kind::RowRange, 1, 2}},
      {"unsorted allowed", 2, {0, 2, 2}, {1, 0}, any, std::nullopt},
      {"unsorted", 2, {0, 2, 2}, {1, 0}, sorted, StructureDefect{Kind::RowOrder, 0, 0, 1}},
      {"repeat", 2, {0, 2, 2}, {1, 1}, sorted, StructureDefect{Kind::RowOrder, 0, 1, 1}},
      {"repeat allowed", 2, {0, 2, 2}, {1, 1}, {.order = true, .repeats = true}, std::nullopt},
      {"upper", 2, {0, 1, 2}, {0, 0}, lower2, StructureDefect{Kind::UpperRow, 1, 0}},
      // Entry by entry an order fault comes first; with rows_first the range fault.
      {"interleaved", 3, {0, 3, 3, 3}, {2, 1, 7}, sorted, StructureDefect{Kind::RowOrder, 0, 1, 2}},
      {"rows first", 3, {0, 3, 3, 3}, {2, 1, 7}, lower2, StructureDefect{Kind::RowRange, 0, 7}},
  };
  for (const Case& c : cases) {
    auto got = check_structure<std::size_t>(c.n, c.cp, c.ri, c.rules);
    // A result holds a value exactly when want is empty, hence the negation. The fatal ASSERT
    // keeps error() from being called on an accepted result.
    ASSERT_EQ(got.has_value(), !c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(got.error().kind, c.want->kind) << c.name;
    EXPECT_EQ(got.error().column, c.want->column) << c.name;
    EXPECT_EQ(got.error().value, c.want->value) << c.name;
    EXPECT_EQ(got.error().other, c.want->other) << c.name;
  }
}

// The rows are checked as one run whose descents must all fall at column
// starts: patterns made to put equal or falling neighbours at column starts,
// inside columns and across empty columns, judged against a walk column by
// column.
TEST(Structure, OrderedRowsAcceptedExactlyWhenEveryColumnIs) {
  // Reads cp[j + 1] and ri[p] unchecked, so it needs the well-formed offsets built below. It
  // ignores rows_first, which must not change acceptance.
  auto valid = [](std::size_t n, const std::vector<std::size_t>& cp, const std::vector<std::size_t>& ri,
                  StructureRules r) {
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = cp[j]; p < cp[j + 1]; ++p) {
        if (ri[p] >= n || (r.lower && ri[p] < j)) return false;
        // The first entry of a column has no predecessor to compare: with cp {0, 2, 3} and ri {0,
        // 1, 0} the fall from 1 to 0 is at a column start and is allowed.
        if (p > cp[j] && (r.repeats ? ri[p - 1] > ri[p] : ri[p - 1] >= ri[p])) return false;
      }
    return true;
  };
  const StructureRules rule_sets[] = {{.order = true},
                                      {.order = true, .repeats = true},
                                      {.lower = true, .order = true},
                                      {.lower = true, .order = true, .repeats = true, .rows_first = true}};
  std::mt19937 rng(7);
  std::size_t accepted = 0, rejected = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const std::size_t n = 1 + rng() % 6;
    std::vector<std::size_t> cp{0}, ri;
    for (std::size_t j = 0; j < n; ++j) {
      // Mostly valid columns (ascending rows from the diagonal or from 0),
      // some empty, with a fault now and then.
      const std::size_t len = rng() % 4;
      // The start may equal n, which is out of range, or lie above the diagonal, which only the
      // lower rules refuse.
      std::size_t r = rng() % 2 ? j : rng() % (n + 1);
      for (std::size_t t = 0; t < len; ++t) {
        ri.push_back(r);
        const unsigned step = rng() % 12;
        // Step 0 repeats the row and step 1 lowers it, except at 0, where the unsigned value would
        // wrap; otherwise it rises by 1 or 2.
        r = step == 0 ? r : step == 1 && r > 0 ? r - 1 : r + 1 + rng() % 2;
      }
      cp.push_back(ri.size());
    }
    for (const StructureRules& rules : rule_sets) {
      const bool want = valid(n, cp, ri, rules);
      EXPECT_EQ(check_structure<std::size_t>(n, cp, ri, rules).has_value(), want) << "trial " << trial;
      const std::vector<std::int32_t> cp32(cp.begin(), cp.end()), ri32(ri.begin(), ri.end());
      EXPECT_EQ(check_structure<std::int32_t>(n, cp32, ri32, rules).has_value(), want) << "trial " << trial;
      (want ? accepted : rejected) += 1;
    }
  }
  // Both answers were asked for often.
  EXPECT_GT(accepted, 2000u);
  // There are 4000 trials times 4 rule sets, so 16000 answers; a generator drifting to nearly all
  // valid or all faulty patterns fails here.
  EXPECT_GT(rejected, 2000u);
}

TEST(Structure, SignedIndicesBelowZeroAreOutOfRange) {
  const std::vector<std::int32_t> cp{0, 1, 2}, neg_row{0, -1}, neg_ptr{0, -1, 2}, rows{0, 1};
  EXPECT_EQ(check_structure<std::int32_t>(2, cp, neg_row).error().kind, Kind::RowRange);
  EXPECT_EQ(check_structure<std::int32_t>(2, neg_ptr, rows).error().kind, Kind::Decreasing);
  // The end -2 differs from the row count 2 and is tested before the fall from 1 to -2; in neg_ptr
  // the end is right, so the fall shows.
  const std::vector<std::int32_t> neg_end{0, 1, -2};
  EXPECT_EQ(check_structure<std::int32_t>(2, neg_end, rows).error().kind, Kind::LastOffset);
  EXPECT_TRUE(check_structure<std::int32_t>(2, cp, rows).has_value());
}

TEST(Structure, BrokenPromiseThrows) {
  const std::vector<std::size_t> cp{0, 1}, ri{5};
  try {
    // Row 5 is out of range for one column while the offsets are sound, so the message must be the
    // name given for the rows.
    require_structure<std::size_t>(1, cp, ri, "offsets", "rows");
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "rows");
  }
  EXPECT_NO_THROW(require_structure<std::size_t>(1, cp, std::vector<std::size_t>{0}, "offsets", "rows"));
}

}  // namespace
}  // namespace tovik::sparse
