#include "parallel/pool.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "tuning.hpp"

namespace tovik::parallel {

namespace detail {
void init_scheduler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives for the whole process: the setting holds while the object exists.
    static auto* stack = new tbb::global_control(tbb::global_control::thread_stack_size, Pool::kWorkerStack);
    (void)stack;
  });
}
}  // namespace detail

std::size_t available_cores() { return tuning::available_cores(); }

namespace {

// oneTBB applies the smallest of the live parallelism limits, so one control
// holds the largest count among the pools wider than the machine.
class ParallelismLimit {
 public:
  static ParallelismLimit& get() {
    static auto* limit = new ParallelismLimit();  // outlives every pool
    return *limit;
  }
  void add(std::size_t n) {
    std::lock_guard lock(mu_);
    counts_.insert(n);
    update();
  }
  void remove(std::size_t n) {
    std::lock_guard lock(mu_);
    counts_.erase(counts_.find(n));
    update();
  }

 private:
  void update() {
    std::size_t want = counts_.empty() ? 0 : *counts_.rbegin();
    if (want == current_) return;
    control_.reset();
    if (want != 0) control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, want);
    current_ = want;
  }
  std::mutex mu_;
  std::multiset<std::size_t> counts_;
  std::unique_ptr<tbb::global_control> control_;
  std::size_t current_ = 0;
};

// Address space a new worker thread takes: its stack, and the arena the C
// library's malloc reserves for a thread's first allocation (oneTBB and the
// thread-local storage of a loaded module allocate on every new thread).
constexpr std::size_t kWorkerAddressSpace = Pool::kWorkerStack + (std::size_t(64) << 20);
// Room left over for the work the workers are for.
constexpr std::size_t kWorkRoom = std::size_t(128) << 20;

// How many of `wanted` more worker threads the address space has room for.
// oneTBB starts its workers when work arrives and ends the process when it
// cannot start one, so under a limit on the address space a pool is built
// only as wide as the room it finds now, with some left for the work.
std::size_t workers_with_room(std::size_t wanted) {
  rlimit limit{};
  if (wanted == 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  for (std::size_t k = wanted; k > 0; k /= 2) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(k, kWorkerAddressSpace, &bytes) || __builtin_add_overflow(bytes, kWorkRoom, &bytes))
      continue;
    void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) {
      munmap(room, bytes);
      return k;
    }
  }
  return 0;
}

}  // namespace

Pool::Pool(std::size_t threads)
    : threads_(threads),
      // One slot is kept for the entering thread, the others for workers.
      arena_(static_cast<int>(threads), 1) {
  if (threads > static_cast<std::size_t>(tbb::info::default_concurrency())) {
    ParallelismLimit::get().add(threads);
    raised_ = true;
  }
}

Pool::~Pool() {
  arena_.terminate();
  if (raised_) ParallelismLimit::get().remove(threads_);
}

Result<std::shared_ptr<Pool>> Pool::create(std::size_t threads) {
  if (threads == 0 || threads > kMaxThreads) {
    return fail(TovikError::io(fmt::format("cannot build a worker pool of {} threads", threads)));
  }
  detail::init_scheduler();
  // The entering thread counts as one; fewer workers than asked for when the
  // address space has no room for them (results never depend on the count).
  threads = 1 + workers_with_room(threads - 1);
  try {
    std::shared_ptr<Pool> pool(new Pool(threads));
    pool->arena_.initialize();
    return pool;
  } catch (const std::exception& e) {
    return fail(TovikError::io(fmt::format("cannot build a worker pool of {} threads: {}", threads, e.what())));
  }
}

void prepare_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      detail::init_scheduler();
      // A one-slot arena is the cheapest object whose set-up initialises the
      // runtime; it is dropped at once, the runtime stays.
      tbb::task_arena arena(1, 1);
      arena.initialize();
      arena.terminate();
    } catch (const std::exception&) {
      // Left to the first real pool, which reports it.
    }
  });
}

Pool& global_pool() {
  static Pool* pool =
      [] {
        std::size_t n = static_cast<std::size_t>(tbb::info::default_concurrency());
        if (n == 0) n = 1;
        auto made = Pool::create(n);
        if (!made) internal_failure(made.error().to_string());
        // Never shut down: workers may still be running at process exit.
        return new std::shared_ptr<Pool>(std::move(*made));
      }()
          ->get();
  return *pool;
}

}  // namespace tovik::parallel
