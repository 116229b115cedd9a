#pragma once
// Initial edge bisections of the coarsest graph: part A grows from a random
// start vertex until it reaches the target weight.

#include <cstdint>

#include "graph.hpp"
#include "rng.hpp"

namespace tovik_metis {

// Greedy graph growing: the frontier vertex with the best cut gain joins A next.
Vec<std::uint8_t> initial_bisect_ggp(const Graph& graph, Rng& rng, std::int64_t target);

// Breadth-first growing.
Vec<std::uint8_t> initial_bisect_bfs(const Graph& graph, Rng& rng, std::int64_t target);

// The same two from a given start vertex (0 <= start < n): the start is the
// one value either method draws, so trials whose starts are drawn beforehand,
// in trial order, may run in any order.
Vec<std::uint8_t> initial_bisect_ggp_from(const Graph& graph, std::int32_t start, std::int64_t target);
Vec<std::uint8_t> initial_bisect_bfs_from(const Graph& graph, std::int32_t start, std::int64_t target);

// Weighted edge cut, saturated at 2^31 - 1.
std::int32_t cut_size(const Graph& graph, const Vec<std::uint8_t>& labels);

}  // namespace tovik_metis
