// Thalamic gate: the text's own class, the arousal rule and the carry-over.
#include "cognition/thalamic_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::cognition {
namespace {

constexpr GateClass R = GateClass::Routine;
constexpr GateClass N = GateClass::Novel;
constexpr GateClass U = GateClass::Urgent;

// Pairs a text with the class its wording alone must give; why is printed on failure to name the
// rule behind the row.
struct TextCase {
  std::string text;
  GateClass expected;
  const char* why;
};

// Runs each row through classify and goes on after a failure, so one run reports every wrong row
// of a table.
void expect_classes(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    // Arousal 0.0 and a previous class of Novel keep both the arousal rule and the carry-over out,
    // so the result depends on the text alone.
    const GateResult r = classify(c.text, 0.0, GateClass::Novel);
    EXPECT_EQ(r.gate_class, c.expected) << c.text << ": " << c.why;
    // A class that comes from the text has a fixed salience. Urgent by arousal carries 0.85
    // instead, which ArousalAndCarryOver checks.
    const double salience = c.expected == R ? 0.95 : c.expected == U ? 0.7 : 0.5;
    // The doubles are compared exactly, so classify must return these very constants; a value
    // reached by arithmetic could differ in the last bit.
    EXPECT_EQ(r.salience, salience) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Acknowledgements: whole trimmed text, at most 20 bytes.

TEST(GateText, Acknowledgements) {
  // Byte and character limits are separate. Five thumbs-up emoji take 5 * 4 = 20 bytes, which the
  // byte limit allows, so it is the count of five that makes them Novel. The row with 30 spaces
  // and 30 tabs is 62 bytes raw but 2 once trimmed, so the length must be measured after trimming.
  expect_classes({
      {"ok", R, "pattern 5"},
      {"OK!", R, "case-insensitive, optional !"},
      {"Got it.", R, "optional ."},
      {"  thanks  ", R, "trimmed first"},
      {"ok.!", R, "full stop, then exclamation"},
      {"ok!.", N, "the order is fixed"},
      {"ok!!", N, "one exclamation mark at most"},
      {"I see", R, "two-word entry"},
      {"thank you so much", N, "must cover the whole text"},
      {"42", R, "pattern 7"},
      {"7.", R, "pattern 7"},
      {"\u0663", R, "an Arabic-Indic digit is \\d"},
      {"7.5", N, "neither digits only nor emoji"},
      {"100", R, "three digits: not pattern 7, but digits are Emoji (pattern 6)"},
      {"12345", N, "five Emoji characters"},
      {"#*", R, "# and * are Emoji"},
      {"\U0001F44D", R, "a single emoji"},
      {"\U0001F44D\U0001F44D\U0001F44D\U0001F44D", R, "four emoji, 16 bytes"},
      {"\U0001F44D\u2003\U0001F44D", R, "white space inside counts for pattern 6"},
      {"\U0001F44D\U0001F44D\U0001F44D\U0001F44D\U0001F44D", N, "five emoji"},
      {"\u2764\uFE0F", N, "the variation selector is not Emoji"},
      {"\u00A0\U0001F44D\u3000", R, "NBSP and ideographic space are trimmed"},
      {"\u180E", N, "U+180E is no White_Space (PCRE2's \\s says it is)"},
      {"ok\u180E", N, "so it is not trimmed either"},
      {"ok\n", R, "a final line feed is trimmed"},
      {std::string(30, ' ') + "ok" + std::string(30, '\t'), R, "surrounding space does not count"},
      {"okay okay okay okay!", N, "20 bytes but no pattern"},
      {"ok\xff", N, "ill-formed bytes match nothing"},
      {"", N, "empty"},
      {" \t\n ", N, "all white space"},
  });
}

// ---------------------------------------------------------------------------
// Urgency: capitals and patterns.

TEST(GateText, Urgency) {
  // The capitals rule needs at least 8 characters and at least half of them uppercase: "ABCD efg"
  // has 4 of 8 and passes, "ABC defgh" has 3 of 9 and fails. "ABCDEFG" is all capitals but one
  // character short.
  expect_classes({
      {"WAIT", U, "pattern 3; capitals need 8 characters"},
      {"PLEASE READ THIS", U, "capitals: 14 of 16"},
      {"   ABCDEFGH   ", U, "capitals count in the trimmed text"},
      {"ABCDEFG", N, "7 characters"},
      {"ABCD efg", U, "4 of 8 is half"},
      {"ABC defgh", N, "3 of 9"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC\u00C7\u00D1\u00C4", U, "non-ASCII capitals"},
      {"The build has an error", U, "pattern 1"},
      {"so many errors", U, "pattern 1 with a suffix"},
      {"it crashed", U, "pattern 1"},
      {"blocking", U, "pattern 1"},
      {"needed asap", U, "pattern 2"},
      {"asapx", N, "pattern 2 has no suffix"},
      {"actually no", U, "pattern 3"},
      {"no i meant the other", U, "pattern 3"},
      {"thats wrong", U, "pattern 3, optional apostrophe"},
      {"please fix it", U, "pattern 4"},
      {"help!", N, "no boundary after the final !"},
      {"help! now", N, "nor before a space"},
      {"help!me", U, "a word character after the !"},
      {"wait\u0301", N, "a combining mark continues the word"},
      {"wait\u00B2", U, "superscript two ends the word"},
  });
}

// ---------------------------------------------------------------------------
// Arousal and carry-over.

TEST(GateClassify, ArousalAndCarryOver) {
  struct Case {
    std::string text;
    double arousal;
    GateClass previous;
    GateResult expected;
  };
  // The rows fix the order of the rules. Arousal from 0.6 gives Urgent at 0.85 whatever the text,
  // even an empty one. Below that, a previous Urgent is kept at 0.7 from 0.4 upwards, so "ok" is
  // Urgent at 0.4 and Routine at 0.39. Otherwise the text decides.
  const Case cases[] = {
      {"ok", 0.6, N, {U, 0.85}},
      {"hello there", 0.6, R, {U, 0.85}},
      {"", 1.0, N, {U, 0.85}},
      {"ok", 0.59, N, {R, 0.95}},
      {"PLEASE READ THIS", 0.7, N, {U, 0.85}},  // 0.85 only through arousal
      {"ok", 0.4, U, {U, 0.7}},
      {"ok", 0.39, U, {R, 0.95}},
      {"hello there", 0.5, U, {U, 0.7}},
      {"hello there", 0.5, R, {N, 0.5}},
      {"error", 0.0, U, {U, 0.7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.text, c.arousal, c.previous), c.expected) << c.text << " " << c.arousal;
    // Classifying in two steps, text_class first and then the overload that takes its result, must
    // agree with the one-step call on every row.
    EXPECT_EQ(classify(text_class(c.text), c.arousal, c.previous), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kest::cognition
