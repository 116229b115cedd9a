#pragma once
// Dense references for the Bunch-Kaufman kernel tests: random symmetric and
// complex symmetric matrices, a plain unblocked Bunch-Kaufman factorization on
// full storage (pivot search limited to the same panels), and the
// reconstruction L·D·L^T.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "numeric/ldlt/bunch_kaufman.hpp"
#include "scalar.hpp"
#include "scalar_types.hpp"

namespace tovik::numeric::ldlt::testing {

using tovik_test::ScalarTypes;

template <Scalar T>
double eps() {
  return std::numeric_limits<RealOf<T>>::epsilon();
}

template <Scalar T>
T random_scalar(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if constexpr (is_complex_v<T>) {
    const double re = u(rng), im = u(rng);
    return T(static_cast<RealOf<T>>(re), static_cast<RealOf<T>>(im));
  } else {
    return static_cast<T>(u(rng));
  }
}

// Full square matrix, column-major; kept symmetric by the callers.
template <Scalar T>
struct Full {
  std::size_t n = 0;
  std::vector<T> a;
  explicit Full(std::size_t size) : n(size), a(size * size, zero<T>()) {}
  T& operator()(std::size_t i, std::size_t j) { return a[j * n + i]; }
  T operator()(std::size_t i, std::size_t j) const { return a[j * n + i]; }
  void set_sym(std::size_t i, std::size_t j, T x) {
    (*this)(i, j) = x;
    (*this)(j, i) = x;
  }
};

enum class Kind { Random, ZeroDiagonal };

template <Scalar T>
Full<T> random_symmetric(std::size_t n, Kind kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Full<T> m(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) m.set_sym(i, j, random_scalar<T>(rng));
  if (kind == Kind::ZeroDiagonal)
    for (std::size_t i = 0; i < n; ++i) m(i, i) = zero<T>();
  return m;
}

// Q·diag(lambda)·Q^T with a random orthogonal Q (real values, any type).
template <Scalar T>
Full<T> with_spectrum(const std::vector<double>& lambda, std::uint64_t seed) {
  const std::size_t n = lambda.size();
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> q(n * n);
  for (auto& x : q) x = g(rng);
  for (std::size_t j = 0; j < n; ++j) {  // modified Gram-Schmidt, twice for safety
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t k = 0; k < j; ++k) {
        double dot = 0;
        for (std::size_t i = 0; i < n; ++i) dot += q[k * n + i] * q[j * n + i];
        for (std::size_t i = 0; i < n; ++i) q[j * n + i] -= dot * q[k * n + i];
      }
    }
    double nrm = 0;
    for (std::size_t i = 0; i < n; ++i) nrm += q[j * n + i] * q[j * n + i];
    nrm = std::sqrt(nrm);
    for (std::size_t i = 0; i < n; ++i) q[j * n + i] /= nrm;
  }
  Full<T> m(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += q[k * n + i] * lambda[k] * q[k * n + j];
      m.set_sym(i, j, make_scalar<T>(static_cast<RealOf<T>>(s)));
    }
  return m;
}

// The front of a full matrix: its first ncols columns, m = full size.
template <Scalar T>
std::vector<T> front_of(const Full<T>& full, std::size_t ncols) {
  std::vector<T> f(full.n * ncols, zero<T>());
  for (std::size_t j = 0; j < ncols; ++j)
    for (std::size_t i = j; i < full.n; ++i) f[j * full.n + i] = full(i, j);
  return f;
}

template <Scalar T>
double sqmag(T x) {
  return modulus(x) * modulus(x);
}

// Unblocked Bunch-Kaufman on full storage: the first ncols pivots of an m × m
// matrix, searching each pivot inside its panel [w, min(w + nb, ncols)) and
// eliminating at once on the whole remaining matrix. No perturbation.
template <Scalar T>
struct Reference {
  bool ok = true;
  std::size_t m = 0, ncols = 0;
  std::vector<T> l;  // m × ncols, unit diagonal, zero above and in 2x2 blocks
  std::vector<T> d, dsub;
  std::vector<std::uint8_t> flags;
  std::vector<std::size_t> perm;  // position -> original row
};

template <Scalar T>
Reference<T> reference_bk(Full<T> a, std::size_t ncols, std::size_t nb) {
  const std::size_t m = a.n;
  Reference<T> out;
  out.m = m;
  out.ncols = ncols;
  out.l.assign(m * ncols, zero<T>());
  out.d.assign(ncols, zero<T>());
  out.dsub.assign(ncols, zero<T>());
  out.flags.assign(ncols, 0);
  out.perm.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.perm[i] = i;
  auto swap_full = [&](std::size_t p, std::size_t q) {
    for (std::size_t j = 0; j < m; ++j) std::swap(a(p, j), a(q, j));
    for (std::size_t i = 0; i < m; ++i) std::swap(a(i, p), a(i, q));
    std::swap(out.perm[p], out.perm[q]);
    for (std::size_t j = 0; j < ncols; ++j) std::swap(out.l[j * m + p], out.l[j * m + q]);
  };
  for (std::size_t w = 0; w < ncols; w += nb) {
    const std::size_t e = std::min(w + nb, ncols);
    std::size_t k = w;
    while (k < e) {
      double lam = 0;
      std::size_t r = k;
      for (std::size_t i = k + 1; i < e; ++i)
        if (modulus(a(i, k)) > lam) {
          lam = modulus(a(i, k));
          r = i;
        }
      const double ad = modulus(a(k, k));
      bool two = false;
      if (std::max(ad, lam) == 0) {
        out.ok = false;
        return out;
      }
      if (ad < kBkAlpha * lam) {
        double gam = 0;
        for (std::size_t j = k; j < e; ++j)
          if (j != r) gam = std::max(gam, modulus(a(r, j)));
        if (ad >= kBkAlpha * lam * (lam / gam)) {
        } else if (modulus(a(r, r)) >= kBkAlpha * gam) {
          swap_full(k, r);
        } else {
          if (r != k + 1) swap_full(k + 1, r);
          two = true;
        }
      }
      if (!two) {
        const T dk = a(k, k);
        out.d[k] = dk;
        out.l[k * m + k] = one<T>();
        for (std::size_t i = k + 1; i < m; ++i) out.l[k * m + i] = a(i, k) / dk;
        for (std::size_t j = k + 1; j < m; ++j)
          for (std::size_t i = k + 1; i < m; ++i) a(i, j) -= out.l[k * m + i] * a(k, j);
        for (std::size_t i = k + 1; i < m; ++i) a(i, k) = a(k, i) = zero<T>();
        k += 1;
      } else {
        const T p = a(k, k), b = a(k + 1, k), c = a(k + 1, k + 1);
        const T det = p * c - b * b;
        out.d[k] = p;
        out.dsub[k] = b;
        out.d[k + 1] = c;
        out.flags[k] = 1;
        out.l[k * m + k] = one<T>();
        out.l[(k + 1) * m + k + 1] = one<T>();
        for (std::size_t i = k + 2; i < m; ++i) {
          const T x = a(i, k), y = a(i, k + 1);
          out.l[k * m + i] = (c * x - b * y) / det;
          out.l[(k + 1) * m + i] = (p * y - b * x) / det;
        }
        for (std::size_t j = k + 2; j < m; ++j)
          for (std::size_t i = k + 2; i < m; ++i)
            a(i, j) -= out.l[k * m + i] * a(k, j) + out.l[(k + 1) * m + i] * a(k + 1, j);
        k += 2;
      }
    }
  }
  return out;
}

// L of a factored front: the multipliers below each pivot block, unit diagonal.
template <Scalar T>
std::vector<T> l_of(const std::vector<T>& front, std::size_t m, std::size_t ncols,
                    const std::vector<std::uint8_t>& flags) {
  std::vector<T> l(m * ncols, zero<T>());
  for (std::size_t k = 0; k < ncols; ++k) {
    l[k * m + k] = one<T>();
    // Below a 2x2 block's first column the next row holds the block itself.
    const std::size_t below = (flags[k] != 0) ? k + 2 : k + 1;
    for (std::size_t i = below; i < m; ++i) l[k * m + i] = front[k * m + i];
  }
  return l;
}

// (L·D·L^T)(i, j) for i in [0, m), j in [0, ncols), and the matching entry of
// |L|·|D|·|L|^T as a scale.
template <Scalar T>
std::pair<T, double> ldlt_entry(const std::vector<T>& l, std::size_t m, const std::vector<T>& d,
                                const std::vector<T>& dsub, const std::vector<std::uint8_t>& flags, std::size_t i,
                                std::size_t j) {
  const std::size_t ncols = d.size();
  T s = zero<T>();
  double scale = 0;
  for (std::size_t k = 0; k < ncols;) {
    if (flags[k] != 0) {
      const T li0 = l[k * m + i], li1 = l[(k + 1) * m + i], lj0 = l[k * m + j], lj1 = l[(k + 1) * m + j];
      const T di0 = li0 * d[k] + li1 * dsub[k], di1 = li0 * dsub[k] + li1 * d[k + 1];
      s += di0 * lj0 + di1 * lj1;
      scale += (modulus(li0) + modulus(li1)) * (modulus(d[k]) + modulus(dsub[k]) + modulus(d[k + 1])) *
               (modulus(lj0) + modulus(lj1));
      k += 2;
    } else {
      s += l[k * m + i] * d[k] * l[k * m + j];
      scale += modulus(l[k * m + i]) * modulus(d[k]) * modulus(l[k * m + j]);
      k += 1;
    }
  }
  return {s, scale};
}

// Largest |L·D·L^T − P^T·A·P| off the diagonal (over the front's lower
// trapezoid) relative to |L|·|D|·|L|^T, and the diagonal differences.
template <Scalar T>
struct Residual {
  double off = 0;              // worst relative off-diagonal residual
  double diag = 0;             // worst relative diagonal residual
  std::vector<T> diag_change;  // (L·D·L^T − P^T·A·P)(k, k)
};

template <Scalar T>
Residual<T> residual(const Full<T>& a, const std::vector<T>& l, const std::vector<T>& d, const std::vector<T>& dsub,
                     const std::vector<std::uint8_t>& flags, const std::vector<std::size_t>& perm) {
  const std::size_t m = a.n, ncols = d.size();
  Residual<T> r;
  r.diag_change.assign(ncols, zero<T>());
  for (std::size_t j = 0; j < ncols; ++j)
    for (std::size_t i = j; i < m; ++i) {
      auto [s, scale] = ldlt_entry(l, m, d, dsub, flags, i, j);
      const T diff = s - a(perm[i], perm[j]);
      const double rel = modulus(diff) / std::max(scale, 1e-300);
      if (i == j) {
        r.diag_change[j] = diff;
        r.diag = std::max(r.diag, rel);
      } else {
        r.off = std::max(r.off, rel);
      }
    }
  return r;
}

// Calls bk_factor_front on a copy of the full matrix's front.
template <Scalar T>
struct Factored {
  Result<std::size_t> result = std::size_t(0);
  std::vector<T> front;
  std::vector<T> l, d, dsub;
  std::vector<std::uint8_t> flags;
  std::vector<std::size_t> perm;
};

template <Scalar T>
Factored<T> factor(const Full<T>& a, std::size_t ncols, Perturbation p, const KernelSettings& ks) {
  Factored<T> f;
  f.front = front_of(a, ncols);
  BkScratch<T> sc;
  VectorStack<T> vs;
  f.result = bk_factor_front<T>(f.front, ncols, a.n, p, ks, sc, vs);
  f.d.assign(sc.d.begin(), sc.d.end());
  f.dsub.assign(sc.dsub.begin(), sc.dsub.end());
  f.flags.assign(sc.flags.begin(), sc.flags.end());
  f.perm.assign(sc.lperm.begin(), sc.lperm.end());
  f.l = l_of(f.front, a.n, ncols, f.flags);
  return f;
}

inline KernelSettings kernel_settings(std::uint64_t nb, std::uint64_t tb) {
  KernelSettings ks;
  ks.panel_nb = nb;
  ks.wide_panel_min_ncol = 1u << 30;
  ks.trailing_block = tb;
  return ks;
}

}  // namespace tovik::numeric::ldlt::testing
