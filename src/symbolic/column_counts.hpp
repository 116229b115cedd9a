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
  // A node has a child exactly when its subtree holds more than itself.
  const Vec<std::size_t> size = tree.subtree_sizes();
  const auto [post, first] = tree.postorder_and_first(size);
  Vec<std::int64_t> delta(n), maxfirst(n, -1), prevleaf(n, -1);
  Vec<std::size_t> ancestor(n);
  for (std::size_t j = 0; j < n; ++j) {
    delta[j] = size[j] > 1 ? 0 : static_cast<std::int64_t>(weight(j));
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
// one 32-bit array of at most `entries` rows: both walks then read it in
// order, where rows_of may gather through permutations. The tree reads only
// the rows above the diagonal and the counts only those below, so each column
// is split while gathered: rows above fill the array from the front, rows
// below from the back, and neither walk skips entries. Rows and n must fit
// in 32 bits.
template <class Rows>
std::pair<ordering::EliminationTree, Vec<std::int64_t>> gathered_tree_counts(std::size_t n, std::size_t entries,
                                                                              Rows&& rows_of) {
  Vec<std::size_t> above_ptr(n + 1), below_ptr(n + 1);
  Vec<std::uint32_t> idx(entries);
  std::uint32_t* slot = idx.data();
  std::size_t a = 0, b = entries;
  for (std::size_t i = 0; i < n; ++i) {
    above_ptr[i] = a;
    below_ptr[i] = b;
    rows_of(i, [&](std::size_t r) {
      // Both free slots take the row (they may be one slot); only the side
      // it belongs to moves on. Without branches: the sides are unpredictable.
      const auto v = static_cast<std::uint32_t>(r);
      slot[b - 1] = v;
      slot[a] = v;
      a += r < i;
      b -= r > i;
    });
  }
  above_ptr[n] = a;
  below_ptr[n] = b;
  auto above = [&](std::size_t i, auto&& visit) {
    for (std::size_t q = above_ptr[i]; q < above_ptr[i + 1]; ++q) visit(static_cast<std::size_t>(slot[q]));
  };
  // Column j's rows below sit in [below_ptr[j + 1], below_ptr[j]), last first.
  auto below = [&](std::size_t j, auto&& visit) {
    for (std::size_t q = below_ptr[j]; q > below_ptr[j + 1]; --q) visit(static_cast<std::size_t>(slot[q - 1]));
  };
  ordering::EliminationTree tree = ordering::EliminationTree::build(n, above);
  Vec<std::int64_t> counts = gnp(tree, below, [](std::size_t) { return 1; });
  return {std::move(tree), std::move(counts)};
}

}  // namespace detail
}  // namespace tovik::symbolic
