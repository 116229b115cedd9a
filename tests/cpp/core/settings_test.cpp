/*
 * Checks the solver settings record and the means by which a stop request reaches the kernels. The
 * first tests treat SolverSettings as data: its defaults, the texts that ignored_on returns for
 * each factorization path, and the context that kernel() derives with its numbers held in range.
 * The copy tests then separate what clone() and pinned() share with the source from what they own.
 * The last three tests drive CallerScope and CallerCheck through threads, intervals and signals.
 * They use the same two counters, g_checks and g_stop_from, so each sets both before opening its
 * first scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "solver_settings.hpp"

using tovik::AmalgamationStrategy;
using tovik::OrderingMethod;
using tovik::ScalingStrategy;
using tovik::settings::KernelSettings;
using tovik::settings::PivotMode;
using tovik::settings::SolverSettings;
using tovik::settings::Threads;

TEST(Settings, DefaultsMatchTheDocumentedValues) {
  const SolverSettings s = SolverSettings::defaults();
  EXPECT_FALSE(s.drop_tol.has_value());
  EXPECT_FALSE(s.relax.has_value());
  EXPECT_EQ(s.nemin, 16u);
  EXPECT_EQ(s.relax_min_n, 1024u);
  EXPECT_EQ(s.path_like_fraction, 0.05);
  EXPECT_EQ(s.root_cap_min_n, 1024u);
  EXPECT_EQ(s.root_cap_fraction, 0.05);
  EXPECT_EQ(s.root_cap_max, 2048u);
  EXPECT_EQ(s.amalgamation, AmalgamationStrategy::Auto);
  EXPECT_EQ(s.pivot_mode, PivotMode::Static());
  EXPECT_EQ(s.pivot_threshold, 0.1);
  EXPECT_EQ(s.threads, Threads::Auto(4));
  EXPECT_EQ(s.threads.to_string(), "Auto(4)");

  const auto& o = s.order;
  // MetisND is not among the default candidates; the copy test below relies on this list having
  // exactly three entries.
  EXPECT_EQ(o.race_candidates, (std::vector{OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm}));
  EXPECT_EQ(o.race_nd_min_n, 10000u);
  EXPECT_EQ(o.race_nd_min_work, 1250000000u);
  EXPECT_EQ(o.race_assumed_workers, 4u);
  EXPECT_EQ(o.race_eager_nd_min_nnz, 2000000u);
  EXPECT_EQ(o.race_ensemble_size, 3u);
  EXPECT_EQ(o.race_ensemble_min_flops, 50000000000u);
  EXPECT_FALSE(o.nd_ensemble);
  EXPECT_EQ(o.amd_dense_alpha, 10.0);
  EXPECT_TRUE(o.amd_aggressive);
  EXPECT_EQ(o.given_ordering, nullptr);
  EXPECT_EQ(o.compress_max_ratio, 0.95);
  EXPECT_EQ(o.nd_seed, 1u);
  EXPECT_EQ(o.nd_two_hop_ratio, 0.85);
  EXPECT_EQ(o.nd_max_imbalance, 0.2);
  EXPECT_EQ(o.nd_move_limit, 1048576u);
  EXPECT_EQ(o.nd_max_overshoot, 4.0);
  EXPECT_EQ(o.nd_parallel_min_vertices, 4096u);
  EXPECT_EQ(o.nd_parallel_min_edges, 200000u);
  EXPECT_EQ(o.nd_init_trials, 7u);
  EXPECT_EQ(o.nd_coarsen_floor, 120u);
  EXPECT_EQ(o.nd_leaf_size, 200u);
  EXPECT_EQ(o.nd_fm_passes, 10u);
  EXPECT_EQ(o.amf_dense_alpha, 10.0);
  EXPECT_EQ(o.ordering, OrderingMethod::Auto);

  EXPECT_EQ(s.scaling.kind(), ScalingStrategy::Kind::OnePassInfNorm);
  EXPECT_EQ(s.matching_negligible_diagonal, 1e-10);
  EXPECT_TRUE(s.matching);

  const KernelSettings& k = s.kernels;
  // Matched with expected[] by position, so a knob added or moved here needs the same change
  // there. The loop takes its length from this array, and a failure reports only the index: knob 3
  // is fork_min_flops.
  const std::uint64_t knobs[] = {
      k.panel_nb,           k.scalar_gate,         k.par_gemm,       k.par_cdiv,
      k.fork_min_flops,     k.schur_tile,          k.trailing_block, k.complex_split_min_ratio,
      k.complex_split_tile, k.wide_panel_min_ncol, k.wide_panel_nb,  k.lu_panel_nb,
      k.cmod_tiles,         k.cmod_tile_min,       k.cmod_tile_max,  k.trsm_rows};
  const std::uint64_t expected[] = {64,  4096, 1000000, 8000000, 100000000, 256, 16,  64,
                                    256, 512,  128,     32,      16,        32,  256, 256};
  for (std::size_t i = 0; i < std::size(knobs); ++i) EXPECT_EQ(knobs[i], expected[i]) << "knob " << i;
  EXPECT_TRUE(k.use_gemm_schur);

  EXPECT_EQ(s.solve_leaf_subtrees, 128u);
  EXPECT_EQ(s.solve_block, 512u);
  EXPECT_EQ(s.solve_ancestor_chunk, 32u);
  EXPECT_EQ(s.solve_apex_min_work, 16384u);
  EXPECT_EQ(s.solve_par_min_work, 1048576u);
  EXPECT_EQ(s.interrupt, nullptr);
}

TEST(Settings, EnumNamesAndNumbers) {
  // The number itself is pinned, so inserting a value ahead of MetisND or reordering the enum
  // fails here even if all names stay right.
  EXPECT_EQ(static_cast<int>(OrderingMethod::MetisND), 3);
  EXPECT_EQ(tovik::to_string(OrderingMethod::MetisND), "MetisND");
  EXPECT_EQ(tovik::to_string(AmalgamationStrategy::Renumber), "Renumber");
  EXPECT_EQ(static_cast<int>(Threads::Ambient().tag()), 2);
  EXPECT_EQ(Threads::Count(3).to_string(), "Count(3)");
  EXPECT_EQ(Threads::Ambient().to_string(), "Ambient");
  EXPECT_EQ(ScalingStrategy::Mc64Symmetric().to_string(), "Mc64Symmetric");
  static_assert(sizeof(OrderingMethod) == 1 && sizeof(AmalgamationStrategy) == 1);
}

TEST(Settings, DefaultRecordIgnoresNothing) {
  const SolverSettings s;
  // The argument picks the path: true asks for LU, false for LDL^T. With default values neither
  // path has anything to report.
  EXPECT_TRUE(s.ignored_on(true).empty());
  EXPECT_TRUE(s.ignored_on(false).empty());
  const auto ctx = s.kernel();
  EXPECT_EQ(ctx.pivot_threshold, 0.1);
  EXPECT_EQ(ctx.interrupt, nullptr);
  EXPECT_EQ(ctx.kernels.panel_nb, 64u);
}

TEST(Settings, IgnoredKnobTexts) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, so a case can alter a
    // record but carries no state of its own.
    void (*change)(SolverSettings&);
    V lu, ldlt;
  };
  // Texts are compared whole and in order. A value differing from its default is reported as
  // given: lu_panel_nb = 0 appears as 0, although kernel() would raise it to 1. NaN counts as a
  // change too. The two matching settings share one text, so changing both still gives a single
  // entry. The last case changes nemin and threads, which neither path reports.
  const Case cases[] = {
      {"identity scaling", [](SolverSettings& s) { s.scaling = ScalingStrategy::Identity(); },
       V{"scaling = Identity is ignored by the LU path (it equilibrates rows and columns with its own two-sided "
         "scaling)"},
       V{}},
      {"external scaling",
       [](SolverSettings& s) {
         // Numbers print differently in the two kinds of text: a scaling vector shows 1.0 and
         // 1e-10, while the threshold cases below show 2 and 0.0000000001.
         s.scaling = ScalingStrategy::External(tovik::Vec<double>{1.0, 0.5, 1e-10});
       },
       V{"scaling = External([1.0, 0.5, 1e-10]) is ignored by the LU path (it equilibrates rows and columns with its "
         "own two-sided scaling)"},
       V{}},
      {"LDL^T kernels", [](SolverSettings& s) { s.kernels.panel_nb = 32, s.kernels.use_gemm_schur = false; },
       V{"kernels.panel_nb = 32 is ignored by the LU path (an LDL^T kernel knob)",
         "kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)"},
       V{}},
      {"threshold 2", [](SolverSettings& s) { s.pivot_threshold = 2.0; }, V{},
       V{"pivoting.threshold = 2 is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)"}},
      {"threshold 1e-10", [](SolverSettings& s) { s.pivot_threshold = 1e-10; }, V{},
       V{"pivoting.threshold = 0.0000000001 is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed "
         "block)"}},
      {"threshold NaN", [](SolverSettings& s) { s.pivot_threshold = std::nan(""); }, V{},
       V{"pivoting.threshold = NaN is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)"}},
      {"matching twice", [](SolverSettings& s) { s.matching = false, s.matching_negligible_diagonal = 1e-6; }, V{},
       V{"matching is ignored by the LDL^T path (an LU setting)"}},
      {"negligible NaN", [](SolverSettings& s) { s.matching_negligible_diagonal = std::nan(""); }, V{},
       V{"matching is ignored by the LDL^T path (an LU setting)"}},
      {"LU kernels", [](SolverSettings& s) { s.kernels.lu_panel_nb = 0, s.kernels.trsm_rows = 64; }, V{},
       V{"kernels.lu_panel_nb = 0 is ignored by the LDL^T path (an LU kernel knob)",
         "kernels.trsm_rows = 64 is ignored by the LDL^T path (an LU kernel knob)"}},
      {"unreported knob", [](SolverSettings& s) { s.nemin = 3, s.threads = Threads::Count(1); }, V{}, V{}},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that one change cannot leak into the texts of the next.
    SolverSettings s;
    c.change(s);
    EXPECT_EQ(s.ignored_on(true), c.lu) << c.what;
    EXPECT_EQ(s.ignored_on(false), c.ldlt) << c.what;
  }
}

TEST(Settings, KernelContextClamps) {
  SolverSettings s;
  s.pivot_threshold = 2.0;
  // The context holds the threshold in [0, 1]: 2.0 becomes 1.0 and -0.5 becomes 0.0.
  EXPECT_EQ(s.kernel().pivot_threshold, 1.0);
  s.pivot_threshold = -0.5;
  EXPECT_EQ(s.kernel().pivot_threshold, 0.0);
  s.pivot_threshold = std::nan("");
  // NaN passes through instead of being turned into a bound, so code that uses the context can
  // still meet it.
  EXPECT_TRUE(std::isnan(s.kernel().pivot_threshold));
  s.kernels.panel_nb = 3;
  s.kernels.lu_panel_nb = 0;
  s.kernels.cmod_tiles = 0;
  s.kernels.cmod_tile_min = 0;
  s.kernels.cmod_tile_max = 0;
  s.kernels.trsm_rows = 0;
  s.kernels.scalar_gate = 7;
  const auto k = s.kernel().kernels;
  // A width of 3 is raised to the floor of 8, not merely kept above zero.
  EXPECT_EQ(k.panel_nb, 8u);
  EXPECT_EQ(k.lu_panel_nb, 1u);
  // Not every knob is clamped: cmod_tiles keeps its zero and scalar_gate its 7. The zero is dealt
  // with later, inside cmod_tile.
  EXPECT_EQ(k.cmod_tiles, 0u);
  EXPECT_EQ(k.cmod_tile_min, 1u);
  EXPECT_EQ(k.cmod_tile_max, 1u);
  EXPECT_EQ(k.trsm_rows, 1u);
  EXPECT_EQ(k.scalar_gate, 7u);
  // 100 / 1 = 100 is then cut to 1, because cmod_tile_max was raised from 0 to 1 above.
  EXPECT_EQ(k.cmod_tile(100), 1u);  // zero tiles divide as one
}

TEST(Settings, KernelContextHoldsEveryWidthBetweenItsFloorAndTheWidest) {
  using W = std::uint64_t KernelSettings::*;
  struct Case {
    W width;
    std::uint64_t floor;
  };
  // The floors differ: panel_nb may not go below 8, and wide_panel_nb may stay 0, while the others
  // stop at 1.
  const Case cases[] = {{&KernelSettings::panel_nb, 8},       {&KernelSettings::wide_panel_nb, 0},
                        {&KernelSettings::lu_panel_nb, 1},    {&KernelSettings::schur_tile, 1},
                        {&KernelSettings::trailing_block, 1}, {&KernelSettings::complex_split_tile, 1},
                        {&KernelSettings::cmod_tile_min, 1},  {&KernelSettings::cmod_tile_max, 1},
                        {&KernelSettings::trsm_rows, 1}};
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : cases) {
    // Four inputs for each width: zero rises to the floor, the limit itself is kept, one above it
    // is cut back, and so is the largest 64-bit value.
    for (const auto& [given, taken] : {std::pair<std::uint64_t, std::uint64_t>{0, c.floor},
                                       {KernelSettings::MAX_WIDTH, KernelSettings::MAX_WIDTH},
                                       {KernelSettings::MAX_WIDTH + 1, KernelSettings::MAX_WIDTH},
                                       {kMost, KernelSettings::MAX_WIDTH}}) {
      SolverSettings s;
      // Only this width leaves its default, and it is held without regard to its neighbours:
      // cmod_tile_max = 0 becomes 1 even though cmod_tile_min is still 32.
      s.kernels.*c.width = given;
      EXPECT_EQ(s.kernel().kernels.*c.width, taken) << given;
      // The record itself keeps what was given.
      EXPECT_EQ(s.kernels.*c.width, given);
    }
  }
}

TEST(Settings, PanelWidthAndCmodTile) {
  KernelSettings k;
  // With 16 tiles and bounds of 32 and 256, 1000 / 16 rounds down to 62, 100 / 16 = 6 is raised to
  // 32, and 10000 / 16 = 625 is cut to 256.
  EXPECT_EQ(k.cmod_tile(1000), 62u);
  EXPECT_EQ(k.cmod_tile(100), 32u);
  EXPECT_EQ(k.cmod_tile(10000), 256u);
  EXPECT_EQ(k.panel_width(32, 511), 32u);
  // From 512 columns on, the wide width of 128 replaces 32. It only ever widens: the 200 asked for
  // on the next line is kept.
  EXPECT_EQ(k.panel_width(32, 512), 128u);
  EXPECT_EQ(k.panel_width(200, 1000), 200u);
  // With the bounds crossed the maximum wins: for n = 5000, 5000 / 16 = 312 is cut to 100, and for
  // n = 0 the minimum of 300 is cut to 100 as well. std::clamp would be undefined for such bounds.
  k.cmod_tile_min = 300;
  k.cmod_tile_max = 100;
  for (std::uint64_t n : {0u, 50u, 5000u, 100000u}) EXPECT_EQ(k.cmod_tile(n), 100u);
  k = KernelSettings{};
  k.cmod_tiles = 0;
  // Zero tiles count as one, so 100 / 1 = 100, which already lies between 32 and 256.
  EXPECT_EQ(k.cmod_tile(100), 100u);
}

TEST(Settings, CopiesShareTheInterruptAndOwnTheirLists) {
  SolverSettings s;
  s.interrupt = std::make_shared<std::atomic<bool>>(false);
  s.scaling = ScalingStrategy::External(tovik::Vec<double>{2.0, 3.0});
  s.order.given_ordering = std::make_shared<const tovik::Vec<std::size_t>>(tovik::Vec<std::size_t>{1, 0});
  SolverSettings c = s.clone();
  // Two owners, the record and its clone, hold one flag; this is what lets a store through either
  // of them stop both.
  EXPECT_EQ(s.interrupt.use_count(), 2);
  EXPECT_EQ(c.order.given_ordering.get(), s.order.given_ordering.get());
  // Grows the clone's list only; the source must still have its three candidates.
  c.order.race_candidates.push_back(OrderingMethod::MetisND);
  EXPECT_EQ(s.order.race_candidates.size(), 3u);
  // Different buffers show that the external scaling vector was copied, unlike the given ordering,
  // which both records point to.
  EXPECT_NE(c.scaling.external().data(), s.scaling.external().data());
  EXPECT_FALSE(c.is_interrupted());
  EXPECT_FALSE(c.kernel().interrupted());
  s.interrupt->store(true);
  EXPECT_TRUE(c.is_interrupted());
  EXPECT_TRUE(c.kernel().interrupted());
  // The context holds a plain pointer to the flag and no share in it, so a record owning the flag
  // has to outlive the context.
  EXPECT_EQ(c.kernel().interrupt, s.interrupt.get());
}

TEST(Settings, PinnedFixesTheCountButKeepsAmbient) {
  SolverSettings s;
  s.interrupt = std::make_shared<std::atomic<bool>>(false);
  // Both the default Auto(4) and an explicit Count(8) become Count(3); only Ambient is left as it
  // is.
  EXPECT_EQ(s.pinned(3).threads, Threads::Count(3));
  EXPECT_EQ(s.pinned(3).interrupt, s.interrupt);
  s.threads = Threads::Count(8);
  EXPECT_EQ(s.pinned(3).threads, Threads::Count(3));
  s.threads = Threads::Ambient();
  EXPECT_EQ(s.pinned(3).threads, Threads::Ambient());
  EXPECT_EQ(Threads::Auto(Threads::NO_CAP).payload(), std::numeric_limits<std::size_t>::max());
}

namespace {
// A check that counts its calls and says stop once `stop_from` calls were made.
std::atomic<int> g_checks{0};
int g_stop_from = 0;
// The count goes up before the comparison. With g_stop_from = 1 the first call gives 1 > 1, go on,
// and the second gives 2 > 1, stop.
bool counting_check() { return ++g_checks > g_stop_from; }
}  // namespace

// The caller's own check: only on the thread of its scope, not in its first
// milliseconds nor more often than its interval, sticky once it said stop
// (then on every thread), and gone with its scope.
TEST(Settings, CallerCheckRunsOnItsThreadAtItsIntervalAndSticks) {
  using tovik::settings::CallerCheck;
  using tovik::settings::CallerScope;
  // Sleeps 10 ms past the interval, so that the next stop() on the scope's thread is due to run
  // the check.
  const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(CallerCheck::CHECK_MS + 10)); };
  EXPECT_EQ(CallerCheck::current(), nullptr);
  g_checks = 0;
  g_stop_from = 1;
  {
    const CallerScope scope(counting_check);
    const CallerCheck* c = CallerCheck::current();
    // ASSERT rather than EXPECT, since c is dereferenced from here on. It may be used only while
    // the scope lives.
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->stop());  // within the first interval
    EXPECT_EQ(g_checks, 0);
    wait();
    // Starts as true so that the false expected below must come from the thread. The join comes
    // before the read, so the plain bool is not raced on.
    bool elsewhere = true;
    std::thread([&] { elsewhere = c->stop(); }).join();
    EXPECT_FALSE(elsewhere);
    // The interval had passed, yet the other thread made no call: being due is not enough, the
    // check also has to be asked on its own thread.
    EXPECT_EQ(g_checks, 0);
    EXPECT_FALSE(c->stop());  // the check's first call says go on
    EXPECT_FALSE(c->stop());  // and the next waits its interval
    EXPECT_EQ(g_checks, 1);
    EXPECT_FALSE(scope.fired());
    wait();
    EXPECT_TRUE(c->stop());
    EXPECT_EQ(g_checks, 2);
    EXPECT_TRUE(c->stop());  // sticky, without another call
    std::thread([&] { elsewhere = c->stop(); }).join();
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(g_checks, 2);
    EXPECT_TRUE(scope.fired());
    {
      // A scope inside another (a call nested in a call) has its own, and
      // no check at all when given none.
      const CallerScope inner(nullptr);
      // Even without a check the inner scope installs its own CallerCheck, not null, which hides
      // the outer one that has already fired.
      EXPECT_NE(CallerCheck::current(), c);
      wait();
      EXPECT_FALSE(CallerCheck::current()->stop());
    }
    // Leaving the inner scope puts the outer check back, so scopes have to end in the reverse
    // order of their start.
    EXPECT_EQ(CallerCheck::current(), c);
  }
  EXPECT_EQ(CallerCheck::current(), nullptr);
  EXPECT_EQ(g_checks, 2);
}

// A scope that watches the signal count hears a signal noted after it began
// at once, on every thread and for the rest of its life, without its check
// running; one that does not watch, or one begun after the signal, does not
// hear it. A kernel context hears through its caller.
TEST(Settings, CallerCheckHearsSignalsNotedWhileItWatches) {
  using tovik::settings::CallerCheck;
  using tovik::settings::CallerScope;
  g_checks = 0;
  // Far more calls than this test could make, so a stop seen below cannot come from
  // counting_check.
  g_stop_from = 1000;
  CallerCheck::note_signal();  // before every scope below
  const CallerScope watching(counting_check, true);
  const CallerCheck* c = CallerCheck::current();
  tovik::KernelContext ctx;
  ctx.caller = c;
  EXPECT_FALSE(c->heard());
  EXPECT_FALSE(watching.signalled());
  EXPECT_FALSE(ctx.interrupted());
  EXPECT_FALSE(ctx.heard());
  {
    // Begun before the signal but not watching, so it stays deaf to it. The outer scope hears the
    // same signal even though it was not the current one at that moment.
    const CallerScope deaf(counting_check);
    CallerCheck::note_signal();
    EXPECT_FALSE(CallerCheck::current()->heard());
    EXPECT_FALSE(CallerCheck::current()->stop());
  }
  EXPECT_TRUE(watching.signalled());
  EXPECT_TRUE(c->heard());
  EXPECT_TRUE(c->stop());
  EXPECT_TRUE(ctx.interrupted() && ctx.heard() && ctx.stop_now());
  bool elsewhere = false;
  std::thread([&] { elsewhere = c->heard() && c->stop() && ctx.interrupted(); }).join();
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(g_checks, 0);
  // fired() stays false after a heard signal, so it tells a stop by the check apart from a stop by
  // a signal, which signalled() reports.
  EXPECT_FALSE(watching.fired());
  {
    const CallerScope later(nullptr, true);
    EXPECT_FALSE(CallerCheck::current()->heard());
  }
  // A scope told that its caller heard a signal before the work began.
  CallerScope fired(nullptr);
  EXPECT_FALSE(CallerCheck::current()->heard());
  // Makes the scope stop with neither a check nor a watched signal behind it.
  fired.fire();
  EXPECT_TRUE(CallerCheck::current()->heard() && CallerCheck::current()->stop());
}

// A signal a check already delivered (a call nested in this one raised it
// and had it caught) is not heard again; a later one is. Under Wake a
// signal is heard on no thread by itself: the caller's thread runs its check
// at once, not at its interval, and the check alone decides.
TEST(Settings, CallerCheckSkipsDeliveredSignalsAndWakesItsCheck) {
  using tovik::settings::CallerCheck;
  using tovik::settings::CallerScope;
  g_checks = 0;
  g_stop_from = 1;
  {
    const CallerScope watching(counting_check, true);
    const CallerCheck* c = CallerCheck::current();
    CallerCheck::note_signal();
    EXPECT_TRUE(watching.signalled());
    // Marks every signal counted so far as delivered. The scope's signalled(), true a moment ago,
    // turns false again, so it follows the counts and is not latched.
    CallerCheck::note_delivered(CallerCheck::signal_count().load());
    EXPECT_FALSE(watching.signalled());
    EXPECT_FALSE(c->heard());
    EXPECT_FALSE(c->stop());  // within the first interval: no check either
    CallerCheck::note_signal();
    EXPECT_TRUE(watching.signalled() && c->heard());
    EXPECT_EQ(g_checks, 0);
  }
  {
    // Carries on with the counters of the block above, which made no call: g_checks is still 0, so
    // the check's second call will be the one that says stop. The signals noted before this scope
    // do not wake it.
    const CallerScope woken(counting_check, CallerCheck::Signals::Wake);
    const CallerCheck* c = CallerCheck::current();
    EXPECT_FALSE(c->heard());
    EXPECT_EQ(g_checks, 0);
    CallerCheck::note_signal();
    bool elsewhere = true;
    // A pending signal neither stops another thread nor makes it run the check; it stays pending
    // for the caller's thread.
    std::thread([&] { elsewhere = c->heard() || c->stop(); }).join();
    EXPECT_FALSE(elsewhere);
    // Under Wake a pending signal does not show in signalled(), unlike in a scope that merely
    // watches.
    EXPECT_FALSE(woken.signalled());
    EXPECT_FALSE(c->heard());  // the check's first call, at once, says go on
    EXPECT_EQ(g_checks, 1);
    EXPECT_FALSE(c->heard());  // that signal went to the check: not again
    EXPECT_EQ(g_checks, 1);
    CallerCheck::note_signal();
    EXPECT_TRUE(c->heard());  // the next one: the check says stop
    EXPECT_EQ(g_checks, 2);
    // Now that the check has said stop, the answer is sticky and reaches other threads too,
    // through heard() as well as stop().
    std::thread([&] { elsewhere = c->heard() && c->stop(); }).join();
    EXPECT_TRUE(elsewhere && woken.fired());
  }
}
