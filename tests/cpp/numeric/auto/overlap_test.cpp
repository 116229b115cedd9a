// With several workers the decision on a symmetric pattern runs the LDL^T
// candidate's analysis (symmetric values) or the LU analysis (other values)
// beside the KLU predictions, and stops it when the route is KLU; with info
// logging, or on one worker, it runs them one after the other. Both orders
// must give the same analysis and the same factors, bit for bit. Small
// matrices always take the second order, so most cases here hold more than
// 2^14 entries.

#include <gtest/gtest.h>

#include <limits>

#include "helpers.hpp"
#include "scalar_types.hpp"

namespace {

using namespace auto_test;
using tovik::CscLayout;
using tovik::GeneralCsc;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;
using tovik::numeric::autopath::AutoSymbolic;

template <class T>
class AutoOverlap : public ::testing::Test {};
TYPED_TEST_SUITE(AutoOverlap, tovik_test::ScalarTypes);

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each matrix on its own route (the default threshold) and, where that
// differs, on the other one: every threshold above 0 is KLU's (the
// candidate's analysis stopped and thrown away), 0 the supernodal route's.
struct Case {
  const char* name;
  Entries e;
  std::vector<double> thresholds;
};

std::vector<Case> cases() {
  return {{"spd", grid(14, Shape::Spd), {25.0, kInf}},
          {"complex symmetric", grid(14, Shape::ComplexSymmetric), {25.0, kInf}},
          {"unsymmetric values", grid(14, Shape::Unsymmetric), {25.0, kInf}},
          {"pattern unsymmetric", grid(14, Shape::PatternUnsymmetric), {25.0}},
          {"circuit", circuit(11), {25.0, 0.0}},
          {"band", band(4000), {25.0, 0.0}}};
}

// The sizes and plans only for the same worker count: the analyses plan
// for their workers.
template <Scalar T>
void expect_same(const AutoSymbolic& a, const AutoSymbolic& b, const AutoSettings& settings, bool same_workers) {
  ASSERT_EQ(a.is_supernodal(), b.is_supernodal());
  if (same_workers) {
    EXPECT_EQ(a.heap_bytes(), b.heap_bytes());
  }
  // The plans also make what an eager decision leaves to them (its LU
  // analysis), so both are asked for before the analyses are compared.
  const auto plan_a = a.memory_plan<T>(settings, 1), plan_b = b.memory_plan<T>(settings, 1);
  if (same_workers) {
    EXPECT_EQ(plan_a, plan_b);
  }
  if (const auto* k = a.chosen_route()->klu()) {
    const auto& l = b.chosen_route()->klu()->symbolic;
    EXPECT_EQ(k->symbolic.row_perm, l.row_perm);
    EXPECT_EQ(k->symbolic.col_perm, l.col_perm);
    EXPECT_EQ(k->symbolic.block_ptr, l.block_ptr);
    EXPECT_EQ(k->symbolic.row_idx, l.row_idx);
    return;
  }
  const auto* s = a.chosen_route()->supernodal();
  const auto* t = b.chosen_route()->supernodal();
  ASSERT_EQ(s->lu.get() != nullptr, t->lu.get() != nullptr);
  if (s->lu.get()) expect_same_supernodal(s->lu.get()->analysis, t->lu.get()->analysis);
  ASSERT_EQ(s->ldlt.has_value(), t->ldlt.has_value());
  if (!s->ldlt) return;
  EXPECT_EQ(s->ldlt->transpose_slots, t->ldlt->transpose_slots);
  EXPECT_EQ(s->ldlt->lower_slots, t->ldlt->lower_slots);
  EXPECT_EQ(s->ldlt->lower_col_ptr, t->ldlt->lower_col_ptr);
  EXPECT_EQ(s->ldlt->lower_row_idx, t->ldlt->lower_row_idx);
  expect_same_supernodal(s->ldlt->symbolic.analysis, t->ldlt->symbolic.analysis);
}

// The eager analysis, and a handle deciding its own route, for one order of
// computing; `sequential` runs them under an info log.
template <Scalar T>
struct Made {
  std::shared_ptr<const AutoSymbolic> eager;
  std::optional<AutoSolver<T>> handle;
};

template <Scalar T>
Made<T> make(const GeneralCsc<T>& a, const AutoSettings& settings, bool sequential) {
  std::optional<tovik_test::CapturedLog> log;
  if (sequential) log.emplace(tovik::LogLevel::Info);
  Made<T> m;
  auto eager = AutoSymbolic::analyze(a, settings);
  EXPECT_TRUE(eager.has_value()) << eager.error().to_string();
  if (eager) m.eager = std::make_shared<const AutoSymbolic>(std::move(*eager));
  auto h = AutoSolver<T>::factor(a, settings);
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  if (h) m.handle.emplace(std::move(*h));
  return m;
}

TYPED_TEST(AutoOverlap, SameAnalysisAndFactorsAsOneAfterTheOther) {
  using T = TypeParam;
  std::size_t supernodal = 0, klu = 0;
  for (const Case& c : cases()) {
    for (const double threshold : c.thresholds) {
      SCOPED_TRACE(std::string(c.name) + " threshold " + std::to_string(threshold));
      const GeneralCsc<T> a = klu_test::to_csc<T>(c.e);
      AutoSettings settings;
      settings.supernodal_flops_per_entry = threshold;
      settings.settings.threads = tovik::Threads::Count(4);
      const Made<T> reference = make(a, settings, true);
      ASSERT_TRUE(reference.eager && reference.handle);
      ++(*reference.eager->is_supernodal() ? supernodal : klu);
      const auto b = rhs<T>(a.n);
      auto x = reference.handle->solve(std::span<const T>(b));
      ASSERT_TRUE(x.has_value());
      for (const std::size_t workers : {4, 1}) {
        SCOPED_TRACE(workers);
        AutoSettings s = settings;
        s.settings.threads = tovik::Threads::Count(workers);
        const Made<T> m = make(a, s, false);
        ASSERT_TRUE(m.eager && m.handle);
        expect_same<T>(*m.eager, *reference.eager, settings, workers == 4);
        expect_same<T>(*m.handle->symbolic(), *reference.handle->symbolic(), settings, workers == 4);
        EXPECT_EQ(m.handle->backend(), reference.handle->backend());
        if (workers != 4) continue;
        auto y = m.handle->solve(std::span<const T>(b));
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(x->size(), y->size());
        for (std::size_t i = 0; i < x->size(); ++i) EXPECT_EQ(klu_test::to_c((*x)[i]), klu_test::to_c((*y)[i])) << i;
      }
    }
  }
  EXPECT_EQ(supernodal, 6u);
  EXPECT_EQ(klu, 5u);
}

// A failing prediction stops the analysis beside and is reported as in the
// other order, with nothing logged (an LU analysis of a structurally
// singular matrix would warn): a structurally singular matrix with a
// symmetric pattern, symmetric values or not (a grid beside a star whose two
// leaves share their only row).
TYPED_TEST(AutoOverlap, PredictionErrorAsOneAfterTheOther) {
  using T = TypeParam;
  for (const Shape shape : {Shape::Spd, Shape::Unsymmetric}) {
    Entries e = grid(14, shape);
    const std::size_t hub = e.n;
    e.n += 3;
    e.set(hub, hub, C(2.0, 0.0));
    for (std::size_t leaf : {hub + 1, hub + 2}) {
      e.set(leaf, hub, C(1.0, 0.0));
      e.set(hub, leaf, C(1.0, 0.0));
    }
    const GeneralCsc<T> a = klu_test::to_csc<T>(e);
    for (const std::size_t workers : {1, 4}) {
      SCOPED_TRACE(workers);
      AutoSettings settings;
      settings.settings.threads = tovik::Threads::Count(workers);
      tovik_test::CapturedLog log(tovik::LogLevel::Warning);
      auto eager = AutoSymbolic::analyze(a, settings);
      ASSERT_FALSE(eager.has_value());
      EXPECT_EQ(eager.error().kind(), tovik::TovikError::Kind::StructurallySingular);
      auto h = AutoSolver<T>::factor(a, settings);
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().kind(), tovik::TovikError::Kind::StructurallySingular);
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
  }
}

}  // namespace
