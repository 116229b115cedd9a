#pragma once
// Multilevel nested dissection: the fill-reducing permutation of a symmetric
// pattern, its options and its result types. The dissection forks halves on
// the oneTBB pool directly; its results do not depend on the thread count.

#include <mimalloc.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tovik_ordering_core/core.hpp>
#include <vector>

namespace tovik_metis {

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;

template <class T>
#ifdef TOVIK_SYSTEM_ALLOCATOR
using Vec = std::vector<T>;
#else
using Vec = std::vector<T, mi_stl_allocator<T>>;
#endif

template <class T>
using Result = std::expected<T, OrderingError>;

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
  // Gives the ordering up (OrderingError::stopped()) once set: looked at on
  // every subgraph, coarsening level and separator trial.
  tovik_ordering_core::StopFlag stop = nullptr;
  // The same for a caller that started the ordering before knowing whether
  // it will use it, and calls it off on its own (`stop` stays the user's).
  tovik_ordering_core::StopFlag cancel = nullptr;
  // The caller's own look beside the flags, called where they are looked at.
  tovik_ordering_core::StopCheck check;

  bool stopped() const {
    return tovik_ordering_core::stop_requested(stop) || tovik_ordering_core::stop_requested(cancel) || check();
  }
};

// Largest accepted trial and pass counts: beyond them a run would take hours
// without ordering any better.
inline constexpr std::uint32_t kMaxInitTrials = 256;
inline constexpr std::uint32_t kMaxFmPasses = 1000;

// Why the options cannot be used, or nothing when they are sound.
std::optional<std::string> check_options(const NdOptions& options);

// Fill-reducing permutation of a full symmetric pattern (both triangles):
// perm[k] is the vertex eliminated k-th.
Result<Vec<std::int32_t>> metis_order_full(const OrderingPattern& pattern, const NdOptions& options);

// The same with caller vertex weights (one per vertex, each at least 1).
Result<Vec<std::int32_t>> metis_order_weighted(const OrderingPattern& pattern, std::span<const std::int32_t> weights,
                                               const NdOptions& options);

}  // namespace tovik_metis
