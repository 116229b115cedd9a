// The state every factor handle keeps: the ready flag and its refusal, the
// pinned thread policy, and the latest successful report with the solve
// totals of the moment.

#include "numeric/handle_state.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "numeric/auto.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/lu/solver.hpp"

namespace {

namespace direct = tovik::numeric::direct;
using tovik::Diagnostics;
using tovik::Threads;
using tovik::TovikError;

static_assert(std::is_base_of_v<direct::FactorState, tovik::numeric::lu::LuSolver<double>>);
static_assert(std::is_base_of_v<direct::FactorState, tovik::numeric::ldlt::LdltSolver<float>>);
static_assert(std::is_base_of_v<direct::FactorState, tovik::numeric::klu::KluSolver<tovik::cplx<double>>>);
static_assert(std::is_base_of_v<direct::HandleState, tovik::numeric::autopath::AutoSolver<tovik::cplx<float>>>);

// What factor and refactor of a handle do to its state.
struct Factored : direct::FactorState {
  Factored() : FactorState(Threads::Count(1)) {}
  Factored(Diagnostics report, Threads threads) : FactorState(std::move(report), threads) {}
  using FactorState::set_factored;
  using FactorState::set_ready;
  using FactorState::set_unready;
  using FactorState::watch_first_solves;
};

// A handle with a refusal of its own, whose report lives elsewhere.
struct Routed : direct::HandleState {
  static TovikError refusal() { return TovikError::invalid_input("routed: nothing factored"); }
  Routed() : HandleState(Threads::Ambient(), refusal) {}
  using HandleState::set_ready;
  using HandleState::set_unready;
};

Diagnostics report_of(std::uint64_t n) {
  Diagnostics d;
  d.n = n;
  d.push("factor", 1.0, 0, 0);
  return d;
}

TEST(HandleState, RefusesUntilAFactorizationSucceedsAndAfterARefactorStarts) {
  Factored h;
  EXPECT_FALSE(h.ready());
  ASSERT_FALSE(h.usable().has_value());
  EXPECT_EQ(h.usable().error().to_string(), "invalid input: the last refactorization failed; refactor before solving");

  h.set_factored(report_of(7), Threads::Count(3));
  EXPECT_TRUE(h.ready());
  EXPECT_TRUE(h.usable().has_value());
  EXPECT_EQ(h.threads(), Threads::Count(3));

  // A failed refactor keeps the last success's report and policy.
  h.set_unready();
  EXPECT_FALSE(h.usable().has_value());
  EXPECT_EQ(h.diagnostics().n, 7u);
  EXPECT_EQ(h.threads(), Threads::Count(3));

  // A refactor of a handle whose policy never changes.
  h.set_ready();
  EXPECT_TRUE(h.usable().has_value());
  EXPECT_EQ(h.threads(), Threads::Count(3));

  const Factored made(report_of(4), Threads::Ambient());
  EXPECT_TRUE(made.ready());
  EXPECT_EQ(made.threads(), Threads::Ambient());
  EXPECT_EQ(made.diagnostics().n, 4u);
}

TEST(HandleState, ReportCarriesTheSolveTotalsOfTheMoment) {
  Factored h(report_of(5), Threads::Count(1));
  EXPECT_EQ(h.diagnostics().solves.calls, 0u);
  h.solve_counter().record(3, 2, 0.5);
  h.solve_counter().record(1, 0, 0.25);
  const Diagnostics d = h.diagnostics();
  EXPECT_EQ(d.solves.calls, 2u);
  EXPECT_EQ(d.solves.rhs, 4u);
  EXPECT_EQ(d.solves.refine_steps, 2u);
  EXPECT_EQ(d.stages.size(), 1u);

  // The totals survive a new factorization and a move of the handle.
  h.set_factored(report_of(6), Threads::Count(2));
  Factored moved(std::move(h));
  EXPECT_EQ(moved.diagnostics().n, 6u);
  EXPECT_EQ(moved.diagnostics().solves.calls, 2u);
}

TEST(HandleState, OwnRefusal) {
  Routed h;
  EXPECT_EQ(h.threads(), Threads::Ambient());
  ASSERT_FALSE(h.usable().has_value());
  EXPECT_EQ(h.usable().error().to_string(), "invalid input: routed: nothing factored");
  h.set_ready(Threads::Count(2));
  EXPECT_TRUE(h.usable().has_value());
  h.set_unready();
  EXPECT_EQ(h.usable().error().to_string(), "invalid input: routed: nothing factored");
  EXPECT_EQ(h.threads(), Threads::Count(2));
}

using direct::SolveMode;

std::size_t first_solve_warnings(const Diagnostics& d) {
  std::size_t k = 0;
  for (const auto& w : d.warnings) k += w.starts_with("first ");
  return k;
}

// The first solve of each direction after a factorization measures; a miss
// checks that direction's solves until the next factorization, a success
// leaves them plain; a factor checked by its own pivoting is always checked.
TEST(HandleState, FirstSolveVerdictsPerDirectionUntilTheNextFactorization) {
  Factored h(report_of(3), Threads::Count(1));
  constexpr double bound = 0x1p-40;
  for (const bool transpose : {false, true}) {
    EXPECT_EQ(h.solve_mode(false, transpose), SolveMode::Measure);
    EXPECT_EQ(h.solve_mode(true, transpose), SolveMode::Checked);
  }
  EXPECT_FALSE(h.settle_first_solve(false, 1e-16, 1e-16, bound));
  EXPECT_EQ(h.solve_mode(false, false), SolveMode::Plain);
  EXPECT_EQ(h.solve_mode(false, true), SolveMode::Measure);
  // The totals report the measure the solution promises (here 2e-7), the
  // warning the normwise one that judged the factor.
  EXPECT_TRUE(h.settle_first_solve(true, 2e-7, 2.5e-7, bound));
  EXPECT_EQ(h.solve_mode(false, true), SolveMode::Checked);
  EXPECT_EQ(h.solve_mode(false, false), SolveMode::Plain);

  Diagnostics d = h.diagnostics();
  ASSERT_EQ(first_solve_warnings(d), 1u);
  EXPECT_EQ(d.warnings.back(),
            "first transposed solve: normwise backward error 2.5e-07 above the bound 9.09e-13 (the call's, or a "
            "probe of the factor with a known solution); the transposed solves measure their backward error and "
            "refine until the next factorization");
  EXPECT_EQ(d.solves.first_measured, 2u);
  EXPECT_EQ(d.solves.first_backward_error, 2e-7);

  // A refactor clears the verdicts as it starts (a failed one leaves none:
  // its solves are refused), one that succeeds leaves them cleared, and the
  // totals go on.
  h.set_unready();
  EXPECT_EQ(h.solve_mode(false, true), SolveMode::Measure);
  EXPECT_EQ(first_solve_warnings(h.diagnostics()), 0u);
  h.set_ready();
  for (const bool transpose : {false, true}) EXPECT_EQ(h.solve_mode(false, transpose), SolveMode::Measure);
  EXPECT_EQ(first_solve_warnings(h.diagnostics()), 0u);
  h.settle_first_solve(false, 1.0, 1.0, bound);
  h.set_factored(report_of(4), Threads::Count(2));
  EXPECT_EQ(h.solve_mode(false, false), SolveMode::Measure);
  EXPECT_EQ(h.diagnostics().solves.first_measured, 3u);

  // Concurrent first solves: a miss wins over a success in either order.
  h.settle_first_solve(false, 1e-17, 1e-17, bound);
  h.settle_first_solve(false, 1e-3, 1e-3, bound);
  h.settle_first_solve(true, 1e-3, 1e-3, bound);
  h.settle_first_solve(true, 1e-17, 1e-17, bound);
  EXPECT_EQ(h.solve_mode(false, false), SolveMode::Checked);
  EXPECT_EQ(h.solve_mode(false, true), SolveMode::Checked);
  EXPECT_EQ(first_solve_warnings(h.diagnostics()), 2u);

  // The verdicts move with the handle.
  Factored moved(std::move(h));
  EXPECT_EQ(moved.solve_mode(false, true), SolveMode::Checked);
}

TEST(HandleState, FactorsMadeAsPreconditionersSolvePlainly) {
  Factored h(report_of(3), Threads::Count(1));
  h.watch_first_solves(false);
  for (const bool transpose : {false, true}) {
    EXPECT_EQ(h.solve_mode(false, transpose), SolveMode::Plain);
    EXPECT_EQ(h.solve_mode(true, transpose), SolveMode::Checked);
  }
  h.watch_first_solves(true);
  EXPECT_EQ(h.solve_mode(false, false), SolveMode::Measure);
}

tovik::numeric::autopath::AutoSettings auto_settings() { return tovik::numeric::autopath::AutoSettings::defaults(); }

// The handles clear their verdicts on every successful factorization: the
// refactors of a KLU, an automatic and an LU handle.
TEST(HandleState, RefactorsClearTheVerdicts) {
  using tovik::GeneralCsc;
  GeneralCsc<double> a;
  a.n = 2;
  a.col_ptr = {0, 2, 4};
  a.row_idx = {0, 1, 0, 1};
  a.values = {4.0, 1.0, 1.0, 3.0};
  const tovik::settings::KluSettings ks{};
  auto sym = tovik::numeric::klu::KluSymbolic::analyze(a, ks);
  ASSERT_TRUE(sym.has_value());
  auto k = sym->factor(a, ks);
  ASSERT_TRUE(k.has_value());
  k->settle_first_solve(false, 1.0, 1.0, 0x1p-40);
  k->settle_first_solve(true, 1.0, 1.0, 0x1p-40);
  EXPECT_EQ(k->solve_mode(false, false), SolveMode::Checked);
  ASSERT_TRUE(k->refactor(a).has_value());
  EXPECT_EQ(k->solve_mode(false, false), SolveMode::Measure);
  EXPECT_EQ(k->solve_mode(false, true), SolveMode::Measure);
  // Turned off as the automatic path does under an explicit pivot floor.
  k->set_checks(false);
  EXPECT_EQ(k->solve_mode(false, false), SolveMode::Plain);

  const auto autos = auto_settings();
  auto made = tovik::numeric::autopath::AutoSolver<double>::factor(a, autos);
  ASSERT_TRUE(made.has_value());
  made->settle_first_solve(false, 1.0, 1.0, 0x1p-40);
  EXPECT_EQ(made->solve_mode(false, false), SolveMode::Checked);
  a.values[0] = 5.0;
  made->assign_values(std::span<const double>(a.values));
  ASSERT_TRUE(made->refactor(autos).has_value());
  EXPECT_EQ(made->solve_mode(false, false), SolveMode::Measure);

  const tovik::settings::SolverSettings ss{};
  auto lu_sym = tovik::numeric::lu::LuSymbolic::analyze(a, ss);
  ASSERT_TRUE(lu_sym.has_value());
  auto lu = lu_sym->factor(a, ss);
  ASSERT_TRUE(lu.has_value());
  lu->settle_first_solve(true, 1.0, 1.0, 0x1p-40);
  EXPECT_EQ(lu->solve_mode(false, true), SolveMode::Checked);
  ASSERT_TRUE(lu_sym->refactor(a, ss, *lu).has_value());
  EXPECT_EQ(lu->solve_mode(false, true), SolveMode::Measure);
}

}  // namespace
