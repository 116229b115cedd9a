/*
 * Checks the supernodal analysis from pattern to result: small lower-triangle patterns go through
 * analyze_with, and the tests read back the levels, decisions, heap size, thread advice and
 * errors. Valid patterns pass through one helper that unwraps the result, while malformed ones
 * call analyze_with directly and expect a refusal. The left-looking schedule is built on the first
 * request and then kept, so the tests of memory and timing depend on when it is first asked for.
 * The timing test also replaces the process-wide log sink and level and must put both back.
 */
#include "numeric/supernodal/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging.hpp"
#include "symbolic/brute_force.hpp"

namespace tovik {
namespace {

using numeric::supernodal::SupernodalAnalysis;
using V = std::vector<std::size_t>;

// Lower-triangle pattern given column by column.
struct Lower {
  // Starts with the leading zero, so n columns give n + 1 offsets and an empty pattern still holds
  // the single 0 that analyze_with requires.
  V col_ptr{0};
  V row_idx;
  std::size_t n = 0;
  explicit Lower(const std::vector<V>& cols) : n(cols.size()) {
    for (const auto& c : cols) {
      row_idx.insert(row_idx.end(), c.begin(), c.end());
      col_ptr.push_back(row_idx.size());
    }
  }
};

SupernodalAnalysis analyze(const Lower& l, const SolverSettings& s = {}) {
  auto a = numeric::supernodal::analyze_with(l.n, l.col_ptr, l.row_idx, s);
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(a) << a.error().to_string();
  return std::move(*a);
}

Lower diagonal(std::size_t n) {
  std::vector<V> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j] = {j};
  return Lower(cols);
}

Lower full(std::size_t n) {
  std::vector<V> cols(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) cols[j].push_back(i);
  return Lower(cols);
}

TEST(SupernodalAnalysis, EmptyMatrix) {
  Lower e(std::vector<V>{});
  auto a = analyze(e);
  // An empty matrix has no inner analysis, so code that reads inner must test it first; the
  // accessors below must cope without it.
  EXPECT_FALSE(a.inner);
  EXPECT_EQ(a.heap_bytes(), 0u);
  EXPECT_EQ(a.ll_schedule(), nullptr);
  auto d = a.decisions(OrderingMethod::Amd);
  EXPECT_EQ(d.ordering_requested, "Amd");
  EXPECT_EQ(d.ordering_used, "Amd");
  EXPECT_EQ(d.amalgamation, "");
  // The terms are unsigned counts, so a zero sum stands for all three being zero.
  EXPECT_EQ(d.n_supernodes + d.max_front + d.tree_levels, 0u);
  // Requests of 0, 1 and 5 must give 1, 1 and 2: at least one thread, and at most two when there
  // is no work.
  for (std::size_t req : {0, 1, 5})
    EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(a, req),
              std::min<std::size_t>(std::max<std::size_t>(req, 1), 2));
}

TEST(SupernodalAnalysis, LevelsDecisionsAndSchedule) {
  auto grid = testing::grid2d(20);
  std::vector<V> cols(grid.n);
  // Keeps only the entries on or below the diagonal, the form that analyze_with takes.
  for (std::size_t j = 0; j < grid.n; ++j)
    for (std::size_t q = grid.col_ptr[j]; q < grid.col_ptr[j + 1]; ++q)
      if (grid.row_idx[q] >= j) cols[j].push_back(grid.row_idx[q]);
  Lower l(cols);
  auto a = analyze(l);
  ASSERT_TRUE(a.inner);
  EXPECT_EQ(a.nnz, l.row_idx.size());
  const auto& sn = a.inner->symbolic.supernodes;
  // Every supernode sits one level above its highest child.
  std::vector<std::size_t> level_of(sn.size(), ~std::size_t(0));
  // Levels are turned into a lookup per supernode. One missing from every level keeps the largest
  // value and fails the comparison below.
  for (std::size_t h = 0; h < a.inner->levels.size(); ++h)
    for (std::size_t k : a.inner->levels[h]) level_of[k] = h;
  for (std::size_t k = 0; k < sn.size(); ++k) {
    std::size_t expect = 0;
    // Children on levels 0 and 2 put their parent on level 3; a supernode without children stays
    // on level 0.
    for (std::size_t c : sn[k].children) expect = std::max(expect, level_of[c] + 1);
    EXPECT_EQ(level_of[k], expect);
  }
  auto d = a.decisions(OrderingMethod::Auto);
  EXPECT_EQ(d.ordering_requested, "Auto");
  // A request for Auto must be reported as the concrete method that was chosen.
  EXPECT_NE(d.ordering_used, "Auto");
  EXPECT_TRUE(d.amalgamation == "Adjacency" || d.amalgamation == "Renumber");
  EXPECT_EQ(d.n_supernodes, sn.size());
  EXPECT_EQ(d.tree_levels, a.inner->levels.size());

  // Must be read before the first ll_schedule() call, because building the schedule adds to the
  // heap size.
  const std::size_t before = a.heap_bytes();
  const auto* sched = a.ll_schedule();
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(sched, a.ll_schedule());
  // Counts capacity, not size, since that is what the vectors hold: 8 bytes an entry for the first
  // four arrays and 4 bytes for the others.
  const std::size_t grown = 8 * (sched->structure_ptr.capacity() + sched->update_ptr.capacity() +
                                 sched->parent.capacity() + sched->leaves.capacity()) +
                            4 * (sched->structure_rows.capacity() + sched->updaters.capacity() +
                                 sched->update_first.capacity() + sched->update_end.capacity());
  EXPECT_EQ(a.heap_bytes(), before + grown);
  // The schedule respects dependencies: updaters precede their target.
  for (std::size_t t = 0; t < sched->nsuper(); ++t)
    for (auto d2 : sched->updaters_of(t)) EXPECT_LT(d2, t);
}

// Collects debug messages from any thread.
class Capture final : public logging::LogSink {
 public:
  // The sink is handed over to the logger, so the lines and their mutex are shared with the test,
  // which reads them from outside.
  explicit Capture(std::shared_ptr<std::vector<std::string>> out, std::shared_ptr<std::mutex> lock)
      : out_(std::move(out)), lock_(std::move(lock)) {}
  void emit(LogLevel, std::string_view message) override {
    std::lock_guard g(*lock_);
    out_->emplace_back(message);
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
  std::shared_ptr<std::mutex> lock_;
};

// The labels of the analysis phases at debug level, each "{label}: {ms:.1} ms";
// nothing at info level.
TEST(SupernodalAnalysis, PhaseTimerLabels) {
  auto grid = testing::grid2d(12);
  std::vector<V> cols(grid.n);
  for (std::size_t j = 0; j < grid.n; ++j)
    for (std::size_t q = grid.col_ptr[j]; q < grid.col_ptr[j + 1]; ++q)
      if (grid.row_idx[q] >= j) cols[j].push_back(grid.row_idx[q]);
  Lower l(cols);

  const LogLevel saved = logging::level();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lock = std::make_shared<std::mutex>();
  logging::set_sink(std::make_unique<Capture>(lines, lock));
  auto labels = [&] {
    std::lock_guard g(*lock);
    std::vector<std::string> out;
    // Requires exactly one decimal; the greedy group lets a label contain colons itself, as in
    // "analysis: finish".
    static const std::regex timed("^(.*): [0-9]+\\.[0-9] ms$");
    for (const auto& line : *lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, timed)) << line;
      out.push_back(m[1]);
    }
    // Messages may arrive from several threads in any order. Sorting makes them comparable and
    // keeps duplicates, so a phase timed twice would show.
    std::sort(out.begin(), out.end());
    // Each call empties the list, so the next one sees only what was logged since.
    lines->clear();
    return out;
  };
  using S = std::vector<std::string>;

  logging::set_level(LogLevel::Debug);
  {
    auto a = analyze(l);
    ASSERT_NE(a.ll_schedule(), nullptr);
    a.ll_schedule();  // built once, timed once
  }
  EXPECT_EQ(labels(),
            (S{"analysis: finish", "analysis: ordering Amd seed 1", "analysis: ordering Amf seed 1",
               "analysis: ordering Rcm seed 1", "analysis: prefix tail Amd (etree, column counts)",
               "analysis: prefix tail Amf (etree, column counts)", "analysis: prefix tail Rcm (etree, column counts)",
               "analysis: schedule", "analysis: symbolic Auto", "analysis: symmetric pattern"}));
  // A requested method runs once and its finish is not timed.
  SolverSettings amf;
  amf.order.ordering = OrderingMethod::Amf;
  amf.order.nd_seed = 7;
  // No schedule is requested here, hence no "analysis: schedule" line below.
  analyze(l, amf);
  EXPECT_EQ(labels(), (S{"analysis: ordering Amf seed 7", "analysis: prefix tail Amf (etree, column counts)",
                         "analysis: symbolic Amf", "analysis: symmetric pattern"}));

  logging::set_level(LogLevel::Info);
  analyze(l).ll_schedule();
  EXPECT_TRUE(labels().empty());

  logging::reset_sink();
  // The level is global to the process, so later tests would otherwise run with the one set here.
  logging::set_level(saved);
}

TEST(SupernodalAnalysis, ThreadRecommendation) {
  auto diag = analyze(diagonal(200));
  // The advice depends on the matrix as well as the request: with 16 requested, 200 diagonal
  // columns get 4 threads and 100 get 2.
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(diag, 16), 4u);
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(diag, 0), 1u);
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(analyze(diagonal(100)), 16), 2u);
  auto f512 = analyze(full(512));
  // With a single supernode there is no tree to share out, so the advice of 4 must come from the
  // work inside the front.
  ASSERT_EQ(f512.inner->symbolic.supernodes.size(), 1u);
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(f512, 16), 4u);
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(analyze(full(700)), 16), 16u);
  // The request remains an upper limit: the same matrix would take 16.
  EXPECT_EQ(numeric::supernodal::recommend_threads_for_sym(analyze(full(700)), 3), 3u);
}

TEST(SupernodalAnalysis, WorkerStacks) {
  const std::size_t mib16 = std::size_t(16) << 20, gib8 = std::size_t(8) << 30;
  struct Case {
    // The stack grows by 32768 bytes a column between two limits: 512 columns give exactly 16 MiB,
    // 513 the first size above it, and 262144 reach 8 GiB. The largest n would overflow a plain
    // product and must still give the upper limit.
    std::size_t n, bytes;
  } cases[] = {{1, mib16}, {512, mib16}, {513, 513 * 32768}, {262144, gib8}, {~std::size_t(0), gib8}};
  for (auto c : cases) EXPECT_EQ(numeric::supernodal::analysis_stack_bytes(c.n), c.bytes) << c.n;
}

TEST(SupernodalAnalysis, MalformedInputIsAnError) {
  // Row 5 lies outside an order of 2.
  V cp{0, 1, 2}, bad_rows{0, 5};
  auto a = numeric::supernodal::analyze_with(2, cp, bad_rows, SolverSettings{});
  EXPECT_FALSE(a);
  // Order 2 needs three offsets, not two.
  V short_ptr{0, 1};
  V rows{0, 1};
  EXPECT_FALSE(numeric::supernodal::analyze_with(2, short_ptr, rows, SolverSettings{}));
}

TEST(SupernodalAnalysis, EmptyOrderTakesOnlyTheOneZeroOffset) {
  V none, zero{0}, one{1}, three{3}, two_zeros{0, 0}, row{0};
  EXPECT_TRUE(numeric::supernodal::analyze_with(0, zero, none, SolverSettings{}));
  for (const V* cp : {&none, &one, &three, &two_zeros})
    EXPECT_FALSE(numeric::supernodal::analyze_with(0, *cp, none, SolverSettings{})) << cp->size();
  // The offsets are right, but they end at 0 while one row index is present.
  EXPECT_FALSE(numeric::supernodal::analyze_with(0, zero, row, SolverSettings{}));
}

TEST(SupernodalAnalysis, OrderBeyondThirtyTwoBitsIsAnError) {
  // Refused before the arrays are looked at, so no 2^32-entry input is needed.
  V none;
  // 2^32 is the first order past the limit of 4294967295.
  for (std::size_t n : {std::size_t(1) << 32, ~std::size_t(0)}) {
    auto a = numeric::supernodal::analyze_with(n, none, none, SolverSettings{});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), TovikError::Kind::InvalidInput);
    EXPECT_NE(a.error().to_string().find("exceeds the largest supported order 4294967295"), std::string::npos);
  }
}

TEST(SupernodalAnalysis, RequestedMethodRunsAlone) {
  auto l = full(30);
  for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm, OrderingMethod::MetisND}) {
    SolverSettings s;
    s.order.ordering = m;
    auto a = analyze(l, s);
    EXPECT_EQ(a.decisions(m).ordering_used, std::string(to_string(m)));
    // A full lower triangle has no room for fill, so every ordering must give 30 * 31 / 2 = 465
    // entries, diagonal included.
    EXPECT_EQ(a.inner->symbolic.factor_nnz, 30u * 31 / 2);
  }
}

}  // namespace
}  // namespace tovik
