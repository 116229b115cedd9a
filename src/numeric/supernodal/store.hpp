#pragma once
// Pooled scratch objects and the per-supernode result table of the numeric
// factorizations.
//
// ScratchPool<P> keeps growable scratch objects between the short tasks of a
// factorization, so warm factorizations and refactorizations do not allocate
// their scratch:
//
//   ScratchPool<Vec<double>> pool;              // owned by the factorization
//   {
//     Lent<Vec<double>> buf = pool.take();      // any worker, any time
//     buf->assign(m, 0.0);                      // contents are the last holder's
//     ...
//   }                                           // back on the free list here
//
// A returned object whose heap (capacity x element size over all its vectors)
// exceeds kPoolLimitBytes is freed instead of kept. A pooled type reports its
// heap through a member `std::size_t heap_bytes() const`; plain vectors and
// VecTriple are measured here. Every Lent must be destroyed before its pool.
//
// SharedSlots<R> is a fixed-length table with one record per index (per
// supernode) that concurrent tasks write without a lock, each task only its
// own entries; readers rely on the forest traversal to order the write first.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "memory.hpp"
#include "symbolic/checks.hpp"

namespace tovik::numeric::supernodal {

// Objects above this many heap bytes are freed instead of pooled.
inline constexpr std::size_t kPoolLimitBytes = 262144;

// Three growable vectors lent as one object (the LDL^T node step's scratch).
template <class T>
using VecTriple = std::array<Vec<T>, 3>;

template <class U>
std::size_t scratch_heap_bytes(const Vec<U>& v) {
  return v.capacity() * sizeof(U);
}
template <class U>
std::size_t scratch_heap_bytes(const VecTriple<U>& t) {
  return (t[0].capacity() + t[1].capacity() + t[2].capacity()) * sizeof(U);
}
template <class P>
requires requires(const P& p) {
  { p.heap_bytes() } -> std::convertible_to<std::size_t>;
}
std::size_t scratch_heap_bytes(const P& p) { return p.heap_bytes(); }

template <class P>
class ScratchPool;

// A scratch object on loan from a pool; gives it back when destroyed.
template <class P>
class Lent {
 public:
  Lent(Lent&& other) noexcept : obj_(std::move(other.obj_)), pool_(std::exchange(other.pool_, nullptr)) {}
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  Lent& operator=(Lent&&) = delete;
  ~Lent();

  P& operator*() { return obj_; }
  P* operator->() { return &obj_; }
  P& get() { return obj_; }
  const P& get() const { return obj_; }

 private:
  friend class ScratchPool<P>;
  Lent(P obj, ScratchPool<P>* pool) : obj_(std::move(obj)), pool_(pool) {}
  P obj_;
  ScratchPool<P>* pool_;
};

template <class P>
class ScratchPool {
 public:
  // What the pool did so far; a test hook, counted without the lock.
  struct Stats {
    std::size_t made = 0;    // takes that made a new empty object
    std::size_t reused = 0;  // takes served from the free list
    std::size_t pooled = 0;  // returns kept on the free list
    std::size_t freed = 0;   // returns freed (over the limit, or poisoned pool)
  };

  ScratchPool() = default;
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // The most recently returned object, else a new empty one. Never fails.
  Lent<P> take() {
    P obj;
    bool got = false;
    {
      std::lock_guard lock(mu_);
      if (!poisoned_ && !free_.empty()) {
        obj = std::move(free_.back());
        free_.pop_back();
        got = true;
      }
    }
    (got ? reused_ : made_).fetch_add(1, std::memory_order_relaxed);
    return Lent<P>(std::move(obj), this);
  }

  // Objects resting on the free list.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }
  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }
  // From now on every take makes a new object and every return frees it.
  // Happens by itself when a return cannot grow the free list.
  void poison() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }
  Stats stats() const {
    return {made_.load(std::memory_order_relaxed), reused_.load(std::memory_order_relaxed),
            pooled_.load(std::memory_order_relaxed), freed_.load(std::memory_order_relaxed)};
  }

 private:
  friend class Lent<P>;

  void give_back(P&& returned) noexcept {
    P obj = std::move(returned);
    if (scratch_heap_bytes(obj) > kPoolLimitBytes) {
      freed_.fetch_add(1, std::memory_order_relaxed);
      return;  // obj is freed here, outside the lock
    }
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      if (!poisoned_) {
        try {
          free_.push_back(std::move(obj));
          kept = true;
        } catch (...) {
          poisoned_ = true;  // push_back left obj untouched; it is freed below
        }
      }
    }
    (kept ? pooled_ : freed_).fetch_add(1, std::memory_order_relaxed);
  }

  mutable std::mutex mu_;
  Vec<P> free_;
  bool poisoned_ = false;
  std::atomic<std::size_t> made_{0}, reused_{0}, pooled_{0}, freed_{0};
};

template <class P>
Lent<P>::~Lent() {
  if (pool_) pool_->give_back(std::move(obj_));
}

// One record per index, created zeroed with its final length. Entry i is
// written only by the task owning i; distinct entries may be written at once.
template <class R>
class SharedSlots {
 public:
  explicit SharedSlots(std::size_t n) : v_(n) {}

  std::size_t size() const { return v_.size(); }
  void set(std::size_t i, R record) { v_[check(i)] = std::move(record); }
  const R& get(std::size_t i) const { return v_[check(i)]; }
  // The owner's in-place access to entry i.
  R& at(std::size_t i) { return v_[check(i)]; }
  // Entry i, leaving a zeroed record in its place.
  R take(std::size_t i) { return std::exchange(v_[check(i)], R{}); }
  // Entries [a, a + k).
  std::span<const R> range(std::size_t a, std::size_t k) const {
    if (a > v_.size() || k > v_.size() - a) symbolic::contract_failure("SharedSlots::range", "range outside the table");
    return {v_.data() + a, k};
  }

 private:
  std::size_t check(std::size_t i) const {
    if (i >= v_.size()) symbolic::contract_failure("SharedSlots", "index outside the table");
    return i;
  }
  Vec<R> v_;
};

}  // namespace tovik::numeric::supernodal
