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

// The same graph over arrays held elsewhere.
struct CostGraphView {
  std::span<const std::size_t> col_ptr;
  std::span<const std::size_t> row_idx;
  std::span<const double> cost;
  std::size_t n = 0;
};

struct Matching {
  Vec<std::size_t> row_of_col;  // NONE when unmatched
  Vec<double> u;                // row duals, 0 for unmatched rows
  Vec<double> v;                // column duals, 0 for unmatched columns
  std::size_t matched = 0;
};

// Binary min-heap of rows and their keys. Slot 0 is unused; pos[r] == 0 means
// r is not in the heap. Each slot keeps its row's key, so that moving through
// the heap reads no other array.
class IndexHeap {
 public:
  explicit IndexHeap(std::size_t n) : heap_(n + 1, Slot{0.0, 0}), pos_(n, 0) {}

  bool empty() const { return len_ == 0; }
  std::size_t top() const { return heap_[1].row; }
  double top_key() const { return heap_[1].key; }

  // Row i takes the key `key`, no larger than a key it holds already: placed
  // at the end if absent, then moved toward the root.
  void place(std::size_t i, double key) {
    Slot* h = heap_.data();
    std::size_t* pos = pos_.data();
    std::size_t s = pos[i];
    if (s == 0) s = ++len_;
    while (s > 1) {
      const std::size_t parent = s / 2;
      const double pk = h[parent].key;
      if (!(key < pk)) break;
      const std::size_t pr = h[parent].row;
      h[s].key = pk;
      h[s].row = pr;
      pos[pr] = s;
      s = parent;
    }
    h[s] = Slot{key, i};
    pos[i] = s;
  }
  // Removes the top row and restores the heap order. The length is kept in a
  // local: the position stores could otherwise alias it.
  void pop() {
    Slot* h = heap_.data();
    std::size_t* pos = pos_.data();
    pos[h[1].row] = 0;
    const std::size_t len = len_ - 1;
    len_ = len;
    if (len == 0) return;
    const Slot moving = h[len + 1];
    std::size_t s = 1;
    std::size_t child = 2;
    while (child <= len) {
      // The smaller child, without a branch (which one it is is unpredictable).
      child += static_cast<std::size_t>(child + 1 <= len && h[child].key > h[child + 1].key);
      const double ck = h[child].key;
      if (ck >= moving.key) break;
      const std::size_t cr = h[child].row;
      h[s].key = ck;
      h[s].row = cr;
      pos[cr] = s;
      s = child;
      child = 2 * s;
    }
    h[s] = moving;
    pos[moving.row] = s;
  }
  void forget(std::size_t i) { pos_[i] = 0; }
  void clear() { len_ = 0; }

 private:
  struct Slot {
    double key;
    std::size_t row;
  };
  Vec<Slot> heap_;
  Vec<std::size_t> pos_;
  std::size_t len_ = 0;
};

Matching hungarian_match(const CostGraphView& graph);
inline Matching hungarian_match(const CostGraph& graph) {
  return hungarian_match(CostGraphView{graph.col_ptr, graph.row_idx, graph.cost, graph.n});
}

}  // namespace tovik::scaling
