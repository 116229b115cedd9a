/*
 * Runs the elimination loop with variables filed by approximate fill score instead of degree. Each
 * round takes a pivot from the lowest occupied bucket, builds its element, then rescores and
 * refiles the element's variables, which sets up the buckets for the next choice.
 */
#include "quotient_graph/metric.hpp"

#include "quotient_graph/algo_impl.hpp"

namespace tovik_ordering_core::quotient_graph {

std::int32_t select_pivot_amf(Workspace& ws) {
  const std::size_t n = ws.n;
  const std::size_t nb = std::min(ws.bucket_head.size(), 2 * n + 2);
  std::size_t b = ws.min_bucket;
  while (b < nb && ws.bucket_head[b] == -1) ++b;
  if (b >= nb) return -1;
  // Later searches start here; finalizing a step lowers it again when a variable lands in a
  // smaller bucket.
  ws.min_bucket = b;
  if (b <= n) {
    const std::int32_t v = ws.bucket_head[b];
    const std::int32_t nx = ws.node[v].next;
    ws.bucket_head[b] = nx;
    // Unlinking takes a prev of -1 to mean the list's head.
    if (nx != -1) ws.node[nx].prev = -1;
    return v;
  }
  // A coarse bucket: the smallest score, the earliest on ties.
  std::int32_t best = ws.bucket_head[b];
  // With n = 80, scores 100 to 109 all share bucket 82.
  for (std::int32_t i = ws.node[best].next; i != -1; i = ws.node[i].next)
    if (ws.score[i] < ws.score[best]) best = i;
  remove_from_bucket(ws, best, b);
  return best;
}

NewElement create_element_amf(Workspace& ws, std::int32_t v) { return detail::create_element_impl<true>(ws, v); }

EliminationStats finalize_step_amf(Workspace& ws, std::int32_t v, NewElement el, std::int32_t c0, bool aggressive) {
  return detail::finalize_step_impl<true>(ws, v, el, c0, aggressive);
}

EliminationStats run_elimination_amf(Workspace& ws, bool aggressive) {
  EliminationStats total;
  while (ws.eliminated < ws.n) {
    if (ws.stop_now()) return total;
    const std::int32_t v = select_pivot_amf(ws);
    if (v < 0) break;
    // Read first, because creating the element overwrites this count.
    const std::int32_t c0 = ws.node[v].element_count;
    // The step's halves inline: called apart, the new element goes through
    // memory between them.
    const NewElement el = detail::create_element_impl<true>(ws, v);
    total += detail::finalize_step_impl<true>(ws, v, el, c0, aggressive);
  }
  // Dense nodes were counted as eliminated at setup, so the loop never adds their share.
  total += dense_rows_stats(ws.dense_count);
  return total;
}

OrderingResult<EliminationStats> MinFill::run_elimination(Workspace& ws, bool aggressive) {
  return run_elimination_amf(ws, aggressive);
}

}  // namespace tovik_ordering_core::quotient_graph
