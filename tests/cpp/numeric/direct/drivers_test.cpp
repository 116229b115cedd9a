// The direct-solve drivers over the KLU handle: solutions against a dense
// reference, length checks and their texts, solve accounting and the debug
// line, the refined solve and the preconditioner and factorization faces.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "helpers.hpp"
#include "numeric/direct.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/refine.hpp"

namespace {

using namespace direct_test;
namespace direct = tovik::numeric::direct;
using tovik::SolveTotals;
using tovik::TovikError;
using tovik::numeric::krylov::Factorization;
using tovik::numeric::krylov::Preconditioner;

static_assert(direct::SolveCore<KluSolver<float>> && direct::SolveCore<KluSolver<cplx<double>>>);
static_assert(Preconditioner<KluSolver<double>, double> && Preconditioner<KluSolver<cplx<float>>, cplx<float>>);
static_assert(Factorization<KluSolver<float>, float> && Factorization<KluSolver<cplx<double>>, cplx<double>>);

template <class T>
class DirectTyped : public ::testing::Test {};
TYPED_TEST_SUITE(DirectTyped, ScalarTypes);

void expect_totals(const SolveTotals& t, std::uint64_t calls, std::uint64_t rhs, std::uint64_t steps) {
  EXPECT_EQ(t.calls, calls);
  EXPECT_EQ(t.rhs, rhs);
  EXPECT_EQ(t.refine_steps, steps);
}

void expect_mismatch(const TovikError& e, std::size_t expected, std::size_t got) {
  EXPECT_EQ(e.kind(), TovikError::Kind::DimensionMismatch);
  EXPECT_EQ(e.to_string(), fmt::format("dimension mismatch: expected {}, got {}", expected, got));
}

TEST(DirectCheck, LengthsAgainstDimensionTimesColumns) {
  EXPECT_TRUE(direct::check(5, 10, 2));
  EXPECT_TRUE(direct::check(0, 0, 3));
  expect_mismatch(direct::check(5, 9, 2).error(), 10, 9);
  expect_mismatch(direct::check(5, 0, 0).error(), 5, 0);  // zero columns refused even with nothing passed
  expect_mismatch(direct::check(5, 5, 0).error(), 5, 5);
}

TEST(DirectCheck, OverflowingProductNeverMatchesAShortBuffer) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  // 2^33 x (2^31 + 1) wraps to 2^33 and 2^63 x 2 wraps to 0: both would pass a wrapped comparison.
  const std::size_t n = std::size_t(1) << 33, nrhs = (std::size_t(1) << 31) + 1;
  expect_mismatch(direct::check(n, n, nrhs).error(), max, n);
  expect_mismatch(direct::check(std::size_t(1) << 63, 0, 2).error(), max, 0);
  EXPECT_TRUE(direct::check(std::size_t(1) << 62, std::size_t(1) << 63, 2));
}

TYPED_TEST(DirectTyped, SolvesMatchDenseReferencePlainAndTransposed) {
  using T = TypeParam;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const Circuit c = circuit(30 + 15 * seed, seed, tovik::is_complex_v<T>, /*strong_diagonal=*/true);
    const auto a = to_csc<T>(c.a);
    const std::size_t n = a.n;
    const auto h = klu_factor(a);
    for (const std::size_t nrhs : {std::size_t(1), std::size_t(4)}) {
      const auto b = random_rhs<T>(n * nrhs, seed * 7 + nrhs);
      for (const bool transpose : {false, true}) {
        auto x = direct::solve(h, std::span<const T>(b), nrhs, transpose);
        ASSERT_TRUE(x) << x.error().to_string();
        ASSERT_EQ(x->size(), n * nrhs);
        for (std::size_t col = 0; col < nrhs; ++col) {
          const auto bc = column(std::span<const T>(b), n, col);
          const auto xc = column(std::span<const T>(*x), n, col);
          EXPECT_LT(backward_error(a, xc, bc, transpose), tolerance<T>());
          std::vector<C> bw(n);
          for (std::size_t i = 0; i < n; ++i) bw[i] = to_c(bc[i]);
          const auto ref = dense_solve(c.a, bw, transpose);
          double err = 0, scale = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const C d = to_c(xc[i]) - ref[i];
            err = std::max(err, std::hypot(d.re, d.im));
            scale = std::max(scale, std::hypot(ref[i].re, ref[i].im));
          }
          EXPECT_LT(err, 100 * tolerance<T>() * scale) << "nrhs " << nrhs << " transpose " << transpose;
        }
      }
    }
    // The factorization face: one, several and the transposed solve.
    const auto b = random_rhs<T>(n, seed);
    const auto one = h.solve(b);
    const auto many = h.solve_many(b, 1);
    const auto tr = h.solve_transpose(b);
    ASSERT_TRUE(one && many && tr);
    EXPECT_EQ(*one, *direct::solve(h, std::span<const T>(b), 1, false));
    EXPECT_EQ(*many, *one);
    EXPECT_EQ(*tr, *direct::solve(h, std::span<const T>(b), 1, true));
  }
}

TYPED_TEST(DirectTyped, AccountingCountsSuccessesOnly) {
  using T = TypeParam;
  const auto a = to_csc<T>(circuit(40, 11, tovik::is_complex_v<T>, true).a);
  const std::size_t n = a.n;
  const auto h = klu_factor(a);
  expect_totals(h.diagnostics().solves, 0, 0, 0);

  const auto b = random_rhs<T>(3 * n, 5);
  ASSERT_TRUE(direct::solve(h, std::span<const T>(b), 3, false));
  ASSERT_TRUE(direct::solve(h, std::span<const T>(b).first(n), 1, true));
  expect_totals(h.diagnostics().solves, 2, 4, 0);
  EXPECT_GE(h.diagnostics().solves.wall_ms, 0.0);

  // Wrong lengths and zero columns: refused, nothing counted.
  expect_mismatch(direct::solve(h, std::span<const T>(b).first(n + 1), 1, false).error(), n, n + 1);
  expect_mismatch(direct::solve(h, std::span<const T>(b), 2, false).error(), 2 * n, 3 * n);
  expect_mismatch(direct::solve(h, std::span<const T>(b).first(0), 0, false).error(), n, 0);
  expect_mismatch(h.solve_many(b, 0).error(), n, 3 * n);
  expect_totals(h.diagnostics().solves, 2, 4, 0);
}

TEST(DirectRecord, DebugLineOnlyAtDebugLevel) {
  using T = double;
  const auto a = to_csc<T>(circuit(100, 3, false, true).a);
  const std::size_t n = a.n;
  const auto h = klu_factor(a);
  const auto b = random_rhs<T>(3 * n, 9);
  {
    CapturedLog log(tovik::LogLevel::Debug);
    ASSERT_TRUE(direct::solve(h, std::span<const T>(b), 3, false));
    ASSERT_FALSE(direct::solve(h, std::span<const T>(b), 2, false));  // a failure logs nothing
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex line(fmt::format("klu solve: n={} rhs=3 refine_steps=0 [0-9]+\\.[0-9]{{3}} ms", n));
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  }
  expect_totals(h.diagnostics().solves, 1, 3, 0);
  {
    CapturedLog log(tovik::LogLevel::Warning);
    ASSERT_TRUE(direct::solve(h, std::span<const T>(b), 3, false));
    EXPECT_TRUE(log.lines().empty());
  }
  expect_totals(h.diagnostics().solves, 2, 6, 0);
  {
    // A refined solve logs its steps.
    CapturedLog log(tovik::LogLevel::Debug);
    const tovik::refine::GeneralRefineOperator<T> op(a);
    auto r = h.solve_refined(op, std::span<const T>(b).first(n), {2, 0.0, false});
    ASSERT_TRUE(r);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("klu solve: n={} rhs=1 refine_steps={} ", n, r->second.steps)))
        << lines[0];
  }
}

TYPED_TEST(DirectTyped, RefinedSolveChecksAndCountsOnce) {
  using T = TypeParam;
  const auto a = to_csc<T>(circuit(50, 21, tovik::is_complex_v<T>).a);
  const std::size_t n = a.n;
  const auto h = klu_factor(a);
  const tovik::refine::GeneralRefineOperator<T> op(a);
  const auto b = random_rhs<T>(n + 1, 2);
  const std::span<const T> bn = std::span<const T>(b).first(n);

  expect_mismatch(direct::solve_refined(h, op, std::span<const T>(b), {3, 0.0, false}).error(), n, n + 1);
  // An operator of another dimension: the first solve ran but is not counted.
  auto smaller = a;
  smaller.n = n - 1;
  smaller.col_ptr.pop_back();
  const tovik::refine::GeneralRefineOperator<T> wrong(smaller);
  expect_mismatch(h.solve_refined(wrong, bn, {3, 0.0, false}).error(), n, n - 1);
  expect_totals(h.diagnostics().solves, 0, 0, 0);

  auto r = direct::solve_refined(h, op, bn, {3, 0.0, false});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second.steps, 3u);  // target 0 runs every step unless the error reaches 0 exactly
  EXPECT_LT(r->second.backward_error, tolerance<T>());
  expect_totals(h.diagnostics().solves, 1, 1, r->second.steps);
  EXPECT_LT(
      backward_error(a, std::vector<T>(r->first.begin(), r->first.end()), std::vector<T>(bn.begin(), bn.end()), false),
      tolerance<T>());

  auto plain = h.solve_refined(op, bn, {0, 0.0, true});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->second.steps, 0u);
  EXPECT_EQ(plain->first, *h.solve(bn));  // no step: the plain solution
  expect_totals(h.diagnostics().solves, 3, 3, r->second.steps);
}

TYPED_TEST(DirectTyped, PreconditionerFaceCopiesAndLeavesOutputOnError) {
  using T = TypeParam;
  const auto a = to_csc<T>(circuit(30, 8, tovik::is_complex_v<T>, true).a);
  const std::size_t n = a.n;
  const auto h = klu_factor(a);
  const auto r = random_rhs<T>(2 * n + 3, 4);
  const T mark = from_c<T>(C(7.0, -7.0));

  std::vector<T> z(n, mark);
  ASSERT_TRUE(h.apply(std::span<const T>(r).first(n), z));
  EXPECT_EQ(z, column(std::span<const T>(*h.solve_many(std::span<const T>(r).first(n), 1)), n, 0));

  // Two columns out of longer buffers: entries past 2n neither read nor written.
  std::vector<T> zb(2 * n + 3, mark);
  ASSERT_TRUE(h.apply_block(r, zb, 2, n));
  const auto want = h.solve_many(std::span<const T>(r).first(2 * n), 2);
  EXPECT_TRUE(std::equal(want->begin(), want->end(), zb.begin()));
  for (std::size_t i = 2 * n; i < zb.size(); ++i) EXPECT_EQ(zb[i], mark);
  expect_totals(h.diagnostics().solves, 4, 6, 0);

  // k = 0, and a caller's n that is not the handle's: DimensionMismatch, z untouched.
  std::vector<T> untouched(2 * n + 3, mark);
  expect_mismatch(h.apply_block(r, untouched, 0, n).error(), n, 0);
  expect_mismatch(h.apply_block(r, untouched, 2, n + 1).error(), 2 * n, 2 * n + 2);
  for (const T& v : untouched) EXPECT_EQ(v, mark);
  expect_totals(h.diagnostics().solves, 4, 6, 0);
  // Broken contracts stop before touching memory.
  EXPECT_THROW((void)h.apply(std::span<const T>(r).first(n), std::span<T>(z).first(n - 1)), std::logic_error);
  EXPECT_THROW((void)h.apply_block(std::span<const T>(r).first(n), zb, 2, n), std::logic_error);
}

}  // namespace
