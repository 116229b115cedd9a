#pragma once
// What every factor handle keeps besides its factors: the thread policy its
// solves run with, its solve totals, whether it may solve now and the
// refusal it gives when it may not; and, for a handle that makes its own
// factors, the report of its latest successful factorization. A handle
// derives from one of the two and so answers the same accessors as every
// other: threads(), solve_counter(), ready(), usable() and diagnostics().
// Each also keeps the verdicts of its first solves (FirstSolves), which
// decide how the solves of a factor that static pivoting did not flag run
// (solve_mode).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/refine/refine.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"

namespace tovik::numeric::direct {

// The refusal of every handle whose last refactorization failed, until a
// refactorization succeeds.
TovikError refactor_failed();

// How one solve runs.
enum class SolveMode : std::uint8_t {
  Plain,    // as solved
  Measure,  // as solved, then its backward error measured (one residual) for the verdict of its direction
  Checked,  // measured and refined until it meets the check target, or refused
};

// The verdicts of the first solves after a factorization, one per direction:
// the plain solves (solve, solve_many) and the transposed ones are different
// triangular sweeps, so each direction's first solve measures once. A
// direction is unmeasured, measured within the bound, or missed it; a miss
// makes every later solve of that direction checked. Solves run
// concurrently: while a direction is unmeasured each of its solves
// measures, and a miss wins over a success whatever their order.
class FirstSolves {
 public:
  enum State : std::uint8_t { Unmeasured = 0, Met = 1, Missed = 2 };
  State state(bool transpose) const {
    const std::uint8_t v = bits_.load(std::memory_order_acquire) >> shift(transpose);
    return (v & Missed) != 0 ? Missed : static_cast<State>(v & Met);
  }
  // A measured first solve; the backward error of a miss is kept for the report.
  void settle(bool transpose, bool met, double backward_error, double bound) {
    if (!met) {
      missed_[transpose].store(backward_error, std::memory_order_relaxed);
      bound_[transpose].store(bound, std::memory_order_relaxed);
    }
    bits_.fetch_or(static_cast<std::uint8_t>((met ? Met : Missed) << shift(transpose)), std::memory_order_acq_rel);
  }
  // The backward error and bound of a direction's miss.
  double missed(bool transpose) const { return missed_[transpose].load(std::memory_order_relaxed); }
  double bound(bool transpose) const { return bound_[transpose].load(std::memory_order_relaxed); }
  // The probe's error of a direction (the normwise backward error of the
  // probe's solve, see the handles), NaN until made; made once per
  // factorization.
  double probed(bool transpose) const { return probed_[transpose].load(std::memory_order_acquire); }
  void set_probed(bool transpose, double error) { probed_[transpose].store(error, std::memory_order_release); }
  // The verdict on a direction's stability figure (numeric/refine/stability.hpp),
  // why it is flagged, and the figure's rho (NaN while unjudged); made once
  // per factorization.
  refine::stability::Verdict verdict(bool transpose) const {
    return static_cast<refine::stability::Verdict>(verdict_[transpose].load(std::memory_order_acquire));
  }
  refine::stability::Reason reason(bool transpose) const {
    return static_cast<refine::stability::Reason>(reason_[transpose].load(std::memory_order_relaxed));
  }
  double rho(bool transpose) const { return rho_[transpose].load(std::memory_order_relaxed); }
  void set_verdict(bool transpose, refine::stability::Judgement j, double rho) {
    rho_[transpose].store(rho, std::memory_order_relaxed);
    reason_[transpose].store(static_cast<std::uint8_t>(j.reason), std::memory_order_relaxed);
    verdict_[transpose].store(static_cast<std::uint8_t>(j.verdict), std::memory_order_release);
  }
  // A new factorization, or none: both directions unmeasured, unprobed and
  // unjudged.
  void reset() {
    for (auto& p : probed_) p.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    for (auto& r : rho_) r.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    for (auto& r : reason_) r.store(0, std::memory_order_relaxed);
    for (auto& v : verdict_) v.store(0, std::memory_order_relaxed);
    bits_.store(0, std::memory_order_release);
  }
  // Takes over every state of `other` (exclusive access to this one).
  void copy_from(const FirstSolves& other) {
    for (const int t : {0, 1}) {
      missed_[t].store(other.missed_[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
      bound_[t].store(other.bound_[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
      probed_[t].store(other.probed_[t].load(std::memory_order_acquire), std::memory_order_relaxed);
      rho_[t].store(other.rho_[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
      reason_[t].store(other.reason_[t].load(std::memory_order_relaxed), std::memory_order_relaxed);
      verdict_[t].store(other.verdict_[t].load(std::memory_order_acquire), std::memory_order_relaxed);
    }
    bits_.store(other.bits_.load(std::memory_order_acquire), std::memory_order_release);
  }

 private:
  static int shift(bool transpose) { return transpose ? 2 : 0; }
  std::atomic<std::uint8_t> bits_{0};
  std::atomic<double> missed_[2] = {0.0, 0.0};
  std::atomic<double> bound_[2] = {0.0, 0.0};
  std::atomic<double> probed_[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> rho_[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  std::atomic<std::uint8_t> verdict_[2] = {0, 0};
  std::atomic<std::uint8_t> reason_[2] = {0, 0};
};

// The warning of a factor whose first solve of a direction missed the bound.
std::string first_solve_warning(bool transpose, double backward_error, double bound);
// The warning of a direction its stability figure (rho) flagged, saying why.
std::string flagged_warning(bool transpose, double rho, refine::stability::Reason why);

// The row scales of the matrices a handle's solves are measured against
// (refine::RowScales), made once per factorization for each of a few
// operators (the direction, and whether it is the matrix the factor was made
// from rather than the kept one) and shared by concurrent solves.
class ScalesCache {
 public:
  template <class Make>
  std::shared_ptr<const refine::RowScales> get(std::size_t slot, Make&& make) {
    {
      std::lock_guard hold(mutex_);
      if (slots_[slot]) return slots_[slot];
    }
    auto made = std::make_shared<const refine::RowScales>(make());
    std::lock_guard hold(mutex_);
    if (!slots_[slot]) slots_[slot] = std::move(made);
    return slots_[slot];
  }
  void reset() {
    std::lock_guard hold(mutex_);
    for (auto& s : slots_) s.reset();
  }
  static constexpr std::size_t kSlots = 4;

 private:
  std::mutex mutex_;
  std::array<std::shared_ptr<const refine::RowScales>, kSlots> slots_;
};

class HandleState {
 public:
  // The policy the latest successful factorization pinned: a count or Ambient.
  Threads threads() const { return threads_; }
  SolveCounter& solve_counter() const { return *solves_; }
  // False until a factorization succeeds, and from the start of a
  // refactorization until one succeeds.
  bool ready() const { return ready_; }
  // The handle's refusal while it is not ready.
  Result<void> usable() const {
    if (ready_) return {};
    return fail(refusal_());
  }

  // How a solve of the given direction runs: checked when every solve of
  // the factor is, whatever its figure (`checked`); otherwise, while the
  // factor is watched (see watch_first_solves), plain where its stability
  // figure proves every solve within the bound, checked where the verdict
  // flagged the direction, and else measured until the direction's first
  // solves have a verdict and checked after a miss; plain when they met the
  // bound or nothing watches.
  SolveMode solve_mode(bool checked, bool transpose) const {
    if (checked) return SolveMode::Checked;
    if (!watched_) return SolveMode::Plain;
    switch (first_->verdict(transpose)) {
      case refine::stability::Verdict::Proven:
        return SolveMode::Plain;
      case refine::stability::Verdict::Flagged:
        return SolveMode::Checked;
      case refine::stability::Verdict::Unjudged:
      case refine::stability::Verdict::Open:
        break;
    }
    switch (first_->state(transpose)) {
      case FirstSolves::Unmeasured:
        return SolveMode::Measure;
      case FirstSolves::Missed:
        return SolveMode::Checked;
      case FirstSolves::Met:
        break;
    }
    return SolveMode::Plain;
  }
  // The verdict of a measured solve (SolveMode::Measure): whether the factor
  // solved it stably, its normwise backward error within the bound. The solve
  // totals report `measured` (the backward error the call's solution
  // promises), a miss's warning the normwise one. True when it missed: every
  // later solve of its direction is then checked.
  bool settle_first_solve(bool transpose, double measured, double normwise, double bound) const {
    const bool stable = normwise <= bound;
    first_->settle(transpose, stable, normwise, bound);
    solves_->record_first(measured);
    return !stable;
  }
  // The probe's error of a direction (FirstSolves::probed), NaN until made.
  double probed(bool transpose) const { return first_->probed(transpose); }
  void set_probed(bool transpose, double error) const { first_->set_probed(transpose, error); }
  // The verdict on a direction's stability figure and its rho
  // (FirstSolves::verdict), made once per factorization.
  refine::stability::Verdict verdict(bool transpose) const { return first_->verdict(transpose); }
  double rho(bool transpose) const { return first_->rho(transpose); }
  void set_verdict(bool transpose, refine::stability::Judgement j, double rho) const {
    first_->set_verdict(transpose, j, rho);
  }
  // Whether the first solves of an unchecked factor are watched (see
  // watch_first_solves).
  bool watched() const { return watched_; }
  // The row scales of operator `slot` (below ScalesCache::kSlots) of the
  // current factorization, made by make() the first time.
  template <class Make>
  std::shared_ptr<const refine::RowScales> row_scales(std::size_t slot, Make&& make) const {
    return scales_->get(slot, make);
  }
  // The warnings of the directions whose first solve missed the bound or
  // whose verdict flagged them, and the figures' rho and verdicts (none for
  // a direction not judged, and none while no factorization is ready).
  void add_first_solve_warnings(Diagnostics& d) const {
    for (const bool transpose : {false, true}) {
      const double rho = first_->rho(transpose);
      if (!std::isnan(rho)) (transpose ? d.rho_transpose : d.rho) = rho;
      (transpose ? d.stability_transpose : d.stability) = refine::stability::verdict_name(first_->verdict(transpose));
      if (!watched_) continue;
      if (first_->verdict(transpose) == refine::stability::Verdict::Flagged)
        d.warnings.push_back(flagged_warning(transpose, rho, first_->reason(transpose)));
      else if (first_->state(transpose) == FirstSolves::Missed)
        d.warnings.push_back(first_solve_warning(transpose, first_->missed(transpose), first_->bound(transpose)));
    }
  }

 protected:
  // Not ready; the refusal is the failed refactorization's unless given.
  explicit HandleState(Threads threads, TovikError (*refusal)() = refactor_failed)
      : threads_(threads), refusal_(refusal) {}

  // A factorization succeeded with this policy, or with the policy kept:
  // its first solves are yet to be measured.
  void set_ready(Threads threads) {
    threads_ = threads;
    set_ready();
  }
  void set_ready() {
    ready_ = true;
    first_->reset();
    scales_->reset();
  }
  // Whether the first solves of an unchecked factor are measured: the
  // handles whose pivoting may check its solves (static pivoting) watch them;
  // a factor made as a preconditioner (an explicit pivot floor) does not.
  void watch_first_solves(bool on) { watched_ = on; }
  // A refactorization starts: solves are refused until one succeeds, and
  // the verdicts of the factor it replaces are gone with it.
  void set_unready() {
    ready_ = false;
    first_->reset();
  }
  // The verdicts of the factor in use, and putting back ones kept from it
  // (a handle that tried other factors and went back to the one it had).
  const FirstSolves& first_solves() const { return *first_; }
  void restore_first_solves(const FirstSolves& kept) { first_->copy_from(kept); }

 private:
  // On the heap, so that the handle moves while its counter's lock and the
  // verdicts concurrent solves settle stay put.
  std::unique_ptr<SolveCounter> solves_ = std::make_unique<SolveCounter>();
  std::unique_ptr<FirstSolves> first_ = std::make_unique<FirstSolves>();
  std::unique_ptr<ScalesCache> scales_ = std::make_unique<ScalesCache>();
  Threads threads_;
  TovikError (*refusal_)();
  bool ready_ = false;
  bool watched_ = true;
};

class FactorState : public HandleState {
 public:
  // The latest successful factorization's report with the solve totals so far.
  Diagnostics diagnostics() const {
    Diagnostics d = report_;
    d.solves = solve_counter().snapshot();
    add_first_solve_warnings(d);
    return d;
  }
  // The most flops of a stage of the latest successful factorization (a
  // checked solve's budget grows with them), without building a report.
  std::uint64_t factor_flops() const {
    std::uint64_t flops = 0;
    for (const StageReport& stage : report_.stages) flops = std::max(flops, stage.flops);
    return flops;
  }

 protected:
  using HandleState::HandleState;
  // Ready with a factorization's report and policy.
  FactorState(Diagnostics report, Threads threads) : HandleState(threads), report_(std::move(report)) { set_ready(); }

  // A factorization succeeded: its report and pinned policy.
  void set_factored(Diagnostics report, Threads threads) {
    report_ = std::move(report);
    set_ready(threads);
  }
  // The latest successful factorization's report, without solve totals.
  const Diagnostics& report() const { return report_; }
  Diagnostics& report() { return report_; }

 private:
  Diagnostics report_;
};

}  // namespace tovik::numeric::direct
