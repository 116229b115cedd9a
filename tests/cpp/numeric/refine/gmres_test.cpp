// Refinement by GMRES on the correction equation, with the exact factor of a
// matrix whose diagonal was pushed far off at a few places (as static
// pivoting perturbs tiny pivots) as the preconditioner: plain corrections
// stall, GMRES reaches the target, and the result matches a dense solve of
// the true matrix; checked solves take the same road for one, several and
// transposed right-hand sides, and still refuse a matrix they cannot solve.

#include "numeric/refine/gmres.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "numeric/direct.hpp"
#include "numeric/direct/helpers.hpp"

namespace {

using namespace direct_test;
using tovik::SolveCounter;
using tovik::TovikError;
using tovik::numeric::direct::check_figures;
using tovik::numeric::direct::solve_checked;
using tovik::numeric::refine::GmresRefineSettings;
using tovik::numeric::refine::RefineSettings;

template <class T>
class GmresRefineTyped : public ::testing::Test {};
TYPED_TEST_SUITE(GmresRefineTyped, ScalarTypes);

// A sparse indefinite matrix of order n: diagonal entries of both signs,
// random off-diagonal entries, and (when `zero_row` is set) an empty row 0.
Entries indefinite(std::size_t n, bool complex_values, bool zero_row) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::bernoulli_distribution keep(0.2);
  Entries e;
  e.n = n;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      if (zero_row && i == 0) continue;
      if (i == j)
        e.set(i, j, C((j % 2 == 0 ? 2.0 : -2.0) + u(rng), complex_values ? u(rng) : 0.0));
      else if (keep(rng))
        e.set(i, j, C(u(rng), complex_values ? u(rng) : 0.0));
    }
  return e;
}

// The matrix with its diagonal raised by 100 at rows 3, 11 and 19: its exact
// factor is a preconditioner whose corrections leave the error in those
// directions almost untouched.
Entries perturbed(Entries e) {
  for (const std::size_t k : {3u, 11u, 19u}) {
    const C v = e.at.count({k, k}) != 0 ? e.at[{k, k}] : C(0.0, 0.0);
    e.set(k, k, C(v.re + 100.0, v.im));
  }
  return e;
}

// max_i |b - A x|_i / (|A| |x| + |b|)_i in double, from the entries.
template <Scalar T>
double backward_error(const Entries& e, std::span<const T> x, std::span<const T> b, bool transpose) {
  std::vector<C> r(e.n);
  std::vector<double> d(e.n);
  for (std::size_t i = 0; i < e.n; ++i) {
    r[i] = to_c(b[i]);
    d[i] = std::hypot(r[i].re, r[i].im);
  }
  for (const auto& [key, v] : e.at) {
    const std::size_t row = transpose ? key.first : key.second, col = transpose ? key.second : key.first;
    const C xc = to_c(x[col]);
    r[row] -= v * xc;
    d[row] += std::hypot(v.re, v.im) * std::hypot(xc.re, xc.im);
  }
  double berr = 0.0;
  for (std::size_t i = 0; i < e.n; ++i)
    if (d[i] > 0) berr = std::max(berr, std::hypot(r[i].re, r[i].im) / d[i]);
  return berr;
}

template <Scalar T>
double relative_error(std::span<const T> x, const std::vector<C>& ref) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const C d = to_c(x[i]) - ref[i];
    num += d.re * d.re + d.im * d.im;
    den += ref[i].re * ref[i].re + ref[i].im * ref[i].im;
  }
  return std::sqrt(num / den);
}

template <Scalar T>
std::vector<C> wide(std::span<const T> v) {
  std::vector<C> out;
  for (const T& x : v) out.push_back(to_c(x));
  return out;
}

constexpr std::size_t kN = 40;

// The matrix of order kN, its kept form and the factor of its perturbed twin.
template <Scalar T>
struct Fixture {
  Entries e = indefinite(kN, tovik::is_complex_v<T>, false);
  GeneralCsc<T> a = to_csc<T>(e);
  KluSolver<T> m = klu_factor(to_csc<T>(perturbed(e)));
  double target = check_figures<T>().target;
  double close = std::is_same_v<tovik::RealOf<T>, float> ? 1e-3 : 1e-10;  // relative error against dense
};

TYPED_TEST(GmresRefineTyped, TakesOverWherePlainCorrectionsStall) {
  using T = TypeParam;
  const Fixture<T> f;
  const auto& [e, a, m, target, close] = f;
  const auto op = tovik::numeric::refine::as_refine_operator(a);
  const auto b = random_rhs<T>(kN, 5);
  std::size_t calls = 0;
  auto precond = [&](std::span<const T> r) {
    ++calls;
    return m.solve_raw(r, 1, false);
  };

  auto x = m.solve_raw(std::span<const T>(b), 1, false);
  ASSERT_TRUE(x);
  const auto plain =
      tovik::numeric::refine::refine_in_place(op, b, std::span<T>(*x), RefineSettings{10, target, true, 0.5}, precond);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->reached) << plain->backward_error;

  calls = 0;
  const auto more =
      tovik::numeric::refine::gmres_refine(op, b, std::span<T>(*x), GmresRefineSettings{30, 4, target, 0.5}, precond);
  ASSERT_TRUE(more) << more.error().to_string();
  EXPECT_TRUE(more->reached);
  EXPECT_LE(more->backward_error, target);
  // Three perturbed directions: a handful of steps, every one a counted solve.
  EXPECT_EQ(more->steps, calls);
  EXPECT_LE(more->steps, 12u);
  const std::span<const T> xs(*x);
  EXPECT_LE(backward_error<T>(e, xs, b, false), 2 * target);
  EXPECT_LT(relative_error<T>(xs, dense_solve(e, wide<T>(b))), close);
}

TYPED_TEST(GmresRefineTyped, CheckedSolvesOfEveryKindReachTheTarget) {
  using T = TypeParam;
  const Fixture<T> f;
  const auto& [e, a, m, target, close] = f;
  const auto b = random_rhs<T>(2 * kN, 8);
  SolveCounter counter;
  struct Kind {
    std::size_t nrhs;
    bool many, transpose;
  };
  for (const Kind k : {Kind{1, false, false}, Kind{2, true, false}, Kind{1, false, true}}) {
    auto correction = [&](std::span<const T> r) { return m.solve_raw(r, 1, k.transpose); };
    const std::span<const T> rhs = std::span<const T>(b).first(k.nrhs * kN);
    auto run = [&](const auto& op) {
      return solve_checked<T>(m, op, rhs, k.nrhs, k.many, k.transpose, 0, &counter, correction);
    };
    auto r = k.transpose ? run(tovik::numeric::refine::as_transpose_refine_operator(a))
                         : run(tovik::numeric::refine::as_refine_operator(a));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->second.reached);
    for (std::size_t j = 0; j < k.nrhs; ++j) {
      const std::span<const T> xj = std::span<const T>(r->first).subspan(j * kN, kN);
      const std::span<const T> bj = rhs.subspan(j * kN, kN);
      EXPECT_LE(backward_error<T>(e, xj, bj, k.transpose), target);
      EXPECT_LT(relative_error<T>(xj, dense_solve(e, wide<T>(bj), k.transpose)), close);
    }
  }
  const tovik::SolveTotals t = counter.snapshot();
  EXPECT_EQ(t.checked, 3u);
  EXPECT_GT(t.refine_steps, 4u);
  EXPECT_LE(t.backward_error, target);
}

// Row 0 empty, b_0 not zero: no iterate can have a backward error below 1.
TYPED_TEST(GmresRefineTyped, CheckedSolveStillRefusesWhatItCannotSolve) {
  using T = TypeParam;
  const Entries e = indefinite(kN, tovik::is_complex_v<T>, true);
  const auto a = to_csc<T>(e);
  Entries fixed = perturbed(e);
  fixed.set(0, 0, C(1.0, 0.0));
  const auto m = klu_factor(to_csc<T>(fixed));
  const auto b = random_rhs<T>(kN, 9);
  auto correction = [&](std::span<const T> r) { return m.solve_raw(r, 1, false); };
  SolveCounter counter;
  auto r = solve_checked<T>(m, tovik::numeric::refine::as_refine_operator(a), std::span<const T>(b), 1, false, false, 0,
                            &counter, correction);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TovikError::Kind::Inaccurate);
  EXPECT_EQ(r.error().to_string().rfind("solve: the sparse backward error reached is 1 after ", 0), 0u)
      << r.error().to_string();
  // Bounded: plain corrections, then at most the cycles of the longest length.
  const auto f = check_figures<T>();
  EXPECT_LE(counter.snapshot().refine_steps, f.max_steps + f.gmres_cycles * f.gmres_longest);
}

// The matrix of the fixture whose measure takes its residual row by row (its
// row scales say so) and finds row 0 off by its whole size there, which the
// weighted residual GMRES minimises, formed at one scale, never sees: every
// cycle meets its tolerance without a step while the measure misses.
template <Scalar T>
class UnseenRow final : public tovik::numeric::refine::RefineOperator<T> {
 public:
  explicit UnseenRow(const tovik::numeric::refine::RefineOperator<T>& op) : op_(op) {}
  std::size_t dim() const override { return op_.dim(); }
  void apply(std::span<const T> x, std::span<T> y) const override { op_.apply(x, y); }
  void apply_abs(std::span<const T> x, std::span<double> y) const override { op_.apply_abs(x, y); }
  void apply_wide(std::span<const tovik::WideOf<T>> x, std::span<tovik::WideOf<T>> y) const override {
    op_.apply_wide(x, y);
  }
  int product_exponent(std::span<const T> x) const override { return op_.product_exponent(x); }
  void apply_abs_real(std::span<const double> v, std::span<double> y) const override { op_.apply_abs_real(v, y); }
  void column_maxima(std::span<double> m) const override { op_.column_maxima(m); }
  void residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r, std::span<double> abs_ax,
                        std::span<int> row_exp) const override {
    op_.residual_by_rows(b, x, r, abs_ax, row_exp);
    r[0] = tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(abs_ax[0]));
  }
  int entry_exponent_min() const override { return op_.entry_exponent_min(); }
  std::size_t stored() const override { return op_.stored(); }
  void scales_into(tovik::numeric::refine::RowScales& s) const override {
    op_.scales_into(s);
    s.entry_min = -4000;  // every product "may underflow"
  }
  void sharp_rows_into(tovik::numeric::refine::SharpRows& s, std::size_t terms) const override {
    op_.sharp_rows_into(s, terms);
  }
  std::span<const T> stored_values() const override { return op_.stored_values(); }
  void apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g, std::size_t r0, std::size_t r1,
                        std::span<T> y, std::span<double> y_abs) const override {
    op_.apply_both_group(x, xm, g, r0, r1, y, y_abs);
  }

 private:
  const tovik::numeric::refine::RefineOperator<T>& op_;
};

// Cycles that take no step leave everything as it was: the refinement ends
// (one tighter tolerance tried) instead of cycling without end, and a set
// flag is heard between cycles. A watchdog sets the flag after a while, so
// that a refinement that cycles on fails here instead of hanging.
TYPED_TEST(GmresRefineTyped, CyclesWithoutAStepEndTheRefinement) {
  using T = TypeParam;
  const Fixture<T> f;
  const auto plain = tovik::numeric::refine::as_refine_operator(f.a);
  const UnseenRow<T> op(plain);
  const auto b = random_rhs<T>(kN, 5);
  const auto exact = dense_solve(f.e, wide<T>(b));
  std::vector<T> x0;
  for (const C& v : exact) x0.push_back(from_c<T>(v));
  std::size_t calls = 0;
  auto precond = [&](std::span<const T> r) {
    ++calls;
    return f.m.solve_raw(r, 1, false);
  };
  std::atomic<bool> flag{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
    flag = true;
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
    std::fputs("gmres_refine neither ended nor heard its flag\n", stderr);
    std::abort();
  });
  GmresRefineSettings s{30, 4, f.target, 0.5};
  s.cancel.flags = {&flag, nullptr};
  std::vector<T> x = x0;
  const auto r = tovik::numeric::refine::gmres_refine(op, b, std::span<T>(x), s, precond);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->reached);
  EXPECT_GE(r->backward_error, 0.5);
  EXPECT_EQ(r->steps, 0u);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(x, x0);

  flag = true;
  const auto stopped = tovik::numeric::refine::gmres_refine(op, b, std::span<T>(x), s, precond);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), TovikError::Kind::Interrupted);
  EXPECT_EQ(x, x0);
}

}  // namespace

// Every pivot of the preconditioner off by up to a factor of two, so that a
// cycle converges gradually: the iterate is checked within the cycle and
// kept as soon as it meets the target, at the step of the shortest cycle
// that meets it or the next (found by ending cycles by the budget: the
// iterate of a cycle ended at step s is the one checked at step s).
TYPED_TEST(GmresRefineTyped, CycleStopsOnceItsIterateMeetsTheTarget) {
  using T = TypeParam;
  constexpr std::size_t n = 300;
  const Entries e = indefinite(n, tovik::is_complex_v<T>, false);
  Entries twin = e;
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (std::size_t k = 0; k < n; ++k) {
    const C v = twin.at.count({k, k}) != 0 ? twin.at[{k, k}] : C(0.0, 0.0);
    twin.set(k, k, C(v.re * u(rng), v.im));
  }
  const auto a = to_csc<T>(e);
  const auto m = klu_factor(to_csc<T>(twin));
  const auto op = tovik::numeric::refine::as_refine_operator(a);
  const double target = check_figures<T>().bound;
  const auto b = random_rhs<T>(n, 11);
  auto precond = [&](std::span<const T> r) { return m.solve_raw(r, 1, false); };
  const auto x0 = m.solve_raw(std::span<const T>(b), 1, false);
  ASSERT_TRUE(x0);
  auto run = [&](std::size_t most, std::vector<T>& x) {
    x.assign(x0->begin(), x0->end());
    GmresRefineSettings s{30, 1, target, 0.5};
    s.longest = 120;
    s.most_steps = most;
    return tovik::numeric::refine::gmres_refine(op, b, std::span<T>(x), s, precond);
  };
  std::vector<T> x;
  const auto full = run(std::numeric_limits<std::size_t>::max(), x);
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_TRUE(full->reached) << full->backward_error;
  EXPECT_LE(backward_error<T>(e, std::span<const T>(x), b, false), target);
  std::size_t shortest = 0;
  std::vector<T> y;
  for (std::size_t s = 1; s <= full->steps && shortest == 0; ++s) {
    const auto r = run(s, y);
    ASSERT_TRUE(r);
    if (r->reached) shortest = s;
  }
  ASSERT_GT(shortest, 10u);
  // A cycle run on to its Euclidean tolerance takes a few steps more.
  EXPECT_LE(full->steps, shortest + 1) << shortest;
}
