// Refactor by pivot replay against fresh factorizations of the new values
// (bit for bit when the pivots stay put), in every replay mode and pool size;
// failures, refusals and recovery; the pattern checks; the export of L, U and
// F against the scaled, permuted matrix; and warm refactors without
// allocation, for the four scalar types.

#include "numeric/klu/refactor.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "helpers.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/pivot_error.hpp"
#include "parallel/pool.hpp"
#include "scalar_types.hpp"

// Counts the library's buffer allocations (every tovik::Vec goes through
// mi_new_n) while a test window is open, passing each call on to mimalloc.
namespace alloc_count {
std::atomic<bool> open{false};
std::atomic<std::size_t> calls{0};
}  // namespace alloc_count

extern "C" void* mi_new_n(std::size_t count, std::size_t size) {
  using Fn = void* (*)(std::size_t, std::size_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mi_new_n"));
  if (alloc_count::open.load(std::memory_order_relaxed)) alloc_count::calls.fetch_add(1);
  return real(count, size);
}

namespace {

using namespace klu_test;

// KLU's cause for a column whose values are not finite: the column's, then
// the first such entry of the values.
template <class T>
std::string non_finite_column(const GeneralCsc<T>& m) {
  return "the column holds NaN or infinite values; " +
         tovik::numeric::non_finite_entry<T>(m.col_ptr, m.row_idx, std::span<const T>(m.values));
}

using tovik::Diagnostics;
using tovik::TovikError;
using tovik::Vec;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::ErrorSlot;
using tovik::numeric::klu::factor_impl;
using tovik::numeric::klu::KluFactors;
using tovik::numeric::klu::KluSolver;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::klu::Ready;
using tovik::numeric::klu::Replay;

template <class T>
class KluRefactor : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluRefactor, ScalarTypes);

// Diagonal blocks of several sizes, the large ones dense enough after fill
// for a dataflow replay, coupled upward, behind random permutations. With a
// dominant diagonal the pivots stay on it for every value set drawn here.
Entries blocky(std::uint64_t seed, bool cx) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::bernoulli_distribution inner(0.4), couple(0.3);
  const std::size_t sizes[] = {1, 48, 2, 1, 30, 3, 1, 1, 20, 5, 1, 48, 1, 2, 40};
  auto value = [&](double s) { return C(s * u(rng), cx ? s * u(rng) : 0.0); };
  Entries b;
  std::size_t s = 0;
  for (std::size_t k : sizes) {
    for (std::size_t i = 0; i < k; ++i) {
      const C d = value(1.0);
      b.set(s + i, s + i, C(1e3 * (d.re + (d.re < 0 ? -3.0 : 3.0)), 1e3 * d.im));
      if (k >= 2) b.set(s + (i + 1) % k, s + i, value(1.0));
      for (std::size_t r = 0; r < k; ++r)
        if (r != i && inner(rng)) b.set(s + r, s + i, value(1.0));
      if (s > 0 && couple(rng)) b.set(std::uniform_int_distribution<std::size_t>(0, s - 1)(rng), s + i, value(1.0));
    }
    s += k;
  }
  b.n = s;
  std::vector<std::size_t> pr(s), pc(s);
  for (std::size_t i = 0; i < s; ++i) pr[i] = pc[i] = i;
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  Entries out;
  out.n = s;
  for (const auto& [key, v] : b.at) out.set(pr[key.second], pc[key.first], v);
  return out;
}

// The same pattern with every value scaled by 1 + 0.3u (and turned a little
// for complex values).
Entries revalue(const Entries& e, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Entries out = e;
  for (auto& [key, v] : out.at) v = v * C(1.0 + 0.3 * u(rng), 0.1 * u(rng));
  return out;
}

Entries diagonal_of(std::size_t n) {
  Entries e;
  e.n = n;
  for (std::size_t i = 0; i < n; ++i) e.set(i, i, C(2.0, 0.0));
  return e;
}

template <Scalar T>
void expect_same_values(const KluFactors<T>& x, const KluFactors<T>& y, const char* what) {
  EXPECT_EQ(x.row_scale, y.row_scale) << what;
  EXPECT_EQ(x.l_vals, y.l_vals) << what;
  EXPECT_EQ(x.u_vals, y.u_vals) << what;
  EXPECT_EQ(x.u_diag, y.u_diag) << what;
  EXPECT_EQ(x.f_vals, y.f_vals) << what;
  // The growth a refactor's kernels gather is the one a scan of the same
  // values gives.
  EXPECT_EQ(x.growth.multiplier, y.growth.multiplier) << what;
  EXPECT_EQ(x.growth.entry, y.growth.entry) << what;
  EXPECT_EQ(x.growth.pivot, y.growth.pivot) << what;
}

template <Scalar T>
std::vector<T> ones_rhs(std::size_t n) {
  std::vector<T> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = from_c<T>(C(1.0 + 0.01 * double(i % 7), 0.5));
  return b;
}

enum class Mode { AllDataflow, AllLevels, NoPlan };

// Factors `a` and rewrites the replay plan to the mode, with or without
// parallel block jobs.
template <Scalar T>
KluSolver<T> handle_in_mode(const KluSymbolic& sym, const GeneralCsc<T>& a, Mode mode, bool par_blocks) {
  KluSettings s;
  s.parallel = KluSettings::PARALLEL_ON;
  auto f = factor_impl(sym, a, s);
  EXPECT_TRUE(f);
  f->replay.clear();
  for (std::size_t b = 0; b < f->n_blocks(); ++b) {
    const std::size_t v = f->block_ptr[b + 1] - f->block_ptr[b];
    if (v < 2 || mode == Mode::NoPlan) continue;
    Replay r;
    r.dataflow = mode == Mode::AllDataflow;
    if (!r.dataflow) {
      Vec<std::uint32_t> lv(v, 0);
      r = Replay::levels(f->block_ptr[b], lv, 1);
    }
    f->replay.emplace_back(b, std::move(r));
  }
  f->par_refactor = par_blocks;
  return KluSolver<T>(Diagnostics{}, std::move(*f));
}

TYPED_TEST(KluRefactor, NewValuesEqualAFreshFactorizationBitForBit) {
  using T = TypeParam;
  const Entries e1 = blocky(5, tovik::is_complex_v<T>);
  const Entries e2 = revalue(e1, 6);
  const auto a1 = to_csc<T>(e1), a2 = to_csc<T>(e2);
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON, KluSettings::PARALLEL_AUTO}) {
    KluSettings s;
    s.parallel = par;
    s.par_min_work = 1000;  // automatic mode gives the big blocks a plan entry
    auto sym = KluSymbolic::analyze(a1, s);
    ASSERT_TRUE(sym);
    auto fresh2 = sym->factor(a2, s);
    ASSERT_TRUE(fresh2);
    if (par == KluSettings::PARALLEL_ON) {
      const auto& f = fresh2->factors();
      bool dataflow = false, levels = false;
      for (const auto& [b, r] : f.replay) (r.dataflow ? dataflow : levels) = true;

      EXPECT_TRUE(dataflow && levels && f.par_refactor) << "the fixture should exercise every replay mode";
    }
    for (std::size_t threads : {1, 4}) {
      auto pool = tovik::parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      auto h = sym->factor(a1, s);
      ASSERT_TRUE(h);
      const auto u1 = h->factors().u_diag;
      const auto l1 = h->factors().l_vals;
      for (int round = 0; round < 2; ++round) {
        auto r = (*pool)->execute([&] { return h->refactor(a2); });
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(h->ready());
        expect_same_values(h->factors(), fresh2->factors(), "refactor with new values");
      }
      // Back to the first values: the first factorization again, bit for bit.
      ASSERT_TRUE((*pool)->execute([&] { return h->refactor(a1); }));
      EXPECT_EQ(h->factors().u_diag, u1);
      EXPECT_EQ(h->factors().l_vals, l1);
      const auto b = ones_rhs<T>(a1.n);
      auto x = h->solve_raw(std::span<const T>(b), 1, false);
      ASSERT_TRUE(x);
      EXPECT_LT(backward_error(a1, std::vector<T>(x->begin(), x->end()), b, false), tolerance<T>());
    }
  }
}

TYPED_TEST(KluRefactor, EveryReplayModeAndPoolSizeGivesTheSameFactors) {
  using T = TypeParam;
  const Entries e1 = blocky(8, tovik::is_complex_v<T>);
  const auto a1 = to_csc<T>(e1), a2 = to_csc<T>(revalue(e1, 9));
  auto sym = KluSymbolic::analyze(a1, KluSettings{});
  ASSERT_TRUE(sym);
  KluSettings off;
  off.parallel = KluSettings::PARALLEL_OFF;
  auto want = factor_impl(*sym, a2, off);
  ASSERT_TRUE(want);
  for (Mode mode : {Mode::AllDataflow, Mode::AllLevels, Mode::NoPlan})
    for (bool par_blocks : {false, true})
      for (std::size_t threads : {1, 2, 8}) {
        auto pool = tovik::parallel::Pool::create(threads);
        ASSERT_TRUE(pool);
        KluSolver<T> h = handle_in_mode(*sym, a1, mode, par_blocks);
        for (int round = 0; round < 3; ++round) {  // stamps of earlier rounds never satisfy a wait
          auto r = (*pool)->execute([&] { return h.refactor(round == 1 ? a1 : a2); });
          ASSERT_TRUE(r) << r.error().to_string();
        }
        expect_same_values(h.factors(), *want, "mode");
        EXPECT_EQ(h.factors().ready.stamps.size(), mode == Mode::NoPlan ? 0u : a1.n);
      }
}

// Only a factorization with parallel replay forced on replays its blocks by
// dataflow; the automatic default keeps the same plan but replays every block
// on one thread (its blocks may still run as parallel jobs), with the same
// factors. The readiness stamps show whether a dataflow replay ran.
TYPED_TEST(KluRefactor, DataflowReplayOnlyWhenForced) {
  using T = TypeParam;
  const Entries e1 = blocky(5, tovik::is_complex_v<T>);
  const auto a1 = to_csc<T>(e1), a2 = to_csc<T>(revalue(e1, 6));
  auto pool = tovik::parallel::Pool::create(4);
  ASSERT_TRUE(pool);
  for (std::uint8_t par : {KluSettings::PARALLEL_AUTO, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    s.par_min_work = 1000;  // the big blocks get dataflow entries in both modes
    s.par_min_ratio = 0.0;
    auto sym = KluSymbolic::analyze(a1, s);
    ASSERT_TRUE(sym);
    auto want = sym->factor(a2, s);
    auto h = sym->factor(a1, s);
    ASSERT_TRUE(want && h);
    bool dataflow = false;
    for (const auto& [b, r] : h->factors().replay) dataflow = dataflow || r.dataflow;
    ASSERT_TRUE(dataflow) << "the fixture should plan a dataflow block " << int(par);
    ASSERT_TRUE((*pool)->execute([&] { return h->refactor(a2); }));
    expect_same_values(h->factors(), want->factors(), "refactor");
    const bool forced = par == KluSettings::PARALLEL_ON;
    EXPECT_EQ(h->factors().ready.stamps.size(), forced ? a1.n : 0u) << int(par);
  }
}

// Pivots off the diagonal: the replayed factors solve the new matrix to
// rounding (a fresh factorization may pivot differently).
TYPED_TEST(KluRefactor, PivotedFactorsSolveTheNewMatrix) {
  using T = TypeParam;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Circuit c = circuit(150, seed, tovik::is_complex_v<T>);
    const auto a1 = to_csc<T>(c.a);
    const Entries e2 = revalue(c.a, seed + 50);
    const auto a2 = to_csc<T>(e2);
    for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
      KluSettings s;
      s.parallel = par;
      auto sym = KluSymbolic::analyze(a1, s);
      ASSERT_TRUE(sym);
      auto h = sym->factor(a1, s);
      ASSERT_TRUE(h);
      ASSERT_TRUE(h->refactor(a2));
      const auto b = ones_rhs<T>(a2.n);
      auto x = h->solve_raw(std::span<const T>(b), 1, false);
      ASSERT_TRUE(x);
      const std::vector<T> xs(x->begin(), x->end());
      EXPECT_LT(backward_error(a2, xs, b, false), 10 * tolerance<T>()) << "seed " << seed;
      auto fresh = sym->factor(a2, s);
      ASSERT_TRUE(fresh);
      auto y = fresh->solve_raw(std::span<const T>(b), 1, false);
      double diff = 0, scale = 0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const C d = to_c(xs[i]) - to_c((*y)[i]);
        diff = std::max(diff, std::hypot(d.re, d.im));
        scale = std::max(scale, std::hypot(to_c((*y)[i]).re, to_c((*y)[i]).im));
      }
      const double tol = std::is_same_v<tovik::RealOf<T>, float> ? 1e-2 : 1e-8;
      EXPECT_LT(diff / scale, tol) << "seed " << seed;
    }
  }
}

// Position of a one-column block and the value-array index of its pivot entry.
template <Scalar T>
std::pair<std::size_t, std::size_t> one_column_pivot(const KluFactors<T>& f) {
  for (std::size_t b = 0; b < f.n_blocks(); ++b)
    if (f.block_ptr[b + 1] - f.block_ptr[b] == 1)
      for (std::size_t e = 0; e < f.nnz; ++e)
        if (f.scatter[e] == f.block_ptr[b]) return {f.block_ptr[b], e};
  ADD_FAILURE() << "no one-column block";
  return {0, 0};
}

TYPED_TEST(KluRefactor, FailedRefactorRefusesSolvesUntilOneSucceeds) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  const Entries e1 = blocky(11, tovik::is_complex_v<T>);
  const auto a1 = to_csc<T>(e1), a2 = to_csc<T>(revalue(e1, 12));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s = KluSettings{}.with_interrupt(flag);
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a1, s);
    ASSERT_TRUE(sym);
    auto h = sym->factor(a1, s);
    ASSERT_TRUE(h);
    const auto b = ones_rhs<T>(a1.n);
    auto pool = tovik::parallel::Pool::create(4);
    auto refactor = [&](const GeneralCsc<T>& m) { return (*pool)->execute([&] { return h->refactor(m); }); };
    auto expect_refused = [&](const char* why) {
      auto x = h->solve_raw(std::span<const T>(b), 1, false);
      ASSERT_FALSE(x) << why;
      EXPECT_EQ(x.error().to_string(), "invalid input: the last refactorization failed; refactor before solving")
          << why;
    };
    auto expect_recovers = [&] {
      ASSERT_TRUE(refactor(a2));
      auto fresh = sym->factor(a2, s);
      ASSERT_TRUE(fresh);
      expect_same_values(h->factors(), fresh->factors(), "after recovery");
      auto x = h->solve_raw(std::span<const T>(b), 1, false);
      ASSERT_TRUE(x);
      EXPECT_EQ(*x, *fresh->solve_raw(std::span<const T>(b), 1, false));
    };
    const auto [pos, entry] = one_column_pivot(h->factors());
    for (R bad : {R(0), std::numeric_limits<R>::quiet_NaN(), std::numeric_limits<R>::infinity()}) {
      GeneralCsc<T> m = a2;
      m.values[entry] = T(bad);
      auto r = refactor(m);
      ASSERT_FALSE(r);
      // The refusal names the column and its cause: the values, or the
      // replayed order (the matrix may be fine).
      EXPECT_EQ(r.error(), TovikError::singular(h->factors().perm_c[pos])
                               .because(bad == R(0) ? "the pivot order replayed from the last factorization does not "
                                                      "suit these values; factor them afresh with klu_factor"
                                                    : non_finite_column(m)));
      expect_refused("singular pivot");
      expect_recovers();
    }
    flag->store(true);
    auto r = refactor(a1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "factorization interrupted by the caller's flag");
    expect_refused("interrupt");
    flag->store(false);
    expect_recovers();
    // Refusals before any replay leave the values alone but still need a
    // successful refactor.
    const auto before = h->factors().u_diag;
    GeneralCsc<T> short_by_one = a2;
    short_by_one.values.pop_back();
    short_by_one.row_idx.pop_back();
    short_by_one.col_ptr.back() -= 1;
    GeneralCsc<T> other_row = a2;
    for (std::size_t j = 0; j < a2.n; ++j)
      if (a2.col_ptr[j + 1] - a2.col_ptr[j] == 1 && a2.row_idx[a2.col_ptr[j]] + 1 < a2.n) {
        other_row.row_idx[a2.col_ptr[j]] += 1;
        break;
      }
    GeneralCsc<T> other_n = to_csc<T>(diagonal_of(a2.n + 1));
    for (const GeneralCsc<T>* m : {&short_by_one, &other_row, &other_n}) {
      auto q = refactor(*m);
      ASSERT_FALSE(q);
      EXPECT_EQ(h->factors().u_diag, before);
      expect_refused("pattern");
    }
    EXPECT_EQ(refactor(other_n).error().to_string(),
              fmt::format("dimension mismatch: expected {}, got {}", a2.n, a2.n + 1));
    EXPECT_EQ(refactor(short_by_one).error().to_string(),
              "invalid input: klu: matrix pattern does not match the symbolic analysis / stored factorization");
    // A malformed matrix reports the validation's own error: a row beyond
    // the matrix, and the factored rows of a column in another order.
    GeneralCsc<T> beyond = a2, swapped = a2;
    beyond.row_idx[0] = a2.n;
    for (std::size_t j = 0; j < a2.n; ++j)
      if (a2.col_ptr[j + 1] - a2.col_ptr[j] >= 2) {
        std::swap(swapped.row_idx[a2.col_ptr[j]], swapped.row_idx[a2.col_ptr[j] + 1]);
        break;
      }
    for (const GeneralCsc<T>* m : {&beyond, &swapped}) {
      auto v = m->validate();
      ASSERT_FALSE(v);
      auto q = refactor(*m);
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error(), v.error());
      EXPECT_EQ(h->factors().u_diag, before);
      expect_refused("malformed");
    }
    expect_recovers();
  }
}

TYPED_TEST(KluRefactor, OtherColumnBoundariesAreRefused) {
  using T = TypeParam;
  const auto a1 = to_csc<T>(circuit(80, 13, tovik::is_complex_v<T>, true).a);
  auto sym = KluSymbolic::analyze(a1, KluSettings{});
  ASSERT_TRUE(sym);
  auto h = sym->factor(a1, KluSettings{});
  ASSERT_TRUE(h);
  // Move the boundary between two columns by one entry where both stay
  // valid: same entry count, same row of every entry, other columns.
  GeneralCsc<T> m = a1;
  bool moved = false;
  for (std::size_t j = 1; j < m.n && !moved; ++j) {
    const std::size_t q = m.col_ptr[j];
    if (q > m.col_ptr[j - 1] + 1 && q < m.col_ptr[j + 1] && m.row_idx[q - 1] < m.row_idx[q]) {
      m.col_ptr[j] -= 1;
      moved = true;
    }
  }
  ASSERT_TRUE(moved);
  ASSERT_TRUE(m.validate());
  auto r = h->refactor(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid input: klu: matrix pattern does not match the symbolic analysis / stored factorization");
  EXPECT_FALSE(h->ready());
  ASSERT_TRUE(h->refactor(a1));
}

TEST(KluRefactorErrors, KeepRuleOfAParallelPhase) {
  struct Case {
    std::vector<TovikError> recorded;
    TovikError want;
  };
  const Case cases[] = {
      {{TovikError::singular(7), TovikError::singular(3), TovikError::singular(5)}, TovikError::singular(3)},
      {{TovikError::singular(3), TovikError::interrupted(), TovikError::singular(1)}, TovikError::interrupted()},
      {{TovikError::invalid_input("x"), TovikError::singular(1)}, TovikError::invalid_input("x")},
  };
  for (const Case& c : cases) {
    ErrorSlot slot;
    EXPECT_TRUE(slot.result());
    for (const auto& e : c.recorded) record_error(slot, e);
    EXPECT_EQ(slot.result().error(), c.want);
  }
}

TEST(KluRefactorErrors, TwoSingularColumnsInADataflowBlock) {
  const Entries e1 = blocky(21, false);
  const auto a1 = to_csc<double>(e1);
  auto sym = KluSymbolic::analyze(a1, KluSettings{});
  ASSERT_TRUE(sym);
  KluSolver<double> probe = handle_in_mode(*sym, a1, Mode::AllDataflow, false);
  const auto& f = probe.factors();
  // Two pivots of the largest block whose input columns run against the
  // pivot order.
  std::size_t big = 0;
  for (std::size_t b = 0; b < f.n_blocks(); ++b)
    if (f.block_ptr[b + 1] - f.block_ptr[b] > f.block_ptr[big + 1] - f.block_ptr[big]) big = b;
  std::size_t j1 = 0, j2 = 0;
  for (std::size_t j = f.block_ptr[big]; j < f.block_ptr[big + 1] && !j2; ++j)
    for (std::size_t k = j + 1; k < f.block_ptr[big + 1]; ++k)
      if (f.perm_c[j] > f.perm_c[k]) {
        j1 = j, j2 = k;
        break;
      }
  ASSERT_NE(j2, 0u);
  // NaN on the two pivot entries: their rows are their own pivot positions.
  GeneralCsc<double> m = a1;
  for (std::size_t j : {j1, j2})
    for (std::size_t q = m.col_ptr[f.perm_c[j]]; q < m.col_ptr[f.perm_c[j] + 1]; ++q)
      if (f.scatter[q] == j) m.values[q] = std::numeric_limits<double>::quiet_NaN();
  auto pool = tovik::parallel::Pool::create(4);
  auto r = (*pool)->execute([&] { return probe.refactor(m); });
  ASSERT_FALSE(r);
  const std::string nan = non_finite_column(m);
  EXPECT_EQ(r.error(), TovikError::singular(f.perm_c[j2]).because(nan)) << "the smaller input column wins";
  KluSolver<double> seq = handle_in_mode(*sym, a1, Mode::NoPlan, false);
  auto rs = seq.refactor(m);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error(), TovikError::singular(seq.factors().perm_c[j1]).because(nan)) << "the first in pivot order";
  // The work vectors were left clean: all zero, and a good refactor gives
  // exact factors.
  for (const auto& slot : probe.factors().thread_work)
    for (double v : slot.work) ASSERT_EQ(v, 0.0);
  ASSERT_TRUE((*pool)->execute([&] { return probe.refactor(a1); }));
  auto want = factor_impl(*sym, a1, KluSettings{});
  expect_same_values(probe.factors(), *want, "after a failed dataflow replay");
}

// Two blocks of two columns, each with one L entry under its first column and
// one U entry above its second: work 32 * 2 + 1 = 65 and two levels each.
TEST(KluReplayPlan, EntriesAndParallelBlocks) {
  const Vec<std::size_t> block_ptr{0, 2, 4}, l_ptr{0, 1, 1, 2, 2}, u_ptr{0, 0, 1, 1, 2};
  const Vec<std::uint32_t> u_rows{0, 2};
  struct Case {
    std::uint8_t parallel;
    std::uint64_t min_work;
    double ratio;
    std::size_t entries;
    bool blocks_parallel;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {KluSettings::PARALLEL_ON, 200000, 2.0, 2, true},     // forced: level lists, equal blocks in parallel
      {KluSettings::PARALLEL_AUTO, 100, 2.0, 0, true},      // too little work per block, enough in all
      {KluSettings::PARALLEL_AUTO, 200000, 2.0, 0, false},  // too little work in all
      {KluSettings::PARALLEL_ON, 200000, 2.5, 2, false},    // 130 below 2.5 x 65
      {KluSettings::PARALLEL_ON, 200000, nan, 2, false},    // a NaN ratio is never met
  };
  for (const Case& c : cases) {
    KluSettings s;
    s.parallel = c.parallel;
    s.par_min_work = c.min_work;
    s.par_min_ratio = c.ratio;
    const auto plan = tovik::numeric::klu::compute_replay_plan(block_ptr, l_ptr, u_ptr, u_rows,
                                                               c.parallel == KluSettings::PARALLEL_ON, s);
    ASSERT_EQ(plan.entries.size(), c.entries);
    EXPECT_EQ(plan.blocks_parallel, c.blocks_parallel) << int(c.parallel) << " " << c.min_work << " " << c.ratio;
    for (std::size_t b = 0; b < plan.entries.size(); ++b) {
      const auto& [block, r] = plan.entries[b];
      EXPECT_EQ(block, b);
      EXPECT_FALSE(r.dataflow);
      EXPECT_EQ(r.level_ptr, (Vec<std::uint32_t>{0, 1, 2}));
      EXPECT_EQ(r.order, (Vec<std::uint32_t>{std::uint32_t(2 * b), std::uint32_t(2 * b + 1)}));
    }
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  KluSettings s = KluSettings{}.with_interrupt(flag);
  EXPECT_EQ(s.interrupt, flag);
  s = std::move(s).with_interrupt(nullptr);
  EXPECT_EQ(s.interrupt, nullptr);
  EXPECT_EQ(flag.use_count(), 1);
}

// The plan a factorization makes as its kernels go (level lists, replay
// modes, parallel block jobs) is the one a pass over its factors gives, on
// the sequential path and over the pool.
TEST(KluReplayPlan, FactorizationsPlanIsTheOneItsFactorsGive) {
  const auto a = to_csc<double>(blocky(5, false));
  struct Case {
    std::uint8_t parallel;
    std::uint64_t min_work;
    std::size_t threads;
  };
  const Case cases[] = {
      {KluSettings::PARALLEL_AUTO, 1000, 1},  // blocks in turn; the larger ones get entries
      {KluSettings::PARALLEL_AUTO, 1000, 4},  // over the pool where the gate lets it
      {KluSettings::PARALLEL_ON, 200000, 1},  // every block of two levels or more has an entry
      {KluSettings::PARALLEL_ON, 200000, 4},
  };
  for (const Case& c : cases) {
    const std::string where = fmt::format("parallel {} threads {}", int(c.parallel), c.threads);
    KluSettings s;
    s.parallel = c.parallel;
    s.par_min_work = c.min_work;
    s.par_min_ratio = 1.0;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto pool = tovik::parallel::Pool::create(c.threads);
    ASSERT_TRUE(pool);
    auto f = (*pool)->execute([&] { return factor_impl(*sym, a, s); });
    ASSERT_TRUE(f) << where;
    const auto plan = tovik::numeric::klu::compute_replay_plan(f->block_ptr, f->l_ptr, f->u_ptr, f->u_rows,
                                                               c.parallel == KluSettings::PARALLEL_ON, s);
    EXPECT_FALSE(plan.entries.empty()) << where;
    EXPECT_EQ(f->par_refactor, plan.blocks_parallel) << where;
    ASSERT_EQ(f->replay.size(), plan.entries.size()) << where;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const auto& [b, r] = f->replay[i];
      const auto& [want_b, want] = plan.entries[i];
      EXPECT_EQ(b, want_b) << where;
      EXPECT_EQ(r.dataflow, want.dataflow) << where << " block " << b;
      EXPECT_EQ(r.level_ptr, want.level_ptr) << where << " block " << b;
      EXPECT_EQ(r.order, want.order) << where << " block " << b;
    }
  }
}

TEST(KluRefactorState, EpochWrapScalesStageAndEmptyMatrix) {
  Ready ready;
  ready.next(3);
  EXPECT_EQ(ready.epoch, 1u);
  ready.stamps = {5, 7, 9};
  ready.epoch = std::numeric_limits<std::uint32_t>::max();
  ready.next(4);
  EXPECT_EQ(ready.epoch, 1u);
  EXPECT_EQ(ready.stamps, (Vec<std::uint32_t>{0, 0, 0, 0}));

  const Entries e1 = blocky(3, false);
  const auto a1 = to_csc<double>(e1), a2 = to_csc<double>(revalue(e1, 4));
  auto sym = KluSymbolic::analyze(a1, KluSettings{});
  (void)sym->estimate_memory<double>();  // the diagnostics then carry flops
  auto h = sym->factor(a1, KluSettings{});
  ASSERT_TRUE(h);
  const Vec<double> s1 = h->factors().row_scale;
  ASSERT_TRUE(h->refactor(a2));
  const Vec<double> s2 = h->factors().row_scale;
  EXPECT_EQ(h->factors().spare_scale, s1);
  ASSERT_TRUE(h->refactor(a1));
  EXPECT_EQ(h->factors().row_scale, s1);
  EXPECT_EQ(h->factors().spare_scale, s2);
  std::size_t stages = 0;
  for (const auto& st : h->diagnostics().stages)
    if (st.name == "klu-refactor") {
      ++stages;
      EXPECT_EQ(st.bytes, h->diagnostics().factor_nnz * 12);
      EXPECT_EQ(st.flops, h->diagnostics().estimate->factor_flops);
    }
  EXPECT_EQ(stages, 1u);

  GeneralCsc<double> empty;
  empty.col_ptr = {0};
  auto esym = KluSymbolic::analyze(empty, KluSettings{});
  auto eh = esym->factor(empty, KluSettings{});
  ASSERT_TRUE(eh);
  EXPECT_TRUE(eh->refactor(empty));
  EXPECT_EQ(eh->diagnostics().stages.back().name, "klu-refactor");
  const auto l = eh->l_matrix();
  EXPECT_EQ(l.indptr, (Vec<std::size_t>{0}));
  EXPECT_TRUE(l.indices.empty() && eh->u_matrix().data.empty() && eh->f_matrix().data.empty());
}

// Export: L U + F must be P (R A) Q, i.e. B[i][j] = row_scale[perm_r[i]] A[perm_r[i]][perm_c[j]].
template <Scalar T>
void check_export(const KluSolver<T>& h, const GeneralCsc<T>& a) {
  const auto& f = h.factors();
  const std::size_t n = a.n;
  const auto L = h.l_matrix(), U = h.u_matrix(), F = h.f_matrix();
  auto dense = [n](const tovik::numeric::klu::FactorCsc<T>& m) {
    EXPECT_EQ(m.n, n);
    EXPECT_EQ(m.indptr.size(), n + 1);
    std::vector<C> d(n * n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = m.indptr[j]; k < m.indptr[j + 1]; ++k) {
        if (k > m.indptr[j]) {
          EXPECT_LT(m.indices[k - 1], m.indices[k]) << "rows sorted";
        }
        d[m.indices[k] * n + j] = to_c(m.data[k]);
      }
    return d;
  };
  const auto dl = dense(L), du = dense(U), df = dense(F);
  for (std::size_t j = 0; j < n; ++j) {
    EXPECT_EQ(dl[j * n + j], C(1.0, 0.0));
    EXPECT_EQ(du[j * n + j], to_c(f.u_diag[j]));
  }
  std::vector<std::size_t> pinv_c(n);
  for (std::size_t j = 0; j < n; ++j) pinv_c[f.perm_c[j]] = j;
  std::vector<C> want(n * n);
  double norm = 0;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t q = a.col_ptr[c]; q < a.col_ptr[c + 1]; ++q) {
      const std::size_t r = a.row_idx[q];
      want[f.pinv_r[r] * n + pinv_c[c]] = to_c(tovik::scale_by(a.values[q], f.row_scale[r]));
      norm = std::max(norm, std::hypot(want[f.pinv_r[r] * n + pinv_c[c]].re, want[f.pinv_r[r] * n + pinv_c[c]].im));
    }
  double err = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      C s = df[i * n + j];
      for (std::size_t k = 0; k <= std::min(i, j); ++k) s += dl[i * n + k] * du[k * n + j];
      const C d = s - want[i * n + j];
      err = std::max(err, std::hypot(d.re, d.im));
    }
  const double tol = std::is_same_v<tovik::RealOf<T>, float> ? 1e-4 : 1e-12;
  EXPECT_LT(err / norm, tol);
}

TYPED_TEST(KluRefactor, ExportReassemblesTheScaledPermutedMatrix) {
  using T = TypeParam;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const Circuit c = circuit(60, seed, tovik::is_complex_v<T>);
    const auto a = to_csc<T>(c.a);
    for (bool btf : {true, false}) {
      KluSettings s;
      s.btf = btf;
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym);
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h);
      check_export(*h, a);
      if (!btf) {
        EXPECT_EQ(h->f_matrix().indptr, Vec<std::size_t>(a.n + 1, 0));
      }
      const auto a2 = to_csc<T>(revalue(c.a, seed + 7));
      ASSERT_TRUE(h->refactor(a2));
      check_export(*h, a2);
    }
  }
}

TYPED_TEST(KluRefactor, WarmRefactorAllocatesNothing) {
#ifdef TOVIK_SYSTEM_ALLOCATOR
  GTEST_SKIP() << "library buffers come from the system allocator in this build";
#endif
  using T = TypeParam;
  const Entries e1 = blocky(17, tovik::is_complex_v<T>);
  const auto a1 = to_csc<T>(e1), a2 = to_csc<T>(revalue(e1, 18));
  auto sym = KluSymbolic::analyze(a1, KluSettings{});
  ASSERT_TRUE(sym);
  struct Case {
    Mode mode;
    bool par_blocks;
    std::size_t threads;
  };
  for (const Case& c : {Case{Mode::NoPlan, false, 1}, Case{Mode::AllDataflow, false, 4}, Case{Mode::AllLevels, true, 4},
                        Case{Mode::AllDataflow, true, 4}}) {
    auto pool = tovik::parallel::Pool::create(c.threads);
    KluSolver<T> h = handle_in_mode(*sym, a1, c.mode, c.par_blocks);
    auto run = [&](const GeneralCsc<T>& m) { return (*pool)->execute([&] { return h.refactor(m); }); };
    ASSERT_TRUE(run(a2));
    ASSERT_TRUE(run(a1));
    alloc_count::calls = 0;
    alloc_count::open = true;
    const bool ok = run(a2).has_value() && run(a1).has_value();
    alloc_count::open = false;
    ASSERT_TRUE(ok);
    EXPECT_EQ(alloc_count::calls.load(), 0u) << "mode " << int(c.mode) << " blocks in parallel " << c.par_blocks;
    alloc_count::calls = 0;
  }
  // The counter sees library buffers at all.
  alloc_count::open = true;
  { Vec<T> probe(10); }
  alloc_count::open = false;
  EXPECT_EQ(alloc_count::calls.load(), 1u);
}

}  // namespace
