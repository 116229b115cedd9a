// The arithmetic of the supernodal solves: dense triangular row kernels, the
// per-node kernels for one and several right-hand sides, the large-node
// kernels with their tiles and split forms, and the diagonal solve.
//
// Every value is formed by a fixed sequence of rounded products and sums:
// ascending column order in forward sums, the four-partial-sum order of dot4
// in backward sums. Grouping right-hand sides by four or rows by four only
// decides which independent entries are formed side by side.

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>
#include <type_traits>

#include "numeric/supernodal/solve.hpp"
#include "parallel/parallel.hpp"

// Vector values only pass between functions of this file that are inlined
// into each other, so the vector calling convention never matters here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tovik::numeric::supernodal {

namespace {

// Calls f(integral_constant<W>) for a group width 1..4.
template <class F>
void with_width(std::size_t w, F&& f) {
  switch (w) {
    case 4:
      f(std::integral_constant<std::size_t, 4>{});
      break;
    case 3:
      f(std::integral_constant<std::size_t, 3>{});
      break;
    case 2:
      f(std::integral_constant<std::size_t, 2>{});
      break;
    default:
      f(std::integral_constant<std::size_t, 1>{});
      break;
  }
}

// Real types get hand-written four-lane paths, built for AVX2 and for the
// baseline and chosen at run time. Lane operations are the same rounded
// products and sums in the same order as the scalar forms, so both builds
// and the scalar code give identical bits.
#define TOVIK_SOLVE_SIMD __attribute__((target_clones("avx2", "default")))

// Four lanes of R; the unaligned, aliasing twin is how lanes are read and
// written in place.
template <class R>
struct Lanes {
  typedef R v4 __attribute__((vector_size(4 * sizeof(R))));
  typedef R v4u __attribute__((vector_size(4 * sizeof(R)), aligned(sizeof(R)), may_alias));
};
#define TOVIK_LOAD4(L, p) (*reinterpret_cast<const typename L::v4u*>(p))
#define TOVIK_STORE4(L, p, v) (*reinterpret_cast<typename L::v4u*>(p) = (v))

// ---------------------------------------------------------------------------
// Wide lanes: eight double (sixteen float) lanes, built for AVX-512 alone and
// chosen once at run time. They too multiply and add separately (the build
// never contracts), and lanes are independent right-hand sides, independent
// rows or the four partial sums of independent columns, so every value is
// the same rounded sequence as in the four-lane and scalar forms.

#define TOVIK_SOLVE_WIDE __attribute__((target("avx512f")))

// How many columns ahead the row-tile kernels fetch the panel.
constexpr std::size_t kAhead = 12;

template <class R>
struct Wide {
  static constexpr std::size_t N = 64 / sizeof(R);
  typedef R v __attribute__((vector_size(64)));
  typedef R vu __attribute__((vector_size(64), aligned(sizeof(R)), may_alias));
};
#define TOVIK_LOADW(R, p) (*reinterpret_cast<const typename Wide<R>::vu*>(p))
#define TOVIK_STOREW(R, p, v) (*reinterpret_cast<typename Wide<R>::vu*>(p) = (v))

int detected_isa() {
  // Also runs from static initialisation, possibly before the runtime's own.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? 1 : 0;
}
std::atomic<int> wide_isa{detected_isa()};

inline bool use_wide() { return wide_isa.load(std::memory_order_relaxed) == 1; }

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
// ascending column order, rows hi .. hi+na-1 get their sums from zero in acc.
template <class R>
TOVIK_SOLVE_WIDE void fwd_one_wide(R* B, const R* panel, std::size_t ld, const R* inv, std::size_t ninv, std::size_t lo,
                                   std::size_t hi, R* acc, std::size_t na) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = R(0);
  for (std::size_t j = lo; j < hi; ++j) {
    if (j < ninv) B[j] = B[j] * inv[j];
    const R s = B[j];
    const R* col = panel + j * ld;
    axpy_wide<R, true>(B + j + 1, col + j + 1, s, hi - j - 1, col + ld + j + 1);
    axpy_wide<R, false>(acc, col + hi, s, na, col + ld + hi);
  }
}

// acc[t] = sum over j in [lo, hi) of panel[j ld + row + t] B[j], t < na, from
// zero in ascending j.
template <class R>
TOVIK_SOLVE_WIDE void sums_one_wide(R* acc, std::size_t na, const R* panel, std::size_t ld, std::size_t row, const R* B,
                                    std::size_t lo, std::size_t hi) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = R(0);
  for (std::size_t j = lo; j < hi; ++j) {
    const R* col = panel + j * ld + row;
    axpy_wide<R, false>(acc, col, B[j], na, col + ld);
  }
}

// out[c] = dot4(panel + (j0 + c) ld + row, v, n) for C columns at once, each
// column's four partial sums as the four lanes of its own accumulator.
template <class R, std::size_t C>
TOVIK_SOLVE_WIDE void dot4_cols_wide(R* out, const R* panel, std::size_t ld, std::size_t row, const R* v,
                                     std::size_t n) {
  using V = typename Lanes<R>::v4;
  V s[C] = {};
  const R* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = panel + c * ld + row;
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) {
    const V vv = TOVIK_LOAD4(Lanes<R>, v + i);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c) s[c] = s[c] + TOVIK_LOAD4(Lanes<R>, col[c] + i) * vv;
  }
  for (std::size_t c = 0; c < C; ++c) {
    R a = (s[c][0] + s[c][1]) + (s[c][2] + s[c][3]);
    for (std::size_t i = n4; i < n; ++i) a = a + col[c][i] * v[i];
    out[c] = a;
  }
}

// The in-block backward solve of [lo, hi) for one right-hand side: for c from
// hi-1 down, upd[c] += dot4(column c below c, B below c), B[c] -= upd[c],
// B[c] *= inv[c]. The next column's run is fetched ahead.
template <class R>
TOVIK_SOLVE_WIDE void back_one_wide(R* B, R* upd, std::size_t lo, std::size_t hi, const R* panel, std::size_t ld,
                                    const R* inv) {
  using V = typename Lanes<R>::v4;
  for (std::size_t c = hi; c-- > lo;) {
    const R* col = panel + c * ld + c + 1;
    const R* x = B + c + 1;
    const std::size_t n = hi - c - 1;
    const R* next = col - ld - 1;
    V s = {};
    const std::size_t n4 = n & ~std::size_t(3);
    std::size_t i = 0;
    for (; i < n4; i += 4) {
      if ((i & (Wide<R>::N - 1)) == 0) __builtin_prefetch(next + i, 0, 3);
      s = s + TOVIK_LOAD4(Lanes<R>, col + i) * TOVIK_LOAD4(Lanes<R>, x + i);
    }
    R a = n >= 4 ? (s[0] + s[1]) + (s[2] + s[3]) : R(0);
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

// a[c][v] = dot4 of column c (C columns) against the NV wide vectors of
// right-hand sides at src (rows nrhs apart): each right-hand side keeps its
// own four partial sums.
template <class R, std::size_t C, std::size_t NV>
__attribute__((always_inline)) inline void dot4_rhs_body(typename Wide<R>::v (&a)[C][NV], const R* const (&col)[C],
                                                         const R* src, std::size_t nrhs, std::size_t n) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  V s[C][4][NV] = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
#pragma GCC unroll 4
    for (std::size_t t = 0; t < 4; ++t) {
      const R* sv = src + (m + t) * nrhs;
      V x[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) x[v] = TOVIK_LOADW(R, sv + v * N);
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        const R l = col[c][m + t];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) s[c][t][v] = s[c][t][v] + l * x[v];
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) a[c][v] = (s[c][0][v] + s[c][1][v]) + (s[c][2][v] + s[c][3][v]);
  for (std::size_t m = n4; m < n; ++m) {
    const R* sv = src + m * nrhs;
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      const R l = col[c][m];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[c][v] = a[c][v] + l * TOVIK_LOADW(R, sv + v * N);
    }
  }
}

// out + c nrhs (C columns j, j+1, ...) = dot4 of column j's run of n values
// at col[c] against the right-hand sides at src, NV wide vectors of them.
template <class R, std::size_t C, std::size_t NV>
TOVIK_SOLVE_WIDE void dot4_rhs_wide(R* out, std::size_t nrhs, const R* col0, std::size_t ld, const R* src,
                                    std::size_t n) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  const R* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = col0 + c * ld;
  V a[C][NV];
  dot4_rhs_body<R, C, NV>(a, col, src, nrhs, n);
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, out + c * nrhs + v * N, a[c][v]);
}

// The in-block backward solve of [lo, hi) for the NV wide vectors of
// right-hand sides from g0: upd(c) += in-block dot4, x(c) -= upd(c),
// x(c) *= inv[c].
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_back_wide(R* x, R* upd, std::size_t nrhs, std::size_t g0, std::size_t lo, std::size_t hi,
                                    const R* panel, std::size_t ld, const R* inv) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  for (std::size_t c = hi; c-- > lo;) {
    const R* col[1] = {panel + c * ld + c + 1};
    V a[1][NV];
    dot4_rhs_body<R, 1, NV>(a, col, x + (c + 1) * nrhs + g0, nrhs, hi - c - 1);
    R* u = upd + c * nrhs + g0;
    R* xc = x + c * nrhs + g0;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      const V uv = TOVIK_LOADW(R, u + v * N) + a[0][v];
      TOVIK_STOREW(R, u + v * N, uv);
      V xv = TOVIK_LOADW(R, xc + v * N) - uv;
      if (inv != nullptr) xv = xv * inv[c];
      TOVIK_STOREW(R, xc + v * N, xv);
    }
  }
}

// out(p, .) = sum over q in [j0, j1) of panel[q ld + row + p] src(q, .) for
// ROWS rows and NV wide vectors of right-hand sides, from zero in ascending q;
// out rows are NV N values apart.
template <class R, std::size_t ROWS, std::size_t NV>
TOVIK_SOLVE_WIDE void tile_wide(R* out, const R* panel, std::size_t ld, std::size_t row, const R* src, std::size_t nrhs,
                                std::size_t j0, std::size_t j1) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  V a[ROWS][NV] = {};
  for (std::size_t q = j0; q < j1; ++q) {
    const R* col = panel + q * ld + row;
    const R* sv = src + q * nrhs;
    // Columns lie on different pages, beyond the reach of the hardware's
    // stream detection: fetch the tile's run kAhead columns on.
    __builtin_prefetch(col + kAhead * ld, 0, 3);
    __builtin_prefetch(col + kAhead * ld + ROWS - 1, 0, 3);
    V s[NV];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) s[v] = TOVIK_LOADW(R, sv + v * N);
#pragma GCC unroll 16
    for (std::size_t p = 0; p < ROWS; ++p) {
      const R l = col[p];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] + l * s[v];
    }
  }
#pragma GCC unroll 16
  for (std::size_t p = 0; p < ROWS; ++p)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, out + (p * NV + v) * N, a[p][v]);
}

// Complex values in wide lanes, (re, im) pairs: s times the panel entry
// (lr, li) is s lr + swap_neg(s) li, where swap_neg(s) holds (-im, re). Its
// lanes are (re lr - im li, im lr + re li): the four rounded products, one
// difference and one sum of the plain complex product (the negation is exact).
template <class R>
__attribute__((always_inline)) inline typename Wide<R>::v swap_neg(typename Wide<R>::v s) {
  using V = typename Wide<R>::v;
  if constexpr (sizeof(R) == 8) {
    typedef long long IV __attribute__((vector_size(64)));
    constexpr long long m = std::numeric_limits<long long>::min();
    const V w = __builtin_shuffle(s, IV{1, 0, 3, 2, 5, 4, 7, 6});
    return (V)((IV)w ^ IV{m, 0, m, 0, m, 0, m, 0});
  } else {
    typedef int IV __attribute__((vector_size(64)));
    constexpr int m = std::numeric_limits<int>::min();
    const V w = __builtin_shuffle(s, IV{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14});
    return (V)((IV)w ^ IV{m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0});
  }
}

// The pairs of s swapped, (im, re), and s with its real lanes negated.
// s lr + swap_pairs(s) neg_re(li) has the lanes (re lr + im (-li), im lr + re
// li): the same rounded values as with swap_neg, the negation moved to the
// factor shared by all right-hand sides.
template <class R>
__attribute__((always_inline)) inline typename Wide<R>::v swap_pairs(typename Wide<R>::v s) {
  if constexpr (sizeof(R) == 8) {
    typedef long long IV __attribute__((vector_size(64)));
    return __builtin_shuffle(s, IV{1, 0, 3, 2, 5, 4, 7, 6});
  } else {
    typedef int IV __attribute__((vector_size(64)));
    return __builtin_shuffle(s, IV{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14});
  }
}
template <class R>
__attribute__((always_inline)) inline typename Wide<R>::v neg_re(R li) {
  using V = typename Wide<R>::v;
  const V one = {li};
  if constexpr (sizeof(R) == 8) {
    typedef long long IV __attribute__((vector_size(64)));
    constexpr long long m = std::numeric_limits<long long>::min();
    const V b = __builtin_shuffle(one, IV{});
    return (V)((IV)b ^ IV{m, 0, m, 0, m, 0, m, 0});
  } else {
    typedef int IV __attribute__((vector_size(64)));
    constexpr int m = std::numeric_limits<int>::min();
    const V b = __builtin_shuffle(one, IV{});
    return (V)((IV)b ^ IV{m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0});
  }
}

// out(p, .) = sum over q in [j0, j1) of panel(row + p, q) src(q, .) for ROWS
// rows and NV wide vectors of complex right-hand sides (R the real type;
// panel, src and out as pairs), from zero in ascending q.
template <class R, std::size_t ROWS, std::size_t NV>
TOVIK_SOLVE_WIDE void tile_wide_c(R* out, const R* panel, std::size_t ld, std::size_t row, const R* src,
                                  std::size_t nrhs, std::size_t j0, std::size_t j1) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  V a[ROWS][NV] = {};
  for (std::size_t q = j0; q < j1; ++q) {
    const R* col = panel + 2 * (q * ld + row);
    const R* sv = src + 2 * q * nrhs;
    __builtin_prefetch(col + 2 * kAhead * ld, 0, 3);
    __builtin_prefetch(col + 2 * kAhead * ld + 2 * ROWS - 1, 0, 3);
    V s[NV], sn[NV];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      s[v] = TOVIK_LOADW(R, sv + v * N);
      sn[v] = swap_neg<R>(s[v]);
    }
#pragma GCC unroll 8
    for (std::size_t p = 0; p < ROWS; ++p) {
      const R lr = col[2 * p], li = col[2 * p + 1];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] + (s[v] * lr + sn[v] * li);
    }
  }
#pragma GCC unroll 8
  for (std::size_t p = 0; p < ROWS; ++p)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, out + (p * NV + v) * N, a[p][v]);
}

// Complex forward triangle of rows [c0, c1) for the NV wide vectors of
// right-hand sides from complex column g0: the per-entry sequence of tri_block.
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_wide_c(R* x, const R* panel, const R* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                                 std::size_t g0, std::size_t c0, std::size_t c1) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  auto at = [&](std::size_t row) { return x + 2 * (row * nrhs + g0); };
  constexpr std::size_t RB = NV >= 4 ? 2 : 4;
  std::size_t i = c0;
  for (; i + RB <= c1; i += RB) {
    V a[RB][NV];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = TOVIK_LOADW(R, at(i + p) + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const R* col = panel + 2 * (k * ld + i);
      __builtin_prefetch(col + 2 * kAhead * ld, 0, 3);
      __builtin_prefetch(col + 2 * kAhead * ld + 2 * RB - 1, 0, 3);
      V s[NV], sn[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) {
        s[v] = TOVIK_LOADW(R, at(k) + v * N);
        sn[v] = swap_neg<R>(s[v]);
      }
#pragma GCC unroll 4
      for (std::size_t p = 0; p < RB; ++p) {
        const R lr = col[2 * p], li = col[2 * p + 1];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - (s[v] * lr + sn[v] * li);
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p) {
#pragma GCC unroll 4
      for (std::size_t m = 0; m < p; ++m) {
        const R* l = panel + 2 * ((i + m) * ld + i + p);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - (a[m][v] * l[0] + swap_neg<R>(a[m][v]) * l[1]);
      }
      if (i + p < ninv) {
        const R dr = inv[2 * (i + p)], di = inv[2 * (i + p) + 1];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] * dr + swap_neg<R>(a[p][v]) * di;
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < RB; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, at(i + p) + v * N, a[p][v]);
  }
  for (; i < c1; ++i) {
    V a[NV];
    for (std::size_t v = 0; v < NV; ++v) a[v] = TOVIK_LOADW(R, at(i) + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const R* l = panel + 2 * (k * ld + i);
      for (std::size_t v = 0; v < NV; ++v) {
        const V s = TOVIK_LOADW(R, at(k) + v * N);
        a[v] = a[v] - (s * l[0] + swap_neg<R>(s) * l[1]);
      }
    }
    if (i < ninv) {
      const R dr = inv[2 * i], di = inv[2 * i + 1];
      for (std::size_t v = 0; v < NV; ++v) a[v] = a[v] * dr + swap_neg<R>(a[v]) * di;
    }
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, at(i) + v * N, a[v]);
  }
}

// Complex dot4 of C columns (runs of n pairs at col[c]) against NV wide
// vectors of right-hand sides at src (rows 2 nrhs reals apart).
template <class R, std::size_t C, std::size_t NV>
__attribute__((always_inline)) inline void dot4_rhs_body_c(typename Wide<R>::v (&a)[C][NV], const R* const (&col)[C],
                                                           const R* src, std::size_t nrhs, std::size_t n) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  V s[C][4][NV] = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
#pragma GCC unroll 4
    for (std::size_t t = 0; t < 4; ++t) {
      const R* sv = src + 2 * (m + t) * nrhs;
      V x[NV], xs[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) {
        x[v] = TOVIK_LOADW(R, sv + v * N);
        xs[v] = swap_pairs<R>(x[v]);
      }
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        const R lr = col[c][2 * (m + t)];
        const V li = neg_re<R>(col[c][2 * (m + t) + 1]);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) s[c][t][v] = s[c][t][v] + (x[v] * lr + xs[v] * li);
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) a[c][v] = (s[c][0][v] + s[c][1][v]) + (s[c][2][v] + s[c][3][v]);
  for (std::size_t m = n4; m < n; ++m) {
    const R* sv = src + 2 * m * nrhs;
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      const R lr = col[c][2 * m], li = col[c][2 * m + 1];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) {
        const V x = TOVIK_LOADW(R, sv + v * N);
        a[c][v] = a[c][v] + (x * lr + swap_neg<R>(x) * li);
      }
    }
  }
}

template <class R, std::size_t C, std::size_t NV>
TOVIK_SOLVE_WIDE void dot4_rhs_wide_c(R* out, std::size_t nrhs, const R* col0, std::size_t ld, const R* src,
                                      std::size_t n) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  const R* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = col0 + 2 * c * ld;
  V a[C][NV];
  dot4_rhs_body_c<R, C, NV>(a, col, src, nrhs, n);
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, out + 2 * c * nrhs + v * N, a[c][v]);
}

// Complex in-block backward solve of [lo, hi) for the NV wide vectors of
// right-hand sides from complex column g0.
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_back_wide_c(R* x, R* upd, std::size_t nrhs, std::size_t g0, std::size_t lo, std::size_t hi,
                                      const R* panel, std::size_t ld, const R* inv) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  for (std::size_t c = hi; c-- > lo;) {
    const R* col[1] = {panel + 2 * (c * ld + c + 1)};
    V a[1][NV];
    dot4_rhs_body_c<R, 1, NV>(a, col, x + 2 * ((c + 1) * nrhs + g0), nrhs, hi - c - 1);
    R* u = upd + 2 * (c * nrhs + g0);
    R* xc = x + 2 * (c * nrhs + g0);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      const V uv = TOVIK_LOADW(R, u + v * N) + a[0][v];
      TOVIK_STOREW(R, u + v * N, uv);
      V xv = TOVIK_LOADW(R, xc + v * N) - uv;
      if (inv != nullptr) xv = xv * inv[2 * c] + swap_neg<R>(xv) * inv[2 * c + 1];
      TOVIK_STOREW(R, xc + v * N, xv);
    }
  }
}

// Four complex values as one vector of eight reals (a wide vector for
// double, half of one for float), for the one-right-hand-side complex paths.
template <class R>
struct Quad {
  typedef R v __attribute__((vector_size(8 * sizeof(R))));
  typedef R vu __attribute__((vector_size(8 * sizeof(R)), aligned(sizeof(R)), may_alias));
  using I = std::conditional_t<sizeof(R) == 8, long long, int>;
  typedef I iv __attribute__((vector_size(8 * sizeof(R))));
  __attribute__((always_inline)) static v load(const R* p) { return *reinterpret_cast<const vu*>(p); }
  __attribute__((always_inline)) static void store(R* p, v x) { *reinterpret_cast<vu*>(p) = x; }
  // (-im, re) of every pair.
  __attribute__((always_inline)) static v swap_neg(v s) {
    constexpr I m = std::numeric_limits<I>::min();
    const v w = __builtin_shuffle(s, iv{1, 0, 3, 2, 5, 4, 7, 6});
    return (v)((iv)w ^ iv{m, 0, m, 0, m, 0, m, 0});
  }
  // Lane-wise plain products l x of the pairs: l xr + swap_neg(l) xi.
  __attribute__((always_inline)) static v mul(v l, v xr, v xi) { return l * xr + swap_neg(l) * xi; }
  __attribute__((always_inline)) static v dup_re(v x) { return __builtin_shuffle(x, iv{0, 0, 2, 2, 4, 4, 6, 6}); }
  __attribute__((always_inline)) static v dup_im(v x) { return __builtin_shuffle(x, iv{1, 1, 3, 3, 5, 5, 7, 7}); }
  // The dot4 combination (s0 + s1) + (s2 + s3) of the four pairs.
  __attribute__((always_inline)) static cplx<R> combine(v s) {
    const cplx<R> s0(s[0], s[1]), s1(s[2], s[3]), s2(s[4], s[5]), s3(s[6], s[7]);
    return (s0 + s1) + (s2 + s3);
  }
};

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

template <class R>
TOVIK_SOLVE_WIDE void fwd_one_wide_c(cplx<R>* B, const cplx<R>* panel, std::size_t ld, const cplx<R>* inv,
                                     std::size_t ninv, std::size_t lo, std::size_t hi, cplx<R>* acc, std::size_t na) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = cplx<R>();
  for (std::size_t j = lo; j < hi; ++j) {
    if (j < ninv) B[j] = B[j] * inv[j];
    const cplx<R> s = B[j];
    const cplx<R>* col = panel + j * ld;
    axpy_wide_c<R, true>(B + j + 1, col + j + 1, s, hi - j - 1, col + ld + j + 1);
    axpy_wide_c<R, false>(acc, col + hi, s, na, col + ld + hi);
  }
}

template <class R>
TOVIK_SOLVE_WIDE void sums_one_wide_c(cplx<R>* acc, std::size_t na, const cplx<R>* panel, std::size_t ld,
                                      std::size_t row, const cplx<R>* B, std::size_t lo, std::size_t hi) {
  for (std::size_t t = 0; t < na; ++t) acc[t] = cplx<R>();
  for (std::size_t j = lo; j < hi; ++j) {
    const cplx<R>* col = panel + j * ld + row;
    axpy_wide_c<R, false>(acc, col, B[j], na, col + ld);
  }
}

// Complex dot4 of C columns (runs of n at panel + c ld + row) against v: the
// four partial sums of a column are the four pairs of its accumulator.
template <class R, std::size_t C>
TOVIK_SOLVE_WIDE void dot4_cols_wide_c(cplx<R>* out, const cplx<R>* panel, std::size_t ld, std::size_t row,
                                       const cplx<R>* v, std::size_t n) {
  using Q = Quad<R>;
  using V = typename Q::v;
  V s[C] = {};
  const cplx<R>* col[C];
  for (std::size_t c = 0; c < C; ++c) col[c] = panel + c * ld + row;
  const std::size_t n4 = n & ~std::size_t(3);
  const R* vr = reinterpret_cast<const R*>(v);
  for (std::size_t i = 0; i < n4; i += 4) {
    const V x = Q::load(vr + 2 * i), xr = Q::dup_re(x), xi = Q::dup_im(x);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      s[c] = s[c] + Q::mul(Q::load(reinterpret_cast<const R*>(col[c]) + 2 * i), xr, xi);
  }
  for (std::size_t c = 0; c < C; ++c) {
    cplx<R> a = Q::combine(s[c]);
    for (std::size_t i = n4; i < n; ++i) a = a + col[c][i] * v[i];
    out[c] = a;
  }
}

// The complex in-block backward solve of [lo, hi) for one right-hand side.
template <class R>
TOVIK_SOLVE_WIDE void back_one_wide_c(cplx<R>* B, cplx<R>* upd, std::size_t lo, std::size_t hi, const cplx<R>* panel,
                                      std::size_t ld, const cplx<R>* inv) {
  using Q = Quad<R>;
  using V = typename Q::v;
  for (std::size_t c = hi; c-- > lo;) {
    const cplx<R>* col = panel + c * ld + c + 1;
    const cplx<R>* x = B + c + 1;
    const std::size_t n = hi - c - 1;
    const cplx<R>* next = col - ld - 1;
    const R* cr = reinterpret_cast<const R*>(col);
    const R* xrp = reinterpret_cast<const R*>(x);
    V s = {};
    const std::size_t n4 = n & ~std::size_t(3);
    std::size_t i = 0;
    for (; i < n4; i += 4) {
      __builtin_prefetch(next + i, 0, 3);
      const V xv = Q::load(xrp + 2 * i);
      s = s + Q::mul(Q::load(cr + 2 * i), Q::dup_re(xv), Q::dup_im(xv));
    }
    cplx<R> a = n >= 4 ? Q::combine(s) : cplx<R>();
    for (; i < n; ++i) a = a + col[i] * x[i];
    upd[c] = upd[c] + a;
    B[c] = B[c] - upd[c];
    if (inv != nullptr) B[c] = B[c] * inv[c];
  }
}

// The backward node kernel for the NV wide vectors of right-hand sides from
// g0: below-row sums in the dot4 order, then the block's products added one
// at a time in ascending row order, one subtraction, the scaling.
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void bwd_block_wide(R* x, const R* g, std::size_t nrhs, std::size_t g0, std::size_t w, std::size_t r,
                                     const R* panel, std::size_t ld, const R* inv) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  for (std::size_t i = w; i-- > 0;) {
    const R* col = panel + i * ld;
    const R* below[1] = {col + w};
    V a[1][NV];
    dot4_rhs_body<R, 1, NV>(a, below, g + g0, nrhs, r);
    for (std::size_t l = i + 1; l < w; ++l) {
      const R lv = col[l];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[0][v] = a[0][v] + lv * TOVIK_LOADW(R, x + l * nrhs + g0 + v * N);
    }
    R* xi = x + i * nrhs + g0;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      V xv = TOVIK_LOADW(R, xi + v * N) - a[0][v];
      if (inv != nullptr) xv = xv * inv[i];
      TOVIK_STOREW(R, xi + v * N, xv);
    }
  }
}

// The same for complex values (R the real type, g0 a complex column).
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void bwd_block_wide_c(R* x, const R* g, std::size_t nrhs, std::size_t g0, std::size_t w, std::size_t r,
                                       const R* panel, std::size_t ld, const R* inv) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  for (std::size_t i = w; i-- > 0;) {
    const R* col = panel + 2 * i * ld;
    const R* below[1] = {col + 2 * w};
    V a[1][NV];
    dot4_rhs_body_c<R, 1, NV>(a, below, g + 2 * g0, nrhs, r);
    for (std::size_t l = i + 1; l < w; ++l) {
      const R lr = col[2 * l], li = col[2 * l + 1];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) {
        const V s = TOVIK_LOADW(R, x + 2 * (l * nrhs + g0) + v * N);
        a[0][v] = a[0][v] + (s * lr + swap_neg<R>(s) * li);
      }
    }
    R* xi = x + 2 * (i * nrhs + g0);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) {
      V xv = TOVIK_LOADW(R, xi + v * N) - a[0][v];
      if (inv != nullptr) xv = xv * inv[2 * i] + swap_neg<R>(xv) * inv[2 * i + 1];
      TOVIK_STOREW(R, xi + v * N, xv);
    }
  }
}

// Forward triangle of rows [c0, c1) for the NV wide vectors of right-hand
// sides from g0, rows four at a time: the per-entry sequence of tri_block.
template <class R, std::size_t NV>
TOVIK_SOLVE_WIDE void tri_wide(R* x, const R* panel, const R* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                               std::size_t g0, std::size_t c0, std::size_t c1) {
  using V = typename Wide<R>::v;
  constexpr std::size_t N = Wide<R>::N;
  std::size_t i = c0;
  for (; i + 4 <= c1; i += 4) {
    V a[4][NV];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < 4; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) a[p][v] = TOVIK_LOADW(R, x + (i + p) * nrhs + g0 + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const R* col = panel + k * ld + i;
      __builtin_prefetch(col + kAhead * ld, 0, 3);
      __builtin_prefetch(col + kAhead * ld + 3, 0, 3);
      V s[NV];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) s[v] = TOVIK_LOADW(R, x + k * nrhs + g0 + v * N);
#pragma GCC unroll 4
      for (std::size_t p = 0; p < 4; ++p) {
        const R l = col[p];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - l * s[v];
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < 4; ++p) {
#pragma GCC unroll 4
      for (std::size_t m = 0; m < p; ++m) {
        const R l = panel[(i + m) * ld + i + p];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] - l * a[m][v];
      }
      if (i + p < ninv)
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) a[p][v] = a[p][v] * inv[i + p];
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < 4; ++p)
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, x + (i + p) * nrhs + g0 + v * N, a[p][v]);
  }
  // The last rows one at a time: the same sequence per entry.
  for (; i < c1; ++i) {
    V a[NV];
    for (std::size_t v = 0; v < NV; ++v) a[v] = TOVIK_LOADW(R, x + i * nrhs + g0 + v * N);
    for (std::size_t k = c0; k < i; ++k) {
      const R l = panel[k * ld + i];
      for (std::size_t v = 0; v < NV; ++v) a[v] = a[v] - l * TOVIK_LOADW(R, x + k * nrhs + g0 + v * N);
    }
    if (i < ninv)
      for (std::size_t v = 0; v < NV; ++v) a[v] = a[v] * inv[i];
    for (std::size_t v = 0; v < NV; ++v) TOVIK_STOREW(R, x + i * nrhs + g0 + v * N, a[v]);
  }
}

// acc[t] = sum over q in [j0, j1) of panel[q ld + row + t] src[q stride], from
// zero in ascending q, for t < m: column segments streamed four at a time.
template <class R>
TOVIK_SOLVE_SIMD void stream_sum(R* acc, std::size_t m, const R* panel, std::size_t ld, std::size_t row, const R* src,
                                 std::size_t stride, std::size_t j0, std::size_t j1) {
  using L = Lanes<R>;
  for (std::size_t t = 0; t < m; ++t) acc[t] = R(0);
  const std::size_t m4 = m & ~std::size_t(3);
  std::size_t q = j0;
  for (; q + 4 <= j1; q += 4) {
    const R* c0 = panel + q * ld + row;
    const R* c1 = c0 + ld;
    const R* c2 = c1 + ld;
    const R* c3 = c2 + ld;
    const R s0 = src[q * stride], s1 = src[(q + 1) * stride], s2 = src[(q + 2) * stride], s3 = src[(q + 3) * stride];
    for (std::size_t t = 0; t < m4; t += 4) {
      typename L::v4 a = TOVIK_LOAD4(L, acc + t);
      a = a + TOVIK_LOAD4(L, c0 + t) * s0;
      a = a + TOVIK_LOAD4(L, c1 + t) * s1;
      a = a + TOVIK_LOAD4(L, c2 + t) * s2;
      a = a + TOVIK_LOAD4(L, c3 + t) * s3;
      TOVIK_STORE4(L, acc + t, a);
    }
    for (std::size_t t = m4; t < m; ++t) acc[t] = (((acc[t] + c0[t] * s0) + c1[t] * s1) + c2[t] * s2) + c3[t] * s3;
  }
  for (; q < j1; ++q) {
    const R* c = panel + q * ld + row;
    const R sq = src[q * stride];
    for (std::size_t t = 0; t < m; ++t) acc[t] = acc[t] + c[t] * sq;
  }
}

// Complex values two to a four-lane vector (re, im, re, im). The product of
// c by (sr, si) is formed as (c.re sr - c.im si, c.im sr + c.re si): the same
// four rounded products, difference and sum as the scalar product.
template <class R>
struct CplxLanes {
  using L = Lanes<R>;
  using V = typename L::v4;
  using Index = std::conditional_t<sizeof(R) == 8, long long, int>;
  typedef Index Mask __attribute__((vector_size(4 * sizeof(R))));
  __attribute__((always_inline)) static V swap(V c) { return __builtin_shuffle(c, Mask{1, 0, 3, 2}); }
  __attribute__((always_inline)) static V mul(V c, R sr, R si) {
    const V x = c * sr, y = swap(c) * si;
    return __builtin_shuffle(x - y, x + y, Mask{0, 5, 2, 7});
  }
  // Lane-wise complex product of c and v.
  __attribute__((always_inline)) static V mul(V c, V v) {
    const V vr = __builtin_shuffle(v, Mask{0, 0, 2, 2}), vi = __builtin_shuffle(v, Mask{1, 1, 3, 3});
    const V x = c * vr, y = swap(c) * vi;
    return __builtin_shuffle(x - y, x + y, Mask{0, 5, 2, 7});
  }
};

// stream_sum for complex values (R the real type).
template <class R>
TOVIK_SOLVE_SIMD void stream_sum_cplx(cplx<R>* acc, std::size_t m, const cplx<R>* panel, std::size_t ld,
                                      std::size_t row, const cplx<R>* src, std::size_t stride, std::size_t j0,
                                      std::size_t j1) {
  using L = Lanes<R>;
  using C = CplxLanes<R>;
  for (std::size_t t = 0; t < m; ++t) acc[t] = cplx<R>();
  const std::size_t m2 = m & ~std::size_t(1);
  R* a = reinterpret_cast<R*>(acc);
  for (std::size_t q = j0; q < j1; ++q) {
    const cplx<R>* c = panel + q * ld + row;
    const R* cr = reinterpret_cast<const R*>(c);
    const cplx<R> sq = src[q * stride];
    for (std::size_t t = 0; t < m2; t += 2)
      TOVIK_STORE4(L, a + 2 * t, TOVIK_LOAD4(L, a + 2 * t) + C::mul(TOVIK_LOAD4(L, cr + 2 * t), sq.re, sq.im));
    for (std::size_t t = m2; t < m; ++t) acc[t] = acc[t] + c[t] * sq;
  }
}

// dot4 for complex values: partial sums (s0, s1) and (s2, s3) as lanes.
template <class R>
TOVIK_SOLVE_SIMD cplx<R> dot4_cplx(const cplx<R>* u, const cplx<R>* v, std::size_t n) {
  using L = Lanes<R>;
  using C = CplxLanes<R>;
  typename L::v4 s01 = {}, s23 = {};
  const R* ur = reinterpret_cast<const R*>(u);
  const R* vr = reinterpret_cast<const R*>(v);
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) {
    s01 = s01 + C::mul(TOVIK_LOAD4(L, ur + 2 * i), TOVIK_LOAD4(L, vr + 2 * i));
    s23 = s23 + C::mul(TOVIK_LOAD4(L, ur + 2 * i + 4), TOVIK_LOAD4(L, vr + 2 * i + 4));
  }
  const cplx<R> s0(s01[0], s01[1]), s1(s01[2], s01[3]), s2(s23[0], s23[1]), s3(s23[2], s23[3]);
  cplx<R> a = (s0 + s1) + (s2 + s3);
  for (std::size_t i = n4; i < n; ++i) a = a + u[i] * v[i];
  return a;
}

// acc[p][0..4) = sum over q of panel[q ld + row + p] src[q nrhs .. + 4], p < 8.
template <class R>
TOVIK_SOLVE_SIMD void tile8x4(R* acc, const R* panel, std::size_t ld, std::size_t row, const R* src, std::size_t nrhs,
                              std::size_t j0, std::size_t j1) {
  using L = Lanes<R>;
  using V = typename L::v4;
  // Named accumulators keep the tile in registers.
  V a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
  for (std::size_t q = j0; q < j1; ++q) {
    const R* col = panel + q * ld + row;
    const V sv = TOVIK_LOAD4(L, src + q * nrhs);
    a0 = a0 + col[0] * sv;
    a1 = a1 + col[1] * sv;
    a2 = a2 + col[2] * sv;
    a3 = a3 + col[3] * sv;
    a4 = a4 + col[4] * sv;
    a5 = a5 + col[5] * sv;
    a6 = a6 + col[6] * sv;
    a7 = a7 + col[7] * sv;
  }
  TOVIK_STORE4(L, acc, a0);
  TOVIK_STORE4(L, acc + 4, a1);
  TOVIK_STORE4(L, acc + 8, a2);
  TOVIK_STORE4(L, acc + 12, a3);
  TOVIK_STORE4(L, acc + 16, a4);
  TOVIK_STORE4(L, acc + 20, a5);
  TOVIK_STORE4(L, acc + 24, a6);
  TOVIK_STORE4(L, acc + 28, a7);
}

// y[i] = y[i] - x[i] s (sub) or y[i] + x[i] s, i < n.
template <class R, bool Sub>
TOVIK_SOLVE_SIMD void axpy_lanes(R* y, const R* x, R s, std::size_t n) {
  using L = Lanes<R>;
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) {
    if constexpr (Sub) {
      TOVIK_STORE4(L, y + i, TOVIK_LOAD4(L, y + i) - TOVIK_LOAD4(L, x + i) * s);
    } else {
      TOVIK_STORE4(L, y + i, TOVIK_LOAD4(L, y + i) + TOVIK_LOAD4(L, x + i) * s);
    }
  }
  for (std::size_t i = n4; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

template <class R, bool Sub>
TOVIK_SOLVE_SIMD void axpy_cplx(cplx<R>* y, const cplx<R>* x, cplx<R> s, std::size_t n) {
  using L = Lanes<R>;
  using C = CplxLanes<R>;
  R* yr = reinterpret_cast<R*>(y);
  const R* xr = reinterpret_cast<const R*>(x);
  const std::size_t n2 = n & ~std::size_t(1);
  for (std::size_t i = 0; i < n2; i += 2) {
    const typename L::v4 p = C::mul(TOVIK_LOAD4(L, xr + 2 * i), s.re, s.im);
    if constexpr (Sub) {
      TOVIK_STORE4(L, yr + 2 * i, TOVIK_LOAD4(L, yr + 2 * i) - p);
    } else {
      TOVIK_STORE4(L, yr + 2 * i, TOVIK_LOAD4(L, yr + 2 * i) + p);
    }
  }
  for (std::size_t i = n2; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

template <Scalar T, bool Sub>
inline void axpy(T* y, const T* x, T s, std::size_t n) {
  if (n >= 8) {
    if constexpr (is_complex_v<T>) {
      return axpy_cplx<RealOf<T>, Sub>(y, x, s, n);
    } else {
      return axpy_lanes<T, Sub>(y, x, s, n);
    }
  }
  for (std::size_t i = 0; i < n; ++i) y[i] = Sub ? y[i] - x[i] * s : y[i] + x[i] * s;
}

// dot4 over contiguous operands with the four partial sums as lanes.
template <class R>
TOVIK_SOLVE_SIMD R dot4_lanes(const R* u, const R* v, std::size_t n) {
  using L = Lanes<R>;
  typename L::v4 s = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) s = s + TOVIK_LOAD4(L, u + i) * TOVIK_LOAD4(L, v + i);
  R a = (s[0] + s[1]) + (s[2] + s[3]);
  for (std::size_t i = n4; i < n; ++i) a = a + u[i] * v[i];
  return a;
}

// dot4 order for four right-hand sides at once (lanes = right-hand sides).
template <class R>
TOVIK_SOLVE_SIMD void dot4_group4(R* out, const R* col, const R* src, std::size_t nrhs, std::size_t n) {
  using L = Lanes<R>;
  typename L::v4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
    s0 = s0 + col[m] * TOVIK_LOAD4(L, src + m * nrhs);
    s1 = s1 + col[m + 1] * TOVIK_LOAD4(L, src + (m + 1) * nrhs);
    s2 = s2 + col[m + 2] * TOVIK_LOAD4(L, src + (m + 2) * nrhs);
    s3 = s3 + col[m + 3] * TOVIK_LOAD4(L, src + (m + 3) * nrhs);
  }
  typename L::v4 a = (s0 + s1) + (s2 + s3);
  for (std::size_t m = n4; m < n; ++m) a = a + col[m] * TOVIK_LOAD4(L, src + m * nrhs);
  TOVIK_STORE4(L, out, a);
}

// Four right-hand sides as lanes: the same per-entry sequence as tri_block.
template <class R>
TOVIK_SOLVE_SIMD void tri_group4(R* x, const R* panel, const R* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                                 std::size_t g0, std::size_t c0, std::size_t c1) {
  using L = Lanes<R>;
  using V = typename L::v4;
  for (std::size_t i = c0; i < c1; i += 4) {
    const std::size_t ib = std::min<std::size_t>(4, c1 - i);
    V acc[4] = {};
    for (std::size_t p = 0; p < ib; ++p) acc[p] = TOVIK_LOAD4(L, x + (i + p) * nrhs + g0);
    if (ib == 4) {
      V b0 = acc[0], b1 = acc[1], b2 = acc[2], b3 = acc[3];
      for (std::size_t k = c0; k < i; ++k) {
        const R* col = panel + k * ld + i;
        const V xv = TOVIK_LOAD4(L, x + k * nrhs + g0);
        b0 = b0 - col[0] * xv;
        b1 = b1 - col[1] * xv;
        b2 = b2 - col[2] * xv;
        b3 = b3 - col[3] * xv;
      }
      acc[0] = b0;
      acc[1] = b1;
      acc[2] = b2;
      acc[3] = b3;
    } else {
      for (std::size_t k = c0; k < i; ++k) {
        const R* col = panel + k * ld + i;
        const V xv = TOVIK_LOAD4(L, x + k * nrhs + g0);
        for (std::size_t p = 0; p < ib; ++p) acc[p] = acc[p] - col[p] * xv;
      }
    }
    for (std::size_t p = 0; p < ib; ++p) {
      for (std::size_t m = 0; m < p; ++m) acc[p] = acc[p] - panel[(i + m) * ld + i + p] * acc[m];
      if (i + p < ninv) acc[p] = acc[p] * inv[i + p];
    }
    for (std::size_t p = 0; p < ib; ++p) TOVIK_STORE4(L, x + (i + p) * nrhs + g0, acc[p]);
  }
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
    tri_group4<T>(x, panel, inv, ninv, ld, nrhs, g0, c0, c1);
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
  using R = RealOf<T>;
  constexpr std::size_t K = NV * Wide<R>::N / (is_complex_v<T> ? 2 : 1);
  alignas(64) unsigned char out_bytes[ROWS * K * sizeof(T)];  // uninitialised: written by each tile
  T* out = reinterpret_cast<T*>(out_bytes);
  auto tile = [&](auto rows, std::size_t t) {
    constexpr std::size_t RB = decltype(rows)::value;
    if constexpr (is_complex_v<T>) {
      tile_wide_c<R, RB, NV>(reinterpret_cast<R*>(out), reinterpret_cast<const R*>(panel), ld, row0 + t,
                             reinterpret_cast<const R*>(src + k0), nrhs, j0, j1);
    } else {
      tile_wide<R, RB, NV>(out, panel, ld, row0 + t, src + k0, nrhs, j0, j1);
    }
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
  switch (m - t) {
    case 5:
      tile(std::integral_constant<std::size_t, 5>{}, t);
      break;
    case 4:
      tile(std::integral_constant<std::size_t, 4>{}, t);
      break;
    case 3:
      tile(std::integral_constant<std::size_t, 3>{}, t);
      break;
    case 2:
      tile(std::integral_constant<std::size_t, 2>{}, t);
      break;
    case 1:
      tile(std::integral_constant<std::size_t, 1>{}, t);
      break;
    default:
      break;
  }
}

template <Scalar T, class Sink>
void tiles(std::size_t m, const T* panel, std::size_t ld, std::size_t row0, const T* src, std::size_t nrhs,
           std::size_t j0, std::size_t j1, Sink&& sink) {
  std::size_t kstart = 0;
  // Wide tiles held in registers across the columns: six rows by sixteen
  // doubles (32 floats, 16 complex floats) or three rows by sixteen complex
  // doubles; then rows by one wide vector.
  if (use_wide()) {
    using R = RealOf<T>;
    constexpr std::size_t H = Wide<R>::N / (is_complex_v<T> ? 2 : 1);
    if constexpr (is_complex_v<T> && sizeof(R) == 8) {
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
            stream_sum_cplx<RealOf<T>>(acc, len, panel, ld, row0 + t0, src + k0, nrhs, j0, j1);
          } else {
            stream_sum<T>(acc, len, panel, ld, row0 + t0, src + k0, nrhs, j0, j1);
          }
          for (std::size_t t = 0; t < len; ++t) sink(t0 + t, k0, acc + t, 1);
        }
        return;
      }
      std::size_t t = 0;
      if constexpr (!is_complex_v<T> && KW == 4) {
        for (; t + 8 <= m; t += 8) {
          T acc[32];
          tile8x4<T>(acc, panel, ld, row0 + t, src + k0, nrhs, j0, j1);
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
    dot4_group4<T>(out, col, src, nrhs, n);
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

// dot4 of two columns against the same v, sharing its loads.
template <class R>
TOVIK_SOLVE_SIMD void dot4_lanes2(R* out, const R* u0, const R* u1, const R* v, std::size_t n) {
  using L = Lanes<R>;
  typename L::v4 s = {}, t = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) {
    const typename L::v4 vv = TOVIK_LOAD4(L, v + i);
    s = s + TOVIK_LOAD4(L, u0 + i) * vv;
    t = t + TOVIK_LOAD4(L, u1 + i) * vv;
  }
  R a = (s[0] + s[1]) + (s[2] + s[3]);
  R b = (t[0] + t[1]) + (t[2] + t[3]);
  for (std::size_t i = n4; i < n; ++i) {
    a = a + u0[i] * v[i];
    b = b + u1[i] * v[i];
  }
  out[0] = a;
  out[1] = b;
}

// dot4_group4 of two columns, sharing the loads of src.
template <class R>
TOVIK_SOLVE_SIMD void dot4_group4x2(R* out0, R* out1, const R* c0, const R* c1, const R* src, std::size_t nrhs,
                                    std::size_t n) {
  using L = Lanes<R>;
  using V = typename L::v4;
  V s0 = {}, s1 = {}, s2 = {}, s3 = {}, t0 = {}, t1 = {}, t2 = {}, t3 = {};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
    const V v0 = TOVIK_LOAD4(L, src + m * nrhs), v1 = TOVIK_LOAD4(L, src + (m + 1) * nrhs);
    const V v2 = TOVIK_LOAD4(L, src + (m + 2) * nrhs), v3 = TOVIK_LOAD4(L, src + (m + 3) * nrhs);
    s0 = s0 + c0[m] * v0;
    s1 = s1 + c0[m + 1] * v1;
    s2 = s2 + c0[m + 2] * v2;
    s3 = s3 + c0[m + 3] * v3;
    t0 = t0 + c1[m] * v0;
    t1 = t1 + c1[m + 1] * v1;
    t2 = t2 + c1[m + 2] * v2;
    t3 = t3 + c1[m + 3] * v3;
  }
  V a = (s0 + s1) + (s2 + s3), b = (t0 + t1) + (t2 + t3);
  for (std::size_t m = n4; m < n; ++m) {
    const V v = TOVIK_LOAD4(L, src + m * nrhs);
    a = a + c0[m] * v;
    b = b + c1[m] * v;
  }
  TOVIK_STORE4(L, out0, a);
  TOVIK_STORE4(L, out1, b);
}

template <Scalar T>
inline T dot4_fast(const T* u, const T* v, std::size_t n) {
  if constexpr (is_complex_v<T>) {
    return dot4_cplx<RealOf<T>>(u, v, n);
  } else {
    return dot4_lanes<T>(u, v, n);
  }
}

std::size_t groups_of(std::size_t nrhs) { return nrhs / 4 + (nrhs % 4 != 0 ? 1 : 0); }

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
  bool done = false;
  if (use_wide()) {
    if constexpr (is_complex_v<T>) {
      fwd_one_wide_c<RealOf<T>>(B, panel, ld, inv.data(), inv.size(), lo, hi, acc, na0);
    } else {
      fwd_one_wide<T>(B, panel, ld, inv.data(), inv.size(), lo, hi, acc, na0);
    }
    done = true;
  }
  if (!done) {
    for (std::size_t t = 0; t < na0; ++t) acc[t] = T{};
    for (std::size_t j = lo; j < hi; ++j) {
      if (j < inv.size()) B[j] = B[j] * inv[j];
      const T* col = panel + j * ld;
      axpy<T, true>(B + j + 1, col + j + 1, B[j], hi - j - 1);
      axpy<T, false>(acc, col + hi, B[j], na0);
    }
  }
  for (std::size_t t = 0; t < na0; ++t) B[hi + t] = B[hi + t] - acc[t];
  for (std::size_t row = hi + na0; row < ld; row += kRun) {
    const std::size_t na = std::min(kRun, ld - row);
    done = false;
    if (use_wide()) {
      if constexpr (is_complex_v<T>) {
        sums_one_wide_c<RealOf<T>>(acc, na, panel, ld, row, B, lo, hi);
      } else {
        sums_one_wide<T>(acc, na, panel, ld, row, B, lo, hi);
      }
      done = true;
    }
    if (!done) {
      for (std::size_t t = 0; t < na; ++t) acc[t] = T{};
      for (std::size_t j = lo; j < hi; ++j) axpy<T, false>(acc, panel + j * ld + row, B[j], na);
    }
    for (std::size_t t = 0; t < na; ++t) B[row + t] = B[row + t] - acc[t];
  }
}

// Wide trailing sums of the backward large-node kernel for columns [j0, j1):
// A(j, k) = dot4 of the column's run of n values from row hi against the
// right-hand sides at tail; returns how many right-hand sides it covered (all
// of them for one).
template <class R>
std::size_t trailing_wide(R* A, const R* panel, std::size_t ld, std::size_t hi, const R* tail, std::size_t nrhs,
                          std::size_t n, std::size_t j0, std::size_t j1) {
  constexpr std::size_t N = Wide<R>::N;
  if (nrhs == 1) {
    constexpr std::size_t C = sizeof(R) == 8 ? 4 : 8;
    std::size_t j = j0;
    for (; j + C <= j1; j += C) dot4_cols_wide<R, C>(A + j, panel + j * ld, ld, hi, tail, n);
    for (; j < j1; ++j) dot4_cols_wide<R, 1>(A + j, panel + j * ld, ld, hi, tail, n);
    return 1;
  }
  std::size_t k0 = 0;
  for (; k0 + 2 * N <= nrhs; k0 += 2 * N) {
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) dot4_rhs_wide<R, 2, 2>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
    if (j < j1) dot4_rhs_wide<R, 1, 2>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
  }
  if (k0 + N <= nrhs) {
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) dot4_rhs_wide<R, 2, 1>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
    if (j < j1) dot4_rhs_wide<R, 1, 1>(A + j * nrhs + k0, nrhs, panel + j * ld + hi, ld, tail + k0, n);
    k0 += N;
  }
  return k0;
}

// The same for complex values.
template <class R>
std::size_t trailing_wide_c(cplx<R>* A, const cplx<R>* panel, std::size_t ld, std::size_t hi, const cplx<R>* tail,
                            std::size_t nrhs, std::size_t n, std::size_t j0, std::size_t j1) {
  constexpr std::size_t H = Wide<R>::N / 2, NV = sizeof(R) == 8 ? 4 : 2, C = NV >= 4 ? 1 : 2;
  auto run = [&](auto nv, auto cols, std::size_t j, std::size_t k0) {
    dot4_rhs_wide_c<R, decltype(cols)::value, decltype(nv)::value>(reinterpret_cast<R*>(A + j * nrhs + k0), nrhs,
                                                                   reinterpret_cast<const R*>(panel + j * ld + hi), ld,
                                                                   reinterpret_cast<const R*>(tail + k0), n);
  };
  if (nrhs == 1) {
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4) dot4_cols_wide_c<R, 4>(A + j, panel + j * ld, ld, hi, tail, n);
    for (; j < j1; ++j) dot4_cols_wide_c<R, 1>(A + j, panel + j * ld, ld, hi, tail, n);
    return 1;
  }
  using One = std::integral_constant<std::size_t, 1>;
  using Two = std::integral_constant<std::size_t, 2>;
  using Wd = std::integral_constant<std::size_t, NV>;
  using Cw = std::integral_constant<std::size_t, C>;
  std::size_t k0 = 0;
  for (; k0 + NV * H <= nrhs; k0 += NV * H) {
    std::size_t j = j0;
    for (; j + C <= j1; j += C) run(Wd{}, Cw{}, j, k0);
    for (; j < j1; ++j) run(Wd{}, One{}, j, k0);
  }
  for (; k0 + H <= nrhs; k0 += H) {
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) run(One{}, Two{}, j, k0);
    if (j < j1) run(One{}, One{}, j, k0);
  }
  return k0;
}

}  // namespace

const char* solve_kernel_isa() { return use_wide() ? "avx512" : "avx2"; }

bool force_solve_kernel_isa(const char* name) {
  if (name == nullptr) {
    wide_isa.store(detected_isa());
    return true;
  }
  const std::string_view n(name);
  if (n == "avx2") {
    wide_isa.store(0);
    return true;
  }
  if (n == "avx512" && detected_isa() == 1) {
    wide_isa.store(1);
    return true;
  }
  return false;
}

template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
              std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_rows", "right-hand side block too short");
  std::size_t k0 = 0;
  if (use_wide()) {
    if constexpr (is_complex_v<T>) {
      using R = RealOf<T>;
      constexpr std::size_t H = Wide<R>::N / 2, NV = sizeof(R) == 8 ? 4 : 2;
      R* xr = reinterpret_cast<R*>(x.data());
      const R* pr = reinterpret_cast<const R*>(panel.data());
      const R* ir = reinterpret_cast<const R*>(inv.data());
      for (; k0 + NV * H <= nrhs; k0 += NV * H) tri_wide_c<R, NV>(xr, pr, ir, inv.size(), ld, nrhs, k0, c0, c1);
      for (; k0 + H <= nrhs; k0 += H) tri_wide_c<R, 1>(xr, pr, ir, inv.size(), ld, nrhs, k0, c0, c1);
    } else {
      constexpr std::size_t N = Wide<T>::N;
      for (; k0 + 2 * N <= nrhs; k0 += 2 * N)
        tri_wide<T, 2>(x.data(), panel.data(), inv.data(), inv.size(), ld, nrhs, k0, c0, c1);
      if (k0 + N <= nrhs) {
        tri_wide<T, 1>(x.data(), panel.data(), inv.data(), inv.size(), ld, nrhs, k0, c0, c1);
        k0 += N;
      }
    }
  }
  for (std::size_t g = k0 / 4; g < groups_of(nrhs); ++g) tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1);
}

template <Scalar T>
void tri_forward_split(std::span<T> x, std::size_t nrhs, std::span<const T> panel, std::span<const T> inv,
                       std::size_t ld, std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_forward_split", "right-hand side block too short");
  parallel::for_each(groups_of(nrhs), 1, [&](std::size_t g) { tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1); });
}

template <Scalar T>
void tri_backward_split(std::span<T> x, std::span<T> updates, std::size_t nrhs, std::size_t lo, std::size_t hi,
                        std::span<const T> panel, std::size_t ld, std::span<const T> inv) {
  if (nrhs == 0 || lo >= hi) return;
  if (x.size() < hi * nrhs || updates.size() < hi * nrhs)
    symbolic::contract_failure("tri_backward_split", "buffers too short");
  const T* iv = inv.empty() ? nullptr : inv.data();
  parallel::for_each(groups_of(nrhs), 1, [&](std::size_t g) {
    tri_back_group_any<T>(x.data(), updates.data(), nrhs, g, lo, hi, panel.data(), ld, iv);
  });
}

template <Scalar T>
void panel_tiles(std::span<T> dst, std::span<const T> panel, std::size_t ld, std::size_t row0, std::span<const T> src,
                 std::size_t nrhs, std::size_t j0, std::size_t j1) {
  if (nrhs == 0 || j0 >= j1) return;
  const std::size_t m = dst.size() / nrhs;
  T* d = dst.data();
  tiles<T>(m, panel.data(), ld, row0, src.data(), nrhs, j0, j1,
           [&](std::size_t t, std::size_t k0, const T* acc, std::size_t kw) {
             T* out = d + t * nrhs + k0;
             for (std::size_t k = 0; k < kw; ++k) out[k] = out[k] - acc[k];
           });
}

template <Scalar T>
Result<void> solve_diagonal(const DiagonalPivots<T>& pv, std::span<T> x, std::size_t nrhs) {
  const std::size_t n = pv.n;
  if (n == 0) return {};
  if (pv.d.size() < n || pv.dsub.size() < n || pv.is_2x2.size() < n || x.size() < n * nrhs)
    symbolic::contract_failure("solve_diagonal", "pivot record or right-hand side too short");
  std::size_t i = 0;
  while (i < n) {
    if (pv.is_2x2[i] != 0) {
      if (i + 1 >= n) symbolic::contract_failure("solve_diagonal", "2x2 block at the last position");
      const T a = pv.d[i], b = pv.dsub[i], c = pv.d[i + 1];
      const T det = (a * c) - (b * b);
      if (is_zero(det)) return fail(TovikError::rank_deficient());
      const T t = reciprocal(det);
      T* r1 = x.data() + i * nrhs;
      T* r2 = r1 + nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) {
        const T x1 = r1[k], x2 = r2[k];
        r1[k] = (c * x1 - b * x2) * t;
        r2[k] = (a * x2 - b * x1) * t;
      }
      i += 2;
    } else {
      const T d = pv.d[i];
      if (is_zero(d)) return fail(TovikError::rank_deficient());
      const T t = reciprocal(d);
      T* r = x.data() + i * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) r[k] = r[k] * t;
      i += 1;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Per-node kernels.

template <Scalar T>
void SolvePlan<T>::fwd_node(std::uint32_t s, std::span<T> xs, std::span<T> dest, Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("fwd_node", "x too short");
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  // One pass over the panel: each column eliminates the later rows of the
  // block and adds its products into the below-row sums.
  if (r > 0) products.assign(r, T{});
  T* prod = products.data();
  if (use_wide()) {
    if constexpr (is_complex_v<T>) {
      fwd_one_wide_c<RealOf<T>>(x, panel, ld, inv, scale ? w : 0, 0, w, prod, r);
    } else {
      fwd_one_wide<T>(x, panel, ld, inv, scale ? w : 0, 0, w, prod, r);
    }
  } else {
    for (std::size_t i = 0; i < w; ++i) {
      if (scale) x[i] = x[i] * inv[i];
      const T* col = panel + i * ld;
      axpy<T, true>(x + i + 1, col + i + 1, x[i], w - i - 1);
      if (r > 0) axpy<T, false>(prod, col + w, x[i], r);
    }
  }
  if (r == 0) return;
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    if (sl[k] == kNoSlot) {
      T& t = xs[rw[k]];
      t = t - prod[k];
    } else {
      T& t = dest[sl[k]];
      t = t + prod[k];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::fwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest,
                                  Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("fwd_node_block", "x too short");
  std::span<const T> inv;
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  std::span<T> own = xs.subspan(v.c0 * nrhs, w * nrhs);
  tri_rows<T>(own, v.panel, inv, ld, nrhs, 0, w);
  if (r == 0) return;
  products.assign(r * nrhs, T{});
  T* prod = products.data();
  tiles<T>(r, v.panel.data(), ld, w, own.data(), nrhs, 0, w,
           [&](std::size_t m, std::size_t k0, const T* acc, std::size_t kw) {
             T* out = prod + m * nrhs + k0;
             for (std::size_t k = 0; k < kw; ++k) out[k] = acc[k];
           });
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t m = 0; m < r; ++m) {
    const T* pm = prod + m * nrhs;
    if (sl[m] == kNoSlot) {
      T* t = xs.data() + std::size_t(rw[m]) * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) t[k] = t[k] - pm[k];
    } else {
      T* t = dest.data() + std::size_t(sl[m]) * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) t[k] = t[k] + pm[k];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::bwd_node(std::uint32_t s, std::span<T> xs, Vec<T>& gathered) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("bwd_node", "x too short");
  gathered.clear();
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) gathered.push_back(xs[rw[k]]);
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  // The below-row sums of several columns at once first (they need only the
  // gathered rows), when the node is narrow enough for a stack buffer.
  constexpr std::size_t kCols = 256;
  alignas(64) unsigned char below_bytes[kCols * sizeof(T)];  // uninitialised: only written, then read
  T* below = reinterpret_cast<T*>(below_bytes);
  const bool ahead = use_wide() && w <= kCols && r > 0;
  if (ahead) {
    if constexpr (is_complex_v<T>) {
      trailing_wide_c<RealOf<T>>(below, panel, ld, w, gathered.data(), 1, r, 0, w);
    } else {
      trailing_wide<T>(below, panel, ld, w, gathered.data(), 1, r, 0, w);
    }
  }
  for (std::size_t i = w; i-- > 0;) {
    const T* col = panel + i * ld;
    T a = ahead ? below[i] : dot4_fast(col + w, gathered.data(), r);
    for (std::size_t l = i + 1; l < w; ++l) a = a + col[l] * x[l];
    x[i] = x[i] - a;
    if (scale) x[i] = x[i] * inv[i];
  }
}

template <Scalar T>
void SolvePlan<T>::bwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> xs, Vec<T>& gathered) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("bwd_node_block", "x too short");
  gathered.clear();
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t m = 0; m < r; ++m) {
    const T* src = xs.data() + std::size_t(rw[m]) * nrhs;
    gathered.insert(gathered.end(), src, src + nrhs);
  }
  T* x = xs.data() + v.c0 * nrhs;
  const T* panel = v.panel.data();
  const T* g = gathered.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  std::size_t kstart = 0;
  if (use_wide()) {
    using R = RealOf<T>;
    R* xr = reinterpret_cast<R*>(x);
    const R* gr = reinterpret_cast<const R*>(g);
    const R* pr = reinterpret_cast<const R*>(panel);
    const R* ir = reinterpret_cast<const R*>(inv);
    if constexpr (is_complex_v<T>) {
      constexpr std::size_t H = Wide<R>::N / 2, NV = sizeof(R) == 8 ? 4 : 2;
      for (; kstart + NV * H <= nrhs; kstart += NV * H) bwd_block_wide_c<R, NV>(xr, gr, nrhs, kstart, w, r, pr, ld, ir);
      for (; kstart + H <= nrhs; kstart += H) bwd_block_wide_c<R, 1>(xr, gr, nrhs, kstart, w, r, pr, ld, ir);
    } else {
      constexpr std::size_t N = Wide<R>::N;
      for (; kstart + 2 * N <= nrhs; kstart += 2 * N) bwd_block_wide<R, 2>(xr, gr, nrhs, kstart, w, r, pr, ld, ir);
      for (; kstart + N <= nrhs; kstart += N) bwd_block_wide<R, 1>(xr, gr, nrhs, kstart, w, r, pr, ld, ir);
    }
  }
  for (std::size_t k0 = kstart; k0 < nrhs; k0 += 4) {
    with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
      constexpr std::size_t KW = decltype(kw)::value;
      for (std::size_t i = w; i-- > 0;) {
        const T* col = panel + i * ld;
        T a[KW];
        dot4_group<T, KW>(a, col + w, g + k0, nrhs, r);
        for (std::size_t l = i + 1; l < w; ++l) {
          const T lv = col[l];
          const T* xl = x + l * nrhs + k0;
          for (std::size_t k = 0; k < KW; ++k) a[k] = a[k] + lv * xl[k];
        }
        T* xi = x + i * nrhs + k0;
        for (std::size_t k = 0; k < KW; ++k) xi[k] = xi[k] - a[k];
        if (scale)
          for (std::size_t k = 0; k < KW; ++k) xi[k] = xi[k] * inv[i];
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Large-node kernels.

template <Scalar T>
void SolvePlan<T>::apex_forward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest, bool inner,
                                Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (nrhs == 0 || xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("apex_forward", "x too short");
  Vec<T>& B = scratch.rhs_rows;
  B.clear();
  B.insert(B.end(), xs.data() + v.c0 * nrhs, xs.data() + (v.c0 + w) * nrhs);
  B.resize(ld * nrhs, T{});
  std::span<const T> inv;
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  const T* panel = v.panel.data();
  std::span<T> bs(B);
  const ColBlocks blocks = col_blocks(w, solve_block);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto [lo, hi] = blocks[b];
    if (nrhs == 1 && !inner) {
      fwd_one_block<T>(B.data(), panel, ld, inv, lo, hi);
      continue;
    }
    if (inner && nrhs > 4) {
      tri_forward_split<T>(bs, nrhs, v.panel, inv, ld, lo, hi);
    } else if (nrhs > 1) {
      tri_rows<T>(bs, v.panel, inv, ld, nrhs, lo, hi);
    } else {
      T* bv = B.data();
      for (std::size_t i = lo; i < hi; ++i) {
        if (i < inv.size()) bv[i] = bv[i] * inv[i];
        axpy<T, true>(bv + i + 1, panel + i * ld + i + 1, bv[i], hi - i - 1);
      }
    }
    if (hi == ld) break;
    std::span<const T> head(B.data(), hi * nrhs);
    auto tile = [&](std::size_t c, std::span<T> chunk) {
      panel_tiles<T>(chunk, v.panel, ld, hi + 128 * c, head, nrhs, lo, hi);
    };
    std::span<T> rest = bs.subspan(hi * nrhs);
    if (inner) {
      parallel::chunks_mut(rest, 128 * nrhs, tile);
    } else {
      // One call for all tiles: each row's sum is the same whatever the tiling.
      tile(0, rest);
    }
  }
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    const T* bk = B.data() + (w + k) * nrhs;
    if (sl[k] == kNoSlot) {
      T* t = xs.data() + std::size_t(rw[k]) * nrhs;
      for (std::size_t c = 0; c < nrhs; ++c) t[c] = t[c] + bk[c];
    } else {
      T* t = dest.data() + std::size_t(sl[k]) * nrhs;
      for (std::size_t c = 0; c < nrhs; ++c) t[c] = t[c] - bk[c];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::apex_backward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, bool inner,
                                 Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (nrhs == 0 || xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("apex_backward", "x too short");
  Vec<T>& B = scratch.rhs_rows;
  B.clear();
  B.insert(B.end(), xs.data() + v.c0 * nrhs, xs.data() + (v.c0 + w) * nrhs);
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    const T* src = xs.data() + std::size_t(rw[k]) * nrhs;
    B.insert(B.end(), src, src + nrhs);
  }
  Vec<T>& A = scratch.updates;
  A.assign(w * nrhs, T{});
  const T* inv = inv_diag.empty() ? nullptr : inv_diag.data() + v.c0;
  const T* panel = v.panel.data();
  const std::size_t K = solve_ancestor_chunk;
  const ColBlocks blocks = col_blocks(w, solve_block);
  // One right-hand side on one thread: each block's below-block sums are
  // formed inside its in-block loop.
  const bool fused = nrhs == 1 && (!inner || parallel::threads() == 1) && !is_complex_v<T> && use_wide();
  for (std::size_t b = blocks.size(); b-- > 0;) {
    const auto [lo, hi] = blocks[b];
    if constexpr (!is_complex_v<T>) {
      if (fused) {
        back_block_one_wide<T, kFusedCols, kFusedSteps>(B.data(), A.data(), lo, hi, panel, ld, inv);
        continue;
      }
    }
    if (hi < ld) {
      const T* tail = B.data() + hi * nrhs;
      auto chunk_body = [&](std::size_t c, std::span<T> part) {
        const std::size_t j0 = lo + c * K, j1 = j0 + part.size() / nrhs;
        std::size_t j = j0;
        std::size_t kstart = 0;
        if (use_wide()) {
          if constexpr (is_complex_v<T>) {
            kstart = trailing_wide_c<RealOf<T>>(A.data(), panel, ld, hi, tail, nrhs, ld - hi, j0, j1);
          } else {
            kstart = trailing_wide<T>(A.data(), panel, ld, hi, tail, nrhs, ld - hi, j0, j1);
          }
          if (kstart == nrhs) return;
        }
        if constexpr (!is_complex_v<T>) {
          // Real types: two columns at a time share the loads of the tail.
          for (; j + 2 <= j1; j += 2) {
            const T* col = panel + j * ld + hi;
            T* out = A.data() + j * nrhs;
            if (nrhs == 1) {
              dot4_lanes2<T>(out, col, col + ld, tail, ld - hi);
              continue;
            }
            std::size_t k0 = kstart;
            for (; k0 + 4 <= nrhs; k0 += 4)
              dot4_group4x2<T>(out + k0, out + nrhs + k0, col, col + ld, tail + k0, nrhs, ld - hi);
            if (k0 < nrhs)
              with_width(nrhs - k0, [&](auto kw) {
                constexpr std::size_t KW = decltype(kw)::value;
                T a[KW];
                dot4_group<T, KW>(a, col, tail + k0, nrhs, ld - hi);
                for (std::size_t k = 0; k < KW; ++k) out[k0 + k] = a[k];
                dot4_group<T, KW>(a, col + ld, tail + k0, nrhs, ld - hi);
                for (std::size_t k = 0; k < KW; ++k) out[nrhs + k0 + k] = a[k];
              });
          }
        }
        for (; j < j1; ++j) {
          const T* col = panel + j * ld + hi;
          T* out = A.data() + j * nrhs;
          if (nrhs == 1) {
            out[0] = dot4_fast(col, tail, ld - hi);
            continue;
          }
          for (std::size_t k0 = kstart; k0 < nrhs; k0 += 4)
            with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
              constexpr std::size_t KW = decltype(kw)::value;
              T a[KW];
              dot4_group<T, KW>(a, col, tail + k0, nrhs, ld - hi);
              for (std::size_t k = 0; k < KW; ++k) out[k0 + k] = a[k];
            });
        }
      };
      std::span<T> part(A.data() + lo * nrhs, (hi - lo) * nrhs);
      if (inner) {
        parallel::chunks_mut(part, K * nrhs, chunk_body);
      } else {
        for (std::size_t c = 0; c * K * nrhs < part.size(); ++c)
          chunk_body(c, part.subspan(c * K * nrhs, std::min<std::size_t>(K * nrhs, part.size() - c * K * nrhs)));
      }
    }
    if (inner && nrhs > 4) {
      tri_backward_split<T>(std::span<T>(B), std::span<T>(A), nrhs, lo, hi, v.panel, ld,
                            inv ? std::span<const T>(inv, w) : std::span<const T>());
    } else if (nrhs == 1 && use_wide()) {
      if constexpr (is_complex_v<T>) {
        back_one_wide_c<RealOf<T>>(B.data(), A.data(), lo, hi, panel, ld, inv);
      } else {
        back_one_wide<T>(B.data(), A.data(), lo, hi, panel, ld, inv);
      }
    } else if (nrhs == 1) {
      T* bv = B.data();
      for (std::size_t j = hi; j-- > lo;) {
        const T* col = panel + j * ld;
        const T a = dot4_fast(col + j + 1, bv + j + 1, hi - j - 1);
        A[j] = A[j] + a;
        bv[j] = bv[j] - A[j];
        if (inv) bv[j] = bv[j] * inv[j];
      }
    } else {
      std::size_t k0 = 0;
      if constexpr (is_complex_v<T>) {
        if (use_wide()) {
          using R = RealOf<T>;
          constexpr std::size_t H = Wide<R>::N / 2, NV = sizeof(R) == 8 ? 4 : 2;
          R* br = reinterpret_cast<R*>(B.data());
          R* ar = reinterpret_cast<R*>(A.data());
          const R* pr = reinterpret_cast<const R*>(panel);
          const R* ir = reinterpret_cast<const R*>(inv);
          for (; k0 + NV * H <= nrhs; k0 += NV * H) tri_back_wide_c<R, NV>(br, ar, nrhs, k0, lo, hi, pr, ld, ir);
          for (; k0 + H <= nrhs; k0 += H) tri_back_wide_c<R, 1>(br, ar, nrhs, k0, lo, hi, pr, ld, ir);
        }
      } else {
        if (use_wide()) {
          constexpr std::size_t N = Wide<T>::N;
          for (; k0 + 2 * N <= nrhs; k0 += 2 * N)
            tri_back_wide<T, 2>(B.data(), A.data(), nrhs, k0, lo, hi, panel, ld, inv);
          if (k0 + N <= nrhs) {
            tri_back_wide<T, 1>(B.data(), A.data(), nrhs, k0, lo, hi, panel, ld, inv);
            k0 += N;
          }
        }
      }
      for (std::size_t g = k0 / 4; g < groups_of(nrhs); ++g)
        tri_back_group_any<T>(B.data(), A.data(), nrhs, g, lo, hi, panel, ld, inv);
    }
  }
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
}

#define TOVIK_SOLVE_KERNELS(T)                                                                                       \
  template void tri_rows<T>(std::span<T>, std::span<const T>, std::span<const T>, std::size_t, std::size_t,          \
                            std::size_t, std::size_t);                                                               \
  template void tri_forward_split<T>(std::span<T>, std::size_t, std::span<const T>, std::span<const T>, std::size_t, \
                                     std::size_t, std::size_t);                                                      \
  template void tri_backward_split<T>(std::span<T>, std::span<T>, std::size_t, std::size_t, std::size_t,             \
                                      std::span<const T>, std::size_t, std::span<const T>);                          \
  template void panel_tiles<T>(std::span<T>, std::span<const T>, std::size_t, std::size_t, std::span<const T>,       \
                               std::size_t, std::size_t, std::size_t);                                               \
  template Result<void> solve_diagonal<T>(const DiagonalPivots<T>&, std::span<T>, std::size_t);                      \
  template struct SolvePlan<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_KERNELS)
#undef TOVIK_SOLVE_KERNELS
#undef TOVIK_LOAD4
#undef TOVIK_STORE4
#undef TOVIK_SOLVE_SIMD
#undef TOVIK_SOLVE_WIDE
#undef TOVIK_LOADW
#undef TOVIK_STOREW

}  // namespace tovik::numeric::supernodal
