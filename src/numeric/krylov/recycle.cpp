#include "numeric/krylov/recycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/util.hpp"

namespace tovik::numeric::krylov::recycle {

namespace {

using dense_eig::C128;

// Values of T rounded from a double, and widened back exactly.
template <Scalar T>
T narrow(double d) {
  return make_scalar<T>(static_cast<RealOf<T>>(d));
}
template <Scalar T>
C128 widen(T x) {
  return C128(static_cast<double>(real(x)), static_cast<double>(imag(x)));
}

// w -= a c, element by element as w_i - c_i a.
template <Scalar T>
void sub_scaled(std::span<T> w, T a, std::span<const T> c) {
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = w[i] - c[i] * a;
}

template <Scalar T>
void scale(std::span<T> v, T s) {
  for (T& x : v) x = x * s;
}

template <Scalar T>
std::span<T> col(std::span<T> a, std::size_t j, std::size_t n) {
  return a.subspan(j * n, n);
}
template <Scalar T>
std::span<const T> col(std::span<const T> a, std::size_t j, std::size_t n) {
  return a.subspan(j * n, n);
}

// Gram-Schmidt of the candidate columns against each other, in place; the
// kept ones are normalised and moved to the front.
template <Scalar T>
std::size_t orthonormalize_candidates(Vec<T>& cand, std::size_t n, std::size_t count) {
  std::span<T> all(cand);
  Vec<T> w(n);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < count; ++j) {
    std::span<const T> src = col(std::span<const T>(all), j, n);
    std::copy(src.begin(), src.end(), w.begin());
    double before = sum_sq<T>(w);
    if (before == 0.0) continue;
    for (std::size_t l = 0; l < kept; ++l) {
      std::span<const T> q = col(std::span<const T>(all), l, n);
      sub_scaled<T>(w, dot_conj<T>(q, w), q);
    }
    double after = sum_sq<T>(w);
    if (std::sqrt(before) * 1e-12 >= std::sqrt(after)) continue;
    T s = narrow<T>(1.0 / std::sqrt(after));
    std::span<T> dst = col(all, kept, n);
    for (std::size_t i = 0; i < n; ++i) dst[i] = w[i] * s;
    ++kept;
  }
  return kept;
}

// out += sum over l of basis_l * coef(l), columns in ascending l.
template <Scalar T, class Coef>
void accumulate(std::span<T> out, std::span<const T> basis, std::size_t n, std::size_t p, Coef coef) {
  for (std::size_t l = 0; l < p; ++l) {
    T a = coef(l);
    std::span<const T> bl = col(basis, l, n);
    for (std::size_t i = 0; i < n; ++i) out[i] += bl[i] * a;
  }
}

}  // namespace

template <Scalar T>
std::size_t orthonormalize_recycle(std::span<T> c, std::span<T> z, std::span<T> u, std::size_t n, std::size_t k) {
  if (c.size() / std::max<std::size_t>(n, 1) < k || z.size() / std::max<std::size_t>(n, 1) < k ||
      u.size() / std::max<std::size_t>(n, 1) < k)
    internal_failure("orthonormalize_recycle: blocks shorter than n x k");
  std::size_t kept = 0;
  for (std::size_t j = 0; j < k; ++j) {
    std::span<T> cj = col(c, j, n), zj = col(z, j, n), uj = col(u, j, n);
    double q0 = sum_sq<T>(cj);
    if (q0 == 0.0) continue;
    for (std::size_t l = 0; l < kept; ++l) {
      std::span<const T> cl = col(std::span<const T>(c), l, n);
      T t = dot_conj<T>(cl, cj);
      sub_scaled<T>(cj, t, cl);
      sub_scaled<T>(zj, t, col(std::span<const T>(z), l, n));
      sub_scaled<T>(uj, t, col(std::span<const T>(u), l, n));
    }
    double q1 = sum_sq<T>(cj);
    if (1e-12 * std::sqrt(q0) >= std::sqrt(q1)) continue;
    T s = narrow<T>(1.0 / std::sqrt(q1));
    scale<T>(cj, s);
    scale<T>(zj, s);
    scale<T>(uj, s);
    if (kept != j) {
      std::copy(cj.begin(), cj.end(), col(c, kept, n).begin());
      std::copy(zj.begin(), zj.end(), col(z, kept, n).begin());
      std::copy(uj.begin(), uj.end(), col(u, kept, n).begin());
    }
    ++kept;
  }
  return kept;
}

template <Scalar T>
Vec<T> combine_ritz(std::span<const T> basis, std::size_t n, std::size_t p, std::span<const dense_eig::RitzPair> pairs,
                    std::size_t target) {
  Vec<T> out;
  if (basis.size() / std::max<std::size_t>(n, 1) < p)
    internal_failure("combine_ritz: basis shorter than n x p");
  auto add_vector = [&](auto coef) {
    std::size_t at = out.size();
    out.resize(at + n, zero<T>());
    accumulate<T>(std::span<T>(out).subspan(at, n), basis, n, p, coef);
  };
  std::size_t count = 0;
  for (const auto& pair : pairs) {
    if (count >= target) break;
    if (pair.y.size() < p) internal_failure("combine_ritz: eigenvector shorter than p");
    const auto& y = pair.y;
    if constexpr (is_complex_v<T>) {
      using R = RealOf<T>;
      add_vector([&](std::size_t l) { return T(static_cast<R>(y[l].re), static_cast<R>(y[l].im)); });
      ++count;
    } else {
      // A conjugate pair spans a real plane: its real and imaginary parts.
      double im = pair.theta.im;
      double m = std::hypot(pair.theta.re, pair.theta.im);
      if (std::abs(im) <= 1e-8 * std::max(m, 1e-300)) {
        add_vector([&](std::size_t l) { return static_cast<T>(y[l].re); });
        ++count;
      } else if (im > 0.0) {
        add_vector([&](std::size_t l) { return static_cast<T>(y[l].re); });
        ++count;
        if (count < target) {
          add_vector([&](std::size_t l) { return static_cast<T>(y[l].im); });
          ++count;
        }
      }
    }
  }
  return out;
}

template <Scalar T>
std::optional<HarvestedBlock<T>> recompute_recycle(std::span<const T> c, std::span<const T> u, std::span<const T> v,
                                                   std::span<const T> h, std::span<const T> b, std::size_t n,
                                                   std::size_t k, std::size_t steps, std::size_t stride,
                                                   std::size_t target) {
  const std::size_t p = k + steps;
  if (p == 0) return std::nullopt;
  const std::size_t nn = std::max<std::size_t>(n, 1);
  if (stride < steps || c.size() / nn < k || u.size() / nn < k || v.size() / nn < steps + 1 ||
      h.size() / std::max<std::size_t>(stride, 1) < (steps > 0 ? steps + 1 : 0) ||
      b.size() / std::max<std::size_t>(stride, 1) < (steps > 0 ? k : 0))
    internal_failure("recompute_recycle: arrays shorter than their stated sizes");

  // G = [[I_k, B], [0, H]] and F = L^H R with L = [C, V_0..V_steps] and
  // R = [U, V_0..V_(steps-1)]; C^H V = 0 and V^H V = I are set, not computed.
  const std::size_t rows = p + 1;
  Vec<C128> g(rows * p), f(rows * p);
  auto G = [&](std::size_t i, std::size_t j) -> C128& { return g[i * p + j]; };
  auto F = [&](std::size_t i, std::size_t j) -> C128& { return f[i * p + j]; };
  for (std::size_t i = 0; i < k; ++i) {
    G(i, i) = 1.0;
    for (std::size_t j = 0; j < steps; ++j) G(i, k + j) = widen(b[i * stride + j]);
  }
  for (std::size_t i = 0; i <= steps; ++i)
    for (std::size_t j = 0; j < steps; ++j) G(k + i, k + j) = widen(h[i * stride + j]);
  for (std::size_t j = 0; j < k; ++j) {
    std::span<const T> uj = col(u, j, n);
    for (std::size_t i = 0; i < k; ++i) F(i, j) = widen(dot_conj<T>(col(c, i, n), uj));
    for (std::size_t i = 0; i <= steps; ++i) F(k + i, j) = widen(dot_conj<T>(col(v, i, n), uj));
  }
  for (std::size_t i = 0; i < steps; ++i) F(k + i, k + i) = 1.0;

  // The pencil G^H G y = theta G^H F y.
  Vec<C128> pa(p * p), pb(p * p);
  for (std::size_t gi = 0; gi < p; ++gi) {
    for (std::size_t i = 0; i < p; ++i) {
      C128 sa{}, sb{};
      for (std::size_t r = 0; r < rows; ++r) {
        C128 cg = conj(G(r, gi));
        sa += cg * G(r, i);
        sb += cg * F(r, i);
      }
      pa[gi * p + i] = sa;
      pb[gi * p + i] = sb;
    }
  }
  auto pairs = dense_eig::harmonic_ritz_smallest(pa, pb, p, target);
  if (pairs.empty()) return std::nullopt;

  Vec<T> basis(n * p);
  std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n * k), basis.begin());
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n * steps),
            basis.begin() + static_cast<std::ptrdiff_t>(n * k));
  Vec<T> cand = combine_ritz<T>(basis, n, p, pairs, target);
  const std::size_t count = n == 0 ? 0 : cand.size() / n;
  const std::size_t kept = orthonormalize_candidates<T>(cand, n, count);
  if (kept == 0) return std::nullopt;
  cand.resize(kept * n);
  return HarvestedBlock<T>{std::move(cand), kept};
}

#define TOVIK_RECYCLE_HARVEST(T)                                                                                       \
  template std::size_t orthonormalize_recycle<T>(std::span<T>, std::span<T>, std::span<T>, std::size_t, std::size_t);  \
  template Vec<T> combine_ritz<T>(std::span<const T>, std::size_t, std::size_t, std::span<const dense_eig::RitzPair>,  \
                                  std::size_t);                                                                        \
  template std::optional<HarvestedBlock<T>> recompute_recycle<T>(                                                      \
      std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>, std::size_t, \
      std::size_t, std::size_t, std::size_t, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_RECYCLE_HARVEST)
#undef TOVIK_RECYCLE_HARVEST

namespace {

// The arrays of one restart cycle with room for s Arnoldi steps and kept
// recycle vectors, zero-filled. Sizes are computed with checked arithmetic:
// a cycle that cannot be addressed is an error, never a short buffer (a
// failed allocation throws std::bad_alloc, as everywhere in the library).
template <Scalar T>
struct CycleArrays {
  Vec<T> V, Z, H, R, B, cs, sn, g, y;

  static Result<CycleArrays> make(std::size_t n, std::size_t s, std::size_t kept) {
    memory::CheckedSize c;
    const std::size_t cols = c.add(s, 1);
    const std::size_t vlen = c.mul(n, cols), zlen = c.mul(n, s), hlen = c.mul(cols, s);
    const std::size_t blen = c.mul(std::max<std::size_t>(kept, 1), s);
    // V, Z, H, R and B.
    const std::size_t total = c.add(c.add(c.add(c.add(vlen, zlen), hlen), hlen), blen);
    const bool fits = c.fits() && total <= static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T) / 2;
    auto refuse = [&] {
      return fail(TovikError::invalid_input(fmt::format(
          "gmres_recycled: the working storage of {} basis vectors of length {} cannot be allocated", s, n)));
    };
    if (!fits) return refuse();
    CycleArrays a;
    a.V.assign(vlen, zero<T>());
    a.Z.assign(zlen, zero<T>());
    a.H.assign(hlen, zero<T>());
    a.R.assign(hlen, zero<T>());
    a.B.assign(blen, zero<T>());
    a.cs.assign(s, zero<T>());
    a.sn.assign(s, zero<T>());
    a.g.assign(cols, zero<T>());
    a.y.assign(s, zero<T>());
    return a;
  }
};

// x += a z and w -= a c, element by element as z_i a + x_i and w_i - c_i a.
template <Scalar T>
void add_scaled(std::span<T> x, T a, std::span<const T> z) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = z[i] * a + x[i];
}

}  // namespace

namespace detail {

template <Scalar T>
Result<KrylovResult<T>> run_recycled(const LinearOperator<T>& op, std::span<const T> b, PrecondRef<T> precond,
                                     const KrylovSettings& settings, std::optional<std::span<const T>> x0,
                                     RecycleSpace<T>& space) {
  const std::size_t n = op.n();
  const std::size_t m = settings.restart_for(n, 1, sizeof(T), 2);
  const std::size_t target = std::min(m / 2, space.k);
  const double tol = settings.tol;
  const std::size_t maxit = settings.maxit;
  const double reorth = settings.reorth_threshold;

  KrylovResult<T> res;
  const double bb = sum_sq<T>(b);
  if (bb == 0.0) {
    res.x.assign(n, zero<T>());
    res.final_res = 0.0;
    res.converged = true;
    res.stop = StopReason::Converged;
    space.clear();
    return res;
  }
  const double bnorm = std::sqrt(bb);
  if (x0)
    res.x.assign(x0->begin(), x0->end());
  else
    res.x.assign(n, zero<T>());
  std::span<T> x(res.x);

  // Vectors of another dimension are useless to this call; its n is only
  // rewritten by a successful end.
  if (space.n != n) {
    space.vecs.clear();
    space.active = 0;
  }
  Vec<T> U(space.vecs.begin(), space.vecs.end());
  // Only whole stored vectors are used, whatever `active` claims.
  std::size_t ku = std::min({target, space.active, U.size() / n});
  std::size_t ulen = n * ku;

  Vec<T> ax(n), w(n), r(n);
  std::size_t iters = 0;
  double rel = 0.0;
  bool converged = false;
  // The cycle-start iterate with the smallest true residual, copied when a
  // cycle improves on the ones before (a cycle costs far more).
  double best_rel = std::numeric_limits<double>::infinity();
  Vec<T> best_x;
  auto residual = [&] {
    op.apply(x, ax);
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - ax[i];
    rel = norm2<T>(r) / bnorm;
    return tol >= rel;
  };
  auto column = [n](auto& block, std::size_t j) { return std::span(block).subspan(j * n, n); };
  auto ccolumn = [n](const auto& block, std::size_t j) { return std::span(block).subspan(j * n, n); };

  // Set when a cycle restarted because deflation left an exactly zero
  // residual that the true residual then failed to confirm; a second such
  // restart in a row could repeat for ever and ends the loop instead.
  bool zero_restart = false;
  // A residual that is not finite (NaN or infinite data, or an iterate that
  // overflowed) ends the run at once: no step can mend it.
  bool broken = false;
  krylov::detail::CancelPoll poll(settings.cancel);
  bool run = maxit > 0;
  while (run) {
    if (residual()) {
      converged = true;
      break;
    }
    if (!std::isfinite(rel)) {
      broken = true;
      break;
    }
    if (rel < best_rel) {
      best_rel = rel;
      best_x.assign(x.begin(), x.end());
    }
    // Recycle images Zu = M^-1 U, C = A Zu, rebuilt from U every cycle.
    Vec<T> Zu(n * ku), C(n * ku);
    for (std::size_t i = 0; i < ku; ++i) {
      if (Result<void> st = precond.apply(ccolumn(U, i), column(Zu, i)); !st) return fail(std::move(st.error()));
      op.apply(ccolumn(Zu, i), column(C, i));
    }
    const std::size_t kept = ku > 0 ? orthonormalize_recycle<T>(C, Zu, U, n, ku) : 0;
    for (std::size_t i = 0; i < kept; ++i) {
      std::span<const T> ci = ccolumn(C, i);
      const T alpha = dot_conj<T>(ci, r);
      add_scaled<T>(x, alpha, ccolumn(Zu, i));
      sub_scaled<T>(r, alpha, ci);
    }
    const double rr = sum_sq<T>(r);
    if (rr == 0.0) {
      ku = kept;
      if (zero_restart) break;
      zero_restart = true;
      continue;
    }
    zero_restart = false;

    // Deflated flexible Arnoldi cycle of at most m - kept steps, kept
    // orthogonal to C. Its arrays are sized (and H and B strided) by the steps
    // it can take, so a huge explicit restart with a small budget costs nothing.
    const std::size_t s = std::min(m - kept, maxit - iters);
    auto made = CycleArrays<T>::make(n, s, kept);
    if (!made) return fail(std::move(made.error()));
    CycleArrays<T>& a = *made;
    auto Hs = [&](std::size_t i, std::size_t j) -> T& { return a.H[i * s + j]; };
    auto Bs = [&](std::size_t i, std::size_t j) -> T& { return a.B[i * s + j]; };
    const double beta = std::sqrt(rr);
    const T inv_beta = narrow<T>(1.0 / beta);
    for (std::size_t i = 0; i < n; ++i) a.V[i] = r[i] * inv_beta;
    a.g[0] = narrow<T>(beta);
    std::size_t steps = 0;
    for (std::size_t j = 0; j < s; ++j) {
      if (poll.stop()) return fail(TovikError::iteration_interrupted());
      std::span<T> zj = column(a.Z, j);
      if (Result<void> st = precond.apply(ccolumn(a.V, j), zj); !st) return fail(std::move(st.error()));
      op.apply(zj, w);
      const double before = std::sqrt(sum_sq<T>(w));
      auto project = [&](bool accumulate) {
        for (std::size_t i = 0; i < kept; ++i) {
          std::span<const T> ci = ccolumn(C, i);
          const T t = dot_conj<T>(ci, w);
          Bs(i, j) = accumulate ? Bs(i, j) + t : t;
          sub_scaled<T>(w, t, ci);
        }
        for (std::size_t i = 0; i <= j; ++i) {
          std::span<const T> vi = ccolumn(a.V, i);
          const T t = dot_conj<T>(vi, w);
          Hs(i, j) = accumulate ? Hs(i, j) + t : t;
          sub_scaled<T>(w, t, vi);
        }
      };
      project(false);
      double after = std::sqrt(sum_sq<T>(w));
      if (after < reorth * before) {
        project(true);
        after = std::sqrt(sum_sq<T>(w));
      }
      Hs(j + 1, j) = narrow<T>(after);
      std::span<T> next = column(a.V, j + 1);
      if (after > 0.0) {
        const T inv = narrow<T>(1.0 / after);
        for (std::size_t i = 0; i < n; ++i) next[i] = w[i] * inv;
      } else {
        std::fill(next.begin(), next.end(), zero<T>());
      }
      // H stays unrotated for the harvest; the rotations act on its copy R.
      for (std::size_t i = 0; i <= j + 1; ++i) a.R[i * s + j] = Hs(i, j);
      const double estimate = givens_column<T>(a.R, s, a.cs, a.sn, a.g, j) / bnorm;
      ++iters;
      steps = j + 1;
      if (tol >= estimate) break;
    }

    // x += Z y - Zu (B y) over the well-conditioned leading part of R.
    const std::size_t kk = well_conditioned_dim_by(steps, [&](std::size_t i) { return modulus(a.R[i * s + i]); });
    if (kk > 0) {
      back_substitute<T>(a.R, s, a.g, a.y, kk);
      for (std::size_t l = 0; l < kk; ++l) add_scaled<T>(x, a.y[l], ccolumn(a.Z, l));
    }
    for (std::size_t i = 0; i < kept; ++i) {
      T t = zero<T>();
      for (std::size_t l = 0; l < kk; ++l) t = t - Bs(i, l) * a.y[l];
      add_scaled<T>(x, t, ccolumn(Zu, i));
    }

    ku = kept;
    if (target > 0 && steps > 0) {
      auto block = recompute_recycle<T>(C, std::span<const T>(U).first(ulen), a.V, a.H, a.B, n, kept, steps, s, target);
      if (block) {
        U = std::move(block->vecs);
        ulen = U.size();
        ku = block->count;
      }
    }
    run = iters < maxit;
  }
  if (!converged && !broken) converged = residual();
  if (!converged && !best_x.empty() && (best_rel < rel || std::isnan(rel))) {
    std::copy(best_x.begin(), best_x.end(), x.begin());
    rel = best_rel;
  }

  U.resize(ulen);
  space.vecs = std::move(U);
  space.active = ku;
  space.n = n;
  res.iters = iters;
  res.final_res = rel;
  res.converged = converged;
  res.stop = converged ? StopReason::Converged : broken ? StopReason::Breakdown : StopReason::MaxIter;
  return res;
}

#define TOVIK_RECYCLE_DRIVER(T)                                                                                 \
  template Result<KrylovResult<T>> run_recycled<T>(const LinearOperator<T>&, std::span<const T>, PrecondRef<T>, \
                                                   const KrylovSettings&, std::optional<std::span<const T>>,    \
                                                   RecycleSpace<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_RECYCLE_DRIVER)
#undef TOVIK_RECYCLE_DRIVER

}  // namespace detail

}  // namespace tovik::numeric::krylov::recycle
