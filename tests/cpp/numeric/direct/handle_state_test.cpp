// The state every factor handle keeps: the ready flag and its refusal, the
// pinned thread policy, and the latest successful report with the solve
// totals of the moment.

#include <gtest/gtest.h>

#include <type_traits>

#include "numeric/auto.hpp"
#include "numeric/handle_state.hpp"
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
  EXPECT_EQ(h.usable().error().to_string(),
            "invalid input: the last refactorization failed; refactor before solving");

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

}  // namespace
