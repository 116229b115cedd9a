#pragma once
// What a factor handle reports: stage costs, analysis decisions, numeric
// facts, predicted memory, settings warnings and solve totals.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "memory.hpp"

namespace tovik {

// One timed stage. `name` refers to a static text and is never owned.
struct StageReport {
  std::string_view name;
  double wall_ms = 0.0;
  std::uint64_t flops = 0;
  std::uint64_t bytes = 0;
};

// Texts are variant names ("Auto", "Amd", "Renumber", "OnePassInfNorm", ...),
// empty when a path has no such decision; counts are 0 when not applicable.
struct Decisions {
  std::string ordering_requested;
  std::string ordering_used;
  std::string amalgamation;
  std::string scaling;
  std::string method;
  std::uint64_t n_supernodes = 0;
  std::uint64_t max_front = 0;
  std::uint64_t tree_levels = 0;
  std::uint64_t btf_blocks = 0;
};

struct SolveTotals {
  std::uint64_t rhs = 0;
  std::uint64_t calls = 0;
  double wall_ms = 0.0;
  std::uint64_t refine_steps = 0;
  // Solves of a checked factor (whose backward error was measured), and the
  // largest backward error the last of them returned (-1 before any).
  std::uint64_t checked = 0;
  double backward_error = -1.0;
  // First solves after a factorization whose backward error was measured,
  // and the backward error the last of them reached (-1 before any).
  std::uint64_t first_measured = 0;
  double first_backward_error = -1.0;
  // Solves of a backend beyond one per call: a call of an automatic handle
  // that falls back solves with each backend it tries.
  std::uint64_t retries = 0;
};

struct Inertia {
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  std::uint64_t zero = 0;
  friend bool operator==(const Inertia&, const Inertia&) = default;
};

struct Rates {
  double analyze_mdof_s = 0.0;
  double factor_mdof_s = 0.0;
  double factor_gflops = 0.0;
  double factor_mnnz_s = 0.0;
  double total_mdof_s = 0.0;
  double solve_mdof_s = 0.0;
};

struct Diagnostics {
  std::optional<MemoryEstimate> estimate;
  std::optional<std::uint64_t> two_by_two;  // 2x2 pivots (LDL^T only)
  std::optional<Inertia> inertia;
  std::uint64_t perturbed = 0;
  std::uint64_t dropped = 0;  // nonzero entries a drop tolerance removed from the finished factor
  // The factor's stability figure of solves of A and of A^T, and its
  // verdict ("proven", "flagged" or "open"), once made (numeric/refine/stability.hpp).
  std::optional<double> rho;
  std::optional<double> rho_transpose;
  std::string_view stability;
  std::string_view stability_transpose;
  std::vector<StageReport> stages;
  Decisions decisions;
  std::vector<std::string> warnings;
  std::uint64_t threads = 0;
  std::uint64_t n = 0;
  std::uint64_t nnz = 0;  // stored entries of the input
  std::uint64_t factor_nnz = 0;
  SolveTotals solves;

  // Appends a stage, even when one of that name exists.
  void push(std::string_view name, double wall_ms, std::uint64_t flops, std::uint64_t bytes);
  // Replaces the first stage of that name, or appends one.
  void set_latest(std::string_view name, double wall_ms, std::uint64_t flops, std::uint64_t bytes);
  // Sum of the stages' wall_ms in stage order, from -0.0.
  double total_ms() const;
  Rates rates() const;
  // One line ("method n=... stages... factor=..."), plus " est_peak=...MB" on
  // a second line when an estimate is present.
  std::string summary() const;
};

// The warning a factorization adds when static pivoting makes its solves
// checked: perturbed pivots and supernodes with large multipliers or tiny
// pivots kept; and, when `grew` names the factor's U or D, that its entries
// grew to `growth` times the largest entry of the scaled matrix.
std::string checked_warning(std::uint64_t perturbed, std::uint64_t grown, std::string_view grew = {},
                            double growth = 0.0);
// The warning of a KLU factorization whose growth makes its solves
// checked: its largest multiplier, and its largest entry of U and smallest
// pivot (relative to the matrix).
std::string growth_warning(double multiplier, double entry, double pivot);

// The solve totals of one handle, shared by every thread solving on it.
class SolveCounter {
 public:
  // What record and record_check did on one thread, in any handle's totals:
  // a caller that makes one call of several solves reads it before and
  // after and folds the difference (fold_call).
  struct Tally {
    std::uint64_t solves = 0;
    std::uint64_t checks = 0;
    double wall_ms = 0.0;  // of the recorded solves
    double call_ms = 0.0;  // of the whole call (fold_call; never recorded here)
    Tally since(const Tally& earlier) const {
      return {solves - earlier.solves, checks - earlier.checks, wall_ms - earlier.wall_ms, call_ms - earlier.call_ms};
    }
    void add(const Tally& more) {
      solves += more.solves;
      checks += more.checks;
      wall_ms += more.wall_ms;
      call_ms += more.call_ms;
    }
  };
  // The calling thread's tally so far.
  static Tally thread_tally();

  void record(std::uint64_t rhs, std::uint64_t refine_steps, double wall_ms);
  // One checked solve: its refinement steps and the backward error it reached.
  void record_check(std::uint64_t refine_steps, double backward_error);
  // One measured first solve and its backward error.
  void record_first(double backward_error);
  // The solves and checks recorded for one call of nrhs right-hand sides
  // (`own`): all solves but one count as retries, all checks as one, and the
  // call's wall time (own.call_ms, its refinement and fall-backs included)
  // replaces that of its recorded solves.
  void fold_call(const Tally& own, std::uint64_t nrhs);
  SolveTotals snapshot() const;

 private:
  mutable std::mutex mutex_;
  SolveTotals totals_;
};

}  // namespace tovik
