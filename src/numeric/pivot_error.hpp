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
#include "text.hpp"

namespace tovik::numeric {

// The cause of a pivot that is NaN or infinite: the values (`finite` false),
// or the factorization overflowing its precision.
std::string non_finite_cause(bool finite, bool single);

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

// The first stored entry of a compressed-column matrix whose value is not
// finite, as the refusals name it in the caller's array of values: "data[17]
// (row 3, column 4) is NaN" ("inf", "-inf"; a complex value by its parts);
// empty when all are finite. Made on error paths only.
template <Scalar T>
std::string non_finite_entry(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                             std::span<const T> values) {
  if (parts_finite(values)) return {};
  for (std::size_t j = 0; j + 1 < col_ptr.size(); ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1] && k < values.size() && k < row_idx.size(); ++k) {
      if (is_finite(values[k])) continue;
      std::string value;
      if constexpr (is_complex_v<T>)
        value = "has real part " + text::real_repr(real(values[k])) + " and imaginary part " +
                text::real_repr(imag(values[k]));
      else
        value = "is " + text::real_repr(values[k]);
      return "data[" + std::to_string(k) + "] (row " + std::to_string(row_idx[k]) + ", column " + std::to_string(j) +
             ") " + value;
    }
  return {};
}

// A refusal of a pivot that values which are not finite made so (its cause
// non_finite_cause's for such values), with the first of them in the
// factored matrix named beside that cause; any other error as it is.
template <Scalar T>
TovikError name_non_finite_entry(TovikError e, std::span<const std::size_t> col_ptr,
                                 std::span<const std::size_t> row_idx, std::span<const T> values) {
  if (e.kind() != TovikError::Kind::InvalidInput) return e;
  const std::string cause = non_finite_cause(false, false);
  const std::string& said = e.message();
  const std::size_t at = said.find(cause);
  if (at == std::string::npos) return e;
  const std::string entry = non_finite_entry(col_ptr, row_idx, values);
  if (entry.empty()) return e;
  std::string text = said;
  text.insert(at + cause.size(), "; " + entry);
  return TovikError::invalid_input(std::move(text));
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

// A Singular error of KLU given the values that were factored: when they
// hold NaN or infinite values, the error says so (the column it names, or
// the first column that holds them) and names the first such entry; else
// `otherwise`, when given, is its cause.
template <Scalar T>
TovikError klu_singular(TovikError e, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                        std::span<const T> values, const char* otherwise) {
  if (e.kind() != TovikError::Kind::Singular) return e;
  if (const std::optional<std::size_t> bad = first_non_finite_column(col_ptr, values)) {
    const std::size_t c = e.column();
    const bool own = c + 1 < col_ptr.size() &&
                     !parts_finite(values.subspan(col_ptr[c], col_ptr[c + 1] - col_ptr[c]));
    const std::string entry = non_finite_entry(col_ptr, row_idx, values);
    return std::move(e).because(
        (own ? std::string("the column holds NaN or infinite values")
             : "the matrix holds NaN or infinite values (column " + std::to_string(*bad) + ")") +
        (entry.empty() ? std::string() : "; " + entry));
  }
  if (otherwise != nullptr) return std::move(e).because(otherwise);
  return e;
}

}  // namespace tovik::numeric
