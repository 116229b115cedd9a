#pragma once
// Shared helpers of the supernodal machinery tests: the four scalar types and
// random values of each.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "numeric/supernodal/analysis.hpp"
#include "scalar.hpp"
#include "scalar_types.hpp"

namespace tovik::supernodal_test {

using tovik_test::ScalarTypes;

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

// The supernodal analysis of a random lower-triangle pattern of order n
// (diagonal stored, each entry below it with probability p).
inline numeric::supernodal::SupernodalAnalysis analyze_random(std::size_t n, double p, unsigned seed,
                                                              const numeric::SolverSettings& settings = {}) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(p);
  std::vector<std::size_t> col_ptr{0}, row_idx;
  for (std::size_t j = 0; j < n; ++j) {
    row_idx.push_back(j);
    for (std::size_t i = j + 1; i < n; ++i)
      if (coin(rng)) row_idx.push_back(i);
    col_ptr.push_back(row_idx.size());
  }
  auto a = numeric::supernodal::analyze_with(n, col_ptr, row_idx, settings);
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

}  // namespace tovik::supernodal_test
