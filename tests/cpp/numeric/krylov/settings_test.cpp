/*
 * Pins the solver's default settings, how a restart length is chosen, and the text and codes of
 * the stop reasons. An explicit restart is taken almost as given; without one the length is
 * derived from the memory budget and clamped. The expected lengths in the table rest on the
 * defaults checked first, so changing a budget or bound there changes them too.
 */
#include "numeric/krylov/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "numeric/krylov/result.hpp"

using tovik::numeric::krylov::KrylovSettings;
using tovik::numeric::krylov::stop_reason_name;
using tovik::numeric::krylov::StopReason;

TEST(KrylovSettings, DefaultsOfEveryCall) {
  const KrylovSettings s;
  EXPECT_FALSE(s.restart.has_value());
  EXPECT_EQ(s.tol, 1e-8);
  EXPECT_EQ(s.maxit, 400u);
  EXPECT_EQ(s.memory_budget, 1073741824u);
  EXPECT_EQ(s.min_restart, 20u);
  EXPECT_EQ(s.max_restart, 80u);
  EXPECT_EQ(s.reorth_threshold, 0.7071067811865476);
  EXPECT_EQ(s.chunk_rows, 2048u);
}

TEST(KrylovSettings, RestartRuleTable) {
  struct Case {
    std::size_t n, columns, bytes, copies, expected;
  };
  // q is the budget divided by n * columns * bytes * copies, rounded down, and the length is q - 1
  // clamped to [20, 80]. Second row: 900000 * 8 * 2 = 14400000 bytes, 2^30 / 14400000 gives 74, so
  // 73.
  const Case cases[] = {
      {100000, 1, 8, 2, 80},            // q = 671
      {900000, 1, 8, 2, 73},            // q = 74
      {1000000, 1, 8, 2, 66},           // q = 67
      {1000000, 1, 16, 2, 32},          // q = 33
      {10000000, 1, 16, 2, 20},         // q = 3: the lower bound
      {100000, 8, 8, 1, 80},            // block, q = 167
      {1000000, 16, 8, 1, 20},          // block, q = 8
      {0, 5, 8, 2, 80},                 // no bytes: max_restart
      {1u << 30, 1, 8, 2, 20},          // above the budget: q = 0
      {SIZE_MAX, SIZE_MAX, 16, 2, 20},  // saturated product
      {33554432, 1, 8, 2, 20},          // bytes = 2^29 (q = 2, g = 1): clamped up
  };
  const KrylovSettings s;
  for (const auto& c : cases)
    EXPECT_EQ(s.restart_for(c.n, c.columns, c.bytes, c.copies), c.expected)
        << c.n << " x " << c.columns << " x " << c.bytes << " x " << c.copies;
}

TEST(KrylovSettings, RestartRuleBoundsAndExplicitValues) {
  KrylovSettings s;
  // An explicit 0 is raised to 1, not to min_restart.
  s.restart = 0;
  EXPECT_EQ(s.restart_for(1000, 1, 8, 2), 1u);
  s.restart = 500;
  EXPECT_EQ(s.restart_for(1000, 1, 8, 2), 500u);  // explicit values pass max_restart and the budget
  EXPECT_EQ(s.restart_for(SIZE_MAX, SIZE_MAX, 16, 2), 500u);

  // Back to the derived length, which stays at least 1 even when min_restart is 0.
  s.restart.reset();
  s.min_restart = 0;
  EXPECT_EQ(s.restart_for(SIZE_MAX, 1, 8, 2), 1u);
  s.min_restart = 200;  // above max_restart: every derived length is max_restart
  EXPECT_EQ(s.restart_for(SIZE_MAX, 1, 8, 2), 80u);
  EXPECT_EQ(s.restart_for(10, 1, 8, 2), 80u);
  // min_restart is still 200 here, so the upper bound wins over it and the floor of 1 over both.
  s.max_restart = 0;
  EXPECT_EQ(s.restart_for(0, 1, 8, 2), 1u);
  EXPECT_EQ(s.restart_for(10, 1, 8, 2), 1u);
  s = KrylovSettings{};
  s.memory_budget = 1000;
  EXPECT_EQ(s.restart_for(10, 1, 8, 2), 20u);  // q = 6, g = 5, raised to the lower bound
  s.min_restart = 1;
  EXPECT_EQ(s.restart_for(10, 1, 8, 2), 5u);
}

TEST(StopReason, NamesByCode) {
  EXPECT_EQ(stop_reason_name(StopReason::Converged), "converged");
  EXPECT_EQ(stop_reason_name(StopReason::MaxIter), "max_iter");
  EXPECT_EQ(stop_reason_name(StopReason::Breakdown), "breakdown");
  EXPECT_EQ(stop_reason_name(StopReason::Stalled), "stalled");
  EXPECT_EQ(static_cast<int>(StopReason::Stalled), 3);
  // 4 is the first code past Stalled; it throws and yields no name.
  EXPECT_THROW(stop_reason_name(static_cast<StopReason>(4)), tovik::InternalFailure);
}
