#pragma once
// Work-stealing pools over oneTBB: one task_arena per pool. Every task body the
// parallel layer runs records, in a thread-local, the pool it belongs to, so a
// thread knows whether it works for a pool and for which.

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "logging.hpp"
#include "solver_settings.hpp"

namespace tovik::parallel {

class Pool {
 public:
  // Largest worker count a pool is built with; larger requests fail.
  static constexpr std::size_t kMaxThreads = 4096;
  // The one worker stack size of the process (oneTBB has a single setting),
  // large enough for every phase since deep traversals use explicit stacks.
  static constexpr std::size_t kWorkerStack = std::size_t(16) << 20;

  // Builds a pool of exactly `threads` threads (the thread that enters it
  // counts as one), or of fewer when a limit on the address space leaves no
  // room for the worker threads. Counts beyond the machine's cores raise
  // oneTBB's global parallelism limit for as long as the pool lives.
  static Result<std::shared_ptr<Pool>> create(std::size_t threads);

  // A pool of `threads` threads whose scheduler is set up on the first work
  // handed to it, not here: the count is fixed at once, but a process whose
  // calls all stay on the calling thread never pays for oneTBB's start-up.
  // A failure to start surfaces as an internal failure at that first use.
  static std::unique_ptr<Pool> deferred(std::size_t threads);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t threads() const { return threads_; }

  // Runs f as work of this pool and returns its result: the calling thread
  // joins the pool for the call (also when it is a worker of another pool).
  template <class F>
  decltype(auto) execute(F&& f);

  tbb::task_arena& arena() {
    ready();
    return arena_;
  }

 private:
  explicit Pool(std::size_t threads);
  // Sets up the scheduler and the arena; throws when oneTBB cannot.
  void start();
  // start() once, for a pool made by deferred().
  void ready() {
    if (!started_.load(std::memory_order_acquire)) start_deferred();
  }
  void start_deferred();
  std::size_t threads_;
  tbb::task_arena arena_;
  bool raised_ = false;  // registered a count above the machine's cores
  std::atomic<bool> started_{false};
  std::mutex start_mu_;
};

namespace detail {
// The pool whose task is running on this thread, or null outside every pool.
inline thread_local Pool* tl_current = nullptr;

// Marks the running thread as working for `pool` for the guard's lifetime.
struct InPool {
  Pool* saved;
  explicit InPool(Pool* pool) : saved(tl_current) { tl_current = pool; }
  ~InPool() { tl_current = saved; }
  InPool(const InPool&) = delete;
  InPool& operator=(const InPool&) = delete;
};

// Tasks of the primitives running on this thread, one inside another.
inline thread_local std::size_t tl_task_depth = 0;

// What a task takes over from the thread that made it: the log's in-sink
// mark and the caller's check (settings::CallerCheck).
struct TaskMarks {
  bool in_sink = false;
  const settings::CallerCheck* caller = nullptr;
  static TaskMarks here() { return {logging::in_sink(), settings::CallerCheck::current()}; }
};

// InPool for the body of a task a primitive made (a piece of a loop, a
// joined or spawned closure), with the marks of the thread that made it.
struct InTask : InPool {
  InTask(Pool* pool, const TaskMarks& marks) : InPool(pool), mark(marks.in_sink), caller(marks.caller) {
    ++tl_task_depth;
  }
  ~InTask() { --tl_task_depth; }
  logging::SinkMark mark;
  settings::CallerAdopt caller;
};

// Sets the process's worker stack size once, before the first pool exists.
void init_scheduler();

// Lingering workers (see linger) and the count of work starts they watch.
inline std::atomic<std::uint64_t> work_epoch{0};
inline std::atomic<std::size_t> lingering{0};

// Tells lingering workers that new work starts, so that they return to the
// scheduler and take it.
inline void new_work() {
  if (lingering.load(std::memory_order_relaxed) != 0) work_epoch.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

// The pool of the calling thread's running task, or null.
inline Pool* current_pool() { return detail::tl_current; }
inline bool in_any_pool() { return detail::tl_current != nullptr; }

// The process-wide pool, created on first use with one thread per available
// core. Throws when it cannot be created.
Pool& global_pool();

// Cores the process may use (affinity honoured); 1 when unknown.
std::size_t available_cores();

template <class F>
decltype(auto) Pool::execute(F&& f) {
  if (detail::tl_current == this) return f();
  ready();
  detail::new_work();
  const bool in_sink = logging::in_sink();
  return arena_.execute([&]() -> decltype(auto) {
    detail::InPool guard(this);
    const logging::SinkMark mark(in_sink);
    return f();
  });
}

}  // namespace tovik::parallel
