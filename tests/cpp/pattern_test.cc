// The PCRE2 wrapper: Unicode meaning of the escapes, anchors and line
// breaks, ill-formed UTF-8, counting, resource failures and threads.
#include "cognition/pattern.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cognition/pattern_syntax.h"
#include "test_text.h"

namespace kest::cognition {
namespace {

std::string utf8(char32_t c) {
  std::uint8_t buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

using test_text::repeat;

// ---------------------------------------------------------------------------
// The escapes mean what Unicode says, on every code point.

bool icu_word(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (mask & U_GC_M_MASK) != 0 ||
         (mask & U_GC_ND_MASK) != 0 || (mask & U_GC_PC_MASK) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

TEST(PatternUnicode, ClassEscapesAgreeWithIcuOnEveryCodePoint) {
  struct Case {
    const char* pattern;
    bool (*expected)(UChar32);
  };
  const Case cases[] = {
      {R"(^\w$)", icu_word},
      {R"(^\W$)", [](UChar32 c) { return !icu_word(c); }},
      {R"(^\s$)", [](UChar32 c) -> bool { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }},
      {R"(^\d$)", [](UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_ND_MASK) != 0; }},
      {R"(^\p{Emoji}$)", [](UChar32 c) -> bool { return u_hasBinaryProperty(c, UCHAR_EMOJI); }},
      {R"(^[\s\S]$)", [](UChar32) { return true; }},
  };
  for (const Case& c : cases) {
    const Pattern p(c.pattern);
    int mismatches = 0;
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (p.matches(utf8(static_cast<char32_t>(cp))) != c.expected(cp) && ++mismatches <= 5) {
        ADD_FAILURE() << c.pattern << " disagrees with ICU on U+" << std::hex << cp;
      }
    }
    EXPECT_EQ(mismatches, 0) << c.pattern;
  }
}

// The differences between PCRE2's own reading and Unicode's, one by one.
TEST(PatternUnicode, WordBoundaryFollowsUnicodeWordCharacters) {
  struct Case {
    std::string text;
    bool matches;
    const char* why;
  };
  const Case cases[] = {
      {"wait", true, "plain"},
      {"wait\u0301", false, "a combining mark continues the word"},
      {"wait\u00B2", true, "superscript two (No) is not a word character"},
      {"wait\u00BD", true, "one half (No) is not a word character"},
      {"wait\u24B6", false, "circled A is Alphabetic"},
      {"wait\u200D", false, "ZWJ is Join_Control"},
      {"wait_", false, "connector punctuation"},
      {"\u0301wait", false, "a mark before the word"},
      {"wait!", true, "punctuation"},
      {"WAIT", true, "(?i)"},
      {"wait\xff", true, "an ill-formed byte is no word character"},
  };
  const Pattern p(R"((?i)\b(wait)\b)");
  for (const Case& c : cases) EXPECT_EQ(p.matches(c.text), c.matches) << c.why;
}

TEST(PatternUnicode, SpaceDigitAndNewerCharacters) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\s$)", "\u180E", false},  // Mongolian vowel separator: PCRE2's \s says yes
      {R"(^\s$)", "\u00A0", true},
      {R"(^\s$)", "\u0085", true},
      {R"(^\s$)", "\u2028", true},
      {R"(^\s$)", "\u200B", false},  // zero width space is not White_Space
      {R"(^\d$)", "\u0663", true},   // Arabic-Indic three
      {R"(^\d$)", "\u00B2", false},
      // Added in Unicode 15, unknown to PCRE2 10.42's tables.
      {R"(^\d$)", "\U00011F50", true},         // Kawi digit zero
      {R"(^\w$)", "\U00031350", true},         // CJK extension H
      {R"(^\w$)", "\U00011F00", true},         // Kawi sign (Mn)
      {R"(^\p{Emoji}$)", "\U0001FA77", true},  // pink heart
      {R"(^\p{Emoji}$)", "7", true},
      {R"(^\p{Emoji}$)", "#", true},
      {R"(^\p{Emoji}$)", "*", true},
      {R"(^\p{Emoji}$)", "\uFE0F", false},  // variation selector
      {R"(^\p{Emoji}$)", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.pattern).matches(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(PatternUnicode, CaseInsensitiveUsesSimpleFolding) {
  const Pattern block(R"((?i)\b(block)\w*\b)");
  EXPECT_TRUE(block.matches("BLOC\u212A"));  // KELVIN SIGN folds to k
  EXPECT_TRUE(block.matches("Blocking"));
  const Pattern stress(R"((?i)\bstress\b)");
  EXPECT_TRUE(stress.matches("STRE\u017FS"));  // LONG S folds to s
  EXPECT_FALSE(stress.matches("stre\u00DF"));  // no full folding: sharp s is not "ss"
}

// The simplified leading \b agrees with the full form on texts that probe
// both sides of every boundary.
TEST(PatternUnicode, SimplifiedBoundaryAgreesWithFullForm) {
  const char* patterns[] = {
      R"((?i)\b(error|crash|bug|fail|broke|broken|block)\w*\b)",
      R"((?i)\b(help!|please fix|fix now|need help)\b)",
      R"((?i)\b(not|isn'?t|never)\s+(?:\w+\s+){0,2}(frustrat|stuck|fail)\w*)",
      R"((?i)\b(first|then|next|finally|step\s*\d)\b)",
      R"(\bx\b)",
      R"(\b_a\b)",
  };
  const std::string pieces[] = {
      "error", "ERRORS", "help!", "help!x", "please fix", "not",    "never",  "stuck",  "step 2",
      "then",  "x",      "_a",    " ",      "\n",         "\u0301", "\u00B2", "\u212A", "\xff",
      "a",     "1",      "_",     "!",      "\u200D",     "fail",   "Finally"};
  std::vector<std::string> texts;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) texts.push_back(a + b + c);
    }
  }
  for (const char* source : patterns) {
    const Pattern simplified(source);
    const Pattern full(source, PatternOptions{.simplify_boundaries = false});
    for (const auto& t : texts) {
      ASSERT_EQ(simplified.count(t), full.count(t)) << source << " on " << t;
    }
  }
  EXPECT_NE(translate_pattern(R"(\b(ab|cd))"),
            translate_pattern(R"(\b(ab|cd))", TranslateOptions{false}));
  // Not provably followed by a word character: the full form stays.
  for (const char* source : {R"(\b(ab|!))", R"(\b(ab)?)", R"(\ba?)", R"(\b(?=a))", R"(\b\w)"}) {
    EXPECT_EQ(translate_pattern(source), translate_pattern(source, TranslateOptions{false}))
        << source;
  }
}

// ---------------------------------------------------------------------------
// Anchors, line breaks and ill-formed UTF-8.

TEST(PatternText, AnchorsAndLineBreaks) {
  struct Case {
    const char* pattern;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {R"(^ok$)", "ok", 1},
      {R"(^ok$)", "ok\n", 0},  // $ only at the very end
      {R"(^ok$)", "\nok", 0},
      {R"((?m)^#\s)", "# a\n# b\n#c\n # d", 2},
      {R"((?m)^#\s)", "# a\n", 1},
      {R"(a.b)", "a\nb", 0},
      {R"(a.b)", "a\rb", 1},  // only LF breaks a line
      {R"(a.b)", "a\u2028b", 1},
      {R"(```[\s\S]*?```)", "```\n```", 1},
      {R"(```[\s\S]*?```)", "`````````", 1},  // 0-6, then an unclosed fence
      {R"(```[\s\S]*?```)", "```a``````b```", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.pattern).count(c.text), c.count) << c.pattern << " on " << c.text;
  }
}

TEST(PatternText, IllFormedUtf8NeverFailsAndIsNeverCrossed) {
  const std::string bad[] = {"\xff",     "\xc3",    "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                             "\xc0\xaf", "\x80\x80"};
  const Pattern any(R"([\s\S]+)");
  const Pattern word(R"(\w+)");
  for (const std::string& b : bad) {
    const std::string text = "ab" + b + "cd";
    EXPECT_EQ(any.count(text), 2u) << "no match crosses the ill-formed bytes";
    EXPECT_EQ(word.count(text), 2u);
    EXPECT_EQ(Pattern(R"(^ab)").count(text), 1u);
    EXPECT_EQ(Pattern(R"(cd$)").count(text), 1u);
    EXPECT_EQ(Pattern(R"(^cd)").count(text), 0u) << "^ is the text's start, not a fragment's";
    EXPECT_EQ(Pattern(R"(ab$)").count(text), 0u);
    EXPECT_EQ(Pattern(R"(ab.cd)").count(text), 0u);
    EXPECT_EQ(any.find(b).status, SearchStatus::NoMatch);
  }
}

// ---------------------------------------------------------------------------
// Searching, counting, iterating.

TEST(PatternSearch, FindCountAndIterate) {
  const Pattern p(R"(\d+)");
  const std::string text = "a1 22 333";
  EXPECT_EQ(p.find(text).span, (MatchSpan{1, 2}));
  EXPECT_EQ(p.find(text, 2).span, (MatchSpan{3, 5}));
  EXPECT_EQ(p.find(text, text.size()).status, SearchStatus::NoMatch);
  EXPECT_EQ(p.find(text, text.size() + 5).status, SearchStatus::NoMatch);
  EXPECT_EQ(p.count(text), 3u);
  EXPECT_EQ(p.count(text, 2), 2u);
  std::vector<MatchSpan> spans;
  p.for_each_match(text, [&](MatchSpan m) { spans.push_back(m); });
  EXPECT_EQ(spans, (std::vector<MatchSpan>{{1, 2}, {3, 5}, {6, 9}}));
  EXPECT_EQ(p.count(std::string_view()), 0u);
}

TEST(PatternSearch, StartOffsetSeesTheTextBefore) {
  const Pattern p(R"(\bcd)");
  EXPECT_EQ(p.find("abcd", 2).status, SearchStatus::NoMatch);
  EXPECT_EQ(p.find("ab cd", 3).status, SearchStatus::Match);
}

TEST(PatternSearch, EmptyMatchesAdvanceByOneCharacter) {
  const Pattern p(R"(x*)");
  EXPECT_EQ(p.count("abc"), 4u);
  EXPECT_EQ(p.count("\u00E9\u4E2D"), 3u);  // two characters of 2 and 3 bytes
  EXPECT_EQ(p.count("\xff\xff"), 3u);
  EXPECT_EQ(p.count(""), 1u);
}

TEST(PatternSearch, FixedSyntaxFaultsThrowAtCompileTime) {
  for (const char* source : {"(", "a{2,1}", R"([\W])", R"(\Q.\E)", R"([[:alpha:]])",
                             R"(\p{NoSuch})", R"(\h)", R"([\b])", "[a"}) {
    EXPECT_THROW(Pattern{source}, std::logic_error) << source;
  }
  EXPECT_NO_THROW(Pattern(R"([\s\S])"));  // \S inside brackets: one property, nothing to add
}

// ---------------------------------------------------------------------------
// Resource failures: never a crash, never a made-up answer.

TEST(PatternLimits, JitStackFailureFallsBackToTheInterpreter) {
  // Each repetition of the group keeps a backtracking point, more than the
  // JIT stack holds for this text; the interpreter, on heap frames, finds it.
  const Pattern p(R"((a|b)*c)");
  const std::string text = repeat("ab", 100000) + "c";
  const SearchResult r = p.find(text);
  ASSERT_EQ(r.status, SearchStatus::Match);
  EXPECT_EQ(r.span, (MatchSpan{0, text.size()}));
}

TEST(PatternLimits, ExhaustedEngineReportsErrorAndKeepsWorking) {
  const Pattern deep(R"((a|b)*c)");
  const std::string huge = repeat("ab", 4'000'000) + "c";  // beyond both engines' bounds
  EXPECT_EQ(deep.find(huge).status, SearchStatus::Error);
  EXPECT_FALSE(deep.matches(huge));
  EXPECT_EQ(deep.count(huge), 0u);
  EXPECT_TRUE(deep.matches("abc"));  // the thread's scratch is intact

  // Catastrophic backtracking under a small match limit.
  const Pattern limited(R"((a|aa)+[bc])", PatternOptions{.match_limit = 100});
  const std::string text = std::string(40, 'a') + "d";
  EXPECT_EQ(limited.find(text).status, SearchStatus::Error);
  EXPECT_EQ(limited.count("ab " + text), 1u) << "matches before the failure still count";
  EXPECT_TRUE(limited.matches("aab"));
}

TEST(PatternThreads, ThreadsShareCompiledPatternsAndKeepTheirOwnScratch) {
  const Pattern p(R"((?i)\b(error|crash)\w*\b)");
  const std::string text = repeat("no problem here, an Error there, crashing. ", 10000);
  const std::size_t expected = p.count(text);
  std::vector<std::size_t> counts(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) counts[t] = p.count(text);
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t c : counts) EXPECT_EQ(c, expected);
}

}  // namespace
}  // namespace kest::cognition
