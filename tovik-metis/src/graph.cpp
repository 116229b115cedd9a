/*
 * Turns a column-compressed pattern into the adjacency graph that the dissection works on, and
 * checks the options before a run. The graph starts with unit weights, which a caller may replace.
 * Bad input comes back as an error value or a message.
 */
#include "graph.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovik_metis {

namespace {
std::string show(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{}", x);
}
}  // namespace

// Reports the first option that fails; nullopt means all of them passed.
std::optional<std::string> check_options(const NdOptions& o) {
  if (o.init_trials > kMaxInitTrials)
    return fmt::format("nd_init_trials must be at most {}, got {}", kMaxInitTrials, o.init_trials);
  if (o.fm_passes > kMaxFmPasses)
    return fmt::format("nd_fm_passes must be at most {}, got {}", kMaxFmPasses, o.fm_passes);
  if (!std::isfinite(o.max_overshoot) || o.max_overshoot < 0)
    return fmt::format("nd_max_overshoot must be a finite number >= 0, got {}", show(o.max_overshoot));
  if (!std::isfinite(o.max_imbalance) || o.max_imbalance < 0)
    return fmt::format("nd_max_imbalance must be a finite number >= 0, got {}", show(o.max_imbalance));
  // Only NaN is refused here, so negative and infinite ratios pass.
  if (std::isnan(o.two_hop_ratio))
    return fmt::format("nd_two_hop_ratio must be a number, got {}", show(o.two_hop_ratio));
  return std::nullopt;
}

Result<Graph> Graph::from_csc_pattern(const OrderingPattern& p) {
  if (p.n > static_cast<std::size_t>(kMaxIndex)) return std::unexpected(core::overflow());
  const auto n = static_cast<std::int32_t>(p.n);
  if (p.col_ptr.size() < p.n + 1) return std::unexpected(core::malformed());
  Graph g;
  g.n = n;
  g.adj_start.reserve(p.n + 1);
  g.adj_start.push_back(0);
  g.adj.reserve(p.row_idx.size());
  const std::size_t len = p.row_idx.size();
  for (std::int32_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::uint32_t>(p.col_ptr[i]);
    const auto e = static_cast<std::uint32_t>(p.col_ptr[i + 1]);
    if (s > e || e > len) return std::unexpected(core::malformed());
    const std::size_t first = g.adj.size();
    for (std::uint32_t k = s; k < e; ++k) {
      const std::int32_t v = p.row_idx[k];
      if (v == i) continue;
      // The unsigned compare also catches negative rows: -1 becomes 4294967295, which is above any
      // n.
      if (static_cast<std::uint32_t>(v) >= static_cast<std::uint32_t>(n)) return std::unexpected(core::malformed());
      // Drops only adjacent repeats: rows 2, 2, 5 give 2, 5, but 2, 5, 2 stays whole. Testing
      // against first keeps an entry of the previous column from counting as a repeat.
      if (g.adj.size() > first && g.adj.back() == v) continue;
      g.adj.push_back(v);
    }
    // The offsets are 32-bit, so the size is checked before it is narrowed.
    if (g.adj.size() > static_cast<std::size_t>(kMaxIndex)) return std::unexpected(core::overflow());
    g.adj_start.push_back(static_cast<std::int32_t>(g.adj.size()));
  }
  g.vertex_weight.assign(p.n, 1);
  g.edge_weight.assign(g.adj.size(), 1);
  return g;
}

std::int64_t Graph::total_vertex_weight() const {
  std::int64_t s = 0;
  for (std::int32_t w : vertex_weight) s += w;
  return s;
}

}  // namespace tovik_metis
