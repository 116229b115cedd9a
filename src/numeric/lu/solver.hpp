#pragma once
// The analysis of the supernodal LU path: whether the matrix gets an MC64 row
// matching with scaling, the lower pattern of the symmetrized row-matched
// matrix that the ordering race and the supernodal analysis see, and the
// exact L and U structure of every supernode. It keeps no values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/direct.hpp"
#include "numeric/estimate_memo.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/node.hpp"
#include "numeric/lu/structure.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/solve.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"
#include "symbolic/once_cell.hpp"
#include "vocabulary.hpp"

namespace tovik::numeric::lu {

// A complete MC64 matching (every column matched) with its scale factors.
struct LuMatching {
  Vec<std::size_t> perm;  // position j -> the row of A matched to column j
  Vec<double> row_scale;  // indexed by the row of A
  Vec<double> col_scale;  // indexed by column

  // The inverse of perm: row r of A moves to position row_map[r].
  Vec<std::size_t> row_map() const;
};

// True when some column of A has a missing, NaN or negligible diagonal:
// |a_jj| <= tol x (largest magnitude in column j, NaN entries skipped). Runs
// on the caller's pool and stops looking once a column has answered yes.
template <Scalar T>
bool diagonal_needs_matching(const GeneralCsc<T>& a, double tol);

// The lower-triangular pattern (column offsets, rows ascending and distinct)
// of B + B^T, B the pattern of A with row r moved to row_map[r] (no move
// without a map). The diagonal is listed only where B has it. The pattern
// must be valid; the columns are sorted in parallel on the caller's pool.
std::pair<Vec<std::size_t>, Vec<std::size_t>> symmetrized_lower_pattern(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
    std::optional<std::span<const std::size_t>> row_map);

template <Scalar T>
class LuSolver;

struct LuSymbolic {
  // Per supernode its L rows and U columns; empty without a symbolic factorization.
  LuStructure structure;
  // The supernodal analysis of the symmetrized lower pattern (empty for n = 0).
  supernodal::SupernodalAnalysis analysis;
  // Present only when MC64 ran and matched every column.
  std::optional<LuMatching> matching;
  std::size_t n = 0;
  std::size_t nnz = 0;  // stored entries of the analysed matrix, explicit zeros included
  double analyze_ms = 0.0;
  OrderingMethod requested_ordering = OrderingMethod::Auto;
  // Digest of the analysed pattern (column pointers and row indices): a later
  // matrix of the same size but another pattern is refused by it.
  std::uint64_t pattern_fingerprint = 0;

  // Validates A, decides and runs the matching, builds the symmetrized
  // pattern and its supernodal analysis and the exact structure; logs one
  // info line. Errors of validation, matching and ordering come back unchanged.
  template <Scalar T>
  static Result<LuSymbolic> analyze(const GeneralCsc<T>& a, const SolverSettings& settings);
  // The same, given the weighted matching of a's values made earlier
  // (compute_matching_general of a, consumed here if the analysis needs it).
  // Its maker read a as valid, so a given matching spares a second test.
  template <Scalar T>
  static Result<LuSymbolic> analyze(const GeneralCsc<T>& a, const SolverSettings& settings,
                                    std::optional<scaling::Mc64Cache>&& matching);

  // Per supernode (ncols, nrows), nrows the predicted front height.
  Vec<std::pair<std::size_t, std::size_t>> front_dims() const;
  std::size_t n_levels() const;
  // Supernodes per tree level, the leaves first.
  Vec<std::size_t> level_widths() const;
  // Predicted entries of L and U together from the symmetric row structures
  // (an upper bound of the exact lists); builds the schedule on first use.
  std::size_t symbolic_factor_nnz() const;
  // Heap held, by capacity; grows once the schedule or the input program is built.
  std::size_t heap_bytes() const;

  // The row map of the matching; none without a matching.
  std::optional<Vec<std::size_t>> row_map() const {
    if (!matching) return std::nullopt;
    return matching->row_map();
  }

  // True when the pattern is the analysed one (n, entry count and fingerprint).
  bool same_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) const;

  // The input scatter program from the analysed pattern through the row map
  // of the matching, built on first request under the timed label
  // "lu: input program" and then kept; concurrent callers wait for the one
  // build. The pattern handed in must be the analysed one: another pattern
  // is refused (invalid input) instead of building a program that does not
  // fit the structure. Requires an analysis with a symbolic factorization.
  Result<const supernodal::InputProgram*> input_program(std::span<const std::size_t> col_ptr,
                                                        std::span<const std::size_t> row_idx) const;
  // The program when built, else null; never waits.
  const supernodal::InputProgram* input_if_built() const { return caches_->input.get(); }

  // A factor handle of A (the analysed pattern): the numeric factorization,
  // then the L and U solve plans. Errors of the factorization come back unchanged.
  template <Scalar T>
  Result<LuSolver<T>> factor(const GeneralCsc<T>& a, const SolverSettings& settings) const;
  // New values of the analysed pattern into an existing handle (held
  // exclusively), reusing its panel storage, scratch pools and solve plans.
  // On failure the handle refuses to solve until a refactor succeeds.
  template <Scalar T>
  Result<void> refactor(const GeneralCsc<T>& a, const SolverSettings& settings, LuSolver<T>& handle) const;

  // Predicted heap of this analysis, one factorization over T with these
  // settings and the solves of nrhs right-hand sides. Builds the schedule
  // on first use; reads no values.
  template <Scalar T>
  MemoryPlan memory_plan(const SolverSettings& settings, std::size_t nrhs) const;
  // Factor size, heap peak (the plan of default settings on all cores and
  // one right-hand side) and work over T; computed once per scalar kind.
  template <Scalar T>
  MemoryEstimate estimate_memory() const;

  // The estimate cache; only the memory estimate reads and writes it.
  EstimateMemo& memo() const { return caches_->memo; }

 private:
  struct Caches {
    EstimateMemo memo;
    symbolic::OnceCell<supernodal::InputProgram> input;
  };
  std::unique_ptr<Caches> caches_ = std::make_unique<Caches>();
};

// The predicted layouts of the L and U solve plans of a factor with these
// supernodes and structure (width-0 supernodes hold no plan node), for
// `cores` solve workers.
std::pair<supernodal::LayoutSize, supernodal::LayoutSize> lu_solve_layouts(
    std::span<const symbolic::Supernode> supernodes, const LuStructure& structure,
    const supernodal::SolveSettings& settings, std::size_t cores);

// The factor handle of the supernodal LU path: the two solve plans (L unit
// lower; U stored transposed with its reciprocal diagonal), the permutations
// and scales and the scratch pools that refactorizations reuse, beside the
// state every handle keeps (report, thread policy, solve totals, ready
// flag). Solves only read it; a refactor needs it exclusively.
//
//   auto h = analysis.factor(a, settings);            // LuSolver<T>
//   auto x = h->solve(b);                             // counted, via the drivers
//   analysis.refactor(a2, settings, *h);              // same pattern, new values
template <Scalar T>
class LuSolver : public direct::FactorState, public direct::Adapters<LuSolver<T>, T> {
 public:
  using value_type = T;
  static constexpr std::string_view log_name = "lu";

  LuSolver(LuSolver&&) noexcept = default;
  LuSolver& operator=(LuSolver&&) noexcept = default;
  ~LuSolver() { memory::collect(); }

  std::size_t dim() const { return pivots_.n; }
  const LuPivots& pivots() const { return pivots_; }
  const supernodal::SolvePlan<T>& l_plan() const { return l_plan_; }
  const supernodal::SolvePlan<T>& u_plan() const { return u_plan_; }
  std::size_t factor_nnz() const { return factor_nnz_; }
  // Pivots lifted to the floor; whether the solves are checked (static
  // pivoting perturbed a pivot or let multipliers grow).
  std::size_t n_perturbed() const { return pivots_.perturbed; }
  // Nonzero entries the drop tolerance removed from L and U (0 without one).
  std::size_t n_dropped() const { return pivots_.dropped; }
  bool checked() const { return pivots_.checked; }
  // The factor's stability figure for solves of A (of A^T when transposed),
  // `extra` terms in every row (see numeric/refine/stability.hpp): from the
  // rows made beside the factorization where it made them, else a pass
  // over the factor on its threads.
  refine::stability::Figure stability_figure(bool transpose, std::size_t extra = 0) const {
    if (!transpose && figure_rows_.made) return refine::stability::lu_figure<T>(figure_rows_, pivots_, extra);
    return refine::stability::lu_figure(l_plan_, u_plan_, pivots_, transpose, extra, drops_, threads());
  }
  const LuPools<T>& pools() const { return pools_; }
  // The rows of the plain direction's figure made beside the factorization
  // (not made: a preconditioner's, or one whose entries a drop tolerance
  // removed).
  const refine::stability::Rows& figure_rows() const { return figure_rows_; }
  // Heap held by the handle (capacities of the plans, pivots and pooled scratch).
  std::size_t heap_bytes() const;

  // Solves A X = B (transpose: A^T X = B, never conjugated) for nrhs
  // column-major right-hand sides of b into x, with the caller's workspace.
  // Refused while not ready; otherwise never fails.
  Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                              SolveWork<T>& work) const;
  Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
    return direct::solve_raw(*this, b, nrhs, transpose);
  }

 private:
  friend struct LuSymbolic;
  LuSolver() : FactorState(Threads::Count(1)) {}
  // The columns of x (solved from b) that are not finite though their
  // right-hand side is, solved again by the plans' sweeps in double.
  [[gnu::cold, gnu::noinline]] void solve_again_in_double(std::span<const T> b, std::size_t nrhs, bool transpose,
                                                          std::span<T> x) const;
  // What a solve of one direction gathers b through, scatters x through
  // and sweeps first and second.
  struct Direction {
    const Vec<std::size_t>& gather_perm;
    const Vec<double>& gather_scale;
    const Vec<std::size_t>& scatter_perm;
    const Vec<double>& scatter_scale;
    const supernodal::SolvePlan<T>& first;
    const supernodal::SolvePlan<T>& second;
  };
  Direction direction(bool transpose) const {
    const LuPivots& p = pivots_;
    if (transpose) return {p.col_perm, p.col_scale, p.row_perm, p.row_scale, u_plan_, l_plan_};
    return {p.row_perm, p.row_scale, p.col_perm, p.col_scale, l_plan_, u_plan_};
  }

  LuPivots pivots_;
  supernodal::SolvePlan<T> l_plan_;
  supernodal::SolvePlan<T> u_plan_;
  std::size_t factor_nnz_ = 0;
  LuPools<T> pools_;
  refine::stability::Rows figure_rows_;  // the plain direction's figure, when made beside the factorization
  bool drops_ = false;                   // a drop tolerance removed entries: the factor is one of a nearby matrix
};

#define TOVIK_LU_SOLVER_EXTERN(T) extern template class LuSolver<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_SOLVER_EXTERN)
#undef TOVIK_LU_SOLVER_EXTERN

}  // namespace tovik::numeric::lu
