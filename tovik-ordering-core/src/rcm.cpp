#include <algorithm>
#include <limits>
#include <tovik_ordering_core/adjacency.hpp>
#include <tovik_ordering_core/rcm.hpp>

namespace tovik_ordering_core::rcm {

namespace {

struct Level {
  std::int32_t height = 0;
  std::size_t last_begin = 0;  // the last level is reached[last_begin..]
};

// Breadth-first level structure from root; `reached` lists the nodes in the
// order reached and its tail with the greatest level is the last level.
Level level_structure(std::int32_t root, const OrderingPattern& a, Vec<std::int32_t>& level,
                      Vec<std::int32_t>& reached) {
  reached.clear();
  level[root] = 0;
  reached.push_back(root);
  Level out;
  // reached doubles as the queue: it is filled in breadth-first order.
  for (std::size_t head = 0; head < reached.size(); ++head) {
    const std::int32_t v = reached[head];
    out.height = std::max(out.height, level[v]);
    for (std::int32_t p = a.col_ptr[v]; p < a.col_ptr[v + 1]; ++p) {
      const std::int32_t u = a.row_idx[p];
      if (u == v || level[u] != -1) continue;
      level[u] = level[v] + 1;
      reached.push_back(u);
    }
  }
  std::size_t b = reached.size();
  while (b > 0 && level[reached[b - 1]] == out.height) --b;
  out.last_begin = b;
  return out;
}

// std::stable_sort, by insertion for the short lists of a sparse pattern:
// the library's version takes a buffer from the heap at every call.
template <class Less>
void stable_sort_short(Vec<std::int32_t>& v, const Less& less) {
  if (v.size() > 32) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (std::size_t k = 1; k < v.size(); ++k) {
    const std::int32_t x = v[k];
    std::size_t j = k;
    // Only strictly greater entries move: equal keys keep their order.
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

}  // namespace

OrderingResult<Permutation> rcm_order(const OrderingPattern& input, StopFlag stop) {
  const std::size_t n = input.n;
  if (n >= (std::size_t{1} << 31)) return fail(OrderingError::index_overflow());
  if (stop_requested(stop)) return fail(OrderingError::stopped());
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
  Vec<std::int32_t> reached, reached2, nbrs;
  reached.reserve(n);
  reached2.reserve(n);
  perm.reserve(n);
  const auto by_degree = [&](std::int32_t x, std::int32_t y) { return degree[x] < degree[y]; };

  for (std::size_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    if (stop_requested(stop)) return fail(OrderingError::stopped());
    auto root = static_cast<std::int32_t>(s);
    Level lv = level_structure(root, a, level, reached);
    for (std::int32_t u : reached) level[u] = -1;
    for (int adopted = 0; adopted < 16;) {
      if (stop_requested(stop)) return fail(OrderingError::stopped());
      std::int32_t c = reached[lv.last_begin];
      for (std::size_t k = lv.last_begin + 1; k < reached.size(); ++k)
        if (degree[reached[k]] < degree[c]) c = reached[k];
      Level lv2 = level_structure(c, a, level, reached2);
      for (std::int32_t u : reached2) level[u] = -1;
      if (lv2.height <= lv.height) break;
      root = c;
      lv = lv2;
      std::swap(reached, reached2);
      ++adopted;
    }

    // Cuthill-McKee sweep; perm doubles as the queue.
    std::size_t head = perm.size();
    visited[root] = 1;
    perm.push_back(root);
    for (; head < perm.size(); ++head) {
      if (head % kStopPollSteps == 0 && stop_requested(stop)) return fail(OrderingError::stopped());
      const std::int32_t v = perm[head];
      nbrs.clear();
      for (std::int32_t p = a.col_ptr[v]; p < a.col_ptr[v + 1]; ++p) {
        const std::int32_t u = a.row_idx[p];
        // Marking at collection keeps a duplicated entry from being queued twice.
        if (u == v || visited[u]) continue;
        visited[u] = 1;
        nbrs.push_back(u);
      }
      stable_sort_short(nbrs, by_degree);
      perm.insert(perm.end(), nbrs.begin(), nbrs.end());
    }
  }
  std::reverse(perm.begin(), perm.end());
  return perm;
}

}  // namespace tovik_ordering_core::rcm
