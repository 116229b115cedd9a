#pragma once
// Column counts of the Cholesky-shaped factor of a symmetric pattern (diagonal
// included), without forming the factor: Gilbert, Ng and Peyton's skeleton
// algorithm with first descendants and a path-compressed ancestor forest.

#include <cstdint>
#include <span>
#include <utility>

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

// The tree and the unit-weight counts of n columns given by rows_of (as for
// gnp, rows in the counted numbering), with the columns first gathered into
// one 32-bit pattern of at most `entries` rows: both walks then read it in
// order, where rows_of may gather through permutations. Rows and n must fit
// in 32 bits.
template <class Rows>
std::pair<ordering::EliminationTree, Vec<std::int64_t>> gathered_tree_counts(std::size_t n, std::size_t entries,
                                                                              Rows&& rows_of) {
  Vec<std::size_t> ptr(n + 1);
  Vec<std::uint32_t> idx(entries);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ptr[i] = at;
    rows_of(i, [&](std::size_t r) { idx[at++] = static_cast<std::uint32_t>(r); });
  }
  ptr[n] = at;
  auto rows = [&](std::size_t i, auto&& visit) {
    for (std::size_t q = ptr[i]; q < ptr[i + 1]; ++q) visit(static_cast<std::size_t>(idx[q]));
  };
  ordering::EliminationTree tree = ordering::EliminationTree::build(n, rows);
  Vec<std::int64_t> counts = gnp(tree, rows, [](std::size_t) { return 1; });
  return {std::move(tree), std::move(counts)};
}

}  // namespace detail
}  // namespace tovik::symbolic
