/*
 * Small dense complex kernels that together compute the eigenpairs of smallest modulus of a pencil
 * A y = theta B y. The pencil is first turned into X = B^-1 A by a pivoted LU solve. The
 * eigenvalues of X come from a Hessenberg reduction followed by shifted QR, and two solves with a
 * shifted X then recover each wanted eigenvector. The routines work on private copies, so the
 * caller's spans are only read. Near-singularity is returned as an absent result, while arrays
 * that are too short are an internal failure.
 */
#include "numeric/dense_eig.hpp"

#include "error.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tovik::numeric::dense_eig {

namespace {

double mod(C128 z) { return std::hypot(z.re, z.im); }
C128 times_real(C128 z, double t) { return {z.re * t, z.im * t}; }
C128 over_real(C128 z, double t) { return {z.re / t, z.im / t}; }

// Sum of |v_i|^2 in index order.
double squared_norm(std::span<const C128> v) {
  double s = 0.0;
  for (C128 z : v) s += squared_modulus_wide(z);
  return s;
}

// A zero vector stays as it is, and so does one with a NaN norm, because the comparison is then
// false.
void normalize_if_nonzero(Vec<C128>& v) {
  double s = squared_norm(v);
  if (s > 0.0) {
    double t = 1.0 / std::sqrt(s);
    for (C128& z : v) z = times_real(z, t);
  }
}

bool all_finite(std::span<const C128> v) {
  return std::all_of(v.begin(), v.end(), [](C128 z) { return std::isfinite(z.re) && std::isfinite(z.im); });
}

// Householder reduction to upper Hessenberg form, in place. Entries below the
// subdiagonal are left as they fall: the QR iteration never reads them.
void to_hessenberg(Vec<C128>& h, std::size_t m) {
  // A matrix of order 2 or less has no entry below its subdiagonal, so it is already in Hessenberg
  // form.
  if (m <= 2) return;
  Vec<C128> v(m);
  for (std::size_t j = 0; j + 2 < m; ++j) {
    double s2 = 0.0;
    for (std::size_t i = j + 1; i < m; ++i) s2 += squared_modulus_wide(h[i * m + j]);
    if (s2 == 0.0) continue;
    C128 x0 = h[(j + 1) * m + j];
    double root = std::sqrt(s2);
    // alpha has the column's norm and the phase opposite to x0, so x0 - alpha adds magnitudes
    // instead of cancelling. For the column (3, 4), root is 5, alpha is -5, v is (8, 4) and vv is
    // 80; the reflection then gives (-5, 0).
    C128 alpha = (x0 == C128{}) ? C128(-root) : over_real(times_real(x0, -root), mod(x0));
    std::fill(v.begin(), v.end(), C128{});
    v[j + 1] = x0 - alpha;
    for (std::size_t i = j + 2; i < m; ++i) v[i] = h[i * m + j];
    double vv = 0.0;
    for (std::size_t i = j + 1; i < m; ++i) vv += squared_modulus_wide(v[i]);
    if (vv == 0.0) continue;
    // H := (I - 2 v v^H / vv) H, then H := H (I - 2 v v^H / vv).
    for (std::size_t c = 0; c < m; ++c) {
      C128 t{};
      for (std::size_t i = j + 1; i < m; ++i) t += conj(v[i]) * h[i * m + c];
      C128 f = over_real(times_real(t, 2.0), vv);
      for (std::size_t i = j + 1; i < m; ++i) h[i * m + c] -= f * v[i];
    }
    // Applying the same reflector from the right makes the step a similarity transform, which
    // keeps the eigenvalues. It touches columns j + 1 onward only, so the zeros just made in
    // column j survive.
    for (std::size_t r = 0; r < m; ++r) {
      C128 t{};
      for (std::size_t i = j + 1; i < m; ++i) t += h[r * m + i] * v[i];
      C128 f = over_real(times_real(t, 2.0), vv);
      for (std::size_t i = j + 1; i < m; ++i) h[r * m + i] -= f * conj(v[i]);
    }
  }
}

// The eigenvalue of the trailing 2 x 2 block closer to its last diagonal
// entry (a tie takes the "+" root).
C128 wilkinson_shift(C128 a, C128 b, C128 c, C128 d) {
  // Solves the quadratic of the 2 x 2 block [a b; c d]. With a = 2, b = c = 1 and d = 0 the roots
  // are about 2.414 and -0.414, and the second is returned because it lies nearer to d.
  C128 amd = a - d;
  C128 s = principal_sqrt(amd * amd + C128(4.0) * (b * c));
  C128 l1 = times_real((a + d) + s, 0.5);
  C128 l2 = times_real((a + d) - s, 0.5);
  return mod(l2 - d) < mod(l1 - d) ? l2 : l1;
}

// Complex single-shift QR on the Hessenberg matrix h, with one iteration
// budget for the whole matrix; deflation is tested at the bottom only.
Vec<C128> hessenberg_eigenvalues(Vec<C128>& h, std::size_t m) {
  Vec<C128> ev(m);
  if (m == 0) return ev;
  if (m == 1) {
    ev[0] = h[0];
    return ev;
  }
  auto H = [&](std::size_t i, std::size_t j) -> C128& { return h[i * m + j]; };
  constexpr double eps = 2.220446049250313e-16;
  std::size_t hi = m;
  // The budget is shared by all eigenvalues: a matrix of order 4 gets 150 QR sweeps in total.
  std::size_t budget = 30 * (m + 1);
  Vec<C128> cs(m), sn(m);
  while (hi > 1) {
    double sub = mod(H(hi - 1, hi - 2));
    // The subdiagonal entry counts as zero relative to its two diagonal neighbours, with a tiny
    // floor for when both vanish. A NaN makes the test false, so the budget is what ends the loop
    // in that case.
    double tol = eps * std::max(mod(H(hi - 2, hi - 2)) + mod(H(hi - 1, hi - 1)), 1e-300);
    if (sub <= tol) {
      ev[hi - 1] = H(hi - 1, hi - 1);
      --hi;
      continue;
    }
    if (budget == 0) {
      for (std::size_t i = 0; i < hi; ++i) ev[i] = H(i, i);
      return ev;
    }
    --budget;
    C128 mu = wilkinson_shift(H(hi - 2, hi - 2), H(hi - 2, hi - 1), H(hi - 1, hi - 2), H(hi - 1, hi - 1));
    // The shift is taken off the diagonal before the QR step and put back after it, so RQ + mu
    // stays similar to the block it started from.
    for (std::size_t i = 0; i < hi; ++i) H(i, i) -= mu;
    for (std::size_t j = 0; j + 1 < hi; ++j) {
      C128 x = H(j, j), y = H(j + 1, j);
      double r2 = squared_modulus_wide(x) + squared_modulus_wide(y);
      C128 c(1.0), s{};
      if (r2 != 0.0) {
        double r = std::sqrt(r2);
        c = over_real(x, r);
        s = over_real(y, r);
      }
      cs[j] = c;
      sn[j] = s;
      // The rotation turns the pair (x, y) into (r, 0). For x = 3 and y = 4, c is 0.6 and s is
      // 0.8, which gives 5 on the diagonal and -0.8 * 3 + 0.6 * 4 = 0 below it.
      for (std::size_t col = j; col < hi; ++col) {
        C128 p = H(j, col), q = H(j + 1, col);
        H(j, col) = conj(c) * p + conj(s) * q;
        H(j + 1, col) = -(s * p) + c * q;
      }
    }
    // The right-hand rotations wait until R is complete, since each left one still needs the
    // unrotated columns. Column j of RQ reaches no further down than row j + 1, so the Hessenberg
    // form is kept.
    for (std::size_t j = 0; j + 1 < hi; ++j) {
      C128 c = cs[j], s = sn[j];
      std::size_t rows = std::min(j + 2, hi);
      for (std::size_t row = 0; row < rows; ++row) {
        C128 p = H(row, j), q = H(row, j + 1);
        H(row, j) = p * c + q * s;
        H(row, j + 1) = -(p * conj(s)) + q * conj(c);
      }
    }
    for (std::size_t i = 0; i < hi; ++i) H(i, i) += mu;
  }
  ev[0] = H(0, 0);
  return ev;
}

}  // namespace

std::optional<Vec<C128>> lu_solve(std::span<const C128> a, std::size_t n, std::span<const C128> b, std::size_t nrhs) {
  // Dividing instead of multiplying keeps the length test free of overflow, and testing n == 0
  // first protects both divisions.
  if (n == 0 || a.size() / n < n || b.size() / n < nrhs) internal_failure("lu_solve: arrays too short");
  Vec<C128> lu(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  Vec<C128> x(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n * nrhs));
  auto A = [&](std::size_t i, std::size_t j) -> C128& { return lu[i * n + j]; };
  auto X = [&](std::size_t i, std::size_t j) -> C128& { return x[i * nrhs + j]; };

  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < n; ++j) row += mod(A(i, j));
    if (!std::isnan(row)) s = std::max(s, row);
  }
  // The floor is absolute for small matrices: row sums up to 1 give 1e-14, a largest row sum of
  // 1000 gives 1e-11.
  const double tol = 1e-14 * std::max(s, 1.0);

  for (std::size_t l = 0; l < n; ++l) {
    std::size_t p = l;
    double best = mod(A(l, l));
    for (std::size_t i = l + 1; i < n; ++i) {
      double v = mod(A(i, l));
      if (v > best) {
        best = v;
        p = i;
      }
    }
    // A NaN pivot does not satisfy this test, so the elimination goes on and the NaN reaches the
    // solution; callers that care must check the result for finiteness.
    if (best <= tol) return std::nullopt;
    if (p != l) {
      for (std::size_t j = 0; j < n; ++j) std::swap(A(l, j), A(p, j));
      // The right-hand sides are swapped and eliminated along with the matrix, so no permutation
      // has to be stored and only back substitution remains.
      for (std::size_t j = 0; j < nrhs; ++j) std::swap(X(l, j), X(p, j));
    }
    for (std::size_t i = l + 1; i < n; ++i) {
      C128 f = A(i, l) / A(l, l);
      A(i, l) = f;
      for (std::size_t j = l + 1; j < n; ++j) A(i, j) -= f * A(l, j);
      for (std::size_t j = 0; j < nrhs; ++j) X(i, j) -= f * X(l, j);
    }
  }
  for (std::size_t c = 0; c < nrhs; ++c) {
    for (std::size_t i = n; i-- > 0;) {
      C128 acc = X(i, c);
      for (std::size_t j = i + 1; j < n; ++j) acc -= A(i, j) * X(j, c);
      X(i, c) = acc / A(i, i);
    }
  }
  return x;
}

C128 principal_sqrt(C128 z) {
  if (z.im == 0.0) {
    if (!std::signbit(z.re)) return {std::sqrt(z.re), z.im};
    // The sign of the zero picks the side of the cut: (-4, +0) gives 2i and (-4, -0) gives -2i.
    return {0.0, std::copysign(std::sqrt(-z.re), z.im)};
  }
  // On the imaginary axis both parts have equal size: 8i gives t = 2, and (2 + 2i)^2 is 8i.
  if (z.re == 0.0) {
    double t = std::sqrt(std::abs(z.im) / 2.0);
    return {t, std::copysign(t, z.im)};
  }
  double r = std::sqrt(mod(z));
  double half = std::atan2(z.im, z.re) / 2.0;
  return {r * std::cos(half), r * std::sin(half)};
}

Vec<C128> eigenvalues(std::span<const C128> a, std::size_t m) {
  if (a.size() < m * m) internal_failure("eigenvalues: array too short");
  Vec<C128> h(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m * m));
  to_hessenberg(h, m);
  return hessenberg_eigenvalues(h, m);
}

Vec<RitzPair> harmonic_ritz_smallest(std::span<const C128> a, std::span<const C128> b, std::size_t m, std::size_t k) {
  Vec<RitzPair> out;
  if (m == 0 || k == 0) return out;
  if (a.size() < m * m || b.size() < m * m) internal_failure("harmonic_ritz_smallest: arrays too short");
  // X = B^-1 A has the eigenpairs of the pencil.
  auto xs = lu_solve(b, m, a, m);
  if (!xs) return out;
  const Vec<C128>& x = *xs;
  // The eigenvalue routine reduces its own copy, so x is still intact for the inverse iteration
  // below.
  Vec<C128> ev = eigenvalues(x, m);

  // Stable insertion sort by modulus; a NaN comparison counts as equal.
  Vec<std::size_t> order(m);
  Vec<double> key(m);
  for (std::size_t i = 0; i < m; ++i) {
    order[i] = i;
    key[i] = mod(ev[i]);
  }
  for (std::size_t i = 1; i < m; ++i) {
    for (std::size_t j = i; j > 0 && key[order[j - 1]] > key[order[j]]; --j) std::swap(order[j - 1], order[j]);
  }

  double largest = 1.0;
  for (C128 z : x) {
    double v = mod(z);
    if (!std::isnan(v)) largest = std::max(largest, v);
  }
  // The offset grows with the largest entry of X but never falls below 1e-10; a largest entry of
  // 50 gives 5e-9.
  const double delta = 1e-10 * largest;

  // Two steps of shifted inverse iteration per eigenvalue; the shift is moved
  // off theta so that the solve stays regular at an exact eigenvalue.
  const std::size_t want = std::min(k, m);
  Vec<C128> shifted(m * m), start(m, C128(1.0 / std::sqrt(static_cast<double>(m))));
  for (std::size_t t = 0; t < want; ++t) {
    C128 theta = ev[order[t]];
    C128 sigma = theta + C128(delta, delta);
    // The whole matrix is restored for each eigenvalue, because the previous shift is still on its
    // diagonal. Both solves can then share it, as lu_solve factors a copy.
    std::copy(x.begin(), x.end(), shifted.begin());
    for (std::size_t i = 0; i < m; ++i) shifted[i * m + i] -= sigma;
    auto y1 = lu_solve(shifted, m, start, 1);
    if (!y1) continue;
    normalize_if_nonzero(*y1);
    auto y2 = lu_solve(shifted, m, *y1, 1);
    if (!y2) continue;
    normalize_if_nonzero(*y2);
    if (!all_finite(*y2)) continue;
    // The pair keeps theta as the QR iteration found it, not the shifted sigma used for the
    // solves.
    out.push_back(RitzPair{theta, std::move(*y2)});
  }
  return out;
}

}  // namespace tovik::numeric::dense_eig
