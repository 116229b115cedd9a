#pragma once
// A write-once cell: the first get_or_init builds the value while concurrent
// callers wait; a build that throws leaves the cell empty for a later retry.
// The build runs isolated: a thread waiting inside it for parallel work takes
// up only that work, never an outside task that could ask for the same cell
// while the thread holds it.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "parallel/parallel.hpp"

namespace tovik::symbolic {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  template <class F>
  const T& get_or_init(F&& build) {
    std::call_once(flag_, [&] {
      value_.emplace(parallel::isolated([&]() -> decltype(auto) { return std::forward<F>(build)(); }));
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // The value when built, else null; never waits.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace tovik::symbolic
