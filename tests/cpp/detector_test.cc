// Structural detector: the nine ordered tests, and the numbered-item
// pattern's linear form against the pattern as written.
#include "cognition/detector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cognition/pattern.h"
#include "test_text.h"

namespace kest::cognition {
namespace {

using S = ResponseStrategy;

using test_text::repeat;

// Joins the pieces with a line feed between them and none at the end. The separator is skipped
// while the result is still empty, so an empty first piece leaves no trace, but one in the middle
// does: {"1. First", "", "2.next"} gives "1. First\n\n2.next".
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// A nullopt in expected means that no strategy is detected, which is a different answer from
// DirectAnswer.
struct Case {
  std::string text;
  std::optional<S> expected;
  const char* why;
};

TEST(Detector, OrderedTests) {
  const std::string fence = "```";
  // Limits are tested from both sides. The two questions take 29 bytes, so 770 bytes of padding
  // make 799. The Paris sentence takes 31, so 169 spaces make 200 and 170 make 201. A fenced run
  // of 94 characters is a 100-byte block: after 150 bytes it is 100 of 250, exactly 40%, and after
  // 151 it is 100 of 251.
  const Case cases[] = {
      {"What do you mean? Which file?", S::ClarifyFirst, "two questions, short"},
      {std::string(800, 'x') + "What do you mean? Which file?", std::nullopt,
       "not under 800 bytes"},
      {std::string(770, 'x') + "What do you mean? Which file?", S::ClarifyFirst, "799 bytes"},
      {lines({"First, open it.", "1. Open the file", "2. Then save it"}), S::StepByStep,
       "two items, two step words"},
      {lines({"1. Open the file", "2. Save it"}), std::nullopt, "items but no step word"},
      {lines({"1) Open it", "  2) Then step 3 of it"}), S::StepByStep, "indented, ) and step N"},
      {lines({"1. First", "", "2.next"}), std::nullopt, "2.next has no space after the dot"},
      {lines({"# A", "## B", "### C", "text"}), S::StructuredAnalysis, "three headings"},
      {lines({"# A", "## B", "##### C", "text"}), std::nullopt,
       "five number signs is no heading (and short with headings)"},
      {lines({"a | b", "--|--", "1 | 2", "3 | 4"}), S::StructuredAnalysis, "a table"},
      {lines({"a", "b", "", "c|d"}), S::StructuredAnalysis,
       "four lines, one |, an empty line counts"},
      {"a\nb\nc|d\n", S::DirectAnswer, "three lines (a final line feed adds none): plain"},
      {"a\nb\nc\n|", S::StructuredAnalysis, "four lines"},
      {lines({fence, "x = 1", fence}), S::ExecuteTask, "all code"},
      {fence + "a" + fence + " " + fence + "b" + fence + " " + fence + "c" + fence +
           std::string(300, '.'),
       S::ExecuteTask, "three blocks"},
      {std::string(150, 'x') + fence + std::string(94, 'y') + fence, S::ExecuteTask, "exactly 40%"},
      {std::string(151, 'x') + fence + std::string(94, 'y') + fence, std::nullopt,
       "just under 40% and over 200 bytes"},
      {fence + std::string(300, 'y'), std::nullopt, "an unclosed fence is no block"},
      {"Paris is the capital of France.", S::DirectAnswer, "short and plain"},
      {"Paris is the capital of France." + std::string(170, ' '), std::nullopt, "201 bytes"},
      {"Paris is the capital of France." + std::string(169, ' '), S::DirectAnswer, "200 bytes"},
      {"Sure?", std::nullopt, "one question mark"},
      {"First, then, next, finally.", S::DirectAnswer, "step words alone do not count"},
      {"1. Item", std::nullopt, "a numbered item"},
      {"# Title", std::nullopt, "a heading"},
      {"a `` b", S::DirectAnswer, "two backticks are no fence"},
      {"", std::nullopt, "empty"},
      {"\xff\xfe", S::DirectAnswer, "ill-formed bytes"},
  };
  for (const Case& c : cases) {
    // The text is cut to 60 bytes in the message because some cases are hundreds of bytes long, so
    // the reason is what identifies the case.
    EXPECT_EQ(detect_strategy(c.text), c.expected) << c.why << ": " << c.text.substr(0, 60);
  }
}

TEST(Detector, StrategyNames) {
  EXPECT_EQ(strategy_name(S::ClarifyFirst), "ClarifyFirst");
  EXPECT_EQ(strategy_name(S::StepByStep), "StepByStep");
  EXPECT_EQ(strategy_name(S::StructuredAnalysis), "StructuredAnalysis");
  EXPECT_EQ(strategy_name(S::ExecuteTask), "ExecuteTask");
  EXPECT_EQ(strategy_name(S::DirectAnswer), "DirectAnswer");
}

TEST(Detector, LongAdversarialTexts) {
  // Each text holds a million repeats, between one and eight megabytes. A matcher that rescans the
  // rest of the text from every position would need around 10^12 steps here, so these cases guard
  // running time as well as the answer.
  const Case cases[] = {
      {repeat("\n", 1'000'000) + "1", std::nullopt, "blank lines, then a digit"},
      {repeat(" \n", 1'000'000) + "1. a\n2. then next", S::StepByStep, "items after blank lines"},
      {repeat("1. \n", 1'000'000), std::nullopt, "items without step words"},
      {repeat("```", 1'000'000), S::ExecuteTask, "fences only"},
      {repeat("```x\n", 1'000'000), S::ExecuteTask, "alternating fences"},
      {"```" + repeat("x", 1'000'000), std::nullopt, "one unclosed fence"},
      {"1. a\n2. b\n" + repeat("step    ", 1'000'000), std::nullopt, "step without a digit"},
      {repeat("#### a\n", 1'000'000), S::StructuredAnalysis, "headings"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_strategy(c.text), c.expected) << c.why;
}

// The numbered-item pattern as written and the form the detector counts
// with give the same counts.
TEST(DetectorPatterns, NumberedItemLinearFormAgreesWithThePatternAsWritten) {
  // Here \s* can run across line feeds, so on a run of blank lines a match attempt from each line
  // start may scan the same blanks again.
  const Pattern as_written(R"((?m)^\s*\d+[\.\)]\s)");
  const Pattern linear(internal::NUMBERED_ITEM_PATTERN);
  // The pieces mix ASCII items with a non-ASCII digit, two unusual space-like characters and an
  // ill-formed byte, where two spellings of \d and \s could differ. All sequences of four give
  // 13^4 = 28561 texts.
  const std::string pieces[] = {"1.",      "2) ",    "12. ",   "\n",   " ", "\t", "x",
                                "\u0663.", "\u00A0", "\u180E", "\xff", ".", "3"};
  std::vector<std::string> texts;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        for (const auto& d : pieces) texts.push_back(a + b + c + d);
      }
    }
  }
  // Three thousand repeats make long blank runs while keeping the pattern as written quick enough
  // to serve as the reference.
  texts.push_back(repeat("\n", 3000) + "1. ");
  texts.push_back(repeat(" \n", 3000) + "1.x\n2) y");
  texts.push_back(repeat("1.\n", 3000));
  std::size_t nonzero = 0;
  for (const auto& t : texts) {
    const std::size_t expected = as_written.count(t);
    // The assertion stops at the first disagreement, which saves printing thousands of similar
    // failures.
    ASSERT_EQ(linear.count(t), expected) << t;
    nonzero += expected > 0;
  }
  // Two patterns that never match would also agree, so more than a tenth of the texts must contain
  // an item.
  EXPECT_GT(nonzero, texts.size() / 10);
}

}  // namespace
}  // namespace kest::cognition
