/*
 * Sizes worker stacks and hands out pools from a thread-local list, so lookups need no lock. A
 * request's stack is rounded first, then matched against cached entries; a miss builds a pool and
 * may evict the front one. Callers share ownership, so an evicted pool lives on while someone
 * holds it.
 */
#include "numeric/thread_policy.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tovik::settings {

namespace {

constexpr std::size_t kStackPerLevel = 32768;
constexpr std::size_t kMinStack = std::size_t(16) << 20;
constexpr std::size_t kMaxStack = std::size_t(8) << 30;
constexpr std::size_t kCachedPools = 4;

struct Entry {
  std::size_t threads;
  std::size_t stack;
  std::shared_ptr<parallel::Pool> pool;
};

// The calling thread's pools, least recently used first.
std::vector<Entry>& pools() {
  thread_local std::vector<Entry> cache;
  return cache;
}

}  // namespace

std::size_t all_cores() { return parallel::available_cores(); }

std::size_t stack_for_depth(std::size_t depth) {
  std::size_t bytes;
  // Depths up to 512 give the 16 MiB floor; depth 1000 gives 32768000 bytes, which scoped_pool
  // rounds to 33554432.
  if (__builtin_mul_overflow(depth, kStackPerLevel, &bytes)) bytes = std::numeric_limits<std::size_t>::max();
  return std::min(std::max(bytes, kMinStack), kMaxStack);
}

std::size_t rounded_stack(std::size_t stack) {
  // bit_ceil(0) is 1, which would turn a zero-stack request into a sized one; above 2^63 the
  // result is not representable and the call is undefined.
  if (stack <= 1 || stack > (std::size_t(1) << 63)) return stack;
  return std::bit_ceil(stack);
}

Result<std::shared_ptr<parallel::Pool>> scoped_pool(std::size_t threads, std::size_t stack) {
  stack = rounded_stack(stack);
  auto& cache = pools();
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const Entry& e = cache[i];
    // A larger stack serves a smaller request, but zero matches only zero.
    if (e.threads == threads && e.stack >= stack && (e.stack == 0) == (stack == 0)) {
      // Moved out before the erase shifts later entries down; the back is the most recently used
      // end.
      Entry hit = std::move(cache[i]);
      cache.erase(cache.begin() + std::ptrdiff_t(i));
      cache.push_back(std::move(hit));
      return cache.back().pool;
    }
  }
  auto made = parallel::Pool::create(threads);
  if (!made) return fail(made.error());
  // Evicting only after creation succeeded leaves the cache intact on failure.
  if (cache.size() >= kCachedPools) cache.erase(cache.begin());
  cache.push_back(Entry{threads, stack, *made});
  return cache.back().pool;
}

std::vector<std::shared_ptr<parallel::Pool>> cached_pools() {
  std::vector<std::shared_ptr<parallel::Pool>> out;
  for (const Entry& e : pools()) out.push_back(e.pool);
  return out;
}

std::size_t resolved_threads(const SolverSettings& settings) {
  if (settings.threads.is_ambient()) return parallel::threads();
  // Recasting Auto as Count means the callback is never called; resolve still caps the result at
  // the core count.
  return resolve(Threads::Count(settings.threads.payload()), [](std::size_t c) { return c; });
}

}  // namespace tovik::settings
