#include <algorithm>
#include <limits>
#include <tovik_ordering_core/adjacency.hpp>
#include <tovik_ordering_core/rcm.hpp>

namespace tovik_ordering_core::rcm {

namespace {

struct Level {
  std::int32_t height = 0;
  std::size_t last_begin = 0;  // the last level is reached[last_begin..count)
  std::size_t count = 0;       // nodes reached
};

// Breadth-first level structure from root; `reached` (n entries) lists the
// nodes in the order reached and its tail with the greatest level is the
// last level.
Level level_structure(std::int32_t root, const OrderingPattern& a, Vec<std::int32_t>& level,
                      Vec<std::int32_t>& reached) {
  std::int32_t* const out_nodes = reached.data();
  std::int32_t* const lv = level.data();
  lv[root] = 0;
  out_nodes[0] = root;
  std::size_t count = 1;
  Level out;
  // reached doubles as the queue: it is filled in breadth-first order.
  for (std::size_t head = 0; head < count; ++head) {
    const std::int32_t v = out_nodes[head];
    const std::int32_t next = lv[v] + 1;
    out.height = std::max(out.height, lv[v]);
    for (std::int32_t p = a.col_ptr[v]; p < a.col_ptr[v + 1]; ++p) {
      const std::int32_t u = a.row_idx[p];
      if (u == v || lv[u] != -1) continue;
      lv[u] = next;
      out_nodes[count++] = u;
    }
  }
  std::size_t b = count;
  while (b > 0 && lv[out_nodes[b - 1]] == out.height) --b;
  out.last_begin = b;
  out.count = count;
  return out;
}

// std::stable_sort, by insertion for the short lists of a sparse pattern:
// the library's version takes a buffer from the heap at every call.
template <class Less>
void stable_sort_short(std::int32_t* first, std::size_t size, const Less& less) {
  if (size > 32) {
    std::stable_sort(first, first + size, less);
    return;
  }
  for (std::size_t k = 1; k < size; ++k) {
    const std::int32_t x = first[k];
    std::size_t j = k;
    // Only strictly greater entries move: equal keys keep their order.
    for (; j > 0 && less(x, first[j - 1]); --j) first[j] = first[j - 1];
    first[j] = x;
  }
}

}  // namespace

OrderingResult<Permutation> rcm_order(const OrderingPattern& input, StopFlag stop, StopCheck check) {
  const std::size_t n = input.n;
  if (n >= (std::size_t{1} << 31)) return fail(OrderingError::index_overflow());
  if (stop_requested(stop) || check()) return fail(OrderingError::stopped());
  Permutation perm;
  if (n == 0) return perm;
  auto adj = symmetric_adjacency(input);
  if (!adj) return fail(adj.error());
  const OrderingPattern& a = adj->pattern;

  Vec<std::int32_t> degree(n), level(n, -1);
  Vec<unsigned char> visited(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    std::int32_t d = 0;
    for (std::int32_t p = a.col_ptr[v]; p < a.col_ptr[v + 1]; ++p)
      if (static_cast<std::size_t>(a.row_idx[p]) != v) ++d;
    degree[v] = d;
  }
  // The queue of the sweep has one more slot, where a neighbour is written
  // before it is known to be new.
  Vec<std::int32_t> reached(n), reached2(n);
  perm.resize(n + 1);
  const auto by_degree = [&](std::int32_t x, std::int32_t y) { return degree[x] < degree[y]; };

  std::size_t placed = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    if (stop_requested(stop)) return fail(OrderingError::stopped());
    auto root = static_cast<std::int32_t>(s);
    Level lv = level_structure(root, a, level, reached);
    for (std::size_t k = 0; k < lv.count; ++k) level[reached[k]] = -1;
    for (int adopted = 0; adopted < 16;) {
      if (stop_requested(stop)) return fail(OrderingError::stopped());
      std::int32_t c = reached[lv.last_begin];
      for (std::size_t k = lv.last_begin + 1; k < lv.count; ++k)
        if (degree[reached[k]] < degree[c]) c = reached[k];
      Level lv2 = level_structure(c, a, level, reached2);
      for (std::size_t k = 0; k < lv2.count; ++k) level[reached2[k]] = -1;
      if (lv2.height <= lv.height) break;
      root = c;
      lv = lv2;
      std::swap(reached, reached2);
      ++adopted;
    }

    // Cuthill-McKee sweep; perm doubles as the queue. Whether a neighbour
    // is new is hard to predict here, so every neighbour is written at the
    // end of the queue and kept only when new; all are marked at once (the
    // others already are), so a duplicated entry is not queued twice.
    std::size_t head = placed;
    visited[root] = 1;
    perm[placed++] = root;
    for (; head < placed; ++head) {
      if (head % kStopPollSteps == 0 && (stop_requested(stop) || check())) return fail(OrderingError::stopped());
      const std::int32_t v = perm[head];
      const std::size_t first = placed;
      for (std::int32_t p = a.col_ptr[v]; p < a.col_ptr[v + 1]; ++p) {
        const std::int32_t u = a.row_idx[p];
        const bool fresh = u != v && visited[u] == 0;
        perm[placed] = u;
        visited[u] = 1;
        placed += fresh;
      }
      stable_sort_short(perm.data() + first, placed - first, by_degree);
    }
  }
  perm.resize(n);
  std::reverse(perm.begin(), perm.end());
  return perm;
}

}  // namespace tovik_ordering_core::rcm
