// Supernodal LDL^T: analysis, numeric factorization, refactor and the
// handle's refusal after a failed refactor, checked against dense references.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "../../../../bench/mtx.hpp"
#include "factor_helpers.hpp"
#include "helpers.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/pivot_error.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;

template <class T>
class LdltFactor : public ::testing::Test {};
TYPED_TEST_SUITE(LdltFactor, ScalarTypes);

template <Scalar T>
LdltSolver<T> factor_ok(const LdltSymbolic& sym, const CscMatrix<T>& a, const SolverSettings& s = {}) {
  auto h = sym.factor(a, s);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
  return std::move(*h);
}

// Shifted 2D Laplacians: residual of a dense-reference solve and the inertia
// against the analytic spectrum, across a shift that makes them indefinite.
TYPED_TEST(LdltFactor, GridResidualAndInertiaMatchSpectrum) {
  using T = TypeParam;
  const std::size_t k = 14;
  const auto ev = grid2_eigenvalues(k);
  for (double sigma : {0.0, 1.3, 4.05, 7.7}) {
    const auto a = grid<T>(k, 2, make_scalar<T>(RealOf<T>(-sigma)));
    auto sym = LdltSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(sym.has_value());
    const auto h = factor_ok(*sym, a);
    const auto b = test_rhs<T>(a.n);
    EXPECT_LT(backward_error(a, solve_with_factors(h, b), b), tolerance<T>()) << "sigma " << sigma;
    std::vector<double> shifted;
    for (double v : ev) shifted.push_back(v - sigma);
    const Inertia want = inertia_of(shifted, 1e-6);
    EXPECT_EQ(h.pivots().inertia, want) << "sigma " << sigma;
    ASSERT_TRUE(h.diagnostics().inertia.has_value());
    EXPECT_EQ(h.diagnostics().inertia->negative, want.negative);
    EXPECT_EQ(h.diagnostics().stages.size(), 4u);
    EXPECT_EQ(h.diagnostics().stages.back().name, "solve-layout");
    EXPECT_EQ(h.diagnostics().decisions.method, "LeftLooking");
    EXPECT_EQ(h.diagnostics().decisions.scaling, "OnePassInfNorm");
    std::vector<std::size_t> seen(a.n, 0);
    for (std::size_t p : h.pivots().perm) ++seen[p];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::size_t c) { return c == 1; }));
  }
}

// Complex symmetric (not Hermitian) systems with a complex shift.
TYPED_TEST(LdltFactor, ComplexShiftedGridIsSolvedWithoutConjugation) {
  using T = TypeParam;
  if constexpr (is_complex_v<T>) {
    const auto a = grid<T>(9, 3, T(RealOf<T>(-3.0), RealOf<T>(0.7)));
    auto sym = LdltSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(sym.has_value());
    const auto h = factor_ok(*sym, a);
    const auto b = test_rhs<T>(a.n);
    EXPECT_LT(backward_error(a, solve_with_factors(h, b), b), tolerance<T>());
  }
}

// Dense indefinite matrices with a zero diagonal force 2x2 pivots; the
// inertia matches the signs of Jacobi eigenvalues (real parts for the
// complex types, whose values here are real).
TYPED_TEST(LdltFactor, ZeroDiagonalForcesTwoByTwoPivots) {
  using T = TypeParam;
  for (std::uint64_t seed : {3u, 11u}) {
    const std::size_t n = 40;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> full(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j + 1; i < n; ++i) full[j * n + i] = full[i * n + j] = (u(rng) > 0.5 ? u(rng) : 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) full[i * n + i + 1] = full[(i + 1) * n + i] = 1.0;  // connected
    std::vector<T> tf(n * n);
    for (std::size_t q = 0; q < n * n; ++q) tf[q] = make_scalar<T>(static_cast<RealOf<T>>(full[q]));
    const auto a = lower_of(tf, n);
    SolverSettings s;
    s.scaling = ScalingStrategy::Identity();
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym.has_value());
    const auto h = factor_ok(*sym, a, s);
    ASSERT_TRUE(h.diagnostics().two_by_two.has_value());
    EXPECT_GT(*h.diagnostics().two_by_two, 0u);
    const auto b = test_rhs<T>(n);
    EXPECT_LT(backward_error(a, solve_with_factors(h, b), b), 50 * tolerance<T>());
    EXPECT_EQ(h.pivots().inertia, inertia_of(jacobi_eigenvalues(full, n), 1e-6));
  }
}

TYPED_TEST(LdltFactor, Bcsstk15SolvesAndIsPositiveDefinite) {
  using T = TypeParam;
  const auto coo = bench::read_mtx(matrices_dir() + "/bcsstk15.mtx");
  std::vector<std::size_t> rows, cols;
  std::vector<T> vals;
  for (std::size_t q = 0; q < coo.rows.size(); ++q)
    if (coo.rows[q] >= coo.cols[q]) {
      rows.push_back(static_cast<std::size_t>(coo.rows[q]));
      cols.push_back(static_cast<std::size_t>(coo.cols[q]));
      vals.push_back(make_scalar<T>(static_cast<RealOf<T>>(coo.re[q])));
    }
  auto a = CscMatrix<T>::from_triplets(static_cast<std::size_t>(coo.n), rows, cols, vals);
  ASSERT_TRUE(a.has_value());
  auto sym = LdltSymbolic::analyze(*a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  const auto h = factor_ok(*sym, *a);
  EXPECT_EQ(h.pivots().inertia, (Inertia{a->n, 0, 0}));
  const auto b = test_rhs<T>(a->n);
  // bcsstk15 has a condition number near 1e10: single precision only
  // reaches a backward error of a few ulps times the growth.
  EXPECT_LT(backward_error(*a, solve_with_factors(h, b), b), sizeof(RealOf<T>) == 4 ? 1e-4 : 1e-12);
}

TYPED_TEST(LdltFactor, RefactorReusesHandleAndFailedRefactorRefusesSolves) {
  using T = TypeParam;
  const auto a = grid<T>(12, 2, make_scalar<T>(RealOf<T>(-2.5)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto h = factor_ok(*sym, a);
  const auto b = test_rhs<T>(a.n);
  const auto x0 = solve_with_factors(h, b);
  EXPECT_TRUE(h.usable().has_value());

  // New values, same pattern.
  auto a2 = a;
  for (auto& v : a2.values) v = v * make_scalar<T>(RealOf<T>(3));
  ASSERT_TRUE(sym->refactor(a2, SolverSettings{}, h).has_value());
  EXPECT_LT(backward_error(a2, solve_with_factors(h, b), b), tolerance<T>());
  EXPECT_GT(h.pools().triples.stats().made + h.pools().scratch.stats().made, 0u);
  ASSERT_TRUE(sym->refactor(a, SolverSettings{}, h).has_value());
  const auto x1 = solve_with_factors(h, b);
  for (std::size_t i = 0; i < a.n; ++i) EXPECT_LE(modulus(x1[i] - x0[i]), 1e3 * tolerance<T>() * (1 + modulus(x0[i])));
  EXPECT_GT(h.pools().scratch.stats().reused, 0u);

  // An interrupted refactor leaves the handle refusing until a refactor succeeds.
  SolverSettings stop;
  stop.interrupt = std::make_shared<std::atomic<bool>>(true);
  auto r = sym->refactor(a, stop, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "factorization interrupted by the caller's flag");
  EXPECT_FALSE(h.ready());
  auto refused = h.usable();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid input: the last refactorization failed; refactor before solving");
  EXPECT_EQ(h.diagnostics().stages.back().name, "solve-layout");  // still the last success's report

  // A pattern mismatch fails the same way; a good refactor restores the handle.
  auto wrong = a;
  wrong.values.pop_back();
  wrong.row_idx.pop_back();
  wrong.col_ptr.back() -= 1;
  auto bad = sym->refactor(wrong, SolverSettings{}, h);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid input: factor_numeric: matrix does not match the analyzed pattern");
  EXPECT_FALSE(h.usable().has_value());
  ASSERT_TRUE(sym->refactor(a, SolverSettings{}, h).has_value());
  EXPECT_TRUE(h.usable().has_value());
  EXPECT_LT(backward_error(a, solve_with_factors(h, b), b), tolerance<T>());
}

// Same n and entry count, other rows: the analysed pattern's fingerprint refuses it.
// The first factorization that stops at its first perturbed pivot: nothing
// once a pivot is perturbed, the very factor of factor() otherwise, and the
// errors of factor() as they are.
TYPED_TEST(LdltFactor, UnperturbedFactorStopsAtAPerturbedPivot) {
  using T = TypeParam;
  using R = RealOf<T>;
  for (unsigned threads : {1u, 4u}) {
    SolverSettings s;
    s.threads = Threads::Count(threads);
    const auto a = grid<T>(14, 2);
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym.has_value());
    auto full = sym->factor(a, s);
    auto unperturbed = sym->factor_unperturbed(a, s);
    ASSERT_TRUE(full.has_value() && unperturbed.has_value() && unperturbed->has_value());
    std::vector<T> b(a.n);
    for (std::size_t i = 0; i < a.n; ++i) b[i] = T(static_cast<R>(1 + i % 7));
    auto x1 = full->solve(std::span<const T>(b));
    auto x2 = (*unperturbed)->solve(std::span<const T>(b));
    ASSERT_TRUE(x1.has_value() && x2.has_value());
    EXPECT_EQ(std::memcmp(x1->data(), x2->data(), sizeof(T) * a.n), 0) << threads << " threads";

    // A diagonal with two zeros among many independent columns.
    CscMatrix<T> d;
    d.n = 200;
    d.col_ptr.resize(d.n + 1);
    for (std::size_t j = 0; j < d.n; ++j) {
      d.col_ptr[j + 1] = j + 1;
      d.row_idx.push_back(j);
      d.values.push_back(j == 3 || j == 150 ? T(0) : T(static_cast<R>(j % 2 == 0 ? 2.0 : -1.0)));
    }
    auto dsym = LdltSymbolic::analyze(d, s);
    ASSERT_TRUE(dsym.has_value());
    SolverSettings force = s;
    force.pivot_mode = PivotMode::ForceAccept();
    auto perturbed = dsym->factor(d, force);
    ASSERT_TRUE(perturbed.has_value());
    EXPECT_EQ(perturbed->pivots().n_perturbed, 2u);
    auto stopped = dsym->factor_unperturbed(d, force);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->has_value());
    auto refused = dsym->factor_unperturbed(d, s);
    ASSERT_FALSE(refused.has_value());
    // Either zero may be met first; the refusal names its column.
    const bool single = !std::is_same_v<R, double>;
    const std::string text = refused.error().to_string();
    EXPECT_TRUE(text == tovik::numeric::no_usable_pivot(3, single).to_string() ||
                text == tovik::numeric::no_usable_pivot(150, single).to_string())
        << text;
  }
}

TEST(LdltFactorErrors, OtherPatternOfSameSizeIsRefused) {
  const auto a = grid<double>(6, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto moved = a;
  // Column 0 holds rows {0, 1, 6}: move row 6 to row 7 (still sorted, still lower).
  ASSERT_EQ(moved.row_idx[2], 6u);
  moved.row_idx[2] = 7;
  auto r = sym->factor(moved, SolverSettings{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("does not match the analyzed pattern"), std::string::npos);
  EXPECT_TRUE(sym->factor(a, SolverSettings{}).has_value());
}

// A float diagonal matrix with entry value(j) in column j.
template <class Value>
CscMatrix<float> float_diagonal(std::size_t n, Value value) {
  CscMatrix<float> a;
  a.n = n;
  for (std::size_t j = 0; j <= n; ++j) a.col_ptr.push_back(j);
  for (std::size_t j = 0; j < n; ++j) {
    a.row_idx.push_back(j);
    a.values.push_back(value(j));
  }
  return a;
}

// External scale factors: zero and non-finite ones are refused; finite ones
// whose product leaves single precision still scale entries that fit; an
// entry that cannot fit fails instead of turning into an infinite pivot.
TEST(LdltFactorErrors, ExternalScalingIsCheckedAndAppliedWithoutOverflow) {
  const std::size_t n = 4;
  CscMatrix<float> a = float_diagonal(n, [](std::size_t) { return 1e-30f; });
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto with = [&](Vec<double> v) {
    SolverSettings s;
    s.scaling = ScalingStrategy::External(std::move(v));
    return sym->factor(a, s);
  };
  for (double badv : {0.0, std::nan(""), double(INFINITY), -1.0}) {
    auto r = with(Vec<double>(n, badv));
    ASSERT_FALSE(r.has_value()) << badv;
    EXPECT_EQ(r.error().kind(), TovikError::Kind::InvalidInput);
  }
  auto short_vec = with(Vec<double>(n - 1, 1.0));
  ASSERT_FALSE(short_vec.has_value());
  EXPECT_EQ(short_vec.error().to_string(), "invalid input: external scaling has length 3 but matrix has n=4");

  // s_i s_j = 1e50 overflows float, a_ii s_i s_j = 1e20 does not.
  auto ok = with(Vec<double>(n, 1e25));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  for (float d : ok->pivots().d) EXPECT_NEAR(d / 1e20f, 1.0f, 1e-5f);
  EXPECT_EQ(ok->diagnostics().decisions.scaling.rfind("External(", 0), 0u);

  a.values[1] = 1.0f;  // 1e50 does not fit
  auto over = with(Vec<double>(n, 1e25));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().to_string().find("not finite"), std::string::npos);
}

// Among several entries the scaling makes infinite, the first in column
// order is named, whatever the thread count.
TEST(LdltFactorErrors, FirstOverflowingEntryIsNamedOnAnyThreadCount) {
  const std::size_t n = 9000;
  const CscMatrix<float> a =
      float_diagonal(n, [](std::size_t j) { return j == 3001 || j == 6500 || j == 8999 ? 1.0f : 1e-30f; });
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  for (std::size_t threads : {1u, 4u}) {
    SolverSettings s;
    s.threads = Threads::Count(threads);
    s.scaling = ScalingStrategy::External(Vec<double>(n, 1e25));
    auto r = sym->factor(a, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "invalid input: scaled entry (3001, 3001) is not finite in the factor's precision (scale factors 1e+25 "
              "and 1e+25)")
        << threads;
  }
}

TEST(LdltFactorErrors, EmptyMatrixAndRankDeficiencyAndPerturbation) {
  CscMatrix<double> empty;
  empty.n = 0;
  empty.col_ptr = {0};
  auto sym0 = LdltSymbolic::analyze(empty, SolverSettings{});
  ASSERT_TRUE(sym0.has_value());
  EXPECT_TRUE(sym0->front_dims().empty());
  EXPECT_EQ(sym0->n_levels(), 0u);
  auto h0 = sym0->factor(empty, SolverSettings{});
  ASSERT_TRUE(h0.has_value());
  EXPECT_EQ(h0->diagnostics().factor_nnz, 0u);
  EXPECT_EQ(h0->diagnostics().stages.size(), 4u);
  auto x0 = h0->solve(std::span<const double>());
  ASSERT_TRUE(x0.has_value());
  EXPECT_TRUE(x0->empty());

  // A zero on the diagonal of a diagonal matrix: rank-deficient when exact,
  // perturbed and counted under ForceAccept.
  CscMatrix<double> d;
  d.n = 3;
  d.col_ptr = {0, 1, 2, 3};
  d.row_idx = {0, 1, 2};
  d.values = {2.0, 0.0, -1.0};
  auto sym = LdltSymbolic::analyze(d, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  auto r = sym->factor(d, SolverSettings{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "matrix is numerically rank-deficient: column 1 has no usable pivot");
  SolverSettings force;
  force.pivot_mode = PivotMode::ForceAccept();
  auto p = sym->factor(d, force);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pivots().n_perturbed, 1u);
  EXPECT_EQ(p->diagnostics().perturbed, 1u);
}

TEST(LdltFactorSettings, IgnoredSettingsBecomeWarnings) {
  const auto a = grid<double>(5, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.matching = false;
  s.kernels.trsm_rows = 128;
  auto h = sym->factor(a, s);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->diagnostics().warnings.size(), 2u);
  EXPECT_EQ(h->diagnostics().warnings[0], "matching is ignored by the LDL^T path (an LU setting)");
  EXPECT_EQ(h->diagnostics().warnings[1], "kernels.trsm_rows = 128 is ignored by the LDL^T path (an LU kernel knob)");
}

// Every node's updates large and without column chunks, so that on several
// workers they run pipelined, products and plain loops mixed.
void force_pipelined_updates(SolverSettings& s) {
  s.kernels.par_gemm = 0;
  s.kernels.fork_min_flops = 0;
  s.kernels.cmod_tile_min = std::uint64_t(1) << 20;
  s.kernels.scalar_gate = 200;
}

// The factor of a at 1, 2 and 8 workers in the modes of the test below.
template <Scalar T>
void factor_is_bit_identical_across_thread_counts(const CscMatrix<T>& a) {
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  for (int mode : {0, 1, 2, 3}) {
    std::vector<LdltSolver<T>> hs;
    for (std::size_t t : {1u, 2u, 8u}) {
      SolverSettings s;
      s.threads = Threads::Count(t);
      if (mode == 1 || mode == 2) {
        s.kernels.par_gemm = 0;
        s.kernels.fork_min_flops = 0;
        s.kernels.cmod_tile_min = 4;
        s.kernels.schur_tile = 3;
        s.kernels.scalar_gate = mode == 1 ? 0 : std::uint64_t(1) << 60;
      } else if (mode == 3) {
        force_pipelined_updates(s);
      }
      hs.push_back(factor_ok(*sym, a, s));
    }
    const auto b = test_rhs<T>(a.n);
    EXPECT_LT(backward_error(a, solve_with_factors(hs[0], b), b), tolerance<T>());
    for (std::size_t q = 1; q < hs.size(); ++q) {
      ASSERT_EQ(hs[q].plan().values.size(), hs[0].plan().values.size());
      EXPECT_EQ(
          std::memcmp(hs[q].plan().values.data(), hs[0].plan().values.data(), hs[0].plan().values.size() * sizeof(T)),
          0)
          << "threads case " << q << " mode " << mode;
      EXPECT_EQ(hs[q].plan().rows, hs[0].plan().rows);
      EXPECT_EQ(hs[q].pivots().perm, hs[0].pivots().perm);
      EXPECT_EQ(std::memcmp(hs[q].pivots().d.data(), hs[0].pivots().d.data(), a.n * sizeof(T)), 0);
    }
  }
}

// The factor does not depend on the worker count, with the column-chunk
// updates and parallel products forced on and off, and the chunks' parts on
// the dense products or on the plain loops; mode 3 makes every node's
// updates large without column chunks, so on several workers they run
// pipelined (products and plain loops mixed). The 3D grid has a bushy tree,
// the 2D one long chains of supernodes at the top, whose ancestors' updates
// run ahead beside the chain on several workers.
TYPED_TEST(LdltFactor, FactorIsBitIdenticalAcrossThreadCounts) {
  using T = TypeParam;
  factor_is_bit_identical_across_thread_counts(grid<T>(11, 3, make_scalar<T>(RealOf<T>(-1.1))));
  factor_is_bit_identical_across_thread_counts(grid<T>(36, 2, make_scalar<T>(RealOf<T>(-0.3))));
}

// First factorizations of one fresh analysis started at once on one pool
// (the schedule and the input program, built once while the others wait,
// build over that same pool): each ends, with the factor of a factorization
// made alone.
TEST(LdltAnalysis, ConcurrentFirstFactorizationsShareOneAnalysis) {
  const auto a = grid<double>(130, 2);
  SolverSettings alone;
  alone.threads = Threads::Count(1);
  auto ref_sym = LdltSymbolic::analyze(a, alone);
  ASSERT_TRUE(ref_sym.has_value());
  const auto ref = factor_ok(*ref_sym, a, alone);
  auto pool = tovik::parallel::Pool::create(4);
  ASSERT_TRUE(pool.has_value());
  for (int round = 0; round < 3; ++round) {
    auto sym = LdltSymbolic::analyze(a, alone);
    ASSERT_TRUE(sym.has_value());
    SolverSettings ambient;
    ambient.threads = Threads::Ambient();
    std::vector<std::optional<LdltSolver<double>>> hs(8);
    (*pool)->execute([&] {
      tovik::parallel::for_each(hs.size(), 1, [&](std::size_t i) {
        if (auto h = sym->factor(a, ambient)) hs[i].emplace(std::move(*h));
      });
    });
    for (const auto& h : hs) {
      ASSERT_TRUE(h.has_value());
      ASSERT_EQ(h->plan().values.size(), ref.plan().values.size());
      EXPECT_EQ(
          std::memcmp(h->plan().values.data(), ref.plan().values.data(), ref.plan().values.size() * sizeof(double)), 0);
      EXPECT_EQ(h->pivots().perm, ref.pivots().perm);
    }
  }
}

// The pipelined updates' batch buffer lives from node to node within a
// factorization and is freed when it ends: a factor handle keeps none for
// its refactorizations.
TYPED_TEST(LdltFactor, PipelineBatchBufferIsFreedWithTheFactorization) {
  using T = TypeParam;
  const auto a = grid<T>(11, 3, make_scalar<T>(RealOf<T>(-1.1)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings s;
  s.threads = Threads::Count(4);
  force_pipelined_updates(s);
  auto h = factor_ok(*sym, a, s);
  EXPECT_EQ(h.pools().batch.capacity(), 0u);
  ASSERT_TRUE(sym->refactor(a, s, h).has_value());
  EXPECT_EQ(h.pools().batch.capacity(), 0u);
  const auto b = test_rhs<T>(a.n);
  EXPECT_LT(backward_error(a, solve_with_factors(h, b), b), tolerance<T>());
}

// Scalar and dense descendant updates give the same factor up to rounding.
TYPED_TEST(LdltFactor, ScalarGateDoesNotChangeTheFactor) {
  using T = TypeParam;
  const auto a = grid<T>(8, 3, make_scalar<T>(RealOf<T>(-0.5)));
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings dense, scalar;
  dense.kernels.scalar_gate = 0;
  scalar.kernels.scalar_gate = std::uint64_t(1) << 60;
  const auto h1 = factor_ok(*sym, a, dense);
  const auto h2 = factor_ok(*sym, a, scalar);
  ASSERT_EQ(h1.pivots().perm, h2.pivots().perm);
  double diff = 0, mag = 0;
  for (std::size_t q = 0; q < h1.plan().values.size(); ++q) {
    diff = std::max(diff, modulus(h1.plan().values[q] - h2.plan().values[q]));
    mag = std::max(mag, modulus(h1.plan().values[q]));
  }
  EXPECT_LE(diff, 1e3 * eps<T>() * mag);
}

TEST(LdltAnalysis, AccessorsAndOneAnalysisServesAllTypes) {
  const auto a = grid<double>(7, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  EXPECT_EQ(sym->nnz, a.nnz());
  const auto widths = sym->level_widths();
  EXPECT_EQ(widths.size(), sym->n_levels());
  std::size_t total = 0;
  for (auto w : widths) total += w;
  EXPECT_EQ(total, sym->front_dims().size());
  std::size_t cols = 0;
  for (auto [w, h] : sym->front_dims()) {
    cols += w;
    EXPECT_GE(h, w);
  }
  EXPECT_EQ(cols, a.n);
  const auto af = grid<float>(7, 2);
  const auto hf = sym->factor(af, SolverSettings{});
  ASSERT_TRUE(hf.has_value());
  const auto bf = test_rhs<float>(af.n);
  EXPECT_LT(backward_error(af, solve_with_factors(*hf, bf), bf), tolerance<float>());
}

}  // namespace
}  // namespace tovik::numeric::ldlt

namespace tovik::numeric::ldlt {
namespace {

TEST(LdltPivotFloor, StaticFloorFollowsThePivotMode) {
  const std::vector<double> big{1.0, -1e6, std::nan("")};
  auto force = perturbation_for<double>(PivotMode::ForceAccept(), big);
  EXPECT_TRUE(force.on);
  EXPECT_EQ(force.tau, 1e6 * 0x1p-52);
  EXPECT_EQ(perturbation_for<double>(PivotMode::ForceAccept(), std::vector<double>{}).tau, 0x1p-52);
  EXPECT_EQ(perturbation_for<double>(PivotMode::ForceAccept(), std::vector<double>{0.0, std::nan("")}).tau, 0x1p-52);
  // Relative however small the values: a matrix of entries 1e-10 keeps its sound pivots.
  EXPECT_EQ(perturbation_for<double>(PivotMode::ForceAccept(), std::vector<double>{0x1p-40, -0x1p-34}).tau, 0x1p-86);
  const std::vector<cplx<float>> c{cplx<float>(3.0f, 4.0f)};
  EXPECT_EQ(perturbation_for<cplx<float>>(PivotMode::ForceAccept(), c).tau, 5.0 * 0x1p-52);
  for (double floor : {-1.0, std::nan("")}) {
    auto p = perturbation_for<double>(PivotMode::Preconditioner(floor), big);
    EXPECT_TRUE(p.on);
    EXPECT_EQ(p.tau, 0.0);
  }
  EXPECT_EQ(perturbation_for<double>(PivotMode::Preconditioner(1e-8), big).tau, 1e-8);
  EXPECT_FALSE(perturbation_for<double>(PivotMode::Exact(), big).on);
}

TEST(LdltScaling, OnePassAndIdentityScales) {
  // Row 1 is all zeros; entry (2, 0) is infinite.
  CscMatrix<double> a;
  a.n = 4;
  a.col_ptr = {0, 2, 3, 4, 5};
  a.row_idx = {0, 2, 1, 2, 3};
  a.values = {4.0, INFINITY, 0.0, 9.0, 16.0};
  const auto s = one_pass_scaling(a);
  EXPECT_EQ(s, (Vec<double>{1.0, 1.0, 1.0, 0.25}));

  const auto g = grid<double>(5, 2);
  auto sym = LdltSymbolic::analyze(g, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  SolverSettings id;
  id.scaling = ScalingStrategy::Identity();
  auto h = sym->factor(g, id);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->scale(), Vec<double>(g.n, 1.0));
  EXPECT_EQ(h->diagnostics().decisions.scaling, "Identity");
  ASSERT_EQ(h->diagnostics().stages.size(), 4u);
  EXPECT_EQ(h->diagnostics().stages[1].name, "scale");
  auto d = sym->factor(g, SolverSettings{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->scale(), Vec<double>(g.n, 1.0 / std::sqrt(4.0)));  // every row's largest magnitude is its diagonal 4
}

}  // namespace
}  // namespace tovik::numeric::ldlt
