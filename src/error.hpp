#pragma once
// The library's one error type: every fallible operation returns Result<T>.
// A broken invariant inside the library is not an error value but the one
// internal-failure exception, InternalFailure.

#include <cstddef>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovik {

class TovikError {
 public:
  // Case numbers are the declared order.
  enum class Kind : unsigned char {
    Interrupted = 0,
    RankDeficient = 1,
    InvalidInput = 2,
    DimensionMismatch = 3,
    Io = 4,
    Singular = 5,
    StructurallySingular = 6,
    Inaccurate = 7,
  };

  static TovikError interrupted() { return TovikError(Kind::Interrupted); }
  // The caller's flag stopped an iteration (a Krylov run), not a factorization.
  static TovikError iteration_interrupted() {
    TovikError e(Kind::Interrupted);
    e.text_ = "iteration";
    return e;
  }
  static TovikError rank_deficient() { return TovikError(Kind::RankDeficient); }
  static TovikError invalid_input(std::string message) {
    TovikError e(Kind::InvalidInput);
    e.text_ = std::move(message);
    return e;
  }
  static TovikError dimension_mismatch(std::size_t expected, std::size_t got) {
    TovikError e(Kind::DimensionMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static TovikError io(std::string description) {
    TovikError e(Kind::Io);
    e.text_ = std::move(description);
    return e;
  }
  static TovikError singular(std::size_t column) {
    TovikError e(Kind::Singular);
    e.expected_ = column;
    return e;
  }
  // A pattern without a perfect column-row matching, singular whatever its
  // values: its structural rank (the size of a maximum matching) and what
  // shows the gap (say "row 4 has no entries").
  static TovikError structurally_singular(std::size_t rank, std::size_t n, std::string shown_by) {
    TovikError e(Kind::StructurallySingular);
    e.expected_ = rank;
    e.got_ = n;
    e.text_ = std::move(shown_by);
    return e;
  }
  // The same RankDeficient or Singular error with what caused it added to
  // its text, after a colon; kind and payload stay. Other kinds take none.
  TovikError because(std::string cause) && {
    if (kind_ == Kind::RankDeficient || kind_ == Kind::Singular) text_ = std::move(cause);
    return std::move(*this);
  }
  // A checked solve whose refinement could not bring the backward error to
  // the bound: the text names the figures; the backward error reached is
  // kept as a number too (-1 when not given).
  static TovikError inaccurate(std::string message, double backward_error = -1.0) {
    TovikError e(Kind::Inaccurate);
    e.text_ = std::move(message);
    e.reached_ = backward_error;
    return e;
  }

  Kind kind() const { return kind_; }
  // Payloads: the owned text of InvalidInput, Io and Inaccurate (the added
  // cause of RankDeficient and Singular, empty for none; what the flag
  // stopped for Interrupted, empty for a factorization), the two lengths of
  // DimensionMismatch, the column of Singular; for StructurallySingular the
  // text of what shows it, the structural rank (expected) and n (got).
  const std::string& message() const { return text_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  std::size_t column() const { return expected_; }
  // The backward error an Inaccurate solve reached; -1 when not known.
  double backward_error() const { return reached_; }

  // The error's text with its payload put in.
  std::string to_string() const;

  friend bool operator==(const TovikError&, const TovikError&) = default;

 private:
  explicit TovikError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  double reached_ = -1.0;
};

template <class T>
using Result = std::expected<T, TovikError>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<TovikError> fail(TovikError e) { return std::unexpected<TovikError>(std::move(e)); }

// A broken invariant (never bad user input, which is a TovikError). The
// parallel layer carries it back to the waiting caller; the binding turns it
// into the module's InternalFailure exception.
class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws InternalFailure with the text.
[[noreturn]] void internal_failure(const std::string& what);

}  // namespace tovik
