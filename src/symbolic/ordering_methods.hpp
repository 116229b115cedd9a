#pragma once
// Runs one fill-reducing method of the ordering libraries on the 32-bit graph.

#include <cstdint>

#include "error.hpp"
#include "memory.hpp"
#include "solver_settings.hpp"
#include "symbolic/ordering_graph.hpp"

namespace tovik::symbolic {

// The method's 32-bit ordering of the graph's vertices (unchecked), or
// InvalidInput "malformed CSC pattern" / "ordering failed: {}".
Result<Vec<std::int32_t>> run_method(OrderingMethod method, const Ordered& graph, const SolverSettings& settings,
                                     std::uint64_t seed);

}  // namespace tovik::symbolic
