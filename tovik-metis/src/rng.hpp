#pragma once
// SplitMix64: the one generator of the nested dissection. Every subproblem owns
// one, seeded from a value derived (never drawn) from its parent's seed, so the
// ordering does not depend on which thread runs which subproblem.

#include <cstdint>
#include <span>
#include <utility>

namespace tovik_metis {

inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed + kGolden) {}

  std::uint64_t next_u64() {
    state_ += kGolden;
    return mix(state_);
  }

  // Uniform in [0, m) by rejection; m must be at least 1.
  std::uint64_t below(std::uint64_t m) {
    const std::uint64_t max = ~std::uint64_t{0};
    // zone = max - (max mod m) is above max - m, so a draw at or below that
    // is accepted without working zone out.
    for (;;) {
      const std::uint64_t x = next_u64();
      if (x <= max - m || x < max - (max % m)) return x % m;
    }
  }

  template <class T>
  void shuffle(std::span<T> list) {
    for (std::size_t l = list.size(); l >= 2; --l) {
      const std::size_t j = static_cast<std::size_t>(below(l));
      std::swap(list[l - 1], list[j]);
    }
  }

  std::uint64_t state() const { return state_; }

  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Seed of child k of a subproblem with seed s.
inline std::uint64_t derive_seed(std::uint64_t s, std::uint64_t k) { return Rng(s ^ (k * kGolden)).next_u64(); }

}  // namespace tovik_metis
