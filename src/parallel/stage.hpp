#pragma once
// Stages of one parallel region: a fixed set of workers (started once, say
// by for_each over the thread count) that pass through several stages in
// turn, each a list of items any worker may claim, without a fork and join
// per stage. A Trap keeps the first exception of any item while the other
// items still run, so that no worker waits for an item that never ends.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "memory.hpp"
#include "parallel/parallel.hpp"

namespace tovik::parallel {

// The first exception thrown by an item of a staged region; the other items
// still run, so that no worker waits for an item that never ends.
class Trap {
 public:
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!e_) e_ = std::current_exception();
      hit_.store(true, std::memory_order_relaxed);
    }
  }
  bool hit() const { return hit_.load(std::memory_order_relaxed); }
  void rethrow() {
    if (e_) std::rethrow_exception(e_);
  }

 private:
  std::atomic<bool> hit_{false};
  std::mutex mu_;
  std::exception_ptr e_;
};

// A stage of a staged region: its items are claimed one at a time by
// whichever worker comes. A worker waits only for items already claimed,
// whose workers are running them, so a single worker finishes every stage
// and the stages need no fork and join of their own.
//
// With `parts` > 1 the items are cut into that many consecutive parts, and a
// worker claims from the part of its thread slot first, then from the
// others: a pool's threads mostly keep their slots, so from one call to the
// next a thread works on the same items, whose data its caches still hold.
class Stage {
 public:
  explicit Stage(std::size_t count, std::size_t parts = 1)
      : count_(count), parts_(std::max<std::size_t>(1, std::min(parts, count))), part_(parts_) {
    for (std::size_t p = 0; p < parts_; ++p) part_[p].next.store(count_ * p / parts_, std::memory_order_relaxed);
  }
  std::size_t count() const { return count_; }

  template <class F>
  void run(Trap& trap, F&& f) {
    const std::size_t home = parts_ == 1 ? 0 : parallel::thread_slot() % parts_;
    for (std::size_t k = 0; k < parts_; ++k) {
      const std::size_t p = (home + k) % parts_, end = count_ * (p + 1) / parts_;
      for (std::size_t i; (i = part_[p].next.fetch_add(1, std::memory_order_relaxed)) < end;) {
        trap.guard([&] { f(i); });
        done_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  // Spins until every item is done.
  void wait() const {
    parallel::spin_until([&] { return done_.load(std::memory_order_acquire) >= count_; });
  }
  // The same, calling idle() every 1024 spins meanwhile (a look the waiting
  // thread owes its caller while others run the items).
  template <class Idle>
  void wait(Idle&& idle) const {
    std::size_t spin = 0;
    parallel::spin_until([&] {
      if (++spin % 1024 == 0) idle();
      return done_.load(std::memory_order_acquire) >= count_;
    });
  }

 private:
  struct Part {
    std::atomic<std::size_t> next{0};
    char padding[56];  // parts' counters in lines of their own
  };
  std::size_t count_;
  std::size_t parts_;
  Vec<Part> part_;
  std::atomic<std::size_t> done_{0};
};

}  // namespace tovik::parallel
