// Emotional appraisal: arousal rules, valence rule, the negation guard, and
// the linear-time form of the two same-line concern patterns.
#include "cognition/emotional.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cognition/cue_patterns.h"
#include "cognition/pattern.h"
#include "cognition/pattern_syntax.h"
#include "cognition/word_lists.h"
#include "test_text.h"

namespace kest::cognition {
namespace {

using test_text::repeat;

struct Case {
  std::string text;
  Valence valence;
  double arousal;
};

void expect_appraisals(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Appraisal a = appraise(c.text);
    EXPECT_EQ(a.valence, c.valence) << c.text;
    EXPECT_DOUBLE_EQ(a.arousal, c.arousal) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Arousal: typographic cues and lexicons.

TEST(Appraisal, TypographicCues) {
  expect_appraisals({
      {"", Valence::Neutral, 0.0},
      {"hello there", Valence::Neutral, 0.0},
      {"!", Valence::Neutral, 0.05},
      {"!!", Valence::Neutral, 0.1},
      {"!!!", Valence::Neutral, 0.25},  // 0.2, and "!!!" adds 0.05
      {"! ! ! !", Valence::Neutral, 0.2},
      {"wait... what!!!", Valence::Neutral, 0.25},  // ... and !!! give 0.05 once
      {"why? how?", Valence::Neutral, 0.0},
      {"why? how? what?", Valence::Neutral, 0.1},
      {"ABCDEFG", Valence::Neutral, 0.0},       // 7 characters: no capitals rule
      {"ABCDE fgh", Valence::Neutral, 0.2},     // 5 of 9
      {"ABC defghi", Valence::Neutral, 0.1},    // exactly 0.3
      {"AB cdefghi", Valence::Neutral, 0.0},    // 0.2
      {"\u00C9\u00C7\u00C0\u00DC\u00D6\u00C4\u00D1x", Valence::Neutral, 0.2},  // 7 of 8, non-ASCII
      {"\xff\xff\xff\xff\xff\xff" "AB", Valence::Neutral, 0.0},  // ill-formed bytes count as characters
  });
}

TEST(Appraisal, LexiconsAndValence) {
  expect_appraisals({
      {"This is amazing, thanks!", Valence::Positive, 0.45},
      {"This has taken hours and nothing works", Valence::Neutral, 0.25},
      {"WHY IS THIS BROKEN???", Valence::Negative, 0.45},
      {"I panicked", Valence::Negative, 0.3},
      {"I'm worried about the deadline", Valence::Negative, 0.15},
      {"terrible, but thanks", Valence::Negative, 0.4},  // 0.4 against 0.2
      {"stuck, but amazing", Valence::Positive, 0.45},    // 0.2 against 0.4
      {"I finally figured it out", Valence::Positive, 0.3},
      {"it works better now", Valence::Positive, 0.1},
      {"it won't work", Valence::Negative, 0.15},
      {"it doesnt help", Valence::Negative, 0.15},
      {"cannot work", Valence::Neutral, 0.0},  // "not" inside "cannot" has no boundary
      {"hours of trying, still nothing", Valence::Negative, 0.15},
      {"hours of trying\nstill nothing", Valence::Neutral, 0.0},  // pattern 4 needs one line
      {"all days, can't", Valence::Negative, 0.15},
      {"AMAZING!!! I HATE THIS, I'M STUCK FOR HOURS AND NOTHING WORKS... THANKS???",
       Valence::Neutral, 1.0},  // every rule: clamped
  });
}

TEST(Appraisal, UnicodeWordsAndIllFormedText) {
  expect_appraisals({
      {"amazing\u00B2", Valence::Positive, 0.3},  // ² is not a word character
      {"amazing\u0301", Valence::Neutral, 0.0},   // a mark continues the word
      {"\u0301amazing", Valence::Neutral, 0.0},
      {"\xff\xfe amazing \xff", Valence::Positive, 0.3},
      {"ama\xffzing", Valence::Neutral, 0.0},
      {"\xc3", Valence::Neutral, 0.0},
      // KELVIN SIGN is Uppercase and a word character: capitals 10 of 10,
      // and the strong negative word runs to the end.
      {"FRUSTRAT\u212AX", Valence::Negative, 0.5},
  });
}

// ---------------------------------------------------------------------------
// The negation guard.

TEST(Appraisal, NegationGuard) {
  expect_appraisals({
      {"I'm not frustrated, just confused", Valence::Neutral, 0.0},
      {"never been so angry", Valence::Neutral, 0.0},          // two words between
      {"not at all really frustrated", Valence::Negative, 0.3},  // three words: no guard
      {"isnt confusing", Valence::Neutral, 0.0},
      {"not\nfrustrated", Valence::Neutral, 0.0},  // \s spans lines
      {"The annoying part is not bad", Valence::Negative, 0.15},
      // Global: one negated phrase disables both negative groups everywhere.
      {"I'm not angry, but this is a terrible disaster", Valence::Neutral, 0.0},
      // It does not touch the positive groups.
      {"not frustrated, amazing", Valence::Positive, 0.3},
  });
}

// ---------------------------------------------------------------------------
// Long and adversarial texts: the answers stay right (no engine failure
// turns into a missed cue) on megabyte inputs.

TEST(Appraisal, LongAdversarialTexts) {
  const std::string hours = repeat("hours ", 1'000'000);
  expect_appraisals({
      {hours, Valence::Neutral, 0.0},
      {hours + "nothing", Valence::Negative, 0.15},
      {hours + "\nnothing", Valence::Neutral, 0.0},
      {repeat("not a b ", 1'000'000), Valence::Neutral, 0.0},
      {repeat("not a b ", 1'000'000) + "frustrated", Valence::Neutral, 0.0},
      {repeat("not a b c ", 1'000'000) + "d frustrated", Valence::Negative, 0.3},
      {repeat("nothing ", 1'000'000) + "fixes", Valence::Negative, 0.15},
      {"not " + std::string(1'000'000, ' ') + "frustrated", Valence::Neutral, 0.0},
  });
}

// ---------------------------------------------------------------------------
// The same-line patterns as written against the linear form searched.

std::vector<std::string> phrase_texts() {
  const std::string tokens[] = {"hours", "all day", "nothing", "not", "work", "can't", "x"};
  const std::string separators[] = {" ", "\n", "\xff", ""};
  std::vector<std::string> texts = {""};
  std::vector<std::string> frontier = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const auto& prefix : frontier) {
      for (const auto& t : tokens) {
        if (prefix.empty()) {
          next.push_back(t);
          continue;
        }
        for (const auto& s : separators) next.push_back(prefix + s + t);
      }
    }
    texts.insert(texts.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  const std::string tricky[] = {
      "hours\r\nnothing", "forever\u2028nothing", "HOURS NOTHING", "hour s nothing",
      "hours nothingness", "hoursnothing", "so long and no luck", "too long, doesnt work",
      "ages ago, don't", "days\u0301 nothing", "days nothing\u0301", "not working", "no luck fixing",
      "won't solve", "nothing\nwork", "not\u00B2 work", "hours not work", "all days can't",
      "all\nday can't",
  };
  texts.insert(texts.end(), std::begin(tricky), std::end(tricky));
  const std::string long_lines[] = {
      repeat("hours ", 3000) + "nothing",   repeat("hours ", 3000) + "\nnothing",
      repeat("hours ", 3000) + "\xffnothing", repeat("not a b ", 2000) + "work",
      repeat("not a b ", 2000),              repeat("nothing\n", 2000) + "work",
      repeat("x hours\n", 2000) + "hours can't",
  };
  texts.insert(texts.end(), std::begin(long_lines), std::end(long_lines));
  return texts;
}

TEST(AppraisalPatterns, LinearFormsAgreeWithThePatternsAsWritten) {
  const std::vector<std::string> texts = phrase_texts();
  std::size_t pairs = 0;
  for (const word_lists::Cue& cue : word_lists::CUES) {
    if (cue.shape != word_lists::CueShape::SameLinePair) continue;
    ++pairs;
    const CueText pair = cue_text(cue);
    const Pattern as_written(pair.first + ".*" + pair.second);
    const Pattern linear(same_line_sequence(pair.first, pair.second));
    std::size_t matched = 0;
    for (const std::string& t : texts) {
      const bool expected = as_written.matches(t);
      ASSERT_EQ(linear.matches(t), expected) << pair.first << " on " << t;
      matched += expected;
    }
    EXPECT_GT(matched, texts.size() / 50) << "the table exercises both outcomes";
    EXPECT_LT(matched, texts.size() - texts.size() / 50);
  }
  EXPECT_EQ(pairs, 2u);
}

}  // namespace
}  // namespace kest::cognition
