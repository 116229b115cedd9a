/*
 * Picks the restart length: the caller's own, or what the memory budget affords, clamped to the
 * configured bounds.
 */
#include "numeric/krylov/settings.hpp"

#include <algorithm>
#include <cstdint>

#include "memory.hpp"

namespace tovik::numeric::krylov {

std::size_t KrylovSettings::restart_for(std::size_t n, std::size_t columns, std::size_t scalar_bytes,
                                        std::size_t copies) const {
  if (restart) return std::max<std::size_t>(*restart, 1);
  using memory::saturating_mul;
  const std::uint64_t bytes = saturating_mul(saturating_mul(saturating_mul(n, columns), scalar_bytes), copies);
  const std::size_t hi = std::max<std::size_t>(max_restart, 1);
  if (bytes == 0) return hi;
  const std::uint64_t q = static_cast<std::uint64_t>(memory_budget) / bytes;
  // With 16,000,000 bytes per step, a budget of 2^30 gives q = 67 and g = 66; q = 0 must not wrap.
  const std::uint64_t g = q == 0 ? 0 : q - 1;
  // Capped by hi, so the maximum wins when min_restart exceeds it.
  const std::size_t lo = min_restart == 0 ? 1 : std::min(min_restart, hi);
  if (g < lo) return lo;
  return static_cast<std::size_t>(std::min<std::uint64_t>(g, hi));
}

}  // namespace tovik::numeric::krylov
