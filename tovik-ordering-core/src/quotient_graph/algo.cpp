#include "quotient_graph/algo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quotient_graph/algo_impl.hpp"

namespace tovik_ordering_core::quotient_graph {

void reset_all_marks(Workspace& ws) {
  for (Node& r : ws.node)
    if (r.mark != 0) r.mark = 1;
  ws.mark_flag = 2;
}

EliminationStats dense_rows_stats(std::int32_t dense_count) {
  const double f = dense_count;
  EliminationStats s;
  s.factor_entries = (f - 1.0) * f / 2.0;
  s.lu_pairs = (2.0 * f - 1.0) * (f - 1.0) * f / 6.0;
  s.ldl_pairs = (s.factor_entries + s.lu_pairs) / 2.0;
  return s;
}

NewElement create_element(Workspace& ws, std::int32_t v) { return detail::create_element_impl<false>(ws, v); }

EliminationStats finalize_step(Workspace& ws, std::int32_t v, NewElement el, std::int32_t c0, bool aggressive) {
  return detail::finalize_step_impl<false>(ws, v, el, c0, aggressive);
}

EliminationStats run_elimination(Workspace& ws, bool aggressive) {
  EliminationStats total;
  const std::size_t n = ws.n;
  while (ws.eliminated < n) {
    if (ws.stop_now()) return total;
    std::size_t b = ws.min_bucket;
    while (b < n && ws.bucket_head[b] == -1) ++b;
    if (b >= n) break;
    ws.min_bucket = b;
    const std::int32_t v = ws.bucket_head[b];
    const std::int32_t nx = ws.node[v].next;
    ws.bucket_head[b] = nx;
    if (nx != -1) ws.node[nx].prev = -1;
    const std::int32_t c0 = ws.node[v].element_count;
    // The step's halves inline: called apart, the new element goes through
    // memory between them.
    const NewElement el = detail::create_element_impl<false>(ws, v);
    total += detail::finalize_step_impl<false>(ws, v, el, c0, aggressive);
  }
  total += dense_rows_stats(ws.dense_count);
  return total;
}

OrderingResult<Permutation> finalize_permutation(Workspace& ws) {
  Permutation perm;
  auto r = finalize_permutation_into(ws, perm);
  if (!r) return fail(r.error());
  return perm;
}

OrderingResult<void> finalize_permutation_into(Workspace& ws, Permutation& perm) {
  const std::size_t n = ws.n;
  perm.clear();
  if (n == 0) return {};
  // The node fields take new roles: list_start the parent, element_count
  // the front, next the sibling (later the position), prev the stack;
  // bucket_head holds the first children.
  Node* const nd = ws.node.data();
  std::int32_t* const first_child = ws.bucket_head.data();
  const auto ni = static_cast<std::int32_t>(n);

  // Parents and fronts decoded and the elements linked to their parents in
  // one pass: the variable chains below rewrite only variables' parents.
  std::fill(first_child, first_child + n, -1);
  std::int32_t elements = 0;
  for (std::int32_t j = ni - 1; j >= 0; --j) {
    // A list still open at the end cannot happen for a finished loop; such a
    // node is taken as a root rather than read as a parent.
    const std::int32_t p = nd[j].list_start >= 0 ? -1 : mirror(nd[j].list_start);
    nd[j].list_start = p;
    nd[j].element_count = mirror(nd[j].element_count);
    std::int32_t s = -1;
    if (nd[j].weight > 0) {
      elements += 1;
      if (p >= 0 && p < ni) {
        s = first_child[p];
        first_child[p] = j;
      }
    }
    nd[j].next = s;
  }

  // Merged and mass-eliminated variables point straight at their element.
  for (std::int32_t i = 0; i < ni; ++i) {
    if (nd[i].weight != 0 || nd[i].list_start == -1) continue;
    std::int32_t e = nd[i].list_start;
    std::size_t steps = 0;
    while (e != -1 && nd[e].weight == 0 && steps++ < n) e = nd[e].list_start;
    if (e == -1 || nd[e].weight == 0) return fail(OrderingError::internal("variable chain without element"));
    std::int32_t j = i;
    while (j != e) {
      const std::int32_t nxt = nd[j].list_start;
      nd[j].list_start = e;
      j = nxt;
    }
  }

  // An element's block of positions is handed out as it leaves the stack,
  // its variables before it. The position is kept in the sibling field: a
  // node leaves the stack after its parent has read its sibling link.
  std::int32_t k = 0;
  std::int64_t nel = 0;
  for (std::int32_t r = 0; r < ni; ++r) {
    if (nd[r].list_start != -1 || nd[r].weight <= 0) continue;
    std::size_t top = 0;
    nd[top++].prev = r;
    while (top > 0) {
      const std::int32_t t = nd[top - 1].prev;
      if (first_child[t] != -1) {
        // Push the children so that the first of the list ends on top, except
        // the largest front (the last of equals), which goes to the bottom:
        // the biggest front ends up eliminated just before its parent.
        const std::size_t base = top;
        std::int32_t best = -1, best_size = -1;
        std::size_t best_at = base;
        for (std::int32_t c = first_child[t]; c != -1; c = nd[c].next) {
          if (top >= n) return fail(OrderingError::internal("assembly tree is not a forest"));
          if (nd[c].element_count >= best_size) {
            best = c;
            best_size = nd[c].element_count;
            best_at = top;
          }
          nd[top++].prev = c;
        }
        for (std::size_t lo = base, hi = top - 1; lo < hi; ++lo, --hi) std::swap(nd[lo].prev, nd[hi].prev);
        for (std::size_t m = base + (top - 1 - best_at); m > base; --m) nd[m].prev = nd[m - 1].prev;
        nd[base].prev = best;
        first_child[t] = -1;
      } else {
        --top;
        k += 1;
        nd[t].next = static_cast<std::int32_t>(nel);
        nel += nd[t].weight;
      }
    }
  }

  // Each node leaves the stack once, so a count short of the elements means
  // one was never reached from a root.
  if (k != elements) return fail(OrderingError::internal("element outside the assembly tree"));
  for (std::int32_t i = 0; i < ni; ++i) {
    if (nd[i].weight > 0) continue;
    if (nd[i].list_start == -1) {
      nd[i].next = static_cast<std::int32_t>(nel++);
    } else {
      const std::int32_t e = nd[i].list_start;
      nd[i].next = nd[e].next++;
    }
  }

  perm.assign(n, -1);
  for (std::int32_t i = 0; i < ni; ++i) {
    const std::int32_t p = nd[i].next;
    if (p < 0 || p >= ni || perm[p] != -1)
      return fail(OrderingError::internal("elimination produced an invalid permutation"));
    perm[p] = i;
  }
  return {};
}

}  // namespace tovik_ordering_core::quotient_graph
