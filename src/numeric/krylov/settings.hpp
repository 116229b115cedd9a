#pragma once
// The settings record every Krylov method reads, and the rule by which the
// GMRES family derives its restart length from the memory budget.

#include <cstddef>
#include <optional>

namespace tovik::numeric::krylov {

// Built by the caller for one call and read-only for its whole length.
struct KrylovSettings {
  // Explicit restart length; absent: restart_for derives one from the budget.
  std::optional<std::size_t> restart;
  // Relative residual target ||b - A x|| / ||b|| <= tol. Not validated here
  // (a negative or NaN tol is never met); the Python layer refuses such values.
  double tol = 1e-8;
  std::size_t maxit = 400;
  // Bytes allowed for the stored Krylov vectors of a derived restart length.
  std::size_t memory_budget = std::size_t(1) << 30;
  // Bounds of a derived restart length; 0 stands for 1.
  std::size_t min_restart = 20;
  std::size_t max_restart = 80;
  // A second Gram-Schmidt pass runs when a direction keeps less than this
  // fraction of its norm after the first one (the double nearest 1/sqrt(2)).
  double reorth_threshold = 0.7071067811865476;
  // Rows per chunk of the block projections, used as max(chunk_rows, 1).
  std::size_t chunk_rows = 2048;

  // Restart length for vectors of n values, `columns` right-hand sides per
  // basis step, `scalar_bytes` per value and `copies` stored vectors per step
  // and column. An explicit restart wins unbounded (at least 1); otherwise
  // budget / bytes - 1 clamped to [min_restart, max_restart]. Never below 1.
  std::size_t restart_for(std::size_t n, std::size_t columns, std::size_t scalar_bytes, std::size_t copies) const;
};

}  // namespace tovik::numeric::krylov
