#include "separator.hpp"

namespace tovik_metis {

namespace {

// Bipartite graph of the cut edges: L = boundary of part A, R = boundary of B.
struct Bipartite {
  Vec<std::int32_t> left, right;     // vertex ids, ascending
  Vec<std::int32_t> start, list;     // R indices adjacent to each L entry
  Vec<std::int32_t> mate_l, mate_r;  // partner index or -1
  Vec<std::uint32_t> visit;          // stamp of the last search that visited an R entry
  std::uint32_t stamp = 0;

  struct Frame {
    std::int32_t j;   // L entry
    std::int32_t it;  // next position in its list
    std::int32_t k;   // R entry being tried
  };
  Vec<Frame> stack;

  // Augmenting-path search from L entry `root`: a depth-first search over the
  // lists in order, kept on an explicit stack so that long alternating paths
  // cannot exhaust the thread's stack.
  bool try_augment(std::int32_t root) {
    ++stamp;
    stack.clear();
    stack.push_back({root, start[root], -1});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == start[f.j + 1]) {
        stack.pop_back();
        continue;
      }
      const std::int32_t k = list[f.it++];
      if (visit[k] == stamp) continue;
      visit[k] = stamp;
      f.k = k;
      if (mate_r[k] < 0) {
        for (const Frame& g : stack) {
          mate_l[g.j] = g.k;
          mate_r[g.k] = g.j;
        }
        return true;
      }
      stack.push_back({mate_r[k], start[mate_r[k]], -1});
    }
    return false;
  }
};

}  // namespace

void construct_separator(const Graph& g, Vec<std::uint8_t>& labels) {
  const std::int32_t n = g.n;
  const auto un = static_cast<std::size_t>(n);
  Vec<std::int32_t> index(un, -1);
  Bipartite b;
  for (std::int32_t v = 0; v < n; ++v) {
    const std::uint8_t s = labels[v];
    if (s > kPartB) continue;
    bool boundary = false;
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1] && !boundary; ++p) {
      const std::uint8_t t = labels[g.adj[p]];
      boundary = t <= kPartB && t != s;
    }
    if (!boundary) continue;
    Vec<std::int32_t>& side = s == kPartA ? b.left : b.right;
    index[v] = static_cast<std::int32_t>(side.size());
    side.push_back(v);
  }
  if (b.left.empty() || b.right.empty()) return;

  const auto nl = static_cast<std::int32_t>(b.left.size());
  const auto nr = static_cast<std::int32_t>(b.right.size());
  b.start.reserve(b.left.size() + 1);
  b.start.push_back(0);
  for (std::int32_t v : b.left) {
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      if (labels[u] == kPartB && index[u] >= 0) b.list.push_back(index[u]);
    }
    b.start.push_back(static_cast<std::int32_t>(b.list.size()));
  }
  b.mate_l.assign(b.left.size(), -1);
  b.mate_r.assign(b.right.size(), -1);
  b.visit.assign(b.right.size(), 0);
  for (std::int32_t j = 0; j < nl; ++j) b.try_augment(j);

  // Koenig: from the unmatched L entries, alternate along non-matching edges
  // into R and matching edges back into L.
  Vec<std::uint8_t> mark_l(b.left.size(), 0), mark_r(b.right.size(), 0);
  Vec<std::int32_t> stack;
  for (std::int32_t j = 0; j < nl; ++j)
    if (b.mate_l[j] < 0) {
      mark_l[j] = 1;
      stack.push_back(j);
    }
  while (!stack.empty()) {
    const std::int32_t j = stack.back();
    stack.pop_back();
    for (std::int32_t q = b.start[j]; q < b.start[j + 1]; ++q) {
      const std::int32_t k = b.list[q];
      if (mark_r[k]) continue;
      mark_r[k] = 1;
      const std::int32_t m = b.mate_r[k];
      if (m >= 0 && !mark_l[m]) {
        mark_l[m] = 1;
        stack.push_back(m);
      }
    }
  }
  for (std::int32_t j = 0; j < nl; ++j)
    if (!mark_l[j]) labels[b.left[j]] = kSeparator;
  for (std::int32_t k = 0; k < nr; ++k)
    if (mark_r[k]) labels[b.right[k]] = kSeparator;
}

}  // namespace tovik_metis
