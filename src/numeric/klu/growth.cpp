// The growth measure of a KLU factorization, taken after every
// factorization and refactor (see Growth in factor.hpp).

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "numeric/klu/factor.hpp"

namespace tovik::numeric::klu {

namespace {

// The largest magnitude of m reals. Their bit patterns without the sign, read
// as unsigned integers of the same width, order like the magnitudes, with
// NaN above infinity: the loop has neither branches nor floating compares,
// and a NaN is not lost as it would be by a floating max.
template <class R>
R largest_of(const R* p, std::size_t m) {
  using K = std::conditional_t<sizeof(R) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(K) == sizeof(R));
  constexpr K mask = ~K(0) >> 1;
  K a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    a0 = std::max(a0, std::bit_cast<K>(p[i]) & mask);
    a1 = std::max(a1, std::bit_cast<K>(p[i + 1]) & mask);
    a2 = std::max(a2, std::bit_cast<K>(p[i + 2]) & mask);
    a3 = std::max(a3, std::bit_cast<K>(p[i + 3]) & mask);
  }
  for (; i < m; ++i) a0 = std::max(a0, std::bit_cast<K>(p[i]) & mask);
  return std::bit_cast<R>(std::max(std::max(a0, a1), std::max(a2, a3)));
}

// The smallest magnitude of n values of m reals each (1 or 2), a value's
// magnitude being its larger part; infinity for none.
template <class R>
R smallest_of(const R* p, std::size_t n, std::size_t m) {
  using K = std::conditional_t<sizeof(R) == 8, std::uint64_t, std::uint32_t>;
  constexpr K mask = ~K(0) >> 1;
  K a0 = std::bit_cast<K>(std::numeric_limits<R>::infinity()), a1 = a0;
  std::size_t i = 0;
  if (m == 1) {
    for (; i + 2 <= n; i += 2) {
      a0 = std::min(a0, std::bit_cast<K>(p[i]) & mask);
      a1 = std::min(a1, std::bit_cast<K>(p[i + 1]) & mask);
    }
    for (; i < n; ++i) a0 = std::min(a0, std::bit_cast<K>(p[i]) & mask);
  } else {
    for (; i < n; ++i) a0 = std::min(a0, std::max(std::bit_cast<K>(p[2 * i]) & mask, std::bit_cast<K>(p[2 * i + 1]) & mask));
  }
  return std::bit_cast<R>(std::min(a0, a1));
}

}  // namespace

template <Scalar T>
double smallest_part_max(std::span<const T> v) {
  using R = RealOf<T>;
  const double small = smallest_of(reinterpret_cast<const R*>(v.data()), v.size(), is_complex_v<T> ? 2 : 1);
  return std::isnan(small) ? std::numeric_limits<double>::infinity() : small;
}

template <Scalar T>
double largest_part(std::span<const T> v) {
  using R = RealOf<T>;
  const std::size_t m = v.size() * (is_complex_v<T> ? 2 : 1);
  const double big = largest_of(reinterpret_cast<const R*>(v.data()), m);
  return std::isnan(big) ? std::numeric_limits<double>::infinity() : big;
}

template <Scalar T>
Growth growth_of(const KluFactors<T>& f, double matrix_largest) {
  Growth g;
  g.multiplier = largest_part<T>(f.l_vals);
  const double u = std::max(largest_part<T>(f.u_vals), largest_part<T>(f.u_diag));
  const double scale = matrix_largest > 0 && std::isfinite(matrix_largest) ? matrix_largest : 1.0;
  g.entry = u / scale;
  g.pivot = smallest_part_max<T>(f.u_diag) / scale;
  return g;
}

#define TOVIK_KLU_GROWTH(T)                                  \
  template double largest_part<T>(std::span<const T>);       \
  template double smallest_part_max<T>(std::span<const T>);  \
  template Growth growth_of<T>(const KluFactors<T>&, double);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_GROWTH)
#undef TOVIK_KLU_GROWTH

}  // namespace tovik::numeric::klu
