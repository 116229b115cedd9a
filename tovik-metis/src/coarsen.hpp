#pragma once
// Multilevel coarsening by randomized heavy-edge matching.

#include <cstdint>

#include "graph.hpp"
#include "rng.hpp"

namespace tovik_metis {

// A coarse vertex has a logical id, its rank in the order the matching made
// it, which every tie-break and random draw sees; it may be stored elsewhere.
// A level stored for locality keeps its vertices in the order their first
// member appears in the finer graph's storage, so that neighbours sit close
// together as they do in the input, and carries the two maps between the
// orders. The lists hold stored ids in the order the logical lists would have.
struct CoarseGraph {
  Graph graph;
  Vec<std::int32_t> fine_to_coarse;  // stored coarse id of each stored vertex of the next finer graph
  Vec<std::int32_t> logical;         // logical id of each stored vertex; empty when they agree
  Vec<std::int32_t> stored;          // stored id of each logical id; empty when they agree
};

// Finer graphs from this many vertices on have their coarse levels stored for
// locality: below it a level fits a core's own cache and the renumbering
// would not pay for itself.
inline constexpr std::int64_t kLocalMinVertices = 32768;

// Levels in creation order, the coarsest last; empty when the graph is already
// small or does not shrink. A level made from a finer graph of at least
// `local_min_vertices` vertices is stored for locality.
Vec<CoarseGraph> coarsen(const Graph& graph, const NdOptions& options, Rng& rng,
                         std::int64_t local_min_vertices = kLocalMinVertices);

// One level. `logical` and `stored` give the orders of `graph` (both null
// when they agree); `local` stores the result for locality, else in logical
// order. Once `watch` (when given) is stopped, the level may come back empty.
CoarseGraph coarsen_level(const Graph& graph, Rng& rng, std::uint64_t parallel_min_edges, double two_hop_ratio,
                          const std::int32_t* logical = nullptr, const std::int32_t* stored = nullptr,
                          bool local = false, const NdOptions* watch = nullptr);

// The graph renumbered to logical order (`stored` maps logical to stored ids).
Graph to_logical(const Graph& graph, const Vec<std::int32_t>& logical, const Vec<std::int32_t>& stored);

// Contraction of one level with a forced choice of sequential or chunked
// parallel work; both give the same graph.
Graph contract(const Graph& fine, const Vec<std::int32_t>& cmap, std::int32_t nc, bool parallel);

}  // namespace tovik_metis
