#pragma once
// The nested-dissection graph, its options and shared helpers.

#include <mimalloc.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tovik_metis/nd.hpp>
#include <vector>

#include "core_api.hpp"

namespace tovik_metis {

inline constexpr std::int32_t kMaxIndex = std::numeric_limits<std::int32_t>::max();

// Side codes of a labelling.
inline constexpr std::uint8_t kPartA = 0;
inline constexpr std::uint8_t kPartB = 1;
inline constexpr std::uint8_t kSeparator = 2;

inline std::int32_t sat_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  if (s > kMaxIndex) return kMaxIndex;
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

// ceil(x) as a 64-bit signed value; NaN gives 0 and values past the range saturate.
inline std::int64_t ceil_to_i64(double x) {
  if (x != x) return 0;
  if (x > 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (x < -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  const auto t = static_cast<std::int64_t>(x);
  return (static_cast<double>(t) < x) ? t + 1 : t;
}

struct Graph {
  Vec<std::int32_t> adj_start;  // n + 1 entries
  Vec<std::int32_t> adj;
  Vec<std::int32_t> vertex_weight;
  Vec<std::int32_t> edge_weight;
  std::int32_t n = 0;

  static Result<Graph> from_csc_pattern(const OrderingPattern& pattern);

  std::int32_t degree(std::int32_t v) const { return adj_start[v + 1] - adj_start[v]; }
  std::int64_t total_vertex_weight() const;
};

}  // namespace tovik_metis
