#pragma once
// Postorders that sort the children of every node by subtree size, smallest
// first, so the largest child subtree ends right before its parent.

#include <cstddef>
#include <span>
#include <utility>

#include "memory.hpp"
#include "ordering/elimination_tree.hpp"

namespace tovik::ordering {

// (post, ipost): post maps a position to a node, ipost is its inverse.
std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder(const EliminationTree& tree);

// As postorder, but flagged children are visited after their unflagged
// siblings, so a flagged subtree is numbered right before its parent.
std::pair<Vec<std::size_t>, Vec<std::size_t>> biased_postorder(const EliminationTree& tree,
                                                               std::span<const unsigned char> flags);

// The postorder of a tree given by its lists (EliminationTree::lists), biased
// by flags as biased_postorder when flags is not empty (then one per node),
// plain otherwise. The child lists and the roots are sorted in place.
std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder_of_lists(EliminationTree::Lists& lists,
                                                                  std::span<const unsigned char> flags);

}  // namespace tovik::ordering
