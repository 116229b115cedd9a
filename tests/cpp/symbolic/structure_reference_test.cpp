// The elimination tree and column counts of every ordering, as the analysis
// computes them (plain and compressed graphs, given orderings), against the
// symbolic Cholesky factorization by row sets: the structure of column j of
// L is j's own rows below it joined with the structures of its children,
// each without the child itself, and the parent is the smallest row below j.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "brute_force.hpp"
#include "parallel/pool.hpp"
#include "symbolic/race.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/ordering_graph.hpp"

namespace tovik {
namespace {

using V = std::vector<std::size_t>;
constexpr std::size_t kRoot = ordering::EliminationTree::none;

struct Reference {
  V parent, counts;
};

// Symbolic Cholesky of P^T A P by sets, column by column.
Reference by_sets(const sparse::CscPattern& a, const V& perm) {
  const std::size_t n = a.n;
  V iperm(n);
  for (std::size_t k = 0; k < n; ++k) iperm[perm[k]] = k;
  std::vector<std::set<std::size_t>> below(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t q = a.col_ptr[perm[j]]; q < a.col_ptr[perm[j] + 1]; ++q)
      if (iperm[a.row_idx[q]] > j) below[j].insert(iperm[a.row_idx[q]]);
  Reference r{V(n, kRoot), V(n, 0)};
  for (std::size_t j = 0; j < n; ++j) {
    r.counts[j] = below[j].size() + 1;
    if (below[j].empty()) continue;
    const std::size_t p = *below[j].begin();
    r.parent[j] = p;
    for (std::size_t i : below[j])
      if (i != p) below[p].insert(i);
  }
  return r;
}

sparse::CscPattern symmetric_of(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges,
                                bool diagonal) {
  std::vector<std::set<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n && diagonal; ++j) cols[j].insert(j);
  for (auto [i, j] : edges) {
    cols[j].insert(i);
    cols[i].insert(j);
  }
  std::vector<V> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j].assign(cols[j].begin(), cols[j].end());
  return testing::from_columns(out);
}

sparse::CscPattern random_graph(std::size_t n, std::size_t edges, unsigned seed, bool diagonal) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::size_t, std::size_t>> e;
  if (n > 1)
    for (std::size_t k = 0; k < edges; ++k) {
      std::size_t i = rng() % n, j = rng() % n;
      if (i != j) e.emplace_back(i, j);
    }
  return symmetric_of(n, e, diagonal);
}

// Two random blocks, a grid and isolated vertices side by side.
sparse::CscPattern disconnected() {
  std::vector<std::pair<std::size_t, std::size_t>> e;
  std::mt19937 rng(5);
  for (std::size_t k = 0; k < 120; ++k) e.emplace_back(rng() % 60, rng() % 60);
  for (std::size_t k = 0; k < 90; ++k) e.emplace_back(70 + rng() % 50, 70 + rng() % 50);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x) {
      const std::size_t v = 130 + 8 * y + x;
      if (x + 1 < 8) e.emplace_back(v, v + 1);
      if (y + 1 < 8) e.emplace_back(v, v + 8);
    }
  std::erase_if(e, [](auto ij) { return ij.first == ij.second; });
  return symmetric_of(200, e, true);
}

// A sparse random graph with a few rows and columns full.
sparse::CscPattern dense_rows(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> e;
  std::mt19937 rng(9);
  for (std::size_t k = 0; k < 2 * n; ++k) e.emplace_back(rng() % n, rng() % n);
  for (std::size_t hub : {std::size_t{3}, n / 2, n - 1})
    for (std::size_t j = 0; j < n; ++j) e.emplace_back(hub, j);
  std::erase_if(e, [](auto ij) { return ij.first == ij.second; });
  return symmetric_of(n, e, false);
}

// Each vertex tripled (indistinguishable copies), so the graph compresses.
sparse::CscPattern tripled(const sparse::CscPattern& g) {
  std::vector<std::pair<std::size_t, std::size_t>> e;
  for (std::size_t v = 0; v < g.n; ++v) {
    e.emplace_back(3 * v, 3 * v + 1);
    e.emplace_back(3 * v, 3 * v + 2);
    e.emplace_back(3 * v + 1, 3 * v + 2);
    for (std::size_t q = g.col_ptr[v]; q < g.col_ptr[v + 1]; ++q)
      if (const std::size_t w = g.row_idx[q]; w != v)
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b < 3; ++b) e.emplace_back(3 * v + a, 3 * w + b);
  }
  return symmetric_of(3 * g.n, e, true);
}

struct PatternCase {
  std::string name;
  sparse::CscPattern (*make)();
};

std::ostream& operator<<(std::ostream& os, const PatternCase& c) { return os << c.name; }

const PatternCase kPatterns[] = {
    {"empty", [] { return testing::from_columns({}); }},
    {"one", [] { return testing::from_columns({{0}}); }},
    {"one_without_diagonal", [] { return testing::from_columns({{}}); }},
    {"diagonal", [] { return symmetric_of(9, {}, true); }},
    {"grid_9", [] { return testing::grid2d(9); }},
    {"grid_23", [] { return testing::grid2d(23); }},
    {"random_sparse", [] { return random_graph(400, 500, 1, true); }},
    {"random_denser", [] { return random_graph(150, 900, 2, false); }},
    {"disconnected", disconnected},
    {"dense_rows", [] { return dense_rows(180); }},
    {"tripled_random", [] { return tripled(random_graph(60, 90, 3, true)); }},
    {"tripled_grid", [] { return tripled(testing::grid2d(7)); }},
};

class StructureReference : public ::testing::TestWithParam<PatternCase> {};

void expect_matches(const symbolic::Structure& st, const sparse::CscPattern& a, const std::string& what) {
  ASSERT_EQ(st.perm.size(), a.n) << what;
  const Reference r = by_sets(a, V(st.perm.begin(), st.perm.end()));
  ASSERT_EQ(st.tree.n, a.n) << what;
  EXPECT_EQ(V(st.tree.parent.begin(), st.tree.parent.end()), r.parent) << what;
  EXPECT_EQ(V(st.col_counts.begin(), st.col_counts.end()), r.counts) << what;
}

TEST_P(StructureReference, GivenPermutations) {
  const sparse::CscPattern a = GetParam().make();
  V identity(a.n), reversed(a.n), shuffled(a.n);
  std::iota(identity.begin(), identity.end(), 0);
  std::reverse_copy(identity.begin(), identity.end(), reversed.begin());
  shuffled = identity;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(17));
  for (const V* p : {&identity, &reversed, &shuffled})
    expect_matches(symbolic::structure(a, Vec<std::size_t>(p->begin(), p->end())), a, "given");
}

TEST_P(StructureReference, OrderingsOfPlainAndCompressedGraphs) {
  const sparse::CscPattern a = GetParam().make();
  for (double ratio : {0.0, 1.0}) {
    SolverSettings s;
    s.order.compress_max_ratio = ratio;
    symbolic::OrderingGraph g(a, s);
    for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm}) {
      auto st = g.order(m, 1);
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      expect_matches(*st, a, std::string(to_string(m)) + (ratio > 0 ? " compressed" : " plain"));
    }
  }
}

// A pattern the analysis made itself skips the graph's checks: the graph and
// the orderings are those of the same pattern taken from a caller.
TEST_P(StructureReference, MadePatternGivesTheCallersGraph) {
  const sparse::CscPattern full = GetParam().make();
  Vec<std::size_t> cp{0}, ri;
  for (std::size_t j = 0; j < full.n; ++j) {
    for (std::size_t q = full.col_ptr[j]; q < full.col_ptr[j + 1]; ++q)
      if (full.row_idx[q] >= j) ri.push_back(full.row_idx[q]);
    cp.push_back(ri.size());
  }
  const sparse::CscPattern a = sparse::valid_lower_symmetric_pattern(full.n, cp, ri);
  for (double ratio : {0.0, 1.0}) {
    SolverSettings s;
    s.order.compress_max_ratio = ratio;
    const symbolic::OrderingGraph caller(a, s), made(a, s, symbolic::PatternSource::Symmetrized);
    const auto &c = caller.ordered(), &m = made.ordered();
    ASSERT_TRUE(c.has_value() && m.has_value());
    EXPECT_EQ(m->col_ptr, c->col_ptr);
    EXPECT_EQ(m->row_idx, c->row_idx);
    EXPECT_EQ(m->weights, c->weights);
    EXPECT_EQ(m->supervariables.has_value(), c->supervariables.has_value());
    if (m->supervariables) {
      EXPECT_EQ(m->supervariables->group_of, c->supervariables->group_of);
    }
    EXPECT_TRUE(c->symmetric);
    EXPECT_EQ(m->symmetric, c->symmetric);
    for (OrderingMethod method : {OrderingMethod::Amd, OrderingMethod::Rcm}) {
      auto sc = caller.order(method, 1), sm = made.order(method, 1);
      ASSERT_TRUE(sc.has_value() && sm.has_value());
      EXPECT_EQ(sm->perm, sc->perm);
      EXPECT_EQ(sm->col_counts, sc->col_counts);
    }
  }
}

// The tree and counts of the walk through a permutation, with node weights,
// for the identity: parents (kRoot at a root) and counts.
template <class Weight>
std::pair<V, V> walk_own_numbering(const sparse::CscPattern& a, Weight&& weight) {
  V identity(a.n);
  std::iota(identity.begin(), identity.end(), 0);
  const std::vector<std::uint32_t> iperm(identity.begin(), identity.end());
  V parent, counts;
  symbolic::detail::permuted_tree_counts(
      std::span<const std::size_t>(a.col_ptr), std::span<const std::size_t>(a.row_idx),
      std::span<const std::size_t>(identity), iperm.data(), weight, [&](std::size_t, std::uint32_t p, std::uint32_t c) {
        parent.push_back(p == ~std::uint32_t{0} ? kRoot : p);
        counts.push_back(c);
      });
  return {std::move(parent), std::move(counts)};
}

TEST_P(StructureReference, WalkedTreeAndCountsOfTheOwnNumbering) {
  const sparse::CscPattern a = GetParam().make();
  const auto [parent, counts] = walk_own_numbering(a, [](std::size_t) { return 1; });
  V identity(a.n);
  std::iota(identity.begin(), identity.end(), 0);
  const Reference r = by_sets(a, identity);
  EXPECT_EQ(parent, r.parent);
  EXPECT_EQ(counts, r.counts);
}

INSTANTIATE_TEST_SUITE_P(Patterns, StructureReference, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) { return info.param.name; });

// A pattern large enough that its columns are gathered on several workers:
// the same tree and counts on one worker and on four, and the same as the
// tree and counts read straight from the pattern through the permutation.
TEST(StructureReferenceLarge, SameOnOneWorkerAndSeveral) {
  const sparse::CscPattern a = testing::grid2d(200);
  SolverSettings s;
  s.order.compress_max_ratio = 0.0;
  for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Rcm}) {
    std::optional<symbolic::Structure> first;
    for (std::size_t threads : {1, 4}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool.has_value());
      symbolic::OrderingGraph g(a, s);
      auto st = (*pool)->execute([&] { return g.order(m, 1); });
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      if (!first) {
        const V perm(st->perm.begin(), st->perm.end());
        V iperm(a.n);
        for (std::size_t k = 0; k < a.n; ++k) iperm[perm[k]] = k;
        const auto tree = ordering::EliminationTree::from_permuted_pattern(a, perm, iperm);
        EXPECT_EQ(V(st->tree.parent.begin(), st->tree.parent.end()), V(tree.parent.begin(), tree.parent.end()));
        const auto counts = symbolic::column_counts_permuted(a, perm, iperm, tree);
        EXPECT_EQ(V(st->col_counts.begin(), st->col_counts.end()), V(counts.begin(), counts.end()));
        first = std::move(*st);
        continue;
      }
      EXPECT_EQ(V(st->perm.begin(), st->perm.end()), V(first->perm.begin(), first->perm.end())) << threads;
      EXPECT_EQ(V(st->tree.parent.begin(), st->tree.parent.end()), V(first->tree.parent.begin(), first->tree.parent.end()));
      EXPECT_EQ(V(st->col_counts.begin(), st->col_counts.end()), V(first->col_counts.begin(), first->col_counts.end()));
    }
  }
}

// Weighted counts: a node standing for w columns counts w rows, exactly as
// the columns it stands for would.
TEST(PermutedTreeCounts, WeightsCountTheRowsNodesStandFor) {
  const sparse::CscPattern g = random_graph(70, 120, 4, true);
  V w(g.n);
  std::mt19937 rng(8);
  for (auto& x : w) x = 1 + rng() % 4;
  // The expanded pattern: node v becomes w[v] columns joined to each other
  // and to every column of its neighbours.
  V start(g.n + 1, 0);
  for (std::size_t v = 0; v < g.n; ++v) start[v + 1] = start[v] + w[v];
  std::vector<std::pair<std::size_t, std::size_t>> e;
  for (std::size_t v = 0; v < g.n; ++v)
    for (std::size_t q = g.col_ptr[v]; q < g.col_ptr[v + 1]; ++q)
      for (std::size_t a = start[v]; a < start[v + 1]; ++a)
        for (std::size_t b = start[g.row_idx[q]]; b < start[g.row_idx[q] + 1]; ++b)
          if (a != b) e.emplace_back(a, b);
  const sparse::CscPattern full = symmetric_of(start[g.n], e, true);
  V identity(full.n);
  std::iota(identity.begin(), identity.end(), 0);
  const Reference r = by_sets(full, identity);
  const auto [parent, counts] = walk_own_numbering(g, [&](std::size_t v) { return w[v]; });
  for (std::size_t v = 0; v < g.n; ++v) {
    const std::size_t last = start[v + 1] - 1;
    EXPECT_EQ(counts[v], r.counts[start[v]]) << v;
    EXPECT_EQ(parent[v] == kRoot ? kRoot : start[parent[v]], r.parent[last]) << v;
  }
}

}  // namespace
}  // namespace tovik
