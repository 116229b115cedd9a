#pragma once
// Maximum transversal of a square pattern by Hopcroft-Karp phases after a
// cheap diagonal and greedy start.

#include <cstddef>
#include <optional>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "scaling/common.hpp"
#include "sparse/structure.hpp"

namespace tovik::scaling {

struct Transversal {
  Vec<std::size_t> row_of_col;  // NONE for an unmatched column
  std::size_t matched = 0;
};

// Values are never read; entries of a column are taken in stored order. With
// prefer_diagonal every column that stores its diagonal entry starts matched to
// it. matched == n exactly when the transversal is perfect.
Transversal hk_transversal(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                           bool prefer_diagonal);

// The refusal of a pattern that `t`, a maximum transversal of it, leaves
// short: its structural rank and what shows the gap, the first empty column,
// else the first empty row, else the columns an unmatched column reaches by
// alternating paths (they hold entries in one row fewer than their count).
TovikError structural_singularity(std::size_t n, std::span<const std::size_t> col_ptr,
                                  std::span<const std::size_t> row_idx, const Transversal& t);

// None when the pattern has a perfect transversal, else the refusal above. A
// fully stored diagonal answers at once; otherwise Hopcroft-Karp decides.
std::optional<TovikError> structural_check(std::size_t n, std::span<const std::size_t> col_ptr,
                                           std::span<const std::size_t> row_idx);

// The same for a symmetric pattern given as one triangle, checked on the
// whole pattern it stands for.
std::optional<TovikError> structural_check_symmetric(std::size_t n, std::span<const std::size_t> col_ptr,
                                                     std::span<const std::size_t> row_idx);

// The matchings run on patterns the callers promise to be valid: offsets
// within row_idx (col_ptr[n] may stop short of its end) and rows below n. A
// broken promise throws InternalFailure instead of reading out of bounds.
inline void check_pattern(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) {
  sparse::require_structure(n, col_ptr, row_idx, "transversal: malformed column pointers",
                            "transversal: row index out of bounds", sparse::StructureRules{.prefix = true});
}

}  // namespace tovik::scaling
