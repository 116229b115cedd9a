#pragma once
// The four scalar types, for typed tests of every area.

#include <gtest/gtest.h>

#include "scalar.hpp"

namespace tovik_test {
using ScalarTypes = ::testing::Types<float, double, tovik::cplx<float>, tovik::cplx<double>>;
}  // namespace tovik_test
