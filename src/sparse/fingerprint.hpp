#pragma once
// A cheap 64-bit digest of a compressed-column pattern, kept by analyses so
// later factorizations can tell a different pattern of the same size.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik::sparse {

// Order-sensitive over the offsets and the row indices (one multiply per
// word); equal patterns give equal digests. Word i of each array goes to
// lane i mod 4: four independent chains keep the multiplier busy where one
// chain would wait on each product.
inline std::uint64_t pattern_fingerprint(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h[4] = {0x243F6A8885A308D3ull ^ (col_ptr.size() * k) ^ row_idx.size(), 0x13198A2E03707344ull,
                        0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  auto mix = [&](std::uint64_t& lane, std::uint64_t x) {
    lane = (lane ^ x) * k;
    lane ^= lane >> 29;
  };
  auto all = [&](std::span<const std::size_t> v) {
    std::size_t i = 0;
    for (; i + 4 <= v.size(); i += 4)
      for (std::size_t l = 0; l < 4; ++l) mix(h[l], v[i + l]);
    for (std::size_t l = 0; i < v.size(); ++i, ++l) mix(h[l], v[i]);
    for (auto& lane : h) mix(lane, 0xFFFFFFFFFFFFFFFFull);
  };
  all(col_ptr);
  all(row_idx);
  std::uint64_t d = h[0];
  for (std::size_t l = 1; l < 4; ++l) mix(d, h[l]);
  d ^= d >> 33;
  d *= 0xFF51AFD7ED558CCDull;
  d ^= d >> 33;
  return d;
}

}  // namespace tovik::sparse
