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

#include "memory.hpp"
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
    memory::CheckedSize c;
    const std::size_t bytes = c.add(c.mul(k, kWorkerAddressSpace), kWorkRoom);
    if (!c.fits()) continue;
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
      // Constructing the arena object does not touch the scheduler.
      arena_(static_cast<int>(threads), 1) {}

void Pool::start() {
  detail::init_scheduler();
  if (!raised_ && threads_ > static_cast<std::size_t>(tbb::info::default_concurrency())) {
    ParallelismLimit::get().add(threads_);
    raised_ = true;
  }
  arena_.initialize();
  started_.store(true, std::memory_order_release);
}

void Pool::start_deferred() {
  std::lock_guard lock(start_mu_);
  if (started_.load(std::memory_order_relaxed)) return;
  try {
    start();
  } catch (const std::exception& e) {
    internal_failure(fmt::format("cannot start a worker pool of {} threads: {}", threads_, e.what()));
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
  // The entering thread counts as one; fewer workers than asked for when the
  // address space has no room for them (results never depend on the count).
  threads = 1 + workers_with_room(threads - 1);
  try {
    std::shared_ptr<Pool> pool(new Pool(threads));
    pool->start();
    return pool;
  } catch (const std::exception& e) {
    return fail(TovikError::io(fmt::format("cannot build a worker pool of {} threads: {}", threads, e.what())));
  }
}

std::unique_ptr<Pool> Pool::deferred(std::size_t threads) { return std::unique_ptr<Pool>(new Pool(threads)); }

Pool& global_pool() {
  // One thread per available core, fixed here; the scheduler starts with the
  // first work handed to the pool. Never shut down: workers may still be
  // running at process exit.
  static Pool* pool = Pool::deferred(1 + workers_with_room(available_cores() - 1)).release();
  return *pool;
}

}  // namespace tovik::parallel
