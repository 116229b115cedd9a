// The magnitude scans behind the growth measure of KLU factors (the
// factorization and the refactor gather the figures themselves in their
// kernels, as they write the values).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "numeric/klu/factor.hpp"
#include "scaling/one_pass.hpp"

namespace tovik::numeric::klu {

namespace {

// The largest key of m reals, four running maxima wide.
template <class R>
MagnitudeKey<R> largest_key(const R* p, std::size_t m) {
  using K = MagnitudeKey<R>;
  K a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    a0 = std::max(a0, part_key(p[i]));
    a1 = std::max(a1, part_key(p[i + 1]));
    a2 = std::max(a2, part_key(p[i + 2]));
    a3 = std::max(a3, part_key(p[i + 3]));
  }
  for (; i < m; ++i) a0 = std::max(a0, part_key(p[i]));
  return std::max(std::max(a0, a1), std::max(a2, a3));
}

// The largest key of the values (a complex value's larger part is the
// larger of its two parts' keys, so that its parts count as reals).
template <Scalar T>
MagnitudeKey<RealOf<T>> values_largest_key(std::span<const T> v) {
  using R = RealOf<T>;
  return largest_key(reinterpret_cast<const R*>(v.data()), v.size() * (is_complex_v<T> ? 2 : 1));
}

template <Scalar T>
MagnitudeKey<RealOf<T>> values_smallest_key(std::span<const T> v) {
  GrowthKeys<T> k;
  for (const T& x : v) k.pivot = std::min(k.pivot, magnitude_key(x));
  return k.pivot;
}

}  // namespace

template <Scalar T>
double largest_part(std::span<const T> v) {
  return key_magnitude<RealOf<T>>(values_largest_key(v));
}

template <Scalar T>
double smallest_part_max(std::span<const T> v) {
  return key_magnitude<RealOf<T>>(values_smallest_key(v));
}

template <Scalar T>
double uniform_row_scale(double largest) {
  const int e = scaling::range_exponent<T>(largest);
  return e == 0 ? 1.0 : std::ldexp(1.0, std::min(e, std::numeric_limits<RealOf<T>>::max_exponent - 1));
}

template <Scalar T>
double shared_row_scale(std::span<const double> scale) {
  const double cap = scaling::largest_power_of_two<T>();
  for (const double s : scale)
    if (s != cap) return 1.0;
  return scale.empty() ? 1.0 : cap;
}

#define TOVIK_KLU_GROWTH(T)                                                 \
  template double largest_part<T>(std::span<const T>);                    \
  template double smallest_part_max<T>(std::span<const T>);               \
  template double uniform_row_scale<T>(double);                           \
  template double shared_row_scale<T>(std::span<const double>);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_GROWTH)
#undef TOVIK_KLU_GROWTH

}  // namespace tovik::numeric::klu
