/*
 * Checks a compressed-column pattern before it becomes an OrderingPattern, and turns ordering
 * errors into text. The checks in create run in a fixed order, since later ones index through
 * pointers that earlier ones have bounded. Errors have two forms: a sentence for users and a short
 * tag for debugging, where internal text is quoted and escaped.
 */
#include <fmt/format.h>

#include <limits>
#include <tovik_ordering_core/core.hpp>

namespace tovik_ordering_core {

std::optional<OrderingPattern> OrderingPattern::create(std::size_t n, std::span<const std::int32_t> col_ptr,
                                                       std::span<const std::int32_t> row_idx) {
  // n + 1 cannot wrap: a span never holds SIZE_MAX elements.
  if (n == std::numeric_limits<std::size_t>::max() || col_ptr.size() != n + 1) return std::nullopt;
  if (col_ptr[0] != 0) return std::nullopt;
  // The sign is tested first because a negative end would turn into a huge size in the cast.
  if (col_ptr[n] < 0 || static_cast<std::size_t>(col_ptr[n]) != row_idx.size()) return std::nullopt;
  // With the first pointer 0 and the last equal to the entry count, non-decreasing pointers all
  // lie inside row_idx.
  for (std::size_t k = 1; k <= n; ++k)
    if (col_ptr[k] < col_ptr[k - 1]) return std::nullopt;
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  // One comparison rejects both ends: -1 becomes 4294967295, which is at least any n allowed
  // above.
  for (std::int32_t r : row_idx)
    if (static_cast<std::uint32_t>(r) >= n) return std::nullopt;
  // Rows must not decrease within a column, but equal neighbours pass: 1, 1, 3 is accepted and 3,
  // 1 is not.
  for (std::size_t j = 0; j < n; ++j)
    for (std::int32_t p = col_ptr[j] + 1; p < col_ptr[j + 1]; ++p)
      if (row_idx[p] < row_idx[p - 1]) return std::nullopt;
  return OrderingPattern{col_ptr, row_idx, n};
}

std::string OrderingError::to_string() const {
  switch (kind_) {
    case Kind::MalformedInput:
      return "ordering input failed structural validation";
    case Kind::NonSymmetric:
      return "ordering input pattern was not structurally symmetric";
    case Kind::IndexOverflow:
      return "ordering workspace exceeded the largest 32-bit signed integer (2147483647)";
    case Kind::DisconnectedGraph:
      return "ordering input graph is disconnected";
    case Kind::Stopped:
      return "ordering stopped by its caller";
    case Kind::Internal:
      return fmt::format("ordering internal error: {}", text_);
  }
  return {};
}

namespace {

// Quoted text with backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up do not fall under the control range below, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string OrderingError::debug_string() const {
  switch (kind_) {
    case Kind::MalformedInput:
      return "MalformedInput";
    case Kind::NonSymmetric:
      return "NonSymmetric";
    case Kind::IndexOverflow:
      return "IndexOverflow";
    case Kind::DisconnectedGraph:
      return "DisconnectedGraph";
    case Kind::Stopped:
      return "Stopped";
    case Kind::Internal:
      return "Internal(" + quoted(text_) + ")";
  }
  // Reached when kind_ holds none of the listed values.
  return {};
}

}  // namespace tovik_ordering_core
