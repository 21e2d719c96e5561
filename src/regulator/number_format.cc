#include "regulator/number_format.h"

#include <charconv>
#include <cmath>

namespace kest::regulator {

std::string format_positional(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed format without a precision gives the shortest digits that round
  // trip, written positionally; the largest double needs 309 digits.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

}  // namespace kest::regulator
