#pragma once
// Supervariables: groups of columns with identical closed adjacency (row set
// plus the column itself). They are indistinguishable for every fill-reducing
// ordering, so the orderings may work on the quotient graph of the groups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "memory.hpp"
#include "sparse/csc.hpp"

namespace tovik::symbolic {

struct Supervariables {
  Vec<std::size_t> group_of;  // group of every node
  Vec<std::size_t> offsets;   // G + 1 offsets into members
  Vec<std::size_t> members;   // nodes group by group, ascending within a group

  std::size_t groups() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t size_of(std::size_t g) const { return offsets[g + 1] - offsets[g]; }

  // Rows of each column must ascend. Groups are numbered by smallest member.
  static Supervariables of(const sparse::CscPattern& pattern);
  // of() for a pattern already checked, without checking it again.
  static Supervariables of_checked(const sparse::CscPattern& pattern);

  // of_checked in two steps, for callers that may not need the groups: the
  // smallest member of the group of every node (the group count is the
  // number of nodes that are their own), then the groups built from them.
  static Vec<std::size_t> representatives_checked(const sparse::CscPattern& pattern);
  static Supervariables from_representatives(std::span<const std::size_t> representative);
};

// The quotient graph: one vertex per group, neighbours ascending and distinct,
// no self entries.
struct QuotientGraph {
  Vec<std::int32_t> col_ptr;
  Vec<std::int32_t> row_idx;
};

// None when the pattern holds more entries (or groups) than 32-bit indices reach.
std::optional<QuotientGraph> compress(const Supervariables& sv, const sparse::CscPattern& pattern);
// compress() for a pattern already checked and the groups Supervariables::of
// found in it (consistent by construction), without checking either again.
std::optional<QuotientGraph> compress_checked(const Supervariables& sv, const sparse::CscPattern& pattern);

// Throws unless the groups partition 0..n-1 consistently.
void check_supervariables(const Supervariables& sv, std::size_t n, const char* where);

// Group sizes saturated at 2147483647.
Vec<std::int32_t> weights(const Supervariables& sv);

}  // namespace tovik::symbolic
