#pragma once
// The parallel primitives every numeric part uses. Each runs in the pool of
// the calling thread's task, or in the global pool for a thread outside every
// pool. A range may split at its middle while both halves keep at least the
// minimum piece length; whether a piece that may split does is decided on
// demand (oneTBB's auto partitioner cuts while workers are idle), so the
// pieces vary from run to run. Results stay deterministic because values come
// back in position order and no caller lets a result depend on where a piece
// starts or ends (per-piece state is scratch only). A task's exception
// never cancels other work: it is raised again in the caller once everything
// the primitive started has finished (lowest position, first closure, first
// failure captured).

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "memory.hpp"
#include "parallel/pool.hpp"

namespace tovik::parallel {

// A pause inside a busy wait, which lets the core's sibling thread run.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() holds: a pause after each failed check, and every
// 1024th time a yield to the scheduler instead.
template <class P>
void spin_until(P&& done) {
  for (std::size_t spin = 1; !done(); ++spin) {
    if (spin % 1024 == 0)
      std::this_thread::yield();
    else
      spin_pause();
  }
}

namespace detail {

// [start, end) with the minimum piece length m; the split keeps the left
// half floor(len/2) long and hands the right half to whoever steals it.
struct Range {
  std::size_t start, end, m;
  Range(std::size_t s, std::size_t e, std::size_t min) : start(s), end(e), m(min) {}
  Range(Range& r, tbb::split) : start(r.start + (r.end - r.start) / 2), end(r.end), m(r.m) { r.end = start; }
  bool empty() const { return start >= end; }
  bool is_divisible() const { return (end - start) / 2 >= m; }
};

// Keeps the failure of the lowest position.
class Failure {
 public:
  void record(std::size_t pos, std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (!e_ || pos < pos_) {
      pos_ = pos;
      e_ = std::move(e);
    }
  }
  void rethrow() {
    if (e_) std::rethrow_exception(e_);
  }

 private:
  std::mutex mu_;
  std::size_t pos_ = 0;
  std::exception_ptr e_;
};

// The pool a primitive runs in; reading it creates the global pool.
inline Pool& home_pool() {
  Pool* cur = current_pool();
  return cur ? *cur : global_pool();
}

// Runs piece(start, end, at) over [0, len) split with minimum length m; `at`
// tracks the position being processed so a failure knows where it happened.
template <class PieceFn>
void split_run(std::size_t len, std::size_t min_len, PieceFn&& piece) {
  std::size_t m = min_len == 0 ? 1 : min_len;
  Pool& pool = home_pool();
  if (len / 2 < m) {
    std::size_t at = 0;
    piece(std::size_t(0), len, at);
    return;
  }
  Failure failure;
  new_work();
  const TaskMarks marks = TaskMarks::here();
  auto loop = [&] {
    tbb::parallel_for(
        Range(0, len, m),
        [&](const Range& r) {
          InTask guard(&pool, marks);
          std::size_t at = r.start;
          try {
            piece(r.start, r.end, at);
          } catch (...) {
            failure.record(at, std::current_exception());
          }
        },
        tbb::auto_partitioner());
  };
  if (current_pool() == &pool) {
    loop();
  } else {
    pool.execute(loop);
  }
  failure.rethrow();
}

template <class F, class... Args>
decltype(auto) call_value(F& f, Args&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
    f(std::forward<Args>(args)...);
    return std::monostate{};
  } else {
    return f(std::forward<Args>(args)...);
  }
}
template <class F, class... Args>
using ValueOf = std::decay_t<decltype(call_value(std::declval<F&>(), std::declval<Args>()...))>;

}  // namespace detail

// The calling thread's slot in the pool it works for, below the pool's
// thread count (0 outside every pool): threads running at once hold
// different slots.
inline std::size_t thread_slot() {
  const int i = tbb::this_task_arena::current_thread_index();
  return i < 0 ? 0 : static_cast<std::size_t>(i);
}

// Thread count of the current pool (the global pool outside every pool), >= 1.
inline std::size_t threads() {
  std::size_t t = detail::home_pool().threads();
  return t == 0 ? 1 : t;
}

// Calls f(i) once for every i in [0, n).
template <class F>
void for_each(std::size_t n, std::size_t min_len, F&& f) {
  detail::split_run(n, min_len, [&](std::size_t s, std::size_t e, std::size_t& at) {
    for (at = s; at < e; ++at) f(at);
  });
}

// Moves every item into one call f(item); the storage is released on return.
template <class T, class A, class F>
void for_each_owned(std::vector<T, A> items, std::size_t min_len, F&& f) {
  std::exception_ptr failed;
  {
    std::vector<T, A> owned = std::move(items);
    T* data = owned.data();
    try {
      detail::split_run(owned.size(), min_len, [&](std::size_t s, std::size_t e, std::size_t& at) {
        for (at = s; at < e; ++at) f(std::move(data[at]));
      });
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

// True when pred(i) holds for some i in [0, n); stops looking once one held.
template <class P>
bool any(std::size_t n, std::size_t min_len, P&& pred) {
  std::atomic<bool> found{false};
  detail::split_run(n, min_len, [&](std::size_t s, std::size_t e, std::size_t& at) {
    for (at = s; at < e; ++at) {
      if (found.load(std::memory_order_relaxed)) return;
      bool hit = pred(at);
      if (found.load(std::memory_order_relaxed)) return;
      if (hit) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load(std::memory_order_relaxed);
}

// Calls f(j, chunk j) for the chunks [j*L, min((j+1)*L, len)) of seq; L = 0 means 1.
template <class T, class F>
void chunks_mut(std::span<T> seq, std::size_t chunk_len, F&& f) {
  std::size_t len = seq.size();
  std::size_t l = chunk_len == 0 ? 1 : chunk_len;
  std::size_t count = len / l + (len % l != 0 ? 1 : 0);
  detail::split_run(count, 1, [&](std::size_t s, std::size_t e, std::size_t& at) {
    for (at = s; at < e; ++at) {
      std::size_t b = at * l;
      std::size_t end = (len - b < l) ? len : b + l;
      f(at, seq.subspan(b, end - b));
    }
  });
}

// Calls f(i, a[i], b[i]) for i below min(len a, len b); a is only read.
template <class A, class B, class F>
void zip_mut(std::span<A> a, std::span<B> b, F&& f) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  detail::split_run(n, 1, [&](std::size_t s, std::size_t e, std::size_t& at) {
    for (at = s; at < e; ++at) f(at, std::as_const(a[at]), b[at]);
  });
}

namespace detail {

// Result slots filled in place; values already made are destroyed on failure.
template <class R>
class Slots {
 public:
  explicit Slots(std::size_t n) : n_(n) {
    if constexpr (kDirect) {
      out_.resize(n);
    } else if (n > 0) {
      raw_ = static_cast<R*>(mi_malloc_aligned(n * sizeof(R), alignof(R)));
      if (!raw_) throw std::bad_alloc();
    }
  }
  ~Slots() {
    if constexpr (!kDirect) {
      if (raw_) {
        if (complete_) {
          for (std::size_t i = 0; i < n_; ++i) std::destroy_at(raw_ + i);
        } else {
          for (auto [s, e] : done_)
            for (std::size_t i = s; i < e; ++i) std::destroy_at(raw_ + i);
        }
        mi_free(raw_);
      }
    }
  }
  template <class V>
  void put(std::size_t i, V&& v) {
    if constexpr (kDirect) {
      out_[i] = std::forward<V>(v);
    } else {
      std::construct_at(raw_ + i, std::forward<V>(v));
    }
  }
  // A piece that stopped early keeps the values it made in [s, e).
  void keep(std::size_t s, std::size_t e) {
    if constexpr (!kDirect) {
      std::lock_guard lock(mu_);
      done_.emplace_back(s, e);
    }
  }
  Vec<R> take() {
    if constexpr (kDirect) {
      return std::move(out_);
    } else {
      Vec<R> v;
      v.reserve(n_);
      for (std::size_t i = 0; i < n_; ++i) v.push_back(std::move(raw_[i]));
      complete_ = true;
      return v;
    }
  }

 private:
  // vector<bool> packs bits, so neighbouring slots share a word: its values
  // go through the raw slots like any type without a default value.
  static constexpr bool kDirect =
      !std::is_same_v<R, bool> && std::is_default_constructible_v<R> && std::is_move_assignable_v<R>;
  std::size_t n_;
  Vec<R> out_;
  R* raw_ = nullptr;
  bool complete_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::size_t, std::size_t>> done_;
};

template <class R, class PieceFn>
Vec<R> map_run(std::size_t n, std::size_t min_len, PieceFn&& piece_fn) {
  Slots<R> slots(n);
  detail::split_run(n, min_len, [&](std::size_t s, std::size_t e, std::size_t& at) {
    at = s;
    try {
      piece_fn(slots, s, e, at);
    } catch (...) {
      slots.keep(s, at);
      throw;
    }
    slots.keep(s, e);
  });
  return slots.take();
}

}  // namespace detail

// The values f(0), ..., f(n - 1), in index order.
template <class F>
auto map(std::size_t n, std::size_t min_len, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  return detail::map_run<R>(n, min_len, [&](auto& slots, std::size_t s, std::size_t e, std::size_t& at) {
    for (at = s; at < e; ++at) slots.put(at, f(at));
  });
}

// The values f(item) in item order; every item is moved into one call.
template <class T, class A, class F>
auto map_owned(std::vector<T, A> items, std::size_t min_len, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, T&&>>;
  std::vector<T, A> owned = std::move(items);
  T* data = owned.data();
  std::size_t n = owned.size();
  auto out = [&] {
    try {
      return detail::map_run<R>(n, min_len, [&](auto& slots, std::size_t s, std::size_t e, std::size_t& at) {
        for (at = s; at < e; ++at) slots.put(at, f(std::move(data[at])));
      });
    } catch (...) {
      std::vector<T, A>().swap(owned);
      throw;
    }
  }();
  std::vector<T, A>().swap(owned);
  return out;
}

// Like map, with a working state made by init() once per unsplit piece.
template <class I, class F>
auto map_init(std::size_t n, I&& init, F&& f) {
  using S = std::decay_t<std::invoke_result_t<I&>>;
  using R = std::decay_t<std::invoke_result_t<F&, S&, std::size_t>>;
  if (n == 0) {
    (void)detail::home_pool();
    S state = init();
    (void)state;
    return Vec<R>();
  }
  return detail::map_run<R>(n, 1, [&](auto& slots, std::size_t s, std::size_t e, std::size_t& at) {
    S state = init();
    for (at = s; at < e; ++at) slots.put(at, f(state, at));
  });
}

namespace detail {
template <class A, class B>
auto join_in(Pool& pool, A& a, B& b) {
  using RA = ValueOf<A>;
  using RB = ValueOf<B>;
  std::optional<RA> ra;
  std::optional<RB> rb;
  std::exception_ptr ea, eb;
  tbb::task_group group;
  new_work();
  const TaskMarks marks = TaskMarks::here();
  group.run([&] {
    InTask guard(&pool, marks);
    try {
      rb.emplace(call_value(b));
    } catch (...) {
      eb = std::current_exception();
    }
  });
  try {
    ra.emplace(call_value(a));
  } catch (...) {
    ea = std::current_exception();
  }
  group.wait();
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
  return std::pair<RA, RB>(std::move(*ra), std::move(*rb));
}
}  // namespace detail

// Runs a and b, possibly at once (b may be stolen); returns both results
// (std::monostate for a closure returning nothing).
template <class A, class B>
auto join(A&& a, B&& b) {
  Pool* cur = current_pool();
  if (cur) return detail::join_in(*cur, a, b);
  Pool& g = global_pool();
  return g.execute([&] { return detail::join_in(g, a, b); });
}

class Scope;
namespace detail {
struct ScopeState {
  explicit ScopeState(Pool* p) : pool(p) {}
  Pool* pool;
  tbb::task_group group;
  std::mutex mu;
  std::exception_ptr first;
  void capture(std::exception_ptr e) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(e);
  }
};
}  // namespace detail

// Handle of an open scope; tasks spawned on it finish before scope() returns.
class Scope {
 public:
  explicit Scope(detail::ScopeState* s) : s_(s) {}

  template <class T>
  void spawn(T&& task) const;

 private:
  detail::ScopeState* s_;
};

namespace detail {
// The record of one spawned task; oneTBB calls it through a const reference.
template <class T>
struct SpawnedTask {
  ScopeState* s;
  TaskMarks marks;
  mutable T task;
  void operator()() const {
    InTask guard(s->pool, marks);
    try {
      task(Scope(s));
    } catch (...) {
      s->capture(std::current_exception());
    }
  }
};
}  // namespace detail

template <class T>
void Scope::spawn(T&& task) const {
  detail::SpawnedTask<std::decay_t<T>> run{s_, detail::TaskMarks::here(), std::forward<T>(task)};
  detail::ScopeState* s = s_;
  detail::new_work();
  if (current_pool() == s->pool) {
    s->group.run(std::move(run));
  } else {
    s->pool->execute([&] { s->group.run(std::move(run)); });
  }
}

namespace detail {
template <class Body>
auto scope_in(Pool& pool, Body& body) {
  using R = ValueOf<Body, Scope>;
  ScopeState state(&pool);
  std::optional<R> result;
  try {
    result.emplace(call_value(body, Scope(&state)));
  } catch (...) {
    state.capture(std::current_exception());
  }
  state.group.wait();
  if (state.first) std::rethrow_exception(state.first);
  if constexpr (std::is_same_v<R, std::monostate>) {
    return;
  } else {
    return std::move(*result);
  }
}
}  // namespace detail

// Runs body(scope) and waits for every task spawned on the scope.
template <class Body>
auto scope(Body&& body) {
  Pool* cur = current_pool();
  if (cur) return detail::scope_in(*cur, body);
  Pool& g = global_pool();
  return g.execute([&] { return detail::scope_in(g, body); });
}

// Runs f as work of a pool: on the calling worker, or inside the global pool
// for a thread outside every pool when that pool has 2 threads or more.
template <class F>
decltype(auto) enter(F&& f) {
  detail::new_work();
  if (current_pool()) return f();
  Pool& g = global_pool();
  if (g.threads() < 2) return f();
  return g.execute(f);
}

// Runs f as enter() does, such that a thread waiting inside f for parallel
// work runs only tasks that f started. Work done while a lock is held (a
// value built once while other callers wait) needs it: an outside task run
// during the wait could ask for the same lock on the same thread.
template <class F>
decltype(auto) isolated(F&& f) {
  return enter([&]() -> decltype(auto) {
    return tbb::this_task_arena::isolate([&]() -> decltype(auto) { return f(); });
  });
}

// Sorts seq by less in the current pool (the global pool outside every pool).
// As with std::sort, elements that compare equal end in no fixed order, so a
// caller that needs the same result on every run orders every pair of
// distinct elements (for example by a key that ends in a unique index).
template <class T, class Less = std::less<>>
void sort(std::span<T> seq, Less less = {}) {
  enter([&] {
    if (seq.size() < 2 || threads() < 2)
      std::sort(seq.begin(), seq.end(), less);
    else
      tbb::parallel_sort(seq.begin(), seq.end(), less);
  });
}

// A pool's workers go to sleep after a short idle time, and a sleeping
// worker takes tens of microseconds to wake, the pool's workers one after
// another. After a short call whose caller may well call again soon (a
// factorization or refactor in a loop), linger keeps them awake for up to
// `how_long`: each of the pool's other threads takes a task that waits,
// spinning, until new work starts in the process or the time is up. Inside
// a task of a primitive (a call nested in parallel work) it does nothing,
// since the enclosing work still needs the workers.
inline void linger(std::chrono::microseconds how_long) {
  if (detail::tl_task_depth != 0) return;
  Pool& pool = detail::home_pool();
  const std::size_t others = pool.threads() > 1 ? pool.threads() - 1 : 0;
  if (others == 0 || how_long.count() <= 0) return;
  const std::uint64_t epoch = detail::work_epoch.load(std::memory_order_relaxed);
  detail::lingering.fetch_add(others, std::memory_order_relaxed);
  for (std::size_t i = 0; i < others; ++i)
    pool.arena().enqueue([epoch, how_long] {
      const auto until = std::chrono::steady_clock::now() + how_long;
      for (std::size_t spin = 1; detail::work_epoch.load(std::memory_order_relaxed) == epoch; ++spin) {
        spin_pause();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      detail::lingering.fetch_sub(1, std::memory_order_relaxed);
    });
}

}  // namespace tovik::parallel
