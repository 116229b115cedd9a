#pragma once
// The supernodal analysis shared by the LU and LDL^T paths: the symbolic
// factorization (ordering, supernodes), the tree levels of the supernodes,
// and two products built on first request and then kept: the LDL^T input
// scatter program and the left-looking schedule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <typeinfo>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "sparse/fingerprint.hpp"
#include "symbolic/once_cell.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {

// The input scatter program held for the LDL^T path, type-erased so this
// record does not depend on the panel machinery; `heap_bytes` is its
// footprint as the builder counted it.
struct InputSlot {
  std::shared_ptr<const void> program;
  const std::type_info* type = nullptr;
  std::size_t heap_bytes = 0;
};

struct SymbolicInner {
  symbolic::SymbolicFactorization symbolic;
  // Level h lists the supernodes of height h, ascending.
  Vec<Vec<std::size_t>> levels;
  mutable symbolic::OnceCell<InputSlot> input;
  mutable symbolic::OnceCell<LlSchedule> schedule_cell;
  // sparse::pattern_fingerprint of the pattern given to the analysis.
  std::uint64_t pattern_fingerprint = 0;

  // Built on first request (concurrent callers wait for the one build).
  const LlSchedule& schedule() const;

  // The input program, built by build() -> (program, heap bytes) on first
  // request. Every caller must ask for the same type.
  template <class P, class F>
  const P& input_program(F&& build) const {
    const InputSlot& slot = input.get_or_init([&] {
      auto [program, bytes] = build();
      auto owned = std::make_shared<const P>(std::move(program));
      return InputSlot{std::move(owned), &typeid(P), bytes};
    });
    if (*slot.type != typeid(P)) internal_failure("input program requested with another type");
    return *static_cast<const P*>(slot.program.get());
  }
};

struct SupernodalAnalysis {
  std::unique_ptr<SymbolicInner> inner;  // absent exactly when n = 0
  std::size_t n = 0;
  std::size_t nnz = 0;  // stored entries of the input pattern

  Decisions decisions(OrderingMethod requested) const;
  std::size_t heap_bytes() const;
  // Null when there is no symbolic factorization.
  const LlSchedule* ll_schedule() const;
};

// Runs the analysis on a scoped pool of the settings' worker count with a
// worker stack of clamp(n x 32 KiB, 16 MiB, 8 GiB).
// `symmetric`, when given, is the pattern of A + A^T of the input, made by
// the caller, and `valid_lower` promises an input CscMatrix::validate has
// accepted (see symbolic::analyze).
Result<SupernodalAnalysis> analyze_with(std::size_t n, std::span<const std::size_t> col_ptr,
                                        std::span<const std::size_t> row_idx, const SolverSettings& settings,
                                        const sparse::CscPattern* symmetric = nullptr, bool valid_lower = false);
Result<SupernodalAnalysis> analyze_with_inner(std::size_t n, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, const SolverSettings& settings,
                                              const sparse::CscPattern* symmetric = nullptr, bool valid_lower = false);

// The worker stack analyze_with asks for.
std::size_t analysis_stack_bytes(std::size_t n);

// Worker count for a factorization of this analysis, from its shape alone.
std::size_t recommend_threads_for_sym(const SupernodalAnalysis& analysis, std::size_t requested);

// The automatic policy's count: the calibrated cost model when a calibration
// is cached for this machine, else recommend_threads_for_sym.
std::size_t auto_threads(const SupernodalAnalysis& analysis, const MemoryEstimate& work, std::size_t cap);
// The same, with the estimate made by `work` only when the cost model reads it.
std::size_t auto_threads(const SupernodalAnalysis& analysis, const std::function<MemoryEstimate()>& work,
                         std::size_t cap);

}  // namespace tovik::numeric::supernodal
