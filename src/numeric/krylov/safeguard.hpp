#pragma once
// What the Krylov methods do around their iterations so that what they
// return is measured rather than assumed: a right-hand side of extreme
// magnitude is solved at a scale where nothing under- or overflows, the
// relative residual of a returned iterate is computed from it, and the best
// iterate a run has seen is kept. Also the caller's way to stop a run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/krylov/util.hpp"
#include "parallel/parallel.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov::detail {

// The looks of one run at its caller's Cancel, once per iteration. The
// flags cost one load each; the check, which may be slow (the Python layer
// takes the interpreter lock for it), runs only once its interval passed.
class CancelPoll {
 public:
  explicit CancelPoll(const Cancel& c) : c_(c) {
    if (c_.check) next_ = std::chrono::steady_clock::now() + interval();
  }
  // True when the run must stop.
  bool stop() {
    for (const std::atomic<bool>* f : c_.flags)
      if (f != nullptr && f->load(std::memory_order_relaxed)) return true;
    if (c_.check == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + interval();
    return c_.check();
  }

 private:
  static std::chrono::milliseconds interval() { return std::chrono::milliseconds(kCancelCheckMs); }
  const Cancel& c_;
  std::chrono::steady_clock::time_point next_{};
};

// r = b - A x through the scratch ax; returns ||r|| / bnorm.
template <Scalar T>
double true_residual(const LinearOperator<T>& op, std::span<const T> b, std::span<const T> x, std::span<T> ax,
                     std::span<T> r, double bnorm) {
  op.apply(x, ax);
  for (std::size_t i = 0; i < b.size(); ++i) r[i] = b[i] - ax[i];
  return norm2<T>(r) / bnorm;
}

// Whether v * 2^e * 2^-e == v part by part: scaling v back to the caller's
// range by 2^e loses nothing (no part falls into the subnormal range or
// overflows). NaN parts count as kept.
template <Scalar T>
bool scales_exactly(std::span<const T> v, int e) {
  auto kept = [e](RealOf<T> a) { return std::isnan(a) || std::ldexp(std::ldexp(a, e), -e) == a; };
  for (const T& x : v)
    if (!kept(real(x)) || !kept(imag(x))) return false;
  return true;
}

// Whether T's own arithmetic is double, so that a run's true residuals are
// already the measure the end of the run needs.
template <Scalar T>
inline constexpr bool kDoubleArithmetic = std::is_same_v<RealOf<T>, double>;

// The unit roundoff of double, in which returned iterates are judged.
inline constexpr double kJudgeRoundoff = 0x1p-53;

// What the end of a run makes of an iterate it returns: its relative
// residual and whether that residual shows tol met.
struct Verdict {
  double rel = 0.0;
  bool met = true;
};

// How far the exact relative residual may lie from `rel`, a figure formed as
// a measure whose residual vector is off by at most `rounding` (2-norm)
// from the exact one, divided by bnorm, n rows: the two norms and the
// quotient round as well (a relative gamma_(2n+8), with room), and a
// compensated residual keeps a relative `own_share` of its own.
inline double judged_error(double rel, double rounding, double bnorm, std::size_t n, double own_share) {
  const double mu = (2.0 * static_cast<double>(n) + 8.0) * kJudgeRoundoff;
  const double c = mu < 0.5 ? mu / (1.0 - mu) : std::numeric_limits<double>::infinity();
  return rel * (c + own_share) + rounding / bnorm * (1.0 + c);
}

// The verdict on x against b: met exactly when the figure, with the bound
// on its own rounding, is at or below tol. `own` is the run's own relative
// residual of exactly this x when the run formed it in double (it is
// reused with the bound of a residual formed in double: only |A| |x| and
// the rows' lengths are gathered); otherwise the residual is measured
// here, in double, in one pass over A.
// Where tol lies within that figure's rounding (a row of k entries rounds
// about k times, and cancels where its terms are large against b), the
// residual is measured once more with compensated sums, which leave next
// to nothing, and that figure is the one judged and reported. A zero b is
// met by the x = 0 every method returns for it.
template <Scalar T>
Verdict judge(const LinearOperator<T>& op, std::span<const T> b, std::span<const T> x, double tol,
              std::optional<double> own) {
  const double bnorm = norm2<T>(b);
  if (bnorm == 0.0) return {0.0, true};
  const std::size_t n = b.size();
  WideResidual w;
  double rel;
  if (own) {
    if (std::isnan(*own)) return {*own, false};
    w = op.rounding_bound(b, x);
    rel = *own;
  } else {
    w = op.residual_wide(b, x);
    rel = w.residual / bnorm;
  }
  const double err = judged_error(rel, w.rounding, bnorm, n, 0.0);
  if (rel + err <= tol) return {rel, true};
  if (!(rel - err <= tol)) return {rel, false};  // above tol whatever the rounding, or NaN
  // x = 0 leaves b itself as the residual: exactly 1.
  if (std::all_of(x.begin(), x.end(), [](const T& v) { return v == zero<T>(); })) return {1.0, 1.0 <= tol};
  const WideResidual c = op.residual_compensated(b, x);
  const double crel = c.residual / bnorm;
  if (!std::isfinite(crel)) return {rel, false};
  return {crel, crel + judged_error(crel, c.rounding, bnorm, n, 2.0 * kJudgeRoundoff) <= tol};
}

// The run's result as the verdict has it: final_res the measured figure,
// Converged exactly when it is met, and a convergence the run claimed but
// the measure does not show Stalled (the run's own residual said no step
// was left to take); other stops stay as they were.
template <Scalar T>
void settle(KrylovResult<T>& out, const Verdict& v) {
  out.final_res = v.rel;
  if (v.met) {
    out.converged = true;
    out.stop = StopReason::Converged;
  } else if (out.converged) {
    out.converged = false;
    out.stop = StopReason::Stalled;
  }
}

// The verdict on x as a run on b scaled by 2^-e returned it (run_b the
// right-hand side it ran on, b the caller's; own the run's own relative
// residual), with x scaled back by 2^e. Relative residuals do not change
// with the scale, unless scaling x back rounds it (a solution in the
// subnormal range, or beyond the largest value of T). In double arithmetic
// the measure is taken at the run's scale, where nothing under- or
// overflows, on x as it is returned (rounded there and back when it does not
// scale exactly); in single arithmetic, widened to double, at the caller's.
template <Scalar T>
Verdict judge_returned(const LinearOperator<T>& op, std::span<const T> run_b, std::span<const T> b, std::span<T> x,
                       int e, double tol, double own) {
  Verdict v;
  if constexpr (kDoubleArithmetic<T>) {
    if (e == 0 || scales_exactly<T>(x, e)) {
      v = judge<T>(op, run_b, x, tol, own);
    } else {
      Vec<T> rounded(x.begin(), x.end());
      scale_pow2<T>(rounded, e);
      scale_pow2<T>(rounded, -e);
      v = judge<T>(op, run_b, rounded, tol, std::nullopt);
    }
    scale_pow2<T>(x, e);
  } else {
    scale_pow2<T>(x, e);
    v = judge<T>(op, b, x, tol, std::nullopt);
  }
  return v;
}

// The outcome of `run(b, x0)`, judged at its end (judge_returned), on b (and
// x0) scaled by the power of two that rhs_exponent picks for b, with x
// scaled back; run itself on b when b needs none.
template <Scalar T, class Run>
Result<KrylovResult<T>> solve_scaled(const LinearOperator<T>& op, std::span<const T> b,
                                     std::optional<std::span<const T>> x0, double tol, Run&& run) {
  const int e = rhs_exponent<T>(norm2<T>(b));
  std::optional<Vec<T>> bs, xs;
  if (e != 0) {
    bs.emplace(b.begin(), b.end());
    scale_pow2<T>(*bs, -e);
    if (x0) {
      xs.emplace(x0->begin(), x0->end());
      scale_pow2<T>(*xs, -e);
    }
  }
  const std::span<const T> run_b = bs ? std::span<const T>(*bs) : b;
  Result<KrylovResult<T>> out = run(run_b, xs ? std::optional<std::span<const T>>(*xs) : x0);
  if (!out) return out;
  settle(*out, judge_returned<T>(op, run_b, b, std::span<T>(out->x), e, tol, out->final_res));
  return out;
}

// solve_scaled for the nrhs columns of an n x nrhs block, each column with
// its own power of two and judged on its own, the columns in parallel (each
// measure is sequential, so nothing depends on the workers). `converged`
// when every column is met; otherwise the run's own stop when some column
// it did not claim is missed, else Stalled.
template <Scalar T, class Run>
Result<BlockKrylovResult<T>> solve_scaled_columns(const LinearOperator<T>& op, std::span<const T> b, std::size_t n,
                                                  std::size_t nrhs, std::optional<std::span<const T>> x0, double tol,
                                                  Run&& run) {
  Vec<int> e(nrhs, 0);
  bool any = false;
  for (std::size_t c = 0; c < nrhs; ++c) {
    e[c] = rhs_exponent<T>(norm2<T>(b.subspan(c * n, n)));
    any = any || e[c] != 0;
  }
  std::optional<Vec<T>> bs, xs;
  if (any) {
    bs.emplace(b.begin(), b.end());
    if (x0) xs.emplace(x0->begin(), x0->end());
    for (std::size_t c = 0; c < nrhs; ++c) {
      scale_pow2<T>(std::span<T>(*bs).subspan(c * n, n), -e[c]);
      if (xs) scale_pow2<T>(std::span<T>(*xs).subspan(c * n, n), -e[c]);
    }
  }
  const std::span<const T> run_b = bs ? std::span<const T>(*bs) : b;
  Result<BlockKrylovResult<T>> out = run(run_b, xs ? std::optional<std::span<const T>>(*xs) : x0);
  if (!out) return out;
  Vec<unsigned char> met(nrhs, 0), claimed(nrhs, 0);
  parallel::for_each(nrhs, 1, [&](std::size_t c) {
    const std::span<T> xc = std::span<T>(out->x).subspan(c * n, n);
    const double own = out->final_res[c];
    claimed[c] = own <= tol ? 1 : 0;
    const Verdict v = judge_returned<T>(op, run_b.subspan(c * n, n), b.subspan(c * n, n), xc, e[c], tol, own);
    out->final_res[c] = v.rel;
    met[c] = v.met ? 1 : 0;
  });
  bool all = true, unclaimed_missed = false;
  for (std::size_t c = 0; c < nrhs; ++c) {
    all = all && met[c];
    unclaimed_missed = unclaimed_missed || (!met[c] && !claimed[c]);
  }
  out->converged = all;
  if (all)
    out->stop = StopReason::Converged;
  else if (!unclaimed_missed)
    out->stop = StopReason::Stalled;
  return out;
}

// The best iterate of a short recurrence x += alpha p. Two are kept:
// - by recurrence residual: while it keeps falling nothing is copied (the
//   best is the current iterate); when a step moves away from it, it is
//   rebuilt once as x - alpha p of that step;
// - by true residual, among the iterates whose true residual was measured
//   (at a claimed convergence that failed, before a restart), copied then.
// The recurrence residual only proxies the true one, so keep_better
// compares true residuals before an iterate is returned.
template <Scalar T>
class BestIterate {
 public:
  explicit BestIterate(double rel) : rel_(rel) {}

  // After step k, which added alpha p to x and left recurrence residual rel.
  void after_step(std::size_t k, double rel, std::span<const T> x, T alpha, std::span<const T> p) {
    if (rel < rel_) {
      rel_ = rel;
      step_ = k;
      current_ = true;
      return;
    }
    if (!current_) return;
    current_ = false;
    if (saved_.size() != x.size()) saved_.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) saved_[i] = x[i] - alpha * p[i];
  }
  // x, of true residual rel, at step k, is about to restart the recurrence.
  // It becomes the best measured iterate when it is better than that one
  // (true); otherwise x receives that one (false). Either way the point x
  // now holds is the reference of the recurrence residuals that follow.
  bool measured(std::size_t k, double rel, std::span<T> x) {
    if (better(rel, confirmed_rel_)) {
      confirmed_rel_ = rel;
      confirmed_.assign(x.begin(), x.end());
    } else if (better(confirmed_rel_, rel)) {
      std::copy(confirmed_.begin(), confirmed_.end(), x.begin());
      reset(k, confirmed_rel_);
      return false;
    }
    reset(k, rel);
    return true;
  }
  static bool better(double a, double than) { return a < than || (std::isnan(than) && !std::isnan(a)); }
  double rel() const { return rel_; }
  std::size_t step() const { return step_; }
  // An earlier iterate with a smaller recurrence residual than the current one is held.
  bool has_saved() const { return !current_; }
  std::span<const T> saved() const { return saved_; }
  bool has_confirmed() const { return !confirmed_.empty(); }
  double confirmed_rel() const { return confirmed_rel_; }
  std::span<const T> confirmed() const { return confirmed_; }

 private:
  void reset(std::size_t k, double rel) {
    rel_ = rel;
    step_ = k;
    current_ = true;
  }

  double rel_;
  std::size_t step_ = 0;
  bool current_ = true;
  Vec<T> saved_;
  double confirmed_rel_ = std::numeric_limits<double>::quiet_NaN();
  Vec<T> confirmed_;
};

// x and r = b - A x of true residual `rel` become the point the recurrence
// restarts from at step k: x, or the best measured iterate when that is
// better (r is then recomputed). Returns the residual of the point.
template <Scalar T>
double restart_point(const LinearOperator<T>& op, std::span<const T> b, std::span<T> x, BestIterate<T>& best,
                     std::size_t k, double rel, double bnorm, std::span<T> ax, std::span<T> r) {
  if (best.measured(k, rel, x)) return rel;
  return true_residual<T>(op, b, x, ax, r, bnorm);
}

// Of the current iterate x (true residual `cur`), the saved and the
// confirmed one, the one with the smallest true residual goes into x (a NaN
// residual loses); returns its residual. ax and r are scratch.
template <Scalar T>
double keep_better(const LinearOperator<T>& op, std::span<const T> b, std::span<T> x, const BestIterate<T>& best,
                   double cur, double bnorm, std::span<T> ax, std::span<T> r) {
  auto better = BestIterate<T>::better;
  if (best.has_saved()) {
    const double alt = true_residual<T>(op, b, best.saved(), ax, r, bnorm);
    if (better(alt, cur)) {
      std::copy(best.saved().begin(), best.saved().end(), x.begin());
      cur = alt;
    }
  }
  if (best.has_confirmed() && better(best.confirmed_rel(), cur)) {
    std::copy(best.confirmed().begin(), best.confirmed().end(), x.begin());
    cur = best.confirmed_rel();
  }
  return cur;
}

}  // namespace tovik::numeric::krylov::detail
