/*
 * Words the errors for pivots that cannot be used, advising double precision where single
 * precision may be the cause.
 */
#include "numeric/pivot_error.hpp"

#include <fmt/format.h>

namespace tovik::numeric {

TovikError no_usable_pivot(std::size_t column, bool single) {
  std::string cause = fmt::format("column {} has no usable pivot", column);
  if (single)
    cause +=
        "; the matrix may be singular to single precision: factor it in double precision (float64 or "
        "complex128 values, without factor_dtype)";
  return TovikError::rank_deficient().because(std::move(cause));
}

std::string non_finite_cause(bool finite, bool single) {
  // Answered before `single` is read, so the text is the same for both precisions:
  // name_non_finite_entry searches messages for exactly this wording.
  if (!finite) return "the matrix holds NaN or infinite values";
  if (single)
    return "the values are finite: the factorization overflowed single precision; factor in double precision "
           "(float64 or complex128 values, without factor_dtype)";
  return "the values are finite: the factorization overflowed double precision";
}

}  // namespace tovik::numeric
