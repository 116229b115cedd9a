#include "ordering/postorder.hpp"

#include <gtest/gtest.h>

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
  auto [post, ipost] = ordering::postorder(t);
  EXPECT_EQ(vec(post), (V{3, 0, 1, 2, 4}));
  EXPECT_EQ(vec(ipost), (V{1, 2, 3, 0, 4}));
  std::vector<unsigned char> flag2{0, 0, 1, 0, 0}, flag3{0, 0, 0, 1, 0};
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
  parent.assign(next + 1, kNone);
  for (auto& ch : chains) {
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

}  // namespace
}  // namespace tovik
