#include "quotient_graph/algo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quotient_graph/algo_impl.hpp"

namespace tovik_ordering_core::quotient_graph {

void reset_all_marks(Workspace& ws) {
  for (auto& m : ws.mark)
    if (m != 0) m = 1;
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
  for (std::size_t step = 1; ws.eliminated < n; ++step) {
    if (ws.stop_now(step)) return total;
    std::size_t b = ws.min_bucket;
    while (b < n && ws.bucket_head[b] == -1) ++b;
    if (b >= n) break;
    ws.min_bucket = b;
    const std::int32_t v = ws.bucket_head[b];
    const std::int32_t nx = ws.next[v];
    ws.bucket_head[b] = nx;
    if (nx != -1) ws.prev[nx] = -1;
    const std::int32_t c0 = ws.element_count[v];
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
  auto& parent = ws.list_start;
  auto& front = ws.element_count;
  auto& weight = ws.weight;
  auto& first_child = ws.bucket_head;
  auto& sibling = ws.next;
  auto& stack = ws.prev;
  const auto ni = static_cast<std::int32_t>(n);

  // Parents and fronts decoded and the elements linked to their parents in
  // one pass: the variable chains below rewrite only variables' parents.
  std::fill(first_child.begin(), first_child.begin() + n, -1);
  std::int32_t elements = 0;
  for (std::int32_t j = ni - 1; j >= 0; --j) {
    // A list still open at the end cannot happen for a finished loop; such a
    // node is taken as a root rather than read as a parent.
    const std::int32_t p = parent[j] >= 0 ? -1 : mirror(parent[j]);
    parent[j] = p;
    front[j] = mirror(front[j]);
    std::int32_t s = -1;
    if (weight[j] > 0) {
      elements += 1;
      if (p >= 0 && p < ni) {
        s = first_child[p];
        first_child[p] = j;
      }
    }
    sibling[j] = s;
  }

  // Merged and mass-eliminated variables point straight at their element.
  for (std::int32_t i = 0; i < ni; ++i) {
    if (weight[i] != 0 || parent[i] == -1) continue;
    std::int32_t e = parent[i];
    std::size_t steps = 0;
    while (e != -1 && weight[e] == 0 && steps++ < n) e = parent[e];
    if (e == -1 || weight[e] == 0) return fail(OrderingError::internal("variable chain without element"));
    std::int32_t j = i;
    while (j != e) {
      const std::int32_t nxt = parent[j];
      parent[j] = e;
      j = nxt;
    }
  }

  // Largest child last: the biggest front ends up eliminated just before its parent.
  for (std::int32_t i = 0; i < ni; ++i) {
    if (weight[i] <= 0 || first_child[i] == -1) continue;
    std::int32_t best = -1, best_prev = -1, best_size = -1, prev_c = -1, last = -1;
    for (std::int32_t c = first_child[i]; c != -1; c = sibling[c]) {
      if (front[c] >= best_size) {
        best = c;
        best_size = front[c];
        best_prev = prev_c;
      }
      prev_c = c;
      last = c;
    }
    if (best != last) {
      if (best_prev == -1)
        first_child[i] = sibling[best];
      else
        sibling[best_prev] = sibling[best];
      sibling[last] = best;
      sibling[best] = -1;
    }
  }

  // An element's block of positions is handed out as it leaves the stack,
  // its variables before it. The position array is the sibling array: a
  // node leaves the stack after its parent has read its sibling link.
  auto& position = ws.next;
  std::int32_t k = 0;
  std::int64_t nel = 0;
  for (std::int32_t r = 0; r < ni; ++r) {
    if (parent[r] != -1 || weight[r] <= 0) continue;
    std::size_t top = 0;
    stack[top++] = r;
    while (top > 0) {
      const std::int32_t t = stack[top - 1];
      if (first_child[t] != -1) {
        // Push the children so that the first of the list ends on top.
        const std::size_t base = top;
        for (std::int32_t c = first_child[t]; c != -1; c = sibling[c]) {
          if (top >= n) return fail(OrderingError::internal("assembly tree is not a forest"));
          stack[top++] = c;
        }
        std::reverse(stack.begin() + base, stack.begin() + top);
        first_child[t] = -1;
      } else {
        --top;
        k += 1;
        position[t] = static_cast<std::int32_t>(nel);
        nel += weight[t];
      }
    }
  }

  // Each node leaves the stack once, so a count short of the elements means
  // one was never reached from a root.
  if (k != elements) return fail(OrderingError::internal("element outside the assembly tree"));
  for (std::int32_t i = 0; i < ni; ++i) {
    if (weight[i] > 0) continue;
    if (parent[i] == -1) {
      position[i] = static_cast<std::int32_t>(nel++);
    } else {
      const std::int32_t e = parent[i];
      position[i] = position[e]++;
    }
  }

  perm.assign(n, -1);
  for (std::int32_t i = 0; i < ni; ++i) {
    const std::int32_t p = position[i];
    if (p < 0 || p >= ni || perm[p] != -1)
      return fail(OrderingError::internal("elimination produced an invalid permutation"));
    perm[p] = i;
  }
  return {};
}

}  // namespace tovik_ordering_core::quotient_graph
