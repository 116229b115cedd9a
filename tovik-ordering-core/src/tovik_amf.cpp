/*
 * Orders a symmetric pattern by minimum fill: the shared order_with driver is given amf_loop,
 * which eliminates under a MinFill metric made for that run, and amf_order_opts reduces the full
 * result to permutation and statistics.
 */
#include <tovik_ordering_core/amf.hpp>

#include "entry_points.hpp"
#include "quotient_graph/metric.hpp"

namespace tovik_amf {

namespace {
tovik_ordering_core::OrderingResult<tovik_ordering_core::quotient_graph::EliminationStats> amf_loop(
    tovik_ordering_core::quotient_graph::Workspace& ws, bool aggressive) {
  tovik_ordering_core::quotient_graph::MinFill metric;
  return metric.run_elimination(ws, aggressive);
}
}  // namespace

OrderingResult<TimedOrdering> amf_order_full(const OrderingPattern& pattern, const double& dense_alpha,
                                             StopFlag stop, StopCheck check) {
  // Asks for the score array and 2n + 2 buckets, so n = 10 gives 22 where minimum degree takes 10;
  // aggressive is fixed at true.
  return tovik_ordering_core::detail::order_with(pattern, dense_alpha, 2 * pattern.n + 2, true, amf_loop, true, stop,
                                                   check);
}

OrderingResult<StatsOrdering> amf_order_opts(const OrderingPattern& pattern, const double& dense_alpha,
                                             StopFlag stop, StopCheck check) {
  auto r = amf_order_full(pattern, dense_alpha, stop, check);
  if (!r) return tovik_ordering_core::fail(r.error());
  return StatsOrdering{std::move(r->perm), r->stats};
}

}  // namespace tovik_amf
