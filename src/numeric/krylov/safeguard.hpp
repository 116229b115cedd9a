#pragma once
// What the Krylov methods do around their iterations so that what they
// return is measured rather than assumed: a right-hand side of extreme
// magnitude is solved at a scale where nothing under- or overflows, the
// relative residual of a returned iterate is computed from it, and the best
// iterate a run has seen is kept.

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// The best iterate of a short recurrence x += alpha p, judged by the
// recurrence residual. While that residual keeps falling nothing is copied:
// the best is the current iterate. When a step moves away from it, it is
// rebuilt once as x - alpha p of that step. The recurrence residual only
// proxies the true one, so the methods compare true residuals before
// returning a kept iterate.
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
  // The current iterate, with true residual rel at step k, becomes the reference.
  void reset(std::size_t k, double rel) {
    rel_ = rel;
    step_ = k;
    current_ = true;
  }
  double rel() const { return rel_; }
  std::size_t step() const { return step_; }
  // An earlier iterate with a smaller recurrence residual than the current one is held.
  bool has_saved() const { return !current_; }
  std::span<const T> saved() const { return saved_; }

 private:
  double rel_;
  std::size_t step_ = 0;
  bool current_ = true;
  Vec<T> saved_;
};

// Of the current iterate x (true residual `cur`) and the saved one, the one
// with the smaller true residual goes into x (a NaN residual loses); returns
// its residual. ax and r are scratch.
template <Scalar T>
double keep_better(const LinearOperator<T>& op, std::span<const T> b, std::span<T> x, const BestIterate<T>& best,
                   double cur, double bnorm, std::span<T> ax, std::span<T> r) {
  if (!best.has_saved()) return cur;
  const double alt = true_residual<T>(op, b, best.saved(), ax, r, bnorm);
  if (!(alt < cur) && !(std::isnan(cur) && !std::isnan(alt))) return cur;
  std::copy(best.saved().begin(), best.saved().end(), x.begin());
  return alt;
}

}  // namespace tovik::numeric::krylov::detail
