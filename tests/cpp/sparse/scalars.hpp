#pragma once
// Shared helpers of the sparse tests: the four scalar types and values.

#include <gtest/gtest.h>

#include <cstdint>

#include "scalar.hpp"
#include "scalar_types.hpp"

namespace sparse_test {

using tovik_test::ScalarTypes;

// Small deterministic values, complex ones with both parts non-zero.
template <class T>
T value(std::uint64_t k) {
  const double re = static_cast<double>((k * 37 + 11) % 19) / 4.0 - 2.0;
  const double im = static_cast<double>((k * 53 + 5) % 13) / 4.0 - 1.5;
  return tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(re), static_cast<tovik::RealOf<T>>(im));
}

template <class T>
double tolerance() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 1e-4 : 1e-12;
}

}  // namespace sparse_test
