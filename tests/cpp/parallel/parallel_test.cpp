/*
 * Exercises the parallel loops, maps, joins, scopes, sorts and pools by comparing their results
 * with sequential values or exact counts. Tests that care about the thread count build a pool and
 * call the primitive inside its execute, which returns once the work is finished; others call from
 * outside every pool. Counters shared by workers are atomic, while plain vectors are written at
 * separate positions or by one thread. Several tests throw from a task and check which failure
 * reaches the caller and what still ran before it did.
 */
#include "parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <functional>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "symbolic/once_cell.hpp"
#include "test_pools.hpp"

using namespace tovik;
namespace par = tovik::parallel;

using par::testing::make_pool;
using par::testing::within_timeout;

namespace {

// Runs f inside a fresh pool of each size and returns the results.
template <class F>
auto on_pools(F f) {
  // f runs once per pool size, four times in all, so it must be repeatable and leave its captured
  // inputs unchanged. Callers compare the entries with one another to show that the thread count
  // has no influence.
  std::vector<decltype(f())> out;
  for (std::size_t n : {1, 2, 3, 8}) {
    auto pool = make_pool(n);
    out.push_back(pool->execute(f));
  }
  return out;
}

// Carries the failing position, so a test can tell which of several failures reached the caller.
struct PosError : std::runtime_error {
  std::size_t pos;
  explicit PosError(std::size_t p) : std::runtime_error("pos " + std::to_string(p)), pos(p) {}
};

}  // namespace

TEST(Parallel, ThreadsReportsPoolSize) {
  // Outside every pool the count must still be at least one, so that callers may divide work by
  // it.
  EXPECT_GE(par::threads(), 1u);
  for (std::size_t n : {1, 3, 8}) {
    auto pool = make_pool(n);
    EXPECT_EQ(pool->execute([] { return par::threads(); }), n);
  }
}

TEST(Parallel, ForEachVisitsEveryIndexOnce) {
  struct Case {
    std::size_t n, min_len;
  };
  // Lengths 7 and 8 with minimum 4 lie on either side of 2 * 4, the shortest loop that can be cut
  // in two. An empty loop and a minimum of zero must be accepted too.
  for (Case c : {Case{0, 1}, Case{1, 0}, Case{7, 4}, Case{8, 4}, Case{1000, 0}, Case{1000, 7}, Case{100000, 64}}) {
    for (std::size_t t : {1, 2, 8}) {
      auto pool = make_pool(t);
      // Atomic counters make a position visited twice by different threads show up as 2 instead of
      // being lost in a race.
      std::vector<std::atomic<int>> hits(c.n);
      pool->execute([&] { par::for_each(c.n, c.min_len, [&](std::size_t i) { hits[i]++; }); });
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << c.n << " " << i;
    }
  }
}

TEST(Parallel, ShortLoopRunsOnCallerInOrder) {
  auto pool = make_pool(4);
  pool->execute([] {
    auto me = std::this_thread::get_id();
    std::vector<std::size_t> order;
    // Nine positions cannot make two pieces of five, so the loop stays on the caller and may push
    // to a plain vector.
    par::for_each(9, 5, [&](std::size_t i) {  // 9 < 2 * 5
      EXPECT_EQ(std::this_thread::get_id(), me);
      order.push_back(i);
    });
    std::vector<std::size_t> want(9);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
  });
}

TEST(Parallel, PiecesNeverShorterThanMinimum) {
  // Pieces are contiguous and ascending: a position whose predecessor is not
  // in its piece starts a piece; every piece must hold >= m positions.
  auto pool = make_pool(8);
  const std::size_t n = 1000, m = 37;
  std::vector<std::size_t> piece_of(n);
  std::atomic<std::size_t> next{0};
  // Each worker has its own copy of both variables, and the lambda uses the copy of whichever
  // thread runs it. SIZE_MAX means that the thread has not handled a position yet.
  thread_local std::size_t last = SIZE_MAX, id = 0;
  pool->execute([&] {
    par::for_each(n, m, [&](std::size_t i) {
      // A worker that last handled 99 keeps its id for 100 but draws a new one for 500.
      if (last == SIZE_MAX || last + 1 != i) id = next++;
      last = i;
      piece_of[i] = id;
    });
  });
  std::size_t run = 1;
  // Runs one step past the last position so that the final run is closed and checked as well.
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && piece_of[i] == piece_of[i - 1]) {
      ++run;
    } else {
      EXPECT_GE(run, m);
      run = 1;
    }
  }
}

// Floating-point addition depends on grouping. Each chunk sums its own elements in order and the
// partial sums are added by chunk index on one thread, so the rounding cannot depend on the number
// of workers.
TEST(Parallel, ChunkReductionIsBitIdenticalAcrossThreadCounts) {
  std::vector<double> data(100003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(double(i)) * 1e3 + 1.0 / (i + 1);
  auto sums = on_pools([&] {
    std::vector<double> work = data;
    std::size_t chunk = 1000;
    // Rounds up: 100003 elements in chunks of 1000 need 101 slots, the last for three elements.
    std::vector<double> partial((work.size() + chunk - 1) / chunk);
    par::chunks_mut(std::span<double>(work), chunk, [&](std::size_t j, std::span<double> c) {
      double s = 0;
      for (double v : c) s += v * v;
      partial[j] = s;
    });
    double total = 0;
    for (double p : partial) total += p;
    auto squares = par::map(work.size(), 64, [&](std::size_t i) { return std::sqrt(std::abs(work[i])); });
    for (double v : squares) total += v;
    return total;
  });
  // Exact comparison is intended here; a tolerance would hide a change in the order of summation.
  for (double s : sums) EXPECT_EQ(s, sums[0]);
}

TEST(Parallel, ChunkBoundaries) {
  struct Case {
    std::size_t len, chunk;
    std::vector<std::size_t> sizes;
  };
  // A chunk length of 0 acts as 1, giving five chunks for five elements. Ten elements cut by 4
  // leave a last chunk of 2, and a length beyond the data gives one chunk holding all of it.
  std::vector<Case> cases = {{0, 4, {}}, {5, 0, {1, 1, 1, 1, 1}}, {10, 4, {4, 4, 2}}, {12, 4, {4, 4, 4}}, {3, 10, {3}}};
  for (const auto& c : cases) {
    std::vector<int> v(c.len);
    std::vector<std::size_t> sizes(c.sizes.size(), 0);
    std::atomic<int> calls{0};
    par::chunks_mut(std::span<int>(v), c.chunk, [&](std::size_t j, std::span<int> ch) {
      sizes[j] = ch.size();
      for (int& x : ch) x = int(j);
      calls++;
    });
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(calls.load(), int(c.sizes.size()));
  }
}

TEST(Parallel, ZipCutsToShorter) {
  std::vector<int> a = {1, 2, 3, 4, 5};
  std::vector<int> b(3, 0);
  // Only three pairs exist, so 4 and 5 are not read. The index takes part in the result: the last
  // pair gives 3 * 10 + 2 = 32.
  par::zip_mut(std::span<const int>(a), std::span<int>(b),
               [](std::size_t i, const int& x, int& y) { y = x * 10 + int(i); });
  EXPECT_EQ(b, (std::vector<int>{10, 21, 32}));
  std::vector<int> empty;
  par::zip_mut(std::span<const int>(a), std::span<int>(empty), [](std::size_t, const int&, int&) { FAIL(); });
}

TEST(Parallel, AnyFindsAndStops) {
  EXPECT_FALSE(par::any(0, 1, [](std::size_t) -> bool {
    // ADD_FAILURE is used because FAIL returns without a value, which a lambda returning bool
    // cannot do.
    ADD_FAILURE();
    return true;
  }));
  std::atomic<int> evals{0};
  EXPECT_FALSE(par::any(1000, 8, [&](std::size_t) {
    evals++;
    return false;
  }));
  // Without a match nothing may be skipped or evaluated twice, so the count is exact.
  EXPECT_EQ(evals.load(), 1000);
  // Only the last position matches, so the search must reach the very end.
  EXPECT_TRUE(par::any(1000, 8, [](std::size_t i) { return i == 999; }));
}

TEST(Parallel, FailureOfLowestPositionAfterAllPieces) {
  for (std::size_t t : {1, 2, 3, 8}) {
    auto pool = make_pool(t);
    const std::size_t n = 4096;
    std::vector<std::atomic<int>> ran(n);
    try {
      pool->execute([&] {
        par::for_each(n, 16, [&](std::size_t i) {
          ran[i]++;
          // Position 3000 may well throw before 100 on another worker, yet 100 must be the one
          // reported.
          if (i == 3000 || i == 100) throw PosError(i);
        });
      });
      FAIL() << "no failure";
    } catch (const PosError& e) {
      EXPECT_EQ(e.pos, 100u);
    }
    // Every piece other than the failing ones ran to its end; positions right
    // after a failure in its own piece may be skipped.
    std::size_t done = 0;
    for (auto& r : ran) done += r.load();
    EXPECT_GT(done, n / 2);
    // The last position lies behind both failures, so a failure must not cancel later pieces, even
    // in a pool of one thread.
    EXPECT_EQ(ran[n - 1].load(), 1);
  }
}

TEST(Parallel, MapsKeepPositionOrder) {
  // Folds all three maps into one string, so a value at the wrong position in any of them makes
  // the pools differ.
  auto results = on_pools([] {
    auto sq = par::map(1000, 3, [](std::size_t i) { return std::to_string(i * i); });
    std::vector<std::string> items;
    for (int i = 0; i < 500; ++i) items.push_back(std::string(i % 7, 'x'));
    auto lens = par::map_owned(std::move(items), 0, [](std::string s) { return s.size(); });
    std::atomic<int> inits{0};
    // How many states are made depends on how the work is divided, so only a lower bound is
    // checked. The returned value uses the position alone and stays the same for every division.
    auto with_state = par::map_init(
        777,
        [&] {
          inits++;
          return std::vector<int>();
        },
        [](std::vector<int>& st, std::size_t i) {
          st.push_back(int(i));
          return int(i) * 2;
        });
    EXPECT_GE(inits.load(), 1);
    std::string key;
    for (auto& s : sq) key += s + ",";
    for (auto l : lens) key += std::to_string(l);
    for (auto v : with_state) key += std::to_string(v);
    return key;
  });
  for (auto& r : results) EXPECT_EQ(r, results[0]);
  // Values that cannot be default-constructed go through the raw slots.
  struct NoDefault {
    // Declaring this constructor removes the default one, so the map cannot begin with a vector of
    // ready-made values.
    explicit NoDefault(std::size_t v) : v(v) {}
    std::size_t v;
  };
  auto nd = par::map(300, 1, [](std::size_t i) { return NoDefault(i + 1); });
  for (std::size_t i = 0; i < nd.size(); ++i) EXPECT_EQ(nd[i].v, i + 1);
}

TEST(Parallel, MapEdgeCases) {
  EXPECT_TRUE(par::map(0, 1, [](std::size_t) -> int {
                ADD_FAILURE();
                return 0;
              }).empty());
  int inits = 0;
  // Even with no positions the state is made exactly once, while the body, which would return 1,
  // adds no element.
  auto v = par::map_init(
      0,
      [&] {
        ++inits;
        return 0;
      },
      [](int&, std::size_t) { return 1; });
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(inits, 1);
  auto one = par::map(1, 1, [](std::size_t i) { return int(i) + 5; });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 5);
}

// Values already produced when position 1500 throws must be destroyed before the failure reaches
// the caller. The counter adds one per construction and subtracts one per destruction, so any
// value left over keeps it above zero.
TEST(Parallel, MapFailureDestroysValues) {
  // Static because a local class cannot use the automatic variables of the function around it.
  static std::atomic<int> live{0};
  struct Counted {
    explicit Counted(int) { live++; }
    // A moved-from object is still destroyed later, so a move has to count as a construction to
    // keep the balance.
    Counted(Counted&&) noexcept { live++; }
    Counted& operator=(Counted&&) = default;
    ~Counted() { live--; }
  };
  auto pool = make_pool(4);
  EXPECT_THROW(pool->execute([] {
    par::map(2000, 4, [](std::size_t i) {
      if (i == 1500) throw std::runtime_error("x");
      return Counted(int(i));
    });
  }),
               std::runtime_error);
  EXPECT_EQ(live.load(), 0);
}

// unique_ptr cannot be copied, so this compiles only if each item is moved all the way to the
// body. The sum of 0 to 299 is 44850.
TEST(Parallel, ForEachOwnedMovesEachItem) {
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 300; ++i) items.push_back(std::make_unique<int>(i));
  std::atomic<long> sum{0};
  par::for_each_owned(std::move(items), 2, [&](std::unique_ptr<int> p) { sum += *p; });
  EXPECT_EQ(sum.load(), 299L * 300 / 2);
}

// The second function must run even when the first throws, and when both throw the first one's
// failure is reported, whichever came earlier in time.
TEST(Parallel, JoinRunsBothAndOrdersFailures) {
  auto [a, b] = par::join([] { return 1; }, [] { return std::string("b"); });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "b");
  for (std::size_t t : {1, 4}) {
    auto pool = make_pool(t);
    std::atomic<bool> b_ran{false};
    try {
      pool->execute([&] {
        par::join([]() -> int { throw PosError(1); },
                  [&] {
                    b_ran = true;
                    throw PosError(2);
                  });
      });
      FAIL();
    } catch (const PosError& e) {
      EXPECT_EQ(e.pos, 1u);
    }
    EXPECT_TRUE(b_ran.load());
    // One-thread pool: a then b on the same thread.
    if (t == 1) {
      std::vector<int> order;
      // Both functions push to a plain vector, which is allowed only because this pool has a
      // single thread.
      pool->execute([&] { par::join([&] { order.push_back(1); }, [&] { order.push_back(2); }); });
      EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
  }
}

TEST(Parallel, ScopeWaitsForNestedSpawnsAndKeepsFirstFailure) {
  for (std::size_t t : {1, 3, 8}) {
    auto pool = make_pool(t);
    std::atomic<int> ran{0};
    // The scope passes on its body's value, but only after all tasks have ended, including those
    // spawned by tasks.
    int r = pool->execute([&] {
      return par::scope([&](par::Scope s) {
        for (int i = 0; i < 50; ++i) {
          // i is copied because the task may start after the loop has moved on; ran may be a
          // reference because the scope waits.
          s.spawn([&ran, i](par::Scope s2) {
            ran++;
            if (i % 10 == 0) s2.spawn([&ran](par::Scope) { ran++; });
          });
        }
        return 7;
      });
    });
    EXPECT_EQ(r, 7);
    // Fifty tasks, plus one nested task for each of i = 0, 10, 20, 30 and 40.
    EXPECT_EQ(ran.load(), 55);
    std::atomic<int> others{0};
    EXPECT_THROW(pool->execute([&] {
      par::scope([&](par::Scope s) {
        // A failing task does not cancel its siblings: all twenty others finish before the
        // exception leaves the scope.
        s.spawn([](par::Scope) { throw std::logic_error("task"); });
        for (int i = 0; i < 20; ++i) s.spawn([&](par::Scope) { others++; });
      });
    }),
                 std::logic_error);
    EXPECT_EQ(others.load(), 20);
  }
  // Called outside every pool.
  std::atomic<int> outside{0};
  par::scope([&](par::Scope s) { s.spawn([&](par::Scope) { outside++; }); });
  EXPECT_EQ(outside.load(), 1);
}

// Every task a primitive makes sees the caller's check of the thread that
// made it, on whichever worker it runs; with the scope gone, none.
TEST(Parallel, TasksCarryTheCallersCheck) {
  for (std::size_t t : {1, 4}) {
    auto pool = make_pool(t);
    std::atomic<int> seen{0}, wrong{0};
    {
      // The enclosing braces end this object's life before the last loop, which must then find no
      // check on any worker.
      const settings::CallerScope scope(nullptr);
      const settings::CallerCheck* mine = settings::CallerCheck::current();
      // The conditional selects one of the two counters itself, and the increment applies to that
      // one.
      auto look = [&] { (settings::CallerCheck::current() == mine ? seen : wrong)++; };
      pool->execute([&] {
        par::for_each(64, 1, [&](std::size_t) { look(); });
        par::join(look, look);
        par::scope([&](par::Scope s) {
          for (int i = 0; i < 16; ++i)
            s.spawn([&](par::Scope s2) {
              look();
              s2.spawn([&](par::Scope) { look(); });
            });
        });
      });
    }
    // 64 loop positions, two join branches, and 16 tasks that each spawn one more.
    EXPECT_EQ(seen.load(), 64 + 2 + 32);
    EXPECT_EQ(wrong.load(), 0);
    std::atomic<int> left{0};
    pool->execute([&] {
      par::for_each(64, 1, [&](std::size_t) { left += settings::CallerCheck::current() != nullptr; });
    });
    EXPECT_EQ(left.load(), 0);
  }
}

TEST(Parallel, EnterRunsInAPool) {
  // The result is 5 either when the body runs in some pool or when the global pool has fewer than
  // two threads.
  int v = par::enter([] { return par::in_any_pool() || par::global_pool().threads() < 2 ? 5 : 0; });
  EXPECT_EQ(v, 5);
  auto pool = make_pool(3);
  // A thread already inside a pool stays in it and is not moved to the global one.
  EXPECT_EQ(pool->execute([&] { return par::enter([&] { return par::current_pool() == pool.get(); }); }), true);
  EXPECT_THROW(par::enter([]() -> int { throw std::runtime_error("f"); }), std::runtime_error);
}

// Depth of isolated regions the calling thread is inside.
thread_local int tl_isolated_depth = 0;

// A thread waiting inside an isolated region never starts an item of the
// loop around it: a region run by parallel::isolated, and the build of a
// write-once cell (each item asks for a cell of its own, so that a wrong
// item run inside a build shows up as a count, not as a deadlock).
TEST(Parallel, IsolatedWaitRunsOnlyItsOwnWork) {
  auto pool = make_pool(4);
  for (const bool through_cell : {false, true}) {
    std::atomic<int> outer_inside{0}, inner{0};
    std::vector<symbolic::OnceCell<int>> cells(256);
    pool->execute([&] {
      par::for_each(256, 1, [&](std::size_t i) {
        // A depth above zero means this outer item was started by a thread still waiting within a
        // region, which is what must not happen.
        if (tl_isolated_depth > 0) ++outer_inside;
        auto region = [&] {
          ++tl_isolated_depth;
          par::for_each(16, 1, [&](std::size_t) {
            ++inner;
            // Keeping each inner item busy for 20 microseconds makes threads wait for one another
            // inside the region, which is when a waiting thread would look for other work.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
          });
          --tl_isolated_depth;
          return 7;
        };
        const int got = through_cell ? cells[i].get_or_init(region) : par::isolated(region);
        EXPECT_EQ(got, 7);
      });
    });
    EXPECT_EQ(outer_inside.load(), 0) << (through_cell ? "cell" : "isolated");
    EXPECT_EQ(inner.load(), 256 * 16);
  }
}

// Sorting agrees with std::sort in every pool size and outside every pool,
// for lengths around the point where the parallel sort starts cutting.
TEST(Parallel, SortMatchesSequentialSort) {
  struct Case {
    std::size_t n;
    bool descending;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {500, false}, {501, true}, {100000, false}, {100001, true}};
  for (const Case& c : cases) {
    std::vector<std::uint64_t> data(c.n);
    // The start value depends only on the length, so each run sorts the same data.
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ c.n;
    for (auto& v : data) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The high bits are used because the low bits of such a generator repeat quickly. The + 1
      // keeps the divisor above zero for n < 4, and n = 100000 gives 25001 possible values, about
      // four copies of each.
      v = (x >> 33) % (c.n / 4 + 1);  // many equal values
    }
    // Takes the vector by value, so each pool size starts again from the unsorted data.
    auto sorted = [&](std::vector<std::uint64_t> v) {
      if (c.descending)
        par::sort(std::span<std::uint64_t>(v), std::greater<>());
      else
        par::sort(std::span<std::uint64_t>(v));
      return v;
    };
    std::vector<std::uint64_t> want = data;
    if (c.descending)
      std::sort(want.begin(), want.end(), std::greater<>());
    else
      std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted(data), want) << c.n;
    for (const auto& got : on_pools([&] { return sorted(data); })) EXPECT_EQ(got, want) << c.n;
  }
}

TEST(Parallel, NestedLoopsAndCrossPoolCalls) {
  within_timeout([] {
    auto outer = make_pool(4);
    auto inner = make_pool(3);
    std::atomic<long> total{0};
    outer->execute([&] {
      par::for_each(64, 1, [&](std::size_t i) {
        // A worker of `outer` enters `inner` on its own thread.
        inner->execute([&] {
          EXPECT_EQ(par::current_pool(), inner.get());
          // i * 100 + j takes each value from 0 to 6399 once, so a lost or repeated position
          // changes the sum below.
          par::for_each(100, 1, [&](std::size_t j) { total += long(i * 100 + j); });
        });
        // Once the inner call returns, the thread must belong to its own pool again, and the loop
        // that follows must work there.
        EXPECT_EQ(par::current_pool(), outer.get());
        par::for_each(10, 1, [&](std::size_t) { total += 0; });
      });
    });
    EXPECT_EQ(total.load(), 6400L * 6399 / 2);
  });
}

TEST(Parallel, ManyPoolsOnFewCoresStillRun) {
  within_timeout([] {
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        // Four threads each own a pool of eight at the same time, so 32 threads are asked for
        // whatever the number of cores.
        auto pool = make_pool(8);
        long s = pool->execute([] {
          auto v = par::map(10000, 16, [](std::size_t i) { return long(i); });
          return std::accumulate(v.begin(), v.end(), 0L);
        });
        if (s == 9999L * 10000 / 2) ok++;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 4);
  });
}

// Both a pool of zero threads and one of the largest size_t must come back as an empty result
// rather than as an exception.
TEST(Parallel, BadPoolIsAnError) {
  EXPECT_FALSE(par::Pool::create(0).has_value());
  EXPECT_FALSE(par::Pool::create(std::size_t(-1)).has_value());
}

TEST(Parallel, BooleanMapIsExactUnderConcurrency) {
  // Neighbouring boolean slots share a machine word in a packed vector; every
  // value must still land exactly.
  auto pool = make_pool(8);
  // Repeating the map gives writes to neighbouring slots more chances to overlap in time.
  for (int rep = 0; rep < 5; ++rep) {
    auto v = pool->execute([] { return par::map(100000, 1, [](std::size_t i) { return i % 3 == 0; }); });
    ASSERT_EQ(v.size(), 100000u);
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(bool(v[i]), i % 3 == 0) << i;
  }
}

// Items are owned by the loop once passed in, so those that were handled, those that threw and
// those that were never reached must all be destroyed by the time the failure arrives.
TEST(Parallel, OwnedLoopsReleaseItemsOnFailure) {
  static std::atomic<int> live{0};
  struct Item {
    std::size_t pos;
    explicit Item(std::size_t p) : pos(p) { live++; }
    Item(Item&& o) noexcept : pos(o.pos) { live++; }
    Item& operator=(Item&&) = default;
    ~Item() { live--; }
  };
  auto items = [] {
    std::vector<Item> v;
    v.reserve(1000);
    for (std::size_t i = 0; i < 1000; ++i) v.emplace_back(i);
    return v;
  };
  for (std::size_t t : {1, 4}) {
    auto pool = make_pool(t);
    try {
      pool->execute([&] {
        par::for_each_owned(items(), 8, [](Item it) {
          if (it.pos == 900 || it.pos == 250) throw PosError(it.pos);
        });
      });
      FAIL() << "no failure";
    } catch (const PosError& e) {
      EXPECT_EQ(e.pos, 250u);
    }
    EXPECT_EQ(live.load(), 0);
    try {
      pool->execute([&] {
        par::map_owned(items(), 8, [](Item it) {
          if (it.pos == 700 || it.pos == 300) throw PosError(it.pos);
          // The results are counted too, so finished outputs must be released along with the
          // remaining inputs.
          return Item(it.pos * 2);
        });
      });
      FAIL() << "no failure";
    } catch (const PosError& e) {
      EXPECT_EQ(e.pos, 300u);
    }
    EXPECT_EQ(live.load(), 0);
  }
}

TEST(Parallel, ZipReadsMutableOrConstFirstSequence) {
  std::vector<int> a = {4, 5, 6};
  std::vector<long> b(3);
  par::zip_mut(std::span<int>(a), std::span<long>(b), [](std::size_t i, const int& x, long& y) { y = x + long(i); });
  EXPECT_EQ(b, (std::vector<long>{4, 6, 8}));
  // One index: a single call on the calling thread.
  auto me = std::this_thread::get_id();
  // The first sequence is cut to one element, so b[1] and b[2] are left alone although b is
  // longer.
  par::zip_mut(std::span<const int>(a).first(1), std::span<long>(b), [&](std::size_t, const int&, long& y) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    y = -1;
  });
  EXPECT_EQ(b[0], -1);
}

// Pushing without a lock is possible because one thread runs every position. With a minimum length
// of 1 the loop may be cut, yet the pieces must still run from lowest to highest.
TEST(Parallel, OneThreadPoolRunsLoopsInAscendingOrder) {
  auto pool = make_pool(1);
  std::vector<std::size_t> order;
  pool->execute([&] { par::for_each(1000, 1, [&](std::size_t i) { order.push_back(i); }); });
  ASSERT_EQ(order.size(), 1000u);
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

TEST(Parallel, ThreadSlotsAreBelowThePoolSizeAndDistinctAtOnce) {
  for (std::size_t n : {1, 3, 8}) {
    auto pool = make_pool(n);
    std::vector<std::atomic<int>> held(n);
    std::atomic<bool> clash{false}, beyond{false};
    pool->execute([&] {
      par::for_each(2000, 1, [&](std::size_t) {
        const std::size_t s = par::thread_slot();
        // Checked before the slot is used as an index, since held has just n entries.
        if (s >= n) {
          beyond = true;
          return;
        }
        // The counter is raised on entry and lowered on exit, so a nonzero earlier value means
        // another thread holds the same slot at this moment.
        if (held[s].fetch_add(1) != 0) clash = true;
        held[s].fetch_sub(1);
      });
    });
    EXPECT_FALSE(beyond) << n;
    EXPECT_FALSE(clash) << n;
  }
  // A thread outside every pool gets slot 0.
  EXPECT_EQ(par::thread_slot(), 0u);
}

// Lingering workers give way to new work: a loop right after a long linger
// still runs on every thread, and the lingerers leave once it starts.
TEST(Parallel, LingeringWorkersLeaveForNewWork) {
  auto pool = make_pool(4);
  within_timeout([&] {
    pool->execute([&] {
      par::for_each(64, 1, [](std::size_t) {});
      // The time is far longer than the next loop needs, so the workers should leave because of
      // new work and not because the time ran out.
      par::linger(std::chrono::seconds(30));
      std::atomic<std::size_t> arrived{0};
      // Every piece waits until four threads hold one: only lingerers that
      // left can make up the four.
      par::for_each(4, 1, [&](std::size_t) {
        arrived.fetch_add(1);
        // With four pieces and four threads, the count reaches four only if each thread holds one
        // piece; a single missing thread would keep the others waiting.
        par::spin_until([&] { return arrived.load() >= 4; });
      });
    });
    par::spin_until([] { return par::detail::lingering.load() == 0; });
  });
  // Nothing lingers without other threads or time, or inside parallel work.
  pool->execute([] { par::for_each(8, 1, [](std::size_t) { par::linger(std::chrono::seconds(30)); }); });
  // Read directly, without waiting, because no worker should have started to linger in the call
  // above.
  EXPECT_EQ(par::detail::lingering.load(), 0u);
  auto one = make_pool(1);
  // This pool has no other thread that could linger, so the call must return at once despite the
  // 30 seconds.
  one->execute([] { par::linger(std::chrono::seconds(30)); });
  pool->execute([] { par::linger(std::chrono::microseconds(0)); });
  EXPECT_EQ(par::detail::lingering.load(), 0u);
}
