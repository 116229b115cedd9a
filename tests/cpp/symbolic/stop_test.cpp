#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "brute_force.hpp"
#include "parallel/pool.hpp"
#include "symbolic/analyze.hpp"
#include "symbolic/race.hpp"

namespace tovik {
namespace {

using V = std::vector<std::size_t>;

template <class C>
V vec(const C& c) {
  return V(c.begin(), c.end());
}

// Settings whose race also runs nested dissection (eagerly, as an ensemble),
// so every kind of work a race starts meets the flag.
SolverSettings all_in() {
  SolverSettings s;
  s.order.race_nd_min_n = 0;
  s.order.race_nd_min_work = 0;
  s.order.race_eager_nd_min_nnz = 0;
  s.order.nd_ensemble = true;
  s.order.race_ensemble_min_flops = 0;
  return s;
}

struct Case {
  const char* name;
  sparse::CscPattern pattern;  // the lower triangle, as the analysis takes it
};

sparse::CscPattern lower(const sparse::CscPattern& p) {
  std::vector<std::vector<std::size_t>> cols(p.n);
  for (std::size_t j = 0; j < p.n; ++j)
    for (std::size_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q)
      if (p.row_idx[q] >= j) cols[j].push_back(p.row_idx[q]);
  return testing::from_columns(cols);
}

std::vector<Case> cases() {
  return {{"grid_8", lower(testing::grid2d(8))},
          {"grid_30", lower(testing::grid2d(30))},
          {"random_400", lower(testing::random_symmetric(400, 0.015, 11))}};
}

void expect_same(const symbolic::SymbolicFactorization& a, const symbolic::SymbolicFactorization& b) {
  EXPECT_EQ(vec(a.perm), vec(b.perm));
  EXPECT_EQ(vec(a.iperm), vec(b.iperm));
  EXPECT_EQ(a.ordering, b.ordering);
  EXPECT_EQ(a.factor_nnz, b.factor_nnz);
  EXPECT_EQ(a.amalgamation, b.amalgamation);
  EXPECT_EQ(vec(a.pattern.col_ptr), vec(b.pattern.col_ptr));
  EXPECT_EQ(vec(a.pattern.row_idx), vec(b.pattern.row_idx));
  ASSERT_EQ(a.supernodes.size(), b.supernodes.size());
  for (std::size_t k = 0; k < a.supernodes.size(); ++k) {
    EXPECT_EQ(a.supernodes[k].first_col, b.supernodes[k].first_col);
    EXPECT_EQ(a.supernodes[k].ncols, b.supernodes[k].ncols);
    EXPECT_EQ(a.supernodes[k].nrows, b.supernodes[k].nrows);
    EXPECT_EQ(vec(a.supernodes[k].children), vec(b.supernodes[k].children));
  }
}

class AnalysisStop : public ::testing::TestWithParam<std::size_t> {};

// The race and every single method give up once the flag is set, on one
// worker and on several, and say so as an interruption.
TEST_P(AnalysisStop, SetBeforeTheCallStops) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{true};
  for (OrderingMethod m :
       {OrderingMethod::Auto, OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm, OrderingMethod::MetisND}) {
    SolverSettings s = all_in();
    s.order.ordering = m;
    s.order.stop = &stop;
    for (std::size_t threads : {1, 4}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      auto r =
          (*pool)->execute([&] { return symbolic::analyze(c.pattern.n, c.pattern.col_ptr, c.pattern.row_idx, s); });
      ASSERT_FALSE(r) << to_string(m) << " threads " << threads;
      EXPECT_EQ(r.error().kind(), TovikError::Kind::Interrupted) << to_string(m) << ": " << r.error().to_string();
    }
  }
}

// A flag that stays clear changes nothing, on any worker count.
TEST_P(AnalysisStop, NeverSetChangesNothing) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{false};
  for (OrderingMethod m : {OrderingMethod::Auto, OrderingMethod::MetisND}) {
    SolverSettings plain = all_in();
    plain.order.ordering = m;
    SolverSettings watched = plain;
    watched.order.stop = &stop;
    auto reference = symbolic::analyze(c.pattern.n, c.pattern.col_ptr, c.pattern.row_idx, plain);
    ASSERT_TRUE(reference) << reference.error().to_string();
    for (std::size_t threads : {1, 3}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      auto r = (*pool)->execute(
          [&] { return symbolic::analyze(c.pattern.n, c.pattern.col_ptr, c.pattern.row_idx, watched); });
      ASSERT_TRUE(r) << r.error().to_string();
      SCOPED_TRACE(std::string(to_string(m)) + " threads " + std::to_string(threads));
      expect_same(*r, *reference);
    }
  }
}

// The caller's interrupt flag, and a signal its scope hears, stop the race
// and every method as the stop flag does, on one worker and on several
// (the workers hear the caller's scope through the tasks).
TEST_P(AnalysisStop, InterruptFlagAndHeardSignalStop) {
  const Case c = cases()[GetParam()];
  for (OrderingMethod m :
       {OrderingMethod::Auto, OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm, OrderingMethod::MetisND}) {
    for (bool by_flag : {true, false}) {
      SolverSettings s = all_in();
      s.order.ordering = m;
      if (by_flag) s.interrupt = std::make_shared<std::atomic<bool>>(true);
      for (std::size_t threads : {1, 4}) {
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool);
        const settings::CallerScope scope(nullptr, true);
        if (!by_flag) settings::CallerCheck::note_signal();
        auto r =
            (*pool)->execute([&] { return symbolic::analyze(c.pattern.n, c.pattern.col_ptr, c.pattern.row_idx, s); });
        ASSERT_FALSE(r) << to_string(m) << " threads " << threads << " flag " << by_flag;
        EXPECT_EQ(r.error().kind(), TovikError::Kind::Interrupted) << to_string(m) << ": " << r.error().to_string();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, AnalysisStop, ::testing::Range<std::size_t>(0, 3),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

}  // namespace
}  // namespace tovik
