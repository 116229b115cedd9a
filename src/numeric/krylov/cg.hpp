#pragma once
// COCG and COCR: short-recurrence solvers for complex symmetric operators
// (A = A^T, not Hermitian) with every inner product the unconjugated bilinear
// form u^T v. For real data they are preconditioned CG and CR. x starts at
// zero; there is no restart and no stored basis.
//
// Convergence is judged on the recurrence residual r, which equals b - A x
// only in exact arithmetic; it is never recomputed (see KrylovResult).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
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

}  // namespace detail

// Preconditioned COCG. Reads tol and maxit only. Stops Converged when the
// recurrence residual meets tol, Breakdown when p^T A p or the previous
// r^T z is exactly zero with budget left, MaxIter otherwise. Fails with
// DimensionMismatch for a b of the wrong length and returns preconditioner
// errors unchanged, discarding the iterate.
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocg(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b, const P& precond,
                             const KrylovSettings& settings) {
  const std::size_t n = op.n();
  if (b.size() != n) return fail(TovikError::dimension_mismatch(n, b.size()));
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double bb = sum_sq(b);
  if (bb == 0.0) return detail::zero_rhs_result<T>(n);

  Vec<T> x(n, zero<T>());
  Vec<T> r(b.begin(), b.end());
  Vec<T> z(n, zero<T>());
  if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st) return fail(std::move(st.error()));
  Vec<T> p(z);
  T rho = dot_plain<T>(r, z);
  Vec<T> q(n, zero<T>());
  const double bnorm = std::sqrt(bb);
  double rel = std::sqrt(sum_sq<T>(r)) / bnorm;
  std::size_t iters = 0;

  while (iters < maxit) {
    op.apply(p, q);
    const T sigma = dot_plain<T>(p, q);
    if (is_zero(sigma)) break;
    const T alpha = rho * reciprocal(sigma);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = x[i] + alpha * p[i];
      r[i] = r[i] - alpha * q[i];
    }
    ++iters;
    rel = std::sqrt(sum_sq<T>(r)) / bnorm;
    if (rel <= tol) {
      KrylovResult<T> res;
      res.x = std::move(x);
      res.iters = iters;
      res.final_res = rel;
      res.converged = true;
      res.stop = StopReason::Converged;
      return res;
    }
    if (Result<void> st = precond.apply(std::span<const T>(r), std::span<T>(z)); !st)
      return fail(std::move(st.error()));
    const T rho_new = dot_plain<T>(r, z);
    if (is_zero(rho)) break;
    const T beta = reciprocal(rho) * rho_new;
    for (std::size_t i = 0; i < n; ++i) p[i] = beta * p[i] + z[i];
    rho = rho_new;
  }
  return detail::unconverged<T>(std::move(x), iters, maxit, rel);
}

// Preconditioned COCR: one operator and one preconditioner application per
// step, A z and A p carried by recurrence. Same settings, stop rules and
// failures as cocg, with rho = z^T A z and sigma = (A p)^T M^-1 A p.
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> cocr(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b, const P& precond,
                             const KrylovSettings& settings) {
  const std::size_t n = op.n();
  if (b.size() != n) return fail(TovikError::dimension_mismatch(n, b.size()));
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double bb = sum_sq(b);
  if (n == 0 || bb == 0.0) return detail::zero_rhs_result<T>(n);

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
  double rel = std::sqrt(sum_sq<T>(r)) / bnorm;
  std::size_t iters = 0;

  for (std::size_t k = 1; k <= maxit; ++k) {
    if (Result<void> st = precond.apply(std::span<const T>(ap), std::span<T>(t)); !st)
      return fail(std::move(st.error()));
    op.apply(t, q);
    const T sigma = dot_plain<T>(ap, t);
    if (is_zero(sigma)) break;
    const T alpha = rho * reciprocal(sigma);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = x[i] + alpha * p[i];
      r[i] = r[i] - alpha * ap[i];
      z[i] = z[i] - alpha * t[i];
      az[i] = az[i] - alpha * q[i];
    }
    iters = k;
    rel = std::sqrt(sum_sq<T>(r)) / bnorm;
    if (rel <= tol) {
      KrylovResult<T> res;
      res.x = std::move(x);
      res.iters = iters;
      res.final_res = rel;
      res.converged = true;
      res.stop = StopReason::Converged;
      return res;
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
  return detail::unconverged<T>(std::move(x), iters, maxit, rel);
}

#define TOVIK_KRYLOV_CG_EXTERN(T)                                                                                    \
  extern template Result<KrylovResult<T>> cocg<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                                    const NoPreconditioner&, const KrylovSettings&); \
  extern template Result<KrylovResult<T>> cocr<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                                    const NoPreconditioner&, const KrylovSettings&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_CG_EXTERN)
#undef TOVIK_KRYLOV_CG_EXTERN

}  // namespace tovik::numeric::krylov
