#pragma once
// A write-once cell: the first get_or_init builds the value while concurrent
// callers wait; a build that throws leaves the cell empty for a later retry.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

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
      value_.emplace(std::forward<F>(build)());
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
