/*
 * Checks the figures a solve reports about itself and the formulas that predict its memory. A
 * Diagnostics is filled by hand through its fields, push and set_latest, then read back through
 * rates, total_ms and summary, so each expected number follows from the literals in the test.
 * SolveCounter keeps shared totals, read by snapshot, beside a tally per thread; the difference of
 * two tallies is handed to fold_call as one call. The MemoryPlan tests compare the capacity
 * formulas with what real vectors reserve, then check how phases combine into a peak.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "diagnostics.hpp"
#include "memory.hpp"

using tovik::Diagnostics;
using tovik::SolveCounter;
using tovik::SolveTotals;

TEST(Diagnostics, RatesFromStages) {
  Diagnostics d;
  d.n = 1000000;
  d.factor_nnz = 50000000;
  d.push("analyze", 10.0, 0, 0);
  // One million unknowns in 20 ms make 50 million per second, 4e9 operations make 200 GF/s, and 50
  // million factor entries make 2500 million per second.
  d.push("factor", 20.0, 4000000000ULL, 0);
  // This stage adds to the 31 ms total but gives no solve rate; that stays 0 until the solve
  // totals hold some time.
  d.push("solve-layout", 1.0, 0, 0);
  const auto r = d.rates();
  EXPECT_DOUBLE_EQ(r.analyze_mdof_s, 100.0);
  EXPECT_DOUBLE_EQ(r.factor_mdof_s, 50.0);
  EXPECT_DOUBLE_EQ(r.factor_gflops, 200.0);
  EXPECT_DOUBLE_EQ(r.factor_mnnz_s, 2500.0);
  EXPECT_DOUBLE_EQ(r.total_mdof_s, 1000000.0 / 0.031 / 1e6);
  EXPECT_EQ(r.solve_mdof_s, 0.0);
  EXPECT_DOUBLE_EQ(d.total_ms(), 31.0);

  // Four right-hand sides of a million unknowns in 8 ms give 500 MDOF/s, taken from the solve
  // totals and not from the stages.
  d.solves.rhs = 4;
  d.solves.wall_ms = 8.0;
  EXPECT_DOUBLE_EQ(d.rates().solve_mdof_s, 1000000.0 * 4 / 0.008 / 1e6);
}

TEST(Diagnostics, LatestFactorStageCounts) {
  Diagnostics d;
  d.n = 1000;
  d.push("factor", 10.0, 0, 0);
  d.push("factor", 20.0, 0, 0);
  // The last factor stage alone sets the rate: 20 ms, not the 30 ms of both.
  EXPECT_DOUBLE_EQ(d.rates().factor_mdof_s, 1000.0 / 0.02 / 1e6);
  Diagnostics k;
  k.n = 1000;
  k.push("klu-factor", 10.0, 0, 0);
  k.push("klu-refactor", 5.0, 0, 0);
  // A refactorization counts as a factor stage too, so its 5 ms replace the 10 ms before it.
  EXPECT_DOUBLE_EQ(k.rates().factor_mdof_s, 1000.0 / 0.005 / 1e6);
}

TEST(Diagnostics, EmptyReport) {
  Diagnostics d;
  // The total of no stages is negative zero. EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign
  // needs its own check.
  EXPECT_TRUE(std::signbit(d.total_ms()));
  EXPECT_EQ(d.total_ms(), 0.0);
  const auto r = d.rates();
  // One sum covers five rates: a NaN or infinity from dividing by a zero time would spoil it.
  EXPECT_EQ(r.analyze_mdof_s + r.factor_mdof_s + r.factor_gflops + r.factor_mnnz_s + r.total_mdof_s, 0.0);
  // The leading blank follows the empty method name, and fill reads 0.00 although nnz(A) is zero.
  EXPECT_EQ(d.summary(), " n=0 nnz(A)=0 nnz(L)=0 fill=0.00 threads=0 ordering=");
}

TEST(Diagnostics, SummaryPieces) {
  Diagnostics d;
  d.decisions.method = "ldlt";
  d.decisions.ordering_requested = "Auto";
  d.decisions.ordering_used = "Amd";
  d.decisions.n_supernodes = 12;
  d.decisions.max_front = 40;
  d.decisions.tree_levels = 5;
  d.n = 1000;
  d.nnz = 3000;
  d.factor_nnz = 10000;
  d.threads = 4;
  // A zero that was set is printed as pivots2x2=0; the second report below leaves the field alone
  // and has no such piece.
  d.two_by_two = 0;
  // 1.25 is exact in binary, so printing one decimal meets a tie, which goes to the even digit:
  // 1.2ms.
  d.push("analyze", 1.25, 0, 0);
  d.push("factor", 2.0, 2000000, 0);
  EXPECT_EQ(d.summary(),
            "ldlt n=1000 nnz(A)=3000 nnz(L)=10000 fill=3.33 threads=4 ordering=Amd (requested Auto) supernodes=12 "
            "max_front=40 levels=5 pivots2x2=0 analyze=1.2ms factor=2.0ms factor=0.50MDOF/s 1.0GF/s");

  Diagnostics k;
  k.decisions.method = "klu";
  // With the requested and used orderings equal, the "(requested ...)" part is left out.
  k.decisions.ordering_requested = "Amd";
  k.decisions.ordering_used = "Amd";
  k.decisions.btf_blocks = 7;
  k.perturbed = 2;
  k.n = 10;
  k.nnz = 0;
  // A stage of zero time is still listed, but no rate follows it, as there is no time to divide
  // by.
  k.push("klu-factor", 0.0, 0, 0);
  k.estimate = tovik::MemoryEstimate{.transient_peak_bytes = 2400000};
  EXPECT_EQ(k.summary(),
            "klu n=10 nnz(A)=0 nnz(L)=0 fill=0.00 threads=0 ordering=Amd btf_blocks=7 perturbed=2 klu-factor=0.0ms\n "
            "est_peak=2MB");
}

TEST(Diagnostics, SetLatestReplacesOrAppends) {
  Diagnostics d;
  d.push("analyze", 1.0, 0, 0);
  // No stage has this name yet, so the call appends one at index 1.
  d.set_latest("klu-refactor", 2.0, 3, 4);
  ASSERT_EQ(d.stages.size(), 2u);
  const std::string name = "klu-refactor";  // equal by content, not by address
  d.set_latest(name, 5.0, 6, 7);
  ASSERT_EQ(d.stages.size(), 2u);
  EXPECT_EQ(d.stages[1].wall_ms, 5.0);
  EXPECT_EQ(d.stages[1].flops, 6u);
  EXPECT_EQ(d.stages[1].bytes, 7u);
  // Unlike set_latest, push adds a stage even when the name is already there.
  d.push("analyze", 9.0, 0, 0);
  EXPECT_EQ(d.stages.size(), 3u);
  Diagnostics copy = d;
  // Equal addresses show that a copied stage refers to the same characters and does not hold its
  // own.
  EXPECT_EQ(copy.stages[1].name.data(), d.stages[1].name.data());
}

TEST(SolveCounter, RecordsAndSnapshots) {
  SolveCounter c;
  // Right-hand sides, refinement steps and milliseconds add up per record: two of these give 6, 4
  // and 3.0.
  c.record(3, 2, 1.5);
  c.record(3, 2, 1.5);
  auto t = c.snapshot();
  EXPECT_EQ(t.rhs, 6u);
  EXPECT_EQ(t.calls, 2u);
  EXPECT_EQ(t.wall_ms, 3.0);
  EXPECT_EQ(t.refine_steps, 4u);

  SolveCounter shared;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      // Four threads make 4000 records on one counter, so a single lost update would show in the
      // totals.
      for (int i = 0; i < 1000; ++i) shared.record(2, 1, 0.5);
    });
  for (auto& th : threads) th.join();
  t = shared.snapshot();
  EXPECT_EQ(t.calls, 4000u);
  EXPECT_EQ(t.rhs, 8000u);
  EXPECT_EQ(t.refine_steps, 4000u);
  // Multiples of 0.5 this small add without rounding, so the sum is exact in whatever order the
  // threads record.
  EXPECT_EQ(t.wall_ms, 2000.0);
}

// One call that solved three times (two retries), checked twice and took
// 10 ms in all, its solves 3 ms of it: one call of its right-hand sides, one
// check, 10 ms. The thread's tally sees what was recorded on it alone.
TEST(SolveCounter, FoldsOneCallOfSeveralSolves) {
  struct Case {
    std::uint64_t solves, checks;
    double call_ms;
    std::uint64_t calls, retries, checked;
    double wall_ms;
  };
  // The third case has a call time of 0.5 ms, below the 3 ms of its solves, and the larger figure
  // counts. The fourth has no solve, so its 10 ms are not counted either.
  for (const Case c : {Case{3, 2, 10.0, 1, 2, 1, 10.0}, Case{1, 1, 10.0, 1, 0, 1, 10.0},
                       Case{1, 0, 0.5, 1, 0, 0, 3.0}, Case{0, 0, 10.0, 0, 0, 0, 0.0}}) {
    SolveCounter counter;
    // The tally belongs to the thread and runs on from case to case, so only the difference from
    // this point describes the current one.
    const SolveCounter::Tally before = SolveCounter::thread_tally();
    // The solves share 3 ms evenly. With zero solves the body does not run, so the division by
    // zero is not reached.
    for (std::uint64_t k = 0; k < c.solves; ++k) counter.record(2, 1, 3.0 / static_cast<double>(c.solves));
    for (std::uint64_t k = 0; k < c.checks; ++k) counter.record_check(5, 1e-3);
    SolveCounter::Tally own = SolveCounter::thread_tally().since(before);
    EXPECT_EQ(own.solves, c.solves);
    EXPECT_EQ(own.checks, c.checks);
    // The time of the whole call is not recorded by the counter; the caller has to fill it in
    // before folding.
    own.call_ms = c.call_ms;
    counter.fold_call(own, 2);
    const SolveTotals t = counter.snapshot();
    EXPECT_EQ(t.calls, c.calls) << c.solves;
    EXPECT_EQ(t.rhs, 2 * c.calls) << c.solves;
    EXPECT_EQ(t.retries, c.retries) << c.solves;
    EXPECT_EQ(t.checked, c.checked) << c.solves;
    EXPECT_NEAR(t.wall_ms, c.wall_ms, 1e-12) << c.solves;
  }
  std::uint64_t other = 0;
  // A new thread starts from an empty tally although this one has recorded several solves.
  std::thread([&] { other = SolveCounter::thread_tally().solves; }).join();
  EXPECT_EQ(other, 0u);
}

TEST(MemoryPlan, CapacityFormulas) {
  using namespace tovik::memory;
  struct Case {
    std::uint64_t n, pushed;
  };
  // Capacities go 4, 8, 16 and so on, with 0 for no entries. Above 2^63 the next power of two does
  // not fit, so the result is the maximum.
  for (auto c : {Case{0, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{9, 16}, Case{1025, 2048},
                 Case{(1ULL << 63) + 1, UINT64_MAX}})
    EXPECT_EQ(pushed(c.n), c.pushed) << c.n;
  // A request beyond the capacity gets the larger of twice the capacity and the request: 20 for
  // 11, but 25 for 25.
  EXPECT_EQ(grown(10, 11), 20u);
  EXPECT_EQ(grown(10, 25), 25u);
  EXPECT_EQ(grown(10, 10), 10u);
  EXPECT_EQ(grown(0, 3), 3u);
  // Doubling 2^63 would wrap to 0; the formula gives the maximum instead.
  EXPECT_EQ(grown(UINT64_MAX / 2 + 1, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(pooled_bytes(4, 0, 1000000), 2097152u);
  EXPECT_EQ(pooled_bytes(3, 2, 100), 1200u);
  EXPECT_EQ(pooled_bytes(UINT64_MAX, 8, 262144), UINT64_MAX);

  tovik::Vec<int> v;
  reserve_grown(v, 10);
  EXPECT_EQ(v.capacity(), 10u);
  reserve_grown(v, 11);
  EXPECT_EQ(v.capacity(), 20u);
}

// The growth helpers leave exactly the capacities the two formulas predict:
// sized requests as grown, single appends as pushed.
TEST(MemoryPlan, GrowthHelpersReserveThePredictedCapacity) {
  using namespace tovik::memory;
  tovik::Vec<int> v{7, 8};
  // The capacity must be 2 here, or the growth figures below would start from another value.
  v.shrink_to_fit();
  grow_to(v, 3);  // grown(2, 3) = 4; entries already there stay
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 8);
  grow_to(v, 2);  // never shrinks
  EXPECT_EQ(v.size(), 3u);
  grow_to(v, 9);
  EXPECT_EQ(v.capacity(), 9u);

  refill(v, 12, 5);  // grown(9, 12) = 18
  EXPECT_EQ(v.capacity(), 18u);
  EXPECT_EQ(v, tovik::Vec<int>(12, 5));
  // A smaller refill replaces the contents but keeps the block of 18.
  refill(v, 3, 1);
  EXPECT_EQ(v, tovik::Vec<int>(3, 1));
  EXPECT_EQ(v.capacity(), 18u);

  // The sizes lie on both sides of a step: 4 entries still fit the first block, 5 need the next.
  for (std::uint64_t n : {0, 1, 4, 5, 9, 1025}) {
    tovik::Vec<int> a, b;
    room_for(a, n);
    EXPECT_EQ(a.capacity(), pushed(n)) << n;
    for (std::uint64_t i = 0; i < n; ++i) push_grown(b, int(i));
    EXPECT_EQ(b.capacity(), pushed(n)) << n;
    EXPECT_EQ(b.size(), n);
    // back() on an empty vector is undefined, so n = 0 skips it.
    if (n > 0) {
      EXPECT_EQ(b.back(), int(n - 1));
    }
  }
}

TEST(MemoryPlan, PeakIsTheLargerPhaseAndSaturates) {
  tovik::MemoryPlan p{.threads = 4, .nrhs = 1, .analysis_bytes = 100, .analysis_growth_bytes = 10,
                      .factor_bytes = 50, .factor_peak_bytes = 300, .solve_bytes = 5, .kept_bytes = 20};
  // The factorization phase wins: 100 of analysis plus its peak of 300.
  EXPECT_EQ(p.peak_bytes(), 400u);
  p.factor_peak_bytes = 10;
  // Now the other sum wins: 100 + 10 + 50 + 5 + 20 = 185, against 100 + 10.
  EXPECT_EQ(p.peak_bytes(), 185u);
  p.factor_bytes = UINT64_MAX - 50;
  EXPECT_EQ(p.peak_bytes(), UINT64_MAX);
  // Clearing the plan leaves the factorization sum, 1 + UINT64_MAX, as the one that overflows.
  p = {};
  p.factor_peak_bytes = UINT64_MAX;
  p.analysis_bytes = 1;
  EXPECT_EQ(p.peak_bytes(), UINT64_MAX);
  // A field added to either struct changes its size and stops the build here.
  static_assert(sizeof(tovik::MemoryEstimate) == 7 * 8);
  static_assert(sizeof(tovik::MemoryPlan) == 8 * 8);
}
