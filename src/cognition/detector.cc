/*
 * Classifies a response by its visible structure, using byte counts and four regular expressions.
 * The tests run in a fixed order and the first that holds decides, so a text with both questions
 * and code can count as clarifying. Counts taken along the way are reused at the end, where a
 * short text without any of these signs is a direct answer.
 */
#include "cognition/detector.h"

#include <algorithm>
#include <cstddef>

#include "cognition/pattern.h"

namespace kest::cognition {
namespace {

constexpr std::size_t CLARIFY_MAX_BYTES = 800;
constexpr std::size_t DIRECT_MAX_BYTES = 200;

// Compiled once per process on first use, read-only afterwards.
struct DetectorPatterns {
  Pattern numbered_item{internal::NUMBERED_ITEM_PATTERN};
  Pattern step_word{R"((?i)\b(first|then|next|finally|step\s*\d)\b)"};
  Pattern heading{R"((?m)^#{1,4}\s)"};
  Pattern code_block{R"(```[\s\S]*?```)"};
};

const DetectorPatterns& patterns() {
  static const DetectorPatterns compiled;
  return compiled;
}

std::size_t count_byte(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// Pieces between line feeds; a last piece after the final line feed counts
// only if it is not empty.
std::size_t count_lines(std::string_view text) {
  const std::size_t feeds = count_byte(text, '\n');
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

std::string_view strategy_name(ResponseStrategy strategy) {
  switch (strategy) {
    case ResponseStrategy::ClarifyFirst: return "ClarifyFirst";
    case ResponseStrategy::StepByStep: return "StepByStep";
    case ResponseStrategy::StructuredAnalysis: return "StructuredAnalysis";
    case ResponseStrategy::ExecuteTask: return "ExecuteTask";
    case ResponseStrategy::DirectAnswer: return "DirectAnswer";
  }
  return "DirectAnswer";
}

std::optional<ResponseStrategy> detect_strategy(std::string_view text) {
  const DetectorPatterns& p = patterns();
  const std::size_t questions = count_byte(text, '?');
  if (questions >= 2 && text.size() < CLARIFY_MAX_BYTES) return ResponseStrategy::ClarifyFirst;

  // Counts stop at the threshold they are compared with.
  const std::size_t numbered = p.numbered_item.count(text, 2);
  // "1. First open it" and "2. Then close it" on two lines give two items and two step words,
  // enough for this strategy.
  if (numbered >= 2 && p.step_word.count(text, 2) >= 2) return ResponseStrategy::StepByStep;
  const std::size_t headings = p.heading.count(text, 3);
  if (headings >= 3) return ResponseStrategy::StructuredAnalysis;
  // A pipe anywhere in the text is enough; three line feeds with text after the last make four
  // lines.
  if (text.find('|') != std::string_view::npos && count_lines(text) >= 4) {
    return ResponseStrategy::StructuredAnalysis;
  }

  std::size_t blocks = 0;
  std::size_t code_bytes = 0;
  p.code_block.for_each_match(text, [&](MatchSpan m) {
    ++blocks;
    code_bytes += m.end - m.begin;
  });
  // Must precede the share test, which an empty text would pass as 0 >= 0.
  if (text.empty()) return std::nullopt;
  // code_bytes / size >= 0.4, compared exactly.
  if (5 * code_bytes >= 2 * text.size() || blocks >= 3) return ResponseStrategy::ExecuteTask;
  if (text.size() > DIRECT_MAX_BYTES) return std::nullopt;
  // A single question or numbered item is too little for the strategies above, yet enough to leave
  // a short text undecided.
  if (questions == 0 && numbered == 0 && headings == 0 && blocks == 0) {
    return ResponseStrategy::DirectAnswer;
  }
  return std::nullopt;
}

}  // namespace kest::cognition
