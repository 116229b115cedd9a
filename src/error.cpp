/*
 * Turns an error value into its one-line text, wording it by kind and filling in the payload its
 * factory stored, and throws the exception that reports a broken invariant.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace tovik {

std::string TovikError::to_string() const {
  switch (kind_) {
    case Kind::Interrupted:
      return fmt::format("{} interrupted by the caller's flag", text_.empty() ? "factorization" : text_);
    case Kind::RankDeficient:
      return text_.empty() ? std::string("matrix is numerically rank-deficient")
                           : fmt::format("matrix is numerically rank-deficient: {}", text_);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", text_);
    case Kind::DimensionMismatch:
      return fmt::format("dimension mismatch: expected {}, got {}", expected_, got_);
    case Kind::Io:
      return fmt::format("I/O error: {}", text_);
    case Kind::Singular:
      // The column travels in expected_: singular(3) gives "numerically singular at column 3", and
      // a cause added by because() follows after a colon.
      return text_.empty() ? fmt::format("numerically singular at column {}", expected_)
                           : fmt::format("numerically singular at column {}: {}", expected_, text_);
    case Kind::StructurallySingular:
      // The fixed text first, what shows the gap after it.
      if (text_.empty()) return "matrix is structurally singular (incomplete column-row matching)";
      return fmt::format(
          "matrix is structurally singular (incomplete column-row matching): {} (structural rank {} of {}, singular "
          "whatever the values)",
          text_, expected_, got_);
    case Kind::Inaccurate:
      return text_;
  }
  // Reached only when kind_ holds no declared enumerator; without a default label, compilers can
  // warn about a new kind that lacks its case.
  return {};
}

void internal_failure(const std::string& what) { throw InternalFailure(what); }

}  // namespace tovik
