// The exact L and U structure against a brute-force block symbolic LU of the
// row-matched, permuted matrix.

#include "numeric/lu/structure.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../../../bench/mtx.hpp"
#include "helpers.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "symbolic/race.hpp"

namespace {

using namespace tovik;
using namespace lu_test;
using numeric::SolverSettings;
using numeric::Threads;
using numeric::lu::LuStructure;
using numeric::lu::LuSymbolic;

// Checks the analysis' structure against the brute force: the matrix entries
// placed at (iperm[row_map[r]], iperm[j]), blocks = the supernode ranges.
template <class T>
void expect_exact(const LuSymbolic& lu, const GeneralCsc<T>& a, const std::string& what) {
  ASSERT_TRUE(lu.analysis.inner) << what;
  const auto& sym = lu.analysis.inner->symbolic;
  const std::size_t n = a.n;
  const auto map = lu.row_map();
  std::vector<std::vector<bool>> m(n, std::vector<bool>(n, false));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::size_t r = map ? (*map)[a.row_idx[k]] : a.row_idx[k];
      m[sym.iperm[r]][sym.iperm[j]] = true;
    }
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (const auto& s : sym.supernodes) blocks.emplace_back(s.first_col, s.first_col + s.ncols);
  const BlockLu ref = brute_block_lu(n, std::move(m), blocks);

  const LuStructure& st = lu.structure;
  ASSERT_EQ(st.nsuper(), sym.supernodes.size()) << what;
  ASSERT_EQ(st.l_ptr.size(), st.nsuper() + 1);
  ASSERT_EQ(st.u_ptr.size(), st.nsuper() + 1);
  EXPECT_EQ(st.l_ptr.back(), st.l_rows.size());
  EXPECT_EQ(st.u_ptr.back(), st.u_cols.size());
  const auto below = st.off_block_rows(sym);
  const auto right = st.off_block_cols(sym);
  for (std::size_t s = 0; s < st.nsuper(); ++s) {
    const auto [f, e] = blocks[s];
    const auto l = st.l_list(s), u = st.u_list(s);
    ASSERT_GE(l.size(), e - f);
    ASSERT_GE(u.size(), e - f);
    for (std::size_t c = f; c < e; ++c) {
      EXPECT_EQ(l[c - f], c);
      EXPECT_EQ(u[c - f], c);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(l.begin() + (e - f), l.end()), ref.l[s]) << what << " L of " << s;
    EXPECT_EQ(std::vector<std::uint32_t>(u.begin() + (e - f), u.end()), ref.u[s]) << what << " U of " << s;
    EXPECT_EQ(below[s], ref.l[s].size());
    EXPECT_EQ(right[s], ref.u[s].size());
    // The exact lists lie inside the symmetric row structure of the schedule.
    const auto sched = lu.analysis.ll_schedule()->rows(s);
    for (auto x : l) EXPECT_TRUE(std::binary_search(sched.begin(), sched.end(), x));
    for (auto x : u) EXPECT_TRUE(std::binary_search(sched.begin(), sched.end(), x));
  }
}

template <class T>
class StructureTest : public ::testing::Test {};
TYPED_TEST_SUITE(StructureTest, ScalarTypes);

// Random unsymmetric matrices, with zero diagonals (matching runs) and with
// full diagonals (no matching), several orderings and amalgamations.
TYPED_TEST(StructureTest, RandomMatchesBruteForce) {
  using T = TypeParam;
  std::mt19937_64 rng(5);
  int with_matching = 0, without = 0;
  for (int trial = 0; trial < 24; ++trial) {
    const std::size_t n = 2 + (trial * 13) % 45;
    const double p = trial % 4 == 0 ? 0.3 : 0.06;
    const double pdiag = trial % 2 == 0 ? 1.0 : 0.5;
    const auto a = from_columns<T>(random_columns(n, p, pdiag, true, rng));
    SolverSettings s;
    s.order.ordering = std::array{OrderingMethod::Auto, OrderingMethod::Amd,
                                  OrderingMethod::Rcm}[trial % 3];
    if (trial % 5 == 1) s.relax = numeric::settings::Relax{8, 4};
    auto lu = LuSymbolic::analyze(a, s);
    ASSERT_TRUE(lu) << lu.error().to_string();
    (lu->matching ? with_matching : without)++;
    // The hidden permutation lets MC64 match all columns.
    if (pdiag < 1.0) {
      EXPECT_TRUE(lu->matching.has_value()) << trial;
    }
    expect_exact(*lu, a, "trial " + std::to_string(trial));
  }
  EXPECT_GT(with_matching, 0);
  EXPECT_GT(without, 0);
}

// A diagonal matrix, with or without a (row-permuting) matching: only the
// own columns are listed.
TEST(Structure, DiagonalListsOwnColumnsOnly) {
  const auto d = from_columns<double>({{{0, 1.0}}, {{1, 2.0}}, {{2, 3.0}}, {{3, 4.0}}});
  const auto p = from_columns<double>({{{3, 1.0}}, {{0, 2.0}}, {{1, 3.0}}, {{2, 4.0}}});
  for (const auto* a : {&d, &p}) {
    auto lu = LuSymbolic::analyze(*a, SolverSettings{});
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->matching.has_value(), a == &p);
    const auto& sn = lu->analysis.inner->symbolic.supernodes;
    for (std::size_t s = 0; s < sn.size(); ++s) {
      EXPECT_EQ(lu->structure.l_list(s).size(), sn[s].ncols);
      EXPECT_EQ(lu->structure.u_list(s).size(), sn[s].ncols);
    }
    expect_exact(*lu, *a, "diagonal");
  }
}

// The two shared unsymmetric matrices with zero diagonals: matched, and the
// structure exact.
TEST(Structure, SharedMatrices) {
  const std::string dir = matrices_dir();
  for (const char* name : {"west0479.mtx", "mahindas.mtx"}) {
    const auto csc = bench::to_csc(bench::read_mtx(dir + "/" + name));
    GeneralCsc<double> a;
    a.n = static_cast<std::size_t>(csc.n);
    a.col_ptr.assign(csc.col_ptr.begin(), csc.col_ptr.end());
    a.row_idx.assign(csc.row_idx.begin(), csc.row_idx.end());
    a.values.assign(csc.re.begin(), csc.re.end());
    ASSERT_TRUE(a.validate());
    EXPECT_TRUE(numeric::lu::diagonal_needs_matching(a, 1e-10)) << name;
    auto lu = LuSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(lu) << lu.error().to_string();
    ASSERT_TRUE(lu->matching.has_value()) << name;
    // Every matched entry lands on the diagonal of the row-matched matrix.
    const auto map = *lu->row_map();
    for (std::size_t j = 0; j < a.n; ++j) {
      const std::size_t r = lu->matching->perm[j];
      EXPECT_EQ(map[r], j);
      EXPECT_TRUE(std::binary_search(a.row_idx.begin() + a.col_ptr[j], a.row_idx.begin() + a.col_ptr[j + 1], r));
    }
    expect_exact(*lu, a, name);
  }
}

TEST(Structure, ZeroSupernodesIsEmpty) {
  symbolic::SymbolicFactorization sym;
  numeric::supernodal::LlSchedule sched;
  sched.structure_ptr = {0};
  sched.update_ptr = {0};
  const std::size_t zero[1] = {0};
  EXPECT_EQ(LuStructure::build(zero, {}, std::nullopt, sym, sched), LuStructure::empty());
  const auto e = LuStructure::empty();
  EXPECT_EQ(e.l_ptr, (Vec<std::size_t>{0}));
  EXPECT_EQ(e.u_ptr, (Vec<std::size_t>{0}));
  EXPECT_TRUE(e.l_rows.empty());
  EXPECT_TRUE(e.u_cols.empty());
}

// A hand-made case on the identity order: supernodes {0}, {1, 2}, {3}.
// Entry (3, 0) goes to L of {0}; (0, 3) to U of {0}; (1, 2) lies inside the
// block of {1, 2}; (0, 2) puts column 2 into U of {0}, which makes {0} update
// {1, 2}: its L row 3 reaches L of {1, 2}.
TEST(Structure, HandCase) {
  symbolic::SymbolicFactorization sym;
  sym.n = 4;
  sym.perm = {0, 1, 2, 3};
  sym.iperm = {0, 1, 2, 3};
  sym.supernodes.resize(3);
  sym.supernodes[0] = {{}, 0, 1, 3};
  sym.supernodes[1] = {{0}, 1, 2, 3};
  sym.supernodes[2] = {{1}, 3, 1, 1};
  // Symmetric pattern of the entries below (lower and upper).
  const auto sympat =
      from_columns<double>({{{0, 1}, {2, 1}, {3, 1}}, {{1, 1}, {2, 1}}, {{0, 1}, {1, 1}, {2, 1}}, {{0, 1}, {3, 1}}});
  sym.pattern.n = 4;
  sym.pattern.col_ptr = sympat.col_ptr;
  sym.pattern.row_idx = sympat.row_idx;
  const auto sched = numeric::supernodal::LlSchedule::build(sym);
  const auto a = from_columns<double>({{{0, 1}, {3, 1}}, {{1, 1}}, {{0, 1}, {1, 1}, {2, 1}}, {{0, 1}, {3, 1}}});
  const auto st = LuStructure::build(a.col_ptr, a.row_idx, std::nullopt, sym, sched);
  EXPECT_EQ(st.l_ptr, (Vec<std::size_t>{0, 2, 5, 6}));
  EXPECT_EQ(st.l_rows, (Vec<std::uint32_t>{0, 3, 1, 2, 3, 3}));
  EXPECT_EQ(st.u_ptr, (Vec<std::size_t>{0, 3, 5, 6}));
  EXPECT_EQ(st.u_cols, (Vec<std::uint32_t>{0, 2, 3, 1, 2, 3}));
  // With a row map that swaps rows 0 and 3: (3, 0) and (0, 3) move into
  // diagonal blocks, (0, 0) becomes (3, 0), (0, 2) becomes (3, 2) (L of {1, 2})
  // and (3, 3) becomes (0, 3); {0} no longer reaches the columns of {1, 2}.
  const std::size_t map[4] = {3, 1, 2, 0};
  const auto sm = LuStructure::build(a.col_ptr, a.row_idx, std::span<const std::size_t>(map), sym, sched);
  EXPECT_EQ(sm.l_ptr, (Vec<std::size_t>{0, 2, 5, 6}));
  EXPECT_EQ(sm.l_rows, (Vec<std::uint32_t>{0, 3, 1, 2, 3, 3}));
  EXPECT_EQ(sm.u_ptr, (Vec<std::size_t>{0, 2, 4, 5}));
  EXPECT_EQ(sm.u_cols, (Vec<std::uint32_t>{0, 3, 1, 2, 3}));
  // An analysis' own build: the same under settings that do not stop, none
  // once their interrupt flag is set.
  SolverSettings going;
  const auto kept = LuStructure::build_unless_stopped(a.col_ptr, a.row_idx, std::nullopt, sym, sched, going);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, st);
  going.interrupt = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(LuStructure::build_unless_stopped(a.col_ptr, a.row_idx, std::nullopt, sym, sched, going));
  // Broken contracts are internal failures.
  const std::size_t short_map[2] = {0, 1};
  EXPECT_THROW(LuStructure::build(a.col_ptr, a.row_idx, std::span<const std::size_t>(short_map), sym, sched),
               tovik::InternalFailure);
}

}  // namespace
