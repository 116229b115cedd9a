#include <tovik_ordering_core/amd.hpp>

#include "entry_points.hpp"

namespace tovik_amd {

namespace {
tovik_ordering_core::OrderingResult<tovik_ordering_core::quotient_graph::EliminationStats> amd_loop(
    tovik_ordering_core::quotient_graph::Workspace& ws, bool aggressive) {
  return tovik_ordering_core::quotient_graph::run_elimination(ws, aggressive);
}
}  // namespace

OrderingResult<TimedOrdering> amd_order_full(const OrderingPattern& pattern, const AmdOptions& options) {
  return tovik_ordering_core::detail::order_with(pattern, options.dense_alpha, pattern.n, amd_loop, options.aggressive,
                                                   options.stop);
}

OrderingResult<StatsOrdering> amd_order_opts(const OrderingPattern& pattern, const AmdOptions& options) {
  auto r = amd_order_full(pattern, options);
  if (!r) return tovik_ordering_core::fail(r.error());
  return StatsOrdering{std::move(r->perm), r->stats};
}

OrderingResult<Permutation> amd_order(const OrderingPattern& pattern) {
  auto r = amd_order_full(pattern, AmdOptions{});
  if (!r) return tovik_ordering_core::fail(r.error());
  return std::move(r->perm);
}

}  // namespace tovik_amd
