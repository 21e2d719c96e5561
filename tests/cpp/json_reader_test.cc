// The JSON reader: syntax errors with their positions, nesting limits,
// UTF-8, numbers, and the shape of the tree it builds.
#include "base/json_reader.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kest::base {
namespace {

using namespace std::string_literals;

// Gives the error text, or "(parsed)" when the input is accepted, so a case that wrongly parses
// fails its comparison with a readable message instead of reading an error that does not exist.
std::string error_of(std::string_view text) {
  auto doc = parse_json(text);
  return doc.ok() ? "(parsed)" : doc.error();
}

// --- Errors -----------------------------------------------------------------

TEST(JsonReaderErrors, DescriptionAndPosition) {
  // The input is a std::string because some cases contain NUL bytes. Those are written with the s
  // suffix, which keeps the full length where a plain literal would end at the NUL.
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      // End of input
      {"", "unexpected end of input, expected a JSON value at line 1 column 1"},
      {" \n ", "unexpected end of input, expected a JSON value at line 2 column 2"},
      {"{", "unexpected end of input, expected a member name in double quotes at line 1 column 2"},
      {"[1,", "unexpected end of input, expected a JSON value at line 1 column 4"},
      {R"({"a":1)",
       "unexpected end of input, expected ',' or '}' after the member at line 1 column 7"},
      {R"(["abc)", "unexpected end of input, expected '\"' to close the string at line 1 column 6"},
      {"nul", "unexpected end of input, expected a JSON value at line 1 column 4"},
      // Structure
      {"[1,]", "expected a JSON value at line 1 column 4"},
      {"[01]", "expected ',' or ']' after the element at line 1 column 3"},
      {R"({"a" 1})", "expected ':' after the member name at line 1 column 6"},
      {"{1:2}", "expected a member name in double quotes at line 1 column 2"},
      {"[1 2]", "expected ',' or ']' after the element at line 1 column 4"},
      {"[NaN]", "expected a JSON value at line 1 column 2"},
      {"[Infinity]", "expected a JSON value at line 1 column 2"},
      {"// c\n1", "expected a JSON value at line 1 column 1"},
      // After the document
      {"{}  x", "trailing characters after the JSON document at line 1 column 5"},
      {"{} {}", "trailing characters after the JSON document at line 1 column 4"},
      {"1 2", "trailing characters after the JSON document at line 1 column 3"},
      {"{}\0"s, "trailing characters after the JSON document at line 1 column 3"},
      {"\0"s, "unexpected NUL byte, expected a JSON value at line 1 column 1"},
      // Numbers
      {"[1.]", "expected a digit after the decimal point at line 1 column 4"},
      {"[1e]", "expected a digit in the exponent at line 1 column 4"},
      {"[-]", "expected a JSON value at line 1 column 3"},
      {"[+1]", "expected a JSON value at line 1 column 2"},
      {"[.5]", "expected a JSON value at line 1 column 2"},
      // Strings
      {"[\"a\x01\"]", "control character in a string (it must be escaped) at line 1 column 4"},
      {"[\"a\tb\"]", "control character in a string (it must be escaped) at line 1 column 4"},
      {"[\"a\0b\"]"s, "control character in a string (it must be escaped) at line 1 column 4"},
      {R"(["\x"])", "invalid escape sequence at line 1 column 3"},
      {R"(["\u12G4"])", "expected four hex digits after \\u at line 1 column 3"},
      {R"(["\ud800x"])",
       "expected a low surrogate \\uDC00 to \\uDFFF after a high surrogate at line 1 column 3"},
      {R"(["\ud800\u0041"])",
       "expected a low surrogate \\uDC00 to \\uDFFF after a high surrogate at line 1 column 3"},
      {R"(["\udc00"])", "lone surrogate in a \\u escape at line 1 column 9"},
      {R"({"\udfff":1})", "lone surrogate in a \\u escape at line 1 column 9"},
      // UTF-8: surrogate, overlong, beyond U+10FFFF, truncated, stray bytes
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"\xc0\xaf\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"\xf4\x90\x80\x80\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"\xe2\x82\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"ok\x80\"]", "invalid UTF-8 in a string at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected a JSON value at line 1 column 1"},  // no BOM
      {"[\xc3\xa9]", "expected a JSON value at line 1 column 2"},
      // Lines count '\n'; columns count characters, not bytes
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected ':' after the member name at line 3 column 7"},
      {"[\"\xc3\xa9\xe2\x82\xac\", x]", "expected a JSON value at line 1 column 8"},
      {"\r\n\r\n  [x]", "expected a JSON value at line 3 column 4"},
  };
  // The whole message is compared, so a change to either the wording or the position calculation
  // shows up here.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.in), c.error) << "input: " << c.in;
}

TEST(JsonReaderErrors, PositionOfEveryOffset) {
  const std::string text = "ab\n\xc3\xa9z\n";
  struct Case {
    std::size_t offset;
    const char* position;
  };
  const Case cases[] = {
      {0, " at line 1 column 1"},  {1, " at line 1 column 2"}, {2, " at line 1 column 3"},
      {3, " at line 2 column 1"},  {4, " at line 2 column 1"},  // inside the 2-byte sequence
      {5, " at line 2 column 2"},  {6, " at line 2 column 3"}, {7, " at line 3 column 1"},
      {99, " at line 3 column 1"},  // clamped to the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_error_position(text, c.offset), c.position) << "offset " << c.offset;
  }
}

// --- Nesting ----------------------------------------------------------------

std::string nested_arrays(std::size_t depth) {
  // A depth of 2 gives [[]], so the innermost array is empty.
  return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is the scalar 0, so a depth of 2 gives {"k":{"k":0}}. Each level adds five
// bytes before the value, which the expected error columns rely on.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"k":)";
  s += "0";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonReaderNesting, DeepestAllowedDocumentsParse) {
  for (const std::string& text : {nested_arrays(MAX_JSON_DEPTH), nested_objects(MAX_JSON_DEPTH)}) {
    auto doc = parse_json(text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    std::size_t depth = 0;
    // Walks down while the current value has exactly one child, counting the steps. It ends at an
    // empty array or at the scalar 0, whose size is 0.
    for (JsonValue v = doc.value().root(); v.size() == 1; ++depth) {
      v = v.is(JsonKind::Array) ? *v.elements().begin() : (*v.members().begin()).value;
    }
    // With 128 levels the array walk takes 127 steps, because the innermost array is empty and is
    // not stepped out of, so one is added. The object walk steps from the last object to the
    // scalar and already counts 128.
    EXPECT_EQ(depth + (text[0] == '[' ? 1 : 0), MAX_JSON_DEPTH);
  }
}

// The error points at the opening bracket that exceeds the limit, the 129th. For objects, 128
// levels of five characters come first, so that bracket is at column 128 * 5 + 1 = 641.
TEST(JsonReaderNesting, OneLevelTooDeepIsAnErrorAtTheBracket) {
  EXPECT_EQ(error_of(nested_arrays(MAX_JSON_DEPTH + 1)),
            "nesting deeper than 128 levels at line 1 column 129");
  EXPECT_EQ(error_of(nested_objects(MAX_JSON_DEPTH + 1)),
            "nesting deeper than 128 levels at line 1 column 641");
  // Mixed containers count alike.
  std::string mixed;
  // Each repeat opens two levels in six characters. After 64 repeats the depth is 128 at column
  // 384, so the next '[' at column 385 is the one refused. The text is never closed, but the depth
  // error comes before the end of input is reached.
  for (std::size_t i = 0; i < 70; ++i) mixed += R"([{"a":)";
  EXPECT_EQ(error_of(mixed), "nesting deeper than 128 levels at line 1 column 385");
}

TEST(JsonReaderNesting, HostileDepthNeverExhaustsTheStack) {
  // A reader that recursed once per bracket without a limit could run out of stack at this depth.
  // The reported column stays the same whether or not the brackets are closed, since the error
  // belongs to the 129th one.
  const std::size_t million = 1000000;
  EXPECT_EQ(error_of(std::string(million, '[')),
            "nesting deeper than 128 levels at line 1 column 129");
  EXPECT_EQ(error_of(nested_arrays(million)),
            "nesting deeper than 128 levels at line 1 column 129");
  std::string objects;
  for (std::size_t i = 0; i < million; ++i) objects += R"({"":)";
  // Each level is four characters, so the refused brace is at 128 * 4 + 1 = 513.
  EXPECT_EQ(error_of(objects), "nesting deeper than 128 levels at line 1 column 513");
  // Deep but broken earlier: the syntax error wins.
  EXPECT_EQ(error_of("[1 " + std::string(million, '[')),
            "expected ',' or ']' after the element at line 1 column 4");
}

TEST(JsonReaderNesting, WideDocumentsAreNotDeep) {
  std::string text = "[";
  // Every element closes the two levels it opens, so the depth never exceeds 3. A counter that was
  // not lowered on closing would reach 1 + 2 * 64 = 129 at the 64th element and refuse the
  // document.
  for (int i = 0; i < 100000; ++i) text += i ? ",[[]]" : "[[]]";
  text += "]";
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc.value().root().size(), 100000u);
}

// --- Numbers ----------------------------------------------------------------

TEST(JsonReaderNumbers, Classification) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each row gives the results of all three conversions for one spelling. An empty optional means
  // the number has no value of that integer type, while the double is always available.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    double d;
  };
  // Only text without a point or exponent converts to an integer, so 25.0 and 1e3 have neither
  // integer form. A minus sign rules out the unsigned form, even for -0. Values too large for a
  // double become infinity, and values too small become a zero that keeps its sign. The exponent
  // alone does not decide this: e290 is in range by itself, but the long integer before it carries
  // the product past the largest double.
  const Case cases[] = {
      {"0", 0, 0, 0.0},
      {"25", 25, 25, 25.0},
      {"4294967296", 4294967296, 4294967296, 4294967296.0},
      {"18446744073709551615", UINT64_MAX, std::nullopt, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-5", std::nullopt, -5, -5.0},
      {"-0", std::nullopt, 0, -0.0},
      {"-9223372036854775808", std::nullopt, INT64_MIN, -9223372036854775808.0},
      {"25.0", std::nullopt, std::nullopt, 25.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"1E+3", std::nullopt, std::nullopt, 1000.0},
      {"2.50", std::nullopt, std::nullopt, 2.5},
      {"0.1", std::nullopt, std::nullopt, 0.1},
      {"2.2250738585072011e-308", std::nullopt, std::nullopt, 2.2250738585072011e-308},
      {"1e400", std::nullopt, std::nullopt, inf},
      {"-1e400", std::nullopt, std::nullopt, -inf},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"-1e-400", std::nullopt, std::nullopt, -0.0},
      {"0.0000000000000000000001e-310", std::nullopt, std::nullopt, 0.0},
      {"100000000000000000000e290", std::nullopt, std::nullopt, inf},
      {"1e99999999999999999999999", std::nullopt, std::nullopt, inf},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error();
    const JsonValue v = doc.value().root();
    ASSERT_TRUE(v.is(JsonKind::Number)) << c.text;
    // The text stays as spelled in the document, so 2.50 keeps its final zero and 1E+3 its capital
    // letter and sign.
    EXPECT_EQ(v.text(), c.text);
    EXPECT_EQ(v.as_uint64(), c.u64) << c.text;
    EXPECT_EQ(v.as_int64(), c.i64) << c.text;
    EXPECT_EQ(v.as_double(), c.d) << c.text;
    // The comparison above treats 0.0 and -0.0 as equal, so the sign has to be checked separately
    // for rows such as -0 and -1e-400.
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.d)) << c.text;
  }
}

TEST(JsonReaderNumbers, HugeNumbersAmongOthersKeepTheirText) {
  // Numbers the underlying parser calls too big are still read, with their
  // neighbours and positions intact.
  const std::string digits(400, '7');
  const std::string text = R"({"a":1e400,"b":[)" + digits + R"(,2.5],"c":"1e999","d":-3})";
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const JsonValue root = doc.value().root();
  EXPECT_EQ(root.find("a")->text(), "1e400");
  const JsonValue b = *root.find("b");
  std::vector<std::string> texts;
  for (const JsonValue e : b.elements()) texts.emplace_back(e.text());
  EXPECT_EQ(texts, (std::vector<std::string>{digits, "2.5"}));
  // This one is a string that merely looks like an oversized number, and it must come back as
  // ordinary string content.
  EXPECT_EQ(root.find("c")->text(), "1e999");
  EXPECT_EQ(root.find("d")->as_int64(), -3);
  // The closing bracket is the eighth character, so the oversized number before it must not shift
  // the reported column.
  EXPECT_EQ(error_of(R"([1e400,])"), "expected a JSON value at line 1 column 8");
}

// --- Tree -------------------------------------------------------------------

TEST(JsonReaderTree, MembersKeepDocumentOrderAndDuplicates) {
  auto doc = parse_json(R"({"a":1,"b":{"x":[1,{"y":2}]},"a":"two","c":[[],{}],"d":null})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const JsonValue root = doc.value().root();
  // Size counts members, not distinct names, so both occurrences of "a" are included. Iteration
  // yields both as well, whereas find gives a single value.
  EXPECT_EQ(root.size(), 5u);
  std::vector<std::string> keys;
  for (const JsonMember m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  EXPECT_EQ(root.find("a")->text(), "two");  // the last occurrence
  EXPECT_FALSE(root.find("z").has_value());
  EXPECT_TRUE(root.find("d")->is(JsonKind::Null));
  EXPECT_EQ(root.find("c")->size(), 2u);
  EXPECT_EQ(root.find("b")->find("x")->size(), 2u);
  // Accessors of the wrong kind are empty, not faults.
  EXPECT_EQ(root.find("a")->size(), 0u);
  EXPECT_FALSE(root.find("a")->find("a").has_value());
  EXPECT_TRUE(root.find("a")->elements().begin() == root.find("a")->elements().end());
  EXPECT_EQ(root.text(), "");
}

TEST(JsonReaderTree, StringsAreDecoded) {
  auto doc = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "a\u0000b", ""])");
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> texts;
  for (const JsonValue e : doc.value().root().elements()) texts.emplace_back(e.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"\"\\/\b\f\n\r\t",
                                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\0b"s, ""}));
}

TEST(JsonReaderTree, LastOffsetsPointAtTheLastCharacter) {
  // Counting from 0, the key's closing quote is at 4, and the elements end at the 2 of 12 (11),
  // the e of true (18), the closing quote of "s" (24) and the inner brace (30). The spaces around
  // each token show that an offset marks the token's own last byte, not the separator after it.
  const std::string text = R"({ "k" : [ 12 , true , "s" , { } ] })";
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const JsonValue root = doc.value().root();
  EXPECT_EQ(text[root.last_offset()], '}');
  EXPECT_EQ(root.last_offset(), text.size() - 1);
  const JsonMember k = *root.members().begin();
  EXPECT_EQ(k.key_last_offset, 4u);
  std::vector<std::size_t> lasts;
  for (const JsonValue e : k.value.elements()) lasts.push_back(e.last_offset());
  EXPECT_EQ(lasts, (std::vector<std::size_t>{11, 18, 24, 30}));
  EXPECT_EQ(text[k.value.last_offset()], ']');
}

}  // namespace
}  // namespace kest::base
