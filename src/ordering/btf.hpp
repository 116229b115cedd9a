#pragma once
// Upper block triangular form of a square pattern with a perfect transversal:
// matched entries on the diagonal, diagonal blocks the strongly connected
// components of the matched graph (Tarjan, iterative).

#include <cstddef>
#include <span>

#include "memory.hpp"

namespace tovik::ordering {

struct BlockTriangularForm {
  Vec<std::size_t> row_perm;   // input row at each position; matched to col_perm at the same position
  Vec<std::size_t> col_perm;   // input column at each position
  Vec<std::size_t> block_ptr;  // n_blocks + 1 offsets, 0 first, n last
};

// matching is a perfect row_of_col of n entries, only read. Every stored
// entry of the permuted matrix lies in its diagonal block or above it. Throws
// InternalFailure on a malformed pattern or a matching that is not a
// permutation (the callers pass only perfect ones). A caller that validated
// the pattern itself says so with `pattern_checked`, and it is not read twice.
// A caller that knows the pattern structurally symmetric says so with
// `symmetric`: a matching of each row to its own column then gives the same
// form by a plainer search.
BlockTriangularForm btf_from_matching(std::size_t n, std::span<const std::size_t> col_ptr,
                                      std::span<const std::size_t> row_idx, std::span<const std::size_t> matching,
                                      bool pattern_checked = false, bool symmetric = false);

}  // namespace tovik::ordering
