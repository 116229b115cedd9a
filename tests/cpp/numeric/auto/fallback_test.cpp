// Fall-backs (LDL^T -> LU, KLU replay -> fresh KLU), backend switches with
// the symmetry of the values, unchanged values, failed refactors and the
// recovery after them, the caller's interrupt on every route, and the texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>
#include <memory>

#include "helpers.hpp"
#include "scalar_types.hpp"

namespace {

using namespace auto_test;
using tovik::GeneralCsc;
using tovik::TovikError;
using tovik::Vec;
using tovik::numeric::autopath::AutoBackend;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;
using tovik::numeric::autopath::AutoSymbolic;

template <class T>
class AutoFallback : public ::testing::Test {};
TYPED_TEST_SUITE(AutoFallback, tovik_test::ScalarTypes);

constexpr const char* kNotFactored = "invalid input: auto: no successful factorization to solve with";
constexpr const char* kInterrupted = "factorization interrupted by the caller's flag";

bool has_stage(const tovik::Diagnostics& d, std::string_view name) {
  for (const auto& s : d.stages)
    if (s.name == name) return true;
  return false;
}

template <Scalar T>
std::vector<T> solve_or_fail(const AutoSolver<T>& h, const std::vector<T>& b) {
  auto x = h.solve(std::span<const T>(b));
  EXPECT_TRUE(x.has_value()) << x.error().to_string();
  return x ? std::vector<T>(x->begin(), x->end()) : std::vector<T>(b.size());
}

// Position of entry (r, c) in a matrix built by klu_test::to_csc.
template <Scalar T>
std::size_t slot(const GeneralCsc<T>& a, std::size_t r, std::size_t c) {
  for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
    if (a.row_idx[p] == r) return p;
  ADD_FAILURE() << "no entry (" << r << ", " << c << ")";
  return 0;
}

TYPED_TEST(AutoFallback, BackendFollowsTheSymmetryOfTheValues) {
  using T = TypeParam;
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  Entries e = grid(5, Shape::ComplexSymmetric);
  const auto a = klu_test::to_csc<T>(e);
  auto h = AutoSolver<T>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->backend(), AutoBackend::Ldlt);
  const auto* kept = h->ldlt();
  const auto b = rhs<T>(a.n);

  // One mirror pair made unequal: LU, in the same handle.
  Entries skew = e;
  skew.set(7, 2, C(-1.25, 0.05));
  const auto as = klu_test::to_csc<T>(skew);
  std::copy(as.values.begin(), as.values.end(), h->values().begin());
  ASSERT_EQ(h->refactor(s), AutoBackend::Lu);
  EXPECT_EQ(h->backend_name(), "lu");
  expect_solves<T>(skew, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));

  // A second handle on the analysed candidate whose first values are not
  // symmetric: LU, and no lower triangle is held for them; symmetric ones
  // then factor by LDL^T.
  {
    auto other = AutoSolver<T>::over(h->symbolic());
    std::copy(as.values.begin(), as.values.end(), other.values().begin());
    ASSERT_EQ(other.refactor(s), AutoBackend::Lu);
    EXPECT_EQ(other.lower(), nullptr);
    expect_solves<T>(skew, std::span<const T>(solve_or_fail(other, b)), std::span<const T>(b));
    std::copy(a.values.begin(), a.values.end(), other.values().begin());
    ASSERT_EQ(other.refactor(s), AutoBackend::Ldlt);
    EXPECT_NE(other.lower(), nullptr);
    expect_solves<T>(e, std::span<const T>(solve_or_fail(other, b)), std::span<const T>(b));
  }

  // Symmetric again: the kept LDL^T handle is refactored.
  std::copy(a.values.begin(), a.values.end(), h->values().begin());
  ASSERT_EQ(h->refactor(s), AutoBackend::Ldlt);
  EXPECT_EQ(h->ldlt(), kept);
  EXPECT_TRUE(has_stage(h->diagnostics(), "factor"));
  expect_solves<T>(e, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));

  // Within a tolerance the lower triangle is factored; beyond it, LU.
  s.symmetry_tol = 1e-3;
  const double amax = 4.5 + 0.4;  // largest modulus of the grid, |4.5 + 0.4i| rounded up
  Entries near = e;
  near.set(7, 2, C(-1.0 + 0.5e-3 * amax * 0.5, 0.05));
  const auto an = klu_test::to_csc<T>(near);
  std::copy(an.values.begin(), an.values.end(), h->values().begin());
  ASSERT_EQ(h->refactor(s), AutoBackend::Ldlt);
  Entries far = e;
  far.set(7, 2, C(-1.0 + 2e-3 * amax, 0.05));
  const auto af = klu_test::to_csc<T>(far);
  std::copy(af.values.begin(), af.values.end(), h->values().begin());
  ASSERT_EQ(h->refactor(s), AutoBackend::Lu);
  expect_solves<T>(far, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));

  // A pair is unequal whichever of its two entries changed, for both tests.
  for (const double tol : {0.0, 1e-3}) {
    s.symmetry_tol = tol;
    for (const auto& [r, c] : {std::pair<std::size_t, std::size_t>{7, 2}, {2, 7}}) {
      Entries one = e;
      one.set(r, c, C(-1.0 + 2e-3 * amax, 0.05));
      const auto ao = klu_test::to_csc<T>(one);
      std::copy(ao.values.begin(), ao.values.end(), h->values().begin());
      EXPECT_EQ(h->refactor(s), AutoBackend::Lu) << "tol " << tol << " entry (" << r << ", " << c << ")";
    }
  }

  // All zero values pass a positive tolerance (thr = 0, every difference 0).
  std::fill(h->values().begin(), h->values().end(), tovik::zero<T>());
  EXPECT_FALSE(h->refactor(s).has_value());
  EXPECT_EQ(h->backend(), AutoBackend::None);
}

// Values long enough to be tested and gathered in pieces over several
// workers: a pair broken in the last piece, or a largest modulus found only
// there, decides as it does on one worker, and the gathered lower triangle
// solves the matrix.
TYPED_TEST(AutoFallback, SymmetryTestOverLongValuesOnAnyWorkerCount) {
  using T = TypeParam;
  // 482 dense diagonal blocks of 16: 123392 stored entries, 65552 of them
  // lower, little work to factor.
  constexpr std::size_t k = 16, n = 482 * k;
  Entries e;
  e.n = n;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = c - c % k; r < c - c % k + k; ++r) e.set(r, c, r == c ? C(20.0, 0.4) : C(-1.0, 0.05));
  const auto a = klu_test::to_csc<T>(e);
  const auto b = rhs<T>(n);
  auto expect_solves_a = [&](const AutoSolver<T>& h) {
    const std::vector<T> x = solve_or_fail(h, b);
    EXPECT_LT(klu_test::backward_error(h.matrix(), x, b, false), tol<T>());
  };
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    AutoSettings s;
    s.supernodal_flops_per_entry = 0.0;
    s.settings.threads = tovik::Threads::Count(workers);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    ASSERT_EQ(h->backend(), AutoBackend::Ldlt);
    expect_solves_a(*h);

    // The values of a with (r, c) changed to v.
    auto set_values = [&](std::size_t r, std::size_t c, C v) {
      const std::span<T> held = h->values();
      std::copy(a.values.begin(), a.values.end(), held.begin());
      held[slot(a, r, c)] = klu_test::from_c<T>(v);
    };
    set_values(n - 1, n - 2, C(-1.25, 0.05));
    EXPECT_EQ(h->refactor(s), AutoBackend::Lu);
    expect_solves_a(*h);

    // A NaN on the diagonal, last piece: never symmetric at tolerance 0.
    set_values(n - 2, n - 2, C(std::nan(""), 0.0));
    EXPECT_NE(h->refactor(s), AutoBackend::Ldlt);

    // max |a| = 1000, held in the last piece only: tol 1e-3 accepts 0.5 and
    // refuses 2.0 between the two entries of a pair in the first piece.
    s.symmetry_tol = 1e-3;
    for (const auto& [skew, backend] : {std::pair{0.5, AutoBackend::Ldlt}, std::pair{2.0, AutoBackend::Lu}}) {
      set_values(2, 1, C(-1.0 + skew, 0.05));
      h->values()[slot(a, n - 3, n - 3)] = klu_test::from_c<T>(C(1000.0, 0.0));
      EXPECT_EQ(h->refactor(s), backend) << "skew " << skew;
    }
    // Back to exact symmetry: the lower triangle is gathered again in full.
    s.symmetry_tol = 0.0;
    std::copy(a.values.begin(), a.values.end(), h->values().begin());
    ASSERT_EQ(h->refactor(s), AutoBackend::Ldlt);
    expect_solves_a(*h);
  }
}

// A long pattern on one worker or several: one entry without a mirror,
// among the first positions or far beyond them, makes it unsymmetric (LU);
// with its mirror added the lower triangle is factored.
TYPED_TEST(AutoFallback, MissingMirrorOfALongPatternOnAnyWorkerCount) {
  using T = TypeParam;
  // Rows j - 3 .. j + 3 of every column j: 69982 entries.
  constexpr std::size_t n = 10000;
  Entries e;
  e.n = n;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = c < 3 ? 0 : c - 3; r <= std::min(n - 1, c + 3); ++r)
      e.set(r, c, r == c ? C(20.0, 0.4) : C(-1.0, 0.05));
  const auto b = rhs<T>(n);
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    AutoSettings s;
    s.supernodal_flops_per_entry = 0.0;
    s.settings.threads = tovik::Threads::Count(workers);
    for (const auto& [r, c] : {std::pair<std::size_t, std::size_t>{9, 0}, {n - 1, n - 40}}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, entry (" << r << ", " << c << ")");
      Entries one = e;
      one.set(r, c, C(-0.5, 0.0));
      auto h = AutoSolver<T>::factor(klu_test::to_csc<T>(one), s);
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      EXPECT_EQ(h->backend(), AutoBackend::Lu);
      expect_solves<T>(one, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));
      one.set(c, r, C(-0.5, 0.0));
      auto both = AutoSolver<T>::factor(klu_test::to_csc<T>(one), s);
      ASSERT_TRUE(both.has_value()) << both.error().to_string();
      EXPECT_EQ(both->backend(), AutoBackend::Ldlt);
      expect_solves<T>(one, std::span<const T>(solve_or_fail(*both, b)), std::span<const T>(b));
    }
  }
}

TYPED_TEST(AutoFallback, UnchangedValuesDoNoWork) {
  using T = TypeParam;
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  for (const Entries& e : {grid(4, Shape::Spd), circuit(5)}) {
    const auto a = klu_test::to_csc<T>(e);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value());
    const auto b = rhs<T>(a.n);
    (void)solve_or_fail(*h, b);
    const auto before = h->diagnostics();
    const AutoBackend backend = h->backend();
    ASSERT_EQ(h->refactor(s), backend);
    const auto after = h->diagnostics();
    ASSERT_EQ(after.stages.size(), before.stages.size());
    for (std::size_t i = 0; i < after.stages.size(); ++i) {
      EXPECT_EQ(after.stages[i].name, before.stages[i].name);
      EXPECT_EQ(after.stages[i].wall_ms, before.stages[i].wall_ms);
    }
    EXPECT_EQ(after.solves.calls, 1u);
  }
}

TYPED_TEST(AutoFallback, HeldValuesCountAsUnchangedUntilWritten) {
  using T = TypeParam;
  for (const Entries& e : {grid(4, Shape::Unsymmetric), grid(4, Shape::Spd)}) {
    AutoSettings s;
    s.supernodal_flops_per_entry = 0.0;
    s.settings.interrupt = std::make_shared<std::atomic<bool>>(false);
    const auto a = klu_test::to_csc<T>(e);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    const AutoBackend backend = h->backend();
    // With the flag raised any factorization fails: a success did no work.
    s.settings.interrupt->store(true);
    EXPECT_EQ(h->refactor(s), backend);
    std::copy(a.values.begin(), a.values.end(), h->values().begin());
    EXPECT_EQ(h->refactor(s), backend);
    EXPECT_EQ(h->refactor(s), backend);
    h->values()[0] = tovik::make_scalar<T>(7.0f, 0.5f);
    EXPECT_FALSE(h->refactor(s).has_value());
    EXPECT_EQ(h->backend(), AutoBackend::None);
    s.settings.interrupt->store(false);
    std::copy(a.values.begin(), a.values.end(), h->values().begin());
    ASSERT_EQ(h->refactor(s), backend);
  }
}

// Both ways of a refactor: values written into the handle, or copied from
// the caller's array.
template <class T>
tovik::Result<AutoBackend> refactor_with(AutoSolver<T>& h, const tovik::Vec<T>& values, const AutoSettings& s,
                                         bool from) {
  if (from) {
    h.assign_values(std::span<const T>(values));
    return h.refactor(s);
  }
  std::copy(values.begin(), values.end(), h.values().begin());
  return h.refactor(s);
}

TYPED_TEST(AutoFallback, SignOfZeroCountsAsUnchanged) {
  using T = TypeParam;
  const AutoSettings s;
  Entries e = circuit(9);
  const auto a = klu_test::to_csc<T>(e);
  // Turn one off-diagonal entry into +0.0, refactor, then write -0.0.
  std::size_t p = 0;
  while (a.row_idx[p] ==
         static_cast<std::size_t>(std::upper_bound(a.col_ptr.begin(), a.col_ptr.end(), p) - a.col_ptr.begin() - 1))
    ++p;
  for (const bool from : {false, true}) {
    SCOPED_TRACE(from);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value());
    auto v = a.values;
    v[p] = tovik::zero<T>();
    ASSERT_TRUE(refactor_with(*h, v, s, from).has_value());
    const auto before = h->diagnostics();
    v[p] = tovik::make_scalar<T>(-0.0f, -0.0f);
    ASSERT_TRUE(refactor_with(*h, v, s, from).has_value());
    const auto after = h->diagnostics();
    ASSERT_EQ(after.stages.size(), before.stages.size());
    for (std::size_t i = 0; i < after.stages.size(); ++i) EXPECT_EQ(after.stages[i].wall_ms, before.stages[i].wall_ms);
    // The held values are the ones given, the sign of zero too.
    EXPECT_TRUE(std::signbit(tovik::real(h->matrix().values[p])));
  }
}

TYPED_TEST(AutoFallback, FailedKluReplayFallsBackToAFreshFactorization) {
  using T = TypeParam;
  const AutoSettings s;
  Entries e;
  e.n = 2;
  e.set(0, 0, C(4.0, 0.5));
  e.set(1, 0, C(1.0, 0.0));
  e.set(0, 1, C(1.0, -0.5));
  e.set(1, 1, C(4.0, 0.0));
  const auto a = klu_test::to_csc<T>(e);
  for (const bool from : {false, true}) {
    SCOPED_TRACE(from);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->backend(), AutoBackend::Klu);
    const auto b = rhs<T>(2);

    // A refactor that replays fine records its stage.
    Entries e2 = rescaled(e, 0.5);
    auto a2 = klu_test::to_csc<T>(e2);
    ASSERT_EQ(refactor_with(*h, a2.values, s, from), AutoBackend::Klu);
    EXPECT_TRUE(has_stage(h->diagnostics(), "klu-refactor"));
    EXPECT_EQ(h->matrix().values, a2.values);

    // The old pivot becomes zero: the replay fails and a fresh factorization
    // (no refactor stage) pivots elsewhere.
    Entries e3 = e;
    e3.set(0, 0, C(0.0, 0.0));
    const auto a3 = klu_test::to_csc<T>(e3);
    ASSERT_EQ(refactor_with(*h, a3.values, s, from), AutoBackend::Klu);
    EXPECT_FALSE(has_stage(h->diagnostics(), "klu-refactor"));
    EXPECT_EQ(h->matrix().values, a3.values);
    expect_solves<T>(e3, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));
  }
}

TYPED_TEST(AutoFallback, FailedRefactorRefusesSolvesUntilARefactorSucceeds) {
  using T = TypeParam;
  const std::pair<Entries, double> cases[] = {
      {circuit(21), 25.0}, {grid(4, Shape::Unsymmetric), 0.0}, {grid(4, Shape::Spd), 0.0}};
  for (const auto& [e, threshold] : cases) {
    AutoSettings s;
    s.supernodal_flops_per_entry = threshold;
    s.settings.interrupt = std::make_shared<std::atomic<bool>>(false);
    const auto a = klu_test::to_csc<T>(e);
    auto h = AutoSolver<T>::factor(a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    const AutoBackend backend = h->backend();
    const auto b = rhs<T>(a.n);

    // Singular values fail on every backend.
    std::fill(h->values().begin(), h->values().end(), tovik::zero<T>());
    auto r = h->refactor(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(h->backend(), AutoBackend::None);
    EXPECT_EQ(h->backend_name(), "none");
    auto x = h->solve(std::span<const T>(b));
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().to_string(), kNotFactored);
    EXPECT_FALSE(h->solve_transpose(std::span<const T>(b)).has_value());
    EXPECT_EQ(h->diagnostics().solves.calls, 0u);

    // The caller's flag stops the next attempt on every route, KLU included.
    std::copy(a.values.begin(), a.values.end(), h->values().begin());
    s.settings.interrupt->store(true);
    r = h->refactor(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), kInterrupted);
    EXPECT_FALSE(h->solve(std::span<const T>(b)).has_value());

    s.settings.interrupt->store(false);
    ASSERT_EQ(h->refactor(s), backend);
    expect_solves<T>(e, std::span<const T>(solve_or_fail(*h, b)), std::span<const T>(b));
  }
}

TYPED_TEST(AutoFallback, CallersFlagReachesTheKluSteps) {
  using T = TypeParam;
  const auto a = klu_test::to_csc<T>(circuit(4));
  AutoSettings s;
  s.settings.interrupt = std::make_shared<std::atomic<bool>>(true);
  auto h = AutoSolver<T>::factor(a, s);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().to_string(), kInterrupted);

  // KLU settings with a flag of their own poll only that one.
  s.klu.interrupt = std::make_shared<std::atomic<bool>>(false);
  h = AutoSolver<T>::factor(a, s);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->backend(), AutoBackend::Klu);
}

// Symmetric and nonsingular, but its first pivot is zero: under the settings
// below (the supernodal route, no amalgamation, the identity order) that pivot
// sits alone in its supernode, where Bunch-Kaufman cannot pivot it away.
Entries zero_first_pivot() {
  Entries e;
  e.n = 3;
  e.set(2, 0, C(1.0, 0.0));
  e.set(0, 2, C(1.0, 0.0));
  e.set(1, 1, C(1.0, 0.0));
  e.set(2, 1, C(1.0, 0.0));
  e.set(1, 2, C(1.0, 0.0));
  e.set(2, 2, C(1.0, 0.0));
  e.set(0, 0, C(0.0, 0.0));
  return e;
}

AutoSettings alone_in_identity_order() {
  AutoSettings s;
  s.supernodal_flops_per_entry = 0.0;
  s.settings.nemin = 1;
  s.settings.order.given_ordering = std::make_shared<const Vec<std::size_t>>(Vec<std::size_t>{0, 1, 2});
  return s;
}

TEST(AutoFallback, LdltFailureFallsBackToLu) {
  // Bunch-Kaufman cannot pivot the zero away; LU with a matching can.
  const Entries e = zero_first_pivot();
  AutoSettings s = alone_in_identity_order();
  // Exact pivots: static pivoting would lift the zero pivot instead of failing.
  s.settings.pivot_mode = tovik::PivotMode::Exact();
  const auto a = klu_test::to_csc<double>(e);
  CapturedLog cap;
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_TRUE(h->symbolic()->chosen_route()->supernodal()->ldlt.has_value());
  EXPECT_EQ(h->backend(), AutoBackend::Lu);
  EXPECT_TRUE(h->diagnostics().warnings.empty());
  for (const std::string& l : cap.lines()) EXPECT_EQ(l.find("rank"), std::string::npos) << l;
  const auto b = rhs<double>(3);
  expect_solves<double>(e, std::span<const double>(solve_or_fail(*h, b)), std::span<const double>(b));
}

TEST(AutoFallback, PerturbedLdltGivesWayToLuAndIsNotKept) {
  // Under static pivoting LDL^T would lift the zero pivot; the first factorization stops there and LU takes over, so the
  // handle holds no LDL^T factor, on a refactor as well.
  const Entries e = zero_first_pivot();
  AutoSettings s = alone_in_identity_order();
  const auto a = klu_test::to_csc<double>(e);
  auto h = AutoSolver<double>::factor(a, s);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->backend(), AutoBackend::Lu);
  EXPECT_EQ(h->ldlt(), nullptr);
  const auto b = rhs<double>(3);
  expect_solves<double>(e, std::span<const double>(solve_or_fail(*h, b)), std::span<const double>(b));
  ASSERT_EQ(h->refactor(s), AutoBackend::Lu);
  EXPECT_EQ(h->ldlt(), nullptr);
  expect_solves<double>(e, std::span<const double>(solve_or_fail(*h, b)), std::span<const double>(b));
}

// A long pattern: every defect is refused with the validation's own text,
// on one worker or several, and a sound pattern passes.
TEST(AutoFallback, LongMalformedInputGivesTheValidationText) {
  // Rows j - 2 .. j + 2 of every column j: 99994 entries.
  constexpr std::size_t n = 20000;
  GeneralCsc<double> good;
  good.n = n;
  good.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t r = j < 2 ? 0 : j - 2; r <= std::min(n - 1, j + 2); ++r) {
      good.row_idx.push_back(r);
      good.values.push_back(r == j ? 8.0 : -1.0);
    }
    good.col_ptr.push_back(good.row_idx.size());
  }
  const std::size_t mid = good.col_ptr[n / 2];
  using Defect = std::pair<const char*, std::function<void(GeneralCsc<double>&)>>;
  const std::vector<Defect> defects = {
      {"row out of range, last column", [](auto& m) { m.row_idx.back() = n; }},
      {"rows out of order", [&](auto& m) { std::swap(m.row_idx[mid], m.row_idx[mid + 1]); }},
      {"repeated row", [&](auto& m) { m.row_idx[mid + 1] = m.row_idx[mid]; }},
      {"decreasing offsets", [](auto& m) { m.col_ptr[n / 2] = m.col_ptr[n / 2 + 1] + 1; }},
      {"last offset short", [](auto& m) { m.col_ptr[n] -= 1; }},
      {"fewer values", [](auto& m) { m.values.pop_back(); }},
  };
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    AutoSettings s;
    s.settings.threads = tovik::Threads::Count(workers);
    for (const auto& [name, spoil] : defects) {
      SCOPED_TRACE(name);
      GeneralCsc<double> bad = good;
      spoil(bad);
      const auto expected = bad.validate();
      ASSERT_FALSE(expected.has_value());
      auto sym = AutoSymbolic::analyze(bad, s);
      ASSERT_FALSE(sym.has_value());
      EXPECT_EQ(sym.error().to_string(), expected.error().to_string());
      auto h = AutoSolver<double>::factor(bad, s);
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().to_string(), expected.error().to_string());
    }
    auto sym = AutoSymbolic::analyze(good, s);
    ASSERT_TRUE(sym.has_value()) << sym.error().to_string();
  }
}

TEST(AutoFallback, StructureChecksAndTexts) {
  const AutoSettings s;
  // An empty column; two columns whose entries all lie in one row.
  Entries empty_col;
  empty_col.n = 3;
  empty_col.set(0, 0, C(1, 0));
  empty_col.set(2, 2, C(1, 0));
  empty_col.set(1, 2, C(1, 0));
  Entries one_row;
  one_row.n = 3;
  one_row.set(0, 0, C(1, 0));
  one_row.set(0, 1, C(1, 0));
  one_row.set(1, 2, C(1, 0));
  one_row.set(2, 2, C(1, 0));
  const std::pair<const Entries*, const char*> cases[] = {
      {&empty_col,
       "matrix is structurally singular (incomplete column-row matching): "
       "column 1 has no entries (structural rank 2 of 3, singular whatever the "
       "values)"},
      {&one_row,
       "matrix is structurally singular (incomplete column-row matching): "
       "columns 0 and 1 hold entries in only 1 row (structural rank 2 of 3, "
       "singular whatever the values)"},
  };
  for (const auto& [e, singular] : cases) {
    CapturedLog cap;
    auto h = AutoSolver<double>::factor(klu_test::to_csc<double>(*e), s);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(), singular);
    EXPECT_TRUE(cap.lines().empty());  // refused before any analysis
  }

  // Malformed input: the validation error.
  GeneralCsc<double> bad;
  bad.n = 2;
  bad.col_ptr = {0, 1, 3};
  bad.row_idx = {0, 1, 0};
  bad.values = {1, 1, 1};
  auto hb = AutoSolver<double>::factor(bad, s);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().kind(), TovikError::Kind::InvalidInput);

  // n = 0 passes the structural check.
  GeneralCsc<double> none;
  none.col_ptr = {0};
  auto sym = AutoSymbolic::create(*tovik::CscLayout::of(none));
  ASSERT_TRUE(sym.has_value());
  EXPECT_FALSE(sym->is_supernodal().has_value());
  auto h0 = AutoSolver<double>::factor(none, s);
  ASSERT_TRUE(h0.has_value()) << h0.error().to_string();
  EXPECT_TRUE(h0->solve(std::span<const double>()).has_value());

  // A handle never factored: an empty report and refused solves.
  auto shared = std::make_shared<const AutoSymbolic>(
      *AutoSymbolic::create(*tovik::CscLayout::of(klu_test::to_csc<double>(circuit(2)))));
  auto h = AutoSolver<double>::over(shared);
  EXPECT_EQ(h.backend(), AutoBackend::None);
  EXPECT_EQ(h.threads(), tovik::Threads::Ambient());
  const auto d = h.diagnostics();
  EXPECT_TRUE(d.stages.empty());
  EXPECT_EQ(d.solves.calls, 0u);
  EXPECT_EQ(d.n, 0u);
  const auto b = rhs<double>(h.dim());
  auto x = h.solve(std::span<const double>(b));
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(x.error().to_string(), kNotFactored);
  using Named = std::pair<AutoBackend, const char*>;
  for (const auto& [backend, name] : {Named{AutoBackend::Klu, "klu"}, Named{AutoBackend::Ldlt, "ldlt"},
                                      Named{AutoBackend::Lu, "lu"}, Named{AutoBackend::None, "none"}})
    EXPECT_EQ(tovik::numeric::autopath::backend_name(backend), name);
}

}  // namespace
