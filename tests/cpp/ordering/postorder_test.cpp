/*
 * Tests three orderings of an elimination forest held as a parent array: the tree's own postorder,
 * one that visits smaller sibling subtrees first, and a biased one that puts flagged siblings
 * after unflagged ones before comparing sizes. Small trees have hand-worked answers, and random
 * forests are compared with a separate stack walk. The two sorted orderings come back paired with
 * their inverse, which is checked as well. Parents in these trees have higher numbers than their
 * children, and the reference walk relies on that.
 */
#include "ordering/postorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "elimination_tree_helpers.hpp"
#include "ordering/elimination_tree.hpp"

namespace tovik {
namespace {

using ordering::EliminationTree;
using tovik_test::kNone;
using tovik_test::tree_of;
using tovik_test::V;
using tovik_test::vec;

TEST(Postorder, SizeSortedAndBiased) {
  auto t = tree_of({1, 2, 4, 4, kNone});
  EXPECT_EQ(vec(t.postorder()), (V{0, 1, 2, 3, 4}));
  // Node 4 has children 2 (a subtree of three nodes) and 3 (a leaf), so sorting by size puts 3
  // ahead of the chain 0, 1, 2.
  auto [post, ipost] = ordering::postorder(t);
  EXPECT_EQ(vec(post), (V{3, 0, 1, 2, 4}));
  EXPECT_EQ(vec(ipost), (V{1, 2, 3, 0, 4}));
  std::vector<unsigned char> flag2{0, 0, 1, 0, 0}, flag3{0, 0, 0, 1, 0};
  // Flagging 2 leaves it last, where its size already put it; flagging 3 moves that leaf behind
  // the bigger subtree.
  EXPECT_EQ(vec(ordering::biased_postorder(t, flag2).first), (V{3, 0, 1, 2, 4}));
  EXPECT_EQ(vec(ordering::biased_postorder(t, flag3).first), (V{0, 1, 2, 3, 4}));

  // A forest of singletons keeps the identity.
  auto d = tree_of({kNone, kNone, kNone});
  EXPECT_EQ(vec(ordering::postorder(d).first), (V{0, 1, 2}));
}

TEST(Postorder, DeepPathNeedsNoCallStack) {
  const std::size_t n = 500000;
  EliminationTree t;
  t.n = n;
  t.parent.resize(n);
  // A single path numbered upward is its own postorder, so position k must hold node k.
  for (std::size_t j = 0; j < n; ++j) t.parent[j] = j + 1 < n ? j + 1 : kNone;
  auto [post, ipost] = ordering::postorder(t);
  EXPECT_EQ(post[0], 0u);
  EXPECT_EQ(post[n - 1], n - 1);
  EXPECT_EQ(t.postorder()[n / 2], n / 2);
}

TEST(Postorder, WideNodeIsSortedBySubtreeSize) {
  // Root 60 with 30 children; child c owns a chain of (c % 3) extra nodes.
  V parent;
  V kids;
  std::size_t next = 0;
  std::vector<V> chains;
  for (std::size_t c = 0; c < 30; ++c) {
    V chain;
    for (std::size_t k = 0; k < c % 3 + 1; ++k) chain.push_back(next++);
    chains.push_back(chain);
  }
  // The chains use 10 * (1 + 2 + 3) = 60 nodes, so next is 60 and the extra slot is the root.
  parent.assign(next + 1, kNone);
  for (auto& ch : chains) {
    // Links each chain upward: for c = 2, nodes 3, 4 and 5 get parents 4, 5 and 60.
    for (std::size_t k = 0; k + 1 < ch.size(); ++k) parent[ch[k]] = ch[k + 1];
    parent[ch.back()] = next;
  }
  auto t = tree_of(parent);
  auto [post, ipost] = ordering::postorder(t);
  auto size = t.subtree_sizes();
  // The children of the root appear in non-decreasing subtree size.
  std::size_t last = 0;
  for (std::size_t v : post)
    if (parent[v] == next) {
      EXPECT_GE(size[v], last);
      last = size[v];
    }
  for (std::size_t k = 0; k < post.size(); ++k) EXPECT_EQ(ipost[post[k]], k);
}

// Reference: recursive-free depth-first walk with a stack, children kept in
// ascending node order, unflagged before flagged, each group stably sorted by
// subtree size (sorted_by_size = false gives the plain traversal order).
V reference_postorder(const V& parent, const std::vector<unsigned char>& flags, bool sorted_by_size) {
  const std::size_t n = parent.size();
  V size(n, 1);
  // One ascending pass is enough: a parent comes after its children, so size[j] is final when it
  // is added.
  for (std::size_t j = 0; j < n; ++j)
    if (parent[j] != kNone) size[parent[j]] += size[j];
  std::vector<V> kids(n);
  V roots;
  for (std::size_t j = 0; j < n; ++j) (parent[j] == kNone ? roots : kids[parent[j]]).push_back(j);
  auto order = [&](V& list, bool use_flags) {
    if (!sorted_by_size) return;
    if (use_flags && !flags.empty())
      std::stable_partition(list.begin(), list.end(), [&](std::size_t c) { return flags[c] == 0; });
    // First flagged child after the partition. Without flags this is the end, and the second sort
    // has nothing to do.
    auto mid = use_flags && !flags.empty()
                   ? std::find_if(list.begin(), list.end(), [&](std::size_t c) { return flags[c] != 0; })
                   : list.end();
    auto by_size = [&](std::size_t a, std::size_t b) { return size[a] < size[b]; };
    std::stable_sort(list.begin(), mid, by_size);
    std::stable_sort(mid, list.end(), by_size);
  };
  for (auto& k : kids) order(k, true);
  // Roots are ordered by size alone; their flags are ignored.
  order(roots, false);
  V post, stack;
  std::vector<std::size_t> cursor(n, 0);
  for (std::size_t r : roots) {
    stack.push_back(r);
    while (!stack.empty()) {
      const std::size_t v = stack.back();
      // A node is emitted only once its cursor has passed its last child, which puts it after its
      // whole subtree.
      if (cursor[v] == kids[v].size()) {
        post.push_back(v);
        stack.pop_back();
      } else {
        stack.push_back(kids[v][cursor[v]++]);
      }
    }
  }
  return post;
}

TEST(Postorder, MatchesAStackWalkOnRandomForests) {
  std::mt19937 rng(5);
  for (std::size_t n : {1, 2, 7, 40, 300, 5000}) {
    for (int shape = 0; shape < 3; ++shape) {
      // Parents just above (deep trees), anywhere above (bushy), or none at times (forests).
      V parent(n, kNone);
      for (std::size_t j = 0; j + 1 < n; ++j) {
        std::uniform_int_distribution<std::size_t> above(j + 1, shape == 0 ? std::min(n - 1, j + 3) : n - 1);
        // Skipping leaves parent[j] at kNone, which makes j another root.
        if (shape == 2 && rng() % 5 == 0) continue;
        parent[j] = above(rng);
      }
      std::vector<unsigned char> flags(n);
      for (auto& f : flags) f = rng() % 3 == 0;
      auto t = tree_of(parent);
      EXPECT_EQ(vec(t.postorder()), reference_postorder(parent, {}, false)) << n << " " << shape;
      // The combined call must agree with computing the order and the first descendants
      // separately.
      auto [plain, first] = t.postorder_and_first(t.subtree_sizes());
      EXPECT_EQ(vec(plain), vec(t.postorder()));
      EXPECT_EQ(vec(first), vec(t.first_descendants(plain)));
      auto [post, ipost] = ordering::postorder(t);
      EXPECT_EQ(vec(post), reference_postorder(parent, {}, true)) << n << " " << shape;
      for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(ipost[post[k]], k);
      auto [bpost, bipost] = ordering::biased_postorder(t, flags);
      EXPECT_EQ(vec(bpost), reference_postorder(parent, flags, true)) << n << " " << shape;
      for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(bipost[bpost[k]], k);
    }
  }
}

}  // namespace
}  // namespace tovik
