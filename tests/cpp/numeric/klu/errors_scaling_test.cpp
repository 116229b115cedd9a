// Error paths of analysis and factorization, row scaling, pivot choice and
// the range of the unscaled complex division.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/klu/solver.hpp"
#include "parallel/pool.hpp"

namespace {

using namespace klu_test;
using tovik::TovikError;
using tovik::Vec;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::klu::row_scale_inv_into;

Entries diagonal(std::size_t n, double v = 2.0) {
  Entries e;
  e.n = n;
  for (std::size_t i = 0; i < n; ++i) e.set(i, i, C(v, 0));
  return e;
}

TEST(KluErrors, AnalysisRefusals) {
  Entries e;
  e.n = 3;  // columns 0 and 1 both only in row 0
  e.set(0, 0, C(1, 0));
  e.set(0, 1, C(1, 0));
  e.set(2, 2, C(1, 0));
  // With or without the block form (which then makes no matching), the
  // pattern is refused by its analysis.
  for (bool btf : {true, false})
    for (bool matching : {true, false}) {
      KluSettings s;
      s.btf = btf;
      s.matching = matching;
      auto r = KluSymbolic::analyze(to_csc<double>(e), s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "matrix is structurally singular (incomplete column-row matching): "
                "row 1 has no entries (structural rank 2 of 3, singular whatever "
                "the values)");
    }
  // A malformed structure is the validation's own error.
  auto bad = to_csc<double>(diagonal(2));
  bad.row_idx[1] = 5;
  auto r = KluSymbolic::analyze(bad, KluSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TovikError::Kind::InvalidInput);
}

TEST(KluErrors, FactorRefusals) {
  const auto a = to_csc<double>(diagonal(3));
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  auto dim = sym->factor(to_csc<double>(diagonal(2)), KluSettings{});
  ASSERT_FALSE(dim);
  EXPECT_EQ(dim.error().to_string(), "dimension mismatch: expected 3, got 2");
  Entries more = diagonal(3);
  more.set(0, 2, C(1, 0));
  auto count = sym->factor(to_csc<double>(more), KluSettings{});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().to_string(),
            "invalid input: klu: matrix pattern does not match the symbolic analysis / stored factorization");
  // Same entry count, one entry moved below its diagonal block.
  Entries upper = diagonal(3);
  upper.set(0, 2, C(1, 0));
  auto usym = KluSymbolic::analyze(to_csc<double>(upper), KluSettings{});
  ASSERT_TRUE(usym);
  Entries lower = diagonal(3);
  lower.set(2, 0, C(1, 0));
  auto moved = usym->factor(to_csc<double>(lower), KluSettings{});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), tovik::numeric::klu::pattern_mismatch());
}

// A malformed matrix with the analysed n, entry count and array lengths is
// refused with the validation's own error, before any numeric work, on both
// block paths; so is one whose column starts point outside the arrays.
TEST(KluErrors, MalformedMatrixOfTheAnalysedShapeGivesTheValidationError) {
  const Circuit c = circuit(80, 4, false);
  const auto a = to_csc<double>(c.a);
  const std::size_t n = a.n, nnz = a.values.size();
  std::size_t j2 = 0;  // a column with at least two entries
  while (a.col_ptr[j2 + 1] - a.col_ptr[j2] < 2) ++j2;
  const std::size_t q2 = a.col_ptr[j2];
  using Edit = std::function<void(tovik::GeneralCsc<double>&)>;
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto& m) { m.col_ptr[0] = 1; }, "invalid input: GeneralCsc: col_ptr[0] must be 0, got 1"},
      {[&](auto& m) { m.col_ptr[n] = nnz - 1; }, "invalid input: GeneralCsc: col_ptr[n] != nnz"},
      {[&](auto& m) { m.col_ptr[n / 2] = m.col_ptr[n / 2 + 1] + 1; }, ""},
      {[&](auto& m) { m.col_ptr[n / 2] = std::numeric_limits<std::size_t>::max() / 2; }, ""},
      {[&](auto& m) { m.row_idx[nnz / 2] = n + 3; }, ""},
      {[&](auto& m) { std::swap(m.row_idx[q2], m.row_idx[q2 + 1]); }, ""},
      {[&](auto& m) { m.row_idx[q2 + 1] = m.row_idx[q2]; }, ""},
  };
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      auto m = a;
      cases[i].first(m);
      const auto v = m.validate();
      ASSERT_FALSE(v);
      auto h = sym->factor(m, s);
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().to_string(), v.error().to_string());
      if (!cases[i].second.empty()) {
        EXPECT_EQ(h.error().to_string(), cases[i].second);
      }
    }
    // The analysed matrix itself still factors.
    EXPECT_TRUE(sym->factor(a, s));
  }
}

TEST(KluErrors, NumericallySingularNamesTheInputColumn) {
  // A zero on a one-column block.
  Entries z = diagonal(4);
  z.set(2, 2, C(0, 0));
  auto sym = KluSymbolic::analyze(to_csc<double>(z), KluSettings{});
  ASSERT_TRUE(sym);
  auto h = sym->factor(to_csc<double>(z), KluSettings{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "numerically singular at column 2");
  // A rank-deficient 3 x 3 block inside a larger matrix, both block paths.
  Entries r = diagonal(5);
  for (std::size_t i = 1; i < 4; ++i)
    for (std::size_t j = 1; j < 4; ++j) r.set(i, j, C(double(i * j), 0));
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    auto rs = KluSymbolic::analyze(to_csc<double>(r), s);
    ASSERT_TRUE(rs);
    auto rh = rs->factor(to_csc<double>(r), s);
    ASSERT_FALSE(rh);
    EXPECT_EQ(rh.error().kind(), TovikError::Kind::Singular);
    EXPECT_GE(rh.error().column(), 1u);
    EXPECT_LE(rh.error().column(), 3u);
  }
}

// Dense blocks of `size` columns, their diagonals dominant, each coupled to
// the one before: as many blocks, each much work for few columns.
Entries dense_blocks(std::size_t count, std::size_t size) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Entries e;
  e.n = count * size;
  for (std::size_t b = 0; b < count; ++b)
    for (std::size_t c = b * size; c < (b + 1) * size; ++c) {
      for (std::size_t r = b * size; r < (b + 1) * size; ++r) e.set(r, c, C(r == c ? 2.0 * size : u(rng), 0.0));
      if (b > 0) e.set(c - size, c, C(u(rng), 0.0));
    }
  return e;
}

// The caller's own check (the Python layer's signal handlers, on the main
// thread): a factorization and a refactor started under a scope whose check
// says stop end with the interrupt, on one thread and as parallel block jobs,
// the check called on the scope's thread only; without a scope, or from
// another thread, they run to the end.
namespace caller {
std::atomic<int> calls{0};
std::atomic<bool> elsewhere{false};
std::thread::id home;
bool stop() {
  ++calls;
  if (std::this_thread::get_id() != home) elsewhere = true;
  return true;
}
}  // namespace caller

TEST(KluErrors, CallersOwnCheckStopsFactorAndRefactor) {
  using tovik::settings::CallerCheck;
  using tovik::settings::CallerScope;
  const auto a = to_csc<double>(dense_blocks(2, 300));
  auto pool = tovik::parallel::Pool::create(4);
  ASSERT_TRUE(pool);
  caller::home = std::this_thread::get_id();
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    ASSERT_EQ(sym->n_blocks(), 2u);
    auto h = (*pool)->execute([&] { return sym->factor(a, s); });
    ASSERT_TRUE(h);
    caller::calls = 0;
    {
      const CallerScope scope(caller::stop);
      // Past the check's first interval, so that the first look runs it.
      std::this_thread::sleep_for(std::chrono::milliseconds(CallerCheck::CHECK_MS + 10));
      auto f = (*pool)->execute([&] { return sym->factor(a, s); });
      // In a parallel region the thread the call started on looks once it
      // takes part, which a loaded machine may delay past the blocks' end:
      // such a call finishes, as it should, and is tried again.
      for (int again = 0; again < 8 && f && par == KluSettings::PARALLEL_ON; ++again)
        f = (*pool)->execute([&] { return sym->factor(a, s); });
      ASSERT_FALSE(f) << int(par);
      EXPECT_EQ(f.error().to_string(), "factorization interrupted by the caller's flag");
      EXPECT_TRUE(scope.fired());
      auto r = (*pool)->execute([&] { return h->refactor(a); });
      ASSERT_FALSE(r) << int(par);
      EXPECT_EQ(r.error().to_string(), "factorization interrupted by the caller's flag");
      // Started on another thread, it has no look of this scope's.
      tovik::Result<void> other;
      std::thread([&] { other = h->refactor(a); }).join();
      EXPECT_TRUE(other) << int(par);
    }
    EXPECT_EQ(caller::calls, 1) << int(par);  // once it said stop, it is not asked again
    EXPECT_FALSE(caller::elsewhere);
    EXPECT_TRUE((*pool)->execute([&] { return sym->factor(a, s); }));
    EXPECT_TRUE((*pool)->execute([&] { return h->refactor(a); }));
  }
}

TEST(KluErrors, InterruptFlagStopsBeforeAnyBlock) {
  const Circuit c = circuit(60, 9, false);
  const auto a = to_csc<double>(c.a);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s = KluSettings{}.with_interrupt(flag);
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto h = sym->factor(a, s);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "factorization interrupted by the caller's flag");
  }
  flag->store(false);
  KluSettings s = KluSettings{}.with_interrupt(flag);
  auto sym = KluSymbolic::analyze(a, s);
  auto h = sym->factor(a, s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->factors().interrupt, flag);
}

// A fill limit stops a factorization whose L and U pass it, on the ordered
// and the parallel block paths alike, and changes nothing for one within it.
TEST(KluErrors, FillLimitStopsOnlyAFactorPassingIt) {
  const Circuit c = circuit(400, 5, false);
  const auto a = to_csc<double>(c.a);
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto free = sym->factor(a, s);
    ASSERT_TRUE(free);
    const auto& f = free->factors();
    const std::uint64_t entries = f.l_rows.size() + f.u_rows.size();
    ASSERT_GT(entries, 40u);
    struct Case {
      std::uint64_t limit;
      bool stops;
    };
    for (const Case& k : {Case{1, true}, Case{entries / 2, true}, Case{entries - 1, true}, Case{entries, false},
                          Case{4 * entries, false}}) {
      SCOPED_TRACE(k.limit);
      KluSettings ls = s;
      ls.fill_limit = k.limit;
      auto h = sym->factor(a, ls);
      ASSERT_EQ(!h, k.stops);
      if (k.stops) {
        EXPECT_TRUE(tovik::numeric::klu::stopped_at_limit(h.error()));
        EXPECT_EQ(h.error().message(), "klu: the factorization passed its fill limit of " + std::to_string(k.limit) + " entries");
      } else {
        EXPECT_EQ(h->factors().l_vals, f.l_vals);
        EXPECT_EQ(h->factors().u_vals, f.u_vals);
      }
    }
  }
  // Other errors are not taken for it.
  EXPECT_FALSE(tovik::numeric::klu::stopped_at_limit(TovikError::invalid_input("klu: another refusal")));
  EXPECT_FALSE(tovik::numeric::klu::stopped_at_limit(TovikError::interrupted()));
}

// The per-column work limit: the prediction column by column ends at each
// block's share of predicted_work; a factor whose pivots stay on the
// diagonal keeps within it through every column (the same factor as
// without it), and one held to less stops at a column, on the ordered and
// the parallel block paths alike.
TEST(KluErrors, ColumnWorkLimitHoldsEachColumnToItsPrediction) {
  // The 20 x 20 grid Laplacian: one block of 400 columns (small blocks are
  // not held to work limits), its diagonal dominant, so its pivots stay.
  Entries g;
  const std::size_t m = 20;
  g.n = m * m;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      g.set(k, k, C(4.5, 0));
      if (i + 1 < m) g.set(k, k + m, C(-1, 0)), g.set(k + m, k, C(-1, 0));
      if (j + 1 < m) g.set(k, k + 1, C(-1, 0)), g.set(k + 1, k, C(-1, 0));
    }
  const auto a = to_csc<double>(g);
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    SCOPED_TRACE(static_cast<int>(par));
    KluSettings s;
    s.parallel = par;
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    const Vec<std::uint64_t> work = sym->column_work();
    ASSERT_EQ(work.size(), sym->n);
    std::uint64_t total = 0;
    bool grows = false;
    for (std::size_t b = 0; b < sym->n_blocks(); ++b) {
      const std::size_t s0 = sym->block_ptr[b], e = sym->block_ptr[b + 1];
      for (std::size_t j = s0 + 1; j < e; ++j) EXPECT_LE(work[j - 1], work[j]);
      total += work[e - 1];
      grows |= e - s0 > 2 && work[e - 1] > 0;
    }
    EXPECT_EQ(total, sym->predicted_work);
    ASSERT_TRUE(grows);
    auto free = sym->factor(a, s);
    ASSERT_TRUE(free);
    KluSettings held = s;
    held.column_work_limit = work;
    auto h = sym->factor(a, held);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->factors().l_vals, free->factors().l_vals);
    EXPECT_EQ(h->factors().u_vals, free->factors().u_vals);
    const Vec<std::uint64_t> none(sym->n, 0);
    held.column_work_limit = none;
    auto stopped = sym->factor(a, held);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(tovik::numeric::klu::stopped_at_limit(stopped.error()));
    EXPECT_TRUE(stopped.error().message().starts_with("klu: the factorization passed its work limit of 0 multiply-adds before column "))
        << stopped.error().message();
  }
}

TEST(KluRowScale, FactorsPerRow) {
  using Z = cplx<double>;
  GeneralCsc<Z> a;
  a.n = 5;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Rows: 0 -> 3+4i and 1; 1 -> all zero; 2 -> an infinite entry; 3 -> NaN only; 4 -> NaN and 0.5.
  a.col_ptr = {0, 3, 6};
  a.row_idx = {0, 2, 3, 0, 1, 4};
  a.values = {Z(3, 4), Z(inf, 0), Z(nan, 0), Z(1, 0), Z(0, 0), Z(nan, 0)};
  a.col_ptr = {0, 3, 6, 7, 7, 7};
  a.row_idx.push_back(4);
  a.values.push_back(Z(0.5, 0));
  Vec<double> s{9.0};
  row_scale_inv_into(a, true, s);
  EXPECT_EQ(s, (Vec<double>{0.2, 1.0, 1.0, 1.0, 2.0}));
  row_scale_inv_into(a, false, s);
  EXPECT_EQ(s, (Vec<double>{1.0, 1.0, 1.0, 1.0, 1.0}));
}

// A row whose largest entry is subnormal would get a reciprocal beyond the
// value type's range; it gets the range's largest power of two instead of
// failing as singular, which brings it into the normal range exactly.
TEST(KluRowScale, SubnormalRowMaximumIsNotScaledToInfinity) {
  Entries e = diagonal(3, 1.0);
  e.set(1, 1, C(1e-39, 0));  // subnormal in float32
  const auto af = to_csc<float>(e);
  Vec<double> s;
  row_scale_inv_into(af, true, s);
  EXPECT_EQ(s[1], 0x1p127);
  auto sym = KluSymbolic::analyze(af, KluSettings{});
  ASSERT_TRUE(sym);
  auto h = sym->factor(af, KluSettings{});
  ASSERT_TRUE(h) << h.error().to_string();
  const std::vector<float> b{1.0f, 1e-39f, 2.0f};
  auto x = h->solve_raw(std::span<const float>(b), 1, false);
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)[0], 1.0f);
  EXPECT_EQ((*x)[1], 1.0f);
  EXPECT_EQ((*x)[2], 2.0f);
  // In double the same row is an ordinary one.
  row_scale_inv_into(to_csc<double>(e), true, s);
  EXPECT_EQ(s[1], 1.0 / 1e-39);
}

TEST(KluPivot, DiagonalPreferenceByThreshold) {
  struct Case {
    double diag, threshold;
    bool diagonal_pivot;
  };
  const Case cases[] = {{0.01, 0.001, true}, {1e-4, 0.001, false}, {0.5, 1.0, false},
                        {2.0, 1.0, true},    {1e-9, 0.0, true},    {0.5, std::nan(""), false}};
  for (const Case& c : cases) {
    Entries e;
    e.n = 2;
    e.set(0, 0, C(c.diag, 0));
    e.set(1, 1, C(c.diag, 0));
    e.set(0, 1, C(1, 0));
    e.set(1, 0, C(1, 0));
    KluSettings s;
    s.matching = false;
    s.pivot_threshold = c.threshold;
    s.row_scaling = false;
    const auto a = to_csc<double>(e);
    auto sym = KluSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    auto h = sym->factor(a, s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->factors().u_diag[0] == c.diag, c.diagonal_pivot) << c.diag << " " << c.threshold;
  }
}

// complex64 multipliers use the textbook quotient without rescaling: exact to
// working precision while the pivot's squared magnitude stays in float range
// (about 1.1e-19 to 1.8e19 in magnitude); beyond it they flush to zero.
TEST(KluPivot, Complex64DivisionRange) {
  auto multiplier = [](double p) {
    Entries e;
    e.n = 2;
    e.set(0, 0, C(p, 0));
    e.set(1, 1, C(p, 0));
    e.set(0, 1, C(0, 1));
    e.set(1, 0, C(0, 1));
    KluSettings s;
    s.row_scaling = false;
    const auto a = to_csc<cplx<float>>(e);
    auto sym = KluSymbolic::analyze(a, s);
    auto h = sym->factor(a, s);
    EXPECT_TRUE(h);
    return h->factors().l_vals.at(0);
  };
  const auto in_range = multiplier(1e18);
  EXPECT_NEAR(in_range.im / 1e-18, 1.0, 1e-6);
  EXPECT_EQ(in_range.re, 0.0f);
  const auto beyond = multiplier(1e20);
  // A pivot whose square leaves the single range divides all the same.
  EXPECT_NEAR(beyond.im / 1e-20, 1.0, 1e-6);
  EXPECT_EQ(beyond.re, 0.0f);
}

}  // namespace
