#pragma once
// Elimination tree of a symmetric pattern and the arrays derived from it.
// Every walk uses explicit stacks, so a path-shaped tree of any depth is fine.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "memory.hpp"
#include "ordering/checks.hpp"

namespace tovik::ordering {

struct EliminationTree {
  // Marks a root in `parent`.
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  // Parent column of each column, always greater than the column; `none` at a root.
  Vec<std::size_t> parent;
  std::size_t n = 0;

  bool has_parent(std::size_t j) const { return parent[j] != none; }
  std::optional<std::size_t> parent_of(std::size_t j) const {
    return parent[j] == none ? std::nullopt : std::optional<std::size_t>(parent[j]);
  }

  // The pattern holds both triangles; only entries above the diagonal are read.
  static EliminationTree from_pattern(const PatternRef& pattern);
  // The tree of P^T A P (new numbering) without forming the permuted pattern.
  static EliminationTree from_permuted_pattern(const PatternRef& pattern, std::span<const std::size_t> perm,
                                               std::span<const std::size_t> iperm);

  // (offsets, children): the children of j, ascending, between offsets j and j + 1.
  std::pair<Vec<std::size_t>, Vec<std::size_t>> children_flat() const;
  Vec<std::size_t> subtree_sizes() const;
  // children_flat, roots and subtree_sizes together, the tree checked once.
  struct Lists {
    Vec<std::size_t> offsets, children, roots, size;
  };
  Lists lists() const;
  // Smallest position in `post` found in the subtree of each node.
  Vec<std::size_t> first_descendants(std::span<const std::size_t> post) const;
  Vec<std::size_t> roots() const;
  // Depth-first postorder, roots and children in ascending node order.
  Vec<std::size_t> postorder() const;
  // That postorder with the first descendants in it (as first_descendants of
  // it), given the subtree sizes: (post, first).
  std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder_and_first(std::span<const std::size_t> size) const;

  // Throws when a parent is not above its child or not below n.
  void check(const char* where) const;

  // Liu's algorithm with path compression over n columns; rows_of(i,
  // visit) calls visit(r) for every row r of column i in the tree's
  // numbering (r >= i is skipped). Rows must be below n.
  template <class Rows>
  static EliminationTree build(std::size_t n, Rows&& rows_of);
};

// Depth-first postorder (post, ipost) of a tree whose children are taken from
// flat lists (the children of v between offsets v and v + 1), roots in the
// given order and children in list order; `size` holds the subtree sizes.
// Every subtree takes a run of positions that ends at its root, so the runs
// are handed out from the top down (a parent is above its children) without
// a walk.
std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder_by_runs(std::span<const std::size_t> offsets,
                                                                 std::span<const std::size_t> children,
                                                                 std::span<const std::size_t> roots,
                                                                 std::span<const std::size_t> size);

template <class Rows>
EliminationTree EliminationTree::build(std::size_t n, Rows&& rows_of) {
  EliminationTree t;
  t.n = n;
  t.parent.assign(n, none);
  // ancestor[x]: a node above x in the tree built so far (`none` at a root
  // of it). One pass up from each row both finds its root and points the
  // whole path at i, the root's new parent.
  Vec<std::size_t> ancestor(n, none);
  for (std::size_t i = 0; i < n; ++i) {
    rows_of(i, [&](std::size_t r) {
      if (r >= i) return;
      for (std::size_t x = r; x != i;) {
        const std::size_t next = ancestor[x];
        ancestor[x] = i;
        if (next == none) {
          t.parent[x] = i;
          break;
        }
        x = next;
      }
    });
  }
  return t;
}

}  // namespace tovik::ordering
