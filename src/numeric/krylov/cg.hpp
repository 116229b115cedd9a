#pragma once
// COCG and COCR: short-recurrence solvers for complex symmetric operators
// (A = A^T, not Hermitian) with every inner product the unconjugated bilinear
// form u^T v. For real data they are preconditioned CG and CR. x starts at
// zero; there is no restart and no stored basis.
//
// The recurrence residual r equals b - A x only in exact arithmetic: it
// decides when to look, but the true residual decides convergence and is
// what the result reports (see KrylovResult).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/safeguard.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/krylov/util.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov {

namespace detail {

template <Scalar T>
KrylovResult<T> zero_rhs_result(std::size_t n) {
  KrylovResult<T> res;
  res.x.assign(n, zero<T>());
  res.final_res = 0.0;
  res.converged = true;
  res.stop = StopReason::Converged;
  return res;
}

// A right-hand side holding NaN or infinite values: no step can make its
// residual finite, so the run ends at once (Breakdown, or MaxIter for a
// zero budget) with x = 0 and a NaN residual.
template <Scalar T>
KrylovResult<T> nonfinite_rhs_result(std::size_t n, std::size_t maxit) {
  KrylovResult<T> res;
  res.x.assign(n, zero<T>());
  res.final_res = std::numeric_limits<double>::quiet_NaN();
  res.stop = maxit > 0 ? StopReason::Breakdown : StopReason::MaxIter;
  return res;
}

// The end of a run that did not converge: breakdown while budget remains,
// else max_iter.
template <Scalar T>
KrylovResult<T> unconverged(Vec<T>&& x, std::size_t iters, std::size_t maxit, double rel) {
  KrylovResult<T> res;
  res.x = std::move(x);
  res.iters = iters;
  res.final_res = rel;
  res.converged = false;
  res.stop = iters < maxit ? StopReason::Breakdown : StopReason::MaxIter;
  return res;
}

// The end of a run that did not converge: of the current iterate, the best
// kept ones and the start x = 0 (true residual rel0), the one with the
// smallest true residual, which is reported. ax and r are scratch.
template <Scalar T>
KrylovResult<T> end_unconverged(const LinearOperator<T>& op, std::span<const T> b, Vec<T>&& x,
                                const BestIterate<T>& best, std::size_t iters, std::size_t maxit, double rel0,
                                double bnorm, std::span<T> ax, std::span<T> r) {
  if (iters == 0) return unconverged<T>(std::move(x), iters, maxit, rel0);
  double cur = true_residual<T>(op, b, x, ax, r, bnorm);
  cur = keep_better<T>(op, b, x, best, cur, bnorm, ax, r);
  if (BestIterate<T>::better(rel0, cur)) {
    std::fill(x.begin(), x.end(), zero<T>());
    cur = rel0;
  }
  return unconverged<T>(std::move(x), iters, maxit, cur);
}

template <Scalar T>
KrylovResult<T> converged_at(Vec<T>&& x, std::size_t iters, double rel) {
  KrylovResult<T> res;
  res.x = std::move(x);
  res.iters = iters;
  res.final_res = rel;
  res.converged = true;
  res.stop = StopReason::Converged;
  return res;
}

template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocg_run(const LinearOperator<T>& op, std::span<const T> b, const P& precond,
                                 const KrylovSettings& settings) {
  const std::size_t n = op.n();
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double bb = sum_sq(b);
  if (bb == 0.0) return zero_rhs_result<T>(n);
  if (!std::isfinite(bb)) return nonfinite_rhs_result<T>(n, maxit);

  Vec<T> x(n, zero<T>());
  Vec<T> r(b.begin(), b.end());
  Vec<T> z(n, zero<T>());
  if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st) return fail(std::move(st.error()));
  Vec<T> p(z);
  T rho = dot_plain<T>(r, z);
  Vec<T> q(n, zero<T>());
  const double bnorm = std::sqrt(bb);
  double rel = norm2<T>(r) / bnorm;
  const double rel0 = rel;
  BestIterate<T> best(rel);
  std::size_t iters = 0;
  CancelPoll poll(settings.cancel);

  while (iters < maxit) {
    if (poll.stop()) return fail(TovikError::iteration_interrupted());
    op.apply(p, q);
    const T sigma = dot_plain<T>(p, q);
    if (is_zero(sigma)) break;
    const T alpha = rho * reciprocal(sigma);
    if (!is_finite(alpha)) break;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = x[i] + alpha * p[i];
      r[i] = r[i] - alpha * q[i];
    }
    ++iters;
    rel = norm2<T>(r) / bnorm;
    best.after_step(iters, rel, x, alpha, p);
    if (!std::isfinite(rel)) break;
    if (rel <= tol) {
      // The recurrence may have drifted from b - A x: confirm, or go on from
      // the true residual with a fresh direction.
      rel = true_residual<T>(op, b, x, q, r, bnorm);
      if (rel <= tol) return converged_at<T>(std::move(x), iters, rel);
      rel = restart_point<T>(op, b, x, best, iters, rel, bnorm, q, r);
      if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st)
        return fail(std::move(st.error()));
      std::copy(z.begin(), z.end(), p.begin());
      rho = dot_plain<T>(r, z);
      continue;
    }
    if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st)
      return fail(std::move(st.error()));
    const T rho_new = dot_plain<T>(r, z);
    if (is_zero(rho)) break;
    const T beta = reciprocal(rho) * rho_new;
    for (std::size_t i = 0; i < n; ++i) p[i] = beta * p[i] + z[i];
    rho = rho_new;
  }
  return end_unconverged<T>(op, b, std::move(x), best, iters, maxit, rel0, bnorm, q, r);
}

// COCR carries M^-1 r and A z by recurrence. With a preconditioner exact to
// working precision they stay faithful, but a single-precision factor's
// solves carry errors of its own precision, so after a step or two the
// carried M^-1 r is mostly solve error and the iteration stalls at that
// precision or runs away. COCR therefore starts afresh from the true
// residual (a residual replacement) when its recurrence residual has grown
// kCocrGrowth times above its best, or has not fallen below `drop` times its
// value at the last progress mark within `window` steps: a short window over
// a mixed-precision factor, one long enough not to cut a slow but steady run
// otherwise (where the recurrence stalls only at the limit of its accuracy,
// or on a singular system).
template <class P>
inline constexpr bool is_mixed_precision_v = false;
template <class S>
inline constexpr bool is_mixed_precision_v<MixedPrecision<S>> = true;

struct StallRule {
  std::size_t window;
  double drop;
};
template <class P>
inline constexpr StallRule kCocrStall = is_mixed_precision_v<P> ? StallRule{2, 0.5} : StallRule{20, 0.99};
inline constexpr double kCocrGrowth = 1e4;

template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocr_run(const LinearOperator<T>& op, std::span<const T> b, const P& precond,
                                 const KrylovSettings& settings) {
  const std::size_t n = op.n();
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double bb = sum_sq(b);
  if (n == 0 || bb == 0.0) return zero_rhs_result<T>(n);
  if (!std::isfinite(bb)) return nonfinite_rhs_result<T>(n, maxit);

  Vec<T> x(n, zero<T>());
  Vec<T> r(b.begin(), b.end());
  Vec<T> z(n, zero<T>());
  if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st) return fail(std::move(st.error()));
  Vec<T> p(z);
  Vec<T> ap(n, zero<T>());
  op.apply(p, ap);
  Vec<T> az(ap);
  T rho = dot_plain<T>(z, az);
  Vec<T> t(n, zero<T>());
  Vec<T> q(n, zero<T>());
  const double bnorm = std::sqrt(bb);
  double rel = norm2<T>(r) / bnorm;
  const double rel0 = rel;
  BestIterate<T> best(rel);
  std::size_t iters = 0;
  constexpr StallRule stall = kCocrStall<P>;
  double mark_rel = rel;
  std::size_t mark_step = 0;

  // The recurrence set up again at step k from x, or the best measured
  // iterate when that is better, with r = b - A x of true residual rel.
  auto restart = [&](std::size_t k) -> Result<void> {
    rel = restart_point<T>(op, b, x, best, k, rel, bnorm, q, r);
    if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st) return st;
    std::copy(z.begin(), z.end(), p.begin());
    op.apply(p, ap);
    std::copy(ap.begin(), ap.end(), az.begin());
    rho = dot_plain<T>(z, az);
    mark_rel = rel;
    mark_step = k;
    return {};
  };

  CancelPoll poll(settings.cancel);
  for (std::size_t k = 1; k <= maxit; ++k) {
    if (poll.stop()) return fail(TovikError::iteration_interrupted());
    if (Result<void> st = precond.apply(std::span<const T>(ap), std::span<T>(t)); !st)
      return fail(std::move(st.error()));
    op.apply(t, q);
    const T sigma = dot_plain<T>(ap, t);
    if (is_zero(sigma)) break;
    const T alpha = rho * reciprocal(sigma);
    if (!is_finite(alpha)) break;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = x[i] + alpha * p[i];
      r[i] = r[i] - alpha * ap[i];
      z[i] = z[i] - alpha * t[i];
      az[i] = az[i] - alpha * q[i];
    }
    iters = k;
    rel = norm2<T>(r) / bnorm;
    best.after_step(k, rel, x, alpha, p);
    if (!std::isfinite(rel)) break;
    if (rel <= tol) {
      rel = true_residual<T>(op, b, x, q, r, bnorm);
      if (rel <= tol) return converged_at<T>(std::move(x), iters, rel);
      if (k == maxit) break;
      if (Result<void> st = restart(k); !st) return fail(std::move(st.error()));
      continue;
    }
    if (rel < stall.drop * mark_rel) {
      mark_rel = rel;
      mark_step = k;
    }
    if (k < maxit && (k - mark_step >= stall.window || rel > kCocrGrowth * best.rel())) {
      // Back to the better of the current and the best iterate, then afresh
      // (t is free until the next step).
      rel = true_residual<T>(op, b, x, q, r, bnorm);
      if (best.has_saved()) {
        const double alt = true_residual<T>(op, b, best.saved(), q, t, bnorm);
        if (BestIterate<T>::better(alt, rel)) {
          std::copy(best.saved().begin(), best.saved().end(), x.begin());
          std::copy(t.begin(), t.end(), r.begin());
          rel = alt;
        }
      }
      if (rel <= tol) return converged_at<T>(std::move(x), iters, rel);
      if (Result<void> st = restart(k); !st) return fail(std::move(st.error()));
      continue;
    }
    const T rho_new = dot_plain<T>(z, az);
    if (is_zero(rho)) break;
    const T beta = reciprocal(rho) * rho_new;
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = beta * p[i] + z[i];
      ap[i] = beta * ap[i] + az[i];
    }
    rho = rho_new;
  }
  return end_unconverged<T>(op, b, std::move(x), best, iters, maxit, rel0, bnorm, q, r);
}

}  // namespace detail

// Preconditioned COCG. Reads tol, maxit and cancel only. When the
// recurrence residual meets tol, the true residual ||b - A x|| / ||b|| of the
// iterate is computed; it ends the run Converged when it meets tol too, and
// otherwise replaces the recurrence residual (with a fresh search direction)
// while budget remains. Stops Breakdown when p^T A p or the previous r^T z is
// exactly zero, or a step or its residual is not finite (NaN or infinite
// data), with budget left, MaxIter otherwise; those ends return the better,
// by true residual, of the last and the best iterate seen. The returned x
// is then judged as KrylovResult says: `final_res` its relative residual
// measured in double (1 when no step was taken, NaN for a b holding NaN or
// infinite values), Stalled when the run's own residual met tol but the
// measure does not show it. A right-hand side of extreme magnitude is solved
// scaled by a power of two (see solve_scaled). Fails with DimensionMismatch
// for a b of the wrong length, with Interrupted when settings.cancel asks at
// a step, and returns preconditioner errors unchanged, discarding the
// iterate.
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocg(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b, const P& precond,
                             const KrylovSettings& settings) {
  if (b.size() != op.n()) return fail(TovikError::dimension_mismatch(op.n(), b.size()));
  return detail::solve_scaled<T>(op, b, std::nullopt, settings.tol,
                                 [&](std::span<const T> bs, std::optional<std::span<const T>>) {
                                   return detail::cocg_run<T, P>(op, bs, precond, settings);
                                 });
}

// Preconditioned COCR: one operator and one preconditioner application per
// step, A z and A p carried by recurrence, rho = z^T A z and
// sigma = (A p)^T M^-1 A p. Same settings, stop rules, reported residual and
// failures as cocg. Besides the confirmation at claimed convergence, the
// recurrence starts again from the true residual (of the better of the
// current and the best iterate) when its residual stalls or grows (see
// kCocrStall).
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocr(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b, const P& precond,
                             const KrylovSettings& settings) {
  if (b.size() != op.n()) return fail(TovikError::dimension_mismatch(op.n(), b.size()));
  return detail::solve_scaled<T>(op, b, std::nullopt, settings.tol,
                                 [&](std::span<const T> bs, std::optional<std::span<const T>>) {
                                   return detail::cocr_run<T, P>(op, bs, precond, settings);
                                 });
}

#define TOVIK_KRYLOV_CG_EXTERN(T)                                                                                    \
  extern template Result<KrylovResult<T>> cocg<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                                    const NoPreconditioner&, const KrylovSettings&); \
  extern template Result<KrylovResult<T>> cocr<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                                    const NoPreconditioner&, const KrylovSettings&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_CG_EXTERN)
#undef TOVIK_KRYLOV_CG_EXTERN

}  // namespace tovik::numeric::krylov
