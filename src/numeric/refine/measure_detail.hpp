#pragma once
// What the measure, the refinement operators' passes and the refinement loop
// share of their helpers. Included only by measure.cpp, refine_operator.cpp
// and refine.cpp.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "isa.hpp"
#include "numeric/refine/measure.hpp"
#include "numeric/refine/operator.hpp"
#include "scalar.hpp"

namespace tovik::numeric::refine {
// Internal linkage: each including file inlines and instantiates these as
// its own functions.
namespace {

inline void require(bool ok, const char* what) {
  if (!ok) internal_failure(what);
}

// The smallest binary exponent of the larger part of a nonzero value of v
// (INT_MAX when none): one exponent taken, of the smallest such part.
template <Scalar T>
int smallest_exponent(std::span<const T> v) {
  double low = std::numeric_limits<double>::infinity();
  for (const T& e : v) {
    const double a = std::max(std::fabs(static_cast<double>(real(e))), std::fabs(static_cast<double>(imag(e))));
    low = a > 0.0 && a < low ? a : low;
  }
  return low < std::numeric_limits<double>::infinity() ? std::ilogb(low) : std::numeric_limits<int>::max();
}

// The larger part's magnitude of v, in double.
template <Scalar T>
double part_magnitude(const T& v) {
  return std::max(std::fabs(static_cast<double>(real(v))), std::fabs(static_cast<double>(imag(v))));
}

// The smallest nonzero part magnitude of the values as RowScales::entry_min.
[[maybe_unused]] int exponent_of_least(double low) {
  return low < std::numeric_limits<double>::infinity() ? std::ilogb(low) : std::numeric_limits<int>::max();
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
[[maybe_unused]] double normwise_ratio(double r_max, double anorm, double x_max, double b_max, int shift) {
  const double t = std::ldexp(x_max, shift) * anorm + std::ldexp(b_max, shift);
  return t > 0.0 ? r_max / t : 0.0;
}

}  // namespace
}  // namespace tovik::numeric::refine
