#pragma once
// The settings record every Krylov method reads, and the rule by which the
// GMRES family derives its restart length from the memory budget.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

namespace tovik::numeric::krylov {

// How a caller stops a running method (each part optional). The run looks
// once per iteration, on its own thread: at the flags every time, and calls
// `check` at most every kCancelCheckMs milliseconds. A set flag, or a check
// that returns true, ends the run with TovikError::iteration_interrupted().
using CancelFlags = std::array<const std::atomic<bool>*, 2>;
struct Cancel {
  CancelFlags flags{};
  bool (*check)() = nullptr;
};
inline constexpr int kCancelCheckMs = 50;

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
  // Not a tuning value: the caller's way to stop the run.
  Cancel cancel;

  // Restart length for vectors of n values, `columns` right-hand sides per
  // basis step, `scalar_bytes` per value and `copies` stored vectors per step
  // and column. An explicit restart wins unbounded (at least 1); otherwise
  // budget / bytes - 1 clamped to [min_restart, max_restart]. Never below 1.
  std::size_t restart_for(std::size_t n, std::size_t columns, std::size_t scalar_bytes, std::size_t copies) const;
};

}  // namespace tovik::numeric::krylov
