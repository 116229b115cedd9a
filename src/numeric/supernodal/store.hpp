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
#include <span>
#include <string>
#include <utility>

#include "memory.hpp"
#include "parallel/parallel.hpp"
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
// Free lists per thread slot: a worker takes from and gives back to the list
// of its own slot, so warm takes touch no line another worker writes. A
// slot's list is guarded by a flag held only while one object moves in or
// out (never while an object is lent), so a nested take on the same worker
// finds it free; two threads meet on one slot only in pools wider than the
// slot count or in two pools at once, and then wait a few instructions.
inline constexpr std::size_t kPoolSlots = 64;

template <class P>
struct alignas(64) PoolSlot {
  std::atomic<bool> busy{false};
  std::atomic<std::size_t> resting{0};  // free.size(), readable without the flag
  Vec<P> free;
  std::atomic<std::size_t> made{0}, reused{0}, pooled{0}, freed{0};

  void lock() {
    while (busy.exchange(true, std::memory_order_acquire))
      parallel::spin_until([&] { return !busy.load(std::memory_order_relaxed); });
  }
  bool try_lock() {
    return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire);
  }
  void unlock() { busy.store(false, std::memory_order_release); }

  // The most recently returned object of this slot; the flag is held.
  bool pop(P& out) {
    if (free.empty()) return false;
    out = std::move(free.back());
    free.pop_back();
    resting.store(free.size(), std::memory_order_relaxed);
    return true;
  }
};

// The shared state of a pool, at a fixed address so a pool can move while
// objects are lent.
template <class P>
struct PoolState {
  std::array<PoolSlot<P>, kPoolSlots> slots;
  std::atomic<bool> poisoned{false};

  PoolSlot<P>& home() { return slots[parallel::thread_slot() % kPoolSlots]; }

  // The home slot's last returned object, else one resting in another slot
  // (only while the home slot is empty, as when a worker first needs more
  // objects at once than it held before), else a new one.
  P take() {
    PoolSlot<P>& own = home();
    P obj;
    if (!poisoned.load(std::memory_order_relaxed)) {
      own.lock();
      const bool got = own.pop(obj);
      own.unlock();
      if (got || take_resting(own, obj)) {
        own.reused.fetch_add(1, std::memory_order_relaxed);
        return obj;
      }
    }
    own.made.fetch_add(1, std::memory_order_relaxed);
    return obj;
  }

  [[gnu::noinline]] bool take_resting(const PoolSlot<P>& own, P& obj) {
    for (PoolSlot<P>& other : slots) {
      if (&other == &own || other.resting.load(std::memory_order_relaxed) == 0 || !other.try_lock()) continue;
      const bool got = other.pop(obj);
      other.unlock();
      if (got) return true;
    }
    return false;
  }

  void give_back(P&& returned) noexcept {
    P obj = std::move(returned);
    PoolSlot<P>& own = home();
    if (scratch_heap_bytes(obj) > kPoolLimitBytes || poisoned.load(std::memory_order_relaxed)) {
      own.freed.fetch_add(1, std::memory_order_relaxed);
      return;  // obj is freed here, outside the flag
    }
    bool kept = false;
    own.lock();
    try {
      own.free.push_back(std::move(obj));
      own.resting.store(own.free.size(), std::memory_order_relaxed);
      kept = true;
    } catch (...) {
      poisoned.store(true, std::memory_order_relaxed);  // push_back left obj untouched; it is freed below
    }
    own.unlock();
    (kept ? own.pooled : own.freed).fetch_add(1, std::memory_order_relaxed);
  }

  template <class Field>
  std::size_t sum(Field field) const {
    std::size_t total = 0;
    for (const PoolSlot<P>& slot : slots) total += (slot.*field).load(std::memory_order_relaxed);
    return total;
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
  // What the pool did so far; a test hook, counted without a lock.
  struct Stats {
    std::size_t made = 0;    // takes that made a new empty object
    std::size_t reused = 0;  // takes served from a free list
    std::size_t pooled = 0;  // returns kept on a free list
    std::size_t freed = 0;   // returns freed (over the limit, or poisoned pool)
  };

  ScratchPool() : s_(std::make_unique<detail::PoolState<P>>()) {}
  ScratchPool(ScratchPool&&) noexcept = default;
  ScratchPool& operator=(ScratchPool&&) noexcept = default;

  // The calling worker's most recently returned object, else a resting one,
  // else a new empty one. Never fails.
  Lent<P> take() { return Lent<P>(s_->take(), s_.get()); }

  // Objects resting on the free lists.
  std::size_t size() const { return s_->sum(&detail::PoolSlot<P>::resting); }
  bool poisoned() const { return s_->poisoned.load(std::memory_order_relaxed); }
  // From now on every take makes a new object and every return frees it.
  // Happens by itself when a return cannot grow a free list.
  void poison() { s_->poisoned.store(true, std::memory_order_relaxed); }
  Stats stats() const {
    using S = detail::PoolSlot<P>;
    return {s_->sum(&S::made), s_->sum(&S::reused), s_->sum(&S::pooled), s_->sum(&S::freed)};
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
