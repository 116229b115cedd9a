#pragma once
// Nested dissection: entry points, the top-level driver and the recursion on
// one subgraph.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "graph.hpp"

namespace tovik_metis {

Result<Vec<std::int32_t>> nd_order(const OrderingPattern& pattern, const std::span<const std::int32_t>* weights,
                                   const NdOptions& options);

// Orders one subgraph into positions first .. first + n - 1 of `position`,
// which is indexed by input-graph vertex. `connected` says the graph is known
// to be connected, which spares the search for its components.
Result<void> nd_subproblem(Graph graph, Vec<std::int32_t> vertex_map, std::size_t first, std::uint64_t seed,
                           const NdOptions& options, std::span<std::int32_t> position, bool connected = false);

// Vertex separator labelling of a connected subgraph (0 = A, 1 = B,
// 2 = separator) by the multilevel scheme, with the generator seeded by `seed`.
Vec<std::uint8_t> find_separator(const Graph& graph, std::uint64_t seed, const NdOptions& options);

// Component label of every vertex and the number of components; components
// are numbered by their smallest vertex.
std::pair<Vec<std::int32_t>, std::int32_t> connected_components(const Graph& graph);

std::pair<Graph, Vec<std::int32_t>> extract_by_label(const Graph& graph, const Vec<std::int32_t>& labels,
                                                     std::int32_t key);
std::pair<Graph, Vec<std::int32_t>> extract_by_list(const Graph& graph, const Vec<std::int32_t>& list);

// Subgraph induced by `list`; map gives each parent vertex its new id or -1.
Graph build_induced(const Graph& graph, const Vec<std::int32_t>& list, const Vec<std::int32_t>& map);

Result<void> amd_leaf(const Graph& graph, const Vec<std::int32_t>& vertex_map, std::size_t first,
                      std::span<std::int32_t> position);

}  // namespace tovik_metis
