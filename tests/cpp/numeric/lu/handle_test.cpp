// The LU factor handle: solves plain and transposed against dense
// references, refactor, refusal after a failed refactor, refinement, the
// Krylov faces, determinism across thread counts, and the memory model.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "factor_helpers.hpp"
#include "numeric/direct.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/refine/refine.hpp"
#include "numeric/thread_policy.hpp"

namespace lu_test {
namespace {

using tovik::cplx;
using tovik::TovikError;
using tovik::Vec;
using tovik::numeric::PivotMode;
using tovik::numeric::Threads;
namespace direct = tovik::numeric::direct;
namespace krylov = tovik::numeric::krylov;

static_assert(krylov::Preconditioner<lu::LuSolver<double>, double>);
static_assert(krylov::Factorization<lu::LuSolver<cplx<float>>, cplx<float>>);
static_assert(krylov::Preconditioner<krylov::MixedPrecision<lu::LuSolver<float>>, double>);

template <class T>
class LuHandle : public ::testing::Test {};
TYPED_TEST_SUITE(LuHandle, ScalarTypes);

template <class T>
lu::LuSolver<T> make_handle(const lu::LuSymbolic& an, const GeneralCsc<T>& a, const SolverSettings& s = {}) {
  auto h = an.factor(a, s);
  if (!h) throw std::runtime_error(h.error().to_string());
  return std::move(*h);
}

template <class T>
std::vector<T> random_rhs(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> b(len);
  for (auto& v : b)
    v = tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(u(rng)), static_cast<tovik::RealOf<T>>(u(rng)));
  return b;
}

// Max-norm backward error |op(A) x - b| / (|A| |x| + |b|) of every column, op
// the plain transpose (never conjugated) when asked.
template <class T>
double backward_error(const Dense& d, std::span<const T> x, std::span<const T> b, std::size_t nrhs, bool transpose) {
  const std::size_t n = d.size();
  double worst = 0;
  for (std::size_t k = 0; k < nrhs; ++k) {
    double res = 0, an = 0, xn = 0, bn = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::complex<double> s = -as_c(b[i + k * n]);
      double row = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const auto aij = transpose ? d[j][i] : d[i][j];
        s += aij * as_c(x[j + k * n]);
        row += std::abs(aij);
      }
      res = std::max(res, std::abs(s));
      an = std::max(an, row);
      xn = std::max(xn, std::abs(as_c(x[i + k * n])));
      bn = std::max(bn, std::abs(as_c(b[i + k * n])));
    }
    worst = std::max(worst, res / (an * xn + bn));
  }
  return worst;
}

template <class T>
std::vector<std::pair<std::string, GeneralCsc<T>>> solve_cases() {
  std::mt19937_64 rng(21);
  std::vector<std::pair<std::string, GeneralCsc<T>>> cases;
  cases.emplace_back("random, permuted diagonal", from_columns<T>(random_columns(140, 0.03, 0.3, true, rng)));
  cases.emplace_back("2D grid", random_grid<T>(2, 13, 0.0, 4));
  cases.emplace_back("3D grid", random_grid<T>(3, 6, 3.0, 8));
  for (const char* name : {"west0479.mtx", "mahindas.mtx"})
    cases.emplace_back(name, from_file<T>(matrices_dir() + "/" + name));
  return cases;
}

// Plain and transposed solves of one and three right-hand sides against the
// dense matrix; the three-column solve gives the single solves bit for bit.
TYPED_TEST(LuHandle, SolvesAgainstDenseReference) {
  using T = TypeParam;
  const double tol = 200 * unit_roundoff<T>();
  for (const auto& [what, a] : solve_cases<T>()) {
    auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
    ASSERT_TRUE(an) << what;
    const auto h = make_handle(*an, a);
    EXPECT_TRUE(h.ready());
    const Dense d = dense_of(a);
    const std::size_t n = a.n;
    for (const bool tr : {false, true}) {
      const auto b = random_rhs<T>(3 * n, 5);
      auto many = direct::solve(h, std::span<const T>(b), 3, tr);
      ASSERT_TRUE(many) << what;
      EXPECT_LT(backward_error<T>(d, *many, b, 3, tr), tol) << what << " transpose=" << tr;
      for (std::size_t k = 0; k < 3; ++k) {
        auto one = direct::solve(h, std::span<const T>(b).subspan(k * n, n), 1, tr);
        ASSERT_TRUE(one);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(as_c((*one)[i]), as_c((*many)[i + k * n])) << what;
      }
    }
    const auto t = h.diagnostics().solves;
    EXPECT_EQ(t.calls, 8u);
    EXPECT_EQ(t.rhs, 12u);
  }
}

// The stages and counts a fresh handle reports, the empty matrix, and the
// texts of the length and refusal errors.
TEST(LuHandleBasics, StagesEmptyMatrixAndMessages) {
  const auto a = random_grid<double>(2, 6, 4.0, 1);
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an);
  const auto h = make_handle(*an, a);
  const auto d = h.diagnostics();
  ASSERT_EQ(d.stages.size(), 3u);
  EXPECT_EQ(d.stages[0].name, "analyze");
  EXPECT_EQ(d.stages[1].name, "factor");
  EXPECT_EQ(d.stages[2].name, "solve-layout");
  EXPECT_EQ(d.stages[2].bytes, 4 * (h.l_plan().rows.size() + h.u_plan().rows.size()) +
                                   8 * (h.l_plan().values.size() + h.u_plan().values.size()));
  EXPECT_TRUE(d.estimate.has_value());
  EXPECT_EQ(d.stages[1].flops, an->estimate_memory<double>().factor_flops);
  EXPECT_EQ(h.pools().scratch.size() + h.pools().vectors.size(), 0u);
  EXPECT_TRUE(h.threads().is_count());

  const std::vector<double> b(a.n + 1, 1.0);
  EXPECT_EQ(direct::solve(h, std::span<const double>(b), 1, false).error().to_string(),
            fmt::format("dimension mismatch: expected {}, got {}", a.n, a.n + 1));
  std::vector<double> z(a.n);
  EXPECT_EQ(h.apply_block(std::span<const double>(b), std::span<double>(z), 0, a.n).error().to_string(),
            fmt::format("dimension mismatch: expected {}, got 0", a.n));
  EXPECT_EQ(direct::refactor_failed().to_string(),
            "invalid input: the last refactorization failed; refactor before solving");

  GeneralCsc<double> empty;
  empty.n = 0;
  empty.col_ptr = {0};
  auto e_an = lu::LuSymbolic::analyze(empty, SolverSettings{});
  ASSERT_TRUE(e_an);
  auto e = e_an->factor(empty, SolverSettings{});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ready());
  EXPECT_EQ(e->l_plan().values.size(), 0u);
}

// New values on the same pattern; the second refactor reuses the first's
// scratch, the solve totals keep counting, the report describes the refactor.
TYPED_TEST(LuHandle, RefactorWithNewValues) {
  using T = TypeParam;
  const double tol = 200 * unit_roundoff<T>();
  const auto a1 = random_grid<T>(3, 7, 3.0, 1);
  auto an = lu::LuSymbolic::analyze(a1, SolverSettings{});
  ASSERT_TRUE(an);
  auto h = make_handle(*an, a1);
  const auto b = random_rhs<T>(a1.n, 3);
  ASSERT_TRUE(h.solve(b));
  // The panel values stay in the same buffers from factor to refactors.
  const T* l_values = h.l_plan().values.data();
  const T* u_values = h.u_plan().values.data();
  for (std::uint64_t seed : {2, 3}) {
    const auto a2 = random_grid<T>(3, 7, 3.0, seed);
    ASSERT_TRUE(an->refactor(a2, SolverSettings{}, h));
    EXPECT_TRUE(h.ready());
    EXPECT_EQ(h.l_plan().values.data(), l_values);
    EXPECT_EQ(h.u_plan().values.data(), u_values);
    EXPECT_FALSE(h.l_plan().spare_rows.empty());
    auto x = h.solve(b);
    ASSERT_TRUE(x);
    EXPECT_LT(backward_error<T>(dense_of(a2), *x, b, 1, false), tol);
    auto xt = h.solve_transpose(b);
    ASSERT_TRUE(xt);
    EXPECT_LT(backward_error<T>(dense_of(a2), *xt, b, 1, true), tol);
  }
  EXPECT_GT(h.pools().scratch.stats().reused, 0u);
  const auto d = h.diagnostics();
  EXPECT_EQ(d.solves.calls, 5u);
  ASSERT_EQ(d.stages.size(), 3u);
  EXPECT_EQ(d.stages[2].name, "solve-layout");
}

// A refactor that fails (NaN value, exact zero pivot, another pattern) leaves
// every solve refused with nothing counted; a good refactor restores it.
TYPED_TEST(LuHandle, FailedRefactorRefusesUntilRefactored) {
  using T = TypeParam;
  const auto a = random_grid<T>(2, 8, 4.0, 1);
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an);
  auto h = make_handle(*an, a);
  auto nan = a;
  nan.values[5] = tovik::make_scalar<T>(std::numeric_limits<tovik::RealOf<T>>::quiet_NaN());
  auto singular = a;  // column 3 all zero: no pivot under exact pivoting
  for (std::size_t k = singular.col_ptr[3]; k < singular.col_ptr[4]; ++k) singular.values[k] = tovik::zero<T>();
  auto other = a;
  other.values.pop_back();
  other.row_idx.pop_back();
  other.col_ptr.back() -= 1;
  struct Bad {
    const GeneralCsc<T>* m;
    TovikError::Kind kind;
    std::string text;  // empty: not compared
  };
  const bool single = !std::is_same_v<tovik::RealOf<T>, double>;
  const std::vector<Bad> bad = {
      {&nan, TovikError::Kind::InvalidInput, ""},
      {&singular, TovikError::Kind::RankDeficient, tovik::numeric::no_usable_pivot(3, single).to_string()},
      {&other, TovikError::Kind::InvalidInput,
       "invalid input: factor_general_lu_numeric: matrix does not match the analyzed pattern"},
  };
  const auto b = random_rhs<T>(a.n, 2);
  const std::string refusal = "invalid input: the last refactorization failed; refactor before solving";
  for (const auto& c : bad) {
    auto r = an->refactor(*c.m, SolverSettings{}, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_FALSE(h.ready());
    const auto before = h.diagnostics().solves;
    std::vector<T> z(a.n, tovik::one<T>());
    EXPECT_EQ(h.solve(b).error().to_string(), refusal);
    EXPECT_EQ(h.solve_raw(b, 1, true).error().to_string(), refusal);
    EXPECT_EQ(h.apply(b, z).error().to_string(), refusal);
    EXPECT_EQ(h.apply_block(b, z, 1, a.n).error().to_string(), refusal);
    EXPECT_EQ(h.solve_refined(tovik::numeric::refine::GeneralRefineOperator<T>(a), b, {}).error().to_string(), refusal);
    EXPECT_EQ(as_c(z[0]), as_c(tovik::one<T>()));
    EXPECT_EQ(h.diagnostics().solves.calls, before.calls);
    EXPECT_EQ(h.diagnostics().stages.size(), 3u);  // the previous report stays
  }
  ASSERT_TRUE(an->refactor(a, SolverSettings{}, h));
  auto x = h.solve(b);
  ASSERT_TRUE(x);
  EXPECT_LT(backward_error<T>(dense_of(a), *x, b, 1, false), 200 * unit_roundoff<T>());
}

// The factor of a nearby matrix (values moved by up to 2 percent) is a
// poor solver of the original; refinement against the original brings the
// backward error down, normwise and componentwise, and counts as one call
// with its steps. An operator of another order is refused.
TYPED_TEST(LuHandle, RefinementImprovesBackwardError) {
  using T = TypeParam;
  const auto a = random_grid<T>(2, 12, 0.0, 7);
  auto near = a;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  for (auto& v : near.values) v = tovik::scale_by(v, 1.0 + u(rng));
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an);
  auto h = make_handle(*an, near);
  const auto b = random_rhs<T>(a.n, 4);
  const tovik::numeric::refine::GeneralRefineOperator<T> op(a);
  for (const bool cw : {false, true}) {
    auto plain = h.solve_refined(op, b, {0, 0.0, cw});
    ASSERT_TRUE(plain);
    auto refined = h.solve_refined(op, b, {30, 10 * unit_roundoff<T>(), cw});
    ASSERT_TRUE(refined);
    EXPECT_LT(refined->second.backward_error, 0.01 * plain->second.backward_error) << "componentwise=" << cw;
    EXPECT_GT(refined->second.steps, 0u);
  }
  const auto t = h.diagnostics().solves;
  EXPECT_EQ(t.calls, 4u);
  EXPECT_GT(t.refine_steps, 0u);
  const auto small = random_grid<T>(2, 3, 4.0, 1);
  auto wrong = h.solve_refined(tovik::numeric::refine::GeneralRefineOperator<T>(small), b, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), fmt::format("dimension mismatch: expected {}, got {}", a.n, small.n));
  EXPECT_EQ(h.diagnostics().solves.calls, 4u);
}

// The whole factorization and solve give the same bits on 1, 2 and 8 workers.
TYPED_TEST(LuHandle, DeterministicAcrossThreadCounts) {
  using T = TypeParam;
  const auto a = random_grid<T>(3, 9, 2.0, 5);
  const auto b = random_rhs<T>(4 * a.n, 6);
  std::vector<std::vector<std::complex<double>>> runs;
  for (std::size_t t : {1, 2, 8}) {
    SolverSettings s;
    s.threads = Threads::Count(t);
    s.solve_par_min_work = 1;  // parallel sweeps too
    s.solve_leaf_subtrees = 8;
    auto an = lu::LuSymbolic::analyze(a, s);
    ASSERT_TRUE(an);
    const auto h = make_handle(*an, a, s);
    std::vector<std::complex<double>> out;
    for (const bool tr : {false, true})
      for (std::size_t nrhs : {1, 4}) {
        auto x = direct::solve(h, std::span<const T>(b).first(nrhs * a.n), nrhs, tr);
        ASSERT_TRUE(x);
        for (const T& v : *x) out.push_back(as_c(v));
      }
    runs.push_back(std::move(out));
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

// GMRES preconditioned by the handle of a nearby matrix, and by a
// single-precision handle serving double-precision data.
TEST(LuHandleKrylov, GmresWithLuPreconditioners) {
  const auto a = random_grid<double>(3, 8, 2.0, 3);
  auto near = a;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  for (auto& v : near.values) v *= 1.0 + u(rng);
  auto an = lu::LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(an);
  const auto h = make_handle(*an, near);
  const auto b = random_rhs<double>(a.n, 2);
  const krylov::GeneralOperator<double> op(a);
  krylov::KrylovSettings ks;
  ks.tol = 1e-10;
  auto r = krylov::gmres(op, b, h, ks);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(h.diagnostics().solves.calls, r->iters);  // one application per basis step

  GeneralCsc<float> af;
  af.n = a.n;
  af.col_ptr = a.col_ptr;
  af.row_idx = a.row_idx;
  for (double v : a.values) af.values.push_back(static_cast<float>(v));
  auto anf = lu::LuSymbolic::analyze(af, SolverSettings{});
  ASSERT_TRUE(anf);
  const krylov::MixedPrecision<lu::LuSolver<float>> mixed(make_handle(*anf, af));
  auto rm = krylov::gmres(op, b, mixed, ks);
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->converged);
  EXPECT_LE(rm->final_res, 1e-10);
}
}  // namespace
}  // namespace lu_test
