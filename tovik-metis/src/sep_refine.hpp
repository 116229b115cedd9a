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
// list with the newest vertex first (the newest has the largest stamp).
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

  bool contains(std::uint32_t v) const { return bucketed() ? node_[v].prev != kAbsent : pos[v] >= 0; }
  void push(std::uint32_t v, std::int64_t key) {
    if (bucketed()) {
      if (node_[v].prev != kAbsent) unlink(v);
      link(v, static_cast<std::int32_t>(key - lo_));
      return;
    }
    heap_push(v, key);
  }
  // key += by with a fresh stamp
  void raise(std::uint32_t v, std::int64_t by) {
    if (bucketed()) {
      const std::int64_t b = node_[v].bucket + by;
      unlink(v);
      if (b < static_cast<std::int64_t>(head_.size())) {
        link(v, static_cast<std::int32_t>(b));
        return;
      }
      // A pattern that is not symmetric can raise a key past the range the
      // degrees promised; the queue then moves to the heap with its order kept.
      to_heap();
      heap_push(v, lo_ + b);
      return;
    }
    heap_raise(v, by);
  }
  bool pop(std::uint32_t& v) {
    if (!bucketed()) return heap_pop(v);
    if (top_ < 0) return false;
    if (head_[static_cast<std::size_t>(top_)] < 0) {
      top_ = highest_below(top_);
      if (top_ < 0) return false;
    }
    v = static_cast<std::uint32_t>(head_[static_cast<std::size_t>(top_)]);
    unlink(v);
    return true;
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

  void link(std::uint32_t v, std::int32_t b) {
    std::int32_t& h = head_[static_cast<std::size_t>(b)];
    node_[v] = Node{h, -1, b};
    if (h >= 0)
      node_[h].prev = static_cast<std::int32_t>(v);
    else
      filled_[static_cast<std::size_t>(b) >> 6] |= std::uint64_t{1} << (b & 63);
    h = static_cast<std::int32_t>(v);
    if (b > top_) top_ = b;
  }
  void unlink(std::uint32_t v) {
    Node& x = node_[v];
    if (x.prev >= 0) {
      node_[x.prev].next = x.next;
    } else {
      head_[static_cast<std::size_t>(x.bucket)] = x.next;
      if (x.next < 0) filled_[static_cast<std::size_t>(x.bucket) >> 6] &= ~(std::uint64_t{1} << (x.bucket & 63));
    }
    if (x.next >= 0) node_[x.next].prev = x.prev;
    x.prev = kAbsent;
  }
  // Highest non-empty bucket at or below b, -1 when there is none.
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
  std::int64_t lo_ = 0;
  std::int32_t top_ = -1;   // no bucket above this one holds a vertex
  Vec<std::int32_t> head_;  // newest vertex of each key, -1 when empty
  Vec<std::uint64_t> filled_;  // one bit per bucket, set when it holds a vertex
  struct Node {
    std::int32_t next;    // older vertex of the same key, -1 at the end
    std::int32_t prev;    // newer vertex, -1 at the head, kAbsent when not queued
    std::int32_t bucket;
  };
  static constexpr std::int32_t kAbsent = -2;
  Vec<Node> node_;
};

void refine_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, const NdOptions& options, Rng& rng);

void balance_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, Rng& rng, double max_imbalance);

}  // namespace tovik_metis
