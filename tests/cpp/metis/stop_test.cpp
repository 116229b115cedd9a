#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metis/helpers.hpp"

using namespace tovik_metis;
using nd_test::OwnedPattern;

namespace {

struct Case {
  const char* name;
  OwnedPattern pattern;
  bool weighted;
};

// Leaves only, a few levels of dissection, a 3-D grid, vertex weights.
std::vector<Case> cases() {
  return {{"grid2_10", nd_test::grid(2, 10), false},
          {"grid2_45", nd_test::grid(2, 45), false},
          {"grid3_12", nd_test::grid(3, 12), false},
          {"grid2_30_weighted", nd_test::grid(2, 30), true}};
}

Result<Vec<std::int32_t>> order(const Case& c, const NdOptions& o) {
  if (!c.weighted) return metis_order_full(c.pattern.view(), o);
  std::vector<std::int32_t> w(static_cast<std::size_t>(c.pattern.n));
  for (std::size_t v = 0; v < w.size(); ++v) w[v] = 1 + static_cast<std::int32_t>(v % 3);
  return metis_order_weighted(c.pattern.view(), w, o);
}

// Either flag: the user's stop, or the cancel of a caller that started the
// ordering on speculation.
const std::atomic<bool>*& flag(NdOptions& o, bool cancel) { return cancel ? o.cancel : o.stop; }

class NdStop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NdStop, SetBeforeTheCallStops) {
  const std::atomic<bool> stop{true};
  for (bool cancel : {false, true}) {
    NdOptions o;
    flag(o, cancel) = &stop;
    auto r = order(cases()[GetParam()], o);
    ASSERT_FALSE(r) << cancel;
    EXPECT_EQ(r.error(), OrderingError::stopped());
  }
}

TEST_P(NdStop, NeverSetChangesNothing) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{false}, cancel{false};
  NdOptions watched;
  watched.stop = &stop;
  watched.cancel = &cancel;
  for (std::uint64_t seed : {1, 5}) {
    NdOptions plain;
    plain.seed = watched.seed = seed;
    auto a = order(c, plain), b = order(c, watched);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << "seed " << seed;
  }
}

// A flag set while the dissection runs (in coarsening, trials, refinement or
// the recursion, wherever the moment falls) ends it Stopped, or too late to
// matter: then with the ordering it gives unwatched. Never another one.
TEST(NdStopWhileRunning, GivesStoppedOrTheSameOrdering) {
  const OwnedPattern p = nd_test::grid(2, 110);
  for (bool cancel : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    auto plain = metis_order_full(p.view(), NdOptions{});
    const auto full = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(plain);
    int stopped = 0;
    for (int k = 0; k < 12; ++k) {
      std::atomic<bool> flag_set{false};
      NdOptions o;
      flag(o, cancel) = &flag_set;
      std::thread setter([&] {
        std::this_thread::sleep_for(full * k / 10);
        flag_set.store(true);
      });
      auto r = metis_order_full(p.view(), o);
      setter.join();
      if (r) {
        EXPECT_EQ(*r, *plain) << "cancel " << cancel << " at " << k;
      } else {
        EXPECT_EQ(r.error(), OrderingError::stopped());
        ++stopped;
      }
    }
    EXPECT_GT(stopped, 0) << cancel;
  }
}

// A caller's check that says stop from its `after`-th call on, counting its
// calls across the threads the dissection runs on.
struct Counter {
  std::atomic<int> calls{0};
  int after = 1 << 30;
  tovik_ordering_core::StopCheck check() {
    return {[](const void* p) {
              auto* k = const_cast<Counter*>(static_cast<const Counter*>(p));
              return k->calls.fetch_add(1) + 1 >= k->after;
            },
            this};
  }
};

// The caller's check beside the flags: one that never says stop changes
// nothing, one that says stop at once ends the dissection Stopped.
TEST_P(NdStop, CallersCheckStopsOrChangesNothing) {
  const Case c = cases()[GetParam()];
  Counter never;
  NdOptions watched;
  watched.check = never.check();
  auto a = order(c, NdOptions{}), b = order(c, watched);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(never.calls.load(), 0);
  Counter first;
  first.after = 1;
  NdOptions stopping;
  stopping.check = first.check();
  auto r = order(c, stopping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OrderingError::stopped());
}

// Called all along the dissection: a check that says stop halfway through
// its calls ends it Stopped.
TEST(NdStopWhileRunning, CallersCheckHalfwayStops) {
  const OwnedPattern p = nd_test::grid(2, 110);
  Counter never;
  NdOptions counted;
  counted.check = never.check();
  ASSERT_TRUE(metis_order_full(p.view(), counted));
  ASSERT_GT(never.calls.load(), 20);
  Counter halfway;
  halfway.after = never.calls.load() / 2;
  NdOptions o;
  o.check = halfway.check();
  auto r = metis_order_full(p.view(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OrderingError::stopped());
}

INSTANTIATE_TEST_SUITE_P(Patterns, NdStop, ::testing::Range<std::size_t>(0, 4),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

}  // namespace
