#include "symbolic/ordering_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tovik_metis/nd.hpp>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/core.hpp>
#include <tovik_ordering_core/rcm.hpp>

namespace tovik::symbolic {
namespace {

template <class R>
Result<Vec<std::int32_t>> take(R&& r) {
  if (!r && r.error().kind() == tovik_ordering_core::OrderingError::Kind::Stopped)
    return fail(TovikError::interrupted());
  if (!r) return fail(TovikError::invalid_input(fmt::format("ordering failed: {}", r.error().to_string())));
  if constexpr (requires { r->perm; }) {
    return Vec<std::int32_t>(std::move(r->perm));
  } else {
    return Vec<std::int32_t>(std::move(*r));
  }
}

// The settings' whole stop (the interrupt flag and the caller's check beside
// the ordering's flag), for the orderings to call now and then. The settings
// outlive the ordering.
tovik_ordering_core::StopCheck caller_stop(const SolverSettings& s) {
  return {[](const void* o) { return static_cast<const SolverSettings*>(o)->stopped(); }, &s};
}

tovik_metis::NdOptions nd_options(const SolverSettings& s, std::uint64_t seed) {
  const auto& o = s.order;
  tovik_metis::NdOptions nd;
  nd.seed = seed;
  // The settings are stored as given; the dissection takes them within its
  // own limits (a negative tolerance as none, at least one bisection tried).
  nd.two_hop_ratio = o.nd_two_hop_ratio;
  nd.max_imbalance = std::max(o.nd_max_imbalance, 0.0);
  nd.move_limit = o.nd_move_limit;
  nd.max_overshoot = std::max(o.nd_max_overshoot, 0.0);
  nd.parallel_min_vertices = o.nd_parallel_min_vertices;
  nd.parallel_min_edges = o.nd_parallel_min_edges;
  nd.init_trials = std::clamp<std::uint32_t>(o.nd_init_trials, 1, tovik_metis::kMaxInitTrials);
  nd.coarsen_floor = o.nd_coarsen_floor;
  nd.leaf_size = o.nd_leaf_size;
  nd.fm_passes = std::min<std::uint32_t>(o.nd_fm_passes, tovik_metis::kMaxFmPasses);
  nd.stop = o.stop;
  nd.cancel = o.nd_cancel;
  nd.check = caller_stop(s);
  return nd;
}

}  // namespace

Result<Vec<std::int32_t>> run_method(OrderingMethod method, const Ordered& g, const SolverSettings& s,
                                     std::uint64_t seed) {
  const std::size_t n = g.vertices();
  // A symmetric graph passed the pattern rules when it was built.
  auto pattern = g.symmetric ? std::optional(tovik_ordering_core::OrderingPattern{g.col_ptr, g.row_idx, n, true})
                             : tovik_ordering_core::OrderingPattern::create(n, g.col_ptr, g.row_idx);
  if (!pattern) return fail(TovikError::invalid_input("malformed CSC pattern"));
  switch (method) {
    case OrderingMethod::Amd:
      return take(tovik_amd::amd_order_opts(
          *pattern,
          tovik_amd::AmdOptions{s.order.amd_dense_alpha, s.order.amd_aggressive, s.order.stop, caller_stop(s)}));
    case OrderingMethod::Amf:
      return take(tovik_amf::amf_order_opts(*pattern, s.order.amf_dense_alpha, s.order.stop, caller_stop(s)));
    case OrderingMethod::Rcm:
      return take(tovik_ordering_core::rcm::rcm_order(*pattern, s.order.stop, caller_stop(s)));
    case OrderingMethod::MetisND: {
      // The pattern goes on with its symmetry mark, which spares the
      // dissection its own test of a pattern already found symmetric.
      const auto options = nd_options(s, seed);
      if (g.weights) return take(tovik_metis::metis_order_weighted(*pattern, *g.weights, options));
      return take(tovik_metis::metis_order_full(*pattern, options));
    }
    case OrderingMethod::Auto:
      break;
  }
  internal_failure("run_method: Auto is resolved by the race, never ordered directly");
}

}  // namespace tovik::symbolic
