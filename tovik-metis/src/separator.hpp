#pragma once
// Vertex separator from an edge bisection: a minimum vertex cover of the cut
// edges, found through a maximum matching and Koenig's theorem.

#include <cstdint>

#include "graph.hpp"

namespace tovik_metis {

// Relabels the cover vertices 2; every other label stays.
void construct_separator(const Graph& graph, Vec<std::uint8_t>& labels);

}  // namespace tovik_metis
