#pragma once
// The common frame of the minimum-degree entry points.

#include "quotient_graph/algo.hpp"

namespace tovik_ordering_core::detail {

using EliminationLoop = OrderingResult<quotient_graph::EliminationStats> (*)(quotient_graph::Workspace&, bool);

// Builds the workspace, runs the loop, makes the permutation and converts the
// statistics; the wall time covers everything from the workspace on. Fails
// with Stopped once the loop has seen `stop` set or `check` say stop. `scores`: whether the loop
// reads fill scores.
OrderingResult<TimedOrdering> order_with(const OrderingPattern& pattern, const double& alpha, std::size_t n_buckets,
                                         bool scores, EliminationLoop loop, bool aggressive, StopFlag stop = nullptr,
                                         StopCheck check = {});

}  // namespace tovik_ordering_core::detail
