// The direct-solve drivers over the KLU handle: solutions against a dense
// reference, length checks and their texts, solve accounting and the debug
// line, the refined solve and the preconditioner and factorization faces.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <regex>

#include "helpers.hpp"
#include "numeric/direct.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/refine/refine.hpp"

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
    const tovik::numeric::refine::GeneralRefineOperator<T> op(a);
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
  const tovik::numeric::refine::GeneralRefineOperator<T> op(a);
  const auto b = random_rhs<T>(n + 1, 2);
  const std::span<const T> bn = std::span<const T>(b).first(n);

  expect_mismatch(direct::solve_refined(h, op, std::span<const T>(b), {3, 0.0, false}).error(), n, n + 1);
  // An operator of another dimension: the first solve ran but is not counted.
  auto smaller = a;
  smaller.n = n - 1;
  smaller.col_ptr.pop_back();
  const tovik::numeric::refine::GeneralRefineOperator<T> wrong(smaller);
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

namespace mend_cases {

// A solve of two-row columns that multiplies by 2^(3q) on the way and by
// 2^(out - 3q) after, q being a quarter of T's exponent range: its solution
// b 2^out overflows in between once b reaches 2^(emax - 3q).
template <Scalar T>
struct Detour {
  static constexpr int q = std::numeric_limits<tovik::RealOf<T>>::max_exponent / 4;
  bool always_inf = false;  // a solve that overflows at any scale
  int out = 10;
  mutable std::size_t calls = 0;
  mutable std::size_t last_columns = 0;
  tovik::Result<Vec<T>> operator()(std::span<const T> b, std::size_t k) const {
    ++calls;
    last_columns = k;
    Vec<T> x(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
      const T up = tovik::times_pow2(b[i], 3 * q);
      // 0 times infinity: a zero right-hand side comes out NaN.
      x[i] =
          always_inf ? up * T(std::numeric_limits<tovik::RealOf<T>>::infinity()) : tovik::times_pow2(up, out - 3 * q);
    }
    return x;
  }
};

}  // namespace mend_cases

// The scan of a solution: every part zero or a normal number, whatever the
// entry's other part and its place in the vector.
TYPED_TEST(DirectTyped, ScanOfNormalNumbers) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  using L = std::numeric_limits<R>;
  struct Case {
    R value;
    bool normal;
  };
  for (const Case c : {Case{R(0), true}, Case{-R(0), true}, Case{R(1.5), true}, Case{L::min(), true},
                       Case{-L::max(), true}, Case{L::denorm_min(), false}, Case{-L::min() / 2, false},
                       Case{L::infinity(), false}, Case{-L::infinity(), false}, Case{L::quiet_NaN(), false}}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
      for (const bool imaginary : {false, true}) {
        if (imaginary && !tovik::is_complex_v<T>) continue;
        std::vector<T> v(7, tovik::make_scalar<T>(R(2), R(0)));
        v[at] = imaginary ? tovik::make_scalar<T>(R(1), c.value) : tovik::make_scalar<T>(c.value, R(0));
        EXPECT_EQ(tovik::numeric::direct::parts_normal<T>(v), c.normal) << c.value << " at " << at;
      }
    }
  }
  EXPECT_TRUE(tovik::numeric::direct::parts_normal<T>(std::vector<T>{}));
}

// The range scan of a later solve: x or b outside the normal range, or x of
// zeros beside a nonzero b, asks for a measure; columns are judged apart.
TYPED_TEST(DirectTyped, RangeScanLooksAtBothSides) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  using L = std::numeric_limits<R>;
  const T one = tovik::make_scalar<T>(R(1)), zero{}, sub = tovik::make_scalar<T>(L::denorm_min());
  struct Case {
    std::vector<T> b, x;
    bool outside;
  };
  const std::vector<Case> cases = {
      {{one, one}, {one, one}, false},   {{zero, zero}, {zero, zero}, false}, {{one, zero}, {zero, zero}, true},
      {{sub, one}, {one, one}, true},    {{one, one}, {sub, one}, true},      {{one, one}, {zero, one}, false},
      {{sub, zero}, {zero, zero}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tovik::numeric::direct::outside_normal_range<T>(c.b, c.x), c.outside);
    // Beside a column in range, in either place.
    std::vector<T> b2 = c.b, x2 = c.x;
    b2.insert(b2.end(), {one, one});
    x2.insert(x2.end(), {one, one});
    EXPECT_EQ(tovik::numeric::direct::outside_normal_range<T>(b2, x2, 2, 2), c.outside);
    b2 = {one, one};
    x2 = {one, one};
    b2.insert(b2.end(), c.b.begin(), c.b.end());
    x2.insert(x2.end(), c.x.begin(), c.x.end());
    EXPECT_EQ(tovik::numeric::direct::outside_normal_range<T>(b2, x2, 2, 2), c.outside);
  }
}

// A solution with a non-finite entry from a finite right-hand side is solved
// again on the scaled column (others keep their bits), or refused with the
// text naming the type.
TYPED_TEST(DirectTyped, NonFiniteSolutionsAreMendedOrRefused) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  using mend_cases::Detour;
  constexpr int q = Detour<T>::q;
  constexpr int emax = std::numeric_limits<R>::max_exponent;
  const R nan = std::numeric_limits<R>::quiet_NaN();
  auto v = [](R re) { return tovik::make_scalar<T>(re, tovik::is_complex_v<T> ? -re / 2 : R(0)); };
  const std::string name = tovik::ScalarTraits<T>::name;
  const std::string wider = std::is_same_v<R, float> ? (tovik::is_complex_v<T> ? "complex128" : "float64") : "";
  const std::string beyond = "solve: the solution overflows " + name + ": an entry is beyond the largest " + name +
                             " value" + (wider.empty() ? "" : "; factor the matrix in " + wider);
  struct Case {
    const char* what;
    std::vector<T> b;  // columns of two rows
    bool always_inf;
    std::size_t calls;    // solves, the first included
    std::size_t retried;  // columns of the last solve
    const char* error;    // "" for success, else "beyond", "inside" or "room" (scaled no further than b stays normal)
    int out = 10;         // the solution is b 2^out
    int room = 0;         // "room": the last scaling tried
    bool exact = true;    // scaled no further than b stays normal (a correction's solve is not)
  };
  const R big = std::ldexp(R(1.5), emax - 3 * q + 1);
  // As from a matrix of large entries: the solution is b 2^(4 - emax), b
  // overflows on the way, and b brought near 1 would leave it subnormal.
  const R shrink = std::ldexp(R(1.5), emax - 3 * q);
  const R least = std::numeric_limits<R>::min();
  const int near = tovik::is_complex_v<T> ? 2 : 3;  // 8 least, and half of it in the imaginary part
  const std::vector<Case> cases = {
      {"finite at once", {v(1), v(-3)}, false, 1, 1, ""},
      {"intermediate overflow", {v(big), v(1)}, false, 2, 1, ""},
      {"second column only", {v(1), v(-3), v(-big), v(2)}, false, 2, 1, ""},
      {"solution beyond the range", {v(std::ldexp(R(1), emax - 5)), v(1)}, false, 4, 1, "beyond"},
      {"not finite at any scale", {v(1), v(2)}, true, 4, 1, "inside"},
      {"NaN right-hand side left as it is", {v(nan), v(big)}, false, 1, 1, ""},
      {"zero column solved as zero", {v(0), v(0)}, true, 1, 1, ""},
      {"solution far smaller than its right-hand side", {v(shrink), v(-shrink / 4)}, false, 2, 1, "", 4 - emax},
      // Never scaled into the subnormal range or to zeros, whose solution
      // would say nothing of the caller's.
      {"right-hand side near the bottom of the range", {v(least * 8), v(1)}, true, 2, 1, "room", 10, near},
      {"right-hand side at the bottom of the range", {v(least), v(1)}, true, 1, 1, "room", 10, 0},
      {"subnormal right-hand side", {v(least / 4), v(0)}, true, 1, 1, "room", 10, 0},
      {"overflow beside an entry at the bottom of the range", {v(big), v(least)}, false, 1, 1, "room", 10, 0},
      {"the same for a correction", {v(big), v(least)}, false, 2, 1, "", 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Detour<T> solve{c.always_inf, c.out};
    const std::size_t nrhs = c.b.size() / 2;
    auto x = solve(std::span<const T>(c.b), nrhs);
    ASSERT_TRUE(x);
    const Vec<T> first = *x;
    const auto m = direct::mend_nonfinite<T>(
        std::span<const T>(c.b), std::span<T>(*x), nrhs,
        [&](std::span<const T> b, std::size_t k) { return solve(b, k); }, c.exact);
    EXPECT_EQ(solve.calls, c.calls);
    EXPECT_EQ(solve.last_columns, c.retried);
    if (std::string(c.error) == "beyond") {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), TovikError::Kind::Inaccurate);
      EXPECT_EQ(m.error().to_string(), beyond);
      continue;
    }
    if (std::string(c.error) == "inside") {
      ASSERT_FALSE(m);
      EXPECT_EQ(
          m.error().to_string().rfind(fmt::format("solve: the solution overflows {} inside the factors, even with "
                                                  "the right-hand side scaled down by 2^{}",
                                                  name, 3 * q),
                                      0),
          0u)
          << m.error().to_string();
      continue;
    }
    if (std::string(c.error) == "room") {
      ASSERT_FALSE(m);
      const std::string head = "solve: the solution overflows " + name + " inside the factors, ";
      const std::string why =
          c.room > 0 ? fmt::format(
                           "even with the right-hand side scaled down by 2^{}, as far as its smallest nonzero "
                           "entry stays a normal number",
                           c.room)
                     : "and the right-hand side cannot be scaled down: its smallest nonzero entry lies at the bottom "
                       "of the normal " +
                           name + " range or below it";
      EXPECT_EQ(m.error().to_string(), head + why + (wider.empty() ? "" : "; factor the matrix in " + wider));
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    for (std::size_t i = 0; i < c.b.size(); ++i) {
      const std::size_t j = i / 2 * 2;
      const bool column_finite = tovik::is_finite(first[j]) && tovik::is_finite(first[j + 1]);
      const bool rhs_finite = tovik::is_finite(c.b[j]) && tovik::is_finite(c.b[j + 1]);
      if (column_finite || !rhs_finite) {
        EXPECT_EQ(std::memcmp(&(*x)[i], &first[i], sizeof(T)), 0) << i;  // kept bit for bit
      } else if (c.exact || !(tovik::modulus(c.b[i]) < 1)) {  // an entry scaled below the range keeps what it can
        EXPECT_EQ((*x)[i], tovik::times_pow2(c.b[i], c.out)) << i;  // b 2^out exactly
      }
    }
  }
}
