#pragma once
// Pivot metrics of the quotient-graph elimination beside plain degree.

#include <algorithm>

#include "quotient_graph/algo.hpp"

namespace tovik_ordering_core::quotient_graph {

class Metric {
 public:
  virtual ~Metric() = default;
  virtual OrderingResult<EliminationStats> run_elimination(Workspace& ws, bool aggressive) = 0;
};

// Approximate minimum fill: the workspace must have 2n + 2 buckets.
class MinFill final : public Metric {
 public:
  OrderingResult<EliminationStats> run_elimination(Workspace& ws, bool aggressive) override;
};

// The bucket of a fill score for order n: the score itself up to n, then n/8
// wide buckets up to 2n. Inline: every refiled variable asks for it.
inline std::size_t amf_bucket(std::int64_t s, std::size_t n) {
  if (s < 1) return 0;
  const auto su = static_cast<std::uint64_t>(s);
  if (su <= n) return static_cast<std::size_t>(su);
  const std::uint64_t step = n < 8 ? 1 : n / 8;
  return static_cast<std::size_t>(std::min<std::uint64_t>(2 * n, n + (su - n) / step));
}

EliminationStats run_elimination_amf(Workspace& ws, bool aggressive);
// The pivot, or -1 when every bucket from min_bucket up is empty.
std::int32_t select_pivot_amf(Workspace& ws);
NewElement create_element_amf(Workspace& ws, std::int32_t v);
EliminationStats finalize_step_amf(Workspace& ws, std::int32_t v, NewElement el, std::int32_t c0, bool aggressive);

}  // namespace tovik_ordering_core::quotient_graph
