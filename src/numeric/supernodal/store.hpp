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
#include <memory>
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

namespace detail {
// The shared state of a pool, at a fixed address so a pool can move while
// objects are lent.
template <class P>
struct PoolState {
  std::mutex mu;
  Vec<P> free;
  bool poisoned = false;
  std::atomic<std::size_t> made{0}, reused{0}, pooled{0}, freed{0};

  void give_back(P&& returned) noexcept {
    P obj = std::move(returned);
    if (scratch_heap_bytes(obj) > kPoolLimitBytes) {
      freed.fetch_add(1, std::memory_order_relaxed);
      return;  // obj is freed here, outside the lock
    }
    bool kept = false;
    {
      std::lock_guard lock(mu);
      if (!poisoned) {
        try {
          free.push_back(std::move(obj));
          kept = true;
        } catch (...) {
          poisoned = true;  // push_back left obj untouched; it is freed below
        }
      }
    }
    (kept ? pooled : freed).fetch_add(1, std::memory_order_relaxed);
  }
};
}  // namespace detail

// A scratch object on loan from a pool; gives it back when destroyed.
template <class P>
class Lent {
 public:
  Lent(Lent&& other) noexcept : obj_(std::move(other.obj_)), pool_(std::exchange(other.pool_, nullptr)) {}
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  Lent& operator=(Lent&&) = delete;
  ~Lent() {
    if (pool_) pool_->give_back(std::move(obj_));
  }

  P& operator*() { return obj_; }
  P* operator->() { return &obj_; }
  P& get() { return obj_; }
  const P& get() const { return obj_; }

 private:
  friend class ScratchPool<P>;
  Lent(P obj, detail::PoolState<P>* pool) : obj_(std::move(obj)), pool_(pool) {}
  P obj_;
  detail::PoolState<P>* pool_;
};

// Movable (lent objects stay valid across a move); a moved-from pool is
// only destroyed or assigned to.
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

  ScratchPool() : s_(std::make_unique<detail::PoolState<P>>()) {}
  ScratchPool(ScratchPool&&) noexcept = default;
  ScratchPool& operator=(ScratchPool&&) noexcept = default;

  // The most recently returned object, else a new empty one. Never fails.
  Lent<P> take() {
    P obj;
    bool got = false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->poisoned && !s_->free.empty()) {
        obj = std::move(s_->free.back());
        s_->free.pop_back();
        got = true;
      }
    }
    (got ? s_->reused : s_->made).fetch_add(1, std::memory_order_relaxed);
    return Lent<P>(std::move(obj), s_.get());
  }

  // Objects resting on the free list.
  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->free.size();
  }
  bool poisoned() const {
    std::lock_guard lock(s_->mu);
    return s_->poisoned;
  }
  // From now on every take makes a new object and every return frees it.
  // Happens by itself when a return cannot grow the free list.
  void poison() {
    std::lock_guard lock(s_->mu);
    s_->poisoned = true;
  }
  Stats stats() const {
    return {s_->made.load(std::memory_order_relaxed), s_->reused.load(std::memory_order_relaxed),
            s_->pooled.load(std::memory_order_relaxed), s_->freed.load(std::memory_order_relaxed)};
  }

 private:
  std::unique_ptr<detail::PoolState<P>> s_;
};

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
