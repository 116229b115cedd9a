#pragma once
// Up to three distinct perfect transversals of one pattern, offered to the
// block triangular form so the caller can keep the one with the least fill.

#include <cstddef>
#include <optional>
#include <span>

#include "memory.hpp"
#include "scaling/common.hpp"

namespace tovik::scaling {

// Each candidate is a row_of_col permutation. Absent when the pattern is
// structurally singular. The first candidate (diagonal-preferring
// Hopcroft-Karp) always leads.
std::optional<Vec<Vec<std::size_t>>> matching_candidates(std::size_t n, std::span<const std::size_t> col_ptr,
                                                         std::span<const std::size_t> row_idx);

// The work cap of the depth-first candidate search: examined entries.
std::size_t candidate_work_budget(std::size_t n, std::size_t nnz);

// The third candidate's search on its own: greedy start, then depth-first
// augmentation with look-ahead. Absent when it examines more than work_budget
// entries (tested after each augmentation and failed root) or ends imperfect.
std::optional<Vec<std::size_t>> lookahead_transversal(std::size_t n, std::span<const std::size_t> col_ptr,
                                                      std::span<const std::size_t> row_idx,
                                                      std::size_t work_budget);

}  // namespace tovik::scaling
