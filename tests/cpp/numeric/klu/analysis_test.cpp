// The KLU analysis, its block ordering, the exact symbolic fill, the queries,
// and the memory plan against the factors a factorization really holds.

#include <gtest/gtest.h>

#include <random>
#include <tovik_ordering_core/amd.hpp>

#include "helpers.hpp"
#include "numeric/klu/solver.hpp"
#include "ordering/btf.hpp"
#include "parallel/pool.hpp"
#include "scalar_types.hpp"
#include "scaling/mc64.hpp"

namespace {

using namespace klu_test;
using tovik::Vec;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::klu::order_blocks;

Entries dense_entries(std::size_t n) {
  Entries e;
  e.n = n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) e.set(i, j, C(i == j ? 4.0 : 1.0 / double(1 + i + j), 0));
  return e;
}

TEST(KluOrder, BlockPredictionsBySize) {
  struct Case {
    std::size_t k;
    std::uint64_t fill, work, ordered;
  };
  // Dense blocks: counts k, k-1, ..., 1 once ordered; small blocks as dense.
  const Case cases[] = {{1, 1, 0, 0}, {2, 4, 2, 0}, {4, 16, 20, 10}, {5, 25, 40, 15}};
  for (const Case& c : cases) {
    const auto a = to_csc<double>(dense_entries(c.k));
    tovik::ordering::BlockTriangularForm form;
    for (std::size_t i = 0; i < c.k; ++i) form.row_perm.push_back(i), form.col_perm.push_back(i);
    form.block_ptr = {0, c.k};
    auto o = order_blocks(c.k, a.col_ptr, a.row_idx, std::move(form));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->predicted_fill, c.fill) << c.k;
    EXPECT_EQ(o->predicted_work, c.work) << c.k;
    EXPECT_EQ(o->ordered_factor_nnz, c.ordered) << c.k;
    // Rows and columns move together: matched pairs stay paired.
    EXPECT_EQ(o->row_perm, o->col_perm);
  }
}

// Structurally symmetric patterns: a grid of side m per block (five-point
// couplings), `blocks` of them side by side without coupling, then extra
// symmetric pairs (i, j), (j, i) at random. With `weak` every third diagonal
// is small beside its couplings (and every seventh is missing), so the
// weighted matching leaves the diagonal there.
Entries symmetric_pattern(std::size_t m, std::size_t blocks, std::size_t extra, bool weak, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Entries e;
  e.n = m * m * blocks;
  std::uniform_int_distribution<std::size_t> pick(0, e.n - 1);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t c = b * m * m + j * m + i;
        if (!weak || c % 7 != 3) e.set(c, c, C(weak && c % 3 == 0 ? 0.01 : 8.0, 0));
        if (i + 1 < m) e.set(c + 1, c, C(-1.0 - double(c % 5), 0)), e.set(c, c + 1, C(-1.5, 0));
        if (j + 1 < m) e.set(c + m, c, C(-2.0, 0)), e.set(c, c + m, C(-1.0 - double(c % 3), 0));
      }
  for (std::size_t t = 0; t < extra; ++t) {
    const std::size_t i = pick(rng), j = pick(rng);
    e.set(i, j, C(0.5, 0));
    e.set(j, i, C(0.25, 0));
  }
  return e;
}

// A grid with one column joined to every tenth other: a column far longer
// than the rest.
Entries hub_pattern(std::size_t m) {
  Entries e = symmetric_pattern(m, 1, 0, false, 6);
  for (std::size_t c = 10; c < e.n; c += 10) {
    e.set(c, 3, C(0.5, 0));
    e.set(3, c, C(0.25, 0));
  }
  return e;
}

// A symmetric pattern of about 13 entries per column around a dominant
// diagonal: a block of long columns.
Entries banded_pattern(std::size_t n) {
  Entries e;
  e.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    e.set(i, i, C(100.0, 0));
    for (std::size_t t = 1; t <= 6; ++t) {
      const std::size_t j = (i + 11 * t) % n;
      e.set(i, j, C(0.5, 0));
      e.set(j, i, C(-0.25, 0));
    }
  }
  return e;
}

// Told that the pattern is symmetric, the predictions take a shortcut for
// the blocks matched to themselves and give exactly what they give untold:
// one block or several, with the diagonal matched or not, with the weighted
// matching, with the search for transversals, with one block of all, with
// a long column among short ones, and with long columns throughout.
TEST(KluOrder, SymmetricPatternChangesNothing) {
  struct Case {
    const char* name;
    Entries e;
  };
  const Case cases[] = {
      {"grid with a hub", hub_pattern(20)},
      {"long columns", banded_pattern(90)},
      {"one grid", symmetric_pattern(12, 1, 0, false, 1)},
      {"three grids", symmetric_pattern(7, 3, 0, false, 2)},
      {"grids and random pairs", symmetric_pattern(9, 2, 40, false, 3)},
      {"weak diagonal", symmetric_pattern(10, 1, 0, true, 4)},
      {"weak diagonal, three grids", symmetric_pattern(6, 3, 12, true, 5)},
  };
  KluSettings search, off;
  search.matching = false;
  off.btf = false;
  std::size_t moved = 0;  // cases whose matching leaves the diagonal
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = to_csc<double>(c.e);
    for (const KluSettings& s : {KluSettings{}, search, off}) {
      auto told = KluSymbolic::predict(a, s, false, true);
      auto untold = KluSymbolic::predict(a, s, false, false);
      ASSERT_TRUE(told && untold);
      EXPECT_EQ(told->form.row_perm, untold->form.row_perm);
      EXPECT_EQ(told->form.col_perm, untold->form.col_perm);
      EXPECT_EQ(told->form.block_ptr, untold->form.block_ptr);
      EXPECT_EQ(told->form.ordered_factor_nnz, untold->form.ordered_factor_nnz);
      EXPECT_EQ(told->predicted_nnz, untold->predicted_nnz);
      EXPECT_EQ(told->predicted_work, untold->predicted_work);
      moved += told->form.row_perm != told->form.col_perm;
    }
  }
  EXPECT_GT(moved, 0u);
}

TEST(KluAnalysis, DiagonalUpperTriangularAndSwitches) {
  Entries diag, upper;
  diag.n = upper.n = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    diag.set(i, i, C(double(i + 1), 0));
    for (std::size_t j = i; j < 6; ++j) upper.set(i, j, C(1.0 + double(i == j), 0));
  }
  auto d = KluSymbolic::analyze(to_csc<double>(diag), KluSettings{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n_blocks(), 6u);
  EXPECT_EQ(d->predicted_nnz, 6u);
  EXPECT_EQ(d->predicted_work, 0u);
  EXPECT_EQ(d->max_block_size(), 1u);

  auto u = KluSymbolic::analyze(to_csc<double>(upper), KluSettings{});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->n_blocks(), 6u);
  EXPECT_EQ(u->predicted_nnz, 21u);  // 6 pivots + 15 F entries
  EXPECT_EQ(u->symbolic_fill().f_entries, 15u);
  EXPECT_EQ(u->symbolic_factor_nnz(), 21u);

  // BTF off: no transversal whatever `matching` says, one AMD-ordered block.
  KluSettings off;
  off.btf = false;
  auto o = KluSymbolic::analyze(to_csc<double>(diag), off);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->block_ptr, (Vec<std::size_t>{0, 6}));
  EXPECT_EQ(o->row_perm, o->col_perm);
  EXPECT_EQ(o->predicted_nnz, 6u);
  EXPECT_EQ(o->predicted_work, 0u);
}

TEST(KluFill, HandBuiltBlocks) {
  // One dense 2 x 2 block.
  KluSymbolic s2;
  s2.n = 2;
  s2.nnz = 4;
  s2.block_ptr = {0, 2};
  s2.col_ptr = {0, 2, 4};
  s2.row_idx = {0, 1, 0, 1};
  const auto f2 = s2.symbolic_fill_uncached();
  EXPECT_EQ(f2.l_entries, 1u);
  EXPECT_EQ(f2.u_entries, 1u);
  EXPECT_EQ(f2.flops, 3u);
  ASSERT_EQ(f2.block_replay.size(), 1u);
  EXPECT_EQ(f2.block_replay[0], (std::pair<std::uint64_t, std::size_t>(65, 2)));
  // Fill-in: column 2 reaches row 1 through L column 0.
  KluSymbolic s3;
  s3.n = 3;
  s3.nnz = 5;
  s3.block_ptr = {0, 3};
  s3.col_ptr = {0, 2, 3, 5};
  s3.row_idx = {0, 1, 1, 0, 2};
  EXPECT_EQ(s3.symbolic_factor_nnz(), 6u);
  const auto& f3 = s3.symbolic_fill();
  EXPECT_EQ(&f3, &s3.symbolic_fill());  // cached once
  EXPECT_EQ(f3.l_entries, 1u);
  EXPECT_EQ(f3.u_entries, 2u);
  EXPECT_EQ(f3.flops, 3u);
  EXPECT_EQ(f3.block_replay[0], (std::pair<std::uint64_t, std::size_t>(97, 2)));
  // Queries.
  KluSymbolic q;
  q.n = 10;
  q.block_ptr = {0, 3, 4, 10};
  EXPECT_EQ(q.max_block_size(), 6u);
  KluSettings on, off, autom;
  on.parallel = KluSettings::PARALLEL_ON;
  off.parallel = KluSettings::PARALLEL_OFF;
  q.nnz = 100000;
  EXPECT_TRUE(on.parallel && q.parallel_blocks(on));
  EXPECT_FALSE(q.parallel_blocks(off));
  EXPECT_FALSE(q.parallel_blocks(autom));  // a block above n / 2
  q.block_ptr = {0, 5, 10};
  EXPECT_TRUE(q.parallel_blocks(autom));
  q.nnz = autom.par_min_nnz - 1;
  EXPECT_FALSE(q.parallel_blocks(autom));
}

template <class T>
class KluMemory : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluMemory, ScalarTypes);

// With pivots staying on the diagonal the numeric structure is the symbolic
// one, and the plan's factor bytes are the handle's bytes plus its per-block
// allowance.
TYPED_TEST(KluMemory, PlanMatchesTheFactorsHeld) {
  using T = TypeParam;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Circuit c = circuit(120, seed, tovik::is_complex_v<T>, true);
    const auto a = to_csc<T>(c.a);
    for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON, KluSettings::PARALLEL_AUTO}) {
      KluSettings s;
      s.parallel = par;
      s.par_min_work = 50;  // give some blocks a replay entry
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym);
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h);
      const auto& fill = sym->symbolic_fill();
      const auto& f = h->factors();
      ASSERT_EQ(f.l_vals.size(), fill.l_entries) << "pivots left the diagonal; seed " << seed;
      EXPECT_EQ(f.u_vals.size(), fill.u_entries);
      EXPECT_EQ(f.f_vals.size(), fill.f_entries);
      const auto plan = sym->template memory_plan<T>(s, 1);
      EXPECT_EQ(h->heap_bytes() + 16 * sym->n_blocks(), plan.factor_bytes)
          << "seed " << seed << " parallel " << int(par);
      EXPECT_EQ(plan.solve_bytes, 2 * sizeof(T) * a.n);
    }
  }
}

// A block whose L and U outgrow the initial reserves of the sequential path
// (a 2D grid beside two small blocks): the plan still counts the capacities
// the factors hold.
TEST(KluMemory, PlanMatchesGrownSequentialArrays) {
  const std::size_t k = 160, g = k * k;
  Entries e;
  e.n = g + 3;
  for (std::size_t i = 0; i < 3; ++i) e.set(i, i, C(2.0, 0));
  e.set(0, 1, C(0.5, 0));
  e.set(1, 0, C(0.5, 0));
  e.set(2, 5, C(0.1, 0));
  for (std::size_t y = 0; y < k; ++y)
    for (std::size_t x = 0; x < k; ++x) {
      const std::size_t v = 3 + y * k + x;
      e.set(v, v, C(4.0, 0));
      if (x > 0) e.set(v, v - 1, C(-1.0, 0)), e.set(v - 1, v, C(-1.0, 0));
      if (y > 0) e.set(v, v - k, C(-1.0, 0)), e.set(v - k, v, C(-1.0, 0));
    }
  const auto a = to_csc<double>(e);
  ASSERT_EQ(a.n, g + 3);
  KluSettings off;
  off.parallel = KluSettings::PARALLEL_OFF;
  auto sym = KluSymbolic::analyze(a, off);
  ASSERT_TRUE(sym);
  ASSERT_GE(sym->n_blocks(), 2u);
  auto h = sym->factor(a, off);
  ASSERT_TRUE(h);
  const auto& f = h->factors();
  ASSERT_EQ(f.l_vals.size(), sym->symbolic_fill().l_entries);
  EXPECT_GT(f.l_vals.size(), 4 * a.values.size());
  EXPECT_GT(f.u_vals.size(), 2 * a.values.size());
  EXPECT_EQ(h->heap_bytes() + 16 * sym->n_blocks(), sym->memory_plan<double>(off, 1).factor_bytes);
}

// The automatic gate factors the blocks in sequence in a one-thread pool and
// in parallel in a larger one; the plan follows the path taken in each.
TEST(KluMemory, PlanFollowsThePathOfThePool) {
  const Circuit c = circuit(120, 2, false, true);
  const auto a = to_csc<double>(c.a);
  KluSettings autom, off;
  autom.par_min_nnz = 1;
  off.parallel = KluSettings::PARALLEL_OFF;
  auto sym = KluSymbolic::analyze(a, autom);
  ASSERT_TRUE(sym);
  ASSERT_TRUE(sym->parallel_blocks(autom));
  auto hs = sym->factor(a, off);
  ASSERT_TRUE(hs);
  for (std::size_t threads : {1, 3}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    (*pool)->execute([&] {
      EXPECT_EQ(sym->factors_in_parallel(autom), threads > 1);
      // The first pooled factorization makes the analysis' entry plan.
      const bool first_pooled = threads > 1 && sym->cached_entry_plan() == nullptr;
      const std::uint64_t growth = sym->memory_plan<double>(autom, 1).analysis_growth_bytes;
      EXPECT_EQ(growth, first_pooled ? tovik::numeric::klu::KluEntryPlan::bytes_for(
                                           a.n, a.values.size(), sym->symbolic_fill().f_entries, sym->n_blocks())
                                     : 0u);
      auto h = sym->factor(a, autom);
      ASSERT_TRUE(h);
      if (first_pooled) {
        ASSERT_NE(sym->cached_entry_plan(), nullptr);
        EXPECT_EQ(sym->cached_entry_plan()->bytes(), growth);
        EXPECT_EQ(sym->memory_plan<double>(autom, 1).analysis_growth_bytes, 0u);
      }
      EXPECT_EQ(h->factors().l_vals, hs->factors().l_vals);
      EXPECT_EQ(h->factors().u_vals, hs->factors().u_vals);
      EXPECT_EQ(h->factors().f_vals, hs->factors().f_vals);
      EXPECT_EQ(h->heap_bytes() + 16 * sym->n_blocks(), sym->memory_plan<double>(autom, 1).factor_bytes)
          << threads << " threads";
    });
  }
}

TEST(KluMemory, PlanRules) {
  const Circuit c = circuit(60, 3, false);
  auto sym = KluSymbolic::analyze(to_csc<double>(c.a), KluSettings{});
  ASSERT_TRUE(sym);
  KluSettings off;
  off.parallel = KluSettings::PARALLEL_OFF;
  const auto p8 = sym->memory_plan<double>(off, 2);
  EXPECT_EQ(p8, sym->memory_plan<cplx<float>>(off, 2));
  EXPECT_EQ(p8.threads, 1u);
  EXPECT_EQ(sym->memory_plan<cplx<double>>(off, 2).solve_bytes, 2 * p8.solve_bytes);
  EXPECT_EQ(sym->memory_plan<double>(off, 0).solve_bytes, 0u);
  EXPECT_GE(p8.factor_peak_bytes, 524288u);
  // n = 0.
  GeneralCsc<double> empty;
  empty.col_ptr = {0};
  auto e = KluSymbolic::analyze(empty, KluSettings{});
  ASSERT_TRUE(e);
  const auto pe = e->memory_plan<double>(KluSettings{}, 1);
  EXPECT_GE(pe.factor_peak_bytes, 524288u);
  EXPECT_EQ(e->estimate_memory<double>().factor_nnz, 0u);
}

TEST(KluFactorReport, EstimateStageAndDecisions) {
  const Circuit c = circuit(60, 4, false);
  const auto a = to_csc<float>(c.a);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->cached_fill(), nullptr);
  auto fresh = sym->factor(a, KluSettings{});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->diagnostics().estimate.has_value());
  EXPECT_EQ(sym->cached_fill(), nullptr);  // a factorization never computes the fill
  ASSERT_EQ(fresh->diagnostics().stages.size(), 1u);
  EXPECT_EQ(fresh->diagnostics().stages[0].name, "klu-factor");
  EXPECT_EQ(fresh->diagnostics().stages[0].flops, 0u);
  EXPECT_EQ(fresh->diagnostics().stages[0].bytes, 8 * fresh->diagnostics().factor_nnz);

  const auto est = sym->estimate_memory<float>();
  KluSettings plain;
  plain.row_scaling = false;
  plain.btf = false;
  auto later = sym->factor(a, plain);
  ASSERT_TRUE(later);
  const auto& d = later->diagnostics();
  ASSERT_TRUE(d.estimate.has_value());
  EXPECT_EQ(*d.estimate, est);
  EXPECT_EQ(d.stages[0].flops, est.factor_flops);
  EXPECT_EQ(d.decisions.scaling, "Identity");
  EXPECT_EQ(fresh->diagnostics().decisions.scaling, "RowMaxAbs");
  EXPECT_EQ(d.decisions.btf_blocks, 0u);
  EXPECT_EQ(fresh->diagnostics().decisions.btf_blocks, sym->n_blocks());
  EXPECT_EQ(d.decisions.method, "Klu");
  EXPECT_EQ(d.threads, 1u);
}

}  // namespace

namespace {

using tovik::numeric::klu::replay_choice;
using tovik::numeric::klu::ReplayMode;

TEST(KluReplay, ChoiceAndLevelLists) {
  KluSettings autom, on, off;
  on.parallel = KluSettings::PARALLEL_ON;
  off.parallel = KluSettings::PARALLEL_OFF;
  struct Case {
    std::size_t v, g;
    std::uint64_t l;
    const KluSettings* s;
    ReplayMode want;
  };
  const Case cases[] = {
      {10, 1, 1000000, &on, ReplayMode::Sequential},       // one level
      {10, 2, 100, &on, ReplayMode::Levels},               // forced, little work
      {10, 2, 100, &autom, ReplayMode::Sequential},        // automatic, little work
      {1000, 500, 200000, &autom, ReplayMode::Levels},     // ratio exactly 2
      {999, 500, 200000, &autom, ReplayMode::Sequential},  // ratio below 2
      {400, 2, 512 * 400, &autom, ReplayMode::Dataflow},   // 512 per column
      {400, 2, 512 * 400 - 1, &on, ReplayMode::Levels},
      {400, 2, 512 * 400, &off, ReplayMode::Sequential},
  };
  for (const Case& c : cases) EXPECT_EQ(replay_choice(c.v, c.g, c.l, c.s == &on, *c.s), c.want) << c.v << " " << c.l;
  const std::uint32_t levels[] = {0, 1, 0, 2, 1};
  const auto r = tovik::numeric::klu::Replay::levels(10, levels, 3);
  EXPECT_EQ(r.level_ptr, (Vec<std::uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(r.order, (Vec<std::uint32_t>{10, 12, 11, 14, 13}));
}

TEST(KluOrder, EveryBlockAsOrderedAlone) {
  // The block ordering keeps its minimum degree work arrays from block to
  // block; each block's order must be the one a call on that block alone
  // gives for its symmetrized pattern, and the entries it counts above the
  // blocks those of a direct count. Circuit patterns (blocks of every size,
  // few of them symmetric) and symmetric grids not told symmetric, whose
  // blocks are their own transposes (up to 144 columns) or, where the
  // matching leaves the diagonal, not.
  struct Case {
    std::size_t n;
    std::uint64_t seed;
    std::size_t large_every;
    std::size_t grid = 0;  // with a side: symmetric grids instead, n of them and `seed` random pairs
    bool weak = false;
  };
  const Case cases[] = {{12, 1, 0},    {60, 2, 0},          {200, 3, 4},        {500, 4, 0},
                        {700, 5, 3},   {300, 6, 1},         {1, 0, 0, 12},      {3, 0, 0, 7},
                        {2, 40, 0, 9}, {1, 0, 0, 10, true}, {3, 12, 0, 6, true}};
  std::size_t ordered = 0;  // blocks of three or more columns seen
  for (const Case& c : cases) {
    const auto a = to_csc<double>(c.grid > 0 ? symmetric_pattern(c.grid, c.n, c.seed, c.weak, c.n + c.grid)
                                             : circuit(c.n, c.seed, false, true, c.large_every).a);
    const std::size_t n = a.n;
    auto m = tovik::scaling::compute_matching_general(a);
    ASSERT_EQ(m.matched, n);
    const auto form = tovik::ordering::btf_from_matching(n, a.col_ptr, a.row_idx, Vec<std::size_t>(m.row_of_col));
    auto o = order_blocks(n, a.col_ptr, a.row_idx, tovik::ordering::BlockTriangularForm(form));
    ASSERT_TRUE(o);
    ASSERT_EQ(o->block_ptr, form.block_ptr);
    Vec<std::size_t> pos(n);
    for (std::size_t p = 0; p < n; ++p) pos[form.row_perm[p]] = p;
    std::uint64_t above = 0;  // entries in rows before their column's block
    for (std::size_t b = 0; b + 1 < form.block_ptr.size(); ++b)
      for (std::size_t j = form.block_ptr[b]; j < form.block_ptr[b + 1]; ++j)
        for (std::size_t q = a.col_ptr[form.col_perm[j]]; q < a.col_ptr[form.col_perm[j] + 1]; ++q)
          above += pos[a.row_idx[q]] < form.block_ptr[b];
    EXPECT_EQ(o->above_blocks, above) << "n " << n;
    if (c.grid == 0) {
      EXPECT_GT(above, 0u) << "n " << n;
    }
    for (std::size_t b = 0; b + 1 < form.block_ptr.size(); ++b) {
      const std::size_t s = form.block_ptr[b], k = form.block_ptr[b + 1] - s;
      std::vector<std::int32_t> perm(k);
      for (std::size_t i = 0; i < k; ++i) perm[i] = static_cast<std::int32_t>(i);
      if (k >= 3) {
        std::vector<std::vector<std::int32_t>> cols(k);
        for (std::size_t j = 0; j < k; ++j) {
          cols[j].push_back(static_cast<std::int32_t>(j));
          const std::size_t col = form.col_perm[s + j];
          for (std::size_t q = a.col_ptr[col]; q < a.col_ptr[col + 1]; ++q) {
            const std::size_t p = pos[a.row_idx[q]];
            if (p < s || p >= s + k) continue;
            cols[j].push_back(static_cast<std::int32_t>(p - s));
            cols[p - s].push_back(static_cast<std::int32_t>(j));
          }
        }
        std::vector<std::int32_t> cp{0}, ri;
        for (auto& col : cols) {
          std::sort(col.begin(), col.end());
          col.erase(std::unique(col.begin(), col.end()), col.end());
          ri.insert(ri.end(), col.begin(), col.end());
          cp.push_back(static_cast<std::int32_t>(ri.size()));
        }
        auto alone = tovik_amd::amd_order(*tovik_ordering_core::OrderingPattern::create(k, cp, ri));
        ASSERT_TRUE(alone);
        perm.assign(alone->begin(), alone->end());
        ++ordered;
      }
      for (std::size_t i = 0; i < k; ++i) {
        ASSERT_EQ(o->row_perm[s + i], form.row_perm[s + static_cast<std::size_t>(perm[i])])
            << "n " << n << " block " << b;
        ASSERT_EQ(o->col_perm[s + i], form.col_perm[s + static_cast<std::size_t>(perm[i])])
            << "n " << n << " block " << b;
      }
    }
  }
  EXPECT_GT(ordered, 100u);
}

}  // namespace

namespace {

using tovik::numeric::klu::BlockOrder;

// The five-point grid of side m with `diag` on the diagonal (4 less an
// eigenvalue near 4 leaves it near zero), and with `rows` rows of `width`
// entries spread over the columns besides.
Entries shifted_grid(std::size_t m, double diag, std::size_t rows = 0, std::size_t width = 0) {
  Entries e;
  e.n = m * m;
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t c = j * m + i;
      e.set(c, c, C(diag, 0));
      if (i + 1 < m) e.set(c + 1, c, C(-1, 0)), e.set(c, c + 1, C(-1, 0));
      if (j + 1 < m) e.set(c + m, c, C(-1, 0)), e.set(c, c + m, C(-1, 0));
    }
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t t = 0; t < width; ++t) e.set(r * 7 % e.n, (r + t * e.n / width) % e.n, C(0.5, 0));
  return e;
}

TEST(KluOrder, ColumnOrderBoundsPivotsOffTheDiagonal) {
  // Every pivot of a grid shifted to a near-zero diagonal leaves it: the
  // usual order's factor grows past its predictions, the column order's
  // stays within them (the Cholesky factor of B^T B holds L and U whatever
  // rows the pivoting takes), and its solves are as accurate. With a few
  // long rows (left out of the product as dense) it still factors and
  // solves.
  struct Case {
    std::size_t m, rows, width;
    bool bounded;
  };
  const Case cases[] = {{16, 0, 0, true}, {30, 0, 0, true}, {30, 3, 400, false}};
  for (const Case& c : cases) {
    const auto a = to_csc<double>(shifted_grid(c.m, -4e-12, c.rows, c.width));
    auto usual = KluSymbolic::analyze(a, KluSettings{});
    auto columns = KluSymbolic::analyze(a, KluSettings{}, BlockOrder::Columns);
    ASSERT_TRUE(usual && columns);
    auto fu = usual->factor(a, KluSettings{});
    auto fc = columns->factor(a, KluSettings{});
    ASSERT_TRUE(fu && fc);
    if (c.bounded) {
      EXPECT_GT(fu->diagnostics().factor_nnz, usual->predicted_nnz) << c.m;
      EXPECT_LE(fc->diagnostics().factor_nnz, columns->predicted_nnz) << c.m;
      EXPECT_LT(fc->diagnostics().factor_nnz, fu->diagnostics().factor_nnz) << c.m;
    }
    // A x = b for x of ones: the normwise backward error of the solution
    // (the matrix is nearly singular, its solutions far from x).
    const std::size_t n = a.n;
    Vec<double> b(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) b[a.row_idx[q]] += a.values[q];
    auto x = fc->solve_raw(b, 1, false);
    ASSERT_TRUE(x);
    Vec<double> r(b), row_sum(n, 0.0);
    double xmax = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      xmax = std::max(xmax, std::fabs((*x)[j]));
      for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) {
        r[a.row_idx[q]] -= a.values[q] * (*x)[j];
        row_sum[a.row_idx[q]] += std::fabs(a.values[q]);
      }
    }
    double rmax = 0.0, amax = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      rmax = std::max(rmax, std::fabs(r[i]));
      amax = std::max(amax, row_sum[i]);
    }
    EXPECT_LT(rmax / (amax * xmax + 1.0), 1e-14) << c.m;
  }
}

TEST(KluOrder, ColumnOrderOfADenseProductIsTheUsualOne) {
  // Rows of 40 entries in a block of 400 (below the dense cut of 200) make
  // B^T B far denser than B: that block is ordered as the usual order does.
  const auto a = to_csc<double>(shifted_grid(20, 4.0, 400, 40));
  auto usual = KluSymbolic::analyze(a, KluSettings{});
  auto columns = KluSymbolic::analyze(a, KluSettings{}, BlockOrder::Columns);
  ASSERT_TRUE(usual && columns);
  EXPECT_EQ(columns->col_perm, usual->col_perm);
  EXPECT_EQ(columns->predicted_nnz, usual->predicted_nnz);
  EXPECT_EQ(columns->predicted_work, usual->predicted_work);
}

}  // namespace
