#pragma once
// The nested-dissection graph, its options and shared helpers.

#include <mimalloc.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_api.hpp"

namespace tovik_metis {

template <class T>
#ifdef TOVIK_SYSTEM_ALLOCATOR
using Vec = std::vector<T>;
#else
using Vec = std::vector<T, mi_stl_allocator<T>>;
#endif

template <class T>
using Result = std::expected<T, OrderingError>;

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

struct NdOptions {
  std::uint64_t seed = 1;
  double two_hop_ratio = 0.85;
  double max_imbalance = 0.2;
  std::uint64_t move_limit = 1048576;
  double max_overshoot = 4.0;
  std::uint64_t parallel_min_vertices = 4096;
  std::uint64_t parallel_min_edges = 200000;
  std::uint32_t init_trials = 7;
  std::uint32_t coarsen_floor = 120;
  std::uint32_t leaf_size = 200;
  std::uint32_t fm_passes = 10;
};

// Largest accepted trial and pass counts: beyond them a run would take hours
// without ordering any better.
inline constexpr std::uint32_t kMaxInitTrials = 256;
inline constexpr std::uint32_t kMaxFmPasses = 1000;

// Why the options cannot be used, or nothing when they are sound.
std::optional<std::string> check_options(const NdOptions& options);

struct Graph {
  Vec<std::int32_t> adj_start;  // n + 1 entries
  Vec<std::int32_t> adj;
  Vec<std::int32_t> vertex_weight;
  Vec<std::int32_t> edge_weight;
  std::int32_t n = 0;

  static Result<Graph> from_csc_pattern(const CscPattern& pattern);

  std::int32_t degree(std::int32_t v) const { return adj_start[v + 1] - adj_start[v]; }
  std::int64_t total_vertex_weight() const;
};

}  // namespace tovik_metis
