#pragma once
// The four-lane kernels of the supernodal solves: real types four to a
// vector, complex values two. Each is a body that isa::by_avx2 builds for
// AVX2 and for the baseline, the build chosen by the instruction-set switch.
// Included only by the solve kernel files.

#include <algorithm>
#include <cstdint>

#include "numeric/supernodal/solve_lanes.hpp"

namespace tovik::numeric::supernodal {
// Internal linkage: each including file inlines and instantiates as it would
// its own functions.
namespace {

// Lane operations are the same rounded products and sums in the same order
// as the scalar forms, so both builds and the scalar code give identical
// bits.
#define TOVIK_SOLVE_SIMD __attribute__((always_inline)) inline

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

}  // namespace
}  // namespace tovik::numeric::supernodal
