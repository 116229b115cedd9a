#include <gtest/gtest.h>

#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "patterns.hpp"

using namespace ordering_test;

namespace {

std::vector<std::int32_t> rcm(const Owned& p) {
  auto r = tovik_ordering_core::rcm::rcm_order(p.view());
  EXPECT_TRUE(r);
  return {r->begin(), r->end()};
}

// Largest |pos(i) - pos(j)| over the edges.
int bandwidth(const Owned& p, const std::vector<std::int32_t>& perm) {
  std::vector<int> pos(p.n);
  for (std::size_t k = 0; k < p.n; ++k) pos[perm[k]] = static_cast<int>(k);
  int bw = 0;
  for (std::size_t j = 0; j < p.n; ++j)
    for (int q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) bw = std::max(bw, std::abs(pos[j] - pos[p.row_idx[q]]));
  return bw;
}

}  // namespace

TEST(Rcm, Golden) {
  struct Case {
    const char* name;
    Owned pattern;
    std::vector<std::int32_t> perm;
  };
  const std::vector<Case> cases{
      {"empty", Owned{}, {}},
      {"single", from_columns({{}}), {0}},
      {"diagonal only", from_edges(4, {}), {3, 2, 1, 0}},
      {"path", from_edges(4, {{0, 1}, {1, 2}, {2, 3}}), {3, 2, 1, 0}},
      {"two components", from_edges(3, {{0, 1}}), {2, 1, 0}},
      // Seed 0 has height 2 with last level {4}; 4 reaches height 3 and is
      // adopted; its last level {1, 2} offers 1, which only ties. From 4 the
      // sweep is 4, 3, 0, 1, 2 (1 and 2 tie and keep their stored order).
      {"star with tail", from_edges(5, {{0, 1}, {0, 2}, {0, 3}, {3, 4}}), {2, 1, 0, 3, 4}},
      {"grid 3x3", grid2d(3, 3), {8, 7, 5, 6, 4, 2, 3, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(rcm(c.pattern), c.perm) << c.name;
}

TEST(Rcm, DuplicatesAndSelfLoopsDoNotRepeatNodes) {
  const Owned dup = from_columns({{0, 1, 1, 2}, {0, 0, 1}, {0, 2, 2}});
  const auto p = rcm(dup);
  EXPECT_TRUE(is_permutation(p, 3));
}

TEST(Rcm, NarrowBandOnGrids) {
  const Owned g = grid2d(10, 30);
  const auto p = rcm(g);
  ASSERT_TRUE(is_permutation(p, g.n));
  EXPECT_LE(bandwidth(g, p), 11);
}
