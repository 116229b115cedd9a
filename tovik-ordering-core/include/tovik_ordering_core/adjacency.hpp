#pragma once
// Symmetric adjacency for the orderings: the pattern itself when it is
// structurally symmetric, otherwise its symmetric closure. The engines rely on
// "j lists i whenever i lists j"; a one-sided pattern would make them write
// past a list.

#include <tovik_ordering_core/core.hpp>

namespace tovik_ordering_core {

// True when every off-diagonal entry (i, j) has a partner (j, i); duplicates
// count once. Linear time, n words of scratch.
bool is_structurally_symmetric(const OrderingPattern& pattern);

struct Adjacency {
  OrderingPattern pattern;  // the input, or a view of the owned arrays below
  Vec<std::int32_t> col_ptr;
  Vec<std::int32_t> row_idx;
};

// Each column keeps its stored entries (duplicates and diagonal included) and
// gains the missing transposed ones, rows kept in non-decreasing order.
// IndexOverflow when the closure has more than 2^31 - 1 entries.
OrderingResult<Adjacency> symmetric_adjacency(const OrderingPattern& pattern);

}  // namespace tovik_ordering_core
