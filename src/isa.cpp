/*
 * Finds the widest instruction set the processor supports and keeps the chosen level in one
 * atomic, which detection fills once and force overwrites.
 */
#include "isa.hpp"

#include <optional>

namespace tovik::isa {

namespace detail {

std::atomic<int> current{-1};

Level detect_once() {
  const Level l = detected();
  int unset = -1;
  // A force that came first stays.
  current.compare_exchange_strong(unset, static_cast<int>(l), std::memory_order_relaxed);
  // Reloads rather than returning l: if Baseline was forced before the exchange on an Avx512
  // machine, the exchange fails and Baseline is returned.
  return static_cast<Level>(current.load(std::memory_order_relaxed));
}

bool avx512_vl_dq() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }();
  return has;
#else
  return false;
#endif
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

const char* name(Level l) { return name_of(l).data(); }

bool force(const char* want) {
  if (want == nullptr) {
    detail::current.store(static_cast<int>(detected()), std::memory_order_relaxed);
    return true;
  }
  const std::optional<Level> l = from_key<Level>(want);
  // Levels compare by width, so "avx512" on an Avx2 machine tests 2 > 1 and returns before the
  // store.
  if (!l || *l > detected()) return false;
  detail::current.store(static_cast<int>(*l), std::memory_order_relaxed);
  return true;
}

}  // namespace tovik::isa
