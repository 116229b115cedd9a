#pragma once
// Best-of-repetitions timing for the benchmark programs.

#include <algorithm>
#include <chrono>

namespace bench {

// The shortest of reps runs of f, in milliseconds.
template <class F>
double best_ms(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
