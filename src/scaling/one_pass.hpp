#pragma once
// The one-pass infinity-norm scaling rule: each index is scaled by a factor
// taken from the largest magnitude of its row (and of its column), found in
// one sweep over the stored entries.
//
// Maxima start at 0 and an entry raises one only when its magnitude is
// strictly greater, so a value that is not a number never raises anything.
// A two-sided factor, applied to a row and to a column alike, is
// 1/sqrt(largest magnitude); a one-sided factor, applied to a row alone, is
// 1/(largest magnitude). Either is 1 where the maximum is zero, infinite or
// not a number. Only a one-sided factor of a subnormal maximum can leave the
// working precision's range (scaling by it would turn the row into
// infinities): it is the range's largest power of two instead.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::scaling {

enum class Sides { One, Two };

// The largest power of two of T's range.
template <Scalar T>
constexpr double largest_power_of_two() {
  return std::ldexp(1.0, std::numeric_limits<RealOf<T>>::max_exponent - 1);
}

// The factor of an index whose largest magnitude is m, for values of type T.
// A one-sided factor whose reciprocal leaves T's range (a subnormal maximum)
// is the largest power of two instead: the row then lies in the normal
// range, not at 1.
template <Sides S, Scalar T = double>
double factor_of_max(double m) {
  if (!(m > 0.0 && std::isfinite(m))) return 1.0;
  // Positive for every finite positive m.
  const double x = S == Sides::Two ? 1.0 / std::sqrt(m) : 1.0 / m;
  if (std::isfinite(static_cast<RealOf<T>>(x))) return x;
  return S == Sides::One ? largest_power_of_two<T>() : 1.0;
}

// The exponent e that brings a matrix whose largest magnitude is m into T's
// normal range (m 2^e in [1, 2)), when its entries are so small that the
// factorization would reach the subnormal range: when m is below the
// smallest normal number times 2^(mantissa digits), an entry or update that
// matters at the unit roundoff relative to m falls below the normal range
// and loses digits. 0 for any larger m (those matrices keep their bits), for
// 0 and for values that are not finite.
template <Scalar T>
int range_exponent(double m) {
  using L = std::numeric_limits<RealOf<T>>;
  const double tiny = std::ldexp(static_cast<double>(L::min()), L::digits);
  if (!(m > 0.0 && m < tiny)) return 0;
  return -std::ilogb(m);
}

// Each maximum replaced by its factor.
template <Sides S, Scalar T = double>
void factors_of_maxima(std::span<double> m) {
  for (double& x : m) x = factor_of_max<S, T>(x);
}

// m[i] = the largest magnitude in row i of the symmetric matrix of which one
// triangle is stored (an off-diagonal entry counts for its row and for its
// column, which is its mirror's row).
template <Scalar T>
void symmetric_maxima(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                      std::span<const T> values, std::span<double> m) {
  for (std::size_t j = 0; j < n; ++j) m[j] = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const std::size_t i = row_idx[k];
      const double v = modulus(values[k]);
      if (v > m[i]) m[i] = v;
      if (i != j && v > m[j]) m[j] = v;
    }
}

// rows[i] and cols[j] = the largest magnitudes of row i and of column j of a
// square matrix, in one sweep.
template <Scalar T>
void row_column_maxima(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                       std::span<const T> values, std::span<double> rows, std::span<double> cols) {
  for (std::size_t i = 0; i < n; ++i) rows[i] = cols[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const double v = modulus(values[k]);
      const std::size_t i = row_idx[k];
      if (v > rows[i]) rows[i] = v;
      if (v > cols[j]) cols[j] = v;
    }
}

// The two-sided factors of a symmetric matrix of which one triangle is
// stored: d[i] = 1/sqrt(largest magnitude of row i), applied as
// diag(d) A diag(d).
template <Scalar T>
Vec<double> one_pass_symmetric(std::size_t n, std::span<const std::size_t> col_ptr,
                               std::span<const std::size_t> row_idx, std::span<const T> values) {
  Vec<double> d(n);
  symmetric_maxima<T>(n, col_ptr, row_idx, values, d);
  factors_of_maxima<Sides::Two>(d);
  return d;
}

}  // namespace tovik::scaling
