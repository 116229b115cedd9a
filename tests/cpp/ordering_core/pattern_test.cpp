/*
 * Checks the input side of the library: which compressed-column arrays OrderingPattern::create
 * accepts, how each OrderingError reads as text, and how the entry points refuse orders that
 * 32-bit indices cannot hold. The patterns here are views, so the arrays must outlive them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/core.hpp>
#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "patterns.hpp"
#include "quotient_graph/workspace.hpp"

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;

// A valid col_ptr has n + 1 entries, starts at 0, never decreases and ends at the number of rows,
// even for n = 0. Rows lie in [0, n) and may repeat but not decrease within a column. Symmetry is
// not required, as the one-triangle case shows.
TEST(CscPatternCreate, Rules) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::int32_t> col_ptr, row_idx;
    bool ok;
  };
  const std::vector<Case> cases{
      {"empty", 0, {0}, {}, true},
      {"empty without col_ptr", 0, {}, {}, false},
      {"diagonal", 2, {0, 1, 2}, {0, 1}, true},
      {"duplicate rows", 6, {0, 3, 3, 3, 3, 3, 3}, {3, 3, 5}, true},
      {"one triangle", 3, {0, 2, 3, 3}, {0, 2, 1}, true},
      {"col_ptr one short", 2, {0, 1}, {0}, false},
      {"col_ptr one long", 1, {0, 1, 1}, {0}, false},
      {"col_ptr[0] not 0", 2, {1, 1, 2}, {0, 1}, false},
      {"rows left over", 2, {0, 1, 1}, {0, 1}, false},
      {"col_ptr[n] past rows", 2, {0, 1, 3}, {0, 1}, false},
      {"negative col_ptr[n]", 1, {0, -1}, {}, false},
      {"decreasing col_ptr", 2, {0, 2, 1}, {0}, false},
      {"row out of range", 2, {0, 1, 2}, {0, 2}, false},
      {"negative row", 2, {0, 1, 2}, {-1, 1}, false},
      {"decreasing rows", 6, {0, 2, 2, 2, 2, 2, 2}, {5, 3}, false},
  };
  for (const auto& c : cases) {
    auto p = OrderingPattern::create(c.n, c.col_ptr, c.row_idx);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) {
      EXPECT_EQ(p->n, c.n);
      // Equal addresses show that the pattern refers to the caller's arrays instead of copying
      // them.
      EXPECT_EQ(p->col_ptr.data(), c.col_ptr.data());
      EXPECT_EQ(p->row_idx.data(), c.row_idx.data());
    }
  }
}

// The numeric values of the kinds are pinned as well as the texts. The debug form escapes quotes
// and newlines in an internal message, while the display form passes them through unchanged.
TEST(OrderingErrorText, DisplayAndDebugForms) {
  struct Case {
    OrderingError e;
    int tag;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases{
      {OrderingError::malformed_input(), 0, "ordering input failed structural validation", "MalformedInput"},
      {OrderingError::non_symmetric(), 1, "ordering input pattern was not structurally symmetric", "NonSymmetric"},
      {OrderingError::index_overflow(), 2, nullptr, "IndexOverflow"},
      {OrderingError::disconnected_graph(), 3, "ordering input graph is disconnected", "DisconnectedGraph"},
      {OrderingError::internal("x"), 4, "ordering internal error: x", "Internal(\"x\")"},
      {OrderingError::internal("a \"b\"\n"), 4, "ordering internal error: a \"b\"\n", "Internal(\"a \\\"b\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.e.kind()), c.tag);
    // Null marks the overflow case, whose exact wording is left open; only two key words of it are
    // checked after the loop.
    if (c.display) {
      EXPECT_EQ(c.e.to_string(), c.display);
    }
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
  const std::string overflow = OrderingError::index_overflow().to_string();
  EXPECT_NE(overflow.find("32-bit"), std::string::npos);
  EXPECT_NE(overflow.find("workspace"), std::string::npos);
}

// Orders too large for 32-bit indices are refused before any array is read:
// the spans below claim lengths their buffers do not have.
TEST(OrderingErrors, SizesBeyond32Bits) {
  static const std::int32_t buf[2] = {0, 0};
  struct Case {
    std::size_t n;
    bool workspace_fails, rcm_fails;
  };
  const std::vector<Case> cases{
      {std::size_t{2147483647}, true, false},  // workspace limit is 2^31 - 2
      {std::size_t{1} << 31, true, true},
      {std::size_t{1} << 40, true, true},
  };
  for (const auto& c : cases) {
    // Built directly, because create would have to read col_ptr to check its order, and buf holds
    // just two entries.
    const OrderingPattern fake{std::span<const std::int32_t>(buf, c.n + 1), std::span<const std::int32_t>(buf, 0), c.n};
    const double alpha = 10.0;
    auto ws = tovik_ordering_core::quotient_graph::Workspace::new_with_n_buckets(fake, alpha, c.n);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), OrderingError::index_overflow());
    auto a = tovik_amd::amd_order(fake);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), OrderingError::index_overflow());
    auto f = tovik_amf::amf_order_opts(fake, alpha);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), OrderingError::index_overflow());
    // At 2^31 - 1 rcm_order is not expected to refuse, so it is not called: nothing would stop it
    // from reading columns that buf does not have.
    if (c.rcm_fails) {
      auto r = tovik_ordering_core::rcm_order(fake);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), OrderingError::index_overflow());
    }
  }
}
