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
// vertex's own entry instead of leaving a stale copy behind. Gain and vertex
// share one key, gain in the high bits and the complement of the vertex in
// the low 32, so one integer comparison orders two entries. K is a 64-bit
// integer when every gain fits 32 bits, else a 128-bit one.
template <class K>
class GainQueue {
 public:
  static K key(std::int64_t gain, std::int32_t v) {
    return static_cast<K>(gain) * (K{1} << 32) + static_cast<K>(0xFFFFFFFFu - static_cast<std::uint32_t>(v));
  }
  static std::int32_t vertex(K k) {
    return static_cast<std::int32_t>(0xFFFFFFFFu - static_cast<std::uint32_t>(static_cast<std::uint64_t>(k)));
  }
  bool empty() const { return size_ == 0; }
  // Every vertex of 0 .. n-1 with its gain, then one heapify.
  void fill(const std::int64_t* gain, std::size_t n, Vec<K>& heap, Vec<std::int32_t>& slot) {
    heap.resize(n);
    slot.resize(n);
    heap_ = heap.data();
    slot_ = slot.data();
    size_ = n;
    for (std::size_t v = 0; v < n; ++v) heap_[v] = key(gain[v], static_cast<std::int32_t>(v));
    for (std::size_t v = 0; v < n; ++v) slot_[v] = static_cast<std::int32_t>(v);
    for (std::size_t i = n / 2; i-- > 0;) sift_down(i, heap_[i]);
  }
  std::int32_t pop() {
    const std::int32_t top = vertex(heap_[0]);
    slot_[top] = -1;
    --size_;
    if (size_ > 0) sift_down(0, heap_[size_]);
    return top;
  }
  static constexpr bool kAnyDirection = false;
  // New gain of a vertex still in the queue, larger or smaller than before.
  void raise(std::int32_t v, std::int64_t gain) { sift_up(static_cast<std::size_t>(slot_[v]), key(gain, v)); }
  void lower(std::int32_t v, std::int64_t gain) { sift_down(static_cast<std::size_t>(slot_[v]), key(gain, v)); }
  // Ends a pass; the next fill starts afresh.
  void drain(const std::int64_t*) {}

 private:
  void put(std::size_t i, K e) {
    heap_[i] = e;
    slot_[vertex(e)] = static_cast<std::int32_t>(i);
  }
  void sift_up(std::size_t i, K e) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(e > heap_[parent])) break;
      put(i, heap_[parent]);
      i = parent;
    }
    put(i, e);
  }
  void sift_down(std::size_t i, K e) {
    const std::size_t n = size_;
    for (;;) {
      const std::size_t l = 2 * i + 1;
      if (l >= n) break;
      std::size_t c = l;
      if (l + 1 < n && heap_[l + 1] > heap_[l]) c = l + 1;
      if (!(heap_[c] > e)) break;
      put(i, heap_[c]);
      i = c;
    }
    put(i, e);
  }
  K* heap_ = nullptr;
  std::int32_t* slot_ = nullptr;  // heap slot of each vertex, -1 once popped
  std::size_t size_ = 0;
};

// The same order for a small graph whose gains lie in a short range: a bit
// per (gain, vertex), one bit per non-empty gain and one per non-empty word
// of those. The vertex popped is the lowest of the highest non-empty gain,
// found by a few bit scans instead of a walk down a heap. The bit arrays are
// all zero between passes. A vertex that moves clears only its own bit: the
// summaries are mended lazily by pop.
class BitQueue {
 public:
  static constexpr bool kAnyDirection = true;
  static constexpr std::size_t kMaxWords = 4;         // vertices up to 256
  static constexpr std::size_t kMaxCells = 1 << 15;  // gain range times words

  static bool fits(std::size_t n, std::int64_t span) {
    const std::size_t words = (n + 63) / 64;
    return words <= kMaxWords && span < static_cast<std::int64_t>(kMaxCells) &&
           static_cast<std::size_t>(2 * span + 1) * words <= kMaxCells;
  }
  // Gains lie in [-span, span]; the arrays are grown (zeroed) as needed.
  BitQueue(std::size_t n, std::int64_t span, Vec<std::uint64_t>& bits, Vec<std::uint64_t>& mid,
           Vec<std::uint64_t>& top)
      : words_((n + 63) / 64), span_(span) {
    const auto range = static_cast<std::size_t>(2 * span + 1);
    if (bits.size() < range * words_) bits.resize(range * words_, 0);
    mid_words_ = (range + 63) / 64;
    if (mid.size() < mid_words_) mid.resize(mid_words_, 0);
    top_words_ = (range + 4095) / 4096;
    if (top.size() < top_words_) top.resize(top_words_, 0);
    bits_ = bits.data();
    mid_ = mid.data();
    top_ = top.data();
  }
  bool empty() const { return count_ == 0; }
  void fill(const std::int64_t* gain, std::size_t n, Vec<std::int64_t>&, Vec<std::int32_t>&) {
    for (std::size_t v = 0; v < n; ++v) insert(static_cast<std::int32_t>(v), gain[v]);
    count_ = n;
    n_ = n;
  }
  std::int32_t pop() {
    // The summary bits may name gains whose rows have since emptied (a move
    // clears only the vertex's own bit); such bits are dropped here.
    for (;;) {
      std::size_t t = top_words_ - 1;
      while (top_[t] == 0) --t;
      const std::size_t m = t * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(top_[t]));
      const std::size_t b = m * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(mid_[m]));
      std::uint64_t* row = bits_ + b * words_;
      std::size_t w = 0;
      while (w < words_ && row[w] == 0) ++w;
      if (w == words_) {
        mid_[m] &= ~(std::uint64_t{1} << (b & 63));
        if (mid_[m] == 0) top_[t] &= ~(std::uint64_t{1} << (m & 63));
        continue;
      }
      const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(row[w]));
      row[w] &= row[w] - 1;
      --count_;
      return static_cast<std::int32_t>(w * 64 + bit);
    }
  }
  // A new gain of a queued vertex, whichever way it went.
  void move(std::int32_t v, std::int64_t old, std::int64_t gain) {
    const auto uv = static_cast<std::size_t>(v);
    bits_[static_cast<std::size_t>(old + span_) * words_ + (uv >> 6)] &= ~(std::uint64_t{1} << (uv & 63));
    insert(v, gain);
  }
  // Clears the bits of the vertices still queued (those not locked) and the
  // summaries, which may hold stale bits even when the queue is empty.
  void drain(const std::int64_t* gain) {
    for (std::size_t m = 0; m < mid_words_; ++m) mid_[m] = 0;
    for (std::size_t t = 0; t < top_words_; ++t) top_[t] = 0;
    for (std::size_t v = 0; v < n_ && count_ > 0; ++v) {
      if (!present(v, gain)) continue;
      const auto b = static_cast<std::size_t>(gain[v] + span_);
      bits_[b * words_ + (v >> 6)] = 0;
      --count_;
    }
  }

 private:
  bool present(std::size_t v, const std::int64_t* gain) const {
    return gain[v] != std::numeric_limits<std::int64_t>::min();
  }
  void insert(std::int32_t v, std::int64_t gain) {
    const auto b = static_cast<std::size_t>(gain + span_);
    const auto uv = static_cast<std::size_t>(v);
    bits_[b * words_ + (uv >> 6)] |= std::uint64_t{1} << (uv & 63);
    mid_[b >> 6] |= std::uint64_t{1} << (b & 63);
    top_[b >> 12] |= std::uint64_t{1} << ((b >> 6) & 63);
  }
  std::size_t words_;
  std::int64_t span_;
  std::size_t mid_words_ = 0;
  std::size_t top_words_ = 0;
  std::size_t count_ = 0;
  std::size_t n_ = 0;
  std::uint64_t* bits_ = nullptr;
  std::uint64_t* mid_ = nullptr;
  std::uint64_t* top_ = nullptr;
};

// Scratch of the passes, kept per thread: the coarsest graphs are small and
// refined many times, so fresh arrays would cost more than the work.
struct FmScratch {
  Vec<std::int64_t> gain, start_gain;
  Vec<std::uint32_t> seen;  // stamp of the last pass that worked a vertex's gain out again
  std::uint32_t clock = 0;
  Vec<std::int32_t> moves;
  Vec<std::int32_t> slot;
  Vec<std::int64_t> heap64;
  Vec<__int128> heap128;
  Vec<std::uint64_t> bits, mid, top;
};

// Keeps the scratch of ordinary (small) coarsest graphs for the next call
// and hands the memory of an unusually large one back at once.
struct ScratchLease {
  FmScratch& scratch;
  ~ScratchLease() {
    if (scratch.gain.capacity() > (std::size_t{1} << 16)) scratch = FmScratch{};
  }
};

// The passes, with the labels' cut `cut` and each vertex's gain
// (`scratch.start_gain`) on entry; returns the final cut.
template <class Queue, class K>
std::int64_t fm_passes(const Graph& g, std::uint8_t* side, std::int64_t cut, std::uint32_t passes,
                       std::int64_t bound, std::int64_t total, FmScratch& scratch, Queue& queue, Vec<K>& heap) {
  const std::int32_t n = g.n;
  const auto un = static_cast<std::size_t>(n);
  std::int64_t* gain = scratch.gain.data();
  Vec<std::int32_t>& moves = scratch.moves;
  const std::int32_t* adj_start = g.adj_start.data();
  const std::int32_t* adj = g.adj.data();
  const std::int32_t* ew = g.edge_weight.data();
  const std::int32_t* vw = g.vertex_weight.data();
  // Gain of one vertex from the labels; the sums are clamped as a saturated
  // running sum would be (edge weights are positive).
  auto gain_from_labels = [&](std::int32_t v) {
    // Masks rather than branches: the sides of neighbours do not predict.
    std::int64_t ext = 0, all = 0;
    const std::uint8_t sv = side[v];
    const std::int32_t end = adj_start[v + 1];
    for (std::int32_t p = adj_start[v]; p < end; ++p) {
      const std::int64_t w = ew[p];
      all += w;
      ext += w & -static_cast<std::int64_t>(side[adj[p]] != sv);
    }
    const std::int64_t in = all - ext;
    return std::min<std::int64_t>(ext, kMaxIndex) - std::min<std::int64_t>(in, kMaxIndex);
  };
  // A pass changes the gains of the vertices it leaves moved and of their
  // neighbours only: the next pass starts from this pass's starting gains
  // with just those worked out again.
  Vec<std::int64_t>& start_gain = scratch.start_gain;
  Vec<std::uint32_t>& seen = scratch.seen;
  if (seen.size() < un) seen.resize(un, 0);
  std::uint32_t* const stamp = seen.data();
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::int64_t w_a = 0;
    for (std::int32_t v = 0; v < n; ++v) {
      gain[v] = start_gain[v];
      if (side[v] == kPartA) w_a += vw[v];
    }
    // The queue holds exactly the unlocked vertices.
    queue.fill(gain, un, heap, scratch.slot);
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
        w_a -= vw[v];
        w_b += vw[v];
      } else {
        w_b -= vw[v];
        w_a += vw[v];
      }
      moves.push_back(v);
      gain[v] = kLocked;
      const std::int32_t end = adj_start[v + 1];
      for (std::int32_t p = adj_start[v]; p < end; ++p) {
        const std::int32_t u = adj[p];
        const std::int64_t before = gain[u];
        if (before == kLocked) continue;
        const std::int64_t w2 = 2 * std::int64_t{ew[p]};
        if constexpr (Queue::kAnyDirection) {
          // A neighbour on v's old side gains, one on the other side loses.
          const std::int64_t after = before + w2 - (2 * w2 & -static_cast<std::int64_t>(side[u] != old));
          gain[u] = after;
          queue.move(u, before, after);
        } else if (side[u] == old) {
          gain[u] = before + w2;
          queue.raise(u, gain[u]);
        } else {
          gain[u] = before - w2;
          queue.lower(u, gain[u]);
        }
      }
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
    queue.drain(gain);
    std::int64_t result = current;
    std::size_t kept = moves.size();
    if (have_best) {
      for (std::size_t i = moves.size(); i > best_moves; --i) side[moves[i - 1]] ^= 1;
      result = best_cut;
      kept = best_moves;
    }
    if (result == cut) return result;
    cut = result;
    if (pass + 1 == passes) break;
    // A fresh stamp per pass; on the rare wrap the old stamps are wiped.
    if (++scratch.clock == 0) {
      std::fill(seen.begin(), seen.end(), 0u);
      scratch.clock = 1;
    }
    const std::uint32_t tag = scratch.clock;
    for (std::size_t i = 0; i < kept; ++i) {
      const std::int32_t v = moves[i];
      if (stamp[v] != tag) {
        stamp[v] = tag;
        start_gain[v] = gain_from_labels(v);
      }
      for (std::int32_t p = adj_start[v]; p < adj_start[v + 1]; ++p) {
        const std::int32_t u = adj[p];
        if (stamp[u] == tag) continue;
        stamp[u] = tag;
        start_gain[u] = gain_from_labels(u);
      }
    }
  }
  return cut;
}

}  // namespace

std::int32_t refine_bisection(const Graph& g, Vec<std::uint8_t>& labels, std::uint32_t passes, double max_imbalance) {
  const std::int32_t n = g.n;
  if (n < 2) return cut_size(g, labels);
  const auto un = static_cast<std::size_t>(n);
  const std::int64_t total = g.total_vertex_weight();
  const std::int64_t bound = ceil_to_i64(static_cast<double>(total) * (max_imbalance + 1.0) * 0.5);
  if (passes == 0) return cut_size(g, labels);
  thread_local FmScratch scratch;
  const ScratchLease lease{scratch};
  scratch.gain.resize(un);
  scratch.start_gain.resize(un);
  // One sweep gives the cut (saturated like cut_size), each vertex's gain
  // (its sums clamped as a saturated running sum would be; edge weights are
  // positive) and the widest weighted degree: gains stay within it, so when
  // it fits 32 bits so does every gain, and the queue's keys fit 64.
  std::int64_t cut = 0, widest = 0;
  const std::uint8_t* const side = labels.data();
  std::int64_t* const start_gain = scratch.start_gain.data();
  for (std::int32_t v = 0; v < n; ++v) {
    std::int64_t sum = 0, ext = 0;
    const std::uint8_t sv = side[v];
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      const std::int32_t u = g.adj[p];
      const std::int64_t w = g.edge_weight[p];
      const std::int64_t differ = -static_cast<std::int64_t>(side[u] != sv);
      sum += w;
      ext += w & differ;
      cut += w & differ & -static_cast<std::int64_t>(v < u);
    }
    start_gain[v] = std::min<std::int64_t>(ext, kMaxIndex) - std::min<std::int64_t>(sum - ext, kMaxIndex);
    widest = std::max(widest, sum);
  }
  cut = std::min<std::int64_t>(cut, kMaxIndex);
  if (widest < kMaxIndex && BitQueue::fits(un, widest)) {
    BitQueue queue(un, widest, scratch.bits, scratch.mid, scratch.top);
    cut = fm_passes(g, labels.data(), cut, passes, bound, total, scratch, queue, scratch.heap64);
  } else if (widest < kMaxIndex) {
    GainQueue<std::int64_t> queue;
    cut = fm_passes(g, labels.data(), cut, passes, bound, total, scratch, queue, scratch.heap64);
  } else {
    GainQueue<__int128> queue;
    cut = fm_passes(g, labels.data(), cut, passes, bound, total, scratch, queue, scratch.heap128);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cut, kMaxIndex));
}

}  // namespace tovik_metis
