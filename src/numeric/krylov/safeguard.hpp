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

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/krylov/util.hpp"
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

// The true relative residual of x_scaled * 2^e, the iterate as it is
// returned, against b: measured at the scale of the run (x_out * 2^-e
// against bs = b * 2^-e, both exact), where the residual does not under- or
// overflow. Called when scales_exactly failed: the run measured x_scaled,
// not what the rounding to the caller's range made of it.
template <Scalar T>
double rounded_residual(const LinearOperator<T>& op, std::span<const T> bs, std::span<const T> x_scaled, int e) {
  const std::size_t n = bs.size();
  Vec<T> x(x_scaled.begin(), x_scaled.end()), ax(n), r(n);
  scale_pow2<T>(x, e);
  scale_pow2<T>(x, -e);
  return true_residual<T>(op, bs, x, ax, r, norm2<T>(bs));
}

// The outcome of `run(b, x0)` on b (and x0) scaled by the power of two that
// rhs_exponent picks for b, with x scaled back; run itself when b needs none.
// Relative residuals do not change with the scale, unless scaling x back
// rounds it (a solution in the subnormal range, or beyond the largest value
// of T): final_res is then measured again on the returned x, and a run whose
// iterate met tol but whose returned x does not ends Stalled, not
// converged, since no further step changes that rounding.
template <Scalar T, class Run>
Result<KrylovResult<T>> solve_scaled(const LinearOperator<T>& op, std::span<const T> b,
                                     std::optional<std::span<const T>> x0, double tol, Run&& run) {
  const int e = rhs_exponent<T>(norm2<T>(b));
  if (e == 0) return run(b, x0);
  Vec<T> bs(b.begin(), b.end());
  scale_pow2<T>(bs, -e);
  std::optional<Vec<T>> xs;
  if (x0) {
    xs.emplace(x0->begin(), x0->end());
    scale_pow2<T>(*xs, -e);
  }
  Result<KrylovResult<T>> out =
      run(std::span<const T>(bs), xs ? std::optional<std::span<const T>>(*xs) : std::nullopt);
  if (!out) return out;
  if (!scales_exactly<T>(out->x, e)) {
    out->final_res = rounded_residual<T>(op, bs, out->x, e);
    if (out->converged && !(out->final_res <= tol)) {
      out->converged = false;
      out->stop = StopReason::Stalled;
    }
  }
  scale_pow2<T>(std::span<T>(out->x), e);
  return out;
}

// solve_scaled for the nrhs columns of an n x nrhs block, each column with
// its own power of two; `converged` and `stop` follow the columns' measured
// residuals in the same way.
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
  if (!any) return run(b, x0);
  Vec<T> bs(b.begin(), b.end());
  std::optional<Vec<T>> xs;
  if (x0) xs.emplace(x0->begin(), x0->end());
  for (std::size_t c = 0; c < nrhs; ++c) {
    scale_pow2<T>(std::span<T>(bs).subspan(c * n, n), -e[c]);
    if (xs) scale_pow2<T>(std::span<T>(*xs).subspan(c * n, n), -e[c]);
  }
  Result<BlockKrylovResult<T>> out =
      run(std::span<const T>(bs), xs ? std::optional<std::span<const T>>(*xs) : std::nullopt);
  if (!out) return out;
  bool rounded = false;
  for (std::size_t c = 0; c < nrhs; ++c) {
    const std::span<T> xc = std::span<T>(out->x).subspan(c * n, n);
    if (e[c] != 0 && !scales_exactly<T>(xc, e[c])) {
      out->final_res[c] = rounded_residual<T>(op, std::span<const T>(bs).subspan(c * n, n), xc, e[c]);
      rounded = true;
    }
    scale_pow2<T>(xc, e[c]);
  }
  if (rounded && out->converged) {
    // Zero columns hold 0 and count as met.
    const bool met = std::ranges::all_of(out->final_res, [tol](double r) { return r <= tol; });
    if (!met) {
      out->converged = false;
      out->stop = StopReason::Stalled;
    }
  }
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
