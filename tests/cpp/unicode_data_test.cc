// The generated Unicode tables against ICU (Unicode 15.0 as well), code point
// by code point, and lowercasing against ICU's on whole strings.
#include "base/unicode_data.h"
#include "base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kest::base {
namespace {

// The highest Unicode code point. The loops include it, and char32_t can hold the value after it,
// so they end without wrapping.
constexpr char32_t LAST_CODE_POINT = 0x10FFFF;

// Gives the reference result for lowercase(): ICU's full, context-sensitive mapping applied
// directly to UTF-8 bytes.
std::string icu_lower(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so the Turkish and Azeri rules for dotted and
  // dotless i stay off whatever the machine's settings.
  UCaseMap* map = ucasemap_open("", 0, &status);
  // Lowercasing can lengthen a text: "İ" is 2 bytes and becomes "i" plus a combining dot, 3 bytes.
  // Room for three times the input avoids a first call just to measure, and the extra 16 keeps the
  // buffer non-empty for empty input.
  std::string out(text.size() * 3 + 16, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // ICU returns the number of bytes written; cutting the string there drops the unused zero bytes,
  // which would otherwise break every comparison.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Encodes one code point by hand, independently of the decoder under test. It does no checking:
// callers must pass at most 0x10FFFF and no surrogate. U+00E9 takes the two-byte branch: 0xC0 | 3
// = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The other comparisons only make sense when both sides hold the same Unicode version. If this
// test fails, differences elsewhere may come from the linked ICU and not from the tables.
TEST(UnicodeData, TablesAreTheVersionOfIcu) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  EXPECT_EQ(version[0], UNICODE_VERSION_MAJOR);
  EXPECT_EQ(version[1], UNICODE_VERSION_MINOR);
}

// ----------------------------------------------------------------------------
// Every code point of every table.

TEST(UnicodeData, BinaryPropertiesMatchIcu) {
  struct Case {
    Property property;
    UProperty icu;
    const char* name;
  };
  const Case cases[] = {
      {WHITE_SPACE, UCHAR_WHITE_SPACE, "White_Space"},
      {UPPERCASE, UCHAR_UPPERCASE, "Uppercase"},
      {LOWERCASE, UCHAR_LOWERCASE, "Lowercase"},
      {ALPHABETIC, UCHAR_ALPHABETIC, "Alphabetic"},
      {CASED, UCHAR_CASED, "Cased"},
      {CASE_IGNORABLE, UCHAR_CASE_IGNORABLE, "Case_Ignorable"},
      {EMOJI, UCHAR_EMOJI, "Emoji"},
      {JOIN_CONTROL, UCHAR_JOIN_CONTROL, "Join_Control"},
  };
  for (const Case& c : cases) {
    int mismatches = 0;
    // The cap of five stops a badly broken table from printing up to 1,114,112 failures. The
    // counter is set anew for each property, so one bad property does not hide the next.
    for (char32_t cp = 0; cp <= LAST_CODE_POINT && mismatches < 5; ++cp) {
      const bool ours = has_property(cp, c.property);
      const bool icu = u_hasBinaryProperty(static_cast<UChar32>(cp), c.icu) != 0;
      if (ours != icu) {
        ++mismatches;
        ADD_FAILURE() << c.name << " differs at U+" << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
  // The first value past the code space must answer false; the loop above never reaches it.
  EXPECT_FALSE(has_property(0x110000, WHITE_SPACE));
}

TEST(UnicodeData, GeneralCategoriesMatchIcu) {
  // ICU's UCharCategory values, in GeneralCategory's order.
  constexpr UCharCategory ICU_CATEGORY[] = {
      U_UNASSIGNED,
      U_UPPERCASE_LETTER,
      U_LOWERCASE_LETTER,
      U_TITLECASE_LETTER,
      U_MODIFIER_LETTER,
      U_OTHER_LETTER,
      U_NON_SPACING_MARK,
      U_COMBINING_SPACING_MARK,
      U_ENCLOSING_MARK,
      U_DECIMAL_DIGIT_NUMBER,
      U_LETTER_NUMBER,
      U_OTHER_NUMBER,
      U_CONNECTOR_PUNCTUATION,
      U_DASH_PUNCTUATION,
      U_START_PUNCTUATION,
      U_END_PUNCTUATION,
      U_INITIAL_PUNCTUATION,
      U_FINAL_PUNCTUATION,
      U_OTHER_PUNCTUATION,
      U_MATH_SYMBOL,
      U_CURRENCY_SYMBOL,
      U_MODIFIER_SYMBOL,
      U_OTHER_SYMBOL,
      U_SPACE_SEPARATOR,
      U_LINE_SEPARATOR,
      U_PARAGRAPH_SEPARATOR,
      U_CONTROL_CHAR,
      U_FORMAT_CHAR,
      U_SURROGATE,
      U_PRIVATE_USE_CHAR,
  };
  int mismatches = 0;
  for (char32_t cp = 0; cp <= LAST_CODE_POINT && mismatches < 5; ++cp) {
    // The enum value is used as an index, so the list above must keep GeneralCategory's order.
    // Comparing the raw numbers would not do, since ICU numbers enclosing marks before combining
    // spacing marks.
    const auto ours = ICU_CATEGORY[static_cast<int>(general_category(cp))];
    if (ours != u_charType(static_cast<UChar32>(cp))) {
      ++mismatches;
      ADD_FAILURE() << "category differs at U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// Checks the one-to-one mapping, which always yields a single code point: U+0130 gives plain "i"
// here, while the full mapping tested below adds a combining dot.
TEST(UnicodeData, SimpleLowercaseAndAgeMatchIcu) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= LAST_CODE_POINT && mismatches < 5; ++cp) {
    const auto icu_lower_cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    UVersionInfo age;
    // ICU reports age 0.0 for an unassigned code point, so unicode_age must do the same.
    u_charAge(static_cast<UChar32>(cp), age);
    const UnicodeAge ours = unicode_age(cp);
    if (simple_lowercase(cp) != icu_lower_cp || ours.major != age[0] || ours.minor != age[1]) {
      ++mismatches;
      ADD_FAILURE() << "lowercase or age differs at U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// Each string holds a single character, so context rules see no neighbours: a lone capital sigma
// becomes σ, not ς. Context is left to the string tests further down.
TEST(UnicodeData, FullLowercaseOfEachCodePointMatchesIcu) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= LAST_CODE_POINT && mismatches < 5; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // not encodable in UTF-8
    const std::string text = utf8(cp);
    if (lowercase(text) != icu_lower(text)) {
      ++mismatches;
      ADD_FAILURE() << "full lowercase differs at U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// Lets unique_ptr release the set through ICU's own function, also when an ASSERT leaves the test
// early.
struct SetCloser {
  void operator()(USet* set) const { uset_close(set); }
};

TEST(UnicodeData, PropertyClassesMatchIcuSets) {
  // The names cover binary properties, single categories such as Nd, and groups such as L, M, N
  // and LC, the last being the union of Lu, Ll and Lt.
  for (const char* name : {"Alphabetic", "White_Space", "Emoji", "Join_Control", "Uppercase", "M",
                           "L", "N", "Nd", "Pc", "Lu", "LC", "Cn", "Co", "Zs"}) {
    const auto cls = property_class(name);
    // Fatal, because cls is dereferenced below.
    ASSERT_TRUE(cls.has_value()) << name;
    const std::string pattern = std::string("\\p{") + name + "}";
    // ICU takes the pattern as UTF-16. Widening char by char is enough since the names are plain
    // ASCII.
    const std::u16string wide(pattern.begin(), pattern.end());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USet, SetCloser> set(
        uset_openPattern(wide.data(), static_cast<int32_t>(wide.size()), &status));
    ASSERT_TRUE(U_SUCCESS(status)) << name;
    int mismatches = 0;
    for (char32_t cp = 0; cp <= LAST_CODE_POINT && mismatches < 5; ++cp) {
      if (cls->contains(cp) != (uset_contains(set.get(), static_cast<UChar32>(cp)) != 0)) {
        ++mismatches;
        ADD_FAILURE() << name << " differs at U+" << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
  // Lookup is exact: "white_space" is refused for its case alone, and a real property outside the
  // supported set, Emoji_Presentation, yields no value either.
  for (const char* name : {"", "NoSuch", "Lx", "white_space", "Emoji_Presentation"}) {
    EXPECT_FALSE(property_class(name).has_value()) << name;
  }
}

TEST(UnicodeData, DecodesUtf8AsIcuDoes) {
  // Random bytes biased towards lead and trail bytes, decoded step by step
  // by both; ICU's U8_NEXT_OR_FFFD replaces maximal ill-formed subparts.
  std::mt19937 rng(7);
  const unsigned char interesting[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                       0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE,
                                       0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // The bounds are inclusive, hence the minus one; sizeof equals the element count because the
  // elements are single bytes.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof interesting - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = 0; k < 8; ++k) text += static_cast<char>(interesting[pick(rng)]);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // The index moves by the decoded length, not by one, so both decoders start each step at the
    // same byte. For F0 9F 41 the first step is one replacement character of length 2, the next is
    // "A".
    for (std::size_t i = 0; i < text.size();) {
      const Utf8Step step = decode_utf8(text, i);
      // The macro advances its position argument, so it gets a copy and i stays available for the
      // comparison.
      int32_t pos = static_cast<int32_t>(i);
      UChar32 c;
      U8_NEXT_OR_FFFD(s, pos, static_cast<int32_t>(text.size()), c);
      ASSERT_EQ(step.c, static_cast<char32_t>(c)) << ::testing::PrintToString(text) << " at " << i;
      // This also guards the loop: ICU always moves forward, so a step of length 0 fails here
      // instead of repeating forever.
      ASSERT_EQ(i + step.length, static_cast<std::size_t>(pos)) << ::testing::PrintToString(text);
      i += step.length;
    }
  }
}

// ----------------------------------------------------------------------------
// Lowercasing whole strings.

TEST(UnicodeData, LowercasesStringsAsIcuDoes) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"", ""},
      {"MiXeD ascii 123", "mixed ascii 123"},
      // Final sigma: at the end of a word, not alone, not inside one.
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
      {"ΣΑΣ. Σ ΑΣ'' ΑΣ'Α", "σας. σ ας'' ασ'α"},
      {"ΑΣ\u0301 x", "ας\u0301 x"},  // a combining mark after it is skipped
      {"A\u0345Σ", "a\u0345ς"},      // U+0345 is cased and case-ignorable
      {"\u0345Σ", "\u0345σ"},        // ... and only skipped, as in ICU
      {"ΣΣ", "σς"},
      {"ΑΣ\xff", "ας\xff"},  // ill-formed bytes end the context
      {"\xffΣ", "\xffσ"},
      // Dotted capital I: "i" and a combining dot, in every locale but tr/az.
      {"İstanbul İZMİR", "i\u0307stanbul i\u0307zmi\u0307r"},
      {"DİYARBAKIR ıi", "di\u0307yarbakir ıi"},
      // ß has no lowercase change; capital ẞ lowercases to ß.
      {"Straße STRAẞE", "straße straße"},
      {"Ǆ ǅ ǆ ᾈ", "ǆ ǆ ǆ ᾀ"},
      {"ΆΈΉΊΌΎΏ ΪΫ", "άέήίόύώ ϊϋ"},
      {"ДОБРЫЙ ДЕНЬ Ѐ", "добрый день ѐ"},
      {"𐐀𐐁 𞤀", "𐐨𐐩 𞤢"},
      // Ill-formed input is copied through, never dropped.
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},  // an encoded surrogate
      {"\xf0\x9f\x98", "\xf0\x9f\x98"},    // a truncated emoji
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowercase(c.text), c.lower) << c.text;
    // The literal fixes the wanted result in readable form; this second check confirms that ICU
    // agrees with it.
    EXPECT_EQ(lowercase(c.text), icu_lower(c.text)) << c.text;
  }
}

TEST(UnicodeData, LowercasesRandomStringsAsIcuDoes) {
  // Pieces chosen to meet around a sigma: cased, case-ignorable, both,
  // neither, multi-byte mappings, and bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      "Σ",
      "Σ",
      "Σ",
      "σ",
      "ς",
      "A",
      "a",
      " ",
      "'",
      ".",
      "\u0301",
      "\u0345",
      "\u00AD",
      "\u02B0",
      "İ",
      "ẞ",
      "Ω",
      "1",
      "\u200D",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "\xed\xa0\x80",
      "\xf0\x9f",
      "\x80",
      "Ǆ",
      "ǅ",
      "\U0001E900",
      "東",
      "\u2160",
      "\u24B6",
  };
  // A fixed seed makes a failure repeatable with the same standard library. The distributions'
  // output is not fixed by the standard, so another library may draw other strings.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // The length is drawn once, then counted down. Neighbouring pieces can join into a new
    // character: "\xc3" followed by "\x80" is "À", which must then be lowercased.
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    ASSERT_EQ(lowercase(text), icu_lower(text)) << ::testing::PrintToString(text);
  }
  // Random bytes: decoding and copying of ill-formed sequences.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // A drawn zero is kept as an ordinary byte, since std::string carries its own length.
    for (int k = length(rng); k > 0; --k) text += static_cast<char>(byte(rng));
    ASSERT_EQ(lowercase(text), icu_lower(text)) << ::testing::PrintToString(text);
  }
}

TEST(UnicodeData, LowercaseStaysLinearOnSigmasAndIgnorables) {
  // Each sigma looks ahead only to the next character that is not
  // case-ignorable; a long text of both lowercases in one pass.
  std::string text;
  // In 100,000 repeats, each sigma but the last finds another sigma past the two apostrophes and
  // becomes σ; the last finds only the end and becomes ς.
  for (int k = 0; k < 100000; ++k) text += "Σ''";
  const std::string lower = lowercase(text);
  EXPECT_EQ(lower, icu_lower(text));
}

}  // namespace
}  // namespace kest::base
