/*
 * Collects per-stage timings of a factorization, derives throughput rates and a summary text from
 * them, and counts solves across threads. Stages are appended or overwritten by name; the rates
 * look them up by those names, and the summary prints both. Solve counting keeps two books: a
 * thread-local tally that needs no lock, and mutex-guarded totals. Solves and checks are recorded
 * first, and a call's own tally is then folded in to merge its repeated attempts.
 */
#include "diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovik {

void Diagnostics::push(std::string_view name, double wall_ms, std::uint64_t flops, std::uint64_t bytes) {
  stages.push_back(StageReport{name, wall_ms, flops, bytes});
}

// Overwrites the first stage of that name in place, so its position in the summary stays; an
// unknown name is appended.
void Diagnostics::set_latest(std::string_view name, double wall_ms, std::uint64_t flops, std::uint64_t bytes) {
  for (auto& s : stages) {
    if (s.name == name) {
      s.wall_ms = wall_ms;
      s.flops = flops;
      s.bytes = bytes;
      return;
    }
  }
  push(name, wall_ms, flops, bytes);
}

double Diagnostics::total_ms() const {
  // Negative zero is the exact identity of floating-point addition; with no stages it is returned
  // as is and fails the t > 0 test in rates().
  double t = -0.0;
  for (const auto& s : stages) t += s.wall_ms;
  return t;
}

Rates Diagnostics::rates() const {
  Rates r;
  const double nd = static_cast<double>(n);
  for (const auto& s : stages) {
    if (s.name == "analyze") {
      if (s.wall_ms > 0) r.analyze_mdof_s = nd / (s.wall_ms * 0.001) / 1e6;
      break;
    }
  }
  const double t = total_ms();
  if (t > 0) r.total_mdof_s = nd / (t * 0.001) / 1e6;
  // Searching from the back picks the most recent factorization when several are listed. For n =
  // 2,000,000 and 500 ms the rate is 4 MDOF/s. A stage with zero time still ends the search,
  // leaving the factor rates at their defaults.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (it->name == "factor" || it->name == "klu-factor" || it->name == "klu-refactor") {
      const double w = it->wall_ms;
      if (w > 0) {
        const double sec = w * 0.001;
        r.factor_mdof_s = nd / sec / 1e6;
        r.factor_gflops = static_cast<double>(it->flops) / sec / 1e9;
        r.factor_mnnz_s = static_cast<double>(factor_nnz) / sec / 1e6;
      }
      break;
    }
  }
  // Each right-hand side counts as n more unknowns solved.
  if (solves.wall_ms > 0 && solves.rhs != 0)
    r.solve_mdof_s = nd * static_cast<double>(solves.rhs) / (solves.wall_ms * 0.001) / 1e6;
  return r;
}

std::string Diagnostics::summary() const {
  const double fill = nnz == 0 ? 0.0 : static_cast<double>(factor_nnz) / static_cast<double>(nnz);
  std::string s = fmt::format("{} n={} nnz(A)={} nnz(L)={} fill={:.2f} threads={} ordering={}", decisions.method, n,
                              nnz, factor_nnz, fill, threads, decisions.ordering_used);
  if (!decisions.ordering_requested.empty() && decisions.ordering_requested != decisions.ordering_used)
    s += fmt::format(" (requested {})", decisions.ordering_requested);
  if (decisions.n_supernodes != 0)
    s += fmt::format(" supernodes={} max_front={} levels={}", decisions.n_supernodes, decisions.max_front,
                     decisions.tree_levels);
  if (decisions.btf_blocks != 0) s += fmt::format(" btf_blocks={}", decisions.btf_blocks);
  if (perturbed != 0) s += fmt::format(" perturbed={}", perturbed);
  if (dropped != 0) s += fmt::format(" dropped={}", dropped);
  // Tests presence, not value, so a count of zero is still printed.
  if (two_by_two) s += fmt::format(" pivots2x2={}", *two_by_two);
  for (const auto& st : stages) s += fmt::format(" {}={:.1f}ms", st.name, st.wall_ms);
  const Rates r = rates();
  if (r.factor_mdof_s > 0) s += fmt::format(" factor={:.2f}MDOF/s {:.1f}GF/s", r.factor_mdof_s, r.factor_gflops);
  if (estimate) s += fmt::format("\n est_peak={:.0f}MB", static_cast<double>(estimate->transient_peak_bytes) / 1e6);
  return s;
}

namespace {
// One tally per thread, shared by every SolveCounter used on it. Nothing here resets it, so a
// single call's share is the difference between two readings.
thread_local SolveCounter::Tally t_tally;
}  // namespace

SolveCounter::Tally SolveCounter::thread_tally() { return t_tally; }

void SolveCounter::record(std::uint64_t rhs, std::uint64_t refine_steps, double wall_ms) {
  t_tally.solves += 1;
  t_tally.wall_ms += wall_ms;
  std::lock_guard hold(mutex_);
  totals_.calls += 1;
  totals_.rhs += rhs;
  totals_.wall_ms += wall_ms;
  totals_.refine_steps += refine_steps;
}

void SolveCounter::record_check(std::uint64_t refine_steps, double backward_error) {
  t_tally.checks += 1;
  std::lock_guard hold(mutex_);
  totals_.checked += 1;
  totals_.refine_steps += refine_steps;
  totals_.backward_error = backward_error;
}

// Runs after the call's solves were recorded. With own.solves = 3 and nrhs = 2, the totals had
// gained 3 calls and 6 right-hand sides; this takes back 2 and 4 and adds 2 retries, leaving one
// call.
void SolveCounter::fold_call(const Tally& own, std::uint64_t nrhs) {
  if (own.solves == 0) return;  // a call refused before it solved counts nothing
  std::lock_guard hold(mutex_);
  if (own.solves > 1) {
    // The totals are unsigned, so each subtraction is capped at what is there to keep it from
    // wrapping.
    const std::uint64_t extra = std::min(own.solves - 1, totals_.calls);
    totals_.calls -= extra;
    totals_.rhs -= std::min(totals_.rhs, extra * nrhs);
    totals_.retries += extra;
  }
  if (own.checks > 1) totals_.checked -= std::min(own.checks - 1, totals_.checked);
  // Adds only the time spent outside the recorded solves: 10 ms for the call with 7 ms of solves
  // adds 3.
  if (own.call_ms > own.wall_ms) totals_.wall_ms += own.call_ms - own.wall_ms;
}

void SolveCounter::record_first(double backward_error) {
  std::lock_guard hold(mutex_);
  totals_.first_measured += 1;
  totals_.first_backward_error = backward_error;
}

std::string checked_warning(std::uint64_t perturbed, std::uint64_t grown, std::string_view grew, double growth) {
  std::string out = fmt::format(
      "static pivoting: {} pivots perturbed, {} supernodes with large multipliers or tiny pivots", perturbed, grown);
  if (!grew.empty()) out += fmt::format(" (entries of {} up to {:.3g} times the matrix's largest)", grew, growth);
  out += "; solves measure their backward error and refine where the stability figure does not prove them";
  return out;
}

std::string growth_warning(double multiplier, double entry, double pivot) {
  return fmt::format(
      "threshold pivoting: multipliers up to {:.3g}, entries of U up to {:.3g} and pivots down to {:.3g} times the "
      "matrix's largest; solves measure their backward error and refine where the stability figure does not prove them",
      multiplier, entry, pivot);
}

SolveTotals SolveCounter::snapshot() const {
  // Copying under the lock keeps the fields consistent with one another.
  std::lock_guard hold(mutex_);
  return totals_;
}

}  // namespace tovik
