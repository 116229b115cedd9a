#include "symbolic/race.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "brute_force.hpp"
#include "logging.hpp"
#include "ordering/amd.hpp"
#include "ordering/postorder.hpp"
#include "parallel/pool.hpp"
#include "symbolic/analyze.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/ordering_graph.hpp"
#include "symbolic/supervariables.hpp"

namespace tovik {
namespace {

using V = std::vector<std::size_t>;
constexpr std::size_t kNone = ordering::EliminationTree::none;

template <class C>
V vec(const C& c) {
  return V(c.begin(), c.end());
}

// The lower triangle of a symmetric pattern, as the analyses receive it.
sparse::CscPattern lower(const sparse::CscPattern& p) {
  std::vector<std::vector<std::size_t>> cols(p.n);
  for (std::size_t j = 0; j < p.n; ++j)
    for (std::size_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q)
      if (p.row_idx[q] >= j) cols[j].push_back(p.row_idx[q]);
  return testing::from_columns(cols);
}

// Each vertex of g doubled: vertices 2v and 2v + 1 share every neighbour
// and each other, so they are indistinguishable.
sparse::CscPattern doubled(const sparse::CscPattern& g) {
  std::vector<std::vector<std::size_t>> cols(2 * g.n);
  for (std::size_t v = 0; v < g.n; ++v)
    for (std::size_t c : {2 * v, 2 * v + 1}) {
      std::set<std::size_t> rows{2 * v, 2 * v + 1};
      for (std::size_t q = g.col_ptr[v]; q < g.col_ptr[v + 1]; ++q) {
        rows.insert(2 * g.row_idx[q]);
        rows.insert(2 * g.row_idx[q] + 1);
      }
      cols[c].assign(rows.begin(), rows.end());
    }
  return testing::from_columns(cols);
}

// The closed adjacency of v as a set.
std::set<std::size_t> closed(const sparse::CscPattern& p, std::size_t v) {
  std::set<std::size_t> s{v};
  for (std::size_t q = p.col_ptr[v]; q < p.col_ptr[v + 1]; ++q) s.insert(p.row_idx[q]);
  return s;
}

TEST(Supervariables, GroupsAreExactlyEqualClosedAdjacencies) {
  for (unsigned seed = 0; seed < 4; ++seed) {
    auto p =
        seed % 2 ? doubled(testing::random_symmetric(30, 0.1, seed)) : testing::random_symmetric(40, 0.5, seed, false);
    auto sv = symbolic::Supervariables::of(p);
    ASSERT_EQ(sv.group_of.size(), p.n);
    for (std::size_t a = 0; a < p.n; ++a)
      for (std::size_t b = a + 1; b < p.n; ++b)
        EXPECT_EQ(sv.group_of[a] == sv.group_of[b], closed(p, a) == closed(p, b)) << a << " " << b;
    // Groups numbered by smallest member; members ascending.
    for (std::size_t g = 0; g < sv.groups(); ++g) {
      EXPECT_TRUE(std::is_sorted(sv.members.begin() + sv.offsets[g], sv.members.begin() + sv.offsets[g + 1]));
      if (g > 0) {
        EXPECT_LT(sv.members[sv.offsets[g - 1]], sv.members[sv.offsets[g]]);
      }
    }
  }
}

// Random columns (any diagonal, not necessarily symmetric) where `tied`
// random sets of 2..5 nodes are given one common closed adjacency.
sparse::CscPattern random_with_ties(std::size_t n, double density, std::size_t tied, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(density), half(0.5);
  std::vector<std::set<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (i == j ? half(rng) : coin(rng)) cols[j].insert(i);
  std::uniform_int_distribution<std::size_t> node(0, n - 1), width(2, 5);
  for (std::size_t t = 0; t < tied; ++t) {
    std::set<std::size_t> members, rows;
    for (std::size_t k = width(rng); members.size() < k;) members.insert(node(rng));
    for (std::size_t m : members) rows.insert(cols[m].begin(), cols[m].end());
    rows.insert(members.begin(), members.end());
    for (std::size_t m : members) {
      cols[m] = rows;
      if (half(rng)) cols[m].erase(m);  // a stored or a missing diagonal alike
    }
  }
  std::vector<std::vector<std::size_t>> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j].assign(cols[j].begin(), cols[j].end());
  return testing::from_columns(out);
}

// Columns grouped by their closed adjacency in a std::map, groups numbered
// in order of their smallest member.
symbolic::Supervariables reference_groups(const sparse::CscPattern& p) {
  std::map<std::set<std::size_t>, std::size_t> group_of_set;
  symbolic::Supervariables sv;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t v = 0; v < p.n; ++v) {
    auto [it, fresh] = group_of_set.emplace(closed(p, v), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(v);
    sv.group_of.push_back(it->second);
  }
  sv.offsets.push_back(0);
  for (const auto& g : groups) {
    sv.members.insert(sv.members.end(), g.begin(), g.end());
    sv.offsets.push_back(sv.members.size());
  }
  return sv;
}

struct TieCase {
  std::size_t n;
  double density;
  std::size_t tied;
  unsigned seed;
};

class SupervariablesReference : public ::testing::TestWithParam<TieCase> {};

TEST_P(SupervariablesReference, MatchesGroupingBySortedPattern) {
  const TieCase c = GetParam();
  for (const auto& p : {random_with_ties(c.n, c.density, c.tied, c.seed),
                        doubled(testing::random_symmetric(c.n, c.density, c.seed)),
                        testing::random_symmetric(c.n, c.density, c.seed, c.seed % 2 == 0)}) {
    const auto got = symbolic::Supervariables::of(p);
    const auto want = reference_groups(p);
    EXPECT_EQ(vec(got.group_of), vec(want.group_of));
    EXPECT_EQ(vec(got.offsets), vec(want.offsets));
    EXPECT_EQ(vec(got.members), vec(want.members));
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SupervariablesReference,
                         ::testing::Values(TieCase{1, 0.0, 0, 1}, TieCase{12, 0.0, 0, 2}, TieCase{25, 0.05, 0, 3},
                                           TieCase{40, 0.1, 3, 4}, TieCase{60, 0.3, 8, 5}, TieCase{30, 0.9, 4, 6},
                                           TieCase{80, 0.02, 20, 7}));

TEST(Supervariables, FixedShapes) {
  // Diagonal: singletons. Dense: one group, empty quotient graph.
  auto diag = testing::from_columns({{0}, {1}, {2}});
  EXPECT_EQ(symbolic::Supervariables::of(diag).groups(), 3u);
  auto dense = testing::from_columns({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}});
  auto sv = symbolic::Supervariables::of(dense);
  EXPECT_EQ(sv.groups(), 1u);
  auto q = symbolic::compress(sv, dense);
  ASSERT_TRUE(q);
  EXPECT_EQ(vec(q->col_ptr), (V{0, 0}));
  EXPECT_EQ(vec(symbolic::weights(sv)), (V{4}));
  // A stored and a missing diagonal give the same closed adjacency.
  auto mixed = testing::from_columns({{1}, {0, 1}});
  EXPECT_EQ(symbolic::Supervariables::of(mixed).groups(), 1u);
}

TEST(OrderingGraph, GroupedStructureMatchesPlainStructure) {
  SolverSettings s;
  s.order.compress_max_ratio = 1.0;
  for (unsigned seed = 0; seed < 4; ++seed) {
    auto p = doubled(testing::random_symmetric(25 + seed, 0.12, 7 + seed));
    symbolic::OrderingGraph g(p, s);
    const auto& o = g.ordered();
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(o->supervariables.has_value());
    EXPECT_LE(o->vertices(), p.n / 2);
    for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm, OrderingMethod::MetisND}) {
      auto st = g.order(m, 1);
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      auto plain = symbolic::structure(p, st->perm);
      EXPECT_EQ(vec(st->tree.parent), vec(plain.tree.parent)) << to_string(m);
      EXPECT_EQ(vec(st->col_counts), vec(plain.col_counts)) << to_string(m);
      // And both agree with the brute-force factor of the permuted pattern.
      testing::BruteFactor l(testing::permuted(p, vec(st->perm)));
      for (std::size_t j = 0; j < p.n; ++j) EXPECT_EQ(st->col_counts[j], l.count(j));
    }
  }
}

TEST(OrderingGraph, CompressionDecision) {
  auto distinct = testing::grid2d(5);
  SolverSettings s;
  symbolic::OrderingGraph g(distinct, s);
  EXPECT_FALSE(g.ordered()->supervariables.has_value());
  EXPECT_EQ(vec(g.ordered()->row_idx), vec(distinct.row_idx));

  auto pairs = doubled(testing::grid2d(4));
  symbolic::OrderingGraph gp(pairs, s);
  ASSERT_TRUE(gp.ordered()->weights.has_value());
  EXPECT_EQ(vec(*gp.ordered()->weights), V(16, 2));
  SolverSettings never;
  never.order.compress_max_ratio = 0.0;
  symbolic::OrderingGraph gn(pairs, never);
  EXPECT_FALSE(gn.ordered()->supervariables.has_value());

  // Dense: one vertex, a chain tree, counts n..1.
  std::vector<std::vector<std::size_t>> full(5, V{0, 1, 2, 3, 4});
  auto dense = testing::from_columns(full);
  symbolic::OrderingGraph gd(dense, s);
  auto st = gd.order(OrderingMethod::Amd, 1);
  ASSERT_TRUE(st);
  EXPECT_EQ(vec(st->perm), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(vec(st->tree.parent), (V{1, 2, 3, 4, kNone}));
  EXPECT_EQ(vec(st->col_counts), (V{5, 4, 3, 2, 1}));
}

TEST(OrderingGraph, CheckedRefusesNonPermutations) {
  std::vector<std::int32_t> repeat{0, 1, 1}, short_one{0, 1}, negative{0, -1, 2}, good{2, 0, 1};
  EXPECT_FALSE(symbolic::checked(repeat, 3));
  EXPECT_FALSE(symbolic::checked(short_one, 3));
  EXPECT_FALSE(symbolic::checked(negative, 3));
  EXPECT_EQ(vec(*symbolic::checked(good, 3)), (V{2, 0, 1}));
}

TEST(Race, PicksSmallestPredictedFactor) {
  auto p = testing::grid2d(12);
  SolverSettings s;
  symbolic::OrderingGraph g(p, s);
  std::size_t best = kNone;
  OrderingMethod winner = OrderingMethod::Auto;
  for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm}) {
    auto pre = symbolic::prefix(g, s, m, 1);
    ASSERT_TRUE(pre);
    if (pre->nnz < best) {
      best = pre->nnz;
      winner = m;
    }
  }
  auto r = symbolic::race(p, s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->factor_nnz, best);
  EXPECT_EQ(r->ordering, winner);
  EXPECT_NE(r->amalgamation, AmalgamationStrategy::Auto);

  // The same method twice: the earlier wins; a single candidate works.
  s.order.race_candidates = {OrderingMethod::Rcm, OrderingMethod::Rcm};
  auto twice = symbolic::race(p, s);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->ordering, OrderingMethod::Rcm);
}

TEST(Race, RefusesBadCandidatesAndGivenOrderings) {
  auto p = testing::grid2d(4);
  struct Case {
    std::vector<OrderingMethod> cands;
    const char* text;
  } cases[] = {
      {{}, "invalid input: ordering race without candidates"},
      {{OrderingMethod::Amd, OrderingMethod::MetisND},
       "invalid input: MetisND is not a race candidate (nested dissection joins by its own gates)"},
      {{OrderingMethod::Auto},
       "invalid input: Auto is not a race candidate (nested dissection joins by its own gates)"},
  };
  for (const auto& c : cases) {
    SolverSettings s;
    s.order.race_candidates = c.cands;
    auto r = symbolic::race(p, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  for (V given : {V(15, 0), V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14},
                  V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}}) {
    std::iota(given.begin(), given.begin() + std::min<std::size_t>(given.size(), 14), 0);
    SolverSettings s;
    s.order.given_ordering = std::make_shared<const Vec<std::size_t>>(given.begin(), given.end());
    auto lo = lower(p);
    auto r = symbolic::analyze(lo.n, lo.col_ptr, lo.row_idx, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: given ordering is not a permutation of 0..16");
  }
  // A valid given ordering is used (then postordered), even under Auto.
  V rev(16);
  for (std::size_t k = 0; k < 16; ++k) rev[k] = 15 - k;
  SolverSettings s;
  s.order.given_ordering = std::make_shared<const Vec<std::size_t>>(rev.begin(), rev.end());
  auto lo = lower(p);
  auto r = symbolic::analyze(lo.n, lo.col_ptr, lo.row_idx, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ordering, OrderingMethod::Auto);
  testing::BruteFactor l(testing::permuted(p, rev));
  std::size_t total = 0;
  for (std::size_t j = 0; j < 16; ++j) total += l.count(j);
  EXPECT_EQ(r->factor_nnz, total);
}

TEST(Race, PrefixWork) {
  symbolic::Prefix chain;
  chain.col_counts.assign({3, 2, 1});
  chain.tree.n = 3;
  chain.tree.parent.assign({1, 2, kNone});
  EXPECT_EQ(symbolic::prefix_work(chain, 0), 14u);
  EXPECT_EQ(symbolic::prefix_work(chain, 4), 14u);
  symbolic::Prefix forest;
  forest.col_counts.assign({2, 2, 2, 2});
  forest.tree.n = 4;
  forest.tree.parent.assign({kNone, kNone, kNone, kNone});
  EXPECT_EQ(symbolic::prefix_work(forest, 2), 8u);
  EXPECT_EQ(symbolic::prefix_work(symbolic::Prefix{}, 3), 0u);
  // Counts whose squares or sums pass 64 bits saturate instead of wrapping
  // to a small work figure.
  const std::size_t big = std::size_t(1) << 33;
  symbolic::Prefix huge;
  huge.col_counts.assign({big, 3});
  huge.tree.n = 2;
  huge.tree.parent.assign({1, kNone});
  EXPECT_EQ(symbolic::prefix_work(huge, 1), ~std::uint64_t(0));
  huge.col_counts.assign({std::size_t(1) << 31, std::size_t(1) << 31, std::size_t(1) << 31, std::size_t(1) << 31});
  huge.tree.n = 4;
  huge.tree.parent.assign({1, 2, 3, kNone});
  EXPECT_EQ(symbolic::prefix_work(huge, 1), ~std::uint64_t(0));
}

// Everything the race decides must be the same for every worker count,
// nested dissection and its ensemble included.
TEST(Race, DeterministicAcrossThreadCounts) {
  for (const auto& p : {testing::grid2d(30), doubled(testing::grid2d(18))}) {
    SolverSettings s;
    s.order.race_nd_min_n = 0;
    s.order.race_nd_min_work = 0;
    s.order.race_eager_nd_min_nnz = 0;
    s.order.nd_ensemble = true;
    s.order.race_ensemble_min_flops = 0;
    std::optional<symbolic::SymbolicFactorization> first;
    for (std::size_t threads : {1, 2, 4, 3}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      auto r = (*pool)->execute([&] { return symbolic::race(p, s); });
      ASSERT_TRUE(r) << r.error().to_string();
      if (!first) {
        first = std::move(*r);
        continue;
      }
      EXPECT_EQ(vec(r->perm), vec(first->perm)) << threads;
      EXPECT_EQ(r->ordering, first->ordering);
      EXPECT_EQ(r->factor_nnz, first->factor_nnz);
      ASSERT_EQ(r->supernodes.size(), first->supernodes.size());
      for (std::size_t k = 0; k < r->supernodes.size(); ++k) {
        EXPECT_EQ(r->supernodes[k].first_col, first->supernodes[k].first_col);
        EXPECT_EQ(r->supernodes[k].nrows, first->supernodes[k].nrows);
      }
    }
  }
}

// An arrow: column 0 holds every row, every other column the diagonal and
// row 0.
sparse::CscPattern arrow(std::size_t n) {
  std::vector<std::vector<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[0].push_back(j);
  for (std::size_t j = 1; j < n; ++j) cols[j] = {0, j};
  return testing::from_columns(cols);
}

// The symmetric permutation gives the general one's pattern (sorted
// columns), on one worker (the transpose walk; large patterns of short
// columns are gathered and sorted, one long column among them) and on
// several (large patterns take the split form there).
TEST(Race, SymmetricPermutationMatchesGeneral) {
  std::mt19937 rng(5);
  for (const auto& p : {testing::grid2d(12), doubled(testing::grid2d(140)), testing::grid2d(240), arrow(140000),
                        testing::from_columns({})}) {
    std::vector<std::size_t> perm(p.n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::size_t> iperm(p.n);
    for (std::size_t k = 0; k < p.n; ++k) iperm[perm[k]] = k;
    const sparse::CscPattern want = ordering::amd::permute_pattern(p, perm);
    for (std::size_t threads : {1, 3}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      const sparse::CscPattern got =
          (*pool)->execute([&] { return symbolic::permute_symmetric_pattern(p, perm, iperm); });
      EXPECT_EQ(got.n, want.n);
      EXPECT_EQ(vec(got.col_ptr), vec(want.col_ptr)) << threads;
      EXPECT_EQ(vec(got.row_idx), vec(want.row_idx)) << threads;
    }
  }
}

TEST(Race, EmptyPattern) {
  auto e = testing::from_columns({});
  auto r = symbolic::race(e, SolverSettings{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->supernodes.empty());
  EXPECT_EQ(r->factor_nnz, 0u);
}

TEST(OrderingGraph, StructureWalkEndsOnStop) {
  // A grouped graph over more columns than the walk's stop stride: a clear
  // flag gives the structure of the plain call, a set one none.
  auto p = doubled(testing::grid2d(70));
  SolverSettings s;
  symbolic::OrderingGraph g(p, s);
  const symbolic::Ordered& o = *g.ordered();
  ASSERT_TRUE(o.supervariables);
  ASSERT_GT(o.vertices(), symbolic::detail::kStopStride);
  V sv(o.vertices());
  std::iota(sv.begin(), sv.end(), 0);
  std::reverse(sv.begin(), sv.end());
  const symbolic::Structure plain = symbolic::grouped_structure(o, sv);
  std::atomic<bool> stop{false};
  SolverSettings stoppable;
  stoppable.order.stop = &stop;
  std::optional<symbolic::Structure> kept = symbolic::grouped_structure(o, sv, &stoppable);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->perm, plain.perm);
  EXPECT_EQ(kept->tree.parent, plain.tree.parent);
  EXPECT_EQ(kept->col_counts, plain.col_counts);
  stop = true;
  EXPECT_FALSE(symbolic::grouped_structure(o, sv, &stoppable));
  // The interrupt flag stops the walk as well.
  stop = false;
  stoppable.interrupt = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(symbolic::grouped_structure(o, sv, &stoppable));
}

TEST(OrderingGraph, BrokenRecordsAreRefused) {
  auto p = doubled(testing::grid2d(3));
  SolverSettings s;
  symbolic::OrderingGraph g(p, s);
  symbolic::Ordered o = *g.ordered();
  ASSERT_TRUE(o.supervariables);
  V sv(o.vertices());
  std::iota(sv.begin(), sv.end(), 0);
  EXPECT_NO_THROW(symbolic::grouped_structure(o, sv));
  V repeated = sv;
  repeated[1] = repeated[0];
  EXPECT_THROW(symbolic::grouped_structure(o, repeated), tovik::InternalFailure);
  symbolic::Ordered bad_row = o;
  bad_row.row_idx[0] = 99;
  EXPECT_THROW(symbolic::grouped_structure(bad_row, sv), tovik::InternalFailure);
  auto groups = *o.supervariables;
  groups.members[0] = 1000;
  EXPECT_THROW(symbolic::compress(groups, p), tovik::InternalFailure);
  V bad_perm{0, 1, 2};
  EXPECT_THROW(symbolic::structure(p, Vec<std::size_t>(bad_perm.begin(), bad_perm.end())), tovik::InternalFailure);
}

// The 32-bit graph of a symmetric pattern, compressed or not, is tested
// symmetric when built, so its orderings take it as it is.
TEST(OrderingGraph, SymmetricGraphIsMarked) {
  SolverSettings s;
  for (const auto& p : {testing::grid2d(5), doubled(testing::grid2d(3))}) {
    symbolic::OrderingGraph g(p, s);
    ASSERT_TRUE(g.ordered());
    EXPECT_TRUE(g.ordered()->symmetric);
  }
}

TEST(Race, NestedDissectionWinsOnlyWhenStrictlySmaller) {
  auto p = testing::grid2d(40);
  SolverSettings s;
  s.order.race_nd_min_n = 0;
  s.order.race_nd_min_work = 0;
  symbolic::OrderingGraph g(p, s);
  auto nd = symbolic::prefix(g, s, OrderingMethod::MetisND, s.order.nd_seed);
  ASSERT_TRUE(nd);
  std::size_t best = kNone;
  for (OrderingMethod m : s.order.race_candidates) best = std::min(best, symbolic::prefix(g, s, m, 1)->nnz);
  auto r = symbolic::race(p, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->factor_nnz, std::min(best, nd->nnz));
  EXPECT_EQ(r->ordering == OrderingMethod::MetisND, nd->nnz < best);
  // The ensemble runs seeds nd_seed .. nd_seed + 2; size 0 counts as 1.
  s.order.nd_ensemble = true;
  s.order.race_ensemble_min_flops = 0;
  std::size_t nd_best = kNone;
  for (std::uint64_t k = 0; k < 3; ++k)
    nd_best = std::min(nd_best, symbolic::prefix(g, s, OrderingMethod::MetisND, s.order.nd_seed + k)->nnz);
  auto ensemble = symbolic::race(p, s);
  ASSERT_TRUE(ensemble);
  EXPECT_EQ(ensemble->factor_nnz, std::min(best, nd_best));
  s.order.race_ensemble_size = 0;
  auto single = symbolic::race(p, s);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->factor_nnz, std::min(best, nd->nnz));
  s.order.nd_ensemble = false;
  // With the gate closed, nested dissection never counts.
  s.order.race_nd_min_work = ~std::uint64_t(0);
  auto closed_gate = symbolic::race(p, s);
  ASSERT_TRUE(closed_gate);
  EXPECT_EQ(closed_gate->factor_nnz, best);
}

// The 7-point grid of k^3 unknowns, both triangles and the diagonal.
sparse::CscPattern grid3d(std::size_t k) {
  std::vector<std::vector<std::size_t>> cols(k * k * k);
  for (std::size_t z = 0; z < k; ++z)
    for (std::size_t y = 0; y < k; ++y)
      for (std::size_t x = 0; x < k; ++x) {
        const std::size_t v = (z * k + y) * k + x;
        auto& c = cols[v];
        if (z > 0) c.push_back(v - k * k);
        if (y > 0) c.push_back(v - k);
        if (x > 0) c.push_back(v - 1);
        c.push_back(v);
        if (x + 1 < k) c.push_back(v + 1);
        if (y + 1 < k) c.push_back(v + k);
        if (z + 1 < k) c.push_back(v + k * k);
      }
  return testing::from_columns(cols);
}

// Nested dissection started eagerly, on speculation below the eager size
// (a pool with a worker to spare beside the candidates, the dissection
// called off when the gate fails) or by the first candidate counts only when
// the gate after the candidates passes.
TEST(Race, UnreadNestedDissectionDoesNotCount) {
  auto p = grid3d(12);
  SolverSettings s;
  s.order.race_nd_min_n = 0;
  symbolic::OrderingGraph g(p, s);
  auto nd = symbolic::prefix(g, s, OrderingMethod::MetisND, s.order.nd_seed);
  ASSERT_TRUE(nd);
  std::size_t best = kNone;
  for (OrderingMethod m : s.order.race_candidates) best = std::min(best, symbolic::prefix(g, s, m, 1)->nnz);
  ASSERT_LT(nd->nnz, best) << "the case needs nested dissection to be the better ordering";
  auto pool = parallel::Pool::create(4);
  ASSERT_TRUE(pool);
  struct Case {
    std::uint64_t min_work;
    std::size_t expect;
    OrderingMethod method;
  } cases[] = {{~std::uint64_t(0), best, OrderingMethod::Amd}, {0, nd->nnz, OrderingMethod::MetisND}};
  for (std::uint64_t eager_nnz : {std::uint64_t(0), ~std::uint64_t(0)})
    for (const auto& c : cases) {
      s.order.race_eager_nd_min_nnz = eager_nnz;
      s.order.race_nd_min_work = c.min_work;
      auto r = (*pool)->execute([&] { return symbolic::race(p, s); });
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->factor_nnz, c.expect) << c.min_work << " " << eager_nnz;
      if (c.method == OrderingMethod::MetisND) {
        EXPECT_EQ(r->ordering, OrderingMethod::MetisND);
      } else {
        EXPECT_NE(r->ordering, OrderingMethod::MetisND);
      }
    }
}

// The ensemble size only matters when the ensemble runs: a huge size with
// the gate closed, or below the ensemble's operation count, costs nothing.
// Counts the dissections a race runs, from its debug log.
class DissectionCount final : public logging::LogSink {
 public:
  explicit DissectionCount(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  void emit(logging::LogLevel, std::string_view message) override {
    if (message.starts_with("analysis: ordering MetisND")) ++*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// The speculative dissection starts only on graphs with at least as many
// edges as vertices: a path, a diagonal or a nearly empty pattern of any size
// would only hold its memory until the gate discards it.
TEST(Race, EagerDissectionNeedsEdges) {
  auto path = [](std::size_t n) {
    std::vector<V> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
      if (j > 0) cols[j].push_back(j - 1);
      cols[j].push_back(j);
      if (j + 1 < n) cols[j].push_back(j + 1);
    }
    return testing::from_columns(cols);
  };
  std::vector<V> single(3000);
  single[0] = {1};
  single[1] = {0};
  struct Case {
    sparse::CscPattern p;
    int dissections;
  } cases[] = {{grid3d(8), 1}, {path(3000), 0}, {testing::from_columns(single), 0}};
  SolverSettings s;
  s.order.race_nd_min_n = 0;
  s.order.race_eager_nd_min_nnz = 0;
  s.order.race_nd_min_work = ~std::uint64_t(0);  // the gate after the candidates never passes
  auto pool = parallel::Pool::create(2);
  ASSERT_TRUE(pool);
  const auto saved = logging::level();
  logging::set_level(logging::LogLevel::Debug);
  auto count = std::make_shared<std::atomic<int>>(0);
  logging::set_sink(std::make_unique<DissectionCount>(count));
  for (const auto& c : cases) {
    *count = 0;
    auto r = (*pool)->execute([&] { return symbolic::race(c.p, s); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NE(r->ordering, OrderingMethod::MetisND);
    EXPECT_EQ(count->load(), c.dissections) << c.p.n;
  }
  logging::reset_sink();
  logging::set_level(saved);
}

TEST(Race, EnsembleSizeUnusedUntilTheEnsembleRuns) {
  auto p = testing::grid2d(20);
  SolverSettings s;
  s.order.nd_ensemble = true;
  s.order.race_ensemble_size = std::uint64_t(1) << 60;
  auto closed = symbolic::race(p, s);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_NE(closed->ordering, OrderingMethod::MetisND);
  s.order.race_nd_min_n = 0;
  s.order.race_nd_min_work = 0;
  auto single = symbolic::race(p, s);
  ASSERT_TRUE(single) << single.error().to_string();
  s.order.race_ensemble_size = 1;
  auto one = symbolic::race(p, s);
  ASSERT_TRUE(one);
  EXPECT_EQ(single->factor_nnz, one->factor_nnz);
  EXPECT_EQ(vec(single->perm), vec(one->perm));
}

TEST(Race, FinishedFactorizationIsConsistent) {
  for (AmalgamationStrategy a :
       {AmalgamationStrategy::Adjacency, AmalgamationStrategy::Renumber, AmalgamationStrategy::Auto}) {
    auto p = testing::random_symmetric(70, 0.04, 3);
    SolverSettings s;
    s.amalgamation = a;
    auto r = symbolic::race(p, s);
    ASSERT_TRUE(r);
    EXPECT_NO_THROW(symbolic::check_supernodes(r->supernodes, p.n, "test"));
    for (std::size_t k = 0; k < p.n; ++k) EXPECT_EQ(r->iperm[r->perm[k]], k);
    auto expect = testing::permuted(p, vec(r->perm));
    EXPECT_EQ(vec(r->pattern.row_idx), vec(expect.row_idx));
    // The final numbering is a postorder: the tree of the permuted pattern
    // gives the same total as predicted.
    auto t = ordering::EliminationTree::from_pattern(r->pattern);
    EXPECT_EQ(symbolic::total_factor_nnz(symbolic::column_counts_gnp(r->pattern, t)), r->factor_nnz);
    for (std::size_t j = 0; j < p.n; ++j)
      if (t.has_parent(j)) {
        EXPECT_GT(t.parent[j], j);
      }
  }
}

// The finish order as its steps are defined: postorder, strategy on the
// postordered tree, and for Renumber a biased postorder of that tree when
// any merge is predicted; composed into one map from position to node.
symbolic::FinishOrder reference_finish_order(const ordering::EliminationTree& tree, const V& counts,
                                             const SolverSettings& s) {
  auto [post, ipost] = ordering::postorder(tree);
  ordering::EliminationTree t1;
  t1.n = tree.n;
  t1.parent = symbolic::relabel(tree, post, ipost);
  V c1(tree.n);
  for (std::size_t k = 0; k < tree.n; ++k) c1[k] = counts[post[k]];
  symbolic::FinishOrder out;
  out.strategy = s.amalgamation == AmalgamationStrategy::Auto
                     ? symbolic::pick_amalgamation_strategy(t1, s.path_like_fraction)
                     : s.amalgamation;
  out.post = post;
  if (out.strategy == AmalgamationStrategy::Renumber) {
    auto flags = symbolic::predict_merges(t1, c1, symbolic::supernode_settings(s, out.strategy));
    if (std::any_of(flags.begin(), flags.end(), [](unsigned char f) { return f != 0; })) {
      auto [post2, ipost2] = ordering::biased_postorder(t1, flags);
      for (std::size_t k = 0; k < tree.n; ++k) out.post[k] = post[post2[k]];
    }
  }
  out.ipost.resize(tree.n);
  for (std::size_t k = 0; k < tree.n; ++k) out.ipost[out.post[k]] = k;
  return out;
}

TEST(Race, FinishOrderComposesItsSteps) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + rng() % 60;
    // Random forests, from long chains (mostly the next node as parent) to
    // bushy ones; counts that often continue a chain (one less than the
    // child's) so that fundamental supernodes form.
    const unsigned chain_odds = rng() % 4;
    ordering::EliminationTree tree;
    tree.n = n;
    tree.parent.assign(n, kNone);
    for (std::size_t j = 0; j + 1 < n; ++j) {
      if (rng() % 10 == 0) continue;
      tree.parent[j] = rng() % 4 < chain_odds ? j + 1 : j + 1 + rng() % (n - j - 1);
    }
    V counts(n, 0);
    for (std::size_t j = n; j-- > 0;) {
      const std::size_t p = tree.parent[j];
      counts[j] = p != kNone && rng() % 3 != 0 ? counts[p] + 1 : 1 + rng() % 8;
    }
    for (AmalgamationStrategy a :
         {AmalgamationStrategy::Auto, AmalgamationStrategy::Renumber, AmalgamationStrategy::Adjacency}) {
      SolverSettings s;
      s.amalgamation = a;
      s.nemin = 1 + rng() % 6;
      s.path_like_fraction = (rng() % 5) * 0.1;
      const auto got = symbolic::finish_order(tree, counts, s);
      const auto want = reference_finish_order(tree, counts, s);
      ASSERT_EQ(got.strategy, want.strategy) << "trial " << trial;
      ASSERT_EQ(vec(got.post), vec(want.post)) << "trial " << trial;
      ASSERT_EQ(vec(got.ipost), vec(want.ipost)) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace tovik
