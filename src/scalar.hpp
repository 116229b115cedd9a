#pragma once
// The scalar interface over the four value types: float, double, cplx<float>
// and cplx<double>. Complex arithmetic is our own: the plain four-product
// multiply and the textbook quotient, never std::complex operators.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace tovik {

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
  friend constexpr cplx operator*(cplx a, cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }
  // Textbook quotient a·conj(b) / (re(b)² + im(b)²), without rescaling.
  friend constexpr cplx operator/(cplx a, cplx b) {
    R d = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
  }
  constexpr cplx& operator+=(cplx b) { return *this = *this + b; }
  constexpr cplx& operator-=(cplx b) { return *this = *this - b; }
  constexpr cplx& operator*=(cplx b) { return *this = *this * b; }
  constexpr cplx& operator/=(cplx b) { return *this = *this / b; }
  friend constexpr bool operator==(cplx a, cplx b) { return a.re == b.re && a.im == b.im; }
};

static_assert(sizeof(cplx<double>) == 16 && sizeof(cplx<float>) == 8);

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
  if constexpr (is_complex_v<T>) return x.re; else return x;
}
template <Scalar T>
constexpr RealOf<T> imag(T x) {
  if constexpr (is_complex_v<T>) return x.im; else return RealOf<T>(0);
}
template <Scalar T>
constexpr T conj(T x) {
  if constexpr (is_complex_v<T>) return T(x.re, -x.im); else return x;
}
// Builds a T from real and imaginary parts (the imaginary part is dropped for real T).
template <Scalar T>
constexpr T make_scalar(RealOf<T> re, RealOf<T> im = 0) {
  if constexpr (is_complex_v<T>) return T(re, im); else return re;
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

// Exactly zero: every part compares equal to zero (a NaN never does).
template <Scalar T>
constexpr bool is_zero(T x) {
  if constexpr (is_complex_v<T>) return x.re == 0 && x.im == 0; else return x == 0;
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

// 1/x in T's own precision; complex as (re/d, -im/d) with d = re² + im².
template <Scalar T>
constexpr T reciprocal(T x) {
  if constexpr (is_complex_v<T>) {
    const RealOf<T> d = x.re * x.re + x.im * x.im;
    return T(x.re / d, -x.im / d);
  } else {
    return T(1) / x;
  }
}

template <Scalar T>
inline bool is_finite(T x) {
  if constexpr (is_complex_v<T>) return std::isfinite(x.re) && std::isfinite(x.im); else return std::isfinite(x);
}

// Multiplication by a double-precision factor: rounded to the value's precision
// for single types; for complex values the full product with (s, 0).
template <Scalar T>
constexpr T scale_by(T x, double s) {
  using R = RealOf<T>;
  if constexpr (is_complex_v<T>) return x * T(static_cast<R>(s), R(0)); else return x * static_cast<R>(s);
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
  if constexpr (is_complex_v<T>) return {static_cast<float>(x.re), static_cast<float>(x.im)}; else return static_cast<float>(x);
}
// Widens a single value back exactly.
template <Demote T>
constexpr T promote(SingleOf<T> x) {
  if constexpr (is_complex_v<T>) return {static_cast<double>(x.re), static_cast<double>(x.im)}; else return static_cast<double>(x);
}

}  // namespace tovik

// Explicit instantiation over the four scalar types: TOVIK_FOR_EACH_SCALAR(X)
// expands X(float) X(double) X(::tovik::cplx<float>) X(::tovik::cplx<double>).
#define TOVIK_FOR_EACH_SCALAR(X) X(float) X(double) X(::tovik::cplx<float>) X(::tovik::cplx<double>)
