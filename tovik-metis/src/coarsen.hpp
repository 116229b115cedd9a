#pragma once
// Multilevel coarsening by randomized heavy-edge matching.

#include <cstdint>

#include "graph.hpp"
#include "rng.hpp"

namespace tovik_metis {

struct CoarseGraph {
  Graph graph;
  Vec<std::int32_t> fine_to_coarse;  // one per vertex of the next finer graph
};

// Levels in creation order, the coarsest last; empty when the graph is already
// small or does not shrink.
Vec<CoarseGraph> coarsen(const Graph& graph, const NdOptions& options, Rng& rng);

CoarseGraph coarsen_level(const Graph& graph, Rng& rng, std::uint64_t parallel_min_edges, double two_hop_ratio);

// Contraction of one level with a forced choice of sequential or chunked
// parallel work; both give the same graph.
Graph contract(const Graph& fine, const Vec<std::int32_t>& cmap, std::int32_t nc, bool parallel);

}  // namespace tovik_metis
