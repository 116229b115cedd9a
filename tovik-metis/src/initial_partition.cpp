/*
 * Grows part A from a start vertex, either by best cut gain or breadth first, until its weight
 * reaches the target; the other vertices stay in part B. The gain-driven variant keeps its
 * candidates in a dense list, with a tournament tree over the list's slots to find the best one.
 * The resulting labels can be scored by the weight of the edges they cut.
 */
#include "initial_partition.hpp"

#include <limits>

namespace tovik_metis {

namespace {

// Tournament tree over frontier slots: the root names the slot with the
// largest gain, the lowest slot on ties, which is what a scan of the frontier
// list in order would pick.
class SlotMax {
 public:
  // Rounds the leaf count up to a power of two, so node i has children 2i and 2i + 1 and the
  // leaves start at size_. With every gain empty, the left child wins everywhere.
  explicit SlotMax(std::size_t n) {
    while (size_ < n) size_ *= 2;
    gain_.assign(size_, kEmpty);
    win_.assign(2 * size_, 0);
    for (std::size_t i = 0; i < size_; ++i) win_[size_ + i] = static_cast<std::int32_t>(i);
    for (std::size_t i = size_ - 1; i >= 1; --i) win_[i] = win_[2 * i];
  }
  void set(std::size_t slot, std::int64_t gain) {
    gain_[slot] = gain;
    // Replays only the matches on the path from the leaf to the root, so an update costs O(log n).
    for (std::size_t i = (size_ + slot) / 2; i >= 1; i /= 2) {
      const std::int32_t l = win_[2 * i], r = win_[2 * i + 1];
      // The strict comparison lets the left child win ties, which yields the lowest slot.
      win_[i] = gain_[r] > gain_[l] ? r : l;
    }
  }
  void clear(std::size_t slot) { set(slot, kEmpty); }
  std::size_t best() const { return static_cast<std::size_t>(win_[1]); }

 private:
  static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
  std::size_t size_ = 1;
  Vec<std::int64_t> gain_;
  Vec<std::int32_t> win_;
};

}  // namespace

Vec<std::uint8_t> initial_bisect_ggp(const Graph& g, Rng& rng, std::int64_t target) {
  if (g.n == 0) return {};
  return initial_bisect_ggp_from(g, static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(g.n))), target);
}

// A ends below the target if the start's component runs out first, and may pass it by part of the
// last vertex's weight.
Vec<std::uint8_t> initial_bisect_ggp_from(const Graph& g, std::int32_t start, std::int64_t target) {
  const std::int32_t n = g.n;
  const auto un = static_cast<std::size_t>(n);
  Vec<std::uint8_t> side(un, kPartB);
  Vec<std::int32_t> acc(un, 0), total(un, 0), slot(un, -1);
  for (std::int32_t v = 0; v < n; ++v)
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) total[v] = sat_add(total[v], g.edge_weight[p]);
  Vec<std::int32_t> frontier;
  SlotMax tree(un);
  // The drop in cut if u joins A: edges to A stop being cut, the rest become cut. With total 5 and
  // acc 3 the gain is 3 - 2 = 1.
  auto gain = [&](std::int32_t u) { return 2 * std::int64_t{acc[u]} - total[u]; };
  auto move_in = [&](std::int32_t v) {
    side[v] = kPartA;
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      if (side[u] != kPartB) continue;
      acc[u] = sat_add(acc[u], g.edge_weight[p]);
      if (slot[u] < 0) {
        slot[u] = static_cast<std::int32_t>(frontier.size());
        frontier.push_back(u);
      }
      tree.set(static_cast<std::size_t>(slot[u]), gain(u));
    }
  };
  std::int64_t weight = g.vertex_weight[start];
  move_in(start);
  while (weight < target && !frontier.empty()) {
    const std::size_t s = tree.best();
    const std::int32_t u = frontier[s];
    const std::size_t last = frontier.size() - 1;
    // Fills the hole with the last entry to keep the slots dense. The pop must come before
    // move_in, which gives new vertices the slot at the list's end.
    if (s != last) {
      const std::int32_t moved = frontier[last];
      frontier[s] = moved;
      slot[moved] = static_cast<std::int32_t>(s);
      tree.set(s, gain(moved));
    }
    tree.clear(last);
    frontier.pop_back();
    slot[u] = -1;
    move_in(u);
    weight += g.vertex_weight[u];
  }
  return side;
}

Vec<std::uint8_t> initial_bisect_bfs(const Graph& g, Rng& rng, std::int64_t target) {
  if (g.n == 0) return {};
  return initial_bisect_bfs_from(g, static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(g.n))), target);
}

// The weight is tested before a vertex is taken, so a target of 0 leaves A empty, whereas greedy
// growing always takes its start.
Vec<std::uint8_t> initial_bisect_bfs_from(const Graph& g, std::int32_t start, std::int64_t target) {
  const std::int32_t n = g.n;
  const auto un = static_cast<std::size_t>(n);
  Vec<std::uint8_t> side(un, kPartB), visited(un, 0);
  Vec<std::int32_t> queue;
  queue.reserve(un);
  queue.push_back(start);
  visited[start] = 1;
  std::int64_t weight = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (weight >= target) break;
    const std::int32_t h = queue[head];
    side[h] = kPartA;
    for (std::int32_t p = g.adj_start[h]; p < g.adj_start[h + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      if (!visited[u]) {
        // Marked when queued, not when taken, so no vertex is queued twice and the reserved space
        // suffices.
        visited[u] = 1;
        queue.push_back(u);
      }
    }
    weight += g.vertex_weight[h];
  }
  return side;
}

std::int32_t cut_size(const Graph& g, const Vec<std::uint8_t>& labels) {
  std::int64_t sum = 0;
  for (std::int32_t v = 0; v < g.n; ++v)
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      // Each edge is stored from both ends; v < u counts it once.
      if (v < u && labels[v] != labels[u]) sum += g.edge_weight[p];
    }
  return sum > kMaxIndex ? kMaxIndex : static_cast<std::int32_t>(sum);
}

}  // namespace tovik_metis
