/*
 * Checks that a trap keeps the first exception its guarded calls throw, and that a stage runs its
 * items once each and releases the workers waiting on it. The pool tests share one stage and one
 * trap among all workers; each worker calls run, then wait, before it may rely on what the items
 * wrote. Assertions on the results come after the pool's execute call, and the stage tests run
 * inside a time limit because a broken wait would block.
 */
#include "parallel/stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_pools.hpp"

namespace par = tovik::parallel;

using tovik::parallel::testing::make_pool;
using tovik::parallel::testing::within_timeout;

namespace {

struct StageCase {
  std::size_t items, parts, threads;
};

class StageRuns : public ::testing::TestWithParam<StageCase> {};

}  // namespace

TEST(Trap, KeepsTheFirstExceptionAndRunsTheRest) {
  par::Trap trap;
  EXPECT_FALSE(trap.hit());
  EXPECT_NO_THROW(trap.rethrow());
  int ran = 0;
  trap.guard([&] { ++ran; });
  EXPECT_FALSE(trap.hit());
  trap.guard([&] { throw std::runtime_error("first"); });
  // The second exception has an unrelated type, so if it replaced the first, the handler below
  // would not catch it and the test would fail.
  trap.guard([&] { throw std::logic_error("second"); });
  trap.guard([&] { ++ran; });
  EXPECT_TRUE(trap.hit());
  EXPECT_EQ(ran, 2);
  try {
    trap.rethrow();
    FAIL() << "no exception raised again";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "first");
  }
}

// Every item runs exactly once, whatever the parts and the workers; a worker
// that waits on the stage sees every item's writes.
TEST_P(StageRuns, EveryItemOnceAndVisibleAfterWait) {
  const StageCase c = GetParam();
  auto pool = make_pool(c.threads);
  within_timeout([&] {
    par::Stage first(c.items, c.parts), second(c.items);
    EXPECT_EQ(first.count(), c.items);
    std::vector<std::atomic<int>> hits(c.items);
    std::vector<int> plain(c.items, 0);  // written in the first stage, read in the second
    std::atomic<bool> stale{false};
    par::Trap trap;
    pool->execute([&] {
      par::for_each(par::threads(), 1, [&](std::size_t) {
        first.run(trap, [&](std::size_t i) {
          hits[i].fetch_add(1);
          // The element is a plain int, so only the wait between the stages orders this write
          // before the second stage's read. Adding 1 keeps item 0 distinct from the initial 0.
          plain[i] = static_cast<int>(i) + 1;
        });
        first.wait();
        second.run(trap, [&](std::size_t i) {
          if (plain[i] != static_cast<int>(i) + 1) stale.store(true);
        });
        second.wait();
      });
    });
    EXPECT_FALSE(trap.hit());
    EXPECT_FALSE(stale.load());
    for (std::size_t i = 0; i < c.items; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  });
}

// The cases cover no items at all, more parts than items (1 in 8, 5 in 16), a single worker, and
// uneven splits such as 7 in 3.
INSTANTIATE_TEST_SUITE_P(Stage, StageRuns,
                         ::testing::Values(StageCase{0, 1, 4}, StageCase{1, 8, 4}, StageCase{7, 3, 1},
                                           StageCase{100, 1, 8}, StageCase{100, 8, 8}, StageCase{1000, 3, 2},
                                           StageCase{5, 16, 8}));

// An item that throws does not stop the stage: the other items run, the
// waiting workers finish, and the first exception is raised again after.
TEST(Stage, ThrowingItemLetsTheOthersFinish) {
  auto pool = make_pool(4);
  within_timeout([&] {
    par::Stage stage(64, 4);
    par::Trap trap;
    std::atomic<int> ran{0};
    pool->execute([&] {
      par::for_each(par::threads(), 1, [&](std::size_t) {
        stage.run(trap, [&](std::size_t i) {
          ran.fetch_add(1);
          // Items 5, 21, 37 and 53 throw, each after being counted, so the total is still 64.
          // Which of them is trapped first depends on scheduling, hence only the type is checked
          // later.
          if (i % 16 == 5) throw std::runtime_error("item " + std::to_string(i));
        });
        stage.wait();
      });
    });
    EXPECT_EQ(ran.load(), 64);
    EXPECT_TRUE(trap.hit());
    EXPECT_THROW(trap.rethrow(), std::runtime_error);
  });
}

// A single worker finishes every stage alone: waiting never needs another.
TEST(Stage, OneWorkerRunsEveryStage) {
  within_timeout([&] {
    par::Stage a(10, 4), b(3);
    par::Trap trap;
    std::vector<std::size_t> order;
    a.run(trap, [&](std::size_t i) { order.push_back(i); });
    a.wait();
    // The offset of 100 tells the second stage's items from the first's 0 to 9, so finding 100 at
    // position 10 shows that the first stage had ended.
    b.run(trap, [&](std::size_t i) { order.push_back(100 + i); });
    b.wait();
    ASSERT_EQ(order.size(), 13u);
    // Only the first stage's ten entries are sorted, as their order across its 4 parts is not part
    // of the check.
    std::vector<std::size_t> sorted(order.begin(), order.begin() + 10);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_EQ(order[10], 100u);
    EXPECT_EQ(order[12], 102u);
  });
}
