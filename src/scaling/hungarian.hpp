#pragma once
// Sparse minimum-cost assignment by shortest augmenting paths with row and
// column duals: a cheap greedy start, then one Dijkstra search per column that
// is still unmatched.

#include <cstddef>
#include <limits>
#include <span>

#include "memory.hpp"
#include "scaling/common.hpp"

namespace tovik::scaling {

// Distance and row-minimum sentinel; finite, so sums with it stay finite.
inline constexpr double INF = std::numeric_limits<double>::max() / 2;

// A square bipartite graph: the entries of column j are the offsets
// col_ptr[j] .. col_ptr[j + 1] into row_idx and cost.
struct CostGraph {
  Vec<std::size_t> col_ptr;
  Vec<std::size_t> row_idx;
  Vec<double> cost;
  std::size_t n = 0;
};

struct Matching {
  Vec<std::size_t> row_of_col;  // NONE when unmatched
  Vec<double> u;                // row duals, 0 for unmatched rows
  Vec<double> v;                // column duals, 0 for unmatched columns
  std::size_t matched = 0;
};

// Binary min-heap of rows keyed by an outside distance array. Slot 0 is unused;
// pos[r] == 0 means r is not in the heap.
class IndexHeap {
 public:
  explicit IndexHeap(std::size_t n) : heap_(n + 1, 0), pos_(n, 0) {}

  bool empty() const { return len_ == 0; }
  std::size_t top() const { return heap_[1]; }
  bool contains(std::size_t i) const { return pos_[i] != 0; }
  std::size_t slot(std::size_t i) const { return pos_[i]; }

  // Row i sits in slot pos[i] with key dist[i]; moves it toward the root.
  void update(std::size_t i, std::span<const double> dist);
  void push(std::size_t i, std::span<const double> dist);
  // Removes the top row and restores the heap order.
  void pop(std::span<const double> dist);
  void forget(std::size_t i) { pos_[i] = 0; }
  void clear() { len_ = 0; }

 private:
  Vec<std::size_t> heap_;
  Vec<std::size_t> pos_;
  std::size_t len_ = 0;
};

// Inline: the searches call these once per relaxed or settled row.
inline void IndexHeap::update(std::size_t i, std::span<const double> dist) {
  std::size_t s = pos_[i];
  const double key = dist[i];
  while (s > 1) {
    const std::size_t parent = s / 2;
    const std::size_t up = heap_[parent];
    if (!(key < dist[up])) break;
    heap_[s] = up;
    pos_[up] = s;
    s = parent;
  }
  heap_[s] = i;
  pos_[i] = s;
}

inline void IndexHeap::push(std::size_t i, std::span<const double> dist) {
  ++len_;
  pos_[i] = len_;
  update(i, dist);
}

inline void IndexHeap::pop(std::span<const double> dist) {
  pos_[heap_[1]] = 0;
  if (len_ == 1) {
    len_ = 0;
    return;
  }
  const std::size_t moving = heap_[len_];
  --len_;
  const double key = dist[moving];
  std::size_t s = 1;
  std::size_t child = 2;
  while (child <= len_) {
    if (child + 1 <= len_ && dist[heap_[child]] > dist[heap_[child + 1]]) ++child;
    if (dist[heap_[child]] >= key) break;
    heap_[s] = heap_[child];
    pos_[heap_[s]] = s;
    s = child;
    child = 2 * s;
  }
  heap_[s] = moving;
  pos_[moving] = s;
}

Matching hungarian_match(const CostGraph& graph);

}  // namespace tovik::scaling
