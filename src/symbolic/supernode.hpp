#pragma once
// Supernodes: runs of consecutive columns of a postordered elimination tree
// factored together as one dense front, found as fundamental supernodes and
// then amalgamated.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "vocabulary.hpp"

namespace tovik::symbolic {

struct FundamentalSupernodes {
  Vec<std::size_t> starts;  // first column of each, ascending
  Vec<std::size_t> sizes;   // columns of each
  Vec<std::size_t> parent;  // supernode holding the tree parent of the last column; `none` at a root
  static constexpr std::size_t none = ordering::EliminationTree::none;
};

struct Supernode {
  Vec<std::size_t> children;  // child supernodes, ascending
  std::size_t first_col = 0;
  std::size_t ncols = 0;
  std::size_t nrows = 0;  // predicted front height, diagonal block included
};

// What the supernode routines read of the solver settings.
struct SupernodeSettings {
  std::optional<std::pair<std::size_t, std::size_t>> relax;  // (max_width, max_extra_rows)
  std::size_t nemin = 16;
  std::size_t relax_min_n = 1024;
  double path_like_fraction = 0.05;
  std::size_t root_cap_min_n = 1024;
  double root_cap_fraction = 0.05;
  std::size_t root_cap_max = 2048;
  AmalgamationStrategy amalgamation = AmalgamationStrategy::Auto;
};

// The tree must be numbered in a postorder and `counts` belong to it.
FundamentalSupernodes find_fundamental_supernodes(const ordering::EliminationTree& tree,
                                                  std::span<const std::size_t> counts);

// Renumber for a bushy tree (at least a fraction f of the internal nodes
// branch), Adjacency for a path-like one.
AmalgamationStrategy pick_amalgamation_strategy(const ordering::EliminationTree& tree, double f);

// pick_amalgamation_strategy of a tree with `internal` nodes that have
// children, `branching` of them more than one.
AmalgamationStrategy amalgamation_strategy_of(std::size_t internal, std::size_t branching, double f);
// One flag per column: set for the columns of every fundamental supernode
// predicted to merge into its parent.
Vec<unsigned char> predict_merges(const ordering::EliminationTree& tree, std::span<const std::size_t> counts,
                                  const SupernodeSettings& settings);

// The flags of predict_merges for the tree in any numbering with parents
// above their children, renumbered by any postorder: one per node, read
// from the tree's lists (EliminationTree::lists) rather than column order.
Vec<unsigned char> predict_merges_of_lists(const ordering::EliminationTree& tree,
                                           const ordering::EliminationTree::Lists& lists,
                                           std::span<const std::size_t> counts, const SupernodeSettings& settings);
// The amalgamated supernodes; `settings.amalgamation` must be resolved
// (Adjacency or Renumber).
Vec<Supernode> find_supernodes(const ordering::EliminationTree& tree, std::span<const std::size_t> counts,
                               const SupernodeSettings& settings);

// For each selected supernode in order, the index among the selected ones of
// its nearest selected proper ancestor, or all bits set when there is none.
Vec<std::size_t> supernode_parents(std::span<const Supernode> supernodes, std::span<const bool> selected);

// Throws unless the supernodes partition 0..n-1 in ascending order and every
// child index is below its parent.
void check_supernodes(std::span<const Supernode> supernodes, std::size_t n, const char* where);

}  // namespace tovik::symbolic
