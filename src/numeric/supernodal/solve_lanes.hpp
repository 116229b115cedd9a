#pragma once
// The lane types of the supernodal solve kernels: four lanes (a 256-bit
// vector) and wide lanes (512 bits) of a real type, complex values as (re,
// im) pairs in them, and the lane operations that form the plain complex
// product. Included only by the solve kernel files.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "scalar.hpp"

// Vector values only pass between functions of the kernel files that are
// inlined into each other, so the vector calling convention never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tovik::numeric::supernodal {
// Internal linkage: each including file inlines and instantiates as it would
// its own functions.
namespace {

// Four lanes of R; the unaligned, aliasing twin is how lanes are read and
// written in place.
template <class R>
struct Lanes {
  typedef R v4 __attribute__((vector_size(4 * sizeof(R))));
  typedef R v4u __attribute__((vector_size(4 * sizeof(R)), aligned(sizeof(R)), may_alias));
};
#define TOVIK_LOAD4(L, p) (*reinterpret_cast<const typename L::v4u*>(p))
#define TOVIK_STORE4(L, p, v) (*reinterpret_cast<typename L::v4u*>(p) = (v))

template <class R>
struct Wide {
  static constexpr std::size_t N = 64 / sizeof(R);
  typedef R v __attribute__((vector_size(64)));
  typedef R vu __attribute__((vector_size(64), aligned(sizeof(R)), may_alias));
};
#define TOVIK_LOADW(R, p) (*reinterpret_cast<const typename Wide<R>::vu*>(p))
#define TOVIK_STOREW(R, p, v) (*reinterpret_cast<typename Wide<R>::vu*>(p) = (v))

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

// ---------------------------------------------------------------------------
// Lane policies: the wide kernels are written once over the scalar type T,
// whose values take S reals each, and differ only in these operations.

#define TOVIK_LANE_OP __attribute__((always_inline)) static

// Wide vectors of right-hand sides. A vector x taken from the right-hand
// sides is prepared once (X) and multiplied by panel entries (E): l x for
// real types, x lr + swap_neg(x) li for complex ones. The XP and EP forms
// move the negation to the entry shared by every right-hand side, x lr +
// swap_pairs(x) neg_re(li): the same rounded values.
template <class T>
struct WideOps {
  using R = T;
  using V = typename Wide<R>::v;
  static constexpr std::size_t S = 1;
  struct X {
    V s;
  };
  struct E {
    R l;
  };
  using XP = X;
  using EP = E;
  TOVIK_LANE_OP X prep(V s) { return {s}; }
  TOVIK_LANE_OP XP prep_pairs(V s) { return {s}; }
  TOVIK_LANE_OP E entry(const R* p) { return {p[0]}; }
  TOVIK_LANE_OP EP entry_neg(const R* p) { return {p[0]}; }
  TOVIK_LANE_OP V mul(E e, X x) { return e.l * x.s; }
  // x times the entry d.
  TOVIK_LANE_OP V scale(V x, const R* d) { return x * d[0]; }
};
template <class R>
struct WideOps<cplx<R>> {
  using V = typename Wide<R>::v;
  static constexpr std::size_t S = 2;
  struct X {
    V s, sn;
  };
  struct E {
    R lr, li;
  };
  struct XP {
    V s, sw;
  };
  struct EP {
    R lr;
    V li;
  };
  TOVIK_LANE_OP X prep(V s) { return {s, swap_neg<R>(s)}; }
  TOVIK_LANE_OP XP prep_pairs(V s) { return {s, swap_pairs<R>(s)}; }
  TOVIK_LANE_OP E entry(const R* p) { return {p[0], p[1]}; }
  TOVIK_LANE_OP EP entry_neg(const R* p) { return {p[0], neg_re<R>(p[1])}; }
  TOVIK_LANE_OP V mul(E e, X x) { return x.s * e.lr + x.sn * e.li; }
  TOVIK_LANE_OP V mul(EP e, XP x) { return x.s * e.lr + x.sw * e.li; }
  TOVIK_LANE_OP V scale(V x, const R* d) { return x * d[0] + swap_neg<R>(x) * d[1]; }
};

// Values per wide vector, and wide vectors per group of right-hand sides in
// the kernels over several of them (four complex doubles' worth, two
// otherwise: as many as the registers hold).
template <class T>
constexpr std::size_t kWideValues = Wide<RealOf<T>>::N / WideOps<T>::S;
template <class T>
constexpr std::size_t kWideGroup = is_complex_v<T> && sizeof(RealOf<T>) == 8 ? 4 : 2;

// Four values of one column or one right-hand side as the four partial sums
// of dot4: four lanes of a real type, or the four pairs of eight lanes for
// a complex one. The run of the right-hand side is prepared once (X) and
// multiplied by the panel's run lane-wise.
template <class T>
struct Dot4Ops {
  using R = T;
  using V = typename Lanes<R>::v4;
  using X = V;
  static constexpr std::size_t S = 1;
  // The run fetched ahead every this many values (one line).
  static constexpr std::size_t kFetch = Wide<R>::N;
  TOVIK_LANE_OP V load(const R* p) { return TOVIK_LOAD4(Lanes<R>, p); }
  TOVIK_LANE_OP X prep(V x) { return x; }
  TOVIK_LANE_OP V mul(V c, X x) { return c * x; }
  TOVIK_LANE_OP T combine(V s) { return (s[0] + s[1]) + (s[2] + s[3]); }
};
template <class R>
struct Dot4Ops<cplx<R>> {
  using Q = Quad<R>;
  using V = typename Q::v;
  struct X {
    V re, im;
  };
  static constexpr std::size_t S = 2;
  static constexpr std::size_t kFetch = 4;
  TOVIK_LANE_OP V load(const R* p) { return Q::load(p); }
  TOVIK_LANE_OP X prep(V x) { return {Q::dup_re(x), Q::dup_im(x)}; }
  TOVIK_LANE_OP V mul(V c, X x) { return Q::mul(c, x.re, x.im); }
  TOVIK_LANE_OP cplx<R> combine(V s) { return Q::combine(s); }
};

#undef TOVIK_LANE_OP

}  // namespace
}  // namespace tovik::numeric::supernodal
