#pragma once
// Library buffers go through mimalloc; the process's malloc and operator new
// stay untouched.

#include <mimalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tovik {

// A sanitizer build defines TOVIK_SYSTEM_ALLOCATOR so that every library
// buffer is visible to the address checker.
#ifdef TOVIK_SYSTEM_ALLOCATOR
template <class T>
using Allocator = std::allocator<T>;
#else
template <class T>
using Allocator = mi_stl_allocator<T>;
#endif

template <class T>
using Vec = std::vector<T, Allocator<T>>;

namespace memory {
// Storage of `bytes` for BulkAllocator: a large block is mapped from the
// system on its own (fresh pages: zero with no pass over them, and its
// whole 2 MiB pages may be huge pages), a small one comes from mimalloc,
// unset. Null when out of memory. bulk_free takes the same byte count.
void* bulk_alloc(std::size_t bytes);
void bulk_free(void* p, std::size_t bytes) noexcept;
// Whether bulk_alloc(bytes) gives zeroed storage.
bool bulk_zeroed(std::size_t bytes);
}  // namespace memory

// The allocator of large value buffers cleared in bulk rather than element
// by element: the elements a vector grows by are left as they are, so
// `resize` writes nothing. A new block holds zeros when bulk_zeroed says so
// (a large one, at no cost: its pages are fresh from the system), else
// anything; storage a vector used before holds its stale values.
template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() noexcept = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = memory::bulk_alloc((n == 0 ? 1 : n) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { memory::bulk_free(p, (n == 0 ? 1 : n) * sizeof(T)); }
  // Default-initialized: no write for a trivial type.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

template <class T>
using BulkVec = std::vector<T, BulkAllocator<T>>;

namespace memory {

// Returns free memory to the operating system; called after analyses,
// factorizations and memory plans, and when a factor handle is dropped.
void collect();

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages where it offers them on request: a large buffer about to be
// filled then faults in a few pages instead of thousands. Untouched pages
// only; a hint that changes no contents. Does nothing below a few pages or
// where the system has no such request.
void prefer_huge_pages(void* p, std::size_t bytes);

// Scratch of n trivial values left unset, for a buffer whose every element
// is written before it is read: no pass clears it first, and a large one
// asks for huge pages before its first touch unless `huge` is false (for a
// buffer touched piece by piece, whose first touches huge pages slow down).
// Movable; a moved-from buffer is empty.
template <class T>
class UninitBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  UninitBuffer() = default;
  explicit UninitBuffer(std::size_t n, bool huge = true) : n_(n) {
    if (n == 0) return;
    p_ = static_cast<T*>(mi_mallocn(n, sizeof(T)));
    if (p_ == nullptr) throw std::bad_alloc();
    if (huge) prefer_huge_pages(p_, n * sizeof(T));
  }
  UninitBuffer(UninitBuffer&& o) noexcept : n_(std::exchange(o.n_, 0)), p_(std::exchange(o.p_, nullptr)) {}
  UninitBuffer& operator=(UninitBuffer&& o) noexcept {
    if (this != &o) {
      mi_free(p_);
      n_ = std::exchange(o.n_, 0);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~UninitBuffer() { mi_free(p_); }

  std::size_t size() const { return n_; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  std::span<T> span() { return {p_, n_}; }
  std::span<const T> span() const { return {p_, n_}; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  std::size_t n_ = 0;
  T* p_ = nullptr;
};

// A buffer of n values allocated with mi_malloc, to be handed over to an owner
// (a NumPy array) that frees it with mi_free. Returns nullptr for n == 0 or on
// failure.
template <class T>
T* alloc_buffer(std::size_t n) {
  if (n == 0) return nullptr;
  return static_cast<T*>(mi_mallocn(n, sizeof(T)));
}
inline void free_buffer(void* p) { mi_free(p); }

// The machine's physical memory in bytes (0 when unknown). A single buffer
// larger than this cannot be filled: sizes that come from outside are checked
// against it before allocating, since the allocator reserves address space
// lazily and a failed allocation ends the process.
std::uint64_t physical_bytes();

// Predicted size and work of one factorization.
struct MemoryEstimate {
  std::uint64_t value_bytes = 0;  // bytes per stored value: 4, 8 or 16
  std::uint64_t factor_nnz = 0;
  std::uint64_t factor_bytes = 0;
  std::uint64_t transient_peak_bytes = 0;  // heap peak of the factorization
  std::uint64_t factor_flops = 0;
  std::uint64_t critical_path_flops = 0;  // along the longest chain of dependent supernodes
  std::uint64_t max_level_width = 0;      // most supernodes of equal height
  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};

// Predicted heap of an analysis plus one factorization and its solves.
struct MemoryPlan {
  std::uint64_t threads = 0;
  std::uint64_t nrhs = 0;
  std::uint64_t analysis_bytes = 0;
  std::uint64_t analysis_growth_bytes = 0;  // growth of the analysis object when factored
  std::uint64_t factor_bytes = 0;
  std::uint64_t factor_peak_bytes = 0;  // above what was live when the factorization began
  std::uint64_t solve_bytes = 0;        // workspace for nrhs right-hand sides
  std::uint64_t kept_bytes = 0;         // scratch kept by workers for the next factorization

  // The larger of the peak during the factorization and what is held after
  // it and through a solve. Sums saturate at the largest 64-bit value.
  std::uint64_t peak_bytes() const;
  friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};

// a + b, or the largest 64-bit value when that overflows.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a * b, or the largest 64-bit value when that overflows.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

// Checked size arithmetic for counts that come from outside: a count that
// cannot be addressed is refused, never allocated short.

// a * b into out; false, out undefined, when the product overflows.
inline bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
// a + b into out; false, out undefined, when the sum overflows.
inline bool add_fits(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

// A size formula computed step by step, remembering whether any step
// overflowed. The result of a step that overflows means nothing, and once
// one has, every later step gives 0.
class CheckedSize {
 public:
  std::size_t mul(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    fits_ = fits_ && mul_fits(a, b, out);
    return out;
  }
  std::size_t add(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    fits_ = fits_ && add_fits(a, b, out);
    return out;
  }
  // No step overflowed.
  bool fits() const { return fits_; }
  // No step overflowed and `bytes` fits one allocation (at most PTRDIFF_MAX).
  bool addressable(std::size_t bytes) const {
    return fits_ && bytes <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  }

 private:
  bool fits_ = true;
};

// Capacity of a vector of capacity `cap` asked to hold `need` items.
std::uint64_t grown(std::uint64_t cap, std::uint64_t need);
// Capacity after n single pushes from empty: 0, else max(4, next power of two >= n).
std::uint64_t pushed(std::uint64_t n);
// Bytes pooled scratch can hold: count x max(workers, 1) x min(largest, 256 KiB) x 2.
std::uint64_t pooled_bytes(std::uint64_t count, std::uint64_t workers, std::uint64_t largest);

// Plane-buffer entries the workers may hold at once: over (entries, buffers)
// pairs taken largest entries first, up to 2 x threads buffers in all, each
// counted with its entries. Sorts `pairs`.
std::uint64_t worker_bytes(std::span<std::pair<std::uint64_t, std::uint64_t>> pairs, std::size_t threads);

// Reserves exactly the capacity grown(v.capacity(), need) predicts.
template <class V>
void reserve_grown(V& v, std::size_t need) {
  if (v.capacity() < need) v.reserve(static_cast<std::size_t>(grown(v.capacity(), need)));
}

// Capacity growth as the memory plans assume it, so that the capacities they
// predict are the capacities reserved. Two rules: a sized request grows as
// reserve_grown (max(twice the capacity, the need)); single appends double
// the capacity, at least to 4 (pushed).

// Makes v at least `need` long with the capacity reserve_grown gives; never
// shrinks, and entries already there stay.
template <class V>
void grow_to(V& v, std::size_t need) {
  if (v.size() >= need) return;
  reserve_grown(v, need);
  v.resize(need);
}

// Clears v and fills it with n copies of value, the capacity grown as
// reserve_grown grows it.
template <class V, class X>
void refill(V& v, std::size_t n, const X& value) {
  v.clear();
  reserve_grown(v, n);
  v.resize(n, value);
}

// Room for `need` entries with the capacity appending them one at a time
// would leave (doubling, at least 4).
template <class V>
void room_for(V& v, std::size_t need) {
  std::size_t c = v.capacity();
  if (c >= need) return;
  while (c < need) c = std::max<std::size_t>(2 * c, 4);
  v.reserve(c);
}

namespace detail {
template <class V>
[[gnu::noinline]] void grow_for_push(V& v) {
  v.reserve(std::max<std::size_t>(2 * v.capacity(), 4));
}
}  // namespace detail

// Appends x, growing as single appends do (doubling, at least 4). Inlined
// in inner loops; only the growth is a call.
template <class V, class X>
[[gnu::always_inline]] inline void push_grown(V& v, X&& x) {
  if (v.size() == v.capacity()) [[unlikely]]
    detail::grow_for_push(v);
  v.push_back(std::forward<X>(x));
}

// The largest total weight of at most 2 x max(threads, 1) supernodes no one
// of which is an ancestor of another: the scratch that supernode tasks live at
// the same time can hold when a task starts after all its children finished.
// `children(v)` lists the children of supernode v (children numbered below
// their parents), `weight(v)` its bytes. Bottom-up over capped profiles,
// O(count x (2a + 1)^2); sums saturate.
template <class Children, class Weight>
std::uint64_t concurrent_peak(std::size_t count, Children&& children, std::size_t threads, Weight&& weight) {
  using Profile = std::vector<std::uint64_t>;
  const std::size_t cap = 2 * (threads == 0 ? 1 : threads) + 1;
  // Max-plus product of two profiles, capped at `cap` entries, into out.
  auto merge = [cap](const Profile& x, const Profile& y, Profile& out) {
    const std::size_t m = std::min(cap, x.size() + y.size() - 1);
    out.assign(m, 0);
    for (std::size_t i = 0; i < x.size() && i < m; ++i)
      for (std::size_t k = 0; k < y.size() && i + k < m; ++k)
        out[i + k] = std::max(out[i + k], saturating_add(x[i], y[k]));
  };
  // Profiles done with are kept for reuse: a few buffers serve the walk.
  std::vector<Profile> spare;
  auto take = [&] {
    Profile p;
    if (!spare.empty()) {
      p = std::move(spare.back());
      spare.pop_back();
    }
    return p;
  };
  auto give = [&](Profile& p) {
    if (p.capacity() != 0) spare.push_back(std::move(p));
    p = Profile();
  };
  // cur times profile p, left in cur.
  auto absorb = [&](Profile& cur, const Profile& p) {
    Profile out = take();
    merge(cur, p, out);
    give(cur);
    cur = std::move(out);
  };
  std::vector<Profile> profile(count);
  std::vector<unsigned char> has_parent(count, 0);
  for (std::size_t v = 0; v < count; ++v) {
    Profile cur;
    bool leaf = true;
    for (std::size_t c : children(v)) {
      if (c >= v) internal_failure("concurrent_peak: a child is not numbered below its parent");
      if (leaf) {
        // The product of {0} and a profile (nonnegative, at most cap
        // entries) is that profile.
        cur = std::move(profile[c]);
        leaf = false;
      } else {
        absorb(cur, profile[c]);
        give(profile[c]);
      }
      profile[c] = Profile();
      has_parent[c] = 1;
    }
    const std::uint64_t g = weight(v);
    if (leaf) {
      cur = take();
      cur.assign({0, g});
    } else {
      for (std::size_t k = 1; k < cur.size(); ++k) cur[k] = std::max(cur[k], g);
    }
    profile[v] = std::move(cur);
  }
  Profile acc{0};
  for (std::size_t v = 0; v < count; ++v)
    if (!has_parent[v]) absorb(acc, profile[v]);
  return *std::max_element(acc.begin(), acc.end());
}

// The same over a symbolic factorization holding `supernodes[v].children`.
template <class Symbolic, class Weight>
std::uint64_t concurrent_peak(const Symbolic& symbolic, std::size_t threads, Weight&& weight) {
  return concurrent_peak(
      symbolic.supernodes.size(), [&](std::size_t v) -> const auto& { return symbolic.supernodes[v].children; },
      threads, weight);
}

}  // namespace memory

using memory::MemoryEstimate;
using memory::MemoryPlan;

}  // namespace tovik
