#include "numeric/supernodal/forest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "numeric/supernodal/store.hpp"
#include "parallel/pool.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

// Runs f inside a pool of the given number of threads.
template <class F>
void in_pool(std::size_t threads, F&& f) {
  auto pool = parallel::Pool::create(threads);
  ASSERT_TRUE(pool.has_value());
  (*pool)->execute(f);
}

// A forest given by hand: widths 1, children lists, and the lower pattern
// from which the schedule derives rows and update lists.
struct Forest {
  symbolic::SymbolicFactorization sym;
  LlSchedule sched;
};

Forest make_forest(std::size_t n, const std::vector<std::vector<std::size_t>>& children,
                   const std::vector<std::vector<std::size_t>>& lower_rows) {
  Forest f;
  f.sym.n = n;
  for (std::size_t k = 0; k < n; ++k) {
    symbolic::Supernode s;
    s.first_col = k;
    s.ncols = 1;
    s.children.assign(children[k].begin(), children[k].end());
    f.sym.supernodes.push_back(std::move(s));
  }
  std::vector<std::size_t> cp{0}, ri;
  for (std::size_t k = 0; k < n; ++k) {
    ri.push_back(k);
    ri.insert(ri.end(), lower_rows[k].begin(), lower_rows[k].end());
    cp.push_back(ri.size());
  }
  f.sched = LlSchedule::build(n, f.sym.supernodes, symbolic::PatternRef(n, cp, ri));
  return f;
}

// What a traversal did, recorded in event order.
struct Record {
  explicit Record(std::size_t n) : node_start(n), node_end(n), emit_at(n), emits(n) {}
  std::atomic<std::size_t> clock{1};
  std::vector<std::atomic<std::size_t>> node_start, node_end, emit_at, emits;
  std::size_t tick() { return clock.fetch_add(1); }
};

// Checks the ordering guarantees on a successful run.
void check_order(const symbolic::SymbolicFactorization& sym, const LlSchedule& sched, Record& rec) {
  const std::size_t n = sym.supernodes.size();
  for (std::size_t s = 0; s < n; ++s) {
    ASSERT_GT(rec.node_end[s], 0u) << s;
    EXPECT_EQ(rec.emits[s], 1u) << s;
    for (std::size_t c : sym.supernodes[s].children) EXPECT_LT(rec.node_end[c], rec.node_start[s]);
    EXPECT_GT(rec.emit_at[s], rec.node_end[s]);
    for (std::uint32_t d : sched.updaters_of(s)) EXPECT_GT(rec.emit_at[d], rec.node_end[s]);
  }
}

// Calls f(symbolic, schedule, threads) on a few random analyses (one-column
// supernodes allowed), on one worker and on several.
template <class F>
void on_random_forests(F&& f) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SolverSettings settings;
    settings.nemin = 1;
    auto an = supernodal_test::analyze_random(200, 0.015, seed, settings);
    for (std::size_t threads : {1u, 4u}) f(an.inner->symbolic, an.inner->schedule(), threads);
  }
}

// An emit step as the record keeps it.
auto recording_emit(Record& rec) {
  return [&rec](std::size_t d) {
    rec.emits[d].fetch_add(1);
    rec.emit_at[d] = rec.tick();
  };
}

TEST(Forest, OrderOnRandomAnalysesAnyThreadCount) {
  on_random_forests([](const symbolic::SymbolicFactorization& sym, const LlSchedule& sched, std::size_t threads) {
    Record rec(sym.supernodes.size());
    std::atomic<std::size_t> last{0};
    std::atomic<bool> in_order{true};
    auto [refs, offsets] = emit_refcount_offsets(sym, sched);
    Result<void> r;
    in_pool(threads, [&] {
      r = ll_forest(
          sym, sched, refs,
          [&](std::size_t s) -> Result<void> {
            rec.node_start[s] = rec.tick();
            if (s > 0 && last.load() != s - 1) in_order = false;
            last = s;
            rec.node_end[s] = rec.tick();
            return {};
          },
          recording_emit(rec));
    });
    ASSERT_TRUE(r.has_value());
    check_order(sym, sched, rec);
    for (std::size_t v : refs) EXPECT_EQ(v, 0u);
    if (threads == 1) {
      EXPECT_TRUE(in_order);
    }
  });
}

// The prepare step of an ancestor a beside node(c): only where ready(a, c)
// holds, only with several workers, never beside another prepare of a or
// after node(a) has started, and with every descendant of a numbered below c
// finished. The other guarantees hold as without it.
TEST(Forest, PrepareStepsSeeOnlyFinishedDescendants) {
  std::size_t seeds = 0;
  on_random_forests([&](const symbolic::SymbolicFactorization& sym, const LlSchedule& sched, std::size_t threads) {
    const std::size_t n = sym.supernodes.size();
    auto below_in = [&](std::size_t d, std::size_t a) {
      for (std::size_t x = sched.parent[d]; x != LlSchedule::none; x = sched.parent[x])
        if (x == a) return true;
      return false;
    };
    Record rec(n);
    std::vector<std::atomic<int>> inside(n);
    std::atomic<std::size_t> prepares{0}, faults{0};
    auto [refs, offsets] = emit_refcount_offsets(sym, sched);
    Result<void> r;
    in_pool(threads, [&] {
      r = ll_forest(
          sym, sched, refs,
          [&](std::size_t s) -> Result<void> {
            if (inside[s].load() != 0) faults.fetch_add(1);
            rec.node_start[s] = rec.tick();
            rec.node_end[s] = rec.tick();
            return {};
          },
          recording_emit(rec), [&](std::size_t a, std::size_t c) { return (a + c) % 3 != 0; },
          [&](std::size_t a, std::size_t c) {
            prepares.fetch_add(1);
            if (inside[a].fetch_add(1) != 0 || (a + c) % 3 == 0 || !below_in(c, a) || rec.node_start[a] != 0)
              faults.fetch_add(1);
            for (std::size_t d = 0; d < c; ++d)
              if (below_in(d, a) && rec.node_end[d] == 0) faults.fetch_add(1);
            std::this_thread::yield();
            inside[a].fetch_sub(1);
          });
    });
    ASSERT_TRUE(r.has_value());
    check_order(sym, sched, rec);
    EXPECT_EQ(faults.load(), 0u) << "run " << seeds << " threads " << threads;
    if (threads == 1) {
      EXPECT_EQ(prepares.load(), 0u);
    } else {
      EXPECT_GT(prepares.load(), 0u);
    }
    ++seeds;
  });
}

// Errors: the first failure is the result, no ancestor of a failed supernode
// starts, every started node step ends, and every borrowed object comes back.
TEST(Forest, FirstErrorStopsNewSupernodes) {
  SolverSettings settings;
  settings.nemin = 1;
  auto an = supernodal_test::analyze_random(300, 0.01, 9, settings);
  const auto& sym = an.inner->symbolic;
  const auto& sched = an.inner->schedule();
  const std::size_t n = sym.supernodes.size();
  ASSERT_GT(sched.leaves.size(), 4u);
  for (std::size_t threads : {1u, 4u}) {
    // Fail at two leaves (so possibly at once) and record everything.
    const std::set<std::size_t> failing{sched.leaves[1], sched.leaves[3]};
    Record rec(n);
    std::atomic<std::size_t> started{0}, ended{0};
    std::vector<std::atomic<int>> ran(n);
    ScratchPool<Vec<double>> pool;
    auto [refs, offsets] = emit_refcount_offsets(sym, sched);
    Result<void> r;
    in_pool(threads, [&] {
      r = ll_forest(
          sym, sched, refs,
          [&](std::size_t s) -> Result<void> {
            started.fetch_add(1);
            auto scratch = pool.take();
            scratch->assign(64, 1.0);
            ran[s] = 1;
            ended.fetch_add(1);
            if (failing.count(s)) return fail(TovikError::singular(s));
            return {};
          },
          [&](std::size_t d) { rec.emits[d].fetch_add(1); });
    });
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), TovikError::Kind::Singular);
    EXPECT_TRUE(failing.count(r.error().column()));
    EXPECT_EQ(started.load(), ended.load());
    EXPECT_LT(started.load(), n);
    // No ancestor of a failed supernode ran; failed supernodes were not emitted.
    for (std::size_t f : failing) {
      if (!ran[f]) continue;
      EXPECT_EQ(rec.emits[f], 0u);
      for (std::size_t p = sched.parent[f]; p != LlSchedule::none; p = sched.parent[p]) EXPECT_EQ(ran[p], 0) << p;
    }
    if (threads == 1) {
      // In index order: nothing after the first failure.
      const std::size_t first = *failing.begin();
      EXPECT_EQ(r.error().column(), first);
      for (std::size_t s = first + 1; s < n; ++s) EXPECT_EQ(ran[s], 0) << s;
    }
    auto st = pool.stats();
    EXPECT_EQ(st.made + st.reused, started.load());
    EXPECT_EQ(st.pooled + st.freed, started.load());
  }
}

// A failure in one subtree holds back the parents of another subtree whose
// node step finishes after the failure.
TEST(Forest, StopFlagHoldsBackOtherSubtrees) {
  // Chain 0 -> 1 -> 2 and a lone supernode 3 that fails.
  Forest f = make_forest(4, {{}, {0}, {1}, {}}, {{1}, {2}, {}, {}});
  auto [refs, offsets] = emit_refcount_offsets(f.sym, f.sched);
  std::atomic<bool> failed{false};
  std::vector<std::atomic<int>> ran(4);
  Result<void> r;
  in_pool(4, [&] {
    r = ll_forest(
        f.sym, f.sched, refs,
        [&](std::size_t s) -> Result<void> {
          ran[s] = 1;
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          if (s == 3) {  // fails once supernode 0 is running
            while (!ran[0] && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            failed = true;
            return fail(TovikError::interrupted());
          }
          if (s == 0) {
            while (!failed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          return {};
        },
        [](std::size_t) {});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TovikError::Kind::Interrupted);
  EXPECT_EQ(ran[0], 1);
  EXPECT_EQ(ran[1], 0);
  EXPECT_EQ(ran[2], 0);
}

TEST(Forest, EmptyChildlessAndWideUpdateLists) {
  for (std::size_t threads : {1u, 3u}) {
    // No supernodes: nothing is called.
    {
      Forest f = make_forest(0, {}, {});
      Vec<std::size_t> refs;
      int calls = 0;
      Result<void> r;
      in_pool(threads, [&] {
        r = ll_forest(
            f.sym, f.sched, refs,
            [&](std::size_t) -> Result<void> {
              ++calls;
              return {};
            },
            [&](std::size_t) { ++calls; });
      });
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(calls, 0);
    }
    // Childless supernodes only: all are leaves, each emitted after its node step.
    // Then arrow matrices whose root is updated by 63 and by 64 supernodes.
    for (std::size_t width : {0u, 63u, 64u}) {
      const std::size_t n = width == 0 ? 50 : width + 1;
      std::vector<std::vector<std::size_t>> children(n), rows(n);
      if (width > 0)
        for (std::size_t k = 0; k + 1 < n; ++k) {
          children[n - 1].push_back(k);
          rows[k].push_back(n - 1);
        }
      Forest f = make_forest(n, children, rows);
      if (width > 0) {
        ASSERT_EQ(f.sched.updaters_of(n - 1).size(), width);
      }
      auto [refs, offsets] = emit_refcount_offsets(f.sym, f.sched);
      Record rec(n);
      Result<void> r;
      in_pool(threads, [&] {
        r = ll_forest(
            f.sym, f.sched, refs,
            [&](std::size_t s) -> Result<void> {
              rec.node_start[s] = rec.tick();
              rec.node_end[s] = rec.tick();
              return {};
            },
            [&](std::size_t d) {
              rec.emits[d].fetch_add(1);
              rec.emit_at[d] = rec.tick();
            });
      });
      ASSERT_TRUE(r.has_value());
      check_order(f.sym, f.sched, rec);
    }
  }
}

// A chain of a million supernodes (the tridiagonal matrix) is walked with no
// stack depth proportional to its height, on one worker and on several.
TEST(Forest, DeepChainWithoutRecursion) {
  const std::size_t n = 1000000;
  std::vector<std::vector<std::size_t>> children(n), rows(n);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    children[k + 1].push_back(k);
    rows[k].push_back(k + 1);
  }
  Forest f = make_forest(n, children, rows);
  ASSERT_EQ(f.sched.leaves.size(), 1u);
  for (std::size_t threads : {1u, 4u}) {
    auto [refs, offsets] = emit_refcount_offsets(f.sym, f.sched);
    std::size_t next = 0, emitted = 0;
    bool ordered = true;
    Result<void> r;
    in_pool(threads, [&] {
      r = ll_forest(
          f.sym, f.sched, refs,
          [&](std::size_t s) -> Result<void> {
            ordered = ordered && s == next;
            next = s + 1;
            return {};
          },
          [&](std::size_t d) {
            ordered = ordered && d + 1 >= next - 1;
            ++emitted;
          });
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(ordered);
    EXPECT_EQ(next, n);
    EXPECT_EQ(emitted, n);
  }
}

}  // namespace
}  // namespace tovik::numeric::supernodal
