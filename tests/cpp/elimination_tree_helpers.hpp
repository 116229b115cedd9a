#pragma once
// Small helpers of the elimination-tree and postorder tests.

#include <cstddef>
#include <vector>

#include "ordering/elimination_tree.hpp"

namespace tovik_test {

using V = std::vector<std::size_t>;
inline constexpr std::size_t kNone = tovik::ordering::EliminationTree::none;

template <class C>
V vec(const C& c) {
  return V(c.begin(), c.end());
}

// The tree of the given parent array.
inline tovik::ordering::EliminationTree tree_of(V parent) {
  tovik::ordering::EliminationTree t;
  t.n = parent.size();
  t.parent.assign(parent.begin(), parent.end());
  return t;
}

}  // namespace tovik_test
