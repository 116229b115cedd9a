#pragma once
// What the thread policy does: worker counts, worker stacks sized from the
// supernode tree, a per-thread cache of scoped pools, and running a phase in
// one of them.
//
// oneTBB has one worker stack size per process, so the requested stack only
// selects the cache entry; every deep traversal of the library walks with an
// explicit stack and fits the process's worker stack. A phase entered from a
// worker of another pool runs on that worker inside the target pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "parallel/parallel.hpp"
#include "solver_settings.hpp"

// The record and the policy value are core types (solver_settings.hpp); the
// policy's behaviour joins them in their namespace, which numeric code also
// names numeric::settings.
namespace tovik::numeric {
namespace settings = ::tovik::settings;
}  // namespace tovik::numeric

namespace tovik::settings {

// Cores the operating system lets the process use; 1 when it cannot tell.
std::size_t all_cores();

// The worker count of a numeric phase. `recommend(cap)` serves Auto. Every
// result lies in [1, all_cores()], so a cap standing for "no cap" never asks
// for that many workers.
template <class Recommend>
std::size_t resolve(Threads policy, Recommend&& recommend);

// Height of a supernode forest given as `count` nodes whose children(i)
// lists child indices: the number of supernodes on the longest root-to-leaf
// path, 0 for an empty forest. Iterative; children out of range are ignored.
template <class Children>
std::size_t supernode_tree_depth(std::size_t count, Children&& children);

// The same over a symbolic factorization holding `supernodes[i].children`.
template <class Symbolic>
std::size_t supernode_tree_depth(const Symbolic& symbolic) {
  return supernode_tree_depth(
      symbolic.supernodes.size(), [&](std::size_t i) -> const auto& { return symbolic.supernodes[i].children; });
}

// min(max(depth x 32 KiB, 16 MiB), 8 GiB), the product saturating.
std::size_t stack_for_depth(std::size_t depth);

// The stack as the cache keys it: rounded up to a power of two (0, 1 and
// values above 2^63 unchanged).
std::size_t rounded_stack(std::size_t stack);

// A scoped pool of `threads` workers (>= 1) for this stack from the calling
// thread's cache (at most 4 pools, least recently used dropped first), or
// an error when the pool cannot be built.
Result<std::shared_ptr<parallel::Pool>> scoped_pool(std::size_t threads, std::size_t stack);

// The worker count the record stands for, without any recommendation:
// Count/Auto payload (0 = all cores), Ambient the current pool's count.
std::size_t resolved_threads(const SolverSettings& settings);

// Pools held by the calling thread's cache, least recently used first.
std::vector<std::shared_ptr<parallel::Pool>> cached_pools();

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, TovikError>> : std::true_type {};

// A pool that cannot be built fails the phase: as an error value when f
// returns one, else as an internal failure.
template <class R>
R pool_failure(const TovikError& e) {
  if constexpr (IsResult<R>::value) {
    return fail(e);
  } else {
    internal_failure(e.to_string());
  }
}
}  // namespace detail

// Runs f in a scoped pool of `threads` workers (0 = all cores) for `stack`
// bytes. With stack 0 on a worker of any pool, f runs right there.
template <class F>
auto in_scoped_pool(std::size_t threads, std::size_t stack, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (stack == 0 && parallel::in_any_pool()) return f();
  if (threads == 0) threads = all_cores();
  auto pool = scoped_pool(threads, stack);
  if (!pool) return detail::pool_failure<R>(pool.error());
  std::shared_ptr<parallel::Pool> held = std::move(*pool);
  return held->execute(f);
}

// Runs f under a pinned policy: Ambient on the calling thread, Count(n) in a
// scoped pool of n workers (an Auto policy runs as its cap).
template <class F>
auto run(Threads policy, std::size_t stack, F&& f) -> std::invoke_result_t<F&> {
  if (policy.is_ambient()) return f();
  std::size_t n = policy.payload();
  if (policy.is_auto()) n = resolve(policy, [](std::size_t c) { return c; });
  return in_scoped_pool(n, stack, f);
}

template <class Recommend>
std::size_t resolve(Threads policy, Recommend&& recommend) {
  const std::size_t cores = all_cores();
  auto clamp = [&](std::size_t v) { return v == 0 ? std::size_t(1) : (v > cores ? cores : v); };
  switch (policy.tag()) {
    case Threads::Tag::Ambient:
      return parallel::threads();
    case Threads::Tag::Count:
      return clamp(policy.payload() == 0 ? cores : policy.payload());
    case Threads::Tag::Auto:
    default: {
      std::size_t c = policy.payload() == 0 ? cores : clamp(policy.payload());
      return clamp(static_cast<std::size_t>(recommend(c)));
    }
  }
}

template <class Children>
std::size_t supernode_tree_depth(std::size_t count, Children&& children) {
  if (count == 0) return 0;
  std::vector<std::uint8_t> has_parent(count, 0);
  for (std::size_t v = 0; v < count; ++v)
    for (std::size_t c : children(v))
      if (c < count) has_parent[c] = 1;
  // 0 unvisited, 1 on the walk, 2 done; guards against malformed input.
  std::vector<std::uint8_t> state(count, 0);
  std::vector<std::size_t> depth(count, 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  std::size_t best = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (has_parent[r] || state[r] != 0) continue;
    stack.emplace_back(r, 0);
    state[r] = 1;
    while (!stack.empty()) {
      auto& [v, k] = stack.back();
      const auto& kids = children(v);
      if (k < std::size(kids)) {
        std::size_t c = *(std::begin(kids) + k);
        ++k;
        if (c < count && state[c] == 0) {
          state[c] = 1;
          stack.emplace_back(c, 0);
        }
        continue;
      }
      std::size_t d = 0;
      for (std::size_t c : kids)
        if (c < count && state[c] == 2 && depth[c] > d) d = depth[c];
      depth[v] = d + 1;
      state[v] = 2;
      if (depth[v] > best) best = depth[v];
      stack.pop_back();
    }
  }
  return best;
}

}  // namespace tovik::settings
