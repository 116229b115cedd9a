/*
 * Orders a symmetric pattern by minimum-degree elimination on a quotient graph. amd_order_full
 * hands amd_loop to the shared order_with driver; amd_order_opts keeps the permutation and
 * statistics of its result, and amd_order runs it with default options and keeps the permutation
 * alone. amd_order_reusing bypasses that driver and runs reset, loop and finalization itself on
 * the workspace held by the scratch.
 */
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
  return tovik_ordering_core::detail::order_with(pattern, options.dense_alpha, pattern.n, false, amd_loop,
                                                   options.aggressive, options.stop, options.check);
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

AmdScratch::AmdScratch() : ws_(std::make_unique<tovik_ordering_core::quotient_graph::Workspace>()) {}
AmdScratch::~AmdScratch() = default;
AmdScratch::AmdScratch(AmdScratch&&) noexcept = default;
AmdScratch& AmdScratch::operator=(AmdScratch&&) noexcept = default;

OrderingResult<void> amd_order_reusing(const OrderingPattern& pattern, AmdScratch& scratch, Permutation& perm,
                                       StopCheck check) {
  // The steps of amd_order with its default options, on kept arrays.
  namespace qg = tovik_ordering_core::quotient_graph;
  const AmdOptions options;
  // A moved-from scratch has a null pointer, so it gets a new workspace here.
  if (!scratch.ws_) scratch.ws_ = std::make_unique<qg::Workspace>();
  qg::Workspace& ws = *scratch.ws_;
  // Degrees stay below n, so n buckets are enough, and no scores are needed.
  auto r = ws.reset(pattern, options.dense_alpha, pattern.n, false);
  if (!r) return tovik_ordering_core::fail(r.error());
  // Must follow reset, which sets every field of the workspace and would drop a check stored
  // earlier.
  ws.check = check;
  auto stats = amd_loop(ws, options.aggressive);
  if (!stats) return tovik_ordering_core::fail(stats.error());
  // A stopped loop still returns statistics, but its elimination is unfinished, so no permutation
  // may be built from it.
  if (ws.stopped) return tovik_ordering_core::fail(OrderingError::stopped());
  return qg::finalize_permutation_into(ws, perm);
}

}  // namespace tovik_amd
