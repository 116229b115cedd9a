// The verdict on a stability figure (judge): the order in which its tests
// decide, and the quantities they compare, in a table.

#include "numeric/refine/stability.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace stability = tovik::numeric::refine::stability;
using stability::Reason;
using stability::Verdict;

struct Case {
  // Streamed into each failed expectation, since the rows share one loop and the line number alone
  // would not tell them apart.
  const char* what;
  stability::Figure figure;  // growth, weighted, typical, lost, terms
  // Three flags; the rows tie them in order to the reasons Lifted, Growth and Tiny. An empty {}
  // leaves them at their defaults.
  stability::Standing standing;
  Verdict verdict;
  Reason reason;
};

TEST(Stability, JudgeDecidesFromTheFigureFirst) {
  // 0x1p-40 is about 9.09e-13, so a weighted figure of 1e-13 is proven and one of 2e-12 stays
  // open. In the row for Lost, 0.9 * bound is about 8.2e-13: below the bound alone, but past it
  // once the weighted 1e-13 is added.
  constexpr double bound = 0x1p-40;  // ||A|| = 1 throughout
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"proof within the bound", {2.0, 1e-13, 1e-15, 0.0, 100}, {}, Verdict::Proven, Reason::None},
      {"proven whatever the growth figures",
       {300.0, 1e-13, 1e-15, 0.0, 100},
       {false, true, false},
       Verdict::Proven,
       Reason::None},
      {"a lifted pivot proves nothing",
       {1.0, 1e-16, 1e-17, 0.0, 4},
       {true, false, false},
       Verdict::Flagged,
       Reason::Lifted},
      {"a pivot below the floor", {1.0, 1e-16, 1e-17, 0.0, 4}, {false, false, true}, Verdict::Flagged, Reason::Tiny},
      {"rounding past the bound with growth", {300.0, 1e-11, 6e-13, 0.0, 454}, {}, Verdict::Flagged, Reason::Rounding},
      {"rounding far within it", {300.0, 1e-11, 1e-13, 0.0, 454}, {}, Verdict::Open, Reason::None},
      {"no growth: typical flags nothing", {3.0, 1e-3, 1e-5, 0.0, 13000}, {}, Verdict::Open, Reason::None},
      {"lost below the range", {2.0, 1e-13, 1e-15, 0.9 * bound, 100}, {}, Verdict::Flagged, Reason::Lost},
      {"open, the growth figures decide",
       {2.0, 2e-12, 1e-14, 0.0, 8000},
       {false, true, false},
       Verdict::Flagged,
       Reason::Growth},
      {"open", {2.0, 2e-12, 1e-14, 0.0, 8000}, {}, Verdict::Open, Reason::None},
      {"a dropped entry proves nothing", {2.0, inf, 1e-15, 0.0, 100}, {}, Verdict::Open, Reason::None},
      {"a non-finite factor", {inf, inf, inf, 0.0, 100}, {}, Verdict::Flagged, Reason::Rounding},
  };
  for (const Case& c : cases) {
    // The norm is 1, so the figures of a row compare with the bound as they are written.
    const stability::Judgement j = stability::judge(c.figure, 1.0, bound, c.standing);
    EXPECT_EQ(j.verdict, c.verdict) << c.what;
    EXPECT_EQ(j.reason, c.reason) << c.what;
  }
  // The same figure against a norm ten times larger: rho and the proof
  // shrink with it.
  const stability::Figure f{300.0, 5e-12, 6e-13, 0.0, 454};
  EXPECT_EQ(stability::judge(f, 1.0, bound).reason, Reason::Rounding);
  // The weighted 5e-12 becomes 5e-13 relative to a norm of 10, which is under 9.09e-13, so the
  // figure flagged just above is now proven.
  EXPECT_EQ(stability::judge(f, 10.0, bound).verdict, Verdict::Proven);
  EXPECT_EQ(stability::rho_of(f, 10.0), 30.0);
  // Growth of 300 against a zero norm must give infinity, while an all-zero figure against a zero
  // norm must give 0 and not the NaN of 0/0.
  EXPECT_EQ(stability::rho_of(f, 0.0), inf);
  EXPECT_EQ(stability::typical_of({}, 0.0), 0.0);
}

}  // namespace
