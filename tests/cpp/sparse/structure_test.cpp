#include "sparse/structure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tovik::sparse {
namespace {

using Kind = StructureDefect::Kind;

struct Case {
  const char* name;
  std::size_t n;
  std::vector<std::size_t> cp, ri;
  StructureRules rules;
  std::optional<StructureDefect> want;  // nullopt: accepted
};

TEST(Structure, FirstDefectInTheDocumentedOrder) {
  const StructureRules any{}, sorted{.order = true}, lower2{.lower = true, .order = true, .rows_first = true};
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
    ASSERT_EQ(got.has_value(), !c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(got.error().kind, c.want->kind) << c.name;
    EXPECT_EQ(got.error().column, c.want->column) << c.name;
    EXPECT_EQ(got.error().value, c.want->value) << c.name;
    EXPECT_EQ(got.error().other, c.want->other) << c.name;
  }
}

TEST(Structure, SignedIndicesBelowZeroAreOutOfRange) {
  const std::vector<std::int32_t> cp{0, 1, 2}, neg_row{0, -1}, neg_ptr{0, -1, 2}, rows{0, 1};
  EXPECT_EQ(check_structure<std::int32_t>(2, cp, neg_row).error().kind, Kind::RowRange);
  EXPECT_EQ(check_structure<std::int32_t>(2, neg_ptr, rows).error().kind, Kind::Decreasing);
  const std::vector<std::int32_t> neg_end{0, 1, -2};
  EXPECT_EQ(check_structure<std::int32_t>(2, neg_end, rows).error().kind, Kind::LastOffset);
  EXPECT_TRUE(check_structure<std::int32_t>(2, cp, rows).has_value());
}

TEST(Structure, BrokenPromiseThrows) {
  const std::vector<std::size_t> cp{0, 1}, ri{5};
  try {
    require_structure<std::size_t>(1, cp, ri, "offsets", "rows");
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "rows");
  }
  EXPECT_NO_THROW(require_structure<std::size_t>(1, cp, std::vector<std::size_t>{0}, "offsets", "rows"));
}

}  // namespace
}  // namespace tovik::sparse
