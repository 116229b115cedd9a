#pragma once
// What every factor handle keeps besides its factors: the thread policy its
// solves run with, its solve totals, whether it may solve now and the
// refusal it gives when it may not; and, for a handle that makes its own
// factors, the report of its latest successful factorization. A handle
// derives from one of the two and so answers the same accessors as every
// other: threads(), solve_counter(), ready(), usable() and diagnostics().

#include <memory>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/settings.hpp"

namespace tovik::numeric::direct {

// The refusal of every handle whose last refactorization failed, until a
// refactorization succeeds.
TovikError refactor_failed();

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

 protected:
  // Not ready; the refusal is the failed refactorization's unless given.
  explicit HandleState(Threads threads, TovikError (*refusal)() = refactor_failed)
      : threads_(threads), refusal_(refusal) {}

  // A factorization succeeded with this policy, or with the policy kept.
  void set_ready(Threads threads) {
    threads_ = threads;
    ready_ = true;
  }
  void set_ready() { ready_ = true; }
  // A refactorization starts: solves are refused until one succeeds.
  void set_unready() { ready_ = false; }

 private:
  // On the heap, so that the handle moves while its counter's lock stays put.
  std::unique_ptr<SolveCounter> solves_ = std::make_unique<SolveCounter>();
  Threads threads_;
  TovikError (*refusal_)();
  bool ready_ = false;
};

class FactorState : public HandleState {
 public:
  // The latest successful factorization's report with the solve totals so far.
  Diagnostics diagnostics() const {
    Diagnostics d = report_;
    d.solves = solve_counter().snapshot();
    return d;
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
