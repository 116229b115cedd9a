#pragma once
// What a Krylov method hands back: the final iterate with its counts, the
// relative residual in double precision whatever the scalar, and why it ended.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov {

enum class StopReason : std::uint8_t {
  Converged = 0,  // target met, or a zero right-hand side
  MaxIter = 1,    // the iteration budget ran out
  Breakdown = 2,  // a recurrence denominator was exactly zero (COCG, COCR)
  Stalled = 3,    // a caller's progress monitor stopped block GMRES
};

// Names in code order, indexed by the code.
inline constexpr std::array<std::string_view, 4> kStopReasonNames{"converged", "max_iter", "breakdown", "stalled"};

// The name of a code; a value outside the four codes is a broken invariant
// and throws InternalFailure instead of reading past the table.
std::string_view stop_reason_name(StopReason code);

// One right-hand side.
//
// `final_res` is the relative residual of the last convergence test. GMRES
// computes it afresh as ||b - A x|| / ||b|| from the returned x. COCG and COCR
// report the norm of their recurrence residual over ||b||, never recomputed
// from x: in exact arithmetic it equals the true residual, but rounding makes
// the two drift apart, noticeably in single precision, so `converged` there
// means the recurrence met `tol`; callers needing a guaranteed bound on
// ||b - A x|| should measure it themselves.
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
  Vec<double> final_res;   // per column ||b_c - A x_c|| / ||b_c||, 0 for a zero column
  std::size_t iters = 0;   // block steps; one step advances every active column
  bool converged = false;  // no column's final_res above tol
  StopReason stop = StopReason::MaxIter;
};

}  // namespace tovik::numeric::krylov
