/*
 * Holds the non-template half of the direct solve path: the length check, the accounting of
 * finished solves, and the wording of refusals and warnings. The templates in the header run the
 * solve and call in here before it, after it, or when it is refused. Accounting goes both to the
 * handle's counter and to a per-thread count, which lets a caller see how many solves one call
 * made. Part of the error wording also carries meaning, since a later test recognises range errors
 * by their message text.
 */
#include "numeric/direct.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "logging.hpp"

namespace tovik::numeric::direct {

TovikError refactor_failed() {
  return TovikError::invalid_input("the last refactorization failed; refactor before solving");
}

Result<void> check(std::size_t n, std::size_t len, std::size_t nrhs) {
  std::size_t want = 0;
  // A wrapped product could match a short buffer: an overflow never matches.
  const bool fits = memory::mul_fits(n, nrhs, want);
  // Zero right-hand sides are refused even when the buffer is empty, and the expected length is
  // then reported as for one column: n = 5 with nrhs = 0 reports 5.
  if (nrhs != 0 && fits && len == want) return {};
  return fail(TovikError::dimension_mismatch(memory::saturating_mul(n, std::max<std::size_t>(nrhs, 1)), len));
}

namespace detail {

namespace {
// One count per thread needs no locking and is not disturbed by solves on other threads. It only
// grows, so callers must compare two readings taken on the same thread.
thread_local std::uint64_t recorded = 0;
}  // namespace

void record(std::string_view name, std::size_t n, SolveCounter& counter, std::size_t nrhs, Clock::time_point start,
            std::size_t refine_steps) {
  // Counts calls, not columns: a block of 8 right-hand sides adds 1 here, while the handle's
  // counter is given nrhs itself.
  ++recorded;
  const auto elapsed = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the remaining nanoseconds are converted separately and then joined: 1.5 s is
  // 1 and 500000000, which gives 1500 ms.
  const double ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  counter.record(nrhs, refine_steps, ms);
  // The level is tested first so that the message is not formatted on every solve when debug
  // logging is off.
  if (logging::level() == LogLevel::Debug)
    logging::debug(fmt::format("{} solve: n={} rhs={} refine_steps={} {:.3f} ms", name, n, nrhs, refine_steps, ms));
}

namespace {
std::string lifted_text(std::size_t lifted) {
  return fmt::format(
      "this factorization lifted {} tiny pivot{} to the floor of static pivoting, its pivot search confined to each "
      "supernode; try klu_factor or auto_factor, whose threshold partial pivoting lifts none",
      lifted, lifted == 1 ? "" : "s");
}
std::string dropped_text(std::size_t dropped) {
  return fmt::format(
      "this factor is one of a nearby matrix: {} entr{} dropped by drop_tol; factor with a smaller drop_tol, or "
      "none",
      dropped, dropped == 1 ? "y was" : "ies were");
}
}  // namespace

// Picks one explanation, and the order of the tests is the priority. Pivots lost to the range of
// the values come first, then a replayed pivot order, and only then lifted pivots and dropped
// entries, which are joined when both occurred. A factor with none of these is reported as
// singular or ill-conditioned. The backward error is passed on as a number besides being printed.
TovikError inaccurate(double backward_error, const Tried& tried, double bound, const Refusal& refusal) {
  const std::string why =
      refusal.out_of_range > 0.0
          ? fmt::format(
                "the KLU pivots fall to {:.3g} times the matrix's largest entry, lost to the range of its "
                "values: rows and columns scaled far apart, which the row scaling of KLU does not even out; "
                "try lu_factor or auto_factor, whose matching scales the columns too",
                refusal.out_of_range)
      : refusal.replayed
          ? std::string(
                "the pivot order replayed from the last factorization does not suit these values; factor "
                "them afresh with klu_factor, as an automatic handle (auto_factor) does itself after its "
                "refactor")
      : refusal.lifted == 0 && refusal.dropped == 0
          ? std::string("the matrix is numerically singular or too ill-conditioned for this factorization")
      : refusal.dropped == 0 ? lifted_text(refusal.lifted)
      : refusal.lifted == 0  ? dropped_text(refusal.dropped)
                             : fmt::format("{}; {}", lifted_text(refusal.lifted), dropped_text(refusal.dropped));
  // The note that all was spent appears when the refused column used up its share, or when the
  // steps together reach the budget: 10 refinement and 120 GMRES steps within a budget of 130
  // qualify.
  return TovikError::inaccurate(
      fmt::format("solve: the sparse backward error reached is {:.3g} after {} refinement step{} and {} GMRES "
                  "step{} within a budget of {} solves{}, above the bound {:.3g} ({})",
                  backward_error, tried.refinement, tried.refinement == 1 ? "" : "s", tried.gmres,
                  tried.gmres == 1 ? "" : "s", tried.budget,
                  tried.spent || tried.refinement + tried.gmres >= tried.budget ? ", all spent" : "", bound, why),
      backward_error);
}

// Three wordings share one opening. Those with a positive shift or a cap say the overflow happened
// inside the factors; the remaining one blames an entry of the solution itself. beyond_range tells
// them apart by exactly these phrases, so a change of wording here must be made there too.
TovikError overflow(std::string_view dtype, std::string_view wider, int shift, bool capped) {
  std::string m = fmt::format("solve: the solution overflows {}", dtype);
  if (shift > 0)
    m += fmt::format(" inside the factors, even with the right-hand side scaled down by 2^{}{}", shift,
                     capped ? ", as far as its smallest nonzero entry stays a normal number" : "");
  else if (capped)
    m += fmt::format(
        " inside the factors, and the right-hand side cannot be scaled down: its smallest nonzero entry "
        "lies at the bottom of the normal {} range or below it",
        dtype);
  else
    m += fmt::format(": an entry is beyond the largest {} value", dtype);
  // An empty name means there is no wider type to suggest, as for double and complex double, and
  // the advice is left out.
  if (!wider.empty()) m += fmt::format("; factor the matrix in {}", wider);
  return TovikError::inaccurate(std::move(m));
}

TovikError underflow(std::string_view dtype, std::string_view wider, double backward_error, std::size_t steps,
                     double bound) {
  std::string m = fmt::format(
      "solve: the solution underflows {}: its entries below the smallest normal {} value keep too few digits, and "
      "the sparse backward error reached is {:.3g} after {} refinement steps, above the bound {:.3g}",
      dtype, dtype, backward_error, steps, bound);
  // Without a wider type the remaining advice is to scale the right-hand side, which moves the
  // small entries of the solution up into the normal range.
  if (!wider.empty())
    m += fmt::format("; factor the matrix in {}", wider);
  else
    m += "; scale the right-hand side up";
  return TovikError::inaccurate(std::move(m), backward_error);
}

}  // namespace detail

std::uint64_t recorded_on_this_thread() { return detail::recorded; }

bool beyond_range(const TovikError& e) {
  const std::string& m = e.message();
  if (e.kind() != TovikError::Kind::Inaccurate) return false;
  // An overflow counts only when the phrase about the factors is absent, because another
  // factorization might still avoid one that arose inside them. An underflow counts whatever its
  // details.
  return (m.starts_with("solve: the solution overflows ") && m.find(" inside the factors") == std::string::npos) ||
         m.starts_with("solve: the solution underflows ");
}

std::string first_solve_warning(bool transpose, double backward_error, double bound) {
  return fmt::format(
      "first {}solve: normwise backward error {:.3g} above the bound {:.3g} (the call's, or a probe of the factor "
      "with a known solution); the {}solves measure their backward error and refine until the next factorization",
      transpose ? "transposed " : "", backward_error, bound, transpose ? "transposed " : "");
}

// Turns the reason a factor was flagged into the middle of one sentence, so each text must read on
// from the figure rho. Rounding and None share the general wording about rounding errors. The view
// points at string literals, so it stays valid until the message is formatted.
std::string flagged_warning(bool transpose, double rho, refine::stability::Reason why) {
  using refine::stability::Reason;
  std::string_view says;
  switch (why) {
    case Reason::Lifted:
      says = "proves nothing of this matrix: pivots were lifted, so the factor is one of a nearby matrix";
      break;
    case Reason::Lost:
      says = "counts what the scaled matrix may lose below the normal range past the bound";
      break;
    case Reason::Growth:
      says = "leaves open what the pivoting's growth figures flag";
      break;
    case Reason::Dropped:
      says = "proves nothing of this matrix: entries were dropped by drop_tol, so the factor is one of a nearby matrix";
      break;
    case Reason::Tiny:
      says =
          "is set aside: a pivot lies below the floor against the matrix's largest entry (rows or columns far apart "
          "in scale), where the normwise bound it proves says little of the solution's small entries";
      break;
    case Reason::Rounding:
    case Reason::None:
      says = "lets rounding errors reach past the bound";
      break;
  }
  return fmt::format(
      "{}solves: the factor's stability figure rho = {:.3g} (its magnitudes |L| |U| over the matrix's, in the "
      "matrix's own units) {}; the {}solves measure their backward error and refine until the next factorization",
      transpose ? "transposed " : "", rho, says, transpose ? "transposed " : "");
}

}  // namespace tovik::numeric::direct
