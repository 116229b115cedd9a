#pragma once
// The symbolic entry of the supernodal analyses: symmetric pattern, then the
// ordering race or one requested (or given) ordering, then the finish.

#include <cstddef>
#include <span>

#include "error.hpp"
#include "solver_settings.hpp"
#include "symbolic/race.hpp"

namespace tovik::symbolic {

// A malformed input pattern (offsets or rows out of range) is InvalidInput.
// A caller already holding the pattern of A + A^T of a valid input (as
// sparse::try_symmetric_pattern would make it, entry for entry) passes it as
// `symmetric`, and it is neither made nor checked again. `valid_lower` promises an input
// that CscMatrix::validate has accepted: its pattern is made without
// checking it again.
Result<SymbolicFactorization> analyze(std::size_t n, std::span<const std::size_t> col_ptr,
                                      std::span<const std::size_t> row_idx, const SolverSettings& settings,
                                      const sparse::CscPattern* symmetric = nullptr, bool valid_lower = false);

}  // namespace tovik::symbolic
