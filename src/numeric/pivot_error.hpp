#pragma once
// The refusals of a factorization at a pivot it cannot use, with what caused
// them. The causes need a look at the input, made only on these error paths.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "scalar.hpp"

namespace tovik::numeric {

// The first column of a compressed-column matrix holding a value that is
// not finite; none when all are.
template <Scalar T>
std::optional<std::size_t> first_non_finite_column(std::span<const std::size_t> col_ptr,
                                                   std::span<const T> values) {
  // The common case in one scan without a branch per value.
  if (parts_finite(values)) return std::nullopt;
  for (std::size_t j = 0; j + 1 < col_ptr.size(); ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1] && k < values.size(); ++k)
      if (!is_finite(values[k])) return j;
  return std::nullopt;
}

// A factorization whose values are of type T works in single precision.
template <Scalar T>
constexpr bool single_precision() {
  return !std::is_same_v<RealOf<T>, double>;
}

// RankDeficient naming the column (the input's numbering) that has no usable
// pivot and, for a single-precision factorization, that the matrix may be
// singular only to that precision.
TovikError no_usable_pivot(std::size_t column, bool single);

// The cause of a pivot that is NaN or infinite: the values (`finite` false),
// or the factorization overflowing its precision.
std::string non_finite_cause(bool finite, bool single);

// A Singular error of KLU given the values that were factored: when they
// hold NaN or infinite values, the error says so (the column it names, or
// the first column that holds them); else `otherwise`, when given, is its
// cause.
template <Scalar T>
TovikError klu_singular(TovikError e, std::span<const std::size_t> col_ptr, std::span<const T> values,
                        const char* otherwise) {
  if (e.kind() != TovikError::Kind::Singular) return e;
  if (const std::optional<std::size_t> bad = first_non_finite_column(col_ptr, values)) {
    const std::size_t c = e.column();
    const bool own = c + 1 < col_ptr.size() &&
                     !parts_finite(values.subspan(col_ptr[c], col_ptr[c + 1] - col_ptr[c]));
    return std::move(e).because(own ? std::string("the column holds NaN or infinite values")
                                    : "the matrix holds NaN or infinite values (column " + std::to_string(*bad) + ")");
  }
  if (otherwise != nullptr) return std::move(e).because(otherwise);
  return e;
}

}  // namespace tovik::numeric
