#pragma once
// What every matching array of this area shares.

#include <cstddef>
#include <limits>

namespace tovik::scaling {

// Marks an unmatched row or column in every matching array.
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

}  // namespace tovik::scaling
