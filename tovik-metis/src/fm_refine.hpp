#pragma once
// Fiduccia-Mattheyses refinement of an edge bisection.

#include <cstdint>

#include "graph.hpp"

namespace tovik_metis {

// Refines labels (0 = A, 1 = B) in place and returns the cut of the result.
std::int32_t refine_bisection(const Graph& graph, Vec<std::uint8_t>& labels, std::uint32_t passes,
                              double max_imbalance);

}  // namespace tovik_metis
