/*
 * Checks the text helpers on small literals: counting code points and capitals, trimming, testing
 * for alphanumerics and lowercasing. Counting capitals and trimming use the reference versions, so
 * those cases vouch for the yardstick and not for the scanner measured against it.
 */
#include "cognition/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "text_reference.h"

namespace kest::cognition {
namespace {

using base::count_code_points;
using reference::count_uppercase;
using reference::trim_white_space;

TEST(Unicode, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("éé"), 2u);
  EXPECT_EQ(count_code_points("😀x"), 2u);
  // Each ill-formed byte counts as one replacement character.
  EXPECT_EQ(count_code_points("\xff\xfe"), 2u);
}

// The straightforward counts the scanner is held to (text_reference.h).
TEST(Unicode, UppercaseProperty) {
  EXPECT_EQ(count_uppercase("ABC def"), 3u);
  EXPECT_EQ(count_uppercase("ÉΣ"), 2u);
  EXPECT_EQ(count_uppercase("Ⓐ"), 1u);  // circled capital: Uppercase, not Lu
  EXPECT_EQ(count_uppercase("123 !?"), 0u);
}

TEST(Unicode, TrimsWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  ok \t\n"), "ok");
  EXPECT_EQ(trim_white_space("\u00a0\u2003ok\u3000"), "ok");
  EXPECT_EQ(trim_white_space("\u180eok"), "\u180eok");  // not White_Space
  // U+0085 is White_Space too, so nothing remains; trimming from both ends must cope with meeting
  // in the middle.
  EXPECT_EQ(trim_white_space(" \u0085 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Unicode, AlphanumericIsAlphabeticOrNumber) {
  // Letter categories alone would not do: "Ⓐ" is a symbol that counts as Alphabetic, while "²" and
  // "Ⅻ" are numbers but not decimal digits.
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'²', U'Ⅻ', U'٣', U'東', U'Ⓐ'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'_', U'-', U'\'', U'+', U'"', U' ', U'\u0301'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, LowercasesWithTheFullMapping) {
  // The two sigmas of "ΣΑΣ." differ: the first becomes σ, the last ς despite the full stop.
  EXPECT_EQ(to_lower("ΟΔΥΣΣΕΥΣ İstanbul ΣΑΣ."), "οδυσσευς i\u0307stanbul σας.");
  EXPECT_EQ(to_lower("MiXeD ascii 123"), "mixed ascii 123");
  EXPECT_EQ(to_lower(""), "");
  // Ill-formed input never fails.
  EXPECT_FALSE(to_lower("A\xff" "B").empty());
}

}  // namespace
}  // namespace kest::cognition
