#pragma once
// What nested dissection takes from the minimum-degree library: its pattern
// view, its error type and the AMD entry that orders the leaves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/core.hpp>

namespace tovik_metis {

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;
using tovik_ordering_core::Permutation;

namespace core {
inline OrderingError malformed() { return OrderingError::malformed_input(); }
inline OrderingError overflow() { return OrderingError::index_overflow(); }
inline OrderingError internal(std::string text) { return OrderingError::internal(std::move(text)); }
inline std::optional<OrderingPattern> make_pattern(std::size_t n, std::span<const std::int32_t> col_ptr,
                                                   std::span<const std::int32_t> row_idx) {
  return OrderingPattern::create(n, col_ptr, row_idx);
}
inline tovik_ordering_core::OrderingResult<Permutation> amd(const OrderingPattern& pattern) {
  return tovik_amd::amd_order(pattern);
}
}  // namespace core

}  // namespace tovik_metis
