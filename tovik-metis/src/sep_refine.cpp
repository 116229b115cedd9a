#include "sep_refine.hpp"

#include <algorithm>

namespace tovik_metis {

ClassWeights class_weights(const Graph& g, const Vec<std::uint8_t>& labels) {
  ClassWeights w{0, 0, 0};
  for (std::int32_t v = 0; v < g.n; ++v) w[labels[v]] += g.vertex_weight[v];
  return w;
}

Workspace::Workspace(std::size_t n) : pos(n, -1) { heap.reserve(n); }

Workspace::Workspace(std::size_t n, std::int64_t lo, std::int64_t hi) {
  // Buckets pay a walk over the range when the queue is emptied or its top
  // bucket runs dry, so only a range that is short next to n qualifies.
  const std::int64_t range = hi - lo + 1;
  if (lo <= hi && range <= 2048 && range <= 4 * static_cast<std::int64_t>(n) + 64) {
    lo_ = lo;
    head_.assign(static_cast<std::size_t>(range), -1);
    filled_.assign(static_cast<std::size_t>((range + 63) / 64), 0);
    state_.assign(n, State{-1, 0});
  } else {
    pos.assign(n, -1);
    heap.reserve(n);
  }
}

void Workspace::heap_push(std::uint32_t v, std::int64_t key) {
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

void Workspace::heap_raise(std::uint32_t v, std::int64_t by) {
  const auto slot = static_cast<std::size_t>(pos[v]);
  heap[slot].key += by;
  heap[slot].stamp = ++clock;
  sift_up(slot);
}

bool Workspace::heap_pop(std::uint32_t& v) {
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

void Workspace::to_heap() {
  const std::size_t n = state_.size();
  pos.assign(n, -1);
  heap.clear();
  heap.reserve(n);
  // Oldest first within each bucket, so that stamps rise toward the newest.
  Vec<std::uint32_t> live;
  for (std::int32_t b = 0; b <= top_; ++b) {
    live.clear();
    for (std::int32_t e = head_[static_cast<std::size_t>(b)]; e >= 0; e = pool_[static_cast<std::size_t>(e)].next) {
      const Slot& s = pool_[static_cast<std::size_t>(e)];
      if (state_[s.vertex].live == e) live.push_back(s.vertex);
    }
    for (std::size_t i = live.size(); i-- > 0;) heap.push_back(Entry{lo_ + b, ++clock, live[i]});
  }
  for (std::size_t i = 0; i < heap.size(); ++i) pos[heap[i].vertex] = static_cast<std::int32_t>(i);
  for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  head_ = Vec<std::int32_t>();
  filled_ = Vec<std::uint64_t>();
  pool_ = Vec<Slot>();
  used_ = 0;
  state_ = Vec<State>();
  top_ = -1;
}

void Workspace::grow_pool() { pool_.resize(std::max<std::size_t>(64, 2 * pool_.size())); }

void Workspace::clear() {
  if (bucketed()) {
    for (std::size_t e = 0; e < used_; ++e) state_[pool_[e].vertex].live = -1;
    used_ = 0;
    for (std::size_t w = 0; w < filled_.size(); ++w) {
      for (std::uint64_t bits = filled_[w]; bits; bits &= bits - 1)
        head_[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))] = -1;
      filled_[w] = 0;
    }
    top_ = -1;
    return;
  }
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

// A workspace whose key range covers every gain of the graph: a gain lies
// between a vertex's weight less the weights of all its neighbours and the
// vertex's weight.
Workspace make_workspace(const Graph& g, const LabelFacts* facts) {
  std::int64_t max_w = 0;
  std::int32_t max_degree = 0;
  if (facts) {
    max_w = facts->max_weight;
    max_degree = facts->max_degree;
  } else {
    for (std::int32_t v = 0; v < g.n; ++v) {
      max_w = std::max<std::int64_t>(max_w, g.vertex_weight[v]);
      max_degree = std::max(max_degree, g.degree(v));
    }
  }
  return Workspace(static_cast<std::size_t>(g.n), -max_w * max_degree, max_w);
}

struct Refiner {
  const Graph& g;
  Vec<std::uint8_t>& labels;
  Workspace& ws;
  Rng& rng;
  const std::int32_t* logical;  // logical id of each stored vertex, null when they agree
  ClassWeights w{};
  Vec<std::uint32_t> sep;  // separator vertices, ascending by logical id; kept by the passes

  // Sorts a list of vertices by logical id.
  void sort_logical(Vec<std::uint32_t>& list) const {
    if (!logical) {
      std::sort(list.begin(), list.end());
      return;
    }
    const std::int32_t* lg = logical;
    std::sort(list.begin(), list.end(), [lg](std::uint32_t a, std::uint32_t b) { return lg[a] < lg[b]; });
  }

  // Drop in separator weight when v moves into `to`: its weight less the
  // weight of its neighbours on the other side, which would join.
  static std::int64_t gain_of(const std::int32_t* xadj, const std::int32_t* adj, const std::int32_t* vw,
                              const std::uint8_t* lab, std::int32_t v, std::uint8_t to) {
    const auto other = static_cast<std::uint8_t>(1 - to);
    std::int64_t far = 0;
    const std::int32_t end = xadj[v + 1];
    // Masks rather than branches: neighbours' labels do not predict.
    for (std::int32_t p = xadj[v]; p < end; ++p) {
      const std::int32_t u = adj[p];
      far += vw[u] & -static_cast<std::int32_t>(lab[u] == other);
    }
    return vw[v] - far;
  }

  // `sep` from the labels, or from the facts' list when it is known.
  void collect_separator(LabelFacts* facts) {
    if (facts && facts->separator_known) {
      sep = std::move(facts->separator);
      facts->separator_known = false;
    } else {
      sep.clear();
      for (std::int32_t v = 0; v < g.n; ++v)
        if (labels[v] == kSeparator) sep.push_back(static_cast<std::uint32_t>(v));
    }
    if (logical) sort_logical(sep);
  }

  // Pushes the separator vertices (`sep`, ascending) in shuffled order.
  void seed_heap(std::uint8_t to) {
    ws.clear();
    ws.candidates.assign(sep.begin(), sep.end());
    if (ws.candidates.size() >= 2) rng.shuffle(std::span<std::uint32_t>(ws.candidates));
    const std::int32_t* xadj = g.adj_start.data();
    const std::int32_t* adj = g.adj.data();
    const std::int32_t* vw = g.vertex_weight.data();
    const std::uint8_t* lab = labels.data();
    for (std::uint32_t v : ws.candidates) ws.push(v, gain_of(xadj, adj, vw, lab, static_cast<std::int32_t>(v), to));
  }

  // `sep` after the first `kept` log entries of a pass stayed applied: the
  // vertices that left keep their slots only if still labelled 2, and those
  // pulled in (logged from a part) join when they are still there.
  void update_separator(std::size_t kept) {
    if (kept == 0) return;
    Vec<std::uint32_t>& joined = ws.candidates;
    joined.clear();
    for (std::size_t i = 0; i < kept; ++i) {
      const Transition& t = ws.log[i];
      if (t.from_side != kSeparator && labels[t.vertex] == kSeparator) joined.push_back(t.vertex);
    }
    sort_logical(joined);
    std::erase_if(sep, [&](std::uint32_t v) { return labels[v] != kSeparator; });
    const std::size_t mid = sep.size();
    sep.insert(sep.end(), joined.begin(), joined.end());
    const auto middle = sep.begin() + static_cast<std::ptrdiff_t>(mid);
    if (!logical) {
      std::inplace_merge(sep.begin(), middle, sep.end());
      return;
    }
    const std::int32_t* lg = logical;
    std::inplace_merge(sep.begin(), middle, sep.end(), [lg](std::uint32_t a, std::uint32_t b) { return lg[a] < lg[b]; });
  }

  std::int64_t apply_move(std::int32_t v, std::uint8_t to) {
    // Raw views: the label writes are byte stores, which the compiler must
    // otherwise assume may change the arrays' own pointers.
    const std::int32_t* const xadj = g.adj_start.data();
    const std::int32_t* const adj = g.adj.data();
    const std::int32_t* const vw = g.vertex_weight.data();
    std::uint8_t* const lab = labels.data();
    const auto other = static_cast<std::uint8_t>(1 - to);
    const std::int32_t wv = vw[v];
    ws.log.push_back({static_cast<std::uint32_t>(v), kSeparator});
    std::int64_t w_other = w[other], w_sep = w[kSeparator] - wv;
    w[to] += wv;
    lab[v] = to;
    std::int64_t delta = -std::int64_t{wv};
    const std::int32_t end = xadj[v + 1];
    // The neighbours on the other side, gathered with a mask; each is looked
    // at again before it is pulled in, as a list may name a vertex twice.
    Vec<std::uint32_t>& pulled = ws.pulled;
    if (pulled.size() < static_cast<std::size_t>(end - xadj[v]) + 1)
      pulled.resize(static_cast<std::size_t>(end - xadj[v]) + 1);
    std::uint32_t* const pl = pulled.data();
    std::size_t pulls = 0;
    for (std::int32_t p = xadj[v]; p < end; ++p) {
      const std::int32_t h = adj[p];
      pl[pulls] = static_cast<std::uint32_t>(h);
      pulls += static_cast<std::size_t>(lab[h] == other);
    }
    for (std::size_t i = 0; i < pulls; ++i) {
      const auto h = static_cast<std::int32_t>(pl[i]);
      if (lab[h] != other) continue;
      const std::int32_t wh = vw[h];
      ws.log.push_back({static_cast<std::uint32_t>(h), other});
      w_other -= wh;
      lab[h] = kSeparator;
      w_sep += wh;
      delta += wh;
      // One scan of h's list gives its far weight and its separator neighbours.
      std::int64_t far = 0;
      const std::int32_t hb = xadj[h], he = xadj[h + 1];
      Vec<std::uint32_t>& near = ws.near;
      if (near.size() < static_cast<std::size_t>(he - hb)) near.resize(static_cast<std::size_t>(he - hb));
      std::uint32_t* const nr = near.data();
      std::size_t count = 0;
      for (std::int32_t q = hb; q < he; ++q) {
        const std::int32_t r = adj[q];
        const std::uint8_t l = lab[r];
        far += vw[r] & -static_cast<std::int32_t>(l == other);
        nr[count] = static_cast<std::uint32_t>(r);
        count += static_cast<std::size_t>(l == kSeparator && r != h);
      }
      ws.push(static_cast<std::uint32_t>(h), wh - far);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t r = nr[i];
        if (ws.contains(r))
          ws.raise(r, wh);
        else
          ws.push(r, gain_of(xadj, adj, vw, lab, static_cast<std::int32_t>(r), to));
      }
    }
    w[other] = w_other;
    w[kSeparator] = w_sep;
    return delta;
  }

  // `w` and `sep` must describe the labelling on entry; both still do on return.
  std::int64_t side_pass(std::uint8_t to, std::int64_t limit, std::uint64_t move_limit, double max_overshoot) {
    std::int64_t sep_weight = w[kSeparator];
    seed_heap(to);
    ws.log.clear();
    std::size_t committed = 0;
    std::int64_t best = sep_weight;
    double allowance = static_cast<double>(std::max<std::int64_t>(best, 1)) * max_overshoot;
    std::uint64_t stall = 0;
    std::uint32_t v = 0;
    const std::int32_t* vw = g.vertex_weight.data();
    while (ws.pop(v)) {
      const auto vi = static_cast<std::int32_t>(v);
      if (w[to] + vw[vi] > limit) continue;
      sep_weight += apply_move(vi, to);
      if (sep_weight < best) {
        committed = ws.log.size();
        best = sep_weight;
        allowance = static_cast<double>(std::max<std::int64_t>(best, 1)) * max_overshoot;
        stall = 0;
        continue;
      }
      ++stall;
      if (stall > move_limit || static_cast<double>(sep_weight - best) > allowance) break;
    }
    for (std::size_t i = ws.log.size(); i > committed; --i) {
      const Transition& t = ws.log[i - 1];
      const std::int32_t wt = g.vertex_weight[t.vertex];
      w[labels[t.vertex]] -= wt;
      w[t.from_side] += wt;
      labels[t.vertex] = t.from_side;
    }
    update_separator(committed);
    ws.log.clear();
    return best;
  }
};

}  // namespace

void refine_node_separator(const Graph& g, Vec<std::uint8_t>& labels, const NdOptions& options, Rng& rng,
                           const std::int32_t* logical, LabelFacts* facts) {
  if (g.n == 0) return;
  const ClassWeights w = facts ? facts->weights : class_weights(g, labels);
  if (w[kSeparator] == 0) return;
  const std::int64_t limit = ceil_to_i64(static_cast<double>(w[0] + w[1] + w[2]) * (options.max_imbalance + 1.0) * 0.5);
  Workspace ws = make_workspace(g, facts);
  // The passes keep the class weights and the separator list up to date, so
  // neither is recomputed from the whole labelling between passes.
  Refiner r{g, labels, ws, rng, logical, w, {}};
  r.collect_separator(facts);
  std::int64_t prev = w[kSeparator];
  for (std::uint32_t round = 0; round < options.fm_passes; ++round) {
    const std::uint8_t to = r.w[0] > r.w[1] ? kPartB : kPartA;
    const std::int64_t r1 = r.side_pass(to, limit, options.move_limit, options.max_overshoot);
    const std::int64_t r2 =
        r.side_pass(static_cast<std::uint8_t>(1 - to), limit, options.move_limit, options.max_overshoot);
    const std::int64_t best = std::min(r1, r2);
    // A stopped dissection throws the labels away.
    if (best >= prev || options.stopped()) break;
    prev = best;
  }
}

void balance_node_separator(const Graph& g, Vec<std::uint8_t>& labels, Rng& rng, double max_imbalance,
                            const std::int32_t* logical, LabelFacts* facts) {
  if (g.n == 0) return;
  const ClassWeights w0 = facts ? facts->weights : class_weights(g, labels);
  const std::int64_t tol =
      std::max<std::int64_t>(1, ceil_to_i64(max_imbalance * static_cast<double>(w0[0] + w0[1]) * 0.5));
  const std::int64_t d0 = w0[1] > w0[0] ? w0[1] - w0[0] : w0[0] - w0[1];
  if (d0 <= tol) return;
  Workspace ws = make_workspace(g, facts);
  Refiner r{g, labels, ws, rng, logical, w0, {}};
  ClassWeights& w = r.w;
  auto diff = [&] { return w[1] > w[0] ? w[1] - w[0] : w[0] - w[1]; };
  const std::uint8_t to = w[0] >= w[1] ? kPartB : kPartA;
  const auto heavy = static_cast<std::uint8_t>(1 - to);
  r.collect_separator(facts);
  r.seed_heap(to);
  std::uint32_t v = 0;
  while (ws.pop(v)) {
    const auto vi = static_cast<std::int32_t>(v);
    if (w[heavy] < w[to] + g.vertex_weight[vi]) continue;
    r.apply_move(vi, to);
    if (diff() <= tol) break;
  }
  if (facts) facts->weights = w;
}

}  // namespace tovik_metis
