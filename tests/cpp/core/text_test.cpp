/*
 * Pins the exact text that the real-number formatters give. Tables pair a value with its expected
 * string for real_plain, which writes every digit out, and real_repr, which marks reals with a
 * fraction or an exponent; real_list joins the latter in brackets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "text.hpp"

using tovik::text::real_list;
using tovik::text::real_plain;
using tovik::text::real_repr;

TEST(Text, PlainRealsNeverUseExponents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"}, {1.0, "1"},   {2.0, "2"},   {0.1, "0.1"},  {2.5, "2.5"},   {-3.0, "-3"},
      {1e-10, "0.0000000001"},    {1.5e-7, "0.00000015"},      {1e16, "10000000000000000"},
      {123.456, "123.456"},       {0.0, "0"},   {nan, "NaN"},  {inf, "inf"},   {-inf, "-inf"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_plain(c.x), c.text);
  // A float is shortened at its own precision: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(real_plain(0.1f), "0.1");
  EXPECT_EQ(real_plain(3e20), "300000000000000000000");
}

TEST(Text, ReprRealsKeepAFractionOrUseShortestExponents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    const char* text;
  };
  // Neighbours straddle both switches to exponents: 0.0001 stays positional but 9.99e-5 does not,
  // and 9999999999999998.0, the largest double below 1e16, still does.
  const Case cases[] = {
      {1.0, "1.0"},       {0.0, "0.0"},       {-0.0, "-0.0"},      {0.25, "0.25"},   {1e-4, "0.0001"},
      {9.99e-5, "9.99e-5"}, {1e-10, "1e-10"}, {1.5e-7, "1.5e-7"},  {1e16, "1e16"},   {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"}, {-2.0, "-2.0"},  {1e300, "1e300"}, {nan, "NaN"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_repr(c.x), c.text);
  EXPECT_EQ(real_repr(1.0f), "1.0");
  EXPECT_EQ(real_repr(0.1f), "0.1");
  const std::vector<double> v{0.5, 1.0, 1e-10};
  EXPECT_EQ(real_list(v), "[0.5, 1.0, 1e-10]");
  EXPECT_EQ(real_list({}), "[]");
}
