#pragma once
// What a Krylov method hands back: the final iterate with its counts, the
// relative residual in double precision whatever the scalar, and why it ended.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"
#include "memory.hpp"
#include "names.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov {

enum class StopReason : std::uint8_t {
  Converged = 0,  // target met, or a zero right-hand side
  MaxIter = 1,    // the iteration budget ran out
  Breakdown = 2,  // a recurrence denominator was exactly zero (COCG, COCR)
  Stalled = 3,    // the run's own residual met tol but the end measure, with its
                  // rounding, does not show it, or a caller's progress monitor
                  // stopped block GMRES
};

// Shown as they are named (the `stop` of a Python result); never input.
inline constexpr NameRow<StopReason> kStopReasonNames[] = {
    {StopReason::Converged, "converged", "converged", {}, false},
    {StopReason::MaxIter, "max_iter", "max_iter", {}, false},
    {StopReason::Breakdown, "breakdown", "breakdown", {}, false},
    {StopReason::Stalled, "stalled", "stalled", {}, false},
};
constexpr std::span<const NameRow<StopReason>> name_table(StopReason) { return kStopReasonNames; }

// The name of a code; a value outside the four codes is a broken invariant
// and throws InternalFailure instead of reading past the table.
std::string_view stop_reason_name(StopReason code);

// One right-hand side.
//
// Inside a run, true residuals ||b - A x|| / ||b|| are formed from the
// iterates in T's arithmetic (the norms in double): GMRES and recycled GMRES
// at their cycle starts, COCG and COCR whenever their recurrence residual
// claims convergence and at their end (the recurrence residual only
// proposes). A run that misses tol returns the best iterate it measured,
// never a worse or NaN one when a finite better one was seen.
//
// Every method then judges the x it returns once (detail::judge):
// `final_res` is its relative residual measured in double precision (for
// the single-precision types too, the values widened; with compensated sums
// where the rounding of the plain measure could decide), and `converged` is
// true exactly when that figure, with the bound on its own rounding (each
// row counted by its number of entries), is at or below tol. A run whose own
// residual met tol without that is Stalled. A zero b gives x = 0 and
// final_res 0.
template <Scalar T>
struct KrylovResult {
  Vec<T> x;
  std::size_t iters = 0;  // basis steps over all cycles (GMRES) or recurrence steps (COCG, COCR)
  double final_res = 0.0;
  bool converged = false;  // exactly when stop is Converged
  StopReason stop = StopReason::MaxIter;
};

// A block of right-hand sides solved together.
template <Scalar T>
struct BlockKrylovResult {
  Vec<T> x;                // n x nrhs, column-major
  Vec<double> final_res;   // per column ||b_c - A x_c|| / ||b_c|| of the returned x, 0 for a zero column
  std::size_t iters = 0;   // block steps; one step advances every active column
  bool converged = false;  // every column judged met, each on its own as KrylovResult says
  StopReason stop = StopReason::MaxIter;
};

}  // namespace tovik::numeric::krylov
