#pragma once
// Refinement and balancing of a vertex separator (labels 0 = A, 1 = B,
// 2 = separator). Every move keeps A and B free of edges between them.

#include <array>
#include <cstdint>

#include "graph.hpp"
#include "rng.hpp"

namespace tovik_metis {

struct Transition {
  std::uint32_t vertex;
  std::uint8_t from_side;
};

using ClassWeights = std::array<std::int64_t, 3>;

ClassWeights class_weights(const Graph& graph, const Vec<std::uint8_t>& labels);

// Max-priority queue of separator vertices by gain; equal gains go to the
// vertex pushed or updated last. Every push and raise takes a fresh stamp, so
// the order is total and does not depend on how the queue is stored. Two
// stores serve it: a binary heap whose entries carry their key and stamp, and,
// when the keys are known to lie in a short range, one bucket per key, each a
// stack with the newest entry on top (the newest has the largest stamp). A
// push or raise leaves the vertex's earlier entry behind, stale: an entry is
// live only while its vertex names it, and pop skips the stale ones, so no
// update touches another vertex's entry.
struct Workspace {
  struct Entry {
    std::int64_t key;
    std::uint64_t stamp;
    std::uint32_t vertex;
  };
  Vec<Entry> heap;
  Vec<std::int32_t> pos;  // heap slot of each vertex, -1 when absent (heap store only)
  std::uint64_t clock = 0;
  Vec<Transition> log;
  Vec<std::uint32_t> candidates;
  Vec<std::uint32_t> near;    // separator neighbours of a vertex being pulled in
  Vec<std::uint32_t> pulled;  // neighbours of a moving vertex that join the separator

  explicit Workspace(std::size_t n);
  // Keys of every push and raise lie in [lo, hi]; a short range switches to buckets.
  Workspace(std::size_t n, std::int64_t lo, std::int64_t hi);

  bool contains(std::uint32_t v) const { return bucketed() ? state_[v].live >= 0 : pos[v] >= 0; }
  void push(std::uint32_t v, std::int64_t key) {
    if (bucketed()) {
      stack(v, static_cast<std::int32_t>(key - lo_));
      return;
    }
    heap_push(v, key);
  }
  // key += by with a fresh stamp
  void raise(std::uint32_t v, std::int64_t by) {
    if (bucketed()) {
      const std::int64_t b = state_[v].bucket + by;
      if (b < static_cast<std::int64_t>(head_.size())) {
        stack(v, static_cast<std::int32_t>(b));
        return;
      }
      // A pattern that is not symmetric can raise a key past the range the
      // degrees promised; the queue then moves to the heap with its order kept.
      state_[v].live = -1;
      to_heap();
      heap_push(v, lo_ + b);
      return;
    }
    heap_raise(v, by);
  }
  bool pop(std::uint32_t& v) {
    if (!bucketed()) return heap_pop(v);
    while (top_ >= 0) {
      std::int32_t& h = head_[static_cast<std::size_t>(top_)];
      for (std::int32_t e = h; e >= 0; e = pool_[static_cast<std::size_t>(e)].next) {
        const Slot& s = pool_[static_cast<std::size_t>(e)];
        if (state_[s.vertex].live != e) continue;
        h = s.next;
        state_[s.vertex].live = -1;
        v = s.vertex;
        return true;
      }
      h = -1;
      filled_[static_cast<std::size_t>(top_) >> 6] &= ~(std::uint64_t{1} << (top_ & 63));
      top_ = top_ > 0 ? highest_below(top_ - 1) : -1;
    }
    return false;
  }
  void clear();
  bool bucketed() const { return !head_.empty(); }

 private:
  static bool above(const Entry& a, const Entry& b) { return a.key > b.key || (a.key == b.key && a.stamp > b.stamp); }
  void place(std::size_t slot, const Entry& e) {
    heap[slot] = e;
    pos[e.vertex] = static_cast<std::int32_t>(slot);
  }
  void sift_up(std::size_t slot);
  void sift_down(std::size_t slot);
  void heap_push(std::uint32_t v, std::int64_t key);
  void heap_raise(std::uint32_t v, std::int64_t by);
  bool heap_pop(std::uint32_t& v);
  void to_heap();

  // A new live entry for v on top of bucket b; any earlier one goes stale.
  [[gnu::always_inline]] void stack(std::uint32_t v, std::int32_t b) {
    // The pool grows out of line, which keeps this path small enough to inline.
    if (used_ == pool_.size()) [[unlikely]]
      grow_pool();
    std::int32_t& h = head_[static_cast<std::size_t>(b)];
    const auto e = static_cast<std::int32_t>(used_);
    pool_[used_++] = Slot{v, h};
    h = e;
    state_[v] = State{e, b};
    filled_[static_cast<std::size_t>(b) >> 6] |= std::uint64_t{1} << (b & 63);
    if (b > top_) top_ = b;
  }
  // Highest bucket at or below b marked as holding entries, -1 when there is none.
  std::int32_t highest_below(std::int32_t b) const {
    std::size_t w = static_cast<std::size_t>(b) >> 6;
    std::uint64_t bits = filled_[w] & (~std::uint64_t{0} >> (63 - (b & 63)));
    for (;;) {
      if (bits) return static_cast<std::int32_t>(w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(bits)));
      if (w == 0) return -1;
      bits = filled_[--w];
    }
  }

  // Bucket store: bucket b holds key lo_ + b.
  struct Slot {
    // Left unset when made without values: the pool grows ahead of its use.
    Slot() {}
    Slot(std::uint32_t v, std::int32_t n) : vertex(v), next(n) {}
    std::uint32_t vertex;
    std::int32_t next;  // the entry below in the same bucket, -1 at the bottom
  };
  struct State {
    std::int32_t live;    // the vertex's live entry, -1 when not queued
    std::int32_t bucket;  // its bucket
  };
  std::int64_t lo_ = 0;
  std::int32_t top_ = -1;      // no bucket above this one holds an entry
  Vec<std::int32_t> head_;     // top entry of each bucket, -1 when empty
  Vec<std::uint64_t> filled_;  // one bit per bucket, set while it may hold an entry
  Vec<Slot> pool_;             // entries in the order they were made: the first used_ are real
  std::size_t used_ = 0;
  void grow_pool();
  Vec<State> state_;
};

// What a sweep that makes a labelling (the projection from a coarser level)
// can learn on the way, which spares the refinement sweeps of its own: the
// class weights, the separator vertices by ascending stored id while
// `separator_known`, and the largest vertex weight and degree of the graph,
// which bound the gains.
struct LabelFacts {
  ClassWeights weights{0, 0, 0};
  Vec<std::uint32_t> separator;
  bool separator_known = false;
  std::int64_t max_weight = 0;
  std::int32_t max_degree = 0;
};

// `logical` gives the logical id of each stored vertex of a graph stored out
// of logical order (null when the orders agree): the separator is listed in
// logical order, which is what the random draws permute. `facts`, when
// given, describes the labels on entry; the refinement may take its list.
void refine_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, const NdOptions& options, Rng& rng,
                           const std::int32_t* logical = nullptr, LabelFacts* facts = nullptr);

// `facts`, when given, describes the labels on entry and, on return, those
// balanced (the separator list is then known only if nothing moved).
void balance_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, Rng& rng, double max_imbalance,
                            const std::int32_t* logical = nullptr, LabelFacts* facts = nullptr);

}  // namespace tovik_metis
