#pragma once
// The memory estimates of one analysis, computed once per scalar kind and
// then answered from here. Safe to use from several threads: two threads
// asking for the same kind at once may both compute it (the figures are
// deterministic), the first stored wins.

#include <cstddef>
#include <mutex>
#include <utility>

#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::numeric {

class EstimateMemo {
 public:
  // The stored estimate for T, or compute()'s, stored for the next caller.
  template <Scalar T, class Compute>
  MemoryEstimate get(Compute&& compute) {
    const Key key{sizeof(T), is_complex_v<T>};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [k, e] : entries_)
        if (k == key) return e;
    }
    MemoryEstimate e = compute();
    std::lock_guard lock(mutex_);
    for (const auto& [k, old] : entries_)
      if (k == key) return e;
    entries_.emplace_back(key, e);
    return e;
  }

  // Scalar kinds held.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using Key = std::pair<std::size_t, bool>;  // value bytes, is complex
  std::mutex mutex_;
  Vec<std::pair<Key, MemoryEstimate>> entries_;
};

}  // namespace tovik::numeric
