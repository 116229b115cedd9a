#pragma once
// What the Krylov methods do around their iterations so that what they
// return is measured rather than assumed: a right-hand side of extreme
// magnitude is solved at a scale where nothing under- or overflows, the
// relative residual of a returned iterate is computed from it, and the best
// iterate a run has seen is kept.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/util.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov::detail {

// r = b - A x through the scratch ax; returns ||r|| / bnorm.
template <Scalar T>
double true_residual(const LinearOperator<T>& op, std::span<const T> b, std::span<const T> x, std::span<T> ax,
                     std::span<T> r, double bnorm) {
  op.apply(x, ax);
  for (std::size_t i = 0; i < b.size(); ++i) r[i] = b[i] - ax[i];
  return norm2<T>(r) / bnorm;
}

// The outcome of `run(b, x0)` on b (and x0) scaled by the power of two that
// rhs_exponent picks for b, with x scaled back; run itself when b needs none.
// Relative residuals do not change with the scale.
template <Scalar T, class Run>
Result<KrylovResult<T>> solve_scaled(std::span<const T> b, std::optional<std::span<const T>> x0, Run&& run) {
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
  if (out) scale_pow2<T>(std::span<T>(out->x), e);
  return out;
}

// solve_scaled for the nrhs columns of an n x nrhs block, each column with
// its own power of two.
template <Scalar T, class Run>
Result<BlockKrylovResult<T>> solve_scaled_columns(std::span<const T> b, std::size_t n, std::size_t nrhs,
                                                  std::optional<std::span<const T>> x0, Run&& run) {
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
  if (out)
    for (std::size_t c = 0; c < nrhs; ++c) scale_pow2<T>(std::span<T>(out->x).subspan(c * n, n), e[c]);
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
