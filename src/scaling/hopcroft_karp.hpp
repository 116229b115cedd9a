#pragma once
// Maximum transversal of a square pattern by Hopcroft-Karp phases after a
// cheap diagonal and greedy start.

#include <cstddef>
#include <span>

#include "memory.hpp"
#include "scaling/common.hpp"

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

// Throws std::invalid_argument unless col_ptr has n + 1 non-decreasing offsets
// within row_idx and every row below n. Used on patterns the callers promise to
// be valid, so a broken promise fails loudly instead of reading out of bounds.
void check_pattern(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx);

}  // namespace tovik::scaling
