/*
 * Orders small patterns with the minimum-degree (amd) and minimum-fill (amf) entry points and
 * checks the permutations and statistics that come back. A permutation lists nodes in elimination
 * order, so perm[0] goes first. The golden tests pin exact results on graphs small enough to
 * eliminate by hand; the larger graphs are judged by brute_force_factor_nnz, which replays the
 * returned permutation on an explicit graph. view() only borrows, so each pattern stays in a named
 * Owned while it is ordered.
 */
#include <gtest/gtest.h>

#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <vector>

#include "patterns.hpp"

using namespace ordering_test;
using tovik_amd::AmdOptions;

namespace {

std::vector<std::int32_t> as_vec(const tovik_ordering_core::Permutation& p) { return {p.begin(), p.end()}; }

// Node 0 is the hub. from_edges also stores the diagonal, which the factor counts leave out.
Owned star5() { return from_edges(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}); }

}  // namespace

TEST(Amd, GridThreeByThreeGolden) {
  const Owned g = grid2d(3, 3);
  auto r = tovik_amd::amd_order_opts(g.view(), AmdOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(as_vec(r->perm), (std::vector<std::int32_t>{2, 8, 0, 6, 3, 1, 5, 7, 4}));
  // With d later neighbours at each elimination, factor_nnz is the sum of d, the LU count the sum
  // of d * d and the LDL count the sum of d * (d + 1) / 2. Here the four corners have d = 2 and
  // the other nodes 3, 3, 2, 1, 0, giving 17, 39 and 28.
  EXPECT_EQ(r->stats.factor_nnz, 17u);
  EXPECT_EQ(r->stats.lu_multiply_subtracts, 39u);
  EXPECT_EQ(r->stats.ldl_multiply_subtracts, 28u);
  EXPECT_EQ(r->stats.mass_eliminations, 3u);
  EXPECT_EQ(brute_force_factor_nnz(g, r->perm), 17u);
}

TEST(Amd, StarGolden) {
  const Owned s = star5();
  auto amd = tovik_amd::amd_order_opts(s.view(), AmdOptions{});
  ASSERT_TRUE(amd);
  EXPECT_EQ(as_vec(amd->perm), (std::vector<std::int32_t>{4, 3, 2, 1, 0}));
  // Taking leaves first causes no fill: four eliminations with d = 1, then the hub with d = 0,
  // make all three counts 4.
  EXPECT_EQ(amd->stats.factor_nnz, 4u);
  EXPECT_EQ(amd->stats.lu_multiply_subtracts, 4u);
  EXPECT_EQ(amd->stats.ldl_multiply_subtracts, 4u);
}

TEST(Amf, StarGolden) {
  const Owned s = star5();
  auto amf = tovik_amf::amf_order_opts(s.view(), 10.0);
  ASSERT_TRUE(amf);
  EXPECT_EQ(as_vec(amf->perm), (std::vector<std::int32_t>{4, 3, 1, 2, 0}));
  // Leaves 4 and 3 count d = 1 each. The last three nodes go as one pivot with two mass
  // eliminations and are counted as a full block, d = 2, 1, 0. The total is 5 although a star
  // needs only 4, since leaves 1 and 2 are not joined.
  EXPECT_EQ(amf->stats.factor_nnz, 5u);
  EXPECT_EQ(amf->stats.lu_multiply_subtracts, 7u);
  EXPECT_EQ(amf->stats.ldl_multiply_subtracts, 6u);
  EXPECT_EQ(amf->stats.mass_eliminations, 2u);
}

TEST(Amd, CompleteGraphIsOneStep) {
  const Owned k16 = complete(16);
  auto r = tovik_amd::amd_order_opts(k16.view(), AmdOptions{});
  ASSERT_TRUE(r);
  std::vector<std::int32_t> id(16);
  for (int i = 0; i < 16; ++i) id[i] = i;
  EXPECT_EQ(as_vec(r->perm), id);
  // The first pivot takes the other 15 nodes with it, so d runs from 15 down to 0: the sum is 120
  // and the sum of squares 1240.
  EXPECT_EQ(r->stats.factor_nnz, 120u);
  EXPECT_EQ(r->stats.lu_multiply_subtracts, 1240u);
  EXPECT_EQ(r->stats.ldl_multiply_subtracts, 680u);
  EXPECT_EQ(r->stats.mass_eliminations, 15u);
  EXPECT_EQ(r->stats.dense_rows, 0u);
}

TEST(Amd, TrivialPatterns) {
  const Owned empty;
  auto e = tovik_amd::amd_order_full(empty.view(), AmdOptions{});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->perm.empty());
  EXPECT_EQ(e->stats, tovik_ordering_core::OrderingStats{});
  auto ef = tovik_amf::amf_order_full(empty.view(), 10.0);
  ASSERT_TRUE(ef);
  EXPECT_TRUE(ef->perm.empty());

  // Only diagonal entries: with no edges the nodes keep their natural order and the statistics
  // stay at their defaults.
  const Owned diag = from_edges(5, {});
  const std::vector<std::int32_t> id{0, 1, 2, 3, 4};
  auto d = tovik_amd::amd_order_opts(diag.view(), AmdOptions{});
  ASSERT_TRUE(d);
  EXPECT_EQ(as_vec(d->perm), id);
  EXPECT_EQ(d->stats, tovik_ordering_core::OrderingStats{});
  auto df = tovik_amf::amf_order_opts(diag.view(), 10.0);
  ASSERT_TRUE(df);
  EXPECT_EQ(as_vec(df->perm), id);

  // A single column that lacks even its diagonal entry must still be ordered.
  const Owned one = from_columns({{}});
  auto o = tovik_amf::amf_order_opts(one.view(), 10.0);
  ASSERT_TRUE(o);
  EXPECT_EQ(as_vec(o->perm), std::vector<std::int32_t>{0});
}

TEST(Amd, DefaultEntryMatchesOptions) {
  const Owned g = grid2d(7, 9);
  auto a = tovik_amd::amd_order(g.view());
  // Pins the defaults of amd_order to {10.0, true}. It returns the bare permutation, without
  // statistics.
  auto b = tovik_amd::amd_order_opts(g.view(), AmdOptions{10.0, true});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(as_vec(*a), as_vec(b->perm));
}

TEST(Amd, DenseNodesGoLast) {
  // Two hubs joined to every node of a path; with alpha 0 the threshold is 16.
  const int n = 40;
  std::vector<std::pair<int, int>> e;
  for (int i = 2; i + 1 < n; ++i) e.push_back({i, i + 1});
  // Each hub gets 38 neighbours, while a path node has at most 4, so only the hubs exceed 16.
  for (int i = 2; i < n; ++i) e.push_back({0, i}), e.push_back({1, i});
  const Owned g = from_edges(n, e);
  auto r = tovik_amd::amd_order_opts(g.view(), AmdOptions{0.0, true});
  ASSERT_TRUE(r);
  ASSERT_TRUE(is_permutation(r->perm, n));
  EXPECT_EQ(r->stats.dense_rows, 2u);
  // Dense nodes fill the last positions in index order.
  EXPECT_EQ(r->perm[n - 2], 0);
  EXPECT_EQ(r->perm[n - 1], 1);
  auto f = tovik_amf::amf_order_opts(g.view(), 0.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->perm[n - 2], 0);
  EXPECT_EQ(f->perm[n - 1], 1);
  // With the default alpha nothing is dense at this size.
  auto d = tovik_amd::amd_order_opts(g.view(), AmdOptions{});
  EXPECT_EQ(d->stats.dense_rows, 0u);
}

TEST(Amd, OneTriangleIsOrderedAsItsClosure) {
  const Owned full = grid2d(3, 3);
  // The diagonal goes to lower, so upper also covers a pattern without diagonal entries.
  std::vector<std::vector<std::int32_t>> lower(9), upper(9);
  for (int j = 0; j < 9; ++j)
    for (int p = full.col_ptr[j]; p < full.col_ptr[j + 1]; ++p) {
      const int r = full.row_idx[p];
      (r >= j ? lower : upper)[j].push_back(r);
    }
  for (const auto& cols : {lower, upper}) {
    const Owned half = from_columns(cols);
    auto r = tovik_amd::amd_order_opts(half.view(), AmdOptions{});
    ASSERT_TRUE(r);
    EXPECT_EQ(as_vec(r->perm), (std::vector<std::int32_t>{2, 8, 0, 6, 3, 1, 5, 7, 4}));
    auto f = tovik_amf::amf_order_opts(half.view(), 10.0);
    ASSERT_TRUE(f);
    EXPECT_TRUE(is_permutation(f->perm, 9));
  }
}

namespace {

struct FillCase {
  const char* name;
  Owned pattern;
};

std::vector<FillCase> fill_cases() {
  std::vector<FillCase> c;
  c.push_back({"grid 12x12", grid2d(12, 12)});
  c.push_back({"grid 5x17", grid2d(5, 17)});
  c.push_back({"path 30", grid2d(1, 30)});
  c.push_back({"random 80 p0.05", random_graph(80, 0.05, 1)});
  c.push_back({"random 60 p0.3", random_graph(60, 0.3, 2)});
  c.push_back({"random 120 p0.02", random_graph(120, 0.02, 3)});
  c.push_back({"complete 12", complete(12)});
  return c;
}

}  // namespace

// Without dense rows the minimum-degree prediction agrees with a brute-force
// symbolic elimination under the returned permutation. The minimum-fill loop
// may take a pivot before its mass-eliminated neighbours, so its prediction
// counts their block as full and can only be larger.
TEST(Amd, PredictedFillMatchesBruteForce) {
  for (const auto& c : fill_cases()) {
    for (bool aggressive : {true, false}) {
      auto r = tovik_amd::amd_order_opts(c.pattern.view(), AmdOptions{10.0, aggressive});
      ASSERT_TRUE(r) << c.name;
      // Must hold before the brute-force count, which uses the entries of perm as indices without
      // checking them.
      ASSERT_TRUE(is_permutation(r->perm, c.pattern.n)) << c.name;
      EXPECT_EQ(r->stats.factor_nnz, brute_force_factor_nnz(c.pattern, r->perm)) << c.name << " " << aggressive;
    }
    auto f = tovik_amf::amf_order_opts(c.pattern.view(), 10.0);
    ASSERT_TRUE(f) << c.name;
    ASSERT_TRUE(is_permutation(f->perm, c.pattern.n)) << c.name;
    EXPECT_GE(f->stats.factor_nnz, brute_force_factor_nnz(c.pattern, f->perm)) << c.name << " amf";
  }
}

TEST(Amd, ReducesFillOnGrids) {
  const Owned g = grid2d(15, 15);
  std::vector<std::int32_t> natural(g.n);
  for (std::size_t i = 0; i < g.n; ++i) natural[i] = static_cast<std::int32_t>(i);
  const auto base = brute_force_factor_nnz(g, natural);
  auto a = tovik_amd::amd_order(g.view());
  auto f = tovik_amf::amf_order_opts(g.view(), 10.0);
  ASSERT_TRUE(a && f);
  // Integer form of a ratio below 0.7. Both orderings are measured by brute force, so the
  // overestimate possible in the minimum-fill statistics plays no part.
  EXPECT_LT(brute_force_factor_nnz(g, *a) * 10, base * 7);
  EXPECT_LT(brute_force_factor_nnz(g, f->perm) * 10, base * 7);
}
