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

// Indexed max-heap of separator vertices by gain; equal gains go to the vertex
// pushed or updated last. Entries carry their key and stamp so that sifting
// compares neighbouring memory.
struct Workspace {
  struct Entry {
    std::int64_t key;
    std::uint64_t stamp;
    std::uint32_t vertex;
  };
  Vec<Entry> heap;
  Vec<std::int32_t> pos;  // slot of each vertex in the heap, -1 when absent
  std::uint64_t clock = 0;
  Vec<Transition> log;
  Vec<std::uint32_t> candidates;

  explicit Workspace(std::size_t n);

  bool contains(std::uint32_t v) const { return pos[v] >= 0; }
  void push(std::uint32_t v, std::int64_t key);
  void raise(std::uint32_t v, std::int64_t by);  // key += by with a fresh stamp
  bool pop(std::uint32_t& v);
  void clear();

 private:
  static bool above(const Entry& a, const Entry& b) { return a.key > b.key || (a.key == b.key && a.stamp > b.stamp); }
  void place(std::size_t slot, const Entry& e) {
    heap[slot] = e;
    pos[e.vertex] = static_cast<std::int32_t>(slot);
  }
  void sift_up(std::size_t slot);
  void sift_down(std::size_t slot);
};

void refine_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, const NdOptions& options, Rng& rng);

void balance_node_separator(const Graph& graph, Vec<std::uint8_t>& labels, Rng& rng, double max_imbalance);

}  // namespace tovik_metis
