#pragma once
// The one place that turns floating-point values into text for users, and
// the one test of UTF-8 text read from outside (environment, files).
//
// Both forms print the shortest decimal that reads back to the same value,
// "NaN" for not-a-number and "inf" / "-inf" for infinities.

#include <span>
#include <string>
#include <string_view>

namespace tovik::text {

// Plain decimal, never an exponent, no fractional part when integral:
// 0.5 -> "0.5", 1.0 -> "1", 1e-10 -> "0.0000000001", 3e20 -> "300000000000000000000".
std::string real_plain(double x);
std::string real_plain(float x);

// Shortest form with at least one fractional digit when 1e-4 <= |x| < 1e16
// or x == 0 (1.0 -> "1.0", 0.25 -> "0.25"), otherwise exponent form with the
// shortest mantissa: 1e16 -> "1e16", 1e-10 -> "1e-10", 1.5e-7 -> "1.5e-7".
std::string real_repr(double x);
std::string real_repr(float x);

// "[a, b, c]" with every entry in real_repr form.
std::string real_list(std::span<const double> xs);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace tovik::text
