#pragma once
// Small kernels the Krylov methods share: norms and inner products in their
// fixed summation order, exact zero tests, the well-conditioned leading
// dimension of a triangular factor, and the chunked block projection and
// subtraction of block GMRES with the choice of a dedicated worker pool.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <memory>
#include <span>
#include <stdexcept>

#include "memory.hpp"
#include "numeric/settings.hpp"
#include "parallel/pool.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov {

namespace detail {

// A broken caller contract (short buffer, bad count): a programming error,
// stopped before any access outside the buffers.
inline void require(bool ok, const char* what) {
  if (!ok) internal_failure(what);
}

using memory::mul_fits;

}  // namespace detail

// Sum of squared moduli in double, each part widened first, added in index
// order from -0.0. No scaling: it under- and overflows with the data.
template <Scalar T>
double sum_sq(std::span<const T> v) {
  double s = -0.0;
  for (const T& x : v) {
    if constexpr (is_complex_v<T>) {
      const double re = x.re, im = x.im;
      s += re * re + im * im;
    } else {
      const double d = x;
      s += d * d;
    }
  }
  return s;
}

// The Euclidean norm in double. It is sqrt(sum_sq(v)) whenever that sum is
// finite and far enough above the underflow limit that no term lost weight;
// otherwise the parts are scaled by the power of two of the largest one
// first, so tiny and huge vectors get their true norm (NaN stays NaN).
template <Scalar T>
double norm2(std::span<const T> v) {
  const double s = sum_sq(v);
  if (s >= 0x1p-968 && s <= 0x1.fffffffffffffp+1023) return std::sqrt(s);
  if (std::isnan(s)) return s;
  double largest = 0.0;
  for (const T& x : v) largest = std::max({largest, std::abs(double(real(x))), std::abs(double(imag(x)))});
  if (largest == 0.0 || !std::isfinite(largest)) return largest;
  const int e = std::ilogb(largest);
  double t = -0.0;
  for (const T& x : v) {
    const double re = std::ldexp(double(real(x)), -e), im = std::ldexp(double(imag(x)), -e);
    t += re * re + im * im;
  }
  return std::ldexp(std::sqrt(t), e);
}

// The power of two 2^e that brings a right-hand side of norm `norm` to
// [1, 2) when that norm lies outside [2^-L, 2^L], L a quarter of T's exponent
// range, so that the squares and bilinear forms of the recurrences neither
// under- nor overflow; 0 (no scaling) inside that range, for zero and for a
// norm that is not finite. The methods are invariant under power-of-two
// scaling while nothing under- or overflows, so scaling changes no bit there.
template <Scalar T>
int rhs_exponent(double norm) {
  constexpr int limit = std::numeric_limits<RealOf<T>>::max_exponent / 4;
  if (!(norm > 0.0) || !std::isfinite(norm)) return 0;
  const int e = std::ilogb(norm);
  return e < -limit || e > limit ? e : 0;
}

// v *= 2^e part by part, exact unless a part leaves T's range.
template <Scalar T>
void scale_pow2(std::span<T> v, int e) {
  if (e == 0) return;
  for (T& x : v) {
    if constexpr (is_complex_v<T>)
      x = T(std::ldexp(x.re, e), std::ldexp(x.im, e));
    else
      x = std::ldexp(x, e);
  }
}

// sum conj(v_k) w_k in T's own arithmetic, from zero, in index order.
template <Scalar T>
T dot_conj(std::span<const T> v, std::span<const T> w) {
  T s = zero<T>();
  for (std::size_t k = 0; k < v.size(); ++k) s = s + conj(v[k]) * w[k];
  return s;
}

// The unconjugated bilinear form u^T v, from zero, in index order.
template <Scalar T>
T dot_plain(std::span<const T> u, std::span<const T> v) {
  T s = zero<T>();
  for (std::size_t k = 0; k < u.size(); ++k) s = s + u[k] * v[k];
  return s;
}

// The number of leading diagonal entries of a triangular factor that count
// as well conditioned: the scan stops at the first entry whose modulus is at
// or below 2^-52 times the largest (a NaN entry counts). `modulus_at(i)` is
// the double modulus of diagonal entry i, i < k.
template <class ModulusAt>
std::size_t well_conditioned_dim_by(std::size_t k, ModulusAt&& modulus_at) {
  if (k == 0) return 0;
  double largest = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double v = modulus_at(i);
    if (v > largest) largest = v;
  }
  const double tau = largest * 2.220446049250313e-16;
  for (std::size_t i = 0; i < k; ++i)
    if (tau >= modulus_at(i)) return i;
  return k;
}

// The same for a factor held as a list of rows: entry i of row i. At least k
// rows, row i holding at least i + 1 entries (checked).
template <Scalar T>
std::size_t well_conditioned_dim(std::span<const Vec<T>> rows, std::size_t k) {
  detail::require(rows.size() >= k, "well_conditioned_dim: fewer rows than k");
  for (std::size_t i = 0; i < k; ++i) detail::require(rows[i].size() > i, "well_conditioned_dim: short row");
  return well_conditioned_dim_by(k, [&](std::size_t i) { return modulus(rows[i][i]); });
}

// Projection of each column j of the n x p block W on its own k basis
// vectors: C(i, j) = sum_r conj(V_i(r, j)) W(r, j), C(i, j) at i*p + j, with
// V_i(r, j) at (i*p + j)*n + r. Rows are cut into chunks of `chunk` (>= 1)
// rows summed in parallel into scratch slots of k*p values (scratch holds at
// least k*p*ceil(n/chunk)), then the slots are added in chunk order on the
// calling thread, so C does not depend on the thread count.
template <Scalar T>
void block_project(std::span<const T> V, std::span<const T> W, std::size_t k, std::size_t p, std::size_t n,
                   std::size_t chunk, std::span<T> C, std::span<T> scratch);

// W(r, j) -= V_i(r, j) C(i, j) for i = 0..k-1 in order, skipping coefficients
// that are exactly zero; column by column, each column's row chunks in parallel.
// W must not overlap V.
template <Scalar T>
void block_subtract(std::span<const T> V, std::span<T> W, std::span<const T> C, std::size_t k, std::size_t p,
                    std::size_t n, std::size_t chunk);

// block_subtract(V, W, C, ...) followed by block_project(V, W, ..., C2,
// scratch) of the updated W, with the same values, in one sweep: each row
// chunk of a column is projected right after its subtraction, so the basis
// is read from memory once for both. C2 and scratch as for block_project.
template <Scalar T>
void block_subtract_project(std::span<const T> V, std::span<T> W, std::span<const T> C, std::size_t k, std::size_t p,
                            std::size_t n, std::size_t chunk, std::span<T> C2, std::span<T> scratch);

// block_project(V, W, ..., C, scratch) followed by block_subtract_project(V,
// W, C, ..., C2, scratch), with the same values. With at least as many
// columns as workers, each column runs both on one worker, so its basis is
// read from memory once and from cache the second time.
template <Scalar T>
void block_project_twice(std::span<const T> V, std::span<T> W, std::size_t k, std::size_t p, std::size_t n,
                         std::size_t chunk, std::span<T> C, std::span<T> C2, std::span<T> scratch);

// A dedicated pool for a Krylov solve: none for the ambient policy; else the
// policy's count (Count n, or Auto's cap unchanged; 0 = every available core),
// taken from the calling thread's cache of scoped pools. A pool that cannot
// be built is no pool.
std::shared_ptr<parallel::Pool> solve_thread_pool(settings::Threads threads);

}  // namespace tovik::numeric::krylov
