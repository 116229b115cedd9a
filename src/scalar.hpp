#pragma once
// The scalar interface over the four value types: float, double, cplx<float>
// and cplx<double>. Complex arithmetic is our own: the plain four-product
// multiply and the textbook quotient (rescaled by a power of two only where
// its denominator or result would leave the range), never std::complex
// operators.

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "isa.hpp"

namespace tovik {

template <class R>
struct cplx;
template <class R>
constexpr cplx<R> quotient(cplx<R> a, cplx<R> b);

// Layout-compatible with NumPy's complex64/complex128: real part, then imaginary.
template <class R>
struct cplx {
  R re{};
  R im{};

  constexpr cplx() = default;
  constexpr cplx(R r) : re(r), im(0) {}  // NOLINT: real values widen implicitly
  constexpr cplx(R r, R i) : re(r), im(i) {}

  friend constexpr cplx operator+(cplx a, cplx b) { return {a.re + b.re, a.im + b.im}; }
  friend constexpr cplx operator-(cplx a, cplx b) { return {a.re - b.re, a.im - b.im}; }
  friend constexpr cplx operator-(cplx a) { return {-a.re, -a.im}; }
  friend constexpr cplx operator*(cplx a, cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
  friend constexpr cplx operator/(cplx a, cplx b) { return quotient(a, b); }
  constexpr cplx& operator+=(cplx b) { return *this = *this + b; }
  constexpr cplx& operator-=(cplx b) { return *this = *this - b; }
  constexpr cplx& operator*=(cplx b) { return *this = *this * b; }
  constexpr cplx& operator/=(cplx b) { return *this = *this / b; }
  friend constexpr bool operator==(cplx a, cplx b) { return a.re == b.re && a.im == b.im; }
};

static_assert(sizeof(cplx<double>) == 16 && sizeof(cplx<float>) == 8);

namespace detail {

// Whether re² + im² is a normal number: the textbook forms below lose nothing
// to its range then.
template <class R>
constexpr bool normal_square(R d) {
  return d >= std::numeric_limits<R>::min() && d <= std::numeric_limits<R>::max();
}

// The exponent e with the larger part of x in [2^e, 2^(e+1)); 0 when x is
// zero or not finite (rescaling cannot help those).
template <class R>
int part_exponent(cplx<R> x) {
  const R m = std::max(std::fabs(x.re), std::fabs(x.im));
  return m > 0 && m <= std::numeric_limits<R>::max() ? std::ilogb(m) : 0;
}

template <class R>
cplx<R> ldexp_parts(cplx<R> x, int e) {
  return {std::ldexp(x.re, e), std::ldexp(x.im, e)};
}

// a / b with both operands brought near 1 by powers of two first: the
// textbook form on the scaled operands, scaled back once at the end.
template <class R>
[[gnu::cold, gnu::noinline]] cplx<R> scaled_quotient(cplx<R> a, cplx<R> b) {
  const int ea = part_exponent(a), eb = part_exponent(b);
  const cplx<R> x = ldexp_parts(a, -ea), y = ldexp_parts(b, -eb);
  const R d = y.re * y.re + y.im * y.im;
  return ldexp_parts(cplx<R>((x.re * y.re + x.im * y.im) / d, (x.im * y.re - x.re * y.im) / d), ea - eb);
}

template <class R>
[[gnu::cold, gnu::noinline]] cplx<R> scaled_reciprocal(cplx<R> b) {
  const int e = part_exponent(b);
  const cplx<R> y = ldexp_parts(b, -e);
  const R d = y.re * y.re + y.im * y.im;
  return ldexp_parts(cplx<R>(y.re / d, -y.im / d), -e);
}

}  // namespace detail

// a / b: the textbook a·conj(b) / (re(b)² + im(b)²) whenever that
// denominator is a normal number and the result finite, so those quotients
// keep their bits; otherwise (|b| near the underflow or overflow threshold,
// or a product in the numerator overflowing) the same form on operands
// rescaled by powers of two. A zero or non-finite b gives what the textbook
// form gives.
template <class R>
constexpr cplx<R> quotient(cplx<R> a, cplx<R> b) {
  const R d = b.re * b.re + b.im * b.im;
  if (detail::normal_square(d)) [[likely]] {
    const cplx<R> q((a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d);
    if (std::isfinite(q.re) && std::isfinite(q.im)) [[likely]]
      return q;
  }
  return detail::scaled_quotient(a, b);
}

template <class T>
struct ScalarTraits;

template <>
struct ScalarTraits<float> {
  using Real = float;
  static constexpr bool is_complex = false;
  static constexpr const char* name = "float32";
};
template <>
struct ScalarTraits<double> {
  using Real = double;
  static constexpr bool is_complex = false;
  static constexpr const char* name = "float64";
};
template <>
struct ScalarTraits<cplx<float>> {
  using Real = float;
  static constexpr bool is_complex = true;
  static constexpr const char* name = "complex64";
};
template <>
struct ScalarTraits<cplx<double>> {
  using Real = double;
  static constexpr bool is_complex = true;
  static constexpr const char* name = "complex128";
};

template <class T>
concept Scalar = requires { typename ScalarTraits<T>::Real; };

template <Scalar T>
using RealOf = typename ScalarTraits<T>::Real;
template <Scalar T>
inline constexpr bool is_complex_v = ScalarTraits<T>::is_complex;

template <Scalar T>
constexpr T zero() {
  return T(0);
}
template <Scalar T>
constexpr T one() {
  return T(1);
}
template <Scalar T>
constexpr RealOf<T> real(T x) {
  if constexpr (is_complex_v<T>)
    return x.re;
  else
    return x;
}
template <Scalar T>
constexpr RealOf<T> imag(T x) {
  if constexpr (is_complex_v<T>)
    return x.im;
  else
    return RealOf<T>(0);
}
template <Scalar T>
constexpr T conj(T x) {
  if constexpr (is_complex_v<T>)
    return T(x.re, -x.im);
  else
    return x;
}
// Builds a T from real and imaginary parts (the imaginary part is dropped for real T).
template <Scalar T>
constexpr T make_scalar(RealOf<T> re, RealOf<T> im = 0) {
  if constexpr (is_complex_v<T>)
    return T(re, im);
  else
    return re;
}

// The modulus, always in double: |x| in the value's own precision for reals,
// hypot of the parts widened to double for complex values.
template <Scalar T>
inline double modulus(T x) {
  if constexpr (is_complex_v<T>) {
    return std::hypot(static_cast<double>(x.re), static_cast<double>(x.im));
  } else {
    return static_cast<double>(std::abs(x));
  }
}

// modulus within an ulp, for the passes that take one per entry: the square
// root of the sum of the squared parts in double where that sum is a normal
// double or both parts are zero (always for finite single-precision parts,
// whose squares are exact in double), hypot otherwise (non-finite parts
// among them). Reals as modulus gives them.
template <Scalar T>
inline double quick_modulus(T x) {
  if constexpr (is_complex_v<T>) {
    const double re = static_cast<double>(x.re), im = static_cast<double>(x.im);
    const double s = re * re + im * im;
    constexpr bool single = std::is_same_v<RealOf<T>, float>;
    if ((single || s >= std::numeric_limits<double>::min() || (re == 0.0 && im == 0.0)) &&
        s <= std::numeric_limits<double>::max()) [[likely]]
      return std::sqrt(s);
    return std::hypot(re, im);
  } else {
    return static_cast<double>(std::abs(x));
  }
}

// The magnitudes of a complex value, each on the side its use needs; they
// agree within sqrt 2 (|x| / sqrt 2 <= max(|re|, |im|) <= |x| <= |re| + |im|
// <= sqrt 2 |x|), and for a real value all are |x|:
//   - modulus and quick_modulus, |x|: norms and sums of magnitudes that are
//     compared with other moduli (the measure's residuals and |A| |x|, the
//     infinity norm of A, KLU's row sums and pivot search);
//   - the larger part, max(|re|, |im|) (the measure's part_magnitude, KLU's
//     growth keys): where sizes or binary exponents are compared, a scale
//     chosen, a range checked, part by part as the values are stored;
//   - |re| + |im| (the stability figure's entries): an upper bound of the
//     modulus, which the error of a complex product is bounded by, where a
//     figure must not fall below what it bounds.

// Exactly zero: every part compares equal to zero (a NaN never does).
template <Scalar T>
constexpr bool is_zero(T x) {
  if constexpr (is_complex_v<T>)
    return x.re == 0 && x.im == 0;
  else
    return x == 0;
}

// |x|² in double: the value (or each part) widened first, then squared.
template <Scalar T>
constexpr double squared_modulus_wide(T x) {
  if constexpr (is_complex_v<T>) {
    const double re = x.re, im = x.im;
    return re * re + im * im;
  } else {
    const double r = x;
    return r * r;
  }
}

// 1/x in T's own precision; complex as (re/d, -im/d) with d = re² + im²
// whenever d is a normal number (then nothing in it can leave the range),
// else the same on x rescaled by a power of two.
template <Scalar T>
constexpr T reciprocal(T x) {
  if constexpr (is_complex_v<T>) {
    const RealOf<T> d = x.re * x.re + x.im * x.im;
    if (detail::normal_square(d)) [[likely]]
      return T(x.re / d, -x.im / d);
    return detail::scaled_reciprocal(x);
  } else {
    return T(1) / x;
  }
}

template <Scalar T>
inline bool is_finite(T x) {
  if constexpr (is_complex_v<T>)
    return std::isfinite(x.re) && std::isfinite(x.im);
  else
    return std::isfinite(x);
}

// 2^e, built from its bits where it is a normal double.
inline double pow2(int e) {
  return e >= -1022 && e <= 1023 ? std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52)
                                 : std::ldexp(1.0, e);
}

// x times 2^e, each part by itself: exact unless it leaves the normal range.
template <Scalar T>
inline T times_pow2(T x, int e) {
  if constexpr (is_complex_v<T>)
    return T(std::ldexp(x.re, e), std::ldexp(x.im, e));
  else
    return std::ldexp(x, e);
}

// Multiplication by a double-precision factor: rounded to the value's precision
// for single types; for complex values the full product with (s, 0). A factor
// beyond the normal range of a single type (the scale of a subnormal or huge
// row) multiplies in double instead, the product rounded once.
template <Scalar T>
constexpr T scale_by(T x, double s) {
  using R = RealOf<T>;
  const R f = static_cast<R>(s);
  if constexpr (!std::is_same_v<R, double>) {
    if (!(std::fabs(f) >= std::numeric_limits<R>::min() && std::fabs(f) <= std::numeric_limits<R>::max()))
        [[unlikely]] {
      auto one = [&](R v) { return static_cast<R>(static_cast<double>(v) * s); };
      if constexpr (is_complex_v<T>)
        return T(one(x.re), one(x.im));
      else
        return one(x);
    }
  }
  if constexpr (is_complex_v<T>)
    return x * T(f, R(0));
  else
    return x * f;
}

// x·si·sj for two double factors: the product formed in double on the
// mantissas of the factors and of x with the exponents added apart, so
// nothing in between over- or underflows (a subnormal x keeps every bit),
// and rounded to T once.
template <Scalar T>
T scale_by_split(T x, double si, double sj) {
  int ei = 0, ej = 0;
  const double m = std::frexp(si, &ei) * std::frexp(sj, &ej);
  const int e = ei + ej;
  auto one = [&](double v) {
    int ev = 0;
    const double mv = std::frexp(v, &ev);
    return static_cast<RealOf<T>>(std::ldexp(mv * m, e + ev));
  };
  if constexpr (is_complex_v<T>)
    return T(one(static_cast<double>(x.re)), one(static_cast<double>(x.im)));
  else
    return one(static_cast<double>(x));
}

// scale_by_split(x, si, sj), bit for bit, with one product where that gives
// the same value. Away from the ends of the normal range, the rounded product
// si·sj is the rounded product of the two mantissas times 2^(ei + ej)
// exactly, and a part v of x times it rounds as v times that mantissa
// product does, scaled by the same power of two. Any other value takes the
// split form.
template <Scalar T>
T scale_as_split(T x, double si, double sj) {
  constexpr double lo = 0x1p-1000, hi = 0x1p1000;
  const auto inside = [&](double v) { return std::fabs(v) > lo && std::fabs(v) < hi; };
  const double f = si * sj;
  if (inside(f)) [[likely]] {
    using R = RealOf<T>;
    const auto exact = [&](R v, double& y) {
      y = static_cast<double>(v) * f;
      return v == R(0) || (inside(static_cast<double>(v)) && inside(y));
    };
    if constexpr (is_complex_v<T>) {
      double re, im;
      if (exact(x.re, re) && exact(x.im, im)) return T(static_cast<R>(re), static_cast<R>(im));
    } else {
      double y;
      if (exact(x, y)) return static_cast<R>(y);
    }
  }
  return scale_by_split(x, si, sj);
}

// Double/single pairing for mixed precision.
template <class T>
struct DemoteTraits {};
template <>
struct DemoteTraits<double> {
  using Single = float;
};
template <>
struct DemoteTraits<cplx<double>> {
  using Single = cplx<float>;
};

template <class T>
concept Demote = Scalar<T> && requires { typename DemoteTraits<T>::Single; };

template <Demote T>
using SingleOf = typename DemoteTraits<T>::Single;

// Narrows each component to the nearest float (beyond the range: infinities).
template <Demote T>
constexpr SingleOf<T> demote(T x) {
  if constexpr (is_complex_v<T>)
    return {static_cast<float>(x.re), static_cast<float>(x.im)};
  else
    return static_cast<float>(x);
}
// Widens a single value back exactly.
template <Demote T>
constexpr T promote(SingleOf<T> x) {
  if constexpr (is_complex_v<T>)
    return {static_cast<double>(x.re), static_cast<double>(x.im)};
  else
    return static_cast<double>(x);
}

// The double-precision type of T (T itself for the double types), where work
// on single-precision values needs more digits than they hold; to_wide() is
// exact and from_wide() rounds each component to nearest.
template <Scalar T>
using WideOf = std::conditional_t<is_complex_v<T>, cplx<double>, double>;
template <Scalar T>
constexpr WideOf<T> to_wide(T x) {
  if constexpr (is_complex_v<T>)
    return {static_cast<double>(x.re), static_cast<double>(x.im)};
  else
    return static_cast<double>(x);
}
template <Scalar T>
constexpr T from_wide(WideOf<T> x) {
  using R = RealOf<T>;
  if constexpr (is_complex_v<T>)
    return T(static_cast<R>(x.re), static_cast<R>(x.im));
  else
    return static_cast<R>(x);
}

namespace detail {
// Whether a part of an entry of v[0, n) is not finite (`normal` false), or
// neither zero nor a normal number of the real type `Range` (`normal` true;
// by default T's own), as a flag of the bits of each part's magnitude: a
// part is finite when its magnitude lies below inf's bits as an unsigned
// integer, normal when in [min, top), top the bits just past Range's
// largest (inf's for T's own type), 0 wrapping far outside once min is
// subtracted. No branch and no early exit, so that the loop goes through
// the vector lanes: the scan of a solution costs little more than a read.
template <Scalar T, bool normal, class Range = RealOf<T>>
[[gnu::always_inline]] inline void parts_outside(const T* v, std::size_t n, bool* out) {
  using R = RealOf<T>;
  using U = std::conditional_t<sizeof(R) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(Range) <= sizeof(R), "a range wider than the values");
  constexpr U abs_mask = static_cast<U>(~(U(1) << (8 * sizeof(U) - 1)));
  constexpr U inf = std::bit_cast<U>(std::numeric_limits<R>::infinity());
  constexpr U top = normal ? std::bit_cast<U>(static_cast<R>(std::numeric_limits<Range>::max())) + 1 : inf;
  constexpr U low = normal ? std::bit_cast<U>(static_cast<R>(std::numeric_limits<Range>::min())) : U(0);
  constexpr U range = top - low;
  const auto bad = [](R p) -> U {
    const U u = std::bit_cast<U>(p) & abs_mask;
    if constexpr (normal)
      return static_cast<U>(u - low >= range) & static_cast<U>(u != 0);
    else
      return static_cast<U>(u >= range);
  };
  U any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (is_complex_v<T>)
      any |= bad(real(v[i])) | bad(imag(v[i]));
    else
      any |= bad(v[i]);
  }
  *out = any != 0;
}
}  // namespace detail

// Every part of every entry of v is finite.
template <Scalar T>
bool parts_finite(std::span<const T> v) {
  bool outside = false;
  isa::loop_by_avx2<detail::parts_outside<T, false>>(v.data(), v.size(), &outside);
  return !outside;
}

// Every part of every entry of v is 0 or a normal number of its type (or of
// the narrower real type Range, the type of a factor that solves in it):
// finite, not below the normal range and not above the largest.
template <Scalar T, class Range = RealOf<T>>
bool parts_normal(std::span<const T> v) {
  bool outside = false;
  isa::loop_by_avx2<detail::parts_outside<T, true, Range>>(v.data(), v.size(), &outside);
  return !outside;
}

}  // namespace tovik

// Explicit instantiation over the four scalar types: TOVIK_FOR_EACH_SCALAR(X)
// expands X(float) X(double) X(::tovik::cplx<float>) X(::tovik::cplx<double>).
#define TOVIK_FOR_EACH_SCALAR(X) X(float) X(double) X(::tovik::cplx<float>) X(::tovik::cplx<double>)
