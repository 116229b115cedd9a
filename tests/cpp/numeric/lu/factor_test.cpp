#include "numeric/lu/factor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "factor_helpers.hpp"
#include "numeric/thread_policy.hpp"

namespace lu_test {
namespace {

using tovik::cplx;
using tovik::TovikError;
using tovik::numeric::PivotMode;
using tovik::numeric::Threads;

template <class T>
class LuFactor : public ::testing::Test {};
TYPED_TEST_SUITE(LuFactor, ScalarTypes);

// Settings that send even small nodes through the tiled descendant updates,
// the parallel panel kernels and parallel products.
SolverSettings eager_kernels() {
  SolverSettings s;
  auto& k = s.kernels;
  k.par_gemm = 1;
  k.fork_min_flops = 1;
  k.par_cdiv = 1;
  k.scalar_gate = 0;
  k.cmod_tiles = 4;
  k.cmod_tile_min = 2;
  k.cmod_tile_max = 8;
  k.trsm_rows = 3;
  k.lu_panel_nb = 3;
  return s;
}

// Settings that make every node with two descendants or more take its
// updates without column tiles, pipelined on several workers: the dense
// products and the plain loops mixed, and the products sequential (big =
// false) or parallel (big = true, column tiles disabled instead).
SolverSettings pipelined_kernels(bool big) {
  SolverSettings s;
  auto& k = s.kernels;
  k.par_gemm = big ? 0 : 1;
  k.fork_min_flops = big ? 0 : std::uint64_t(1) << 60;
  k.cmod_tile_min = std::uint64_t(1) << 20;
  k.scalar_gate = 200;
  return s;
}

// Random matrices with zero and permuted diagonals (matching runs), and grid
// matrices with larger supernodes, under default and eager kernel settings.
TYPED_TEST(LuFactor, MatchesDenseReference) {
  using T = TypeParam;
  const double tol = 1000 * unit_roundoff<T>();
  std::mt19937_64 rng(11);
  struct Case {
    GeneralCsc<T> a;
    const char* what;
  };
  std::vector<Case> cases;
  cases.push_back({from_columns<T>(random_columns(120, 0.04, 1.0, false, rng)), "full diagonal"});
  cases.push_back({from_columns<T>(random_columns(150, 0.03, 0.3, true, rng)), "zero and permuted diagonal"});
  cases.push_back({random_grid<T>(2, 12, 0.0, 5), "2D grid, weak diagonal"});
  cases.push_back({random_grid<T>(3, 6, 3.0, 6), "3D grid"});
  for (const auto& settings : {SolverSettings{}, eager_kernels(), pipelined_kernels(false)})
    for (const auto& c : cases) {
      auto f = factor(c.a, settings);
      ASSERT_TRUE(f.out.has_value()) << c.what << ": " << f.out.error().to_string();
      EXPECT_LT(reassembly_error(c.a, *f.out), tol) << c.what;
      EXPECT_LT(solve_backward_error(c.a, *f.out, 3), 50 * tol) << c.what;
      EXPECT_EQ(f.out->pivots.perturbed, 0u);
    }
}

TEST(LuFactorFiles, SharedUnsymmetricMatrices) {
  const std::string dir = matrices_dir();
  for (const char* name : {"west0479.mtx", "mahindas.mtx"}) {
    const auto a = from_file<double>(dir + "/" + name);
    for (const bool matching : {true, false}) {
      SolverSettings s;
      s.matching = matching;
      // Exact pivots: the factor must be exact or refused, not perturbed.
      s.pivot_mode = PivotMode::Exact();
      auto f = factor(a, s);
      // Without the matching a zero diagonal may leave no usable pivot inside a supernode.
      if (!matching && !f.out && f.out.error().kind() == TovikError::Kind::RankDeficient) continue;
      ASSERT_TRUE(f.out.has_value()) << name << " matching=" << matching << ": " << f.out.error().to_string();
      EXPECT_LT(reassembly_error(a, *f.out), 1e-12) << name << " matching=" << matching;
      EXPECT_LT(solve_backward_error(a, *f.out, 4), 1e-12) << name << " matching=" << matching;
    }
  }
}

// Bitwise equal factors for 1, 2 and 8 workers, with default, eager and
// pipelined kernel settings.
TYPED_TEST(LuFactor, SameBitsForAnyThreadCount) {
  using T = TypeParam;
  const auto a = random_grid<T>(3, 9, 2.0, 21);
  for (auto base : {SolverSettings{}, eager_kernels(), pipelined_kernels(false), pipelined_kernels(true)}) {
    std::vector<lu::LuNumericOutcome<T>> outs;
    for (std::size_t th : {1, 2, 8}) {
      SolverSettings s = base;
      s.threads = Threads::Count(th);
      auto f = factor(a, s);
      ASSERT_TRUE(f.out.has_value()) << f.out.error().to_string();
      outs.push_back(std::move(*f.out));
    }
    for (std::size_t i = 1; i < outs.size(); ++i) {
      EXPECT_TRUE(outs[i].l.values == outs[0].l.values);
      EXPECT_TRUE(outs[i].u.values == outs[0].u.values);
      EXPECT_TRUE(outs[i].l.rows == outs[0].l.rows);
      EXPECT_TRUE(outs[i].pivots.row_perm == outs[0].pivots.row_perm);
    }
  }
}

// A refactor into the previous factor's buffers gives the same bits in
// the same buffers (nothing was compacted away here).
TYPED_TEST(LuFactor, RefactorReusesStorage) {
  using T = TypeParam;
  const auto a = random_grid<T>(2, 14, 1.0, 8);
  SolverSettings s;
  auto an = lu::LuSymbolic::analyze(a, s);
  ASSERT_TRUE(an.has_value());
  lu::LuPools<T> pools;
  auto first = lu::factor_general_lu_numeric<T>(*an, a, s, std::nullopt, pools);
  ASSERT_TRUE(first.has_value());
  const auto l_vals = first->l.values;
  const auto u_vals = first->u.values;
  auto refactor = [&](lu::LuNumericOutcome<T>& prev) {
    tovik::numeric::supernodal::PanelStorage<T> l{std::move(prev.l.values), std::move(prev.l.rows)};
    tovik::numeric::supernodal::PanelStorage<T> u{std::move(prev.u.values), std::move(prev.u.rows)};
    lu::LuReuse<T> reuse(std::move(l), std::move(u));
    return lu::factor_general_lu_numeric<T>(*an, a, s, std::move(reuse), pools);
  };
  const T* l_buf = first->l.values.data();
  const T* u_buf = first->u.values.data();
  auto second = refactor(*first);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->l.values == l_vals);
  EXPECT_TRUE(second->u.values == u_vals);
  EXPECT_EQ(second->l.values.data(), l_buf);
  EXPECT_EQ(second->u.values.data(), u_buf);
  EXPECT_GT(pools.scratch.stats().reused, 0u);
}

TYPED_TEST(LuFactor, DiagnosticsAndEmptyMatrix) {
  using T = TypeParam;
  const auto a = random_grid<T>(2, 8, 4.0, 1);
  auto f = factor(a, SolverSettings{});
  ASSERT_TRUE(f.out.has_value());
  const auto& d = f.out->diagnostics;
  ASSERT_EQ(d.stages.size(), 2u);
  EXPECT_EQ(d.stages[0].name, "analyze");
  EXPECT_EQ(d.stages[1].name, "factor");
  EXPECT_EQ(d.stages[1].bytes, 4 * (f.out->l.rows.size() + f.out->u.rows.size()) +
                                   sizeof(T) * (f.out->l.values.size() + f.out->u.values.size()));
  EXPECT_EQ(d.decisions.method, "LeftLooking");
  EXPECT_EQ(d.n, a.n);
  EXPECT_GT(f.out->factor_nnz, a.n);
  EXPECT_LE(f.out->factor_nnz, f.out->l.nnz() + f.out->u.nnz());  // stored zeros are not counted

  GeneralCsc<T> empty;
  empty.col_ptr = {0};
  auto e = factor(empty, SolverSettings{});
  ASSERT_TRUE(e.out.has_value());
  EXPECT_EQ(e.out->factor_nnz, 0u);
  EXPECT_EQ(e.out->diagnostics.stages.size(), 2u);
}

// Another pattern of the same size and entry count is refused before any
// value is touched.
TYPED_TEST(LuFactor, OtherPatternIsRefused) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  const auto a = from_columns<T>(random_columns(40, 0.1, 1.0, false, rng));
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an.has_value());
  GeneralCsc<T> b = a;
  // Move one off-diagonal entry of the first column with one to a free row.
  std::size_t col = 0;
  while (a.col_ptr[col + 1] - a.col_ptr[col] < 2 || a.col_ptr[col + 1] - a.col_ptr[col] >= a.n) ++col;
  std::vector<bool> used(a.n);
  for (std::size_t k = a.col_ptr[col]; k < a.col_ptr[col + 1]; ++k) used[a.row_idx[k]] = true;
  std::size_t free_row = 0;
  while (used[free_row]) ++free_row;
  std::size_t victim = a.col_ptr[col];
  if (a.row_idx[victim] == col) ++victim;
  b.row_idx[victim] = free_row;
  std::vector<std::pair<std::size_t, T>> entries;
  for (std::size_t k = b.col_ptr[col]; k < b.col_ptr[col + 1]; ++k) entries.emplace_back(b.row_idx[k], b.values[k]);
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.first < y.first; });
  for (std::size_t k = 0; k < entries.size(); ++k) {
    b.row_idx[b.col_ptr[col] + k] = entries[k].first;
    b.values[b.col_ptr[col] + k] = entries[k].second;
  }
  ASSERT_TRUE(b.validate().has_value());
  lu::LuPools<T> pools;
  auto out = lu::factor_general_lu_numeric<T>(*an, b, SolverSettings{}, std::nullopt, pools);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(),
            "invalid input: factor_general_lu_numeric: matrix does not match the analyzed pattern");
  GeneralCsc<T> smaller = from_columns<T>(random_columns(39, 0.1, 1.0, false, rng));
  out = lu::factor_general_lu_numeric<T>(*an, smaller, SolverSettings{}, std::nullopt, pools);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), TovikError::Kind::InvalidInput);
}

// A flag set before the call stops at the first supernode; a flag raised
// once the first node step has taken its scratch stops the run as well.
TEST(LuFactorInterrupt, BeforeAndDuring) {
  const auto a = random_grid<double>(3, 18, 2.0, 2);
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an.has_value());
  for (const bool during : {false, true}) {
    SolverSettings s;
    s.threads = Threads::Count(1);
    s.interrupt = std::make_shared<std::atomic<bool>>(!during);
    lu::LuPools<double> pools;
    std::atomic<bool> stop{false};
    std::thread watcher;
    if (during)
      watcher = std::thread([&] {
        while (!stop.load() && pools.scratch.stats().made + pools.scratch.stats().reused == 0)
          std::this_thread::yield();
        s.interrupt->store(true);
      });
    auto out = lu::factor_general_lu_numeric<double>(*an, a, s, std::nullopt, pools);
    stop.store(true);
    if (watcher.joinable()) watcher.join();
    ASSERT_FALSE(out.has_value()) << "during=" << during;
    EXPECT_EQ(out.error().to_string(), "factorization interrupted by the caller's flag");
    EXPECT_EQ(pools.scratch.stats().made > 0, during);
  }
}

}  // namespace
}  // namespace lu_test

namespace lu_test {
namespace {

// Ignored settings are logged as warnings and kept in the diagnostics; the
// info line follows; a fixed thread count is reported.
TEST(LuFactorLog, WarningsInfoLineAndThreads) {
  const auto a = random_grid<double>(2, 6, 4.0, 4);
  SolverSettings s;
  s.kernels.panel_nb = 32;
  s.threads = tovik::numeric::Threads::Count(3);
  LogScope scope(tovik::LogLevel::Info);
  auto f = factor(a, s);
  ASSERT_TRUE(f.out.has_value());
  const std::string text = "kernels.panel_nb = 32 is ignored by the LU path (an LDL^T kernel knob)";
  ASSERT_EQ(f.out->diagnostics.warnings.size(), 1u);
  EXPECT_EQ(f.out->diagnostics.warnings[0], text);
  const auto warns = scope.capture().with_prefix("lu settings: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].first, tovik::LogLevel::Warning);
  EXPECT_EQ(warns[0].second, "lu settings: " + text);
  EXPECT_EQ(scope.capture().with_prefix("lu factor: ").size(), 1u);
  EXPECT_EQ(f.out->diagnostics.threads, std::min<std::size_t>(3, tovik::numeric::settings::all_cores()));
  EXPECT_EQ(f.out->settings.threads, tovik::numeric::Threads::Count(f.out->diagnostics.threads));
}

}  // namespace
}  // namespace lu_test
