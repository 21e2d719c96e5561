/*
 * Checks how doubles are turned into decimal text, using the fewest digits that still identify the
 * value and no exponent notation. shortest_digits splits a number into sign, digits and a power of
 * ten, and format_positional writes it out in full. The cases cover signed zero, NaN, the
 * infinities and both ends of the double range.
 */
#include "base/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kest::base {
namespace {

TEST(NumberFormat, ShortestPositionalDigits) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {-1.0, "-1"},
      {-0.25, "-0.25"},
      {-1e-07, "-0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-1e23, "-100000000000000000000000"},  // not its exact binary value ...91611392
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_positional(c.value), c.text) << c.text;
}

// The one decomposition both the positional form and the JSON writer lay out.
TEST(NumberFormat, ShortestDigitsDecomposition) {
  struct Case {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  };
  // The exponent belongs to the first digit, as if the point stood right after it: 123.456 is
  // 1.23456 times 10^2, so it gives "123456" and 2, while -0.25 gives "25" and -1.
  const Case cases[] = {
      {0.0, false, "0", 0},
      {-0.0, true, "0", 0},
      {1.0, false, "1", 0},
      {-0.25, true, "25", -1},
      {123.456, false, "123456", 2},
      {1e23, false, "1", 23},  // not 99999999999999991611392
      {0.1, false, "1", -1},
      {std::numeric_limits<double>::max(), false, "17976931348623157", 308},
      {-std::numeric_limits<double>::denorm_min(), true, "5", -324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ShortestDigits d = shortest_digits(c.value);
    EXPECT_EQ(d.negative, c.negative);
    EXPECT_EQ(d.significant(), c.digits);
    EXPECT_EQ(d.exponent, c.exponent);
  }
}

TEST(NumberFormat, ExtremesAreWrittenInFull) {
  const std::string smallest = format_positional(-std::numeric_limits<double>::denorm_min());
  // A match at position 0 makes this a starts-with test.
  EXPECT_EQ(smallest.rfind("-0.000", 0), 0u);
  EXPECT_EQ(smallest.back(), '5');
  EXPECT_EQ(smallest.size(), 2u + 1u + 323u + 1u);  // "-0." 323 zeros "5"
  const std::string largest = format_positional(-std::numeric_limits<double>::max());
  // The exponent 308 means 309 digits before the point; 17 are significant, so 292 zeros follow.
  EXPECT_EQ(largest, "-17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(largest.find('e'), std::string::npos);
}

}  // namespace
}  // namespace kest::base
