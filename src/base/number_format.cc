#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kest::base {

std::string format_positional(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; fixed
  // format would minimise characters instead and write 1e23 as its exact
  // binary value, 99999999999999991611392. The digits are then placed
  // positionally by hand.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));

  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  if (digits == "0") return std::signbit(v) ? "-0" : "0";
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // value = 0.d1d2d3... x 10^(exponent + 1)
  const long point = static_cast<long>(exponent) + 1;
  const auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace kest::base
