// Shortest round-trip decimal digits of a double, taken apart once, and the
// positional layout of them. Error messages write numbers with
// format_positional; the JSON writer lays out the same digits in its own
// form (json_writer.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::base {

// The shortest significant digits that read back to a finite double, and
// where the decimal point goes: value = (-1 if negative) x d1.d2d3... x
// 10^exponent. Zero is the single digit "0" with exponent 0. A value type;
// no allocation.
struct ShortestDigits {
  static constexpr std::size_t MAX_DIGITS = 17;  // enough for every double

  bool negative = false;
  char digits[MAX_DIGITS] = {};
  std::size_t count = 0;
  int exponent = 0;

  std::string_view significant() const { return {digits, count}; }
  // Whether the positional layout has no fractional part.
  bool integral() const { return exponent + 1 >= static_cast<int>(count); }
};

// Requires a finite `v`. Never fails; the sign of -0.0 is kept.
ShortestDigits shortest_digits(double v);

// Appends the digits positionally, never with an exponent and without a
// fractional part when integral: "-1", "0.25", "0.0000001", 1e300 in full.
void append_positional(std::string& out, const ShortestDigits& d);

// The positional form of `v` as a new string ("-0" for negative zero); NaN
// as "NaN", infinities as "inf" and "-inf".
std::string format_positional(double v);

}  // namespace kest::base
