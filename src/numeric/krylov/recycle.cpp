#include "numeric/krylov/recycle.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// Sum of squared moduli of the widened entries, in index order.
template <Scalar T>
double sqnorm(std::span<const T> v) {
  double s = 0.0;
  for (T x : v) {
    double re = static_cast<double>(real(x)), im = static_cast<double>(imag(x));
    s += is_complex_v<T> ? re * re + im * im : re * re;
  }
  return s;
}

// u^H v in the arithmetic of T, in index order from zero.
template <Scalar T>
T dot(std::span<const T> u, std::span<const T> v) {
  T s = zero<T>();
  for (std::size_t i = 0; i < u.size(); ++i) s += conj(u[i]) * v[i];
  return s;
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
    double before = sqnorm<T>(w);
    if (before == 0.0) continue;
    for (std::size_t l = 0; l < kept; ++l) {
      std::span<const T> q = col(std::span<const T>(all), l, n);
      sub_scaled<T>(w, dot<T>(q, w), q);
    }
    double after = sqnorm<T>(w);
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
    throw std::invalid_argument("orthonormalize_recycle: blocks shorter than n x k");
  std::size_t kept = 0;
  for (std::size_t j = 0; j < k; ++j) {
    std::span<T> cj = col(c, j, n), zj = col(z, j, n), uj = col(u, j, n);
    double q0 = sqnorm<T>(cj);
    if (q0 == 0.0) continue;
    for (std::size_t l = 0; l < kept; ++l) {
      std::span<const T> cl = col(std::span<const T>(c), l, n);
      T t = dot<T>(cl, cj);
      sub_scaled<T>(cj, t, cl);
      sub_scaled<T>(zj, t, col(std::span<const T>(z), l, n));
      sub_scaled<T>(uj, t, col(std::span<const T>(u), l, n));
    }
    double q1 = sqnorm<T>(cj);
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
  if (basis.size() / std::max<std::size_t>(n, 1) < p) throw std::invalid_argument("combine_ritz: basis shorter than n x p");
  auto add_vector = [&](auto coef) {
    std::size_t at = out.size();
    out.resize(at + n, zero<T>());
    accumulate<T>(std::span<T>(out).subspan(at, n), basis, n, p, coef);
  };
  std::size_t count = 0;
  for (const auto& pair : pairs) {
    if (count >= target) break;
    if (pair.y.size() < p) throw std::invalid_argument("combine_ritz: eigenvector shorter than p");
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
    throw std::invalid_argument("recompute_recycle: arrays shorter than their stated sizes");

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
    for (std::size_t i = 0; i < k; ++i) F(i, j) = widen(dot<T>(col(c, i, n), uj));
    for (std::size_t i = 0; i <= steps; ++i) F(k + i, j) = widen(dot<T>(col(v, i, n), uj));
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

#define TOVIK_RECYCLE_HARVEST(T)                                                                                   \
  template std::size_t orthonormalize_recycle<T>(std::span<T>, std::span<T>, std::span<T>, std::size_t,           \
                                                 std::size_t);                                                     \
  template Vec<T> combine_ritz<T>(std::span<const T>, std::size_t, std::size_t,                                    \
                                  std::span<const dense_eig::RitzPair>, std::size_t);                              \
  template std::optional<HarvestedBlock<T>> recompute_recycle<T>(                                                  \
      std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>,          \
      std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_RECYCLE_HARVEST)
#undef TOVIK_RECYCLE_HARVEST

}  // namespace tovik::numeric::krylov::recycle
