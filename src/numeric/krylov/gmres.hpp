#pragma once
// Flexible right-preconditioned restarted GMRES, and the Givens kernel that
// reduces its Hessenberg matrix and solves the small least-squares problem.
//
// The preconditioned directions z_j = M^-1 v_j are stored, so the update of x
// combines them directly and M may change from step to step. Orthogonalisation
// is modified Gram-Schmidt with one conditional second pass. Every cycle starts
// from the true residual b - A x, which alone decides convergence; the Givens
// estimate only ends a cycle early.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

// One Arnoldi step's share of the QR factorisation of the Hessenberg matrix H
// (stored by rows, entry (i, j) at i*ld + j, ld >= j + 1): applies rotations
// 0..j-1 to column j, forms rotation j from H(j, j) and H(j+1, j) (stored in
// cs[j], sn[j]), zeroes H(j+1, j) and rotates g_j, g_(j+1). Returns |g_(j+1)|
// in double, the residual norm of the least-squares problem after j+1 steps.
// Rotation j acts on rows j, j+1 as [[conj c, conj s], [-s, c]] with complex
// c and s; rho is formed from the squares in double without rescaling.
template <Scalar T>
double givens_column(std::span<T> H, std::size_t ld, std::span<T> cs, std::span<T> sn, std::span<T> g, std::size_t j) {
  detail::require(ld > j && H.size() >= (j + 2) * ld && cs.size() > j && sn.size() > j && g.size() > j + 1,
                  "givens_column: arrays too short for step j");
  for (std::size_t i = 0; i < j; ++i) {
    const T a = H[i * ld + j];
    const T b = H[(i + 1) * ld + j];
    H[i * ld + j] = conj(cs[i]) * a + conj(sn[i]) * b;
    H[(i + 1) * ld + j] = cs[i] * b + (-sn[i]) * a;
  }
  const T a = H[j * ld + j];
  const T b = H[(j + 1) * ld + j];
  T c, s;
  if (is_zero(b)) {
    c = one<T>();
    s = zero<T>();
  } else if (is_zero(a)) {
    c = zero<T>();
    s = one<T>();
  } else {
    const double rho = std::sqrt(squared_modulus_wide(b) + squared_modulus_wide(a));
    const double inv = 1.0 / rho;
    c = scale_by(a, inv);
    s = scale_by(b, inv);
  }
  cs[j] = c;
  sn[j] = s;
  H[j * ld + j] = conj(c) * a + conj(s) * b;
  H[(j + 1) * ld + j] = zero<T>();
  const T gamma = g[j];
  g[j] = conj(c) * gamma;
  g[j + 1] = (-s) * gamma;
  return modulus(g[j + 1]);
}

// y_0..y_(k-1) from the leading k x k upper triangle R held in H (row length
// ld) and g_0..g_(k-1): back substitution with the reciprocal of each diagonal
// entry formed first. Nothing beyond the leading block is read.
template <Scalar T>
void back_substitute(std::span<const T> H, std::size_t ld, std::span<const T> g, std::span<T> y, std::size_t k) {
  if (k == 0) return;
  detail::require(ld >= k && H.size() >= (k - 1) * ld + k && g.size() >= k && y.size() >= k,
                  "back_substitute: arrays too short for k");
  for (std::size_t i = k; i-- > 0;) {
    T t = g[i];
    for (std::size_t l = i + 1; l < k; ++l) t = t - H[i * ld + l] * y[l];
    y[i] = t * reciprocal(H[i * ld + i]);
  }
}

namespace detail {

// The working storage of one gmres call, sized for at most `steps` basis
// steps per cycle and allocated once. The basis V and the directions Z are
// reserved whole but filled only as steps are taken: a call that converges in
// a few steps never touches (nor pays the page faults of) the rest.
template <Scalar T>
struct GmresWork {
  std::size_t n = 0, steps = 0;
  Vec<T> x, w, ax, r, V, Z, H, cs, sn, g, y;

  // Room for basis vectors 0..j+1 and directions 0..j; never reallocates.
  void grow_to(std::size_t j) {
    if (V.size() < (j + 2) * n) V.resize((j + 2) * n);
    if (Z.size() < (j + 1) * n) Z.resize((j + 1) * n);
  }

  // Element counts are computed with checked arithmetic; a request that
  // cannot be addressed comes back as an error, never as a short buffer. A
  // failed allocation throws std::bad_alloc, as everywhere in the library.
  static Result<GmresWork> make(std::size_t n, std::size_t steps) {
    auto refuse = [&] {
      return fail(TovikError::invalid_input(
          fmt::format("gmres: the working storage of {} basis vectors of length {} cannot be allocated", steps, n)));
    };
    // (2 steps + 5) n + (steps + 1) steps + 4 steps + 1 values: V, Z, x, w, ax,
    // r, then H, cs, sn, y and g.
    memory::CheckedSize c;
    const std::size_t hess = c.mul(c.add(steps, 1), steps);
    const std::size_t total = c.add(c.add(c.mul(c.add(c.mul(steps, 2), 5), n), hess), c.add(c.mul(steps, 4), 1));
    const std::size_t bytes = c.mul(total, sizeof(T));
    if (!c.addressable(bytes)) return refuse();
    GmresWork ws;
    ws.n = n;
    ws.steps = steps;
    ws.x.assign(n, zero<T>());
    ws.w.assign(n, zero<T>());
    ws.ax.assign(n, zero<T>());
    ws.r.assign(n, zero<T>());
    ws.V.reserve((steps + 1) * n);
    ws.Z.reserve(steps * n);
    ws.V.resize(n);
    ws.H.assign(hess, zero<T>());
    ws.cs.assign(steps, zero<T>());
    ws.sn.assign(steps, zero<T>());
    ws.g.assign(steps + 1, zero<T>());
    ws.y.assign(steps, zero<T>());
    return ws;
  }
};

template <Scalar T>
void scale_into(std::span<const T> src, double s, std::span<T> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = scale_by(src[i], s);
}

template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> gmres_run(const LinearOperator<T>& op, std::span<const T> b, const P& precond,
                                  const KrylovSettings& settings, std::optional<std::span<const T>> x0) {
  using R = RealOf<T>;
  const std::size_t n = op.n();
  const std::size_t m = settings.restart_for(n, 1, sizeof(T), 2);
  const double bb = sum_sq(b);
  if (bb == 0.0) {
    KrylovResult<T> res;
    res.x.assign(n, zero<T>());
    res.final_res = 0.0;
    res.converged = true;
    res.stop = StopReason::Converged;
    return res;
  }
  const double bnorm = std::sqrt(bb);
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double reorth = settings.reorth_threshold;
  const std::size_t steps = std::max<std::size_t>(1, std::min(m, maxit));

  auto made = detail::GmresWork<T>::make(n, steps);
  if (!made) return fail(std::move(made.error()));
  detail::GmresWork<T>& ws = *made;
  if (x0) std::copy(x0->begin(), x0->end(), ws.x.begin());
  const std::size_t ld = steps;
  std::span<T> x(ws.x), w(ws.w), ax(ws.ax), r(ws.r), H(ws.H);
  auto basis = [&](std::size_t i) { return std::span<T>(ws.V).subspan(i * n, n); };
  auto direction = [&](std::size_t i) { return std::span<T>(ws.Z).subspan(i * n, n); };
  std::size_t iters = 0;

  auto finish = [&](double rel, StopReason stop) {
    KrylovResult<T> res;
    res.x = std::move(ws.x);
    res.iters = iters;
    res.final_res = rel;
    res.converged = stop == StopReason::Converged;
    res.stop = stop;
    return res;
  };

  // The cycle-start iterate with the smallest true residual so far: x = 0 of
  // a cold start needs no copy, a later one is copied once per cycle that
  // improves on it, which is little against the cycle's products.
  enum class Best : unsigned char { None, Zero, Saved };
  Best best = Best::None;
  double best_rel = std::numeric_limits<double>::infinity();
  Vec<T> best_x;
  CancelPoll poll(settings.cancel);

  for (;;) {
    op.apply(x, ax);
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - ax[i];
    const double beta = norm2<T>(r);
    const double rel = beta / bnorm;
    if (rel <= tol) return finish(rel, StopReason::Converged);
    // The budget is spent, or the residual is not finite (NaN or infinite
    // data, or an iterate that overflowed), which no further step can mend:
    // never return a worse (or NaN) iterate than one seen.
    const bool spent = iters >= maxit;
    if (spent || !std::isfinite(rel)) {
      const StopReason stop = spent ? StopReason::MaxIter : StopReason::Breakdown;
      if (best != Best::None && (best_rel < rel || std::isnan(rel))) {
        if (best == Best::Zero)
          std::fill(x.begin(), x.end(), zero<T>());
        else
          std::copy(best_x.begin(), best_x.end(), x.begin());
        return finish(best_rel, stop);
      }
      return finish(rel, stop);
    }
    if (rel < best_rel) {
      best_rel = rel;
      if (iters == 0 && !x0) {
        best = Best::Zero;
      } else {
        best_x.assign(x.begin(), x.end());
        best = Best::Saved;
      }
    }
    const std::size_t kmax = std::min(m, maxit - iters);
    detail::scale_into<T>(r, 1.0 / beta, basis(0));
    std::fill(ws.H.begin(), ws.H.end(), zero<T>());
    std::fill(ws.cs.begin(), ws.cs.end(), zero<T>());
    std::fill(ws.sn.begin(), ws.sn.end(), zero<T>());
    std::fill(ws.g.begin(), ws.g.end(), zero<T>());
    ws.g[0] = make_scalar<T>(static_cast<R>(beta));
    std::size_t k = kmax;
    for (std::size_t j = 0; j < kmax; ++j) {
      if (poll.stop()) return fail(TovikError::iteration_interrupted());
      ws.grow_to(j);
      std::span<const T> vj = basis(j);
      std::span<T> zj = direction(j);
      if (Result<void> st = precond.apply(vj, zj); !st) return fail(std::move(st.error()));
      op.apply(zj, w);
      const double eta0 = std::sqrt(sum_sq<T>(w));
      for (std::size_t i = 0; i <= j; ++i) {
        std::span<const T> vi = basis(i);
        const T h = dot_conj<T>(vi, w);
        H[i * ld + j] = h;
        for (std::size_t q = 0; q < n; ++q) w[q] = w[q] - h * vi[q];
      }
      const double eta1 = std::sqrt(sum_sq<T>(w));
      double eta = eta1;
      if (eta1 < reorth * eta0) {
        for (std::size_t i = 0; i <= j; ++i) {
          std::span<const T> vi = basis(i);
          const T c = dot_conj<T>(vi, w);
          H[i * ld + j] = H[i * ld + j] + c;
          for (std::size_t q = 0; q < n; ++q) w[q] = w[q] - c * vi[q];
        }
        eta = std::sqrt(sum_sq<T>(w));
      }
      H[(j + 1) * ld + j] = make_scalar<T>(static_cast<R>(eta));
      if (eta > 0) {
        detail::scale_into<T>(w, 1.0 / eta, basis(j + 1));
      } else {
        std::span<T> next = basis(j + 1);
        std::fill(next.begin(), next.end(), zero<T>());
      }
      const double est_norm = givens_column<T>(H, ld, ws.cs, ws.sn, ws.g, j);
      ++iters;
      if (est_norm / bnorm <= tol) {
        k = j + 1;
        break;
      }
    }
    const std::size_t kstar = well_conditioned_dim_by(k, [&](std::size_t i) { return modulus(H[i * ld + i]); });
    if (kstar > 0) {
      back_substitute<T>(H, ld, ws.g, ws.y, kstar);
      for (std::size_t l = 0; l < kstar; ++l) {
        std::span<const T> zl = direction(l);
        const T yl = ws.y[l];
        for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + zl[i] * yl;
      }
    }
  }
}

}  // namespace detail

// Solves A x = b from x0 (zeros when absent). Reads tol, maxit,
// reorth_threshold, cancel and restart_for(n, 1, sizeof(T), 2) of the
// settings. The run ends when the true relative residual at a cycle start
// meets tol, with MaxIter when maxit basis steps are used up, with Breakdown
// at once when that residual is not finite with budget left (NaN or
// infinite data); a zero b returns x = 0 at once. At MaxIter and Breakdown x
// is the cycle-start iterate with the smallest true residual (a NaN one
// never wins over a number). The returned x is then judged (see
// KrylovResult and detail::judge): `final_res` is its relative residual
// measured in double, Converged only when that shows tol met, Stalled when
// the run's own residual met tol but the measure does not show it (within
// its own rounding, or beyond what single precision carried, or the
// rounding of a solution of extreme magnitude, solved scaled by a power of
// two: see solve_scaled). Fails with DimensionMismatch for a b or x0 of the wrong
// length, with Interrupted when settings.cancel asks at a basis step, and
// returns any preconditioner error unchanged, discarding the iterate. The
// basis is sized for min(restart, maxit) steps, as no cycle takes more.
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> gmres(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b, const P& precond,
                              const KrylovSettings& settings,
                              std::optional<std::type_identity_t<std::span<const T>>> x0 = std::nullopt) {
  const std::size_t n = op.n();
  if (b.size() != n) return fail(TovikError::dimension_mismatch(n, b.size()));
  if (x0 && x0->size() != n) return fail(TovikError::dimension_mismatch(n, x0->size()));
  return detail::solve_scaled<T>(op, b, x0, settings.tol,
                                 [&](std::span<const T> bs, std::optional<std::span<const T>> xs) {
                                   return detail::gmres_run<T, P>(op, bs, precond, settings, xs);
                                 });
}

#define TOVIK_KRYLOV_GMRES_EXTERN(T)                                                                                 \
  extern template Result<KrylovResult<T>> gmres<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,   \
                                                                     const NoPreconditioner&, const KrylovSettings&, \
                                                                     std::optional<std::span<const T>>);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_GMRES_EXTERN)
#undef TOVIK_KRYLOV_GMRES_EXTERN

}  // namespace tovik::numeric::krylov
