#include "numeric/supernodal/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "numeric/supernodal/panel.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {
namespace {

TEST(ScratchPool, LastReturnedFirstTaken) {
  ScratchPool<Vec<int>> pool;
  const int* a_data;
  const int* b_data;
  {
    auto a = pool.take();
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(a->capacity(), 0u);
    a->assign(10, 1);
    a_data = a->data();
    auto b = pool.take();
    b->assign(20, 2);
    b_data = b->data();
  }  // b goes back first, then a
  auto first = pool.take();
  auto second = pool.take();
  EXPECT_EQ(first->data(), a_data);
  EXPECT_EQ(second->data(), b_data);
  EXPECT_EQ(*first, Vec<int>(10, 1));  // the previous holder's contents
  EXPECT_EQ(second->size(), 20u);

  // A never-grown object goes back like any other and comes out again.
  ScratchPool<Vec<int>> fresh;
  { auto x = fresh.take(); }
  EXPECT_EQ(fresh.size(), 1u);
  auto st = fresh.stats();
  EXPECT_EQ(st.made, 1u);
  EXPECT_EQ(st.pooled, 1u);
}

TEST(ScratchPool, LimitIsInclusive) {
  struct Case {
    std::size_t cap;
    bool pooled;
  };
  for (Case c : {Case{32768, true}, Case{32769, false}}) {
    ScratchPool<Vec<double>> pool;
    {
      auto v = pool.take();
      v->reserve(c.cap);
      ASSERT_EQ(v->capacity(), c.cap);
    }
    EXPECT_EQ(pool.size(), c.pooled ? 1u : 0u) << c.cap;
  }
  // A triple counts all three capacities.
  ScratchPool<VecTriple<cplx<double>>> triples;
  {
    auto t = triples.take();
    (*t)[0].reserve(8192);
    (*t)[2].reserve(8193);
  }
  EXPECT_EQ(triples.size(), 0u);

  // PanelScratch: 60,000 u32 + 22,144 bytes of flags = 262,144 bytes exactly.
  for (std::size_t extra : {0u, 1u}) {
    ScratchPool<PanelScratch<double>> pool;
    {
      auto p = pool.take();
      p->order.reserve(20000);
      p->sorted_rows.reserve(40000);
      p->keep.reserve(22144 + extra);
      ASSERT_EQ(p->heap_bytes(), 262144 + extra);
    }
    EXPECT_EQ(pool.size(), extra == 0 ? 1u : 0u);
  }
}

TEST(ScratchPool, MovesWhileObjectsAreLent) {
  ScratchPool<Vec<int>> pool;
  auto out = std::make_unique<Lent<Vec<int>>>(pool.take());
  (*out)->assign(3, 4);
  ScratchPool<Vec<int>> moved = std::move(pool);
  out.reset();  // goes back to the moved-to pool
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(*moved.take(), Vec<int>(3, 4));
}

TEST(ScratchPool, PoisonedPoolNeverKeeps) {
  ScratchPool<Vec<float>> pool;
  {
    auto v = pool.take();
    v->resize(5);
  }
  pool.poison();
  auto a = pool.take();
  EXPECT_TRUE(a->empty());  // the pooled object is not handed out
  {
    auto b = pool.take();
    b->resize(3);
  }
  EXPECT_EQ(pool.stats().freed, 1u);
  EXPECT_TRUE(pool.poisoned());
}

// A second run of the same concurrent work reuses pooled objects instead of
// making new ones, and every object comes back.
TEST(ScratchPool, SecondRunReuses) {
  ScratchPool<Vec<double>> pool;
  auto run = [&] {
    parallel::for_each(256, 1, [&](std::size_t i) {
      auto v = pool.take();
      v->assign(100 + i, 1.0);
    });
  };
  run();
  auto first = pool.stats();
  EXPECT_EQ(first.made + first.reused, 256u);
  EXPECT_EQ(first.pooled, 256u);
  EXPECT_EQ(pool.size(), first.made);  // at most as many as were out at once
  run();
  auto second = pool.stats();
  EXPECT_EQ(second.pooled, 512u);
  EXPECT_EQ(second.freed, 0u);
  // A new object is made only while every pooled one is out, so never more
  // than were out at once over both runs.
  EXPECT_LE(second.made, parallel::threads());
  EXPECT_GE(second.reused, 512u - parallel::threads());
}

// Concurrent takes, nested ones on the same worker among them, never hand
// one object to two holders, and every object comes back.
TEST(ScratchPool, NestedTakesOnManyWorkers) {
  auto pool = parallel::Pool::create(4);
  ASSERT_TRUE(pool.has_value());
  ScratchPool<Vec<std::size_t>> scratch;
  std::atomic<std::size_t> clashes{0};
  auto hold = [&](std::size_t mark) {
    auto v = scratch.take();
    v->assign(16, mark);
    return v;
  };
  auto check = [&](Lent<Vec<std::size_t>>& v, std::size_t mark) {
    for (std::size_t x : *v)
      if (x != mark) clashes.fetch_add(1);
  };
  auto run = [&] {
    (*pool)->execute([&] {
      parallel::for_each(200, 1, [&](std::size_t i) {
        auto outer = hold(2 * i);
        parallel::for_each(8, 1, [&](std::size_t j) {
          auto inner = hold(1000 * i + 2 * j + 1);
          check(inner, 1000 * i + 2 * j + 1);
        });
        check(outer, 2 * i);
      });
    });
  };
  run();
  const auto first = scratch.stats();
  EXPECT_EQ(first.made + first.reused, 1800u);
  EXPECT_EQ(first.pooled, 1800u);
  EXPECT_EQ(scratch.size(), first.made);
  for (int k = 0; k < 3; ++k) run();
  const auto warm = scratch.stats();
  EXPECT_EQ(clashes.load(), 0u);
  EXPECT_EQ(warm.pooled, 4 * 1800u);
  EXPECT_EQ(warm.made + warm.reused, 4 * 1800u);
  EXPECT_EQ(scratch.size(), warm.made);
  EXPECT_EQ(warm.freed, 0u);
}

TEST(SharedSlots, TakeZeroesAndChecksIndices) {
  SharedSlots<SlotCounts> slots(3);
  slots.set(1, {1, 2, 3});
  EXPECT_EQ(slots.get(1), (SlotCounts{1, 2, 3}));
  EXPECT_EQ(slots.range(1, 2)[0], (SlotCounts{1, 2, 3}));
  EXPECT_EQ(slots.take(1), (SlotCounts{1, 2, 3}));
  EXPECT_EQ(slots.get(1), SlotCounts{});
  EXPECT_THROW(slots.get(3), std::exception);
  EXPECT_THROW(slots.range(2, 2), std::exception);
}

}  // namespace
}  // namespace tovik::numeric::supernodal
