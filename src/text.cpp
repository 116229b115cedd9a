/*
 * Turns floating-point values into text and checks UTF-8. A finite number is first split by
 * shortest into sign, digits and decimal exponent; positional or exponential then lays those parts
 * out, so the plain and repr forms differ only in layout. Infinities and NaN must branch off
 * before shortest, which relies on finding digits and an exponent.
 */
#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tovik::text {
namespace {

// Shortest round-trip digits of a finite value: sign, digit string without
// leading zeros (at least one digit) and the decimal exponent of the first digit.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

template <class F>
Digits shortest(F x) {
  // The longest double in this form, such as -1.7976931348623157e+308, takes 24 characters, so the
  // conversion fits and its error code needs no test.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

std::string non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

// Digits placed around the decimal point; `force_fraction` appends ".0" to integral values.
std::string positional(const Digits& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int k = static_cast<int>(d.digits.size());
  // 0.00025 has digits 25 and exp10 -4, so point is -3 and three zeros follow "0."; 1234.5 has
  // exp10 3, so point is 4 and splits 12345 into 1234 and 5.
  const int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= k) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - k), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exp10);
  return out;
}

template <class F>
std::string plain(F x) {
  if (!std::isfinite(x)) return non_finite(static_cast<double>(x));
  return positional(shortest(x), false);
}

template <class F>
std::string repr(F x) {
  if (!std::isfinite(x)) return non_finite(static_cast<double>(x));
  const F a = std::abs(x);
  // Zero needs its own test because it lies below the lower limit. The limits are converted to F,
  // so the float nearest 1e-4 still counts as inside.
  if (a == F(0) || (a >= F(1e-4) && a < F(1e16))) return positional(shortest(x), true);
  return exponential(shortest(x));
}

}  // namespace

std::string real_plain(double x) { return plain(x); }
std::string real_plain(float x) { return plain(x); }
std::string real_repr(double x) { return repr(x); }
std::string real_repr(float x) { return repr(x); }

std::string real_list(std::span<const double> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i != 0) out += ", ";
    out += real_repr(xs[i]);
  }
  out += ']';
  return out;
}

bool valid_utf8(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The narrowed limits reject overlong forms after E0 and F0, surrogates after ED, and code
    // points above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first so that a sequence cut off at the end of s is never indexed past
    // it.
    if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((byte(i + k) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

}  // namespace tovik::text
