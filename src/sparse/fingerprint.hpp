#pragma once
// A cheap 64-bit digest of a compressed-column pattern, kept by analyses so
// later factorizations can tell a different pattern of the same size.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik::sparse {

// Order-sensitive over the offsets and the row indices (one multiply per
// word); equal patterns give equal digests.
inline std::uint64_t pattern_fingerprint(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (col_ptr.size() * k) ^ row_idx.size();
  auto mix = [&](std::uint64_t x) {
    h = (h ^ x) * k;
    h ^= h >> 29;
  };
  for (std::size_t x : col_ptr) mix(x);
  mix(0xFFFFFFFFFFFFFFFFull);
  for (std::size_t x : row_idx) mix(x);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

}  // namespace tovik::sparse
