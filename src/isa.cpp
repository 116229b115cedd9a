#include "isa.hpp"

#include <string_view>

namespace tovik::isa {

namespace detail {

std::atomic<int> current{-1};

Level detect_once() {
  const Level l = detected();
  int unset = -1;
  // A force that came first stays.
  current.compare_exchange_strong(unset, static_cast<int>(l), std::memory_order_relaxed);
  return static_cast<Level>(current.load(std::memory_order_relaxed));
}

}  // namespace detail

Level detected() {
#if defined(__x86_64__) || defined(__i386__)
  // May run from static initialisation, before the runtime's own.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Level::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Level::Avx2;
#endif
  return Level::Baseline;
}

const char* name(Level l) {
  constexpr const char* kNames[] = {"baseline", "avx2", "avx512"};
  return kNames[static_cast<int>(l)];
}

bool force(const char* want) {
  if (want == nullptr) {
    detail::current.store(static_cast<int>(detected()), std::memory_order_relaxed);
    return true;
  }
  const std::string_view n(want);
  for (Level l : {Level::Baseline, Level::Avx2, Level::Avx512}) {
    if (n != name(l)) continue;
    if (l > detected()) return false;
    detail::current.store(static_cast<int>(l), std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace tovik::isa
