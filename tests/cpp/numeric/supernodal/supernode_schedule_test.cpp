#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering/postorder.hpp"
#include "parallel/pool.hpp"
#include "symbolic/brute_force.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/supernode.hpp"

namespace tovik {
namespace {

using numeric::supernodal::LlSchedule;
using ordering::EliminationTree;
using symbolic::Supernode;
using symbolic::SupernodeSettings;
using V = std::vector<std::size_t>;
constexpr std::size_t kNone = EliminationTree::none;

template <class C>
V vec(const C& c) {
  return V(c.begin(), c.end());
}

// A pattern renumbered by a size-sorted postorder of its tree, with the tree
// and counts in that numbering.
struct Postordered {
  sparse::CscPattern pattern;
  EliminationTree tree;
  Vec<std::size_t> counts;
};

Postordered postordered(const sparse::CscPattern& a) {
  auto t0 = EliminationTree::from_pattern(a);
  auto [post, ipost] = ordering::postorder(t0);
  Postordered r;
  r.pattern = testing::permuted(a, vec(post));
  r.tree = EliminationTree::from_pattern(r.pattern);
  r.counts = symbolic::column_counts_gnp(r.pattern, r.tree);
  return r;
}

EliminationTree tree_of(const V& parent) {
  EliminationTree t;
  t.n = parent.size();
  t.parent.assign(parent.begin(), parent.end());
  return t;
}

SupernodeSettings plain(std::size_t nemin, AmalgamationStrategy s = AmalgamationStrategy::Adjacency) {
  SupernodeSettings ss;
  ss.nemin = nemin;
  ss.amalgamation = s;
  return ss;
}

TEST(Supernodes, FixedShapes) {
  // Tridiagonal of 10 columns: one supernode once small nodes merge.
  std::vector<std::vector<std::size_t>> tri(10);
  for (std::size_t j = 0; j < 10; ++j) {
    if (j > 0) tri[j].push_back(j - 1);
    tri[j].push_back(j);
    if (j + 1 < 10) tri[j].push_back(j + 1);
  }
  auto a = testing::from_columns(tri);
  auto t = EliminationTree::from_pattern(a);
  auto cc = symbolic::column_counts_gnp(a, t);
  auto f = symbolic::find_fundamental_supernodes(t, cc);
  EXPECT_EQ(f.starts.size(), 9u);
  EXPECT_EQ(f.sizes.back(), 2u);
  auto sn = symbolic::find_supernodes(t, cc, plain(16));
  ASSERT_EQ(sn.size(), 1u);
  EXPECT_EQ(sn[0].ncols, 10u);
  EXPECT_EQ(sn[0].nrows, 10u);
  // nemin 1: only a nested single-column parent absorbs its child; on a
  // path no parent is nested, so the fundamental supernodes stay.
  auto sn1 = symbolic::find_supernodes(t, cc, plain(1));
  ASSERT_EQ(sn1.size(), 9u);

  // Diagonal: nothing merges.
  std::vector<std::vector<std::size_t>> diag(5);
  for (std::size_t j = 0; j < 5; ++j) diag[j] = {j};
  auto d = testing::from_columns(diag);
  auto td = EliminationTree::from_pattern(d);
  auto ccd = symbolic::column_counts_gnp(d, td);
  auto snd = symbolic::find_supernodes(td, ccd, plain(16));
  ASSERT_EQ(snd.size(), 5u);
  for (auto& s : snd) {
    EXPECT_EQ(s.ncols, 1u);
    EXPECT_EQ(s.nrows, 1u);
    EXPECT_TRUE(s.children.empty());
  }
  EXPECT_EQ(symbolic::pick_amalgamation_strategy(td, 0.05), AmalgamationStrategy::Adjacency);

  // Full pattern: one fundamental supernode.
  std::vector<std::vector<std::size_t>> full(7, V{0, 1, 2, 3, 4, 5, 6});
  auto fp = testing::from_columns(full);
  auto tf = EliminationTree::from_pattern(fp);
  auto ccf = symbolic::column_counts_gnp(fp, tf);
  auto snf = symbolic::find_supernodes(tf, ccf, plain(1));
  ASSERT_EQ(snf.size(), 1u);
  EXPECT_EQ(snf[0].nrows, 7u);

  // n = 0.
  EliminationTree empty;
  EXPECT_TRUE(symbolic::find_supernodes(empty, {}, plain(16)).empty());
  EXPECT_TRUE(symbolic::predict_merges(empty, {}, plain(16)).empty());
  EXPECT_EQ(symbolic::pick_amalgamation_strategy(empty, 0.05), AmalgamationStrategy::Adjacency);
}

TEST(Supernodes, StrategyPick) {
  EliminationTree path;
  path.n = 5;
  path.parent.assign({1, 2, 3, 4, kNone});
  EXPECT_EQ(symbolic::pick_amalgamation_strategy(path, 0.05), AmalgamationStrategy::Adjacency);
  EXPECT_EQ(symbolic::pick_amalgamation_strategy(path, 0.0), AmalgamationStrategy::Renumber);
  EliminationTree star;
  star.n = 4;
  star.parent.assign({3, 3, 3, kNone});
  EXPECT_EQ(symbolic::pick_amalgamation_strategy(star, 1.0), AmalgamationStrategy::Renumber);
}

TEST(Supernodes, RootCapRefusesWideRootMerges) {
  // A path of 2000 columns: the root cap min(2048, 2000 * 0.05) = 100 stops
  // the root from swallowing the whole chain.
  const std::size_t n = 2000;
  EliminationTree t;
  t.n = n;
  t.parent.resize(n);
  Vec<std::size_t> cc(n);
  for (std::size_t j = 0; j < n; ++j) {
    t.parent[j] = j + 1 < n ? j + 1 : kNone;
    cc[j] = j + 1 < n ? 2 : 1;
  }
  auto sn = symbolic::find_supernodes(t, cc, plain(1000));
  ASSERT_FALSE(sn.empty());
  EXPECT_EQ(sn.back().ncols, 2u);
  SupernodeSettings uncapped = plain(1000);
  uncapped.root_cap_min_n = n + 1;
  auto su = symbolic::find_supernodes(t, cc, uncapped);
  ASSERT_EQ(su.size(), 2u);
  EXPECT_EQ(su.back().ncols, 1000u);
}

struct AmalgamationCase {
  const char* name;
  V parent;  // postordered tree
  V counts;
  std::size_t nemin;
  std::optional<std::pair<std::size_t, std::size_t>> relax;  // (max_width, max_extra_rows)
  AmalgamationStrategy strategy;
  V first_cols, ncols, nrows;  // expected supernodes
};

// Merge decisions worked out by hand: a path of 8 columns and a short path
// whose first column carries extra rows.
TEST(Supernodes, AmalgamationRules) {
  const V path8{1, 2, 3, 4, 5, 6, 7, kNone}, cc8{2, 2, 2, 2, 2, 2, 2, 1};
  const V path4{1, 2, 3, kNone}, cc4{5, 2, 2, 1};
  using Relax = std::pair<std::size_t, std::size_t>;
  const AmalgamationCase cases[] = {
      // Relaxed, descending: the top pair grows to the width limit 4, then
      // columns 0..3 gather under column 3.
      {"path relaxed", path8, cc8, 1, Relax{4, 0}, AmalgamationStrategy::Adjacency, {0, 4}, {4, 4}, {5, 4}},
      // Without relaxation and nemin 1 nothing is nested on a path.
      {"path plain",
       path8,
       cc8,
       1,
       std::nullopt,
       AmalgamationStrategy::Adjacency,
       {0, 1, 2, 3, 4, 5, 6},
       {1, 1, 1, 1, 1, 1, 2},
       {2, 2, 2, 2, 2, 2, 2}},
      // Small supernodes merge whatever the order.
      {"path nemin", path8, cc8, 16, std::nullopt, AmalgamationStrategy::Renumber, {0}, {8}, {8}},
      // Column 0 would add 5 - 2 - 1 = 2 extra rows to the merged {1, 2, 3}.
      {"extra rows refused", path4, cc4, 1, Relax{10, 1}, AmalgamationStrategy::Adjacency, {0, 1}, {1, 3}, {5, 3}},
      // The front height grows by the merged width only (3 + 1), not by the
      // extra rows the merge admits.
      {"extra rows allowed", path4, cc4, 1, Relax{10, 2}, AmalgamationStrategy::Adjacency, {0}, {4}, {4}},
      // {1} cannot join {2, 3} (width 3 > 2), so column 0 joins column 1.
      {"width refused", path4, cc4, 1, Relax{2, 9}, AmalgamationStrategy::Adjacency, {0, 2}, {2, 2}, {3, 2}},
  };
  for (const auto& c : cases) {
    auto t = tree_of(c.parent);
    SupernodeSettings ss = plain(c.nemin, c.strategy);
    ss.relax = c.relax;
    ss.relax_min_n = 0;
    auto sn = symbolic::find_supernodes(t, c.counts, ss);
    V first, ncols, nrows;
    for (const auto& s : sn) {
      first.push_back(s.first_col);
      ncols.push_back(s.ncols);
      nrows.push_back(s.nrows);
    }
    EXPECT_EQ(first, c.first_cols) << c.name;
    EXPECT_EQ(ncols, c.ncols) << c.name;
    EXPECT_EQ(nrows, c.nrows) << c.name;
    for (std::size_t k = 0; k + 1 < sn.size(); ++k) EXPECT_EQ(vec(sn[k + 1].children), (V{k})) << c.name;
    // Relaxation is off below relax_min_n.
    if (c.relax) {
      ss.relax_min_n = c.parent.size() + 1;
      auto gated = symbolic::find_supernodes(t, c.counts, ss);
      ss.relax.reset();
      auto off = symbolic::find_supernodes(t, c.counts, ss);
      ASSERT_EQ(gated.size(), off.size()) << c.name;
      for (std::size_t k = 0; k < off.size(); ++k) EXPECT_EQ(gated[k].first_col, off[k].first_col) << c.name;
    }
  }
}

TEST(Supernodes, PredictMerges) {
  // Node 4 has the children 2 (above the fundamental chain {0, 1}) and 3.
  auto t = tree_of({1, 2, 4, 4, kNone});
  const V cc{3, 2, 2, 2, 1};
  auto f = symbolic::find_fundamental_supernodes(t, cc);
  EXPECT_EQ(vec(f.starts), (V{0, 2, 3, 4}));
  EXPECT_EQ(vec(f.sizes), (V{2, 1, 1, 1}));
  EXPECT_EQ(vec(f.parent), (V{1, 3, 3, kNone}));
  struct Case {
    std::size_t nemin;
    std::vector<unsigned char> flags;
  } cases[] = {{1, {0, 0, 1, 1, 0}}, {2, {0, 0, 1, 1, 0}}, {3, {1, 1, 1, 1, 0}}};
  for (const auto& c : cases) EXPECT_EQ(vec(symbolic::predict_merges(t, cc, plain(c.nemin))), vec(c.flags)) << c.nemin;
}

TEST(Supernodes, SupernodeParents) {
  Vec<Supernode> sn(4);
  sn[2].children = {0, 1};
  sn[3].children = {2};
  bool all[] = {true, true, true, true};
  bool roots[] = {false, false, false, true};
  EXPECT_EQ(vec(symbolic::supernode_parents(sn, all)), (V{2, 2, 3, kNone}));
  EXPECT_EQ(vec(symbolic::supernode_parents(sn, roots)), (V{kNone}));
  bool skip_two[] = {true, true, false, true};
  EXPECT_EQ(vec(symbolic::supernode_parents(sn, skip_two)), (V{2, 2, kNone}));
  bool short_sel[] = {true};
  EXPECT_THROW(symbolic::supernode_parents(sn, short_sel), tovik::InternalFailure);
}

// Every array of two schedules equal.
void expect_same_schedule(const LlSchedule& a, const LlSchedule& b) {
  EXPECT_EQ(vec(a.structure_ptr), vec(b.structure_ptr));
  EXPECT_EQ(vec(a.structure_rows), vec(b.structure_rows));
  EXPECT_EQ(vec(a.update_ptr), vec(b.update_ptr));
  EXPECT_EQ(vec(a.updaters), vec(b.updaters));
  EXPECT_EQ(vec(a.update_first), vec(b.update_first));
  EXPECT_EQ(vec(a.update_end), vec(b.update_end));
  EXPECT_EQ(vec(a.parent), vec(b.parent));
  EXPECT_EQ(vec(a.leaves), vec(b.leaves));
}

struct PartitionCase {
  std::size_t n;
  double p;
  unsigned seed;
  std::size_t nemin;
  bool relax;
  AmalgamationStrategy strategy;
};

// Supernodes partition the columns; every column's factor structure lies
// inside its supernode's row structure, which is exactly the union of its
// columns' structures; the update lists and forest match the structures.
TEST(Supernodes, PartitionAndScheduleMatchBruteForce) {
  const PartitionCase cases[] = {
      {60, 0.05, 1, 1, false, AmalgamationStrategy::Adjacency},
      {60, 0.05, 1, 16, false, AmalgamationStrategy::Adjacency},
      {80, 0.03, 2, 4, false, AmalgamationStrategy::Renumber},
      {80, 0.03, 3, 4, true, AmalgamationStrategy::Renumber},
      {50, 0.15, 4, 1, false, AmalgamationStrategy::Adjacency},
      {70, 0.02, 5, 8, true, AmalgamationStrategy::Adjacency},
      {1, 0.5, 6, 16, false, AmalgamationStrategy::Adjacency},
  };
  for (const auto& c : cases) {
    auto po = postordered(testing::random_symmetric(c.n, c.p, c.seed));
    testing::BruteFactor l(po.pattern);
    SupernodeSettings ss = plain(c.nemin, c.strategy);
    if (c.relax) {
      ss.relax = std::pair<std::size_t, std::size_t>{12, 6};
      ss.relax_min_n = 0;
    }
    auto sn = symbolic::find_supernodes(po.tree, po.counts, ss);
    ASSERT_NO_THROW(symbolic::check_supernodes(sn, c.n, "test"));
    auto sched = LlSchedule::build(c.n, sn, po.pattern);
    ASSERT_EQ(sched.nsuper(), sn.size());
    // The analysis's own pattern skips the check and builds the same schedule.
    const auto trusted = LlSchedule::build(c.n, sn, po.pattern, LlSchedule::PatternSource::Analysis);
    expect_same_schedule(trusted, sched);
    V owner(c.n);
    for (std::size_t s = 0; s < sn.size(); ++s)
      for (std::size_t j = sn[s].first_col; j < sn[s].first_col + sn[s].ncols; ++j) owner[j] = s;
    for (std::size_t s = 0; s < sn.size(); ++s) {
      const std::size_t end = sn[s].first_col + sn[s].ncols;
      std::set<std::size_t> expect;
      for (std::size_t j = sn[s].first_col; j < end; ++j)
        for (std::size_t i = end; i < c.n; ++i)
          if (l.l[j][i]) expect.insert(i);
      auto rows = sched.rows(s);
      ASSERT_GE(rows.size(), sn[s].ncols);
      for (std::size_t k = 0; k < sn[s].ncols; ++k) EXPECT_EQ(rows[k], sn[s].first_col + k);
      V below(rows.begin() + sn[s].ncols, rows.end());
      EXPECT_EQ(below, V(expect.begin(), expect.end())) << "supernode " << s;
      EXPECT_GE(sn[s].nrows, sn[s].ncols);
      if (c.nemin == 1 && !c.relax) {
        EXPECT_EQ(sn[s].nrows, rows.size());
      }
      // Children: supernodes whose last column's tree parent lies in s.
      V kids;
      for (std::size_t t = 0; t < s; ++t) {
        std::size_t last = sn[t].first_col + sn[t].ncols - 1;
        if (po.tree.has_parent(last) && owner[po.tree.parent[last]] == s) {
          kids.push_back(t);
        }
      }
      EXPECT_EQ(vec(sn[s].children), kids);
      for (std::size_t k : kids) EXPECT_EQ(sched.parent[k], s);
    }
    // Updaters of t: exactly the earlier supernodes with a row in t's columns.
    for (std::size_t t = 0; t < sn.size(); ++t) {
      V expect;
      for (std::size_t d = 0; d < t; ++d) {
        auto rows = sched.rows(d).subspan(sn[d].ncols);
        bool hits = false;
        for (auto r : rows) hits |= owner[r] == t;
        if (hits) expect.push_back(d);
      }
      EXPECT_EQ(vec(sched.updaters_of(t)), expect);
    }
    // Leaves are the childless supernodes, each once.
    V leaves = vec(sched.leaves);
    std::sort(leaves.begin(), leaves.end());
    V childless;
    for (std::size_t s = 0; s < sn.size(); ++s)
      if (sn[s].children.empty()) childless.push_back(s);
    EXPECT_EQ(leaves, childless);
  }
}

// A wide front whose rows come from several columns: the same sorted row
// list whether the pattern's columns hold their rows ascending or not.
// A front of one column (a single run of rows) and one of several columns
// (runs to merge), their rows far apart.
class WideFront : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WideFront, FromSortedOrUnsortedColumns) {
  const std::size_t n = 2000, w = GetParam();
  const std::size_t per_column = w == 1 ? 24 : 12;
  std::vector<std::vector<std::size_t>> cols(n);
  std::vector<std::size_t> expected;
  for (std::size_t j = 0; j < w; ++j) {
    for (std::size_t c = 0; c < w; ++c) cols[j].push_back(c);
    for (std::size_t k = 1; k <= per_column; ++k) cols[j].push_back(w + (k * 157 + j * 41) % (n - w));
    std::sort(cols[j].begin(), cols[j].end());
    cols[j].erase(std::unique(cols[j].begin(), cols[j].end()), cols[j].end());
    for (std::size_t r : cols[j])
      if (r >= w) expected.push_back(r);
  }
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  ASSERT_GT(expected.size(), 20u);
  for (std::size_t j = w; j < n; ++j) cols[j] = {j};
  Vec<Supernode> sn(n - w + 1);
  sn[0] = {{}, 0, w, w + expected.size()};
  for (std::size_t j = w; j < n; ++j) sn[j - w + 1] = {{}, j, 1, 1};
  V want;
  for (std::size_t c = 0; c < w; ++c) want.push_back(c);
  want.insert(want.end(), expected.begin(), expected.end());
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    auto shuffled = cols;
    if (reversed)
      for (std::size_t j = 0; j < w; ++j) std::reverse(shuffled[j].begin(), shuffled[j].end());
    auto pattern = testing::from_columns(shuffled);
    auto s = LlSchedule::build(n, sn, pattern);
    const auto rows = s.rows(0);
    EXPECT_EQ(V(rows.begin(), rows.end()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Schedule, WideFront, ::testing::Values(std::size_t{1}, std::size_t{4}));

TEST(Schedule, FixedShapes) {
  auto tri = testing::from_columns({{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}});
  Vec<Supernode> sn(3);
  sn[0] = {{}, 0, 1, 2};
  sn[1] = {{0}, 1, 1, 2};
  sn[2] = {{1}, 2, 2, 2};
  auto s = LlSchedule::build(4, sn, tri);
  EXPECT_EQ(vec(s.structure_ptr), (V{0, 2, 4, 6}));
  EXPECT_EQ(vec(s.structure_rows), (V{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(vec(s.update_ptr), (V{0, 0, 1, 2}));
  EXPECT_EQ(vec(s.updaters), (V{0, 1}));
  EXPECT_EQ(vec(s.parent), (V{1, 2, kNone}));
  EXPECT_EQ(vec(s.leaves), (V{0}));
  auto [ref, off] = numeric::supernodal::emit_refcount_offsets(sn, s);
  EXPECT_EQ(vec(ref), (V{1, 1, 0}));
  EXPECT_EQ(vec(off), (V{0, 1, 2}));

  // Diagonal: n singletons, leaves in descending order.
  auto d = testing::from_columns({{0}, {1}, {2}});
  Vec<Supernode> sd(3);
  for (std::size_t j = 0; j < 3; ++j) sd[j] = {{}, j, 1, 1};
  auto sdiag = LlSchedule::build(3, sd, d);
  EXPECT_EQ(vec(sdiag.structure_rows), (V{0, 1, 2}));
  EXPECT_TRUE(sdiag.updaters.empty());
  EXPECT_EQ(vec(sdiag.leaves), (V{2, 1, 0}));

  // No supernodes.
  auto e = testing::from_columns({});
  auto se = LlSchedule::build(0, {}, e);
  EXPECT_EQ(vec(se.structure_ptr), (V{0}));
  EXPECT_EQ(vec(se.update_ptr), (V{0}));
  auto [r0, o0] = numeric::supernodal::emit_refcount_offsets(std::span<const Supernode>{}, se);
  EXPECT_TRUE(r0.empty() && o0.empty());
}

// The lower triangle of a 5-point (2D) or 7-point (3D) grid Laplacian on a
// k^dims grid, as (col_ptr, row_idx).
std::pair<V, V> grid_lower(std::size_t dims, std::size_t k) {
  const std::size_t n = dims == 2 ? k * k : k * k * k;
  V cp{0}, ri;
  for (std::size_t j = 0; j < n; ++j) {
    ri.push_back(j);
    for (std::size_t step = 1, d = 0; d < dims; ++d, step *= k)
      if ((j / step) % k + 1 < k) ri.push_back(j + step);
    cp.push_back(ri.size());
  }
  return {cp, ri};
}

// Irregular: a band of width 3 plus random long-range entries.
std::pair<V, V> irregular_lower(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<std::set<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < std::min(n, j + 3); ++i) cols[j].insert(i);
    for (int e = 0; e < 2; ++e) {
      const std::size_t a = pick(rng), b = pick(rng);
      cols[std::min(a, b)].insert(std::max(a, b));
    }
  }
  V cp{0}, ri;
  for (const auto& c : cols) {
    ri.insert(ri.end(), c.begin(), c.end());
    cp.push_back(ri.size());
  }
  return {cp, ri};
}

// Row lists and update lists made from their definitions, one supernode at
// a time: the below rows are the own columns' pattern rows and the
// children's below rows past the supernode's columns; an updater's run in a target is
// its below rows inside the target's columns.
void expect_matches_definition(std::size_t n, std::span<const Supernode> sn, const symbolic::PatternRef& pattern,
                               const LlSchedule& s) {
  const std::size_t ns = sn.size();
  ASSERT_EQ(s.nsuper(), ns);
  std::vector<V> below(ns);
  V owner(n);
  for (std::size_t k = 0; k < ns; ++k) {
    const std::size_t first = sn[k].first_col, end = first + sn[k].ncols;
    std::set<std::size_t> rows;
    for (std::size_t j = first; j < end; ++j) {
      owner[j] = k;
      for (std::size_t r : pattern.column(j))
        if (r >= end) rows.insert(r);
    }
    for (std::size_t c : sn[k].children)
      for (std::size_t r : below[c])
        if (r >= end) rows.insert(r);
    below[k].assign(rows.begin(), rows.end());
    V want(sn[k].ncols);
    std::iota(want.begin(), want.end(), first);
    want.insert(want.end(), rows.begin(), rows.end());
    ASSERT_EQ(vec(s.rows(k)), want) << "supernode " << k;
  }
  std::vector<V> updaters(ns), firsts(ns), ends(ns);
  for (std::size_t d = 0; d < ns; ++d)
    for (std::size_t i = 0; i < below[d].size(); ++i) {
      const std::size_t t = owner[below[d][i]];
      if (updaters[t].empty() || updaters[t].back() != d) {
        updaters[t].push_back(d);
        firsts[t].push_back(i);
        ends[t].push_back(i);
      }
      ++ends[t].back();
    }
  for (std::size_t t = 0; t < ns; ++t) {
    ASSERT_EQ(vec(s.updaters_of(t)), updaters[t]) << "target " << t;
    EXPECT_EQ(vec(s.update_first_of(t)), firsts[t]) << "target " << t;
    EXPECT_EQ(vec(s.update_end_of(t)), ends[t]) << "target " << t;
  }
}

struct PoolCase {
  const char* name;
  std::size_t dims;  // 2 or 3 for a grid, 0 for the irregular pattern
  std::size_t size;  // grid side or order
};

class ScheduleOverPools : public ::testing::TestWithParam<PoolCase> {};

// Analyses large enough for the split build give the same schedule on one
// thread as on several, as made from the definitions; so do supernodes whose
// predicted heights are off (one too many rows, one too few).
TEST_P(ScheduleOverPools, SameAsOneThread) {
  const PoolCase c = GetParam();
  const auto [cp, ri] = c.dims == 0 ? irregular_lower(c.size, 7) : grid_lower(c.dims, c.size);
  const std::size_t n = cp.size() - 1;
  auto analysis = numeric::supernodal::analyze_with(n, cp, ri, numeric::SolverSettings{});
  ASSERT_TRUE(analysis.has_value());
  const symbolic::SymbolicFactorization& sym = analysis->inner->symbolic;
  ASSERT_GT(sym.supernodes.size(), 100u);
  Vec<Supernode> over(sym.supernodes), under(sym.supernodes);
  over[over.size() / 2].nrows += 1;
  for (auto& node : under)
    if (node.nrows > node.ncols) {
      node.nrows -= 1;
      break;
    }
  const Vec<Supernode>* const lists[] = {&sym.supernodes, &over, &under};
  for (const Vec<Supernode>* sn : lists) {
    auto in = [&](std::size_t threads, LlSchedule::PatternSource source) {
      auto pool = parallel::Pool::create(threads);
      EXPECT_TRUE(pool.has_value());
      LlSchedule s;
      (*pool)->execute([&] { s = LlSchedule::build(n, *sn, sym.pattern, source); });
      return s;
    };
    const LlSchedule one = in(1, LlSchedule::PatternSource::Caller);
    expect_matches_definition(n, *sn, sym.pattern, one);
    for (std::size_t threads : {2, 3, 4}) {
      SCOPED_TRACE(threads);
      expect_same_schedule(in(threads, LlSchedule::PatternSource::Caller), one);
      expect_same_schedule(in(threads, LlSchedule::PatternSource::Analysis), one);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedule, ScheduleOverPools,
                         ::testing::Values(PoolCase{"grid2d", 2, 160}, PoolCase{"grid3d", 3, 22},
                                           PoolCase{"irregular", 0, 6000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Schedule, RefusesBrokenInput) {
  auto e = testing::from_columns({});
  EXPECT_THROW(LlSchedule::build(std::size_t(1) << 32, {}, e), tovik::InternalFailure);
  auto tri = testing::from_columns({{0, 1}, {0, 1}});
  Vec<Supernode> gap(1);
  gap[0] = {{}, 0, 1, 1};
  EXPECT_THROW(LlSchedule::build(2, gap, tri), tovik::InternalFailure);
  Vec<Supernode> bad_child(2);
  bad_child[0] = {{1}, 0, 1, 1};
  bad_child[1] = {{}, 1, 1, 1};
  EXPECT_THROW(LlSchedule::build(2, bad_child, tri), tovik::InternalFailure);
  // A caller's pattern is checked: a row outside the order is refused.
  Vec<Supernode> one(1);
  one[0] = {{}, 0, 2, 2};
  auto outside = testing::from_columns({{0, 5}, {1}});
  EXPECT_THROW(LlSchedule::build(2, one, outside), tovik::InternalFailure);
}

}  // namespace
}  // namespace tovik
