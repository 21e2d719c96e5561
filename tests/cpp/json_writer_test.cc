// The compact JSON writer: string escapes, integers, floats and the placing
// of separators.
#include "base/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace kest::base {
namespace {

// Starts from an empty string, so the result is exactly what the append function adds, including
// the enclosing quotes.
std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string float_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

// --- Strings ----------------------------------------------------------------

TEST(JsonWriterStrings, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},  // the solidus stays as is
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},  // lowercase hex
      {"\x7f", "\"\x7f\""},                         // DEL is not below 0x20
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Ill-formed UTF-8 becomes U+FFFD per maximal ill-formed subpart.
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xe2\x82z", "\"a\xef\xbf\xbdz\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},          // a surrogate
      {"\xc0\xaf\n", "\"\xef\xbf\xbd\xef\xbf\xbd\\n\""},                     // overlong
      {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbd\xf4\x8f\xbf\xbf\""},  // U+FFFD, U+10FFFF
      {"x\"\\\ny", R"("x\"\\\ny")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_quoted(c.in), c.out) << "input bytes: " << c.in;
}

TEST(JsonWriterStrings, EveryControlCharacterReadsBack) {
  // Builds the 32 control characters plus the quote and the backslash, which are the characters a
  // JSON string may not contain unescaped.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"\\";
  const std::string text = json_quoted(all);
  // No raw control byte may remain in the output. The reader would refuse one, but this check
  // names the writer as the cause before the text is parsed.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc.value().root().text(), all);
}

// --- Numbers ----------------------------------------------------------------

TEST(JsonWriterNumbers, Integers) {
  // The append functions write only the digits and sign, so the spaces are added by hand. The
  // minimum int64 is included because its magnitude does not fit in an int64, so simply negating
  // it would overflow.
  std::string out;
  append_json_uint(out, 0);
  out += ' ';
  append_json_uint(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  append_json_int(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808");
}

TEST(JsonWriterNumbers, FloatsShortestWithPointAndExponentThresholds) {
  struct Case {
    double in;
    const char* out;
  };
  // The output has the fewest digits that read back to the same double, which is why 0.1 + 0.2
  // needs seventeen. Magnitudes from 1e-5 up to but not including 1e16 are written in positional
  // form, with ".0" added to whole numbers; nonzero values outside that range take an exponent,
  // and 1e16 then needs no point.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.15, "0.15"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 rounds to 2^53
      {9999999999999998.0, "9999999999999998.0"},  // largest below 1e16
      {1e16, "1e16"},                              // first in exponent form
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {-2.5e300, "-2.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.00001, "0.00001"},  // smallest in positional form
      {0.000012345, "0.000012345"},
      {9.99e-6, "9.99e-6"},  // first in exponent form
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.in), c.out) << c.out;
}

// JSON has no spelling for these values. The conversion loses information: an infinity read from
// 1e400 would be written back as null.
TEST(JsonWriterNumbers, NonFiniteIsNull) {
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterNumbers, FloatsReadBackExactly) {
  // A spread of magnitudes and bit patterns, both sides of both thresholds.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  // The shifts and xors form a fixed pseudo-random sequence that never reaches zero from a nonzero
  // start, so a failure repeats on every run.
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Bit patterns for infinities and NaN are skipped because they are written as null and cannot
    // read back as numbers.
    if (!std::isfinite(v)) continue;
    const std::string text = float_text(v);
    auto doc = parse_json(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error();
    const double back = doc.value().root().as_double();
    // Comparing bytes is stricter than ==, which would accept 0.0 in place of -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // Always recognisably a float: a point or an exponent.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// --- Documents --------------------------------------------------------------

TEST(JsonWriterDocuments, SeparatorsAtEveryLevel) {
  // The calls never mention commas or colons, so the writer must place them itself. It has to
  // track this per level: the empty inner array gets no comma inside, yet the 1 after it does,
  // because the outer array already has an element once the inner one closes.
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.uint(1);
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.key("c");
  w.boolean(true);
  w.key("d");
  w.int64(-2);
  w.end_object();
  w.key("e");
  w.number(0.5);
  w.key("f");
  w.string("x");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[[],1,{},null],"b":{"c":true,"d":-2},"e":0.5,"f":"x"})");
}

TEST(JsonWriterDocuments, GrowsPastTheInitialBuffer) {
  JsonWriter w;
  w.begin_array();
  for (int i = 0; i < 1000; ++i) w.string("0123456789");
  w.end_array();
  // Calling take on an rvalue hands over the finished text, and w is not used afterwards.
  const std::string text = std::move(w).take();
  // The total is 2 brackets + 12000 bytes of quoted strings + 999 commas = 13001.
  EXPECT_EQ(text.size(), 2 + 1000 * 13 - 1);  // 12 per string, 999 commas
  EXPECT_TRUE(parse_json(text).ok());
}

}  // namespace
}  // namespace kest::base
