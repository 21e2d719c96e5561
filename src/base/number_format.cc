/*
 * Splits a finite double into sign, digits and decimal exponent by parsing the scientific text
 * from std::to_chars, then lays those digits out without an exponent. format_positional chains
 * both steps and answers NaN and the infinities beforehand.
 */
#include "base/number_format.h"

#include <charconv>
#include <cmath>

namespace kest::base {

ShortestDigits shortest_digits(double v) {
  ShortestDigits d;
  d.negative = std::signbit(v);
  if (v == 0.0) {
    d.digits[0] = '0';
    d.count = 1;
    return d;
  }
  // The shortest round-trip digits come from the scientific form,
  // "-d.ddde-xx"; fixed format would minimise characters instead and write
  // 1e23 as its exact binary value, 99999999999999991611392.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits[d.count++] = c;
  }
  std::string_view exponent = sci.substr(e + 1);
  // from_chars accepts a leading '-' but no '+': left in place, the '+' of "1e+23" would fail the
  // parse and leave the exponent 0.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), d.exponent);
  return d;
}

void append_positional(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  const std::string_view digits = d.significant();
  // The number of digits before the decimal point.
  const long point = static_cast<long>(d.exponent) + 1;
  const auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    // 0.00015 has digits "15" and exponent -4, so point is -3: "0.", three zeros, then "15".
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    // 1500 has digits "15" and exponent 3: point 4 less n 2 pads two zeros.
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
}

std::string format_positional(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_positional(out, shortest_digits(v));
  return out;
}

}  // namespace kest::base
