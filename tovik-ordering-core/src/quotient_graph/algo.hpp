#pragma once
// The approximate minimum degree elimination loop over the quotient graph and
// the final permutation from its assembly tree.

#include <cstdint>

#include "quotient_graph/workspace.hpp"

namespace tovik_ordering_core::quotient_graph {

// Predicted off-diagonal entries of L and multiply-subtract pairs of an LU
// and an LDL^T factorization, as floating-point totals.
struct EliminationStats {
  double factor_entries = 0.0;
  double lu_pairs = 0.0;
  double ldl_pairs = 0.0;

  EliminationStats& operator+=(const EliminationStats& o) {
    factor_entries += o.factor_entries;
    lu_pairs += o.lu_pairs;
    ldl_pairs += o.ldl_pairs;
    return *this;
  }
};

// The new element of one step: its range in index_space and sizes.
struct NewElement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::int32_t pivot_weight = 0;
  std::int32_t element_degree = 0;
};

// Eliminates until every node is eliminated or set aside.
EliminationStats run_elimination(Workspace& ws, bool aggressive);
NewElement create_element(Workspace& ws, std::int32_t v);
EliminationStats finalize_step(Workspace& ws, std::int32_t v, NewElement el, std::int32_t c0, bool aggressive);

// Shared by both loops; inline, as they run for every variable of every step.
// The raw forms serve loops that keep the arrays' pointers at hand.
inline void unlink_bucket(Node* nd, std::int32_t* bucket_head, std::int32_t i, std::size_t bucket) {
  const std::int32_t nx = nd[i].next, pv = nd[i].prev;
  if (nx != -1) nd[nx].prev = pv;
  if (pv != -1)
    nd[pv].next = nx;
  else
    bucket_head[bucket] = nx;
}

inline void link_bucket(Node* nd, std::int32_t* bucket_head, std::int32_t i, std::size_t bucket) {
  const std::int32_t head = bucket_head[bucket];
  nd[i].next = head;
  if (head != -1) nd[head].prev = i;
  nd[i].prev = -1;
  bucket_head[bucket] = i;
}

inline void remove_from_bucket(Workspace& ws, std::int32_t i, std::size_t bucket) {
  unlink_bucket(ws.node.data(), ws.bucket_head.data(), i, bucket);
}

inline void push_bucket(Workspace& ws, std::int32_t i, std::size_t bucket) {
  link_bucket(ws.node.data(), ws.bucket_head.data(), i, bucket);
}

void reset_all_marks(Workspace& ws);
inline void reset_marks_if_needed(Workspace& ws) {
  if (ws.mark_flag < 2 || ws.mark_flag >= ws.mark_limit) reset_all_marks(ws);
}
// Inline: every step adds its own.
inline EliminationStats step_stats(double f, double g) {
  EliminationStats s;
  s.factor_entries = (f - 1.0) * f / 2.0 + g * f;
  s.lu_pairs = (f - 1.0) * f * (2.0 * f - 1.0) / 6.0 + (f - 1.0) * g * f + g * f * g;
  s.ldl_pairs = (s.factor_entries + s.lu_pairs) / 2.0;
  return s;
}
EliminationStats dense_rows_stats(std::int32_t dense_count);

// Turns the assembly tree left by an elimination loop into the permutation:
// elements postordered with the largest child last, merged variables just
// before their element, dense nodes at the end. Reuses the workspace arrays.
OrderingResult<Permutation> finalize_permutation(Workspace& ws);
// The same into `perm`, whose storage is kept.
OrderingResult<void> finalize_permutation_into(Workspace& ws, Permutation& perm);

}  // namespace tovik_ordering_core::quotient_graph
