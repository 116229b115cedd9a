// The other backends of the automatic handle: values whose solves the route's
// factor cannot make accurate, or whose factorization fails on finite values,
// go to KLU, LU or LDL^T in turn; the one that succeeds is kept and named in
// the report, and a handle with no backend left refuses with what it tried.
// Also the pivot modes in which a perturbed LDL^T factor gives way to LU.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../../../bench/mtx.hpp"
#include "helpers.hpp"
#include "numeric/refine/refine.hpp"
#include "scalar_types.hpp"

namespace {

using namespace auto_test;
using tovik::GeneralCsc;
using tovik::TovikError;
using tovik::numeric::autopath::AutoBackend;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;

template <class T>
class AutoOtherBackends : public ::testing::Test {};
TYPED_TEST_SUITE(AutoOtherBackends, tovik_test::ScalarTypes);

// The bound the checked solves promise, by precision.
template <Scalar T>
double bound() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 0x1p-17 : 0x1p-40;
}

// The sparse backward error in double, A as stored in T: rows whose
// |b|_i + (|A| |x|)_i exceeds c (s_i + |b_i|), c = min(1000 n u, 1/2) with u
// the unit roundoff of T, keep the componentwise ratio; the others are
// measured against (|A| |x|)_i + s_i; the two maxima are summed. s_i is the
// smaller of ||A_i|| ||x|| and the same with A's columns divided by the power
// of two at or below their largest magnitude (x multiplied by it).
template <Scalar T>
double sparse_error(const GeneralCsc<T>& a, std::span<const T> x, std::span<const T> b) {
  std::vector<C> r(a.n);
  std::vector<double> ax(a.n, 0.0), sums(a.n, 0.0), sums_eq(a.n, 0.0);
  double xmax = 0.0, ymax = 0.0;
  for (std::size_t i = 0; i < a.n; ++i) r[i] = klu_test::to_c(b[i]);
  for (std::size_t j = 0; j < a.n; ++j) {
    const C xj = klu_test::to_c(x[j]);
    const double xa = std::hypot(xj.re, xj.im);
    double cmax = 0.0;
    for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) {
      const C v = klu_test::to_c(a.values[q]);
      cmax = std::max(cmax, std::hypot(v.re, v.im));
    }
    const int e = cmax > 0 ? std::ilogb(cmax) : 0;
    xmax = std::max(xmax, xa);
    ymax = std::max(ymax, std::ldexp(xa, e));
    for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) {
      const C v = klu_test::to_c(a.values[q]);
      const double va = std::hypot(v.re, v.im);
      r[a.row_idx[q]] -= v * xj;
      ax[a.row_idx[q]] += va * xa;
      sums[a.row_idx[q]] += va;
      sums_eq[a.row_idx[q]] += std::ldexp(va, -e);
    }
  }
  const double u = std::numeric_limits<tovik::RealOf<T>>::epsilon() / 2;
  const double c = std::min(1000.0 * static_cast<double>(a.n) * u, 0.5);
  double w1 = 0.0, w2 = 0.0;
  for (std::size_t i = 0; i < a.n; ++i) {
    const C bi = klu_test::to_c(b[i]);
    const double ri = std::hypot(r[i].re, r[i].im), babs = std::hypot(bi.re, bi.im);
    const double d1 = babs + ax[i], s = std::min(sums[i] * xmax, sums_eq[i] * ymax);
    if (d1 > c * (s + babs))
      w1 = std::max(w1, ri / d1);
    else if (ax[i] + s > 0)
      w2 = std::max(w2, ri / (ax[i] + s));
  }
  return w1 + w2;
}

// A solve of the handle as its Python face runs it: checked against the
// held matrix.
template <Scalar T>
tovik::Result<tovik::Vec<T>> checked_solve(const AutoSolver<T>& h, std::span<const T> b) {
  const auto op = tovik::numeric::refine::as_refine_operator(h.matrix());
  auto correction = [&](std::span<const T> r) { return h.solve_raw(r, 1, false); };
  auto r = tovik::numeric::direct::solve_checked<T>(h, op, b, 1, false, false, 0, &h.solve_counter(), correction);
  if (!r) return tovik::fail(std::move(r.error()));
  return std::move(r->first);
}

// The loop of the Python face after a solve failed: fall back and solve
// again until a solve succeeds or no backend is left.
template <Scalar T>
tovik::Result<tovik::Vec<T>> recover(AutoSolver<T>& h, std::span<const T> b, const AutoSettings& s,
                                     TovikError failure) {
  for (;;) {
    auto fb = h.fall_back(s, failure);
    if (!fb) return tovik::fail(std::move(fb.error()));
    auto x = checked_solve(h, b);
    if (x || x.error().kind() != TovikError::Kind::Inaccurate) return x;
    failure = std::move(x.error());
  }
}
template <Scalar T>
tovik::Result<tovik::Vec<T>> solve_falling_back(AutoSolver<T>& h, std::span<const T> b, const AutoSettings& s) {
  auto x = checked_solve(h, b);
  if (x || x.error().kind() != TovikError::Kind::Inaccurate) return x;
  return recover(h, b, s, std::move(x.error()));
}

template <Scalar T>
bool warned(const AutoSolver<T>& h, std::string_view part) {
  for (const auto& w : h.diagnostics().warnings)
    if (w.find(part) != std::string::npos) return true;
  return false;
}

// west0479 with `shift` added to its diagonal (imaginary for the complex
// types): LU pivoting inside its supernodes cannot solve it accurately, KLU
// can.
Entries shifted_west(double shift, bool imaginary) {
  const bench::Coo coo = bench::read_mtx(klu_test::matrices_dir() + "/west0479.mtx");
  Entries e;
  e.n = static_cast<std::size_t>(coo.n);
  for (std::size_t k = 0; k < coo.rows.size(); ++k)
    e.at[{static_cast<std::size_t>(coo.cols[k]), static_cast<std::size_t>(coo.rows[k])}] += C(coo.re[k], 0.0);
  for (std::size_t i = 0; i < e.n; ++i) e.at[{i, i}] += imaginary ? C(0.0, shift) : C(shift, 0.0);
  return e;
}

TYPED_TEST(AutoOtherBackends, SolveThatMissesTheBoundGoesToKlu) {
  using T = TypeParam;
  const auto e = shifted_west(0.01, tovik::is_complex_v<T>);
  const AutoSettings s;
  const auto a = klu_test::to_csc<T>(e);
  auto h = AutoSolver<T>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->backend(), AutoBackend::Lu);
  const auto b = rhs<T>(a.n);
  const std::span<const T> bs(b);

  auto missed = checked_solve(*h, bs);
  ASSERT_FALSE(missed.has_value());
  ASSERT_EQ(missed.error().kind(), TovikError::Kind::Inaccurate);
  EXPECT_GT(missed.error().backward_error(), bound<T>());

  // A detached handle falls back for its caller alone, counting its solves
  // in the origin's totals.
  {
    const auto calls = h->diagnostics().solves.calls;
    AutoSolver<T> alone = h->detached();
    auto x = recover(alone, bs, s, missed.error());
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    EXPECT_EQ(alone.backend(), AutoBackend::Klu);
    EXPECT_LE(sparse_error(a, std::span<const T>(*x), bs), bound<T>());
    EXPECT_EQ(h->backend(), AutoBackend::Lu);
    EXPECT_FALSE(h->fell_back());
    EXPECT_EQ(h->klu(), nullptr);
    EXPECT_GT(h->diagnostics().solves.calls, calls);
  }

  auto b2 = h->fall_back(s, missed.error());
  ASSERT_TRUE(b2.has_value()) << b2.error().to_string();
  EXPECT_EQ(*b2, AutoBackend::Klu);
  EXPECT_EQ(h->backend_name(), "klu");
  EXPECT_TRUE(h->fell_back());
  EXPECT_TRUE(warned(*h, "auto: lu reached a sparse backward error of "));
  EXPECT_TRUE(warned(*h, "; klu took over, its solves checked"));
  auto x = checked_solve(*h, bs);
  ASSERT_TRUE(x.has_value()) << x.error().to_string();
  EXPECT_LE(sparse_error(a, std::span<const T>(*x), bs), bound<T>());
  expect_solves<T>(e, std::span<const T>(*x), bs);

  // The same values keep the backend that took over; new ones go the route's
  // way again, with nothing said of the fall-back.
  ASSERT_EQ(h->refactor(s), AutoBackend::Klu);
  EXPECT_TRUE(warned(*h, "klu took over"));
  for (T& v : h->values()) v = v * tovik::make_scalar<T>(2.0f, 0.0f);
  ASSERT_EQ(h->refactor(s), AutoBackend::Lu);
  EXPECT_FALSE(h->fell_back());
  EXPECT_FALSE(warned(*h, "took over"));
}

// The order of the fall-backs on every route, driven by made-up failures so
// that each backend in turn is seen to take over and to solve.
TEST(AutoOtherBackends, OrderOfTheBackendsOnEveryRoute) {
  struct Case {
    const char* name;
    Entries e;
    double threshold;
    std::vector<AutoBackend> order;  // the route's backend, then each that takes over
    const char* tried;               // what the refusal names after the first failure
  };
  const Case cases[] = {
      // On the supernodal route the KLU fall-back takes the order its
      // analysis predicts cheaper (on these grids the usual one), and the
      // other order comes last.
      {"supernodal, unsymmetric",
       grid(4, Shape::Unsymmetric),
       0.0,
       {AutoBackend::Lu, AutoBackend::Klu, AutoBackend::Klu},
       "klu (reached 0.5) and klu ordered for pivots off the diagonal (reached 0.5)"},
      {"supernodal, symmetric",
       grid(4, Shape::Spd),
       0.0,
       {AutoBackend::Ldlt, AutoBackend::Klu, AutoBackend::Lu, AutoBackend::Klu},
       "klu (reached 0.5), lu (reached 0.5) and klu ordered for pivots off the diagonal (reached 0.5)"},
      {"klu, unsymmetric", circuit(7), 25.0, {AutoBackend::Klu, AutoBackend::Lu}, "lu (reached 0.5)"},
      {"klu, symmetric",
       band(60),
       25.0,
       {AutoBackend::Klu, AutoBackend::Ldlt, AutoBackend::Lu},
       "ldlt (reached 0.5) and lu (reached 0.5)"},
  };
  const TovikError first = TovikError::inaccurate("solve: made up", 1.0);
  const TovikError later = TovikError::inaccurate("solve: made up again", 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoSettings s;
    s.supernodal_flops_per_entry = c.threshold;
    const auto a = klu_test::to_csc<double>(c.e);
    auto h = AutoSolver<double>::factor(a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    ASSERT_EQ(h->backend(), c.order[0]);
    const auto b = rhs<double>(a.n);
    for (std::size_t i = 1; i < c.order.size(); ++i) {
      auto next = h->fall_back(s, i == 1 ? first : later);
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      ASSERT_EQ(*next, c.order[i]);
      auto x = checked_solve(*h, std::span<const double>(b));
      ASSERT_TRUE(x.has_value()) << x.error().to_string();
      expect_solves<double>(c.e, std::span<const double>(*x), std::span<const double>(b));
    }
    // Nothing left: the first failure, then what else was tried; the handle
    // keeps solving with the last backend.
    auto none = h->fall_back(s, later);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), TovikError::Kind::Inaccurate);
    EXPECT_EQ(none.error().to_string(), std::string("solve: made up; the automatic path also tried ") + c.tried);
    EXPECT_EQ(none.error().backward_error(), 1.0);
    EXPECT_EQ(h->backend(), c.order.back());
    EXPECT_TRUE(h->solve(std::span<const double>(b)).has_value());
    // On the KLU route the other analyses are the handle's own.
    if (c.threshold > 0) {
      EXPECT_GT(h->own_analysis_bytes(), 0u);
    }
  }
}

// A factor whose checked solve held its GMRES back is tried again after
// every other backend, as it is, and says so (resumed).
TEST(AutoOtherBackends, AFactorThatHeldItsGmresBackComesLast) {
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  const Entries e = grid(4, Shape::Spd);
  const auto a = klu_test::to_csc<double>(e);
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->backend(), AutoBackend::Ldlt);
  const auto b = rhs<double>(a.n);
  tovik::numeric::direct::Tried held;
  held.refinement = 2;
  held.held = true;
  const tovik::numeric::direct::Tried plain{3, 4, 100};
  h->begin_recovery();
  auto next = h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0), &held);
  const std::vector<AutoBackend> order = {AutoBackend::Klu, AutoBackend::Lu, AutoBackend::Klu, AutoBackend::Ldlt};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    ASSERT_EQ(*next, order[i]);
    EXPECT_EQ(h->resumed(), i + 1 == order.size());
    auto x = checked_solve(*h, std::span<const double>(b));
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    expect_solves<double>(e, std::span<const double>(*x), std::span<const double>(b));
    next = h->fall_back(s, TovikError::inaccurate("solve: made up again", 0.5), &plain);
  }
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(),
            "solve: made up; the automatic path also tried klu (reached 0.5 after 7 refinement steps), lu (reached "
            "0.5 after 7 refinement steps), klu ordered for pivots off the diagonal (reached 0.5 after 7 refinement "
            "steps) and ldlt (reached 0.5 after 7 refinement steps)");
  EXPECT_EQ(h->backend(), AutoBackend::Ldlt);
}

// Each solve call falls back on its own: a backend another call's solves
// failed in is open to it again, its factor reused, and a call that none
// serves leaves the handle with the backend it had.
TEST(AutoOtherBackends, EachCallFallsBackOnItsOwn) {
  AutoSettings s;
  s.supernodal_flops_per_entry = 25.0;
  const Entries e = circuit(7);
  const auto a = klu_test::to_csc<double>(e);
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->backend(), AutoBackend::Klu);
  const auto b = rhs<double>(a.n);
  const std::span<const double> bs(b);
  const auto took_over = [&] {
    int k = 0;
    for (const auto& w : h->diagnostics().warnings) k += w.find("took over") != std::string::npos;
    return k;
  };
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    h->begin_recovery();
    ASSERT_EQ(h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0)), AutoBackend::Lu);
    auto none = h->fall_back(s, TovikError::inaccurate("solve: made up again", 0.5));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "solve: made up; the automatic path also tried lu (reached 0.5)");
    EXPECT_EQ(h->backend(), AutoBackend::Klu);
    EXPECT_FALSE(h->fell_back());
    EXPECT_EQ(took_over(), 0);
    auto x = checked_solve(*h, bs);
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    expect_solves<double>(e, std::span<const double>(*x), bs);
  }
  // A call that LU serves keeps it; the next one that LU fails goes back to
  // KLU, and so on; the notes name each take-over once.
  h->begin_recovery();
  ASSERT_EQ(h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0)), AutoBackend::Lu);
  for (int call = 0; call < 3; ++call) {
    h->begin_recovery();
    const AutoBackend next = call % 2 == 0 ? AutoBackend::Klu : AutoBackend::Lu;
    ASSERT_EQ(h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0)), next);
    auto x = checked_solve(*h, bs);
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    expect_solves<double>(e, std::span<const double>(*x), bs);
  }
  EXPECT_TRUE(h->fell_back());
  EXPECT_EQ(took_over(), 2);
}

TEST(AutoOtherBackends, ReplayedKluIsSearchedAgainFirst) {
  const AutoSettings s;
  const Entries e = circuit(11);
  const auto a = klu_test::to_csc<double>(e);
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->backend(), AutoBackend::Klu);
  const Entries e2 = rescaled(e, 0.25);
  const auto a2 = klu_test::to_csc<double>(e2);
  std::copy(a2.values.begin(), a2.values.end(), h->values().begin());
  ASSERT_EQ(h->refactor(s), AutoBackend::Klu);  // a replay of the old pivots
  auto next = h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0));
  ASSERT_EQ(next, AutoBackend::Klu);
  EXPECT_TRUE(warned(*h, "klu with a new pivot search took over"));
  const auto b = rhs<double>(a.n);
  auto x = checked_solve(*h, std::span<const double>(b));
  ASSERT_TRUE(x.has_value());
  expect_solves<double>(e2, std::span<const double>(*x), std::span<const double>(b));
  // The fresh search failing too, LU comes next.
  ASSERT_EQ(h->fall_back(s, TovikError::inaccurate("solve: made up", 1.0)), AutoBackend::Lu);
}

// A grid whose first values had half its rows tiny and a zero diagonal: the
// LU analysis matched and scaled them, and that scaling takes the true values
// out of range in a refactor (a non-finite pivot, or solves that cannot be
// refined: in single precision rows of 1e-33, as the GMRES continuation
// mends the factor of rows of 1e-30). A new analysis of the true values
// factors them.
template <Scalar T>
std::pair<Entries, Entries> rescaled_rows_then_true() {
  const double tiny = std::is_same_v<tovik::RealOf<T>, float> ? 1e-33 : 1e-300;
  Entries truth;
  const std::size_t k = 12, n = k * k;
  truth.n = n;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t c = j * k + i;
      truth.set(c, c, C(4.0, 0.0));
      if (i > 0) truth.set(c - 1, c, C(-1.0, 0.0));
      if (i + 1 < k) truth.set(c + 1, c, C(-1.0, 0.0));
      if (j > 0) truth.set(c - k, c, C(-1.0, 0.0));
      if (j + 1 < k) truth.set(c + k, c, C(-1.0, 0.0));
      if (c + 1 < n) truth.set(c, c + 1, C(c % k + 1 < k ? -0.7 : 0.3, 0.0));
    }
  Entries first = truth;
  for (auto& [key, v] : first.at)
    if (key.second % 2 == 0) v = C(v.re * tiny, v.im * tiny);
  first.set(0, 0, C(0.0, 0.0));
  return {first, truth};
}

TYPED_TEST(AutoOtherBackends, RefactorTheRouteCannotSolveFactorsAfresh) {
  using T = TypeParam;
  const auto [first, truth] = rescaled_rows_then_true<T>();
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  auto h = AutoSolver<T>::factor(klu_test::to_csc<T>(first), s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->backend(), AutoBackend::Lu);
  const auto a = klu_test::to_csc<T>(truth);
  std::copy(a.values.begin(), a.values.end(), h->values().begin());
  auto r = h->refactor(s);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto b = rhs<T>(a.n);
  auto x = solve_falling_back(*h, std::span<const T>(b), s);
  ASSERT_TRUE(x.has_value()) << x.error().to_string();
  EXPECT_LE(sparse_error(a, std::span<const T>(*x), std::span<const T>(b)), bound<T>());
  EXPECT_EQ(h->backend(), AutoBackend::Lu);
  EXPECT_TRUE(h->fell_back());
  EXPECT_TRUE(warned(*h, "lu on a new analysis took over"));
  EXPECT_GT(h->own_analysis_bytes(), 0u);
  // Later values take the new analysis.
  std::copy(a.values.begin(), a.values.end(), h->values().begin());
  h->values()[0] = h->values()[0] * tovik::make_scalar<T>(1.5f, 0.0f);
  ASSERT_EQ(h->refactor(s), AutoBackend::Lu);
  x = checked_solve(*h, std::span<const T>(b));
  ASSERT_TRUE(x.has_value()) << x.error().to_string();
}

TEST(AutoOtherBackends, FactorizationThatFailsOnFiniteValuesTriesTheOthers) {
  // Exact pivots: LDL^T and LU (no row matching) cannot factor the zero
  // first pivot of this symmetric matrix in its own supernode; KLU pivots
  // past it. NaN values are refused as they are.
  Entries e;
  e.n = 3;
  e.set(2, 0, C(1.0, 0.0));
  e.set(0, 2, C(1.0, 0.0));
  e.set(1, 1, C(1.0, 0.0));
  e.set(2, 1, C(1.0, 0.0));
  e.set(1, 2, C(1.0, 0.0));
  e.set(2, 2, C(1.0, 0.0));
  e.set(0, 0, C(0.0, 0.0));
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  s.settings.nemin = 1;
  s.settings.matching = false;
  s.settings.order.given_ordering = std::make_shared<const tovik::Vec<std::size_t>>(tovik::Vec<std::size_t>{0, 1, 2});
  s.settings.pivot_mode = tovik::PivotMode::Exact();
  const auto a = klu_test::to_csc<double>(e);
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->backend(), AutoBackend::Klu);
  EXPECT_TRUE(warned(*h, "auto: lu failed (matrix is numerically rank-deficient"));
  EXPECT_TRUE(warned(*h, "); klu took over"));
  const auto b = rhs<double>(3);
  expect_solves<double>(e, std::span<const double>(*h->solve(std::span<const double>(b))), std::span<const double>(b));

  std::copy(a.values.begin(), a.values.end(), h->values().begin());
  h->values()[1] = std::nan("");
  auto r = h->refactor(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(h->backend(), AutoBackend::None);
  EXPECT_EQ(h->klu(), nullptr);
}

// A symmetric indefinite saddle point: static pivoting perturbs the LDL^T
// factor and LU takes over; a floor the caller gives, or exact pivots, keep
// LDL^T (perturbed, or not at all) as it comes.
TEST(AutoOtherBackends, PivotModesOfTheLuRetry) {
  Entries e;
  const std::size_t k = 10, nk = k * k, m = 20;
  e.n = nk + m;
  for (std::size_t c = 0; c < nk; ++c) {
    e.set(c, c, C(5.0, 0.0));
    if (c % k + 1 < k) {
      e.set(c + 1, c, C(-1.0, 0.0));
      e.set(c, c + 1, C(-1.0, 0.0));
    }
    if (c + k < nk) {
      e.set(c + k, c, C(-1.0, 0.0));
      e.set(c, c + k, C(-1.0, 0.0));
    }
  }
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t t = 0; t < 3; ++t) {
      const std::size_t c = (5 * r + 2 * t) % nk;
      const C v((r + t) % 2 == 0 ? 1.0 : -1.0, 0.0);
      e.set(nk + r, c, v);
      e.set(c, nk + r, v);
    }
  const auto a = klu_test::to_csc<double>(e);
  const auto b = rhs<double>(a.n);
  struct Mode {
    tovik::PivotMode mode;
    AutoBackend backend;
  };
  for (const Mode& c : {Mode{tovik::PivotMode::Static(), AutoBackend::Lu},
                        Mode{tovik::PivotMode::Preconditioner(1e-8), AutoBackend::Ldlt},
                        Mode{tovik::PivotMode::Preconditioner(1e-10), AutoBackend::Ldlt}}) {
    AutoSettings s;
    s.supernodal_flops_per_entry = 0.0;
    s.settings.pivot_mode = c.mode;
    auto h = AutoSolver<double>::factor(a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->backend(), c.backend) << static_cast<int>(c.mode.kind);
    if (c.backend == AutoBackend::Ldlt) {
      EXPECT_GT(h->ldlt()->n_perturbed(), 0u);
      EXPECT_TRUE(h->diagnostics().inertia.has_value());
      // A refactor keeps it too.
      h->values()[0] = 5.5;
      EXPECT_EQ(h->refactor(s), AutoBackend::Ldlt);
    } else {
      expect_solves<double>(e, std::span<const double>(*h->solve(std::span<const double>(b))),
                            std::span<const double>(b));
    }
  }
}

}  // namespace
