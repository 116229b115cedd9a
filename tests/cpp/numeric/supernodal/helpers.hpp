#pragma once
// Shared helpers of the supernodal machinery tests: the four scalar types and
// random values of each.

#include <gtest/gtest.h>

#include <random>

#include "scalar.hpp"

namespace tovik::supernodal_test {

using ScalarTypes = ::testing::Types<float, double, cplx<float>, cplx<double>>;

// A random value with parts in [-1, 1], never exactly zero.
template <class T>
T random_value(std::mt19937& rng) {
  std::uniform_real_distribution<double> d(0.25, 1.0);
  std::bernoulli_distribution sign(0.5);
  auto part = [&] { return static_cast<RealOf<T>>(sign(rng) ? d(rng) : -d(rng)); };
  if constexpr (is_complex_v<T>) {
    RealOf<T> re = part();
    return T(re, part());
  } else {
    return part();
  }
}

}  // namespace tovik::supernodal_test
