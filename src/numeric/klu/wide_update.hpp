#pragma once
// The block kernel's sparse triangular solve with 512-bit gathers and
// scatters. Included only by block.cpp.
//
// Each step takes x[i] = x[i] + l[i]·(−x_j) over the rows i of one L column.
// The rows of one column differ, so a scatter never writes an entry twice,
// and every entry of the work column takes the same products and sums in
// the same order as in the plain loop, each rounded on its own: the same
// bits. Complex values are gathered as pairs of parts; their products take
// the four part products and form the difference and the sum each in its
// own rounding, as the plain complex product does.

#include <cstdint>
#include <type_traits>

#include "numeric/klu/factor.hpp"
#include "scalar.hpp"

#if defined(__x86_64__)
// The vector headers' own placeholders for undefined lanes read as
// uninitialized to the compiler's flow analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace tovik::numeric::klu {
namespace {

#define TOVIK_KLU_WIDE __attribute__((target("avx512f")))

// The vectors of a single-precision type: `lanes` entries each; entry masks have a bit per
// entry, part masks a bit per real part.
template <class T>
struct Wide;

template <>
struct Wide<float> {
  static constexpr std::uint32_t lanes = 16;
  using V = __m512;
  using I = __m512i;
  using P = __mmask16;
  using F = __m512;
  static P parts(std::uint32_t entries) { return static_cast<P>(entries); }
  TOVIK_KLU_WIDE static I rows(std::uint32_t entries, const std::uint32_t* r) {
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>(entries), r);
  }
  TOVIK_KLU_WIDE static F factor(float x) { return _mm512_set1_ps(x); }
  TOVIK_KLU_WIDE static V load(P k, const float* p) { return _mm512_maskz_loadu_ps(k, p); }
  TOVIK_KLU_WIDE static V gather(P k, I i, const float* w) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), k, i, w, 4);
  }
  TOVIK_KLU_WIDE static void scatter(P k, float* w, I i, V v) { _mm512_mask_i32scatter_ps(w, k, i, v, 4); }
  TOVIK_KLU_WIDE static V mul(V a, F x) { return _mm512_mul_ps(a, x); }
  TOVIK_KLU_WIDE static V add(V a, V b) { return _mm512_add_ps(a, b); }
};

// Complex entries as pairs of parts side by side; the gather indices count
// parts (2r and 2r + 1 for row r).
template <>
struct Wide<cplx<float>> {
  using Parts = Wide<float>;
  static constexpr std::uint32_t lanes = Parts::lanes / 2;
  using V = Parts::V;
  using I = Parts::I;
  using P = Parts::P;
  struct F {
    V re, im;
  };
  // The real parts' lanes.
  static constexpr P kRealParts = 0x5555u;
  static P parts(std::uint32_t entries) {
    // Each entry bit twice: bit b to bits 2b and 2b + 1.
    std::uint32_t x = entries & 0xFFu;
    x = (x | (x << 4)) & 0x0F0Fu;
    x = (x | (x << 2)) & 0x3333u;
    x = (x | (x << 1)) & 0x5555u;
    return static_cast<P>(x | (x << 1));
  }
  TOVIK_KLU_WIDE static I rows(std::uint32_t entries, const std::uint32_t* r) {
    const __m512i loaded = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(entries), r);
    // 64-bit lanes r, then (2r, 2r + 1) as two 32-bit lanes.
    const __m512i r64 = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(loaded));
    return _mm512_or_si512(_mm512_slli_epi64(r64, 1),
                           _mm512_add_epi64(_mm512_slli_epi64(r64, 33), _mm512_set1_epi64(std::int64_t{1} << 32)));
  }
  TOVIK_KLU_WIDE static F factor(cplx<float> x) { return {Parts::factor(x.re), Parts::factor(x.im)}; }
  TOVIK_KLU_WIDE static V load(P k, const cplx<float>* p) { return Parts::load(k, reinterpret_cast<const float*>(p)); }
  TOVIK_KLU_WIDE static V gather(P k, I i, const cplx<float>* w) {
    return Parts::gather(k, i, reinterpret_cast<const float*>(w));
  }
  TOVIK_KLU_WIDE static void scatter(P k, cplx<float>* w, I i, V v) {
    Parts::scatter(k, reinterpret_cast<float*>(w), i, v);
  }
  // (a.re·x.re − a.im·x.im, a.im·x.re + a.re·x.im) in every entry.
  TOVIK_KLU_WIDE static V mul(V a, F x) {
    const V re = Parts::mul(a, x.re);
    const V im = Parts::mul(_mm512_permute_ps(a, 0xB1), x.im);
    return _mm512_mask_sub_ps(_mm512_add_ps(re, im), kRealParts, re, im);
  }
  TOVIK_KLU_WIDE static V add(V a, V b) { return Parts::add(a, b); }
};

// Whether the vector solve pays for a type, and so exists for it: in single
// precision it does (by about a quarter for real values, a twentieth for
// complex ones, on a mesh Laplacian); in double precision a vector form
// measured slower than the scalar loop, as each column's scattered stores
// delay the next column's loads more than the vectors save.
template <class T>
inline constexpr bool kWideSolvePays = std::is_same_v<RealOf<T>, float>;

// The column ends this short take plain steps: a masked gather and scatter
// cost more than one or two entries.
inline constexpr std::uint32_t kPlainTail = 3;

// x[r[t]] = x[r[t]] + l[t]·neg for t < len.
template <class T>
TOVIK_KLU_WIDE inline void update_wide(T* x, const std::uint32_t* r, const T* l, std::uint32_t len, T neg) {
  using W = Wide<T>;
  constexpr std::uint32_t full = (std::uint32_t{1} << W::lanes) - 1;
  const auto f = W::factor(neg);
  std::uint32_t t = 0;
  for (; t + W::lanes <= len; t += W::lanes) {
    const auto i = W::rows(full, r + t);
    const auto k = W::parts(full);
    W::scatter(k, x, i, W::add(W::gather(k, i, x), W::mul(W::load(k, l + t), f)));
  }
  if (len - t < kPlainTail) {
    for (; t < len; ++t) x[r[t]] = x[r[t]] + l[t] * neg;
  } else if (t < len) {
    const std::uint32_t e = (std::uint32_t{1} << (len - t)) - 1;
    const auto i = W::rows(e, r + t);
    const auto k = W::parts(e);
    W::scatter(k, x, i, W::add(W::gather(k, i, x), W::mul(W::load(k, l + t), f)));
  }
}

// The solve over the reach, last to first: each reached row's value goes to
// U (its row the pivot's column) and updates the rows of its L column.
template <Scalar T>
TOVIK_KLU_WIDE void solve_reach_wide(std::uint32_t nreach, const std::uint32_t* reach, const RowState* state, T* work,
                                     const std::uint32_t* lrows, const T* lvals, const std::uint32_t* l_start,
                                     std::uint32_t* urows, T* uvals) {
  for (std::uint32_t r = nreach; r-- > 0;) {
    const std::uint32_t e = reach[r];
    const std::uint32_t j = state[e].col;
    const T xe = work[e];
    work[e] = zero<T>();
    *urows++ = j;
    *uvals++ = xe;
    const std::uint32_t b = l_start[j];
    update_wide<T>(work, lrows + b, lvals + b, l_start[j + 1] - b, -xe);
  }
}

#undef TOVIK_KLU_WIDE

}  // namespace
}  // namespace tovik::numeric::klu

#pragma GCC diagnostic pop
#endif
