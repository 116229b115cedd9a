#include "sep_refine.hpp"

#include <algorithm>

namespace tovik_metis {

ClassWeights class_weights(const Graph& g, const Vec<std::uint8_t>& labels) {
  ClassWeights w{0, 0, 0};
  for (std::int32_t v = 0; v < g.n; ++v) w[labels[v]] += g.vertex_weight[v];
  return w;
}

Workspace::Workspace(std::size_t n) : pos(n, -1) { heap.reserve(n); }

void Workspace::push(std::uint32_t v, std::int64_t key) {
  const Entry e{key, ++clock, v};
  if (pos[v] >= 0) {  // already queued: treat as a key change
    const auto slot = static_cast<std::size_t>(pos[v]);
    heap[slot] = e;
    sift_up(slot);
    sift_down(static_cast<std::size_t>(pos[v]));
    return;
  }
  heap.push_back(e);
  pos[v] = static_cast<std::int32_t>(heap.size() - 1);
  sift_up(heap.size() - 1);
}

void Workspace::raise(std::uint32_t v, std::int64_t by) {
  const auto slot = static_cast<std::size_t>(pos[v]);
  heap[slot].key += by;
  heap[slot].stamp = ++clock;
  sift_up(slot);
}

bool Workspace::pop(std::uint32_t& v) {
  if (heap.empty()) return false;
  v = heap[0].vertex;
  pos[v] = -1;
  const Entry last = heap.back();
  heap.pop_back();
  if (!heap.empty()) {
    place(0, last);
    sift_down(0);
  }
  return true;
}

void Workspace::clear() {
  for (const Entry& e : heap) pos[e.vertex] = -1;
  heap.clear();
}

void Workspace::sift_up(std::size_t i) {
  const Entry e = heap[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!above(e, heap[parent])) break;
    place(i, heap[parent]);
    i = parent;
  }
  place(i, e);
}

void Workspace::sift_down(std::size_t i) {
  const std::size_t n = heap.size();
  const Entry e = heap[i];
  for (;;) {
    const std::size_t l = 2 * i + 1;
    if (l >= n) break;
    std::size_t c = l;
    if (l + 1 < n && above(heap[l + 1], heap[l])) c = l + 1;
    if (!above(heap[c], e)) break;
    place(i, heap[c]);
    i = c;
  }
  place(i, e);
}

namespace {

struct Refiner {
  const Graph& g;
  Vec<std::uint8_t>& labels;
  Workspace& ws;
  Rng& rng;
  ClassWeights w{};

  std::int64_t far_weight(std::int32_t v, std::uint8_t s) const {
    std::int64_t sum = 0;
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      if (labels[u] == s) sum += g.vertex_weight[u];
    }
    return sum;
  }

  // Drop in separator weight when v moves into `to`.
  std::int64_t gain(std::int32_t v, std::uint8_t to) const {
    return g.vertex_weight[v] - far_weight(v, static_cast<std::uint8_t>(1 - to));
  }

  void seed_heap(std::uint8_t to) {
    ws.clear();
    ws.candidates.clear();
    for (std::int32_t v = 0; v < g.n; ++v)
      if (labels[v] == kSeparator) ws.candidates.push_back(static_cast<std::uint32_t>(v));
    if (ws.candidates.size() >= 2) rng.shuffle(std::span<std::uint32_t>(ws.candidates));
    for (std::uint32_t v : ws.candidates) ws.push(v, gain(static_cast<std::int32_t>(v), to));
  }

  std::int64_t apply_move(std::int32_t v, std::uint8_t to) {
    const auto other = static_cast<std::uint8_t>(1 - to);
    const std::int32_t wv = g.vertex_weight[v];
    ws.log.push_back({static_cast<std::uint32_t>(v), kSeparator});
    w[kSeparator] -= wv;
    w[to] += wv;
    labels[v] = to;
    std::int64_t delta = -std::int64_t{wv};
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t h = g.adj[p];
      if (labels[h] != other) continue;
      const std::int32_t wh = g.vertex_weight[h];
      ws.log.push_back({static_cast<std::uint32_t>(h), other});
      w[other] -= wh;
      labels[h] = kSeparator;
      w[kSeparator] += wh;
      delta += wh;
      ws.push(static_cast<std::uint32_t>(h), gain(h, to));
      for (std::int32_t q = g.adj_start[h]; q < g.adj_start[h + 1]; ++q) {
        const std::int32_t r = g.adj[q];
        if (r == h || labels[r] != kSeparator) continue;
        if (ws.contains(static_cast<std::uint32_t>(r)))
          ws.raise(static_cast<std::uint32_t>(r), wh);
        else
          ws.push(static_cast<std::uint32_t>(r), gain(r, to));
      }
    }
    return delta;
  }

  std::int64_t side_pass(std::uint8_t to, std::int64_t limit, std::uint64_t move_limit, double max_overshoot) {
    w = class_weights(g, labels);
    std::int64_t sep = w[kSeparator];
    seed_heap(to);
    ws.log.clear();
    std::size_t committed = 0;
    std::int64_t best = sep;
    double allowance = static_cast<double>(std::max<std::int64_t>(best, 1)) * max_overshoot;
    std::uint64_t stall = 0;
    std::uint32_t v = 0;
    while (ws.pop(v)) {
      const auto vi = static_cast<std::int32_t>(v);
      if (w[to] + g.vertex_weight[vi] > limit) continue;
      sep += apply_move(vi, to);
      if (sep < best) {
        committed = ws.log.size();
        best = sep;
        allowance = static_cast<double>(std::max<std::int64_t>(best, 1)) * max_overshoot;
        stall = 0;
        continue;
      }
      ++stall;
      if (stall > move_limit || static_cast<double>(sep - best) > allowance) break;
    }
    for (std::size_t i = ws.log.size(); i > committed; --i) {
      const Transition& t = ws.log[i - 1];
      const std::int32_t wt = g.vertex_weight[t.vertex];
      w[labels[t.vertex]] -= wt;
      w[t.from_side] += wt;
      labels[t.vertex] = t.from_side;
    }
    ws.log.clear();
    return best;
  }
};

}  // namespace

void refine_node_separator(const Graph& g, Vec<std::uint8_t>& labels, const NdOptions& options, Rng& rng) {
  if (g.n == 0) return;
  ClassWeights w = class_weights(g, labels);
  if (w[kSeparator] == 0) return;
  const std::int64_t limit = ceil_to_i64(static_cast<double>(w[0] + w[1] + w[2]) * (options.max_imbalance + 1.0) * 0.5);
  Workspace ws(static_cast<std::size_t>(g.n));
  Refiner r{g, labels, ws, rng};
  std::int64_t prev = w[kSeparator];
  for (std::uint32_t round = 0; round < options.fm_passes; ++round) {
    w = class_weights(g, labels);
    const std::uint8_t to = w[0] > w[1] ? kPartB : kPartA;
    const std::int64_t r1 = r.side_pass(to, limit, options.move_limit, options.max_overshoot);
    const std::int64_t r2 =
        r.side_pass(static_cast<std::uint8_t>(1 - to), limit, options.move_limit, options.max_overshoot);
    const std::int64_t best = std::min(r1, r2);
    if (best >= prev) break;
    prev = best;
  }
}

void balance_node_separator(const Graph& g, Vec<std::uint8_t>& labels, Rng& rng, double max_imbalance) {
  if (g.n == 0) return;
  const ClassWeights w0 = class_weights(g, labels);
  const std::int64_t tol =
      std::max<std::int64_t>(1, ceil_to_i64(max_imbalance * static_cast<double>(w0[0] + w0[1]) * 0.5));
  Workspace ws(0);
  Refiner r{g, labels, ws, rng, w0};
  ClassWeights& w = r.w;
  auto diff = [&] { return w[1] > w[0] ? w[1] - w[0] : w[0] - w[1]; };
  if (diff() <= tol) return;
  ws = Workspace(static_cast<std::size_t>(g.n));
  const std::uint8_t to = w[0] >= w[1] ? kPartB : kPartA;
  const auto heavy = static_cast<std::uint8_t>(1 - to);
  r.seed_heap(to);
  std::uint32_t v = 0;
  while (ws.pop(v)) {
    const auto vi = static_cast<std::int32_t>(v);
    if (w[heavy] < w[to] + g.vertex_weight[vi]) continue;
    r.apply_move(vi, to);
    if (diff() <= tol) break;
  }
}

}  // namespace tovik_metis
