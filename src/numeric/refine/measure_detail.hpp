#pragma once
// What the measure, the refinement operators' passes and the refinement loop
// share of their helpers. Included only by measure.cpp, operator.cpp and
// refine.cpp.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "isa.hpp"
#include "numeric/refine/measure.hpp"
#include "numeric/refine/operator.hpp"
#include "scalar.hpp"

// Helpers of the three files alone, in a namespace of their own that each
// of them uses: inline and templates, the same definition in each.
namespace tovik::numeric::refine::measure_detail {

inline void require(bool ok, const char* what) {
  if (!ok) internal_failure(what);
}

// The larger part's magnitude of v, in double: the magnitude the measure
// takes of a complex value wherever it compares sizes or exponents (the
// modulus where it sums a residual; see quick_modulus).
template <Scalar T>
double part_magnitude(const T& v) {
  return std::max(std::fabs(static_cast<double>(real(v))), std::fabs(static_cast<double>(imag(v))));
}

// The binary exponent of `low`, the smallest nonzero part magnitude of some
// values (INT_MAX when there is none: +infinity), as RowScales::entry_min
// keeps it.
inline int exponent_of_least(double low) {
  return low < std::numeric_limits<double>::infinity() ? std::ilogb(low) : std::numeric_limits<int>::max();
}

// exponent_of_least of the values of v: one exponent taken, of the
// smallest nonzero part magnitude.
template <Scalar T>
int exponent_of_least(std::span<const T> v) {
  double low = std::numeric_limits<double>::infinity();
  for (const T& e : v) {
    const double a = part_magnitude(e);
    low = a > 0.0 && a < low ? a : low;
  }
  return exponent_of_least(low);
}

// A pass of the measure over columns of T: real columns fill AVX-512's
// wider vectors (a group of 8 doubles is one of them); complex ones gain
// nothing there and keep the AVX2 build. The same bits from every build.
template <Scalar T, auto F, class... A>
void measure_loop(A... a) {
  if constexpr (is_complex_v<T>)
    isa::loop_by_avx2<F>(a...);
  else
    isa::loop_by_avx512<F>(a...);
}

// The residual of x taken row by row (RefineOperator::residual_by_rows).
template <Scalar T>
RowResidual<T> residual_rows_of(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = op.dim();
  RowResidual<T> out{Vec<T>(n), Vec<double>(n), Vec<int>(n)};
  op.residual_by_rows(b, x, out.r, out.abs_ax, out.exp);
  return out;
}

// The normwise backward error ||r|| / (||A|| ||x|| + ||b||) of a residual
// formed at the scale 2^shift (r_max its largest modulus; x_max and b_max
// unscaled).
inline double normwise_ratio(double r_max, double anorm, double x_max, double b_max, int shift) {
  const double t = std::ldexp(x_max, shift) * anorm + std::ldexp(b_max, shift);
  return t > 0.0 ? r_max / t : 0.0;
}

}  // namespace tovik::numeric::refine::measure_detail
