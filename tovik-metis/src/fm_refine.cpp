#include "fm_refine.hpp"

#include <algorithm>

#include "initial_partition.hpp"

namespace tovik_metis {

namespace {

struct Entry {
  std::int64_t gain;
  std::int32_t vertex;
};

// Max-heap order: larger gain first, then the smaller vertex id.
struct Below {
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.gain != b.gain) return a.gain < b.gain;
    return a.vertex > b.vertex;
  }
};

}  // namespace

std::int32_t refine_bisection(const Graph& g, Vec<std::uint8_t>& labels, std::uint32_t passes, double max_imbalance) {
  const std::int32_t n = g.n;
  if (n < 2) return cut_size(g, labels);
  const auto un = static_cast<std::size_t>(n);
  const std::int64_t total = g.total_vertex_weight();
  const std::int64_t bound = ceil_to_i64(static_cast<double>(total) * (max_imbalance + 1.0) * 0.5);
  std::int64_t cut = cut_size(g, labels);
  if (passes == 0) return static_cast<std::int32_t>(cut);

  Vec<std::int64_t> gain(un);
  Vec<std::uint8_t> locked(un);
  Vec<std::int32_t> moves;
  // Entries are never updated in place: a changed gain is pushed again and
  // the stale entry is skipped when popped.
  Vec<Entry> heap;
  heap.reserve(un);
  auto push = [&](Entry e) {
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), Below{});
  };

  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::int64_t w_a = 0;
    for (std::int32_t v = 0; v < n; ++v) {
      std::int32_t ext = 0, in = 0;
      for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
        if (labels[g.adj[p]] != labels[v])
          ext = sat_add(ext, g.edge_weight[p]);
        else
          in = sat_add(in, g.edge_weight[p]);
      }
      gain[v] = std::int64_t{ext} - in;
      locked[v] = 0;
      heap.push_back({gain[v], v});
      if (labels[v] == kPartA) w_a += g.vertex_weight[v];
    }
    // The order is total (ties broken by id), so how the heap is built does
    // not change the sequence of pops.
    std::make_heap(heap.begin(), heap.end(), Below{});
    std::int64_t w_b = total - w_a;
    auto balanced = [&] { return std::max(w_a, w_b) <= bound; };
    moves.clear();
    bool have_best = balanced();
    std::size_t best_moves = 0;
    std::int64_t best_cut = cut;
    std::int64_t current = cut;
    int stall = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), Below{});
      const Entry top = heap.back();
      heap.pop_back();
      const std::int32_t v = top.vertex;
      if (locked[v] || top.gain != gain[v]) continue;
      const std::uint8_t old = labels[v];
      labels[v] = old ^ 1;
      if (old == kPartA) {
        w_a -= g.vertex_weight[v];
        w_b += g.vertex_weight[v];
      } else {
        w_b -= g.vertex_weight[v];
        w_a += g.vertex_weight[v];
      }
      locked[v] = 1;
      moves.push_back(v);
      for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
        const std::int32_t u = g.adj[p];
        if (locked[u]) continue;
        const std::int64_t w2 = 2 * std::int64_t{g.edge_weight[p]};
        gain[u] += labels[u] == old ? w2 : -w2;
        push({gain[u], u});
      }
      current -= top.gain;
      if (balanced() && (!have_best || current < best_cut)) {
        have_best = true;
        best_moves = moves.size();
        best_cut = current;
        stall = 0;
      } else if (++stall > 49) {
        break;
      }
    }
    heap.clear();
    std::int64_t result = current;
    if (have_best) {
      for (std::size_t i = moves.size(); i > best_moves; --i) labels[moves[i - 1]] ^= 1;
      result = best_cut;
    }
    if (result == cut) return static_cast<std::int32_t>(std::min<std::int64_t>(result, kMaxIndex));
    cut = result;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cut, kMaxIndex));
}

}  // namespace tovik_metis
