#pragma once
// The portable forms of the supernodal solve kernels and the dispatch that
// picks the wide, four-lane or portable form for a call. Included only by the
// solve kernel files.

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "isa.hpp"
#include "numeric/supernodal/solve.hpp"
#include "numeric/supernodal/solve_four_lane.hpp"
#include "numeric/supernodal/solve_wide.hpp"

namespace tovik::numeric::supernodal {
// Internal linkage: each including file inlines and instantiates as it would
// its own functions.
namespace {

// Calls f(integral_constant<N>) for a count n of 1 .. Max, nothing otherwise.
template <std::size_t Max, class F>
void with_count(std::size_t n, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((n == I + 1 && (f(std::integral_constant<std::size_t, I + 1>{}), true)) || ...);
  }(std::make_index_sequence<Max>{});
}

// Calls f(integral_constant<W>) for a group width 1..4.
template <class F>
void with_width(std::size_t w, F&& f) {
  with_count<4>(w, f);
}

// The wide lanes run where the instruction-set switch allows AVX-512.
inline bool use_wide() { return isa::at_least(isa::Level::Avx512); }

template <Scalar T, bool Sub>
inline void axpy(T* y, const T* x, T s, std::size_t n) {
  if (n >= 8) {
    if constexpr (is_complex_v<T>) {
      return isa::by_avx2<axpy_cplx<RealOf<T>, Sub>>(y, x, s, n);
    } else {
      return isa::by_avx2<axpy_lanes<T, Sub>>(y, x, s, n);
    }
  }
  for (std::size_t i = 0; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

// Forward triangle of rows [c0, c1), right-hand sides g0 .. g0+W-1.
template <Scalar T, std::size_t W, std::size_t IB>
inline void tri_block(T* x, const T* panel, const T* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                      std::size_t g0, std::size_t c0, std::size_t i, std::size_t ib) {
  const std::size_t rb = IB == 0 ? ib : IB;
  T acc[4][W];
  for (std::size_t p = 0; p < rb; ++p)
    for (std::size_t q = 0; q < W; ++q) acc[p][q] = x[(i + p) * nrhs + g0 + q];
  for (std::size_t k = c0; k < i; ++k) {
    const T* col = panel + k * ld + i;
    const T* xk = x + k * nrhs + g0;
    T xv[W];
    for (std::size_t q = 0; q < W; ++q) xv[q] = xk[q];
    for (std::size_t p = 0; p < rb; ++p) {
      const T l = col[p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] - l * xv[q];
    }
  }
  for (std::size_t p = 0; p < rb; ++p) {
    for (std::size_t m = 0; m < p; ++m) {
      const T l = panel[(i + m) * ld + i + p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] - l * acc[m][q];
    }
    if (i + p < ninv) {
      const T d = inv[i + p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] * d;
    }
  }
  for (std::size_t p = 0; p < rb; ++p)
    for (std::size_t q = 0; q < W; ++q) x[(i + p) * nrhs + g0 + q] = acc[p][q];
}

template <Scalar T, std::size_t W>
void tri_group(T* x, const T* panel, const T* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs, std::size_t g0,
               std::size_t c0, std::size_t c1) {
  if constexpr (W == 4 && !is_complex_v<T>) {
    isa::by_avx2<tri_group4<T>>(x, panel, inv, ninv, ld, nrhs, g0, c0, c1);
    return;
  }
  for (std::size_t i = c0; i < c1; i += 4) {
    const std::size_t ib = std::min<std::size_t>(4, c1 - i);
    if (ib == 4) {
      tri_block<T, W, 4>(x, panel, inv, ninv, ld, nrhs, g0, c0, i, 4);
    } else {
      tri_block<T, W, 0>(x, panel, inv, ninv, ld, nrhs, g0, c0, i, ib);
    }
  }
}

template <Scalar T>
void tri_group_any(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
                   std::size_t g, std::size_t c0, std::size_t c1) {
  const std::size_t g0 = 4 * g;
  with_width(std::min<std::size_t>(4, nrhs - g0), [&](auto w) {
    tri_group<T, decltype(w)::value>(x.data(), panel.data(), inv.data(), inv.size(), ld, nrhs, g0, c0, c1);
  });
}

// acc[p][k] = sum over q in [j0, j1) of panel[q ld + row + p] src[q nrhs + k0 + k],
// from zero in ascending q.
template <Scalar T, std::size_t RB, std::size_t KW>
inline void tile_sum(T (&acc)[RB][KW], const T* panel, std::size_t ld, std::size_t row, const T* src, std::size_t nrhs,
                     std::size_t k0, std::size_t j0, std::size_t j1) {
  for (std::size_t p = 0; p < RB; ++p)
    for (std::size_t k = 0; k < KW; ++k) acc[p][k] = T{};
  for (std::size_t q = j0; q < j1; ++q) {
    const T* col = panel + q * ld + row;
    const T* sv = src + q * nrhs + k0;
    T s[KW];
    for (std::size_t k = 0; k < KW; ++k) s[k] = sv[k];
#pragma GCC unroll 8
    for (std::size_t p = 0; p < RB; ++p) {
      const T l = col[p];
#pragma GCC unroll 4
      for (std::size_t k = 0; k < KW; ++k) acc[p][k] = acc[p][k] + l * s[k];
    }
  }
}

// Runs sink(row, acc) for every row of [row0, row0 + m) and every group of
// right-hand sides, acc holding that row's sums (tiles of 4 rows, 8 for one
// right-hand side, then single rows).
template <Scalar T, std::size_t NV, std::size_t ROWS, class Sink>
void rows_wide(std::size_t m, const T* panel, std::size_t ld, std::size_t row0, const T* src, std::size_t nrhs,
               std::size_t j0, std::size_t j1, std::size_t k0, Sink& sink) {
  constexpr std::size_t K = NV * kWideValues<T>;
  alignas(64) unsigned char out_bytes[ROWS * K * sizeof(T)];  // uninitialised: written by each tile
  T* out = reinterpret_cast<T*>(out_bytes);
  auto tile = [&](auto rows, std::size_t t) {
    constexpr std::size_t RB = decltype(rows)::value;
    tile_wide<T, RB, NV>(out, panel, ld, row0 + t, src + k0, nrhs, j0, j1);
    for (std::size_t p = 0; p < RB; ++p) sink(t + p, k0, out + p * K, K);
  };
  std::size_t t = 0;
  for (; t + ROWS <= m; t += ROWS) tile(std::integral_constant<std::size_t, ROWS>{}, t);
  if constexpr (ROWS > 6) {
    if (t + 6 <= m) {
      tile(std::integral_constant<std::size_t, 6>{}, t);
      t += 6;
    }
  }
  with_count<5>(m - t, [&](auto rows) { tile(rows, t); });
}

template <Scalar T, class Sink>
void tiles(std::size_t m, const T* panel, std::size_t ld, std::size_t row0, const T* src, std::size_t nrhs,
           std::size_t j0, std::size_t j1, Sink&& sink) {
  std::size_t kstart = 0;
  // Wide tiles held in registers across the columns: six rows by sixteen
  // doubles (32 floats, 16 complex floats) or three rows by sixteen complex
  // doubles; then rows by one wide vector.
  if (use_wide()) {
    constexpr std::size_t H = kWideValues<T>;
    if constexpr (is_complex_v<T> && sizeof(RealOf<T>) == 8) {
      for (; kstart + 4 * H <= nrhs; kstart += 4 * H)
        rows_wide<T, 4, 3>(m, panel, ld, row0, src, nrhs, j0, j1, kstart, sink);
    } else {
      for (; kstart + 2 * H <= nrhs; kstart += 2 * H)
        rows_wide<T, 2, 6>(m, panel, ld, row0, src, nrhs, j0, j1, kstart, sink);
    }
    for (; kstart + H <= nrhs; kstart += H)
      rows_wide<T, 1, is_complex_v<T> ? 8 : 12>(m, panel, ld, row0, src, nrhs, j0, j1, kstart, sink);
  }
  for (std::size_t k0 = kstart; k0 < nrhs; k0 += 4) {
    with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
      constexpr std::size_t KW = decltype(kw)::value;
      constexpr std::size_t RB = KW == 1 ? 8 : 4;
      if constexpr (KW == 1) {
        T acc[128];
        for (std::size_t t0 = 0; t0 < m; t0 += 128) {
          const std::size_t len = std::min<std::size_t>(128, m - t0);
          if constexpr (is_complex_v<T>) {
            isa::by_avx2<stream_sum_cplx<RealOf<T>>>(acc, len, panel, ld, row0 + t0, src + k0, nrhs, j0, j1);
          } else {
            isa::by_avx2<stream_sum<T>>(acc, len, panel, ld, row0 + t0, src + k0, nrhs, j0, j1);
          }
          for (std::size_t t = 0; t < len; ++t) sink(t0 + t, k0, acc + t, 1);
        }
        return;
      }
      std::size_t t = 0;
      if constexpr (!is_complex_v<T> && KW == 4) {
        for (; t + 8 <= m; t += 8) {
          T acc[32];
          isa::by_avx2<tile8x4<T>>(acc, panel, ld, row0 + t, src + k0, nrhs, j0, j1);
          for (std::size_t p = 0; p < 8; ++p) sink(t + p, k0, acc + 4 * p, 4);
        }
      }
      for (; t + RB <= m; t += RB) {
        T acc[RB][KW];
        tile_sum<T, RB, KW>(acc, panel, ld, row0 + t, src, nrhs, k0, j0, j1);
        for (std::size_t p = 0; p < RB; ++p) sink(t + p, k0, acc[p], KW);
      }
      for (; t < m; ++t) {
        T acc[1][KW];
        tile_sum<T, 1, KW>(acc, panel, ld, row0 + t, src, nrhs, k0, j0, j1);
        sink(t, k0, acc[0], KW);
      }
    });
  }
}

// out[k] = sum over m < n of col[m] src[m nrhs + k], in the order of dot4.
template <Scalar T, std::size_t KW>
inline void dot4_group(T (&out)[KW], const T* col, const T* src, std::size_t nrhs, std::size_t n) {
  if constexpr (KW == 4 && !is_complex_v<T>) {
    isa::by_avx2<dot4_group4<T>>(out, col, src, nrhs, n);
    return;
  }
  T s[4][KW];
  for (std::size_t t = 0; t < 4; ++t)
    for (std::size_t k = 0; k < KW; ++k) s[t][k] = T{};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
    for (std::size_t t = 0; t < 4; ++t) {
      const T l = col[m + t];
      const T* sv = src + (m + t) * nrhs;
      for (std::size_t k = 0; k < KW; ++k) s[t][k] = s[t][k] + l * sv[k];
    }
  }
  for (std::size_t k = 0; k < KW; ++k) out[k] = (s[0][k] + s[1][k]) + (s[2][k] + s[3][k]);
  for (std::size_t m = n4; m < n; ++m) {
    const T l = col[m];
    const T* sv = src + m * nrhs;
    for (std::size_t k = 0; k < KW; ++k) out[k] = out[k] + l * sv[k];
  }
}

// Backward triangle of block [lo, hi) for right-hand sides g0 .. g0+W-1:
// upd(c) += in-block dot, x(c) -= upd(c), x(c) *= inv[c].
template <Scalar T, std::size_t W>
void tri_back_group(T* x, T* upd, std::size_t nrhs, std::size_t g0, std::size_t lo, std::size_t hi, const T* panel,
                    std::size_t ld, const T* inv) {
  for (std::size_t c = hi; c-- > lo;) {
    T a[W];
    dot4_group<T, W>(a, panel + c * ld + c + 1, x + (c + 1) * nrhs + g0, nrhs, hi - c - 1);
    T* u = upd + c * nrhs + g0;
    T* xc = x + c * nrhs + g0;
    for (std::size_t k = 0; k < W; ++k) {
      u[k] = u[k] + a[k];
      xc[k] = xc[k] - u[k];
    }
    if (inv != nullptr)
      for (std::size_t k = 0; k < W; ++k) xc[k] = xc[k] * inv[c];
  }
}

template <Scalar T>
void tri_back_group_any(T* x, T* upd, std::size_t nrhs, std::size_t g, std::size_t lo, std::size_t hi, const T* panel,
                        std::size_t ld, const T* inv) {
  const std::size_t g0 = 4 * g;
  with_width(std::min<std::size_t>(4, nrhs - g0),
             [&](auto w) { tri_back_group<T, decltype(w)::value>(x, upd, nrhs, g0, lo, hi, panel, ld, inv); });
}

template <Scalar T>
inline T dot4_fast(const T* u, const T* v, std::size_t n) {
  if constexpr (is_complex_v<T>) {
    return isa::by_avx2<dot4_cplx<RealOf<T>>>(u, v, n);
  } else {
    return isa::by_avx2<dot4_lanes<T>>(u, v, n);
  }
}

std::size_t groups_of(std::size_t nrhs) { return nrhs / 4 + (nrhs % 4 != 0 ? 1 : 0); }

// One forward column block [lo, hi) for one right-hand side in one pass over
// the block's columns: rows of the block get each product subtracted in
// ascending column order (scaled by inv where j < ninv), rows hi .. hi+na-1
// get their sums from zero in acc.
template <Scalar T>
void fwd_columns(T* B, const T* panel, std::size_t ld, const T* inv, std::size_t ninv, std::size_t lo, std::size_t hi,
                 T* acc, std::size_t na) {
  if (use_wide()) return fwd_one_wide<T>(B, panel, ld, inv, ninv, lo, hi, acc, na);
  for (std::size_t t = 0; t < na; ++t) acc[t] = T{};
  for (std::size_t j = lo; j < hi; ++j) {
    if (j < ninv) B[j] = B[j] * inv[j];
    const T* col = panel + j * ld;
    axpy<T, true>(B + j + 1, col + j + 1, B[j], hi - j - 1);
    axpy<T, false>(acc, col + hi, B[j], na);
  }
}

// acc[t] = sum over j in [lo, hi) of panel[j ld + row + t] B[j], t < na, from
// zero in ascending j.
template <Scalar T>
void column_sums(T* acc, std::size_t na, const T* panel, std::size_t ld, std::size_t row, const T* B, std::size_t lo,
                 std::size_t hi) {
  if (use_wide()) return sums_one_wide<T>(acc, na, panel, ld, row, B, lo, hi);
  for (std::size_t t = 0; t < na; ++t) acc[t] = T{};
  for (std::size_t j = lo; j < hi; ++j) axpy<T, false>(acc, panel + j * ld + row, B[j], na);
}

// One forward column block [lo, hi) of the large-node kernel for one
// right-hand side in a single pass over the block's columns: the block's own
// rows take each product in ascending column order, the rows after it their
// sums from zero in ascending column order, subtracted once (the rows past
// the first stretch of kRun in further passes of long runs).
template <Scalar T>
void fwd_one_block(T* B, const T* panel, std::size_t ld, std::span<const T> inv, std::size_t lo, std::size_t hi) {
  constexpr std::size_t kRun = 16384 / sizeof(T);
  alignas(64) unsigned char acc_bytes[kRun * sizeof(T)];  // uninitialised: zeroed by the pass
  T* acc = reinterpret_cast<T*>(acc_bytes);
  const std::size_t na0 = std::min(kRun, ld - hi);
  fwd_columns<T>(B, panel, ld, inv.data(), inv.size(), lo, hi, acc, na0);
  for (std::size_t t = 0; t < na0; ++t) B[hi + t] = B[hi + t] - acc[t];
  for (std::size_t row = hi + na0; row < ld; row += kRun) {
    const std::size_t na = std::min(kRun, ld - row);
    column_sums<T>(acc, na, panel, ld, row, B, lo, hi);
    for (std::size_t t = 0; t < na; ++t) B[row + t] = B[row + t] - acc[t];
  }
}

}  // namespace
}  // namespace tovik::numeric::supernodal
