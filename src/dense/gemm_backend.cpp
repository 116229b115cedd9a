#include "dense/gemm_backend.hpp"

#include <blis.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "isa.hpp"
#include "parallel/parallel.hpp"

namespace tovik::dense::gemm_backend {

namespace {

using std::ptrdiff_t;
using std::size_t;

// ---------------------------------------------------------------------------
// Our own register-blocked kernel for small products.
//
// A is packed into panels of MR rows (column p of a panel at a + p*MR), B into
// panels of NR columns (row p at b + p*NR), both zero-padded; each pair of
// panels leaves an MR x NR block of sums in a column-major buffer. Complex
// operands are packed as separate real and imaginary planes.

using Isa = ::tovik::isa::Level;
inline Isa isa() { return ::tovik::isa::active(); }

template <class R, int W>
struct VecOf {
  typedef R type __attribute__((vector_size(W)));
};

struct Shape {
  int mr, nr;  // real kernel: mr rows per panel; complex: mr as well
};

// Panel widths per instruction set. Real panels with AVX-512 are three
// vectors of rows, or two when that pads m less.
template <class R>
Shape real_shape(Isa i, size_t m) {
  int lanes = (i == Isa::Avx512 ? 64 : i == Isa::Avx2 ? 32 : 16) / int(sizeof(R));
  if (i != Isa::Avx512) return {2 * lanes, 4};
  auto pad = [&](size_t mr) { return (m + mr - 1) / mr * mr - m; };
  return {pad(size_t(3 * lanes)) > pad(size_t(2 * lanes)) ? 2 * lanes : 3 * lanes, 4};
}
template <class R>
Shape cplx_shape(Isa i) {
  int lanes = (i == Isa::Avx512 ? 64 : i == Isa::Avx2 ? 32 : 16) / int(sizeof(R));
  return {i == Isa::Avx512 ? 2 * lanes : lanes, 4};
}

template <class R, int W, int NR, int VR>
[[gnu::always_inline]] inline void panels_real(size_t mp, size_t np, size_t k, const R* __restrict a,
                                               const R* __restrict b, R* __restrict c) {
  using V = typename VecOf<R, W>::type;
  constexpr int L = W / int(sizeof(R));
  constexpr int MR = VR * L;
  const size_t ldc = mp * MR;
  for (size_t jp = 0; jp < np; ++jp) {
    const R* bp = b + jp * k * NR;
    for (size_t ip = 0; ip < mp; ++ip) {
      const R* ap = a + ip * k * MR;
      V acc[NR][VR];
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) acc[j][v] = V{};
      for (size_t p = 0; p < k; ++p) {
        V av[VR];
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) std::memcpy(&av[v], ap + p * MR + v * L, W);
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) {
          R bj = bp[p * NR + j];
#pragma GCC unroll 4
          for (int v = 0; v < VR; ++v) acc[j][v] += av[v] * bj;
        }
      }
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j) {
        R* cj = c + (jp * NR + j) * ldc + ip * MR;
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) std::memcpy(cj + v * L, &acc[j][v], W);
      }
    }
  }
}

// Complex: c += a*b with re = ar*br - ai*bi, im = ar*bi + ai*br per term.
template <class R, int W, int NR, int VR = 1>
[[gnu::always_inline]] inline void panels_cplx(size_t mp, size_t np, size_t k, const R* __restrict a,
                                               const R* __restrict b, R* __restrict c) {
  using V = typename VecOf<R, W>::type;
  constexpr int L = W / int(sizeof(R));
  constexpr int MR = VR * L;
  const size_t ldc = mp * MR;
  const size_t cim = ldc * np * NR;  // imaginary plane of c
  for (size_t jp = 0; jp < np; ++jp) {
    const R* bp = b + jp * k * NR * 2;  // per p: NR re then NR im
    for (size_t ip = 0; ip < mp; ++ip) {
      const R* ap = a + ip * k * MR * 2;  // per p: MR re then MR im
      V re[NR][VR], im[NR][VR];
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) re[j][v] = im[j][v] = V{};
      for (size_t p = 0; p < k; ++p) {
        V ar[VR], ai[VR];
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) {
          std::memcpy(&ar[v], ap + p * 2 * MR + v * L, W);
          std::memcpy(&ai[v], ap + p * 2 * MR + MR + v * L, W);
        }
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) {
          R br = bp[p * 2 * NR + j];
          R bi = bp[p * 2 * NR + NR + j];
#pragma GCC unroll 4
          for (int v = 0; v < VR; ++v) {
            re[j][v] += ar[v] * br - ai[v] * bi;
            im[j][v] += ar[v] * bi + ai[v] * br;
          }
        }
      }
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j) {
        size_t off = (jp * NR + j) * ldc + ip * MR;
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) {
          std::memcpy(c + off + v * L, &re[j][v], W);
          std::memcpy(c + cim + off + v * L, &im[j][v], W);
        }
      }
    }
  }
}

// The vector variants contract multiply-adds into fused ones, as BLIS does;
// the choice is fixed per machine, so results stay reproducible.
#define TOVIK_AVX512 __attribute__((target("avx512f,fma"), optimize("fp-contract=fast")))
#define TOVIK_AVX2 __attribute__((target("avx2,fma"), optimize("fp-contract=fast")))
#define TOVIK_BASE

#define TOVIK_PANELS(NAME, R, TARGET, CALL) \
  TARGET void NAME(size_t mp, size_t np, size_t k, const R* a, const R* b, R* c) { CALL(mp, np, k, a, b, c); }

// Real: three vectors of rows by four columns with AVX-512 (32 registers),
// two by four otherwise.
TOVIK_PANELS(real_d_512, double, TOVIK_AVX512, (panels_real<double, 64, 4, 3>))
TOVIK_PANELS(real_d_512_2, double, TOVIK_AVX512, (panels_real<double, 64, 4, 2>))
TOVIK_PANELS(real_d_256, double, TOVIK_AVX2, (panels_real<double, 32, 4, 2>))
TOVIK_PANELS(real_d_128, double, TOVIK_BASE, (panels_real<double, 16, 4, 2>))
TOVIK_PANELS(real_s_512, float, TOVIK_AVX512, (panels_real<float, 64, 4, 3>))
TOVIK_PANELS(real_s_512_2, float, TOVIK_AVX512, (panels_real<float, 64, 4, 2>))
TOVIK_PANELS(real_s_256, float, TOVIK_AVX2, (panels_real<float, 32, 4, 2>))
TOVIK_PANELS(real_s_128, float, TOVIK_BASE, (panels_real<float, 16, 4, 2>))
// Complex: two vectors of rows with AVX-512, one otherwise (real and
// imaginary planes), by four columns.
TOVIK_PANELS(cplx_d_512, double, TOVIK_AVX512, (panels_cplx<double, 64, 4, 2>))
TOVIK_PANELS(cplx_d_256, double, TOVIK_AVX2, (panels_cplx<double, 32, 4>))
TOVIK_PANELS(cplx_d_128, double, TOVIK_BASE, (panels_cplx<double, 16, 4>))
TOVIK_PANELS(cplx_s_512, float, TOVIK_AVX512, (panels_cplx<float, 64, 4, 2>))
TOVIK_PANELS(cplx_s_256, float, TOVIK_AVX2, (panels_cplx<float, 32, 4>))
TOVIK_PANELS(cplx_s_128, float, TOVIK_BASE, (panels_cplx<float, 16, 4>))

template <class R, bool Complex>
void run_panels(size_t mp, size_t np, size_t k, const R* a, const R* b, R* c, int mr) {
  Isa i = isa();
  if (!Complex && i == Isa::Avx512 && mr == 2 * 64 / int(sizeof(R))) {
    if constexpr (std::is_same_v<R, double>) {
      real_d_512_2(mp, np, k, a, b, c);
    } else {
      real_s_512_2(mp, np, k, a, b, c);
    }
    return;
  }
  if constexpr (std::is_same_v<R, double>) {
    if constexpr (Complex) {
      (i == Isa::Avx512 ? cplx_d_512 : i == Isa::Avx2 ? cplx_d_256 : cplx_d_128)(mp, np, k, a, b, c);
    } else {
      (i == Isa::Avx512 ? real_d_512 : i == Isa::Avx2 ? real_d_256 : real_d_128)(mp, np, k, a, b, c);
    }
  } else {
    if constexpr (Complex) {
      (i == Isa::Avx512 ? cplx_s_512 : i == Isa::Avx2 ? cplx_s_256 : cplx_s_128)(mp, np, k, a, b, c);
    } else {
      (i == Isa::Avx512 ? real_s_512 : i == Isa::Avx2 ? real_s_256 : real_s_128)(mp, np, k, a, b, c);
    }
  }
}

// Per-thread buffers of the small kernel and of operand packing for BLIS.
// Neither path waits inside the pool, so no other task runs on the thread
// while they are in use.
template <class R>
struct Scratch {
  Vec<R> a, b, c;
  Vec<void*> columns;  // destination columns of the scattered products
  static Scratch& get() {
    thread_local Scratch s;
    return s;
  }
};

template <class R>
R* sized(Vec<R>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

template <Scalar T>
inline T load(const T* base, ptrdiff_t i, ptrdiff_t rs, ptrdiff_t j, ptrdiff_t cs, bool cj) {
  T x = base[i * rs + j * cs];
  return cj ? conj(x) : x;
}

// dst(i, j) := alpha·dst + beta·s (read_dst) or beta·s.
template <Scalar T>
inline void store(T* d, T s, T alpha, T beta, bool read_dst, bool conj_dst) {
  if (read_dst) {
    T old = conj_dst ? conj(*d) : *d;
    *d = alpha * old + beta * s;
  } else {
    *d = beta * s;
  }
}

// Packs `len` entries of a strided line into a panel line of width `width`
// (real parts, then imaginary parts for complex values), zero-padded.
template <Scalar T, bool Conj>
[[gnu::always_inline]] inline void pack_line(RealOf<T>* out, const T* src, ptrdiff_t step, size_t len, size_t width) {
  using R = RealOf<T>;
  if constexpr (is_complex_v<T>) {
    R* re = out;
    R* im = out + width;
    for (size_t i = 0; i < len; ++i) {
      T x = src[ptrdiff_t(i) * step];
      re[i] = x.re;
      im[i] = Conj ? -x.im : x.im;
    }
    for (size_t i = len; i < width; ++i) re[i] = im[i] = R(0);
  } else {
    if (step == 1) {
      std::memcpy(out, src, len * sizeof(R));
    } else {
      for (size_t i = 0; i < len; ++i) out[i] = src[ptrdiff_t(i) * step];
    }
    for (size_t i = len; i < width; ++i) out[i] = R(0);
  }
}

// Panels of `width` lines along dimension `rows`, each line running over k:
// A's panels hold MR rows per k step, B's hold NR columns per k step.
template <Scalar T, bool Conj>
void pack_panels(RealOf<T>* out, const T* base, ptrdiff_t along, ptrdiff_t across, size_t rows, size_t k,
                 size_t width) {
  constexpr size_t parts = is_complex_v<T> ? 2 : 1;
  const size_t np = (rows + width - 1) / width;
  for (size_t ip = 0; ip < np; ++ip) {
    const size_t r0 = ip * width;
    const size_t len = std::min(width, rows - r0);
    RealOf<T>* panel = out + ip * k * width * parts;
    for (size_t p = 0; p < k; ++p)
      pack_line<T, Conj>(panel + p * width * parts, base + ptrdiff_t(r0) * along + ptrdiff_t(p) * across, along, len,
                         width);
  }
}

template <Scalar T>
void block_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dcs, ptrdiff_t drs, bool read_dst, const T* lhs,
                ptrdiff_t lcs, ptrdiff_t lrs, const T* rhs, ptrdiff_t rcs, ptrdiff_t rrs, T alpha, T beta,
                bool conj_dst, bool conj_lhs, bool conj_rhs) {
  using R = RealOf<T>;
  constexpr bool C = is_complex_v<T>;
  Shape sh = C ? cplx_shape<R>(isa()) : real_shape<R>(isa(), m);
  const size_t mr = size_t(sh.mr), nr = size_t(sh.nr);
  const size_t mp = (m + mr - 1) / mr, np = (n + nr - 1) / nr;
  constexpr size_t parts = C ? 2 : 1;
  Scratch<R>& s = Scratch<R>::get();
  R* a = sized(s.a, mp * mr * k * parts);
  R* b = sized(s.b, np * nr * k * parts);
  R* c = sized(s.c, mp * mr * np * nr * parts);
  // A: lines run down rows (step lrs), one per k; B: lines run across columns.
  if (C && conj_lhs) {
    pack_panels<T, true>(a, lhs, lrs, lcs, m, k, mr);
  } else {
    pack_panels<T, false>(a, lhs, lrs, lcs, m, k, mr);
  }
  if (C && conj_rhs) {
    pack_panels<T, true>(b, rhs, rcs, rrs, n, k, nr);
  } else {
    pack_panels<T, false>(b, rhs, rcs, rrs, n, k, nr);
  }
  run_panels<R, C>(mp, np, k, a, b, c, sh.mr);
  const size_t ldc = mp * mr;
  const size_t cim = ldc * np * nr;
  const bool plain = !read_dst && beta == T(1);
  for (size_t j = 0; j < n; ++j) {
    T* dcol = dst + ptrdiff_t(j) * dcs;
    const R* cre = c + j * ldc;
    if constexpr (C) {
      const R* cimj = c + cim + j * ldc;
      if (plain) {
        for (size_t i = 0; i < m; ++i) dcol[ptrdiff_t(i) * drs] = T(cre[i], cimj[i]);
      } else {
        for (size_t i = 0; i < m; ++i)
          store(dcol + ptrdiff_t(i) * drs, T(cre[i], cimj[i]), alpha, beta, read_dst, conj_dst);
      }
    } else {
      if (plain && drs == 1) {
        std::memcpy(dcol, cre, m * sizeof(R));
      } else if (plain) {
        for (size_t i = 0; i < m; ++i) dcol[ptrdiff_t(i) * drs] = cre[i];
      } else {
        for (size_t i = 0; i < m; ++i) store(dcol + ptrdiff_t(i) * drs, T(cre[i]), alpha, beta, read_dst, conj_dst);
      }
    }
  }
}

// Blocks of the destination that our kernel packs at a time, so its scratch
// stays small whatever m and n are (multiples of every panel width).
constexpr size_t kOwnRows = 240;
constexpr size_t kOwnCols = 384;

// ---------------------------------------------------------------------------
// Real products with AVX-512: micro-tiles of VR vectors of rows by eight
// columns (24 of the 32 registers accumulate for VR = 3). B is packed once per
// block of columns and A once per block of rows; tiles go straight into the
// destination when its columns are contiguous and the update is a plain set,
// add or subtract, which round as the general store does (alpha = 1 and
// beta = +-1 scale exactly). Otherwise a tile passes through a small buffer
// and the general store.

// Set: d := sums; Acc: d := d + more terms of the same sums, continuing
// their chain of multiply-adds (so a product split along k rounds as a whole
// one); Add, Sub: d := d +- sums.
enum class Put : int { Set, Acc, Add, Sub };

constexpr size_t kAhead = 12;

// The chains of a tile's sums over p in order: acc[j][v] += (rows of vector
// v of A's column p) · B(p, j), B packed in panels BS columns wide.
template <class R, int VR, int NR, int BS>
[[gnu::always_inline]] inline void tile_chains(size_t k, const R* __restrict a, size_t lda, const R* __restrict b,
                                               typename VecOf<R, 64>::type (&acc)[NR][VR]) {
  using V = typename VecOf<R, 64>::type;
  constexpr int L = 64 / int(sizeof(R));
  for (size_t p = 0; p < k; ++p) {
    V av[VR];
    // A read in place strides across the source's columns: fetch ahead.
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) __builtin_prefetch(a + (p + kAhead) * lda + v * L);
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) std::memcpy(&av[v], a + p * lda + v * L, 64);
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
      const R bj = b[p * BS + j];
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) acc[j][v] += av[v] * bj;
    }
  }
}

// A tile's sums written to a buffer, column j at x[j].
template <class R, int VR, int NR>
[[gnu::always_inline]] inline void tile_spill(const typename VecOf<R, 64>::type (&acc)[NR][VR],
                                              R (&x)[NR][VR * 64 / sizeof(R)]) {
  constexpr int L = 64 / int(sizeof(R));
#pragma GCC unroll 8
  for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) std::memcpy(&x[j][v * L], &acc[j][v], 64);
}

// NR columns of sums from a panel of B packed BS columns wide (BS >= NR: a
// narrower kernel takes the first columns of a panel that the destination
// ends in, each sum made as by the full one).
template <class R, int VR, int NR, int BS = NR>
[[gnu::always_inline]] inline void micro_real(size_t k, const R* __restrict a, size_t lda, const R* __restrict b,
                                              R* __restrict d, size_t ldd, Put put, size_t rows, size_t cols) {
  using V = typename VecOf<R, 64>::type;
  constexpr int L = 64 / int(sizeof(R));
  V acc[NR][VR];
  if (put == Put::Acc && rows == size_t(VR * L) && cols == size_t(NR)) {
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) std::memcpy(&acc[j][v], d + j * ldd + v * L, 64);
  } else if (put == Put::Acc) {
    alignas(64) R x[NR][VR * L] = {};
    for (size_t j = 0; j < cols; ++j)
      for (size_t i = 0; i < rows; ++i) x[j][i] = d[j * ldd + i];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) std::memcpy(&acc[j][v], &x[j][v * L], 64);
  } else {
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) acc[j][v] = V{};
  }
  if (put == Put::Add || put == Put::Sub) {
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j)
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) __builtin_prefetch(d + j * ldd + v * L, 1);
  }
  tile_chains<R, VR, NR, BS>(k, a, lda, b, acc);
  if (rows == size_t(VR * L) && cols == size_t(NR)) {
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
      R* dj = d + j * ldd;
#pragma GCC unroll 4
      for (int v = 0; v < VR; ++v) {
        V x = acc[j][v];
        if (put == Put::Add || put == Put::Sub) {
          V old;
          std::memcpy(&old, dj + v * L, 64);
          x = put == Put::Add ? old + x : old - x;
        }
        std::memcpy(dj + v * L, &x, 64);
      }
    }
    return;
  }
  // An edge tile: the rows and columns inside the destination only (the
  // sums leave the registers with fixed indices, so they stay in registers
  // until then).
  alignas(64) R x[NR][VR * L];
  tile_spill<R, VR, NR>(acc, x);
  for (size_t j = 0; j < cols; ++j) {
    R* o = d + j * ldd;
    const R* xj = x[j];
    if (put == Put::Set || put == Put::Acc) {
      for (size_t i = 0; i < rows; ++i) o[i] = xj[i];
    } else if (put == Put::Add) {
      for (size_t i = 0; i < rows; ++i) o[i] = o[i] + xj[i];
    } else {
      for (size_t i = 0; i < rows; ++i) o[i] = o[i] - xj[i];
    }
  }
}

// Panels of `width` (a compile-time multiple of the vector) rows of A, or
// columns of B, each line contiguous in the source (unit step).
template <class R, int Width>
[[gnu::always_inline]] inline void pack_unit(R* __restrict out, const R* __restrict src, ptrdiff_t across, size_t rows,
                                             size_t k) {
  const size_t np = (rows + Width - 1) / Width;
  for (size_t ip = 0; ip < np; ++ip) {
    const size_t r0 = ip * Width;
    const size_t len = std::min<size_t>(Width, rows - r0);
    R* panel = out + ip * k * Width;
    const R* line = src + r0;
    if (len == size_t(Width)) {
      for (size_t p = 0; p < k; ++p) std::memcpy(panel + p * Width, line + ptrdiff_t(p) * across, Width * sizeof(R));
    } else {
      for (size_t p = 0; p < k; ++p) {
        R* o = panel + p * Width;
        const R* l = line + ptrdiff_t(p) * across;
        for (size_t i = 0; i < len; ++i) o[i] = l[i];
        for (size_t i = len; i < size_t(Width); ++i) o[i] = R(0);
      }
    }
  }
}

// Panels of `Width` columns of B whose rows are contiguous (unit step down a
// column): each column is read along k and spread over the panel.
template <class R, int Width>
[[gnu::always_inline]] inline void pack_columns(R* __restrict out, const R* __restrict src, ptrdiff_t across,
                                                size_t cols, size_t k) {
  const size_t np = (cols + Width - 1) / Width;
  for (size_t jp = 0; jp < np; ++jp) {
    const size_t c0 = jp * Width;
    const size_t len = std::min<size_t>(Width, cols - c0);
    R* panel = out + jp * k * Width;
    for (size_t j = 0; j < len; ++j) {
      const R* col = src + ptrdiff_t(c0 + j) * across;
      for (size_t p = 0; p < k; ++p) panel[p * Width + j] = col[p];
    }
    for (size_t j = len; j < size_t(Width); ++j)
      for (size_t p = 0; p < k; ++p) panel[p * Width + j] = R(0);
  }
}

constexpr int kWideCols = 8;
constexpr size_t kInPlaceCols = 96;
// Depth of the slices along k, and rows of the scratch block of a deep
// product that is not a plain one.
constexpr size_t kWideDepth = 256;
constexpr size_t kWideRows = 256;
constexpr size_t kWideSkinny = kOwnKernelSide;

#define TOVIK_MICRO(NAME, R, VR)                                                                               \
  TOVIK_AVX512 void NAME(size_t k, const R* a, size_t lda, const R* b, R* d, size_t ldd, Put put, size_t rows, \
                         size_t cols) {                                                                        \
    micro_real<R, VR, kWideCols>(k, a, lda, b, d, ldd, put, rows, cols);                                       \
  }
TOVIK_MICRO(micro_d3, double, 3)
TOVIK_MICRO(micro_d2, double, 2)
TOVIK_MICRO(micro_s3, float, 3)
TOVIK_MICRO(micro_s2, float, 2)
#undef TOVIK_MICRO

#define TOVIK_MICRO_NARROW(NAME, R, VR, NC)                                                                    \
  TOVIK_AVX512 void NAME(size_t k, const R* a, size_t lda, const R* b, R* d, size_t ldd, Put put, size_t rows, \
                         size_t cols) {                                                                        \
    micro_real<R, VR, NC, kWideCols>(k, a, lda, b, d, ldd, put, rows, cols);                                   \
  }
// A kernel family's variants: three or two vectors of rows for each real
// type (PREFIX_d3, _d2, _s3, _s2), each in the 1-, 2- and 4-column widths
// (NAME_n1, _n2, _n4) that take the last column panel.
#define TOVIK_NARROWS(KERNEL, NAME, R, VR) \
  KERNEL(NAME##_n1, R, VR, 1)              \
  KERNEL(NAME##_n2, R, VR, 2)              \
  KERNEL(NAME##_n4, R, VR, 4)
#define TOVIK_FAMILY(EACH, KERNEL, PREFIX) \
  EACH(KERNEL, PREFIX##_d3, double, 3)     \
  EACH(KERNEL, PREFIX##_d2, double, 2)     \
  EACH(KERNEL, PREFIX##_s3, float, 3)      \
  EACH(KERNEL, PREFIX##_s2, float, 2)
TOVIK_FAMILY(TOVIK_NARROWS, TOVIK_MICRO_NARROW, micro)
#undef TOVIK_MICRO_NARROW

#define TOVIK_PACK(NAME, R, W, CALL)                                                      \
  TOVIK_AVX512 void NAME(R* out, const R* src, ptrdiff_t across, size_t rows, size_t k) { \
    CALL<R, W>(out, src, across, rows, k);                                                \
  }
TOVIK_PACK(pack_d24, double, 24, pack_unit)
TOVIK_PACK(pack_d16, double, 16, pack_unit)
TOVIK_PACK(pack_d8, double, 8, pack_unit)
TOVIK_PACK(pack_s48, float, 48, pack_unit)
TOVIK_PACK(pack_s32, float, 32, pack_unit)
TOVIK_PACK(pack_s8, float, 8, pack_unit)
TOVIK_PACK(pack_cols_d8, double, 8, pack_columns)
TOVIK_PACK(pack_cols_s8, float, 8, pack_columns)
#undef TOVIK_PACK

template <class R>
void wide_gemm(size_t m, size_t n, size_t k, R* dst, ptrdiff_t dcs, ptrdiff_t drs, bool read_dst, const R* lhs,
               ptrdiff_t lcs, ptrdiff_t lrs, const R* rhs, ptrdiff_t rcs, ptrdiff_t rrs, R alpha, R beta) {
  constexpr bool D = std::is_same_v<R, double>;
  constexpr size_t L = 64 / sizeof(R);
  constexpr size_t NR = kWideCols;
  using Micro = void (*)(size_t, const R*, size_t, const R*, R*, size_t, Put, size_t, size_t);
  using Pack = void (*)(R*, const R*, ptrdiff_t, size_t, size_t);
  // Two vectors of rows run about 1/8 slower per multiply-add than three
  // (bench_gemm): they win only where three would pad m by more.
  auto padded = [&](size_t mr) { return (m + mr - 1) / mr * mr; };
  const bool three = padded(3 * L) * 7 <= padded(2 * L) * 8;
  const size_t mr = (three ? 3 : 2) * L;
  const Micro micro = D ? (three ? Micro(micro_d3) : Micro(micro_d2)) : (three ? Micro(micro_s3) : Micro(micro_s2));
  // The last column panel, when it holds at most half a panel of the
  // destination's columns, takes a kernel of 1, 2 or 4 columns.
  const Micro narrow[3] = {
      D ? (three ? Micro(micro_d3_n1) : Micro(micro_d2_n1)) : (three ? Micro(micro_s3_n1) : Micro(micro_s2_n1)),
      D ? (three ? Micro(micro_d3_n2) : Micro(micro_d2_n2)) : (three ? Micro(micro_s3_n2) : Micro(micro_s2_n2)),
      D ? (three ? Micro(micro_d3_n4) : Micro(micro_d2_n4)) : (three ? Micro(micro_s3_n4) : Micro(micro_s2_n4))};
  auto micro_for = [&](size_t cols) {
    return cols <= 1 ? narrow[0] : cols <= 2 ? narrow[1] : cols <= 4 ? narrow[2] : micro;
  };
  // Rows per block: the packed A block (at most kWideDepth deep) stays in L2.
  const size_t rows_blk = mr * (three ? 10 : 15);
  Put put = Put::Set;
  bool direct = drs == 1 && dcs > 0;
  if (!read_dst && beta == R(1)) {
    put = Put::Set;
  } else if (read_dst && alpha == R(1) && (beta == R(1) || beta == R(-1))) {
    put = beta == R(1) ? Put::Add : Put::Sub;
  } else {
    direct = false;
  }
  Scratch<R>& s = Scratch<R>::get();
  if (k > kWideDepth && !(direct && put == Put::Set)) {
    // Deep products are split along k, their sums gathered in a block of
    // scratch and then applied with the general store.
    for (size_t j0 = 0; j0 < n; j0 += kOwnCols) {
      const size_t w = std::min(kOwnCols, n - j0);
      for (size_t i0 = 0; i0 < m; i0 += kWideRows) {
        const size_t h = std::min(kWideRows, m - i0);
        R* c = sized(s.c, h * w);
        wide_gemm<R>(h, w, k, c, ptrdiff_t(h), 1, false, lhs + ptrdiff_t(i0) * lrs, lcs, lrs, rhs + ptrdiff_t(j0) * rcs,
                     rcs, rrs, R(1), R(1));
        for (size_t j = 0; j < w; ++j)
          for (size_t i = 0; i < h; ++i)
            store(dst + ptrdiff_t(i0 + i) * drs + ptrdiff_t(j0 + j) * dcs, c[j * h + i], alpha, beta, read_dst, false);
      }
    }
    return;
  }
  alignas(64) R tile[3 * L * NR];
  // Up to this many columns a packed A is reused too little to repay its
  // packing: full panels of a column-major A are read in place, each panel
  // staying in L1 while it meets every column panel of B (set with
  // bench_gemm).
  const bool in_place = lrs == 1 && lcs > 0 && n <= kInPlaceCols;
  for (size_t j0 = 0; j0 < n; j0 += kOwnCols) {
    const size_t w = std::min(kOwnCols, n - j0);
    const size_t np = (w + NR - 1) / NR;
    // Slices of at most kWideDepth along k keep a panel of B in L1.
    for (size_t q0 = 0; q0 < k; q0 += kWideDepth) {
      const size_t kq = std::min(kWideDepth, k - q0);
      const Put here = q0 == 0 ? put : Put::Acc;
      R* b = sized(s.b, np * NR * kq);
      const R* rsrc = rhs + ptrdiff_t(j0) * rcs + ptrdiff_t(q0) * rrs;
      if (rcs == 1) {
        (D ? Pack(pack_d8) : Pack(pack_s8))(b, rsrc, rrs, w, kq);
      } else if (rrs == 1) {
        (D ? Pack(pack_cols_d8) : Pack(pack_cols_s8))(b, rsrc, rcs, w, kq);
      } else {
        pack_panels<R, false>(b, rsrc, rcs, rrs, w, kq, NR);
      }
      for (size_t i0 = 0; i0 < m; i0 += rows_blk) {
        const size_t h = std::min(rows_blk, m - i0);
        const size_t mp = (h + mr - 1) / mr;
        const R* lsrc = lhs + ptrdiff_t(i0) * lrs + ptrdiff_t(q0) * lcs;
        const size_t full = in_place ? h / mr : 0;
        R* a = sized(s.a, (mp - full) * mr * kq);
        if (full < mp) {
          const R* rest = lsrc + ptrdiff_t(full * mr) * lrs;
          if (lrs == 1) {
            (D ? (three ? Pack(pack_d24) : Pack(pack_d16)) : (three ? Pack(pack_s48) : Pack(pack_s32)))(
                a, rest, lcs, h - full * mr, kq);
          } else {
            pack_panels<R, false>(a, rest, lrs, lcs, h - full * mr, kq, mr);
          }
        }
        auto one_tile = [&](size_t ip, size_t jp) {
          const size_t cols = std::min(NR, w - jp * NR);
          const R* bp = b + jp * NR * kq;
          const size_t rows = std::min(mr, h - ip * mr);
          const R* ap = ip < full ? lsrc + ip * mr : a + (ip - full) * mr * kq;
          const size_t lda = ip < full ? size_t(lcs) : mr;
          R* d = dst + ptrdiff_t(i0 + ip * mr) * drs + ptrdiff_t(j0 + jp * NR) * dcs;
          const Micro run = micro_for(cols);
          if (direct) {
            run(kq, ap, lda, bp, d, size_t(dcs), here, rows, cols);
            return;
          }
          run(kq, ap, lda, bp, tile, mr, Put::Set, mr, cols <= 4 ? cols : NR);
          for (size_t j = 0; j < cols; ++j)
            for (size_t i = 0; i < rows; ++i)
              store(d + ptrdiff_t(i) * drs + ptrdiff_t(j) * dcs, tile[j * mr + i], alpha, beta, read_dst, false);
        };
        if (in_place) {
          for (size_t ip = 0; ip < mp; ++ip)
            for (size_t jp = 0; jp < np; ++jp) one_tile(ip, jp);
        } else {
          for (size_t jp = 0; jp < np; ++jp)
            for (size_t ip = 0; ip < mp; ++ip) one_tile(ip, jp);
        }
      }
    }
  }
}

template <Scalar T>
void own_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dcs, ptrdiff_t drs, bool read_dst, const T* lhs,
              ptrdiff_t lcs, ptrdiff_t lrs, const T* rhs, ptrdiff_t rcs, ptrdiff_t rrs, T alpha, T beta, bool conj_dst,
              bool conj_lhs, bool conj_rhs) {
  if constexpr (!is_complex_v<T>) {
    if (isa() == Isa::Avx512) {
      if (dcs == 1 && drs != 1) {
        // A row-major destination takes the transposed product, whose tiles
        // have contiguous columns; every sum keeps its order, so the result
        // is the same.
        wide_gemm<T>(n, m, k, dst, drs, dcs, read_dst, rhs, rrs, rcs, lhs, lrs, lcs, alpha, beta);
      } else {
        wide_gemm<T>(m, n, k, dst, dcs, drs, read_dst, lhs, lcs, lrs, rhs, rcs, rrs, alpha, beta);
      }
      return;
    }
  }
  for (size_t j0 = 0; j0 < n; j0 += kOwnCols) {
    const size_t w = std::min(kOwnCols, n - j0);
    for (size_t i0 = 0; i0 < m; i0 += kOwnRows) {
      const size_t h = std::min(kOwnRows, m - i0);
      block_gemm(h, w, k, dst + ptrdiff_t(i0) * drs + ptrdiff_t(j0) * dcs, dcs, drs, read_dst,
                 lhs + ptrdiff_t(i0) * lrs, lcs, lrs, rhs + ptrdiff_t(j0) * rcs, rcs, rrs, alpha, beta, conj_dst,
                 conj_lhs, conj_rhs);
    }
  }
}

// ---------------------------------------------------------------------------
// Serial BLIS behind a one-thread runtime object.

// BLIS picks its AVX-512 kernels ("skx") only when it can count the FMA
// units from the processor's brand string; a virtual machine's generic brand
// ("Intel(R) Xeon(R) Processor") makes it fall back to its AVX2 kernels
// ("haswell"), which run large real products 1.5-2x slower. Its only way in
// is the environment variable read by bli_init, so on such a machine we set
// it for that one call and restore the environment as it was. A user's own
// BLIS_ARCH_TYPE always wins.
bool blis_wants_skx() {
#if defined(BLIS_CONFIG_SKX) && (defined(__x86_64__) || defined(__i386__))
  if (std::getenv("BLIS_ARCH_TYPE") != nullptr) return false;
  __builtin_cpu_init();
  if (!__builtin_cpu_is("intel")) return false;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx512f") ||
      !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl"))
    return false;
  unsigned regs[12] = {};
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return true;
  for (unsigned q = 0; q < 3; ++q)
    __get_cpuid(0x80000002u + q, &regs[4 * q], &regs[4 * q + 1], &regs[4 * q + 2], &regs[4 * q + 3]);
  char brand[49] = {};
  std::memcpy(brand, regs, 48);
  // A brand naming a tier or model lets BLIS count the units itself.
  std::string_view b(brand);
  for (std::string_view named : {"Platinum", "Gold", "Silver", "Bronze", "Core(TM)", "Xeon(R) W"})
    if (b.find(named) != std::string_view::npos) return false;
  return true;
#else
  return false;
#endif
}

// Complex products under a configuration without complex kernels of its own
// run on the real kernels ("1m"), but BLIS enables that only on the thread
// that initialised it; every other thread would take its slow reference
// kernels and round differently. The initialising thread's methods are
// recorded and every thread takes them before its first product.
std::atomic<int> blis_method_c{-1}, blis_method_z{-1};

void blis_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // setenv and unsetenv race only with a concurrent getenv elsewhere; this
    // runs once, before the first large product.
    if (blis_wants_skx()) {
      const std::string id = std::to_string(int(BLIS_ARCH_SKX));
      setenv("BLIS_ARCH_TYPE", id.c_str(), 1);
      bli_init();
      unsetenv("BLIS_ARCH_TYPE");
    } else {
      bli_init();
    }
    blis_method_c = int(bli_ind_oper_find_avail(BLIS_GEMM, BLIS_SCOMPLEX));
    blis_method_z = int(bli_ind_oper_find_avail(BLIS_GEMM, BLIS_DCOMPLEX));
  });
  thread_local bool ready = false;
  if (ready) return;
  for (auto [dt, want] :
       {std::pair{BLIS_SCOMPLEX, blis_method_c.load()}, std::pair{BLIS_DCOMPLEX, blis_method_z.load()}}) {
    if (int(bli_ind_oper_find_avail(BLIS_GEMM, dt)) == want) continue;
    if (want == int(BLIS_NAT)) {
      bli_ind_disable_all_dt(dt);
    } else {
      bli_ind_enable_dt(ind_t(want), dt);
    }
  }
  ready = true;
}

template <class T>
struct Op {
  T* p;
  ptrdiff_t rs, cs;
};

// BLIS takes positive strides whose layout does not overlap.
bool blis_layout_ok(size_t rows, size_t cols, ptrdiff_t rs, ptrdiff_t cs) {
  if (rs <= 0 || cs <= 0) return false;
  size_t r = size_t(rs), c = size_t(cs);
  if (r == 1 && c == 1) return rows <= 1 || cols <= 1;
  if (r == 1) return c >= rows;
  if (c == 1) return r >= cols;
  if (r >= c) return r / c >= cols;
  return c / r >= rows;
}

// A dimension of one has no stride of its own: give it one BLIS accepts.
template <class T>
void settle_unit_dims(Op<T>& x, size_t rows, size_t cols) {
  if (rows <= 1) x.rs = (x.cs == 1 ? ptrdiff_t(std::max<size_t>(cols, 1)) : 1);
  if (cols <= 1) x.cs = (x.rs == 1 ? ptrdiff_t(std::max<size_t>(rows, 1)) : 1);
  if (rows <= 1 && cols <= 1) x.rs = x.cs = 1;
}

// Reverses one dimension of length len of two operands at once.
template <class A, class B>
void flip_pair(A& x, ptrdiff_t A::*sx, B& y, ptrdiff_t B::*sy, size_t len) {
  x.p += ptrdiff_t(len - 1) * (x.*sx);
  x.*sx = -(x.*sx);
  y.p += ptrdiff_t(len - 1) * (y.*sy);
  y.*sy = -(y.*sy);
}

template <class T>
using Blis =
    std::conditional_t<std::is_same_v<T, float>, float,
                       std::conditional_t<std::is_same_v<T, double>, double,
                                          std::conditional_t<std::is_same_v<T, cplx<float>>, scomplex, dcomplex>>>;

template <class T>
void blis_call(trans_t ta, trans_t tb, size_t m, size_t n, size_t k, T alpha, const T* a, ptrdiff_t ars, ptrdiff_t acs,
               const T* b, ptrdiff_t brs, ptrdiff_t bcs, T beta, T* c, ptrdiff_t crs, ptrdiff_t ccs) {
  rntm_t rntm = BLIS_RNTM_INITIALIZER;
  bli_rntm_set_num_threads(1, &rntm);
  using B = Blis<T>;
  auto* al = reinterpret_cast<B*>(&alpha);
  auto* be = reinterpret_cast<B*>(&beta);
  auto* ap = reinterpret_cast<B*>(const_cast<T*>(a));
  auto* bp = reinterpret_cast<B*>(const_cast<T*>(b));
  auto* cp = reinterpret_cast<B*>(c);
  if constexpr (std::is_same_v<T, float>) {
    bli_sgemm_ex(ta, tb, dim_t(m), dim_t(n), dim_t(k), al, ap, ars, acs, bp, brs, bcs, be, cp, crs, ccs, nullptr,
                 &rntm);
  } else if constexpr (std::is_same_v<T, double>) {
    bli_dgemm_ex(ta, tb, dim_t(m), dim_t(n), dim_t(k), al, ap, ars, acs, bp, brs, bcs, be, cp, crs, ccs, nullptr,
                 &rntm);
  } else if constexpr (std::is_same_v<T, cplx<float>>) {
    bli_cgemm_ex(ta, tb, dim_t(m), dim_t(n), dim_t(k), al, ap, ars, acs, bp, brs, bcs, be, cp, crs, ccs, nullptr,
                 &rntm);
  } else {
    bli_zgemm_ex(ta, tb, dim_t(m), dim_t(n), dim_t(k), al, ap, ars, acs, bp, brs, bcs, be, cp, crs, ccs, nullptr,
                 &rntm);
  }
}

// Copies a rows x cols operand into column-major storage.
template <Scalar T>
T* pack(Vec<RealOf<T>>& buf, const Op<const T>& x, size_t rows, size_t cols) {
  constexpr size_t parts = is_complex_v<T> ? 2 : 1;
  auto* out = reinterpret_cast<T*>(sized(buf, rows * cols * parts));
  for (size_t j = 0; j < cols; ++j)
    for (size_t i = 0; i < rows; ++i) out[j * rows + i] = x.p[ptrdiff_t(i) * x.rs + ptrdiff_t(j) * x.cs];
  return out;
}

template <Scalar T>
bool blis_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dcs, ptrdiff_t drs, bool read_dst, const T* lhs,
               ptrdiff_t lcs, ptrdiff_t lrs, const T* rhs, ptrdiff_t rcs, ptrdiff_t rrs, T alpha, T beta, bool conj_lhs,
               bool conj_rhs) {
  Op<T> c{dst, drs, dcs};
  Op<const T> a{lhs, lrs, lcs};
  Op<const T> b{rhs, rrs, rcs};
  settle_unit_dims(c, m, n);
  settle_unit_dims(a, m, k);
  settle_unit_dims(b, k, n);
  // Negative strides are reversed in pairs that index the same dimension.
  if (c.rs < 0) flip_pair(c, &Op<T>::rs, a, &Op<const T>::rs, m);
  if (c.cs < 0) flip_pair(c, &Op<T>::cs, b, &Op<const T>::cs, n);
  if (a.cs < 0) flip_pair(a, &Op<const T>::cs, b, &Op<const T>::rs, k);
  if (!blis_layout_ok(m, n, c.rs, c.cs)) return false;
  using R = RealOf<T>;
  Scratch<R>& s = Scratch<R>::get();
  if (!blis_layout_ok(m, k, a.rs, a.cs)) {
    a = {pack<T>(s.a, a, m, k), 1, ptrdiff_t(m)};
    settle_unit_dims(a, m, k);
  }
  if (!blis_layout_ok(k, n, b.rs, b.cs)) {
    b = {pack<T>(s.b, b, k, n), 1, ptrdiff_t(k)};
    settle_unit_dims(b, k, n);
  }
  blis_once();
  trans_t ta = conj_lhs ? BLIS_CONJ_NO_TRANSPOSE : BLIS_NO_TRANSPOSE;
  trans_t tb = conj_rhs ? BLIS_CONJ_NO_TRANSPOSE : BLIS_NO_TRANSPOSE;
  // BLIS names the product's factor alpha and the destination's beta; a zero
  // destination factor overwrites without reading.
  blis_call<T>(ta, tb, m, n, k, beta, a.p, a.rs, a.cs, b.p, b.rs, b.cs, read_dst ? alpha : T(0), c.p, c.rs, c.cs);
  return true;
}

// Set with bench_gemm: up to this depth and work our kernel is as fast as
// BLIS alone and much faster under concurrent callers (BLIS serialises on
// its memory pools); deeper complex products, and real ones without
// AVX-512, go to BLIS, whose blocking over k wins there.
constexpr std::uint64_t kSmallLimit = std::uint64_t(1) << 24;
constexpr size_t kSmallDepth = 256;

template <Scalar T>
void sequential_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dcs, ptrdiff_t drs, bool read_dst, const T* lhs,
                     ptrdiff_t lcs, ptrdiff_t lrs, const T* rhs, ptrdiff_t rcs, ptrdiff_t rrs, T alpha, T beta,
                     bool conj_dst, bool conj_lhs, bool conj_rhs) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < m; ++i)
        store(dst + ptrdiff_t(i) * drs + ptrdiff_t(j) * dcs, T(0), alpha, beta, read_dst, conj_dst);
    return;
  }
  std::uint64_t work = std::uint64_t(m) * n * k;
  bool to_blis = work > kSmallLimit || k > kSmallDepth;
  if constexpr (!is_complex_v<T>) {
    // Our AVX-512 real kernel splits deep products along k and matches or
    // beats BLIS on every product with a side of at most kWideSkinny; BLIS
    // keeps the large ones with both sides longer (bench_gemm).
    if (isa() == Isa::Avx512) to_blis = work > kSmallLimit && std::min(m, n) > kWideSkinny;
  }
  if (to_blis) {
    if (conj_dst && read_dst && is_complex_v<T>) {
      for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < m; ++i) {
          T* d = dst + ptrdiff_t(i) * drs + ptrdiff_t(j) * dcs;
          *d = conj(*d);
        }
    }
    if (blis_gemm(m, n, k, dst, dcs, drs, read_dst, lhs, lcs, lrs, rhs, rcs, rrs, alpha, beta, conj_lhs, conj_rhs))
      return;
    if (conj_dst && read_dst && is_complex_v<T>) {
      for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < m; ++i) {
          T* d = dst + ptrdiff_t(i) * drs + ptrdiff_t(j) * dcs;
          *d = conj(*d);
        }
    }
  }
  own_gemm(m, n, k, dst, dcs, drs, read_dst, lhs, lcs, lrs, rhs, rcs, rrs, alpha, beta, conj_dst, conj_lhs, conj_rhs);
}

// ---------------------------------------------------------------------------
// Lower-trapezoid products subtracted where they are made (real types with
// AVX-512): each tile's sums are made as wide_gemm makes them (one chain of
// fused multiply-adds per entry over the whole depth, from zero) and then
// subtracted from scattered destination rows while still in registers, so
// every entry takes the value and the single difference of a product written
// out and subtracted afterwards.

// One tile of VR vectors of rows by NC columns (of a B panel kWideCols wide):
// column j of the tile takes its rows from `first` + j on (those at or below
// the product's diagonal); row i goes to dst[j][rel[i]].
template <class R, int VR, int NC>
[[gnu::always_inline]] inline void micro_scatter(size_t k, const R* __restrict a, size_t lda, const R* __restrict b,
                                                 size_t rows, ptrdiff_t first, size_t cols,
                                                 const std::uint32_t* __restrict rel, R* const* __restrict dst) {
  using V = typename VecOf<R, 64>::type;
  constexpr int L = 64 / int(sizeof(R));
  V acc[NC][VR];
#pragma GCC unroll 8
  for (int j = 0; j < NC; ++j)
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) acc[j][v] = V{};
  tile_chains<R, VR, NC, kWideCols>(k, a, lda, b, acc);
  // The sums leave the chain here: the differences below are not fused
  // with it.
#pragma GCC unroll 8
  for (int j = 0; j < NC; ++j)
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) asm("" : "+v"(acc[j][v]));
  if (rows == size_t(VR * L) && cols == size_t(NC) && first + NC <= 1) {
#pragma GCC unroll 4
    for (int v = 0; v < VR; ++v) {
      const std::uint32_t* rv = rel + v * L;
      if (rv[L - 1] - rv[0] == std::uint32_t(L - 1)) {
        // Destination rows increase: L consecutive ones.
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
          R* d = dst[j] + rv[0];
          V old;
          std::memcpy(&old, d, 64);
          old = old - acc[j][v];
          std::memcpy(d, &old, 64);
        }
      } else {
        alignas(64) R x[NC][L];
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) std::memcpy(x[j], &acc[j][v], 64);
        for (int i = 0; i < L; ++i) {
          const std::uint32_t r = rv[i];
#pragma GCC unroll 8
          for (int j = 0; j < NC; ++j) dst[j][r] = dst[j][r] - x[j][i];
        }
      }
    }
    return;
  }
  alignas(64) R x[NC][VR * L];
  tile_spill<R, VR, NC>(acc, x);
  for (size_t j = 0; j < cols; ++j) {
    R* d = dst[j];
    const R* xj = x[j];
    const ptrdiff_t from = first + ptrdiff_t(j);
    for (size_t i = from > 0 ? size_t(from) : 0; i < rows; ++i) d[rel[i]] = d[rel[i]] - xj[i];
  }
}

using MicroScatter = void (*)(size_t, const void*, size_t, const void*, size_t, ptrdiff_t, size_t,
                              const std::uint32_t*, void* const*);

#define TOVIK_MICRO_SCATTER(NAME, R, VR, NC)                                                                      \
  TOVIK_AVX512 void NAME(size_t k, const void* a, size_t lda, const void* b, size_t rows, ptrdiff_t first,       \
                         size_t cols, const std::uint32_t* rel, void* const* dst) {                              \
    micro_scatter<R, VR, NC>(k, static_cast<const R*>(a), lda, static_cast<const R*>(b), rows, first, cols, rel, \
                             reinterpret_cast<R* const*>(dst));                                                  \
  }
// Every width, the full one (NAME_n8) too.
#define TOVIK_ALL_WIDTHS(KERNEL, NAME, R, VR) \
  TOVIK_NARROWS(KERNEL, NAME, R, VR)          \
  KERNEL(NAME##_n8, R, VR, 8)
TOVIK_FAMILY(TOVIK_ALL_WIDTHS, TOVIK_MICRO_SCATTER, scatter)
#undef TOVIK_ALL_WIDTHS
#undef TOVIK_FAMILY
#undef TOVIK_NARROWS
#undef TOVIK_MICRO_SCATTER

template <class R>
void scatter_gemm(size_t m, size_t n, size_t k, const R* a, size_t lda, const R* w, size_t ldw,
                  const std::uint32_t* rel, const std::uint32_t* col_rows, size_t col0, R* out, size_t ld) {
  constexpr bool D = std::is_same_v<R, double>;
  constexpr size_t L = 64 / sizeof(R);
  constexpr size_t NR = kWideCols;
  using Pack = void (*)(R*, const R*, ptrdiff_t, size_t, size_t);
  auto padded = [&](size_t mr) { return (m + mr - 1) / mr * mr; };
  const bool three = padded(3 * L) * 7 <= padded(2 * L) * 8;
  const size_t mr = (three ? 3 : 2) * L;
  const MicroScatter kernels[4] = {
      D ? (three ? scatter_d3_n1 : scatter_d2_n1) : (three ? scatter_s3_n1 : scatter_s2_n1),
      D ? (three ? scatter_d3_n2 : scatter_d2_n2) : (three ? scatter_s3_n2 : scatter_s2_n2),
      D ? (three ? scatter_d3_n4 : scatter_d2_n4) : (three ? scatter_s3_n4 : scatter_s2_n4),
      D ? (three ? scatter_d3_n8 : scatter_d2_n8) : (three ? scatter_s3_n8 : scatter_s2_n8)};
  Scratch<R>& s = Scratch<R>::get();
  const size_t np = (n + NR - 1) / NR;
  R* b = sized(s.b, np * NR * k);
  (D ? Pack(pack_d8) : Pack(pack_s8))(b, w, ptrdiff_t(ldw), n, k);
  // Full row tiles are read in place; the last partial one is packed.
  const size_t full = m / mr;
  const size_t mp = (m + mr - 1) / mr;
  R* rest = nullptr;
  if (full < mp) {
    rest = sized(s.a, mr * k);
    (D ? (three ? Pack(pack_d24) : Pack(pack_d16)) : (three ? Pack(pack_s48) : Pack(pack_s32)))(
        rest, a + full * mr, ptrdiff_t(lda), m - full * mr, k);
  }
  if (s.columns.size() < n) s.columns.resize(n);
  void** dst = s.columns.data();
  for (size_t j = 0; j < n; ++j) dst[j] = out + (col_rows[j] - col0) * ld;
  for (size_t ip = 0; ip < mp; ++ip) {
    const size_t i0 = ip * mr;
    const size_t rows = std::min(mr, m - i0);
    const R* ap = ip < full ? a + i0 : rest;
    const size_t la = ip < full ? lda : mr;
    // Column panels that reach the tile's rows (column j takes rows j on).
    for (size_t jp = 0; jp < np && jp * NR < i0 + rows; ++jp) {
      const size_t c0 = jp * NR;
      const size_t cols = std::min(NR, n - c0);
      const MicroScatter run = kernels[cols <= 1 ? 0 : cols <= 2 ? 1 : cols <= 4 ? 2 : 3];
      run(k, ap, la, b + jp * NR * k, rows, ptrdiff_t(c0) - ptrdiff_t(i0), cols, rel + i0, dst + c0);
    }
  }
}

// Destination tiles of parallel products; fixed, so results do not depend on
// how many threads take them.
constexpr size_t kTileRows = 128;
constexpr size_t kTileCols = 128;

}  // namespace

std::uint64_t small_product_limit() { return kSmallLimit; }

template <class R>
bool lower_scatter_subtract(size_t m, size_t n, size_t k, const R* a, size_t lda, const R* w, size_t ldw,
                            const std::uint32_t* rel, const std::uint32_t* col_rows, size_t col0, R* out, size_t ld) {
  if (isa() != Isa::Avx512) return false;
  if (m == 0 || n == 0) return true;
  if (m < n || k == 0) return false;
  scatter_gemm<R>(m, n, k, a, lda, w, ldw, rel, col_rows, col0, out, ld);
  return true;
}
template bool lower_scatter_subtract<float>(size_t, size_t, size_t, const float*, size_t, const float*, size_t,
                                            const std::uint32_t*, const std::uint32_t*, size_t, float*, size_t);
template bool lower_scatter_subtract<double>(size_t, size_t, size_t, const double*, size_t, const double*, size_t,
                                             const std::uint32_t*, const std::uint32_t*, size_t, double*, size_t);

const char* blis_arch() {
  blis_once();
  return bli_arch_string(bli_arch_query_id());
}

template <Scalar T>
void kernel_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dst_cs, ptrdiff_t dst_rs, bool read_dst, const T* lhs,
                 ptrdiff_t lhs_cs, ptrdiff_t lhs_rs, const T* rhs, ptrdiff_t rhs_cs, ptrdiff_t rhs_rs, T alpha, T beta,
                 bool conj_dst, bool conj_lhs, bool conj_rhs, Parallelism parallelism) {
  if (m == 0 || n == 0) return;
  size_t tm = (m + kTileRows - 1) / kTileRows, tn = (n + kTileCols - 1) / kTileCols;
  size_t tiles = tm * tn;
  if (!parallelism.is_parallel() || tiles == 1) {
    sequential_gemm(m, n, k, dst, dst_cs, dst_rs, read_dst, lhs, lhs_cs, lhs_rs, rhs, rhs_cs, rhs_rs, alpha, beta,
                    conj_dst, conj_lhs, conj_rhs);
    return;
  }
  size_t workers = parallelism.threads == 0 ? parallel::threads() : parallelism.threads;
  workers = std::min(workers, tiles);
  std::atomic<size_t> next{0};
  parallel::for_each(workers, 1, [&](size_t) {
    for (size_t t = next++; t < tiles; t = next++) {
      size_t i0 = (t % tm) * kTileRows, j0 = (t / tm) * kTileCols;
      size_t h = std::min(kTileRows, m - i0), w = std::min(kTileCols, n - j0);
      sequential_gemm(h, w, k, dst + ptrdiff_t(i0) * dst_rs + ptrdiff_t(j0) * dst_cs, dst_cs, dst_rs, read_dst,
                      lhs + ptrdiff_t(i0) * lhs_rs, lhs_cs, lhs_rs, rhs + ptrdiff_t(j0) * rhs_cs, rhs_cs, rhs_rs, alpha,
                      beta, conj_dst, conj_lhs, conj_rhs);
    }
  });
}

bool takes_split_route(size_t m, size_t n, size_t k, std::uint64_t min_ratio) {
  std::uint64_t M = m, N = n, K = k;
  return M * N * K >= (M * N + K * (M + N)) * min_ratio;
}

template <Scalar T>
void scalar_gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dst_cs, ptrdiff_t dst_rs, T alpha, T beta,
                 bool read_dst, const T* lhs, ptrdiff_t lhs_cs, ptrdiff_t lhs_rs, const T* rhs, ptrdiff_t rhs_cs,
                 ptrdiff_t rhs_rs, bool conj_dst, bool conj_lhs, bool conj_rhs, const GemmMode& mode) {
  if constexpr (is_complex_v<T>) {
    if (!conj_dst && !conj_lhs && !conj_rhs && !mode.parallelism.is_parallel() &&
        takes_split_route(m, n, k, mode.complex_split_min_ratio)) {
      complex_gemm_3m<RealOf<T>>(m, n, k, dst, dst_cs, dst_rs, alpha, beta, read_dst, lhs, lhs_cs, lhs_rs, rhs, rhs_cs,
                                 rhs_rs, Parallelism::sequential(), mode.complex_split_tile);
      return;
    }
  }
  kernel_gemm(m, n, k, dst, dst_cs, dst_rs, read_dst, lhs, lhs_cs, lhs_rs, rhs, rhs_cs, rhs_rs, alpha, beta, conj_dst,
              conj_lhs, conj_rhs, mode.parallelism);
}

template <Scalar T>
void gemm(size_t m, size_t n, size_t k, T* dst, ptrdiff_t dst_cs, ptrdiff_t dst_rs, T alpha, T beta, bool read_dst,
          const T* lhs, ptrdiff_t lhs_cs, const T* rhs, ptrdiff_t rhs_cs, ptrdiff_t rhs_rs, const GemmMode& mode) {
  if constexpr (is_complex_v<T>) {
    scalar_gemm(m, n, k, dst, dst_cs, dst_rs, alpha, beta, read_dst, lhs, lhs_cs, 1, rhs, rhs_cs, rhs_rs, false, false,
                false, mode);
  } else {
    kernel_gemm(m, n, k, dst, dst_cs, dst_rs, read_dst, lhs, lhs_cs, 1, rhs, rhs_cs, rhs_rs, alpha, beta, false, false,
                false, mode.parallelism);
  }
}

namespace detail {
template <class R>
Planes<R>& planes_slot() {
  thread_local Planes<R> slot;
  return slot;
}

template <class R>
void hand_back(Vec<R>&& v) {
  Planes<R>& slot = planes_slot<R>();
  std::size_t c = v.capacity();
  if (c * sizeof(R) <= 262144 && slot.data.capacity() < c) {
    slot.data = std::move(v);
  } else {
    Vec<R>().swap(v);
  }
}
template Planes<float>& planes_slot<float>();
template Planes<double>& planes_slot<double>();
template void hand_back<float>(Vec<float>&&);
template void hand_back<double>(Vec<double>&&);
}  // namespace detail

template <class R>
std::size_t planes_capacity() {
  return detail::planes_slot<R>().data.capacity();
}
template std::size_t planes_capacity<float>();
template std::size_t planes_capacity<double>();

template <class R>
void complex_gemm_3m(size_t m, size_t n, size_t k, cplx<R>* dst, ptrdiff_t dst_cs, ptrdiff_t dst_rs, cplx<R> alpha,
                     cplx<R> beta, bool read_dst, const cplx<R>* lhs, ptrdiff_t lhs_cs, ptrdiff_t lhs_rs,
                     const cplx<R>* rhs, ptrdiff_t rhs_cs, ptrdiff_t rhs_rs, Parallelism parallelism, size_t tile) {
  if (tile == 0) tile = 1;
  with_taken<R>([&](Vec<R>& v) {
    const size_t tm = std::min(tile, m), tn = std::min(tile, n);
    const size_t need = 3 * (k * (tm + tn) + tm * tn);
    if (v.size() < need) v.resize(need, R(0));
    R* lhs_region = v.data();
    R* rhs_region = lhs_region + 3 * tm * k;
    R* prod_region = rhs_region + 3 * k * tn;
    for (size_t j0 = 0; j0 < n; j0 += tile) {
      const size_t w = std::min(tile, n - j0);
      R* br = rhs_region;
      R* bi = br + k * w;
      R* bs = bi + k * w;
      for (size_t j = 0; j < w; ++j)
        for (size_t p = 0; p < k; ++p) {
          cplx<R> x = rhs[ptrdiff_t(p) * rhs_rs + ptrdiff_t(j0 + j) * rhs_cs];
          br[j * k + p] = x.re;
          bi[j * k + p] = x.im;
          bs[j * k + p] = x.re + x.im;
        }
      for (size_t i0 = 0; i0 < m; i0 += tile) {
        const size_t h = std::min(tile, m - i0);
        R* ar = lhs_region;
        R* ai = ar + h * k;
        R* as = ai + h * k;
        for (size_t p = 0; p < k; ++p)
          for (size_t i = 0; i < h; ++i) {
            cplx<R> x = lhs[ptrdiff_t(i0 + i) * lhs_rs + ptrdiff_t(p) * lhs_cs];
            ar[p * h + i] = x.re;
            ai[p * h + i] = x.im;
            as[p * h + i] = x.re + x.im;
          }
        R* p1 = prod_region;
        R* p2 = p1 + h * w;
        R* p3 = p2 + h * w;
        auto real_product = [&](R* out, const R* a, const R* b) {
          kernel_gemm<R>(h, w, k, out, ptrdiff_t(h), 1, false, a, ptrdiff_t(h), 1, b, ptrdiff_t(k), 1, R(1), R(1),
                         false, false, false, parallelism);
        };
        real_product(p1, ar, br);
        real_product(p2, ai, bi);
        real_product(p3, as, bs);
        for (size_t j = 0; j < w; ++j)
          for (size_t i = 0; i < h; ++i) {
            const size_t q = j * h + i;
            const R re = p1[q] - p2[q];
            const R im = (p3[q] - p1[q]) - p2[q];
            cplx<R>* d = dst + ptrdiff_t(i0 + i) * dst_rs + ptrdiff_t(j0 + j) * dst_cs;
            if (read_dst) {
              const cplx<R> o = *d;
              *d = cplx<R>((alpha.re * o.re - alpha.im * o.im) + (beta.re * re - beta.im * im),
                           (o.re * alpha.im + o.im * alpha.re) + (re * beta.im + im * beta.re));
            } else {
              *d = cplx<R>(beta.re * re - beta.im * im, re * beta.im + im * beta.re);
            }
          }
      }
    }
  });
}

std::uint64_t split_plane_entries(std::uint64_t m, std::uint64_t n, std::uint64_t k, bool parallel,
                                  std::uint64_t split_min_ratio, std::uint64_t split_tile) {
  if (parallel || m * n * k < (m * n + k * (m + n)) * split_min_ratio) return 0;
  std::uint64_t t = std::max<std::uint64_t>(split_tile, 1);
  std::uint64_t tm = std::min(t, m), tn = std::min(t, n);
  return 3 * (k * (tm + tn) + tm * tn);
}

#define TOVIK_GEMM_INST(T)                                                                                             \
  template void kernel_gemm<T>(size_t, size_t, size_t, T*, ptrdiff_t, ptrdiff_t, bool, const T*, ptrdiff_t, ptrdiff_t, \
                               const T*, ptrdiff_t, ptrdiff_t, T, T, bool, bool, bool, Parallelism);                   \
  template void gemm<T>(size_t, size_t, size_t, T*, ptrdiff_t, ptrdiff_t, T, T, bool, const T*, ptrdiff_t, const T*,   \
                        ptrdiff_t, ptrdiff_t, const GemmMode&);                                                        \
  template void scalar_gemm<T>(size_t, size_t, size_t, T*, ptrdiff_t, ptrdiff_t, T, T, bool, const T*, ptrdiff_t,      \
                               ptrdiff_t, const T*, ptrdiff_t, ptrdiff_t, bool, bool, bool, const GemmMode&);
TOVIK_FOR_EACH_SCALAR(TOVIK_GEMM_INST)
#undef TOVIK_GEMM_INST

template void complex_gemm_3m<float>(size_t, size_t, size_t, cplx<float>*, ptrdiff_t, ptrdiff_t, cplx<float>,
                                     cplx<float>, bool, const cplx<float>*, ptrdiff_t, ptrdiff_t, const cplx<float>*,
                                     ptrdiff_t, ptrdiff_t, Parallelism, size_t);
template void complex_gemm_3m<double>(size_t, size_t, size_t, cplx<double>*, ptrdiff_t, ptrdiff_t, cplx<double>,
                                      cplx<double>, bool, const cplx<double>*, ptrdiff_t, ptrdiff_t,
                                      const cplx<double>*, ptrdiff_t, ptrdiff_t, Parallelism, size_t);

}  // namespace tovik::dense::gemm_backend
