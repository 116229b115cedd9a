#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "numeric/settings.hpp"
#include "symbolic/race.hpp"

using namespace tovik;
using namespace tovik::numeric::settings;
namespace par = tovik::parallel;

namespace {
constexpr std::size_t MiB = std::size_t(1) << 20;

struct Node {
  std::vector<std::size_t> children;
};
struct Symbolic {
  std::vector<Node> supernodes;
};
}  // namespace

TEST(ThreadPolicy, TreeDepth) {
  EXPECT_EQ(supernode_tree_depth(Symbolic{}), 0u);
  EXPECT_EQ(supernode_tree_depth(Symbolic{{Node{}}}), 1u);
  // Chain of 100000 supernodes: no recursion, any height.
  Symbolic chain;
  chain.supernodes.resize(100000);
  for (std::size_t i = 1; i < chain.supernodes.size(); ++i) chain.supernodes[i].children = {i - 1};
  EXPECT_EQ(supernode_tree_depth(chain), 100000u);
  // Two trees of heights 3 and 5.
  Symbolic two;
  two.supernodes.resize(8);
  two.supernodes[2].children = {0, 1};
  two.supernodes[1].children = {};
  two.supernodes[0].children = {};
  two.supernodes[3].children = {2};  // heights: 0,1 ->1; 2 ->2; 3 ->3
  two.supernodes[5].children = {4};
  two.supernodes[6].children = {5};
  two.supernodes[7].children = {6};
  two.supernodes[4].children = {};
  Symbolic five = two;
  five.supernodes.push_back(Node{{7}});
  EXPECT_EQ(supernode_tree_depth(two), 4u);
  EXPECT_EQ(supernode_tree_depth(five), 5u);
  // The analysis' own record.
  symbolic::SymbolicFactorization sym;
  sym.supernodes.resize(3);
  sym.supernodes[1].children = {0};
  sym.supernodes[2].children = {1, 7};  // an index out of range is ignored
  EXPECT_EQ(supernode_tree_depth(sym), 3u);
}

TEST(ThreadPolicy, StackForDepthAndRounding) {
  struct Case {
    std::size_t depth, bytes;
  };
  for (Case c : {Case{0, 16 * MiB}, Case{512, 16 * MiB}, Case{513, 513 * 32768}, Case{1000, 1000 * 32768},
                 Case{262144, std::size_t(8) << 30}, Case{std::size_t(1) << 49, std::size_t(8) << 30},
                 Case{std::size_t(-1), std::size_t(8) << 30}})
    EXPECT_EQ(stack_for_depth(c.depth), c.bytes) << c.depth;
  EXPECT_EQ(rounded_stack(0), 0u);
  EXPECT_EQ(rounded_stack(1), 1u);
  EXPECT_EQ(rounded_stack(16 * MiB + 1), 32 * MiB);
  EXPECT_EQ(rounded_stack(513 * 32768), 32 * MiB);
  EXPECT_EQ(rounded_stack((std::size_t(1) << 63) + 5), (std::size_t(1) << 63) + 5);
}

TEST(ThreadPolicy, ResolveClampsToCores) {
  std::size_t cores = all_cores();
  ASSERT_GE(cores, 1u);
  auto ident = [](std::size_t c) { return c; };
  EXPECT_EQ(resolve(Threads::Count(0), ident), cores);
  EXPECT_EQ(resolve(Threads::Count(1), ident), 1u);
  EXPECT_EQ(resolve(Threads::Count(cores + 5), ident), cores);
  EXPECT_EQ(resolve(Threads::Auto(Threads::NO_CAP), ident), cores);  // never the machine word
  EXPECT_EQ(resolve(Threads::Auto(0),
                    [&](std::size_t c) {
                      EXPECT_EQ(c, cores);
                      return 2;
                    }),
            std::min<std::size_t>(2, cores));
  EXPECT_EQ(resolve(Threads::Auto(4), [](std::size_t) { return 0; }), 1u);
  EXPECT_GE(resolve(Threads::Ambient(), ident), 1u);
  auto pool = *par::Pool::create(3);
  EXPECT_EQ(pool->execute([&] { return resolve(Threads::Ambient(), ident); }), 3u);
  numeric::SolverSettings s;
  EXPECT_EQ(resolved_threads(s), std::min<std::size_t>(4, cores));
  s.threads = Threads::Count(0);
  EXPECT_EQ(resolved_threads(s), cores);
}

TEST(ThreadPolicy, PoolCachePerThread) {
  std::thread([] {
    auto get = [](std::size_t t, std::size_t s) { return scoped_pool(t, s).value().get(); };
    par::Pool* a = get(4, 0);
    EXPECT_EQ(get(4, 0), a);  // hit
    par::Pool* b = get(4, 32 * MiB);
    EXPECT_NE(b, a);                      // 0 and non-zero never share
    EXPECT_EQ(get(4, 16 * MiB), b);       // larger stack serves smaller
    par::Pool* c = get(4, 16 * MiB + 1);  // rounds to 32 MiB: same
    EXPECT_EQ(c, b);
    EXPECT_NE(get(2, 0), a);  // count must match
    par::Pool* d = get(4, 64 * MiB);
    EXPECT_EQ(cached_pools().size(), 4u);  // a, b, (2,0), d
    EXPECT_EQ(get(4, 0), a);               // a becomes most recent
    get(3, 0);                             // evicts the least recently used: b
    auto held = cached_pools();
    ASSERT_EQ(held.size(), 4u);
    for (auto& p : held) EXPECT_NE(p.get(), b);
    EXPECT_EQ(held.back()->threads(), 3u);
    (void)d;
    // Another thread builds its own pool for the same request.
    par::Pool* other = nullptr;
    std::thread([&] { other = scoped_pool(4, 0).value().get(); }).join();
    EXPECT_NE(other, a);
  }).join();
}

TEST(ThreadPolicy, RunAndInScopedPool) {
  auto fut = std::async(std::launch::async, [] {
    // Count(1): a one-thread pool, not the bare caller.
    EXPECT_EQ(run(Threads::Count(1), 16 * MiB, [] { return par::in_any_pool() ? par::threads() : 0; }), 1u);
    // Ambient builds nothing, whatever the stack.
    std::size_t before = cached_pools().size();
    EXPECT_FALSE(run(Threads::Ambient(), 64 * MiB, [] { return par::in_any_pool(); }));
    EXPECT_EQ(cached_pools().size(), before);
    // Exact counts above the core count still run (raised global limit).
    auto sum = in_scoped_pool(8, 0, [] {
      EXPECT_EQ(par::threads(), 8u);
      auto v = par::map(1000, 1, [](std::size_t i) { return i; });
      std::size_t s = 0;
      for (auto x : v) s += x;
      return s;
    });
    EXPECT_EQ(sum, 999u * 1000 / 2);
    // Default stack on a worker of another pool: runs right there.
    auto outer = *par::Pool::create(2);
    outer->execute([&] {
      par::Pool* here = par::current_pool();
      EXPECT_EQ(in_scoped_pool(3, 0, [] { return par::current_pool(); }), here);
      // Explicit stack from a worker: enters its own pool on this worker.
      par::for_each(4, 1, [&](std::size_t) {
        std::size_t t = in_scoped_pool(3, 16 * MiB, [] { return par::threads(); });
        EXPECT_EQ(t, 3u);
      });
      // Failures come back to the caller.
      EXPECT_THROW(in_scoped_pool(2, 32 * MiB, []() -> int { throw std::runtime_error("f"); }), std::runtime_error);
    });
    // A pool that cannot be built is an error, not a silent inline run.
    auto r = in_scoped_pool(std::size_t(1) << 40, 0, []() -> Result<int> { return 1; });
    EXPECT_FALSE(r.has_value());
    EXPECT_THROW(in_scoped_pool(std::size_t(1) << 40, 0, [] { return 1; }), tovik::InternalFailure);
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  fut.get();
}
