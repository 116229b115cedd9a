#pragma once
// The element-wise kernels of the Bunch-Kaufman front factorization, among
// them the wide ones (AVX-512 and AVX2 clones, and the 512-bit forms the
// instruction-set switch picks at run time). Included only by
// bunch_kaufman.cpp.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "isa.hpp"
#include "scalar.hpp"

#if defined(__x86_64__)
// The vector headers' own placeholders for undefined lanes read as
// uninitialized to the compiler's flow analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace tovik::numeric::ldlt {
// Internal linkage: the including file inlines and instantiates these as
// its own functions.
namespace {

// max that ignores a NaN operand.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// The element-wise loops of the kernel, also built for wider vectors and
// picked by the processor at load time; without fused multiply-adds the
// rounding is the same on every path.
#define TOVIK_BK_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic")))

// The panel block's column updates over real values, built for the widest
// vectors too: the columns are short, so the whole update is one call.
#define TOVIK_BK_BLOCK_LOOP \
  __attribute__((target_clones("avx512f", "avx2", "default"), optimize("vect-cost-model=dynamic")))

// The panel block's loops over complex values never run a compiler-built
// AVX-512 form: there the compiler forms each product's difference and sum
// with one fused multiply-add-subtract, whatever the contraction setting,
// which rounds otherwise than every other machine. They run the AVX2 build
// or the baseline one, as the instruction-set switch says, and the column
// refresh has its own 512-bit form below; all give the plain bits, and cost
// no more than the fused forms did (isa::loop_by_avx2).

#if defined(__x86_64__)
// The block's column updates with 512-bit vectors, the short end of each
// column under a mask rather than in scalar steps (the columns are short, so
// the ends would otherwise cost as much as the rest). The same products and
// differences as the plain loops: the same values.
template <class R>
struct Wide;
template <>
struct Wide<float> {
  static constexpr std::size_t lanes = 16;
  using V = __m512;
  using M = __mmask16;
  __attribute__((target("avx512f"))) static V set(float x) { return _mm512_set1_ps(x); }
  __attribute__((target("avx512f"))) static V load(M k, const float* p) { return _mm512_maskz_loadu_ps(k, p); }
  __attribute__((target("avx512f"))) static void store(M k, float* p, V v) { _mm512_mask_storeu_ps(p, k, v); }
  __attribute__((target("avx512f"))) static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  __attribute__((target("avx512f"))) static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static M mask(std::size_t len) { return static_cast<M>(len == lanes ? ~0u : (1u << len) - 1); }
};
template <>
struct Wide<double> {
  static constexpr std::size_t lanes = 8;
  using V = __m512d;
  using M = __mmask8;
  __attribute__((target("avx512f"))) static V set(double x) { return _mm512_set1_pd(x); }
  __attribute__((target("avx512f"))) static V load(M k, const double* p) { return _mm512_maskz_loadu_pd(k, p); }
  __attribute__((target("avx512f"))) static void store(M k, double* p, V v) { _mm512_mask_storeu_pd(p, k, v); }
  __attribute__((target("avx512f"))) static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  __attribute__((target("avx512f"))) static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static M mask(std::size_t len) { return static_cast<M>(len == lanes ? ~0u : (1u << len) - 1); }
};

// Complex values as pairs of parts side by side, lanes counting values. The
// product by a broadcast factor takes the four part products and forms the
// difference and the sum each in its own rounding (a masked subtract beside
// an add), the same values as the plain complex product.
template <class R>
struct Wide<cplx<R>> {
  using Parts = Wide<R>;
  static constexpr std::size_t lanes = Parts::lanes / 2;
  using V = typename Parts::V;
  using M = typename Parts::M;
  struct Factor {
    V re, im;
  };
  // The real parts' lanes.
  static constexpr M kRealParts = static_cast<M>(std::is_same_v<R, float> ? 0x5555u : 0x55u);
  __attribute__((target("avx512f"))) static Factor set(cplx<R> x) { return {Parts::set(x.re), Parts::set(x.im)}; }
  __attribute__((target("avx512f"))) static V load(M k, const cplx<R>* p) {
    return Parts::load(k, reinterpret_cast<const R*>(p));
  }
  __attribute__((target("avx512f"))) static void store(M k, cplx<R>* p, V v) {
    Parts::store(k, reinterpret_cast<R*>(p), v);
  }
  __attribute__((target("avx512f"))) static V sub(V a, V b) { return Parts::sub(a, b); }
  // (a.re·x.re − a.im·x.im, a.im·x.re + a.re·x.im) in every lane.
  __attribute__((target("avx512f"))) static V mul(V a, Factor x) {
    const V re = Parts::mul(a, x.re);
    const V im = Parts::mul(swap_parts(a), x.im);
    if constexpr (std::is_same_v<R, float>)
      return _mm512_mask_sub_ps(_mm512_add_ps(re, im), kRealParts, re, im);
    else
      return _mm512_mask_sub_pd(_mm512_add_pd(re, im), kRealParts, re, im);
  }
  static M mask(std::size_t len) { return Parts::mask(2 * len); }

 private:
  __attribute__((target("avx512f"))) static V swap_parts(V a) {
    if constexpr (std::is_same_v<R, float>)
      return _mm512_permute_ps(a, 0xB1);
    else
      return _mm512_permute_pd(a, 0x55);
  }
};

// out[i] −= c[i + j·cstep]·s[j·sstep] for i < n and j < nj, j increasing: up
// to 8 vectors of out stay in registers while the products are taken off.
template <class T, int NV>
__attribute__((target("avx512f"))) void refresh_wide_rows(std::size_t n, T* out, const T* c, std::ptrdiff_t cstep,
                                                          const T* s, std::ptrdiff_t sstep, std::size_t nj) {
  using W = Wide<T>;
  constexpr std::size_t L = W::lanes;
  typename W::M mask[NV];
  typename W::V acc[NV];
  for (int v = 0; v < NV; ++v) {
    const std::size_t lo = v * L;
    mask[v] = W::mask(n > lo ? std::min(n - lo, L) : 0);
    acc[v] = W::load(mask[v], out + lo);
  }
  for (std::size_t j = 0; j < nj; ++j) {
    const auto sj = W::set(s[static_cast<std::ptrdiff_t>(j) * sstep]);
    const T* cj = c + static_cast<std::ptrdiff_t>(j) * cstep;
    for (int v = 0; v < NV; ++v) acc[v] = W::sub(acc[v], W::mul(W::load(mask[v], cj + v * L), sj));
  }
  for (int v = 0; v < NV; ++v) W::store(mask[v], out + v * L, acc[v]);
}

template <class R>
__attribute__((target("avx512f"))) void refresh_wide(std::size_t n, R* out, const R* c, std::ptrdiff_t cstep,
                                                     const R* s, std::ptrdiff_t sstep, std::size_t nj) {
  constexpr std::size_t L = Wide<R>::lanes;
  for (std::size_t i0 = 0; i0 < n; i0 += 8 * L) {
    const std::size_t len = std::min(n - i0, 8 * L);
    switch ((len + L - 1) / L) {
      case 1:
        refresh_wide_rows<R, 1>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 2:
        refresh_wide_rows<R, 2>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 3:
        refresh_wide_rows<R, 3>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 4:
        refresh_wide_rows<R, 4>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 5:
        refresh_wide_rows<R, 5>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 6:
        refresh_wide_rows<R, 6>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      case 7:
        refresh_wide_rows<R, 7>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
      default:
        refresh_wide_rows<R, 8>(len, out + i0, c + i0, cstep, s, sstep, nj);
        break;
    }
  }
}

// Eight entries widened to double (exactly, so their squares are the
// scalar path's squares).
__attribute__((target("avx512f"))) inline __m512d wide_load8(const float* p) {
  return _mm512_cvtps_pd(_mm256_loadu_ps(p));
}
__attribute__((target("avx512f"))) inline __m512d wide_load8(__mmask8 k, const float* p) {
  return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(static_cast<__mmask16>(k), p)));
}
__attribute__((target("avx512f"))) inline __m512d wide_load8(const double* p) { return _mm512_loadu_pd(p); }
__attribute__((target("avx512f"))) inline __m512d wide_load8(__mmask8 k, const double* p) {
  return _mm512_maskz_loadu_pd(k, p);
}

// The largest squared magnitude of x[0..n) in double, NaNs ignored, 0 when
// there is none: the maximum does not depend on the order of the entries.
template <class R>
__attribute__((target("avx512f"))) double max_sq_wide(const R* x, std::size_t n) {
  __m512d acc = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = wide_load8(x + i);
    acc = _mm512_max_pd(_mm512_mul_pd(v, v), acc);  // keeps acc where the square is NaN
  }
  if (i < n) {
    const __m512d v = wide_load8(static_cast<__mmask8>((1u << (n - i)) - 1), x + i);
    acc = _mm512_max_pd(_mm512_mul_pd(v, v), acc);
  }
  return _mm512_reduce_max_pd(acc);
}

// The eliminations among N ≤ 16 panel columns (column j at x + j·ldx, g
// rows) with the multipliers lp[k·ldl + i] of pivot k in column i: each
// slice of rows is held in registers, one vector per column, while the
// columns take the same products in the same order as the plain loops (1x1
// pivots with a zero multiplier skipped), so the values are the same.
template <class R, int N>
__attribute__((target("avx512f"))) void base_solve_wide(std::size_t g, R* x, std::size_t ldx, const std::uint8_t* flags,
                                                        const R* lp, std::size_t ldl) {
  using W = Wide<R>;
  constexpr std::size_t L = W::lanes;
  // The pivots' first columns and which of them start a 2x2 pivot.
  std::uint32_t first = 0, two = 0;
  for (int k = 0; k < N; k += flags[k] != 0 ? 2 : 1) {
    first |= 1u << k;
    if (flags[k] != 0) two |= 1u << k;
  }
  for (std::size_t r = 0; r < g; r += L) {
    const std::size_t len = std::min(g - r, L);
    const auto mask = static_cast<typename W::M>(len == L ? ~0u : (1u << len) - 1);
    typename W::V c[N];
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) c[j] = W::load(mask, x + j * ldx + r);
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) {
      if ((first >> k & 1u) == 0) continue;  // the second column of a 2x2 pivot
      const R* lk = lp + k * ldl;
      if ((two >> k & 1u) == 0) {
#pragma GCC unroll 16
        for (int i = k + 1; i < N; ++i) {
          if (lk[i] != 0) c[i] = W::sub(c[i], W::mul(c[k], W::set(lk[i])));
        }
      } else {
        const R* lk1 = lk + ldl;
#pragma GCC unroll 16
        for (int i = k + 2; i < N; ++i)
          c[i] = W::sub(W::sub(c[i], W::mul(c[k], W::set(lk[i]))), W::mul(c[k + 1], W::set(lk1[i])));
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) W::store(mask, x + j * ldx + r, c[j]);
  }
}

// base_solve_wide for n columns, false when n is too wide for it.
template <class R>
bool base_solve(std::size_t n, std::size_t g, R* x, std::size_t ldx, const std::uint8_t* flags, const R* lp,
                std::size_t ldl) {
  switch (n) {
#define TOVIK_BK_BASE(N)                              \
  case N:                                             \
    base_solve_wide<R, N>(g, x, ldx, flags, lp, ldl); \
    return true;
    TOVIK_BK_BASE(1)
    TOVIK_BK_BASE(2)
    TOVIK_BK_BASE(3)
    TOVIK_BK_BASE(4)
    TOVIK_BK_BASE(5)
    TOVIK_BK_BASE(6)
    TOVIK_BK_BASE(7)
    TOVIK_BK_BASE(8)
    TOVIK_BK_BASE(9)
    TOVIK_BK_BASE(10)
    TOVIK_BK_BASE(11)
    TOVIK_BK_BASE(12)
    TOVIK_BK_BASE(13)
    TOVIK_BK_BASE(14)
    TOVIK_BK_BASE(15)
    TOVIK_BK_BASE(16)
#undef TOVIK_BK_BASE
    default:
      return false;
  }
}

// The first i < n with x[i]² (in double) equal to target, n when none is.
template <class R>
__attribute__((target("avx512f"))) std::size_t first_sq_wide(const R* x, std::size_t n, double target) {
  const __m512d t = _mm512_set1_pd(target);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t len = std::min<std::size_t>(n - i, 8);
    const __m512d v = len == 8 ? wide_load8(x + i) : wide_load8(static_cast<__mmask8>((1u << len) - 1), x + i);
    const unsigned hit = _mm512_cmp_pd_mask(_mm512_mul_pd(v, v), t, _CMP_EQ_OQ) & ((1u << len) - 1);
    if (hit != 0) return i + static_cast<std::size_t>(__builtin_ctz(hit));
  }
  return n;
}

// The 512-bit paths run where the instruction-set switch allows AVX-512.
inline bool use_wide() { return isa::at_least(isa::Level::Avx512); }
#pragma GCC diagnostic pop
#endif

// The largest squared magnitude of x[0..n), NaNs ignored, 0 when there is
// none.
template <Scalar T>
double max_sq(const T* x, std::size_t n) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (use_wide()) return max_sq_wide<T>(x, n);
  }
#endif
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = nan_max(m, squared_modulus_wide(x[i]));
  return m;
}

// The first i < n with squared_modulus_wide(x[i]) equal to target, n when none is.
template <Scalar T>
std::size_t first_sq(const T* x, std::size_t n, double target) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (use_wide()) return first_sq_wide<T>(x, n, target);
  }
#endif
  std::size_t i = 0;
  while (i < n && squared_modulus_wide(x[i]) != target) ++i;
  return i;
}

// The multipliers of a 2x2 pivot [pa pb; pb pc] with inv = 1/det for the
// unscaled columns x and y: l1 = (pc·x − pb·y)·inv, l2 = (pa·y − pb·x)·inv;
// x and y themselves are kept in w1 and w2.
template <Scalar T>
[[gnu::always_inline]] inline void block2_multipliers_loop(std::size_t n, const T* __restrict x,
                                                           const T* __restrict y, T* __restrict w1,
                                                           T* __restrict w2, T* __restrict l1, T* __restrict l2,
                                                           T pa, T pb, T pc, T inv) {
  for (std::size_t i = 0; i < n; ++i) {
    const T xi = x[i], yi = y[i];
    w1[i] = xi;
    w2[i] = yi;
    l1[i] = (pc * xi - pb * yi) * inv;
    l2[i] = (pa * yi - pb * xi) * inv;
  }
}
template <Scalar T>
TOVIK_BK_BLOCK_LOOP void block2_multipliers_clones(std::size_t n, const T* x, const T* y, T* w1, T* w2, T* l1, T* l2,
                                                   T pa, T pb, T pc, T inv) {
  block2_multipliers_loop<T>(n, x, y, w1, w2, l1, l2, pa, pb, pc, inv);
}
template <Scalar T>
void block2_multipliers(std::size_t n, const T* x, const T* y, T* w1, T* w2, T* l1, T* l2, T pa, T pb, T pc,
                        T inv) {
  if constexpr (is_complex_v<T>)
    isa::loop_by_avx2<block2_multipliers_loop<T>>(n, x, y, w1, w2, l1, l2, pa, pb, pc, inv);
  else
    block2_multipliers_clones<T>(n, x, y, w1, w2, l1, l2, pa, pb, pc, inv);
}

// out[i] −= c[i + j·cstep]·s[j·sstep] for i < n and j < nj, each product
// taken off in turn with j increasing.
template <Scalar T>
[[gnu::always_inline]] inline void refresh_loop(std::size_t n, T* __restrict out, const T* c, std::ptrdiff_t cstep,
                                                const T* s, std::ptrdiff_t sstep, std::size_t nj) {
  for (std::size_t j = 0; j < nj; ++j) {
    const T sj = s[static_cast<std::ptrdiff_t>(j) * sstep];
    const T* __restrict cj = c + static_cast<std::ptrdiff_t>(j) * cstep;
    for (std::size_t i = 0; i < n; ++i) out[i] -= cj[i] * sj;
  }
}
template <Scalar T>
TOVIK_BK_BLOCK_LOOP void refresh_clones(std::size_t n, T* out, const T* c, std::ptrdiff_t cstep, const T* s,
                                        std::ptrdiff_t sstep, std::size_t nj) {
  refresh_loop<T>(n, out, c, cstep, s, sstep, nj);
}
template <Scalar T>
void refresh_plain(std::size_t n, T* out, const T* c, std::ptrdiff_t cstep, const T* s, std::ptrdiff_t sstep,
                   std::size_t nj) {
  if constexpr (is_complex_v<T>)
    isa::loop_by_avx2<refresh_loop<T>>(n, out, c, cstep, s, sstep, nj);
  else
    refresh_clones<T>(n, out, c, cstep, s, sstep, nj);
}
template <Scalar T>
void block_refresh(std::size_t n, T* out, const T* c, std::ptrdiff_t cstep, const T* s, std::ptrdiff_t sstep,
                   std::size_t nj) {
#if defined(__x86_64__)
  if (use_wide()) return refresh_wide<T>(n, out, c, cstep, s, sstep, nj);
#endif
  refresh_plain<T>(n, out, c, cstep, s, sstep, nj);
}

// Columns of a block's sub-panel, whose updates to the rest of the block
// wait for one product; and the column strips of that product.
constexpr std::size_t kSubPanel = 32;
constexpr std::size_t kStripCols = 32;

// y[0..n) -= x[0..n)·l over distinct columns.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void axpy_sub(std::size_t n, T* __restrict y, const T* __restrict x, T l) {
  for (std::size_t r = 0; r < n; ++r) y[r] -= x[r] * l;
}
// y[0..n) = (y − x1·l1) − x2·l2 over distinct columns.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void axpy2_sub(std::size_t n, T* __restrict y, const T* __restrict x1, const T* __restrict x2,
                                    T l1, T l2) {
  for (std::size_t r = 0; r < n; ++r) y[r] = (y[r] - x1[r] * l1) - x2[r] * l2;
}
// y[0..n) -= x[0..n).
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void sub_from(std::size_t n, T* __restrict y, const T* __restrict x) {
  for (std::size_t r = 0; r < n; ++r) y[r] -= x[r];
}
// a = a·inv over n rows.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void scale(std::size_t n, T* __restrict a, T inv) {
  for (std::size_t r = 0; r < n; ++r) a[r] = a[r] * inv;
}
// The same through a 2x2 block [d1 s; s d2] with rho = 1/det.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void solve2(std::size_t n, T* __restrict a1, T* __restrict a2, T d1, T d2, T s, T rho) {
  for (std::size_t r = 0; r < n; ++r) {
    const T x = a1[r], y = a2[r];
    a1[r] = (d2 * x - s * y) * rho;
    a2[r] = (d1 * y - s * x) * rho;
  }
}
// w = x·d over n rows.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void scaled_copy(std::size_t n, T* __restrict w, const T* __restrict x, T d) {
  for (std::size_t r = 0; r < n; ++r) w[r] = x[r] * d;
}
// wx = pb·y + pa·x, wy = pc·y + pb·x over n rows.
template <Scalar T>
TOVIK_BK_VECTOR_LOOP void block2_copy(std::size_t n, T* __restrict wx, T* __restrict wy, const T* __restrict x,
                                      const T* __restrict y, T pa, T pb, T pc) {
  for (std::size_t r = 0; r < n; ++r) {
    wx[r] = pb * y[r] + pa * x[r];
    wy[r] = pc * y[r] + pb * x[r];
  }
}

}  // namespace
}  // namespace tovik::numeric::ldlt
