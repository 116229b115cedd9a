#pragma once
// The LDL^T path's analysis and factor handle.
//
//   auto sym = LdltSymbolic::analyze(a, settings);          // pattern only, any scalar type
//   auto h = sym->factor(a, settings);                      // LdltSolver<T>
//   auto x = h->solve_many(b, nrhs);                        // counted; b column-major n x nrhs
//   sym->refactor(a2, settings, *h);                        // same pattern, new values
//   MemoryPlan plan = sym->memory_plan<T>(settings, nrhs);  // before any numeric work
//
// The analysis is immutable apart from its write-once caches (schedule,
// input program) and the memo of memory estimates; it may be factored any
// number of times from any thread. A handle owns its factor, pivots, scale
// and scratch pools; a failed refactor leaves it refusing to solve until a
// refactor succeeds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/direct.hpp"
#include "numeric/estimate_memo.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/ldlt/factor.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/solve.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "vocabulary.hpp"

namespace tovik::numeric::ldlt {

// What one numeric factorization hands back to factor / refactor.
template <Scalar T>
struct LdltNumericOutcome {
  Diagnostics diagnostics;
  supernodal::PanelFactor<T> factor;  // unit L; D lives in pivots
  LdltPivots<T> pivots;
  Vec<double> scale;               // s: the factored matrix is S A S; all 1.0 under identity scaling
  SolverSettings settings;         // the pinned copy the factorization ran with
  refine::stability::Rows figure;  // made beside the factorization, when it was
};

// The LDL^T factor handle: D and the permutation, the symmetric scale, the
// solve plan of the unit L and the scratch pools that refactorizations
// reuse, beside the state every handle keeps (report, thread policy, solve
// totals, ready flag). The counted solves, the refined solve and the
// preconditioner faces come from direct::Adapters. Solves only read it; a
// refactor needs it exclusively.
template <Scalar T>
class LdltSolver : public direct::FactorState, public direct::Adapters<LdltSolver<T>, T> {
 public:
  using value_type = T;
  static constexpr std::string_view log_name = "ldlt";

  std::size_t dim() const { return pivots_.n; }
  const LdltPivots<T>& pivots() const { return pivots_; }
  // s: the factored matrix is S A S; all 1.0 under identity scaling.
  const Vec<double>& scale() const { return scale_; }
  // The layout of the unit L; holds no values after a failed refactor.
  const supernodal::SolvePlan<T>& plan() const { return plan_; }
  const BkPools<T>& pools() const { return pools_; }
  // The rows of the figure made beside the factorization (not made: a
  // preconditioner's, or under a drop tolerance).
  const refine::stability::Rows& figure_rows() const { return figure_rows_; }
  // Entries of L D L^T the latest successful factorization holds.
  std::size_t factor_nnz() const { return static_cast<std::size_t>(report().factor_nnz); }
  // Pivots lifted to the floor; whether the solves are checked (static
  // pivoting perturbed a pivot or let multipliers grow).
  std::size_t n_perturbed() const { return pivots_.n_perturbed; }
  // Nonzero entries the drop tolerance removed (0 without one).
  std::size_t n_dropped() const { return pivots_.n_dropped; }
  bool checked() const { return pivots_.checked; }
  // The factor's stability figure (the same for A^T = A; see
  // numeric/refine/stability.hpp): from the rows made beside the
  // factorization where it made them, else a pass over the factor on its
  // threads.
  refine::stability::Figure stability_figure(bool, std::size_t extra = 0) const {
    if (figure_rows_.made)
      return refine::stability::ldlt_figure<T>(figure_rows_, std::span<const double>(scale_), extra);
    return refine::stability::ldlt_figure(plan_, pivots_, std::span<const double>(scale_), extra, drops_, threads());
  }
  // Heap held by the plan, the pivots and the scale (capacities).
  std::size_t heap_bytes() const;

  // A X = B for nrhs column-major right-hand sides (b and x hold n * nrhs
  // values; the transpose flag changes nothing, A is symmetric). Scales and
  // permutes while gathering into the work block, runs the plan's L D L^T
  // solve, and scatters back. Refused while not ready; RankDeficient for an
  // exactly singular D.
  Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                              direct::SolveWork<T>& work) const;
  Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
    return direct::solve_raw(*this, b, nrhs, transpose);
  }

 private:
  friend struct LdltSymbolic;
  friend struct LdltSolverAccess;  // tests: a factor no factorization would make
  LdltSolver() : FactorState(Threads::Count(1)) {}

  LdltPivots<T> pivots_;
  Vec<double> scale_;
  supernodal::SolvePlan<T> plan_;
  BkPools<T> pools_;                     // empty when made; kept across refactors
  refine::stability::Rows figure_rows_;  // the figure, when made beside the factorization
  bool drops_ = false;                   // a drop tolerance removed entries: the factor is one of a nearby matrix
};

struct LdltSymbolic {
  supernodal::SupernodalAnalysis analysis;  // no symbolic factorization for n = 0
  std::size_t nnz = 0;                      // stored entries of the analysed lower triangle
  double analyze_ms = 0.0;
  std::unique_ptr<EstimateMemo> memo = std::make_unique<EstimateMemo>();
  OrderingMethod requested_ordering = OrderingMethod::Auto;

  // Validates the matrix (values only counted) and analyses its pattern;
  // logs one info line.
  template <Scalar T>
  static Result<LdltSymbolic> analyze(const CscMatrix<T>& matrix, const SolverSettings& settings);
  // analyze for a lower-triangle pattern already known valid, not checked
  // again; without values. `symmetric`, when given, is the pattern of
  // A + A^T it forms (both triangles, rows increasing), then not made again.
  static Result<LdltSymbolic> analyze_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, const CscPattern* symmetric,
                                              const SolverSettings& settings);

  // The numeric stage of factor and refactor: thread count, ignored-setting
  // warnings, scaling, factorization, diagnostics and one info line. A
  // matrix `known_valid` (made by the caller on the analysed pattern) is not
  // validated again.
  template <Scalar T>
  Result<LdltNumericOutcome<T>> numeric(const CscMatrix<T>& matrix, const SolverSettings& settings,
                                        std::optional<supernodal::PanelStorage<T>> reuse, BkPools<T>& pools,
                                        bool known_valid = false) const;

  template <Scalar T>
  Result<LdltSolver<T>> factor(const CscMatrix<T>& matrix, const SolverSettings& settings) const;

  // factor(), or nothing as soon as a pivot has been perturbed (the rest of
  // the factorization is then not done): a factor it returns is the one
  // factor() returns, with no perturbed pivot. `known_valid` as for numeric.
  template <Scalar T>
  Result<std::optional<LdltSolver<T>>> factor_unperturbed(const CscMatrix<T>& matrix, const SolverSettings& settings,
                                                          bool known_valid = false) const;
  // The handle of a finished numeric stage.
  template <Scalar T>
  static LdltSolver<T> solver_of(LdltNumericOutcome<T> out);
  // New values of the analysed pattern into a handle made from this
  // analysis, reusing its value storage and scratch pools.
  template <Scalar T>
  Result<void> refactor(const CscMatrix<T>& matrix, const SolverSettings& settings, LdltSolver<T>& solver) const;

  // Predicted heap of the analysis, one factorization with these settings
  // and solves with nrhs right-hand sides. Never fails.
  // `program_built` tells whether the input program is taken as built (its
  // growth then left out); by default it is as it stands.
  template <Scalar T>
  MemoryPlan memory_plan(const SolverSettings& settings, std::size_t nrhs,
                         std::optional<bool> program_built = std::nullopt) const;
  // Size, peak and work of a factorization with default settings, computed
  // once per scalar kind and then answered from the memo.
  template <Scalar T>
  MemoryEstimate estimate_memory(std::optional<bool> program_built = std::nullopt) const;

  // Per supernode (ncols, predicted front height).
  Vec<std::pair<std::size_t, std::size_t>> front_dims() const;
  // Supernodes per tree level, the leaves first.
  Vec<std::size_t> level_widths() const;
  std::size_t n_levels() const;
  std::size_t heap_bytes() const { return analysis.heap_bytes(); }
};

// Scale factors of the one-pass rule: 1/sqrt(largest magnitude of row i of
// the full symmetric matrix), 1 where that is not a finite positive number.
template <Scalar T>
Vec<double> one_pass_scaling(const CscMatrix<T>& matrix);

}  // namespace tovik::numeric::ldlt
