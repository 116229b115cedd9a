#pragma once
// The ordering libraries' shared vocabulary: the borrowed 32-bit pattern every
// fill-reducing ordering takes, its error type and the owned arrays they return.

#include <mimalloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovik_ordering_core {

// Same type as tovik::Vec<T>, so results pass to the main library without copies.
template <class T>
#ifdef TOVIK_SYSTEM_ALLOCATOR
using Vec = std::vector<T>;
#else
using Vec = std::vector<T, mi_stl_allocator<T> >;
#endif

// A permutation: entry k is the input node placed at position k.
using Permutation = Vec<std::int32_t>;

// A square pattern borrowed from the caller. The row indices of column j are
// the neighbours of node j; callers pass both triangles (the pattern of A + A^T).
struct OrderingPattern {
  std::span<const std::int32_t> col_ptr;
  std::span<const std::int32_t> row_idx;
  std::size_t n = 0;
  // Set by a maker that has found the pattern structurally symmetric: the
  // orderings then take it as their adjacency without testing it again.
  bool known_symmetric = false;

  // Validates the three arguments and stores them unchanged; nullopt when a
  // rule fails. Duplicates and diagonal entries are allowed, rows within a
  // column must not decrease.
  static std::optional<OrderingPattern> create(std::size_t n, std::span<const std::int32_t> col_ptr,
                                               std::span<const std::int32_t> row_idx);

  std::size_t nnz() const { return row_idx.size(); }
};

class OrderingError {
 public:
  // Case numbers are the declared order.
  enum class Kind : unsigned char {
    MalformedInput = 0,
    NonSymmetric = 1,
    IndexOverflow = 2,
    DisconnectedGraph = 3,
    Internal = 4,
    Stopped = 5,
  };

  static OrderingError malformed_input() { return OrderingError(Kind::MalformedInput); }
  static OrderingError non_symmetric() { return OrderingError(Kind::NonSymmetric); }
  static OrderingError index_overflow() { return OrderingError(Kind::IndexOverflow); }
  static OrderingError disconnected_graph() { return OrderingError(Kind::DisconnectedGraph); }
  // The caller's stop flag was set: the ordering gave up without a result.
  static OrderingError stopped() { return OrderingError(Kind::Stopped); }
  static OrderingError internal(std::string text) {
    OrderingError e(Kind::Internal);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The owned text of Internal; empty for the other cases.
  const std::string& text() const { return text_; }

  // Display form, e.g. "ordering internal error: x".
  std::string to_string() const;
  // Debug form: the case name, or Internal("x") with the text quoted and escaped.
  std::string debug_string() const;

  friend bool operator==(const OrderingError&, const OrderingError&) = default;

 private:
  explicit OrderingError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using OrderingResult = std::expected<T, OrderingError>;

inline std::unexpected<OrderingError> fail(OrderingError e) { return std::unexpected<OrderingError>(std::move(e)); }

// A caller's request to give up an ordering whose result it no longer wants:
// the orderings look at it every few hundred steps (a relaxed load) and then
// fail with Stopped. Null, or never set, changes nothing.
using StopFlag = const std::atomic<bool>*;

inline bool stop_requested(StopFlag stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Steps between two looks at a stop flag.
inline constexpr std::size_t kStopPollSteps = 256;

// A caller's own look at whether to give up, beside the flags: an interrupt
// it heard or a check it runs on its own thread (which may read a clock, so
// the orderings call it only every few dozen steps, from any thread they run
// on). A null function changes nothing.
struct StopCheck {
  bool (*fn)(const void* context) = nullptr;
  const void* context = nullptr;

  bool operator()() const { return fn != nullptr && fn(context); }
  explicit operator bool() const { return fn != nullptr; }
};

// Pivots of the minimum-degree loops between two calls of a StopCheck.
inline constexpr std::uint32_t kCheckPollSteps = 32;

// Statistics of the minimum-degree orderings: predicted size and work of the
// factor and counters of the elimination.
struct OrderingStats {
  std::uint64_t factor_nnz = 0;
  std::uint64_t lu_multiply_subtracts = 0;
  std::uint64_t ldl_multiply_subtracts = 0;
  std::uint32_t compactions = 0;
  std::uint32_t mass_eliminations = 0;
  std::uint32_t merged_supervariables = 0;
  std::uint32_t dense_rows = 0;

  friend bool operator==(const OrderingStats&, const OrderingStats&) = default;
};

// A permutation with its statistics.
struct StatsOrdering {
  Permutation perm;
  OrderingStats stats;
};

// The same with the wall time of the call in microseconds.
struct TimedOrdering {
  std::uint64_t elapsed_us = 0;
  Permutation perm;
  OrderingStats stats;
};

}  // namespace tovik_ordering_core
