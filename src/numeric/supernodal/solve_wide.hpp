#pragma once
// The wide-lane kernels of the supernodal solves, built for AVX-512 alone:
// eight double (sixteen float) lanes, or four (eight) complex values as
// pairs. Included only by the solve kernel files, which choose them through
// the instruction-set switch.

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "numeric/supernodal/solve_lanes.hpp"

namespace tovik::numeric::supernodal {
// Internal linkage: each including file inlines and instantiates as it would
// its own functions.
namespace {

// Wide lanes: eight double (sixteen float) lanes, built for AVX-512 alone and
// chosen at run time. They too multiply and add separately (the build
// never contracts), and lanes are independent right-hand sides, independent
// rows or the four partial sums of independent columns, so every value is
// the same rounded sequence as in the four-lane and scalar forms.

#define TOVIK_SOLVE_WIDE __attribute__((target("avx512f")))

// How many columns ahead the row-tile kernels fetch the panel.
constexpr std::size_t kAhead = 12;

// y[i] -= x[i] s (Sub) or y[i] += x[i] s for i < n; next is the matching
// run of the column read after this one, fetched ahead.
template <class R, bool Sub>
__attribute__((always_inline)) inline void axpy_wide(R* y, const R* x, R s, std::size_t n, const R* next) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  std::size_t i = 0;
  for (; i + 2 * N <= n; i += 2 * N) {
    __builtin_prefetch(next + i, 0, 3);
    __builtin_prefetch(next + i + N, 0, 3);
    const V p0 = TOVIK_LOADW(R, x + i) * s, p1 = TOVIK_LOADW(R, x + i + N) * s;
    if constexpr (Sub) {
      TOVIK_STOREW(R, y + i, TOVIK_LOADW(R, y + i) - p0);
      TOVIK_STOREW(R, y + i + N, TOVIK_LOADW(R, y + i + N) - p1);
    } else {
      TOVIK_STOREW(R, y + i, TOVIK_LOADW(R, y + i) + p0);
      TOVIK_STOREW(R, y + i + N, TOVIK_LOADW(R, y + i + N) + p1);
    }
  }
  for (; i + N <= n; i += N) {
    __builtin_prefetch(next + i, 0, 3);
    const V p = TOVIK_LOADW(R, x + i) * s;
    if constexpr (Sub) {
      TOVIK_STOREW(R, y + i, TOVIK_LOADW(R, y + i) - p);
    } else {
      TOVIK_STOREW(R, y + i, TOVIK_LOADW(R, y + i) + p);
    }
  }
  for (; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

// One forward column block [lo, hi) for one right-hand side in one pass over
// the block's columns: rows of the block get each product subtracted in

// Complex y -= x s (Sub) or y += x s over n values, x the panel run: the
// plain product of each panel value by s.
template <class R, bool Sub>
__attribute__((always_inline)) inline void axpy_wide_c(cplx<R>* y, const cplx<R>* x, cplx<R> s, std::size_t n,
                                                       const cplx<R>* next) {
  using Q = Quad<R>;
  using V = typename Q::v;
  R* yr = reinterpret_cast<R*>(y);
  const R* xr = reinterpret_cast<const R*>(x);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __builtin_prefetch(next + i, 0, 3);
    const V xv = Q::load(xr + 2 * i);
    const V p = xv * s.re + Q::swap_neg(xv) * s.im;
    Q::store(yr + 2 * i, Sub ? Q::load(yr + 2 * i) - p : Q::load(yr + 2 * i) + p);
  }
  for (; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

// axpy_wide of the scalar type T.
template <class T, bool Sub>
__attribute__((always_inline)) inline void axpy_wide_any(T* y, const T* x, T s, std::size_t n, const T* next) {
  if constexpr (is_complex_v<T>) {
    axpy_wide_c<RealOf<T>, Sub>(y, x, s, n, next);
  } else {
    axpy_wide<T, Sub>(y, x, s, n, next);
  }
}

// One forward column block [lo, hi) for one right-hand side in one pass over
// the block's columns: rows of the block get each product subtracted in
// ascending column order, rows hi .. hi+na-1 get their sums from zero in acc.
template <class T>
TOVIK_SOLVE_WIDE void fwd_one_wide(T* B, const T* panel, std::size_t ld, const T* inv, std::size_t ninv, std::size_t lo,
                                   std::size_t hi, T* acc, std::size_t na) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = T{};
  for (std::size_t j = lo; j < hi; ++j) {
    if (j < ninv) B[j] = B[j] * inv[j];
    const T s = B[j];
    const T* col = panel + j * ld;
    axpy_wide_any<T, true>(B + j + 1, col + j + 1, s, hi - j - 1, col + ld + j + 1);
    axpy_wide_any<T, false>(acc, col + hi, s, na, col + ld + hi);
  }
}

// acc[t] = sum over j in [lo, hi) of panel[j ld + row + t] B[j], t < na, from
// zero in ascending j.
template <class T>
TOVIK_SOLVE_WIDE void sums_one_wide(T* acc, std::size_t na, const T* panel, std::size_t ld, std::size_t row, const T* B,
                                    std::size_t lo, std::size_t hi) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = T{};
  for (std::size_t j = lo; j < hi; ++j) {
    const T* col = panel + j * ld + row;
    axpy_wide_any<T, false>(acc, col, B[j], na, col + ld);
  }
}

// out[c] = dot4(panel + (j0 + c) ld + row, v, n) for C columns at once, each
// column's four partial sums in the lanes of its own accumulator.
template <class T, std::size_t C>
TOVIK_SOLVE_WIDE void dot4_cols_wide(T* out, const T* panel, std::size_t ld, std::size_t row, const T* v,
                                     std::size_t n) {
  using D = Dot4Ops<T>;
  using R = RealOf<T>;
  constexpr std::size_t S = D::S;
  typename D::V s[C] = {};
  const T* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = panel + c * ld + row;
  const std::size_t n4 = n & ~std::size_t(3);
  const R* vr = reinterpret_cast<const R*>(v);
  for (std::size_t i = 0; i < n4; i += 4) {
    const typename D::X x = D::prep(D::load(vr + S * i));
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c)
      s[c] = s[c] + D::mul(D::load(reinterpret_cast<const R*>(col[c]) + S * i), x);
  }
  for (std::size_t c = 0; c < C; ++c) {
    T a = D::combine(s[c]);
    for (std::size_t i = n4; i < n; ++i) a = a + col[c][i] * v[i];
    out[c] = a;
  }
}

// The in-block backward solve of [lo, hi) for one right-hand side: for c from
// hi-1 down, upd[c] += dot4(column c below c, B below c), B[c] -= upd[c],
// B[c] *= inv[c]. The next column's run is fetched ahead.
template <class T>
TOVIK_SOLVE_WIDE void back_one_wide(T* B, T* upd, std::size_t lo, std::size_t hi, const T* panel, std::size_t ld,
                                    const T* inv) {
  using D = Dot4Ops<T>;
  using R = RealOf<T>;
  constexpr std::size_t S = D::S;
  for (std::size_t c = hi; c-- > lo;) {
    const T* col = panel + c * ld + c + 1;
    const T* x = B + c + 1;
    const std::size_t n = hi - c - 1;
    const T* next = col - ld - 1;
    const R* cr = reinterpret_cast<const R*>(col);
    const R* xr = reinterpret_cast<const R*>(x);
    typename D::V s = {};
    const std::size_t n4 = n & ~std::size_t(3);
    std::size_t i = 0;
    for (; i < n4; i += 4) {
      if ((i & (D::kFetch - 1)) == 0) __builtin_prefetch(next + i, 0, 3);
      s = s + D::mul(D::load(cr + S * i), D::prep(D::load(xr + S * i)));
    }
    T a = n >= 4 ? D::combine(s) : T{};
    for (; i < n; ++i) a = a + col[i] * x[i];
    upd[c] = upd[c] + a;
    B[c] = B[c] - upd[c];
    if (inv != nullptr) B[c] = B[c] * inv[c];
  }
}

// One backward column block [lo, hi) for one right-hand side, below-block
// sums included: A[j] = dot4(column j's rows hi .. ld-1, B from row hi) for
// every column j of the block, then the in-block solve of back_one_wide. The
// in-block chains wait on their additions and leave the memory system and
// most ports idle, so the below-block sums of the columns still to come are
// formed inside the same loop: C columns at a time, four rows of them per U
// chain steps, each column's sum complete before its own chain finishes. Every
// value is the same rounded sequence as the two steps run one after another.
template <class R, std::size_t C, std::size_t U>
TOVIK_SOLVE_WIDE void back_block_one_wide(R* B, R* A, std::size_t lo, std::size_t hi, const R* panel, std::size_t ld,
                                          const R* inv) {
  using V = typename Lanes<R>::v4;
  const std::size_t m = ld - hi, m4 = m & ~std::size_t(3);
  const R* tail = B + hi;
  // The group in progress covers columns [g0, g0 + C) with rows hi .. hi+gpos-1
  // summed; columns from done on have their sums in A.
  std::size_t done = hi, g0 = hi, gpos = 0;
  bool active = false;
  V S[C];
  const R* gc[C];
  auto next_group = [&] {
    if (done - lo >= C) {
      g0 = done - C;
      gpos = 0;
      for (std::size_t q = 0; q < C; ++q) {
        S[q] = V{};
        gc[q] = panel + (g0 + q) * ld + hi;
      }
      active = true;
    } else {
      // Fewer than C columns left at the block's start: summed on their own.
      for (std::size_t j = lo; j < done; ++j) dot4_cols_wide<R, 1>(A + j, panel + j * ld, ld, hi, tail, m);
      done = lo;
      active = false;
    }
  };
  // The next group's columns are fetched while the current one is summed:
  // step t of a group fetches line t of them (two for double).
  constexpr std::size_t L = 64 / sizeof(R), PF = sizeof(R) == 8 ? 2 : 1;
  auto fetch_next = [&](std::size_t t) {
    if (g0 < lo + C) return;
    const R* base = panel + (g0 - C) * ld + hi;
    for (std::size_t f = 0; f < PF; ++f) {
      const std::size_t line = t * PF + f;
      __builtin_prefetch(base + (line % C) * ld + (line / C) * L, 0, 3);
    }
  };
  auto finish_group = [&] {
    for (; gpos < m4; gpos += 4) {
      fetch_next(gpos / 4);
      const V vv = TOVIK_LOAD4(Lanes<R>, tail + gpos);
#pragma GCC unroll 16
      for (std::size_t q = 0; q < C; ++q) S[q] = S[q] + TOVIK_LOAD4(Lanes<R>, gc[q] + gpos) * vv;
    }
    for (std::size_t q = 0; q < C; ++q) {
      R a = (S[q][0] + S[q][1]) + (S[q][2] + S[q][3]);
      for (std::size_t i = m4; i < m; ++i) a = a + gc[q][i] * tail[i];
      A[g0 + q] = a;
    }
    done = g0;
    active = false;
  };
  if (hi < ld)
    next_group();
  else
    done = lo;
  // The first four values of column c's run, B[c+1 .. c+4]: B[c+1] straight
  // from the register it was formed in, the rest read before it is stored.
  typedef std::conditional_t<sizeof(R) == 8, std::int64_t, std::int32_t> MI;
  typedef MI M __attribute__((vector_size(4 * sizeof(R))));
  V X0 = {};
  for (std::size_t c = hi; c-- > lo;) {
    const R* col = panel + c * ld + c + 1;
    const R* x = B + c + 1;
    const std::size_t n = hi - c - 1;
    const R* next = col - ld - 1;
    const std::size_t n4 = n & ~std::size_t(3);
    const V ahead = hi - c >= 4 ? TOVIK_LOAD4(Lanes<R>, B + c) : V{};
    V s = {};
    std::size_t i = 0;
    if (n4 > 0) {
      __builtin_prefetch(next, 0, 3);
      s = s + TOVIK_LOAD4(Lanes<R>, col) * X0;
      i = 4;
    }
    while (active && n4 - i >= 4 * U) {
      const std::size_t k = std::min((n4 - i) / (4 * U), (m4 - gpos) / 4);
      for (std::size_t t = 0; t < k; ++t) {
#pragma GCC unroll 16
        for (std::size_t u = 0; u < U; ++u) {
          if ((i & (Wide<R>::N - 1)) == 0) __builtin_prefetch(next + i, 0, 3);
          s = s + TOVIK_LOAD4(Lanes<R>, col + i) * TOVIK_LOAD4(Lanes<R>, x + i);
          i += 4;
        }
        fetch_next(gpos / 4);
        const V vv = TOVIK_LOAD4(Lanes<R>, tail + gpos);
#pragma GCC unroll 16
        for (std::size_t q = 0; q < C; ++q) S[q] = S[q] + TOVIK_LOAD4(Lanes<R>, gc[q] + gpos) * vv;
        gpos += 4;
      }
      if (gpos == m4) {
        finish_group();
        if (done > lo) next_group();
      }
    }
    for (; i < n4; i += 4) {
      if ((i & (Wide<R>::N - 1)) == 0) __builtin_prefetch(next + i, 0, 3);
      s = s + TOVIK_LOAD4(Lanes<R>, col + i) * TOVIK_LOAD4(Lanes<R>, x + i);
    }
    R a = n >= 4 ? (s[0] + s[1]) + (s[2] + s[3]) : R(0);
    for (; i < n; ++i) a = a + col[i] * x[i];
    while (done > c) {
      finish_group();
      if (done > lo) next_group();
    }
    A[c] = A[c] + a;
    R bc = B[c] - A[c];
    if (inv != nullptr) bc = bc * inv[c];
    B[c] = bc;
    const V one = {bc};
    X0 = __builtin_shuffle(ahead, one, M{4, 1, 2, 3});
  }
}

// Columns per group of below-block sums, and in-block chain steps per four
// rows of such a group, in back_block_one_wide: about as much as the chains
// leave room for without being slowed.
constexpr std::size_t kFusedCols = 8, kFusedSteps = 8;


// a[c][v] = dot4 of column c (C columns, runs of n values at col[c]) against
// the NV wide vectors of right-hand sides at src (rows nrhs values apart):
// each right-hand side keeps its own four partial sums.
template <class T, std::size_t C, std::size_t NV>
__attribute__((always_inline)) inline void dot4_rhs_body(typename WideOps<T>::V (&a)[C][NV],
                                                         const RealOf<T>* const (&col)[C], const RealOf<T>* src,
                                                         std::size_t nrhs, std::size_t n) {
  using W = WideOps<T>;
  using R = RealOf<T>;
  using V = typename W::V;
  constexpr std::size_t N = Wide<R>::N, S = W::S;
  V s[C][4][NV] = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
#pragma GCC unroll 4
    for (std::size_t t = 0; t < 4; ++t) {
      const R* sv = src + S * (m + t) * nrhs;
      typename W::XP x[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) x[v] = W::prep_pairs(TOVIK_LOADW(R, sv + v * N));
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        const typename W::EP l = W::entry_neg(col[c] + S * (m + t));
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) s[c][t][v] = s[c][t][v] + W::mul(l, x[v]);
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) a[c][v] = (s[c][0][v] + s[c][1][v]) + (s[c][2][v] + s[c][3][v]);
  for (std::size_t m = n4; m < n; ++m) {
    const R* sv = src + S * m * nrhs;
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      const typename W::E l = W::entry(col[c] + S * m);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[c][v] = a[c][v] + W::mul(l, W::prep(TOVIK_LOADW(R, sv + v * N)));
    }
  }
}

// out + c nrhs (C columns j, j+1, ...) = dot4 of column j's run of n values
// at col0 + c ld against the right-hand sides at src, NV wide vectors of them.
template <class T, std::size_t C, std::size_t NV>
TOVIK_SOLVE_WIDE void dot4_rhs_wide(T* out, std::size_t nrhs, const T* col0, std::size_t ld, const T* src,
                                    std::size_t n) {
  using R = RealOf<T>;
  using V = typename WideOps<T>::V;
  constexpr std::size_t N = Wide<R>::N;
  const R* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = reinterpret_cast<const R*>(col0 + c * ld);
  V a[C][NV];
  dot4_rhs_body<T, C, NV>(a, col, reinterpret_cast<const R*>(src), nrhs, n);
  R* o = reinterpret_cast<R*>(out);
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, o + WideOps<T>::S * c * nrhs + v * N, a[c][v]);
}

// The in-block backward solve of [lo, hi) for the NV wide vectors of
// right-hand sides from g0: upd(c) += in-block dot4, x(c) -= upd(c),
// x(c) *= inv[c].
template <class T, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_back_wide(T* x, T* upd, std::size_t nrhs, std::size_t g0, std::size_t lo, std::size_t hi,
                                    const T* panel, std::size_t ld, const T* inv) {
  using W = WideOps<T>;
  using R = RealOf<T>;
  using V = typename W::V;
  constexpr std::size_t N = Wide<R>::N;
  for (std::size_t c = hi; c-- > lo;) {
    const R* col[1] = {reinterpret_cast<const R*>(panel + c * ld + c + 1)};
    V a[1][NV];
    dot4_rhs_body<T, 1, NV>(a, col, reinterpret_cast<const R*>(x + (c + 1) * nrhs + g0), nrhs, hi - c - 1);
    R* u = reinterpret_cast<R*>(upd + c * nrhs + g0);
    R* xc = reinterpret_cast<R*>(x + c * nrhs + g0);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      const V uv = TOVIK_LOADW(R, u + v * N) + a[0][v];
      TOVIK_STOREW(R, u + v * N, uv);
      V xv = TOVIK_LOADW(R, xc + v * N) - uv;
      if (inv != nullptr) xv = W::scale(xv, reinterpret_cast<const R*>(inv + c));
      TOVIK_STOREW(R, xc + v * N, xv);
    }
  }
}

// out(p, .) = sum over q in [j0, j1) of panel(row + p, q) src(q, .) for ROWS
// rows and NV wide vectors of right-hand sides, from zero in ascending q;
// out rows are NV wide vectors apart.
template <class T, std::size_t ROWS, std::size_t NV>
TOVIK_SOLVE_WIDE void tile_wide(T* out, const T* panel, std::size_t ld, std::size_t row, const T* src, std::size_t nrhs,
                                std::size_t j0, std::size_t j1) {
  using W = WideOps<T>;
  using R = RealOf<T>;
  using V = typename W::V;
  constexpr std::size_t N = Wide<R>::N, S = W::S;
  V a[ROWS][NV] = {};
  for (std::size_t q = j0; q < j1; ++q) {
    const R* col = reinterpret_cast<const R*>(panel + q * ld + row);
    const R* sv = reinterpret_cast<const R*>(src + q * nrhs);
    // Columns lie on different pages, beyond the reach of the hardware's
    // stream detection: fetch the tile's run kAhead columns on.
    __builtin_prefetch(col + S * kAhead * ld, 0, 3);
    __builtin_prefetch(col + S * kAhead * ld + S * ROWS - 1, 0, 3);
    typename W::X s[NV];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) s[v] = W::prep(TOVIK_LOADW(R, sv + v * N));
#pragma GCC unroll 16
    for (std::size_t p = 0; p < ROWS; ++p) {
      const typename W::E l = W::entry(col + S * p);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] + W::mul(l, s[v]);
    }
  }
  R* o = reinterpret_cast<R*>(out);
#pragma GCC unroll 16
  for (std::size_t p = 0; p < ROWS; ++p)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, o + (p * NV + v) * N, a[p][v]);
}

// Forward triangle of rows [c0, c1) for the NV wide vectors of right-hand
// sides from g0, rows RB at a time: the per-entry sequence of tri_block.
template <class T, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_wide(T* x, const T* panel, const T* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                               std::size_t g0, std::size_t c0, std::size_t c1) {
  using W = WideOps<T>;
  using R = RealOf<T>;
  using V = typename W::V;
  constexpr std::size_t N = Wide<R>::N, S = W::S;
  auto at = [&](std::size_t row) { return reinterpret_cast<R*>(x + row * nrhs + g0); };
  auto entry = [&](std::size_t k, std::size_t row) { return reinterpret_cast<const R*>(panel + k * ld + row); };
  constexpr std::size_t RB = NV >= 4 ? 2 : 4;
  std::size_t i = c0;
  for (; i + RB <= c1; i += RB) {
    V a[RB][NV];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = TOVIK_LOADW(R, at(i + p) + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const R* col = entry(k, i);
      __builtin_prefetch(col + S * kAhead * ld, 0, 3);
      __builtin_prefetch(col + S * kAhead * ld + S * RB - 1, 0, 3);
      typename W::X s[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) s[v] = W::prep(TOVIK_LOADW(R, at(k) + v * N));
#pragma GCC unroll 4
      for (std::size_t p = 0; p < RB; ++p) {
        const typename W::E l = W::entry(col + S * p);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - W::mul(l, s[v]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p) {
#pragma GCC unroll 4
      for (std::size_t m = 0; m < p; ++m) {
        const typename W::E l = W::entry(entry(i + m, i + p));
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - W::mul(l, W::prep(a[m][v]));
      }
      if (i + p < ninv) {
        const R* d = reinterpret_cast<const R*>(inv + i + p);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = W::scale(a[p][v], d);
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, at(i + p) + v * N, a[p][v]);
  }
  // The last rows one at a time: the same sequence per entry.
  for (; i < c1; ++i) {
    V a[NV];
    for (std::size_t v = 0; v < NV; ++v) a[v] = TOVIK_LOADW(R, at(i) + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const typename W::E l = W::entry(entry(k, i));
      for (std::size_t v = 0; v < NV; ++v) a[v] = a[v] - W::mul(l, W::prep(TOVIK_LOADW(R, at(k) + v * N)));
    }
    if (i < ninv) {
      const R* d = reinterpret_cast<const R*>(inv + i);
      for (std::size_t v = 0; v < NV; ++v) a[v] = W::scale(a[v], d);
    }
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, at(i) + v * N, a[v]);
  }
}

// The backward node kernel for the NV wide vectors of right-hand sides from
// g0: below-row sums in the dot4 order, then the block's products added one
// at a time in ascending row order, one subtraction, the scaling.
template <class T, std::size_t NV>
TOVIK_SOLVE_WIDE void bwd_block_wide(T* x, const T* g, std::size_t nrhs, std::size_t g0, std::size_t w, std::size_t r,
                                     const T* panel, std::size_t ld, const T* inv) {
  using W = WideOps<T>;
  using R = RealOf<T>;
  using V = typename W::V;
  constexpr std::size_t N = Wide<R>::N, S = W::S;
  for (std::size_t i = w; i-- > 0;) {
    const R* col = reinterpret_cast<const R*>(panel + i * ld);
    const R* below[1] = {col + S * w};
    V a[1][NV];
    dot4_rhs_body<T, 1, NV>(a, below, reinterpret_cast<const R*>(g + g0), nrhs, r);
    for (std::size_t l = i + 1; l < w; ++l) {
      const typename W::E e = W::entry(col + S * l);
      const R* xl = reinterpret_cast<const R*>(x + l * nrhs + g0);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[0][v] = a[0][v] + W::mul(e, W::prep(TOVIK_LOADW(R, xl + v * N)));
    }
    R* xi = reinterpret_cast<R*>(x + i * nrhs + g0);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      V xv = TOVIK_LOADW(R, xi + v * N) - a[0][v];
      if (inv != nullptr) xv = W::scale(xv, reinterpret_cast<const R*>(inv + i));
      TOVIK_STOREW(R, xi + v * N, xv);
    }
  }
}

// Runs f(integral_constant<NV>, k0) over the right-hand sides in groups of
// kWideGroup wide vectors, then of one, from the first; returns the first
// right-hand side left for the narrower forms.
template <class T, class F>
__attribute__((always_inline)) inline std::size_t over_wide_groups(std::size_t nrhs, F&& f) {
  constexpr std::size_t H = kWideValues<T>, G = kWideGroup<T>;
  std::size_t k0 = 0;
  for (; k0 + G * H <= nrhs; k0 += G * H) f(std::integral_constant<std::size_t, G>{}, k0);
  for (; k0 + H <= nrhs; k0 += H) f(std::integral_constant<std::size_t, 1>{}, k0);
  return k0;
}

// Wide trailing sums of the backward large-node kernel for columns [j0, j1):
// A(j, k) = dot4 of the column's run of n values from row hi against the
// right-hand sides at tail; returns how many right-hand sides it covered (all
// of them for one).
template <class T>
std::size_t trailing_wide(T* A, const T* panel, std::size_t ld, std::size_t hi, const T* tail, std::size_t nrhs,
                          std::size_t n, std::size_t j0, std::size_t j1) {
  if (nrhs == 1) {
    constexpr std::size_t C = is_complex_v<T> || sizeof(T) == 8 ? 4 : 8;
    std::size_t j = j0;
    for (; j + C <= j1; j += C) dot4_cols_wide<T, C>(A + j, panel + j * ld, ld, hi, tail, n);
    for (; j < j1; ++j) dot4_cols_wide<T, 1>(A + j, panel + j * ld, ld, hi, tail, n);
    return 1;
  }
  return over_wide_groups<T>(nrhs, [&](auto nv, std::size_t k0) {
    // Two columns share the loads of the right-hand sides where the
    // registers hold both.
    constexpr std::size_t NV = decltype(nv)::value, C = NV >= 4 ? 1 : 2;
    std::size_t j = j0;
    for (; j + C <= j1; j += C)
      dot4_rhs_wide<T, C, NV>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
    for (; j < j1; ++j) dot4_rhs_wide<T, 1, NV>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
  });
}

}  // namespace
}  // namespace tovik::numeric::supernodal
