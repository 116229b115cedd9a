#pragma once
// Column counts of the Cholesky-shaped factor of a symmetric pattern (diagonal
// included), without forming the factor: Gilbert, Ng and Peyton's skeleton
// algorithm with first descendants and a path-compressed ancestor forest.

#include <cstdint>
#include <span>

#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "symbolic/checks.hpp"

namespace tovik::symbolic {

// Counts of the pattern in its own numbering; tree from the same pattern.
Vec<std::size_t> column_counts_gnp(const PatternRef& pattern, const ordering::EliminationTree& tree);

// Counts of P^T A P: column j is input column perm[j] with rows renumbered
// through iperm; tree from EliminationTree::from_permuted_pattern.
Vec<std::size_t> column_counts_permuted(const PatternRef& pattern, std::span<const std::size_t> perm,
                                        std::span<const std::size_t> iperm, const ordering::EliminationTree& tree);

std::size_t total_factor_nnz(std::span<const std::size_t> counts);

namespace detail {

// The counting routine itself. rows_of(j, visit) calls visit(i) for every row
// of column j in the counted numbering (only i > j is used); weight(j) is the
// number of rows node j stands for. The tree must be valid (checked by callers).
template <class Rows, class Weight>
Vec<std::int64_t> gnp(const ordering::EliminationTree& tree, Rows&& rows_of, Weight&& weight) {
  const std::size_t n = tree.n;
  if (n == 0) return {};
  Vec<std::size_t> post = tree.postorder();
  Vec<std::size_t> first = tree.first_descendants(post);
  Vec<unsigned char> has_child(n, 0);
  for (std::size_t j = 0; j < n; ++j)
    if (tree.has_parent(j)) has_child[tree.parent[j]] = 1;
  Vec<std::int64_t> delta(n), maxfirst(n, -1), prevleaf(n, -1);
  Vec<std::size_t> ancestor(n);
  for (std::size_t j = 0; j < n; ++j) {
    delta[j] = has_child[j] ? 0 : static_cast<std::int64_t>(weight(j));
    ancestor[j] = j;
  }
  for (std::size_t j : post) {
    const bool has_p = tree.has_parent(j);
    if (has_p) delta[tree.parent[j]] -= static_cast<std::int64_t>(weight(j));
    const auto fj = static_cast<std::int64_t>(first[j]);
    rows_of(j, [&](std::size_t i) {
      if (i <= j || fj <= maxfirst[i]) return;
      const auto wi = static_cast<std::int64_t>(weight(i));
      delta[j] += wi;
      if (prevleaf[i] != -1) {
        auto q = static_cast<std::size_t>(prevleaf[i]);
        while (ancestor[q] != q) q = ancestor[q];
        for (auto x = static_cast<std::size_t>(prevleaf[i]); x != q;) {
          std::size_t next = ancestor[x];
          ancestor[x] = q;
          x = next;
        }
        delta[q] -= wi;
      }
      prevleaf[i] = static_cast<std::int64_t>(j);
      maxfirst[i] = fj;
    });
    if (has_p) ancestor[j] = tree.parent[j];
  }
  for (std::size_t j : post)
    if (tree.has_parent(j)) delta[tree.parent[j]] += delta[j];
  return delta;
}

}  // namespace detail
}  // namespace tovik::symbolic
