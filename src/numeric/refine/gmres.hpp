#pragma once
// Refinement by GMRES on the correction equation. Where corrections solved
// with a factorization alone converge slowly or not at all (many perturbed
// pivots, or the coarse rounding of a single-precision factor), the same
// solves serve as the preconditioner M of flexible GMRES on A d = r: its
// first direction is the plain correction M^-1 r, and the rest of the
// Krylov space mends what M gets wrong.
//
// The correction equation is weighted row by row with the denominators of
// the sparse backward error (refine.hpp), so that the Euclidean norm GMRES
// minimises bounds the measure that decides when to stop.

#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/refine/refine.hpp"
#include "scalar.hpp"

namespace tovik::numeric::refine {

struct GmresRefineSettings {
  std::size_t restart = 30;           // basis steps (preconditioner applications) of one cycle
  std::size_t cycles = 4;             // most cycles that leave the error above stall times the best before
  double target = 0.0;                // stop once the sparse backward error is at or below it
  double stall = 0.5;                 // stop after a cycle that leaves it above stall times the best before (see below)
  const RowScales* scales = nullptr;  // the row scales of A when the caller has them
  // Above restart: a cycle may take up to this many steps while its basis
  // (two vectors of n values per step) fits `basis_bytes`. A factor far from
  // the matrix (many lifted pivots, grown entries) differs from it in more
  // directions than a short cycle can hold; a cycle ends as soon as it meets
  // the target, so the room costs nothing where it is not needed.
  std::size_t longest = 0;
  std::size_t basis_bytes = std::size_t(256) << 20;
  // The most correction solves the call may make (a checked call's budget
  // left); no cycle starts once they are spent.
  std::size_t most_steps = std::numeric_limits<std::size_t>::max();
  // The caller's cancel, polled at every basis step.
  numeric::krylov::Cancel cancel{};
  // The preconditioner is a factor of a nearby matrix (pivots lifted,
  // entries dropped), not of A: an iterate within a cycle is then taken only
  // where it also meets the measure against the weights the cycle started
  // from (see gmres_refine). A factor of A itself solves a nearly singular A
  // into solutions as large as any GMRES may reach, and its iterates are
  // judged by the measure alone.
  bool nearby = true;
};

namespace detail {
template <Scalar T>
Result<RefineReport> gmres_refine(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                  const GmresRefineSettings& settings, CorrectionRef<T> precond);
}  // namespace detail

// Refines x (n = op.dim() entries, as b) in place by cycles of GMRES on the
// weighted correction equation, each started from the last iterate with its
// true residual and weights, and leaves in x the iterate of smallest sparse
// backward error. Single-precision values are refined in double: GMRES, its
// residuals and the iterate (x is its rounding); the solves alone run in T.
// Stops when that error meets the target (checked within a cycle too, once
// the weighted residual could let it: the cycle ends at that step), after a
// cycle that leaves it above `stall` times the best before (unless that
// cycle's GMRES met its own tolerance: the weights moved with x; or its
// Arnoldi relation broke: the next cycle, once, makes its directions
// orthonormal), after `cycles` cycles that leave it so, or once
// `most_steps` solves are spent (a cycle takes no more than are left).
// Interrupted when settings.cancel asks (x then holds the best iterate).
// precond(v) is the correction solve; `steps` of the report counts its
// calls. Its error ends the call and is returned unchanged (x then holds the
// best iterate). The basis holds at most 2 * max(restart, longest) + 2
// vectors of n values of WideOf<T>.
template <Scalar T, class Precond>
Result<RefineReport> gmres_refine(const RefineOperator<T>& op, std::type_identity_t<std::span<const T>> b,
                                  std::type_identity_t<std::span<T>> x, const GmresRefineSettings& settings,
                                  Precond&& precond) {
  return detail::gmres_refine<T>(op, b, x, settings, CorrectionRef<T>(precond));
}

#define TOVIK_GMRES_REFINE_EXTERN(T)                            \
  extern template Result<RefineReport> detail::gmres_refine<T>( \
      const RefineOperator<T>&, std::span<const T>, std::span<T>, const GmresRefineSettings&, CorrectionRef<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_GMRES_REFINE_EXTERN)
#undef TOVIK_GMRES_REFINE_EXTERN

}  // namespace tovik::numeric::refine
