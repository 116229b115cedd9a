/*
 * Carries one ordering from pattern to permutation around an elimination loop chosen by the
 * caller. The workspace takes the stop requests into the loop and brings the counters back, and
 * the first step to fail ends the call with its error.
 */
#include "entry_points.hpp"

#include <chrono>
#include <cmath>

namespace tovik_ordering_core::detail {

namespace {

std::uint64_t to_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  // The bound is 2^64, where the cast below would be undefined: 1e30 saturates to UINT64_MAX.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

std::uint32_t to_u32(std::int32_t x) { return x > 0 ? static_cast<std::uint32_t>(x) : 0; }

}  // namespace

OrderingResult<TimedOrdering> order_with(const OrderingPattern& pattern, const double& alpha, std::size_t n_buckets,
                                         bool scores, EliminationLoop loop, bool aggressive, StopFlag stop,
                                         StopCheck check) {
  const auto t0 = std::chrono::steady_clock::now();
  if (stop_requested(stop) || check()) return fail(OrderingError::stopped());
  auto ws = quotient_graph::Workspace::new_with_n_buckets(pattern, alpha, n_buckets, scores);
  if (!ws) return fail(ws.error());
  ws->stop = stop;
  ws->check = check;
  auto stats = loop(*ws, aggressive);
  if (!stats) return fail(stats.error());
  // A stopped run_elimination returns its partial totals as a success, so this flag must be tested
  // before they are used.
  if (ws->stopped) return fail(OrderingError::stopped());
  OrderingStats out;
  out.compactions = to_u32(ws->compactions);
  out.mass_eliminations = to_u32(ws->mass_eliminations);
  out.merged_supervariables = to_u32(ws->merged_supervariables);
  out.dense_rows = to_u32(ws->dense_count);
  // Overwrites the node links and bucket heads, so no elimination can follow.
  auto perm = quotient_graph::finalize_permutation(*ws);
  if (!perm) return fail(perm.error());
  // Read before the workspace is reset, which keeps that cost out of the reported time.
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  *ws = quotient_graph::Workspace{};
  out.factor_nnz = to_u64(stats->factor_entries);
  out.lu_multiply_subtracts = to_u64(stats->lu_pairs);
  out.ldl_multiply_subtracts = to_u64(stats->ldl_pairs);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return TimedOrdering{static_cast<std::uint64_t>(us < 0 ? 0 : us), std::move(*perm), out};
}

}  // namespace tovik_ordering_core::detail
