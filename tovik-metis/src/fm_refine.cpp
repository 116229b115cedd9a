#include "fm_refine.hpp"

#include <algorithm>
#include <limits>

#include "initial_partition.hpp"

namespace tovik_metis {

namespace {

// Gain of a vertex already moved in the current pass.
constexpr std::int64_t kLocked = std::numeric_limits<std::int64_t>::min();

// Indexed max-heap of the unlocked vertices: larger gain first, then the
// smaller vertex id. The order is total, so the vertex popped is always the
// best unlocked one, whatever the heap's shape; a gain change moves the
// vertex's own entry instead of leaving a stale copy behind.
class GainQueue {
 public:
  void reset(std::size_t n) {
    heap_.clear();
    slot_.resize(n);
  }
  bool empty() const { return heap_.empty(); }
  // Every vertex of 0 .. n-1 with its gain, then one heapify.
  void fill(const Vec<std::int64_t>& gain) {
    const std::size_t n = gain.size();
    heap_.resize(n);
    for (std::size_t v = 0; v < n; ++v) heap_[v] = {gain[v], static_cast<std::int32_t>(v)};
    for (std::size_t v = 0; v < n; ++v) slot_[v] = static_cast<std::int32_t>(v);
    for (std::size_t i = n / 2; i-- > 0;) sift_down(i);
  }
  std::int32_t pop() {
    const Entry top = heap_[0];
    slot_[top.vertex] = -1;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_[0] = last;
      slot_[last.vertex] = 0;
      sift_down(0);
    }
    return top.vertex;
  }
  // New gain of a vertex still in the queue.
  void update(std::int32_t v, std::int64_t gain) {
    const auto i = static_cast<std::size_t>(slot_[v]);
    const std::int64_t old = heap_[i].gain;
    heap_[i].gain = gain;
    if (gain > old)
      sift_up(i);
    else
      sift_down(i);
  }

 private:
  struct Entry {
    std::int64_t gain;
    std::int32_t vertex;
  };
  static bool above(const Entry& a, const Entry& b) {
    return a.gain > b.gain || (a.gain == b.gain && a.vertex < b.vertex);
  }
  void sift_up(std::size_t i) {
    const Entry e = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!above(e, heap_[parent])) break;
      heap_[i] = heap_[parent];
      slot_[heap_[i].vertex] = static_cast<std::int32_t>(i);
      i = parent;
    }
    heap_[i] = e;
    slot_[e.vertex] = static_cast<std::int32_t>(i);
  }
  void sift_down(std::size_t i) {
    const std::size_t n = heap_.size();
    const Entry e = heap_[i];
    for (;;) {
      const std::size_t l = 2 * i + 1;
      if (l >= n) break;
      std::size_t c = l;
      if (l + 1 < n && above(heap_[l + 1], heap_[l])) c = l + 1;
      if (!above(heap_[c], e)) break;
      heap_[i] = heap_[c];
      slot_[heap_[i].vertex] = static_cast<std::int32_t>(i);
      i = c;
    }
    heap_[i] = e;
    slot_[e.vertex] = static_cast<std::int32_t>(i);
  }
  Vec<Entry> heap_;
  Vec<std::int32_t> slot_;  // heap slot of each vertex, -1 once popped
};

// Scratch of the passes, kept per thread: the coarsest graphs are small and
// refined many times, so fresh arrays would cost more than the work.
struct FmScratch {
  Vec<std::int64_t> gain;
  Vec<std::int32_t> moves;
  GainQueue queue;
};

// Keeps the scratch of ordinary (small) coarsest graphs for the next call
// and hands the memory of an unusually large one back at once.
struct ScratchLease {
  FmScratch& scratch;
  ~ScratchLease() {
    if (scratch.gain.capacity() > (std::size_t{1} << 16)) scratch = FmScratch{};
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

  thread_local FmScratch scratch;
  const ScratchLease lease{scratch};
  Vec<std::int64_t>& gain = scratch.gain;
  Vec<std::int32_t>& moves = scratch.moves;
  GainQueue& queue = scratch.queue;
  gain.resize(un);
  queue.reset(un);
  const std::int32_t* adj_start = g.adj_start.data();
  const std::int32_t* adj = g.adj.data();
  const std::int32_t* ew = g.edge_weight.data();
  std::uint8_t* side = labels.data();

  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::int64_t w_a = 0;
    for (std::int32_t v = 0; v < n; ++v) {
      // Edge weights are positive, so a saturated running sum is the clamped total.
      std::int64_t ext = 0, in = 0;
      const std::uint8_t sv = side[v];
      for (std::int32_t p = adj_start[v]; p < adj_start[v + 1]; ++p) {
        if (side[adj[p]] != sv)
          ext += ew[p];
        else
          in += ew[p];
      }
      gain[v] = std::min<std::int64_t>(ext, kMaxIndex) - std::min<std::int64_t>(in, kMaxIndex);
      if (sv == kPartA) w_a += g.vertex_weight[v];
    }
    // The queue holds exactly the unlocked vertices.
    queue.fill(gain);
    std::int64_t w_b = total - w_a;
    auto balanced = [&] { return std::max(w_a, w_b) <= bound; };
    moves.clear();
    bool have_best = balanced();
    std::size_t best_moves = 0;
    std::int64_t best_cut = cut;
    std::int64_t current = cut;
    int stall = 0;
    while (!queue.empty()) {
      const std::int32_t v = queue.pop();
      const std::int64_t moved_gain = gain[v];
      const std::uint8_t old = side[v];
      side[v] = old ^ 1;
      if (old == kPartA) {
        w_a -= g.vertex_weight[v];
        w_b += g.vertex_weight[v];
      } else {
        w_b -= g.vertex_weight[v];
        w_a += g.vertex_weight[v];
      }
      moves.push_back(v);
      for (std::int32_t p = adj_start[v]; p < adj_start[v + 1]; ++p) {
        const std::int32_t u = adj[p];
        if (gain[u] == kLocked) continue;
        const std::int64_t w2 = 2 * std::int64_t{ew[p]};
        gain[u] += side[u] == old ? w2 : -w2;
        queue.update(u, gain[u]);
      }
      gain[v] = kLocked;
      current -= moved_gain;
      if (balanced() && (!have_best || current < best_cut)) {
        have_best = true;
        best_moves = moves.size();
        best_cut = current;
        stall = 0;
      } else if (++stall > 49) {
        break;
      }
    }
    std::int64_t result = current;
    if (have_best) {
      for (std::size_t i = moves.size(); i > best_moves; --i) side[moves[i - 1]] ^= 1;
      result = best_cut;
    }
    if (result == cut) return static_cast<std::int32_t>(std::min<std::int64_t>(result, kMaxIndex));
    cut = result;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cut, kMaxIndex));
}

}  // namespace tovik_metis
