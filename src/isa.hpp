#pragma once
// The instruction set the hand-written kernels run: one switch for the whole
// library, read on every kernel call, so a test can run each set the machine
// has and compare the results bit for bit. Every set gives the same values
// wherever a kernel promises it (the dense products alone may differ by their
// fused multiply-adds).

#include <atomic>
#include <cstdint>
#include <span>

#include "names.hpp"

namespace tovik::isa {

// Ordered: a set includes every lower one.
enum class Level : std::uint8_t { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The names a test forces a set by.
inline constexpr NameRow<Level> kIsaNames[] = {
    {Level::Baseline, "baseline", "baseline"},
    {Level::Avx2, "avx2", "avx2"},
    {Level::Avx512, "avx512", "avx512"},
};
constexpr std::span<const NameRow<Level>> name_table(Level) { return kIsaNames; }

namespace detail {
// The level in use; -1 until the first read detects it.
extern std::atomic<int> current;
Level detect_once();
}  // namespace detail

// The widest set the processor runs: AVX-512 (the foundation set), AVX2 with
// fused multiply-adds, or the baseline.
Level detected();

// The set in use: the detected one unless a test forced a lower one.
inline Level active() {
  const int v = detail::current.load(std::memory_order_relaxed);
  return v >= 0 ? static_cast<Level>(v) : detail::detect_once();
}
inline bool at_least(Level l) { return active() >= l; }

// "avx512", "avx2" or "baseline".
const char* name(Level l);

// For tests: runs every kernel with the named set, "avx512", "avx2" or
// "baseline" (null restores the detected one). False, changing nothing, when
// the name is unknown or the machine lacks the set. Not for use while other
// threads run kernels whose results are compared.
bool force(const char* name);

namespace detail {

template <auto F, class... A>
__attribute__((target("avx2"), noinline)) auto on_avx2(A... a) {
  return F(a...);
}
template <auto F, class... A>
__attribute__((noinline)) auto on_baseline(A... a) {
  return F(a...);
}

// The loop forms: noinline builds whose loops the compiler vectorizes at any
// trip count (the default cost model keeps loops that need a scalar end or a
// run-time overlap check as they are).
template <auto F, class... A>
__attribute__((target("avx2"), noinline, optimize("vect-cost-model=dynamic"))) void loop_on_avx2(A... a) {
  F(a...);
}
template <auto F, class... A>
__attribute__((noinline, optimize("vect-cost-model=dynamic"))) void loop_on_baseline(A... a) {
  F(a...);
}
template <auto F, class... A>
__attribute__((target("avx512f,avx512vl,avx512dq"), noinline, optimize("vect-cost-model=dynamic"))) void
loop_on_avx512(A... a) {
  F(a...);
}

}  // namespace detail

// F(a...) with F, an always-inline function, built for AVX2 and for the
// baseline, the build the switch chooses running: for kernels whose builds
// give the same bits (no fused multiply-adds), so that tests can run each.
template <auto F, class... A>
inline auto by_avx2(A... a) {
  return at_least(Level::Avx2) ? detail::on_avx2<F>(a...) : detail::on_baseline<F>(a...);
}

// by_avx2 for a loop body returning nothing, its loops vectorized whatever
// their trip count: for element-wise loops without fused multiply-adds, whose
// every build gives the same bits.
template <auto F, class... A>
inline void loop_by_avx2(A... a) {
  if (at_least(Level::Avx2))
    detail::loop_on_avx2<F>(a...);
  else
    detail::loop_on_baseline<F>(a...);
}

namespace detail {
// Whether the processor has AVX-512's vector-length and doubleword
// extensions beside its foundation (every one since the first Xeons with
// AVX-512 does): the AVX-512 loop build uses them.
bool avx512_vl_dq();
}  // namespace detail

// loop_by_avx2 with an AVX-512 build beside its two, for loops whose lanes
// fill the wider vectors: the same bits from each build. The AVX-512 build
// runs at that level where the processor has its VL and DQ extensions, else
// the AVX2 one.
template <auto F, class... A>
inline void loop_by_avx512(A... a) {
  if (at_least(Level::Avx512) && detail::avx512_vl_dq())
    detail::loop_on_avx512<F>(a...);
  else if (at_least(Level::Avx2))
    detail::loop_on_avx2<F>(a...);
  else
    detail::loop_on_baseline<F>(a...);
}

}  // namespace tovik::isa
