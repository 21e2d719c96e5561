// The structural detector: the response strategy a finished LLM response
// exhibits, from its shape (questions, numbered steps, headings, tables,
// code). The cognitive session files each graded outcome under its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kest::cognition {

enum class ResponseStrategy : std::uint8_t {
  ClarifyFirst = 0,
  StepByStep = 1,
  StructuredAnalysis = 2,
  ExecuteTask = 3,
  DirectAnswer = 4,
};

// "ClarifyFirst", "StepByStep", "StructuredAnalysis", "ExecuteTask" or
// "DirectAnswer": the key in the learned strategy statistics.
std::string_view strategy_name(ResponseStrategy strategy);

// The strategy of a response (UTF-8), or nothing when it shows no clear
// structure (always nothing for the empty text). A pure function of the
// text, linear in its length. Thread-safe; the first call in the process
// compiles the patterns (std::logic_error only for a broken build).
std::optional<ResponseStrategy> detect_strategy(std::string_view text);

// End of public API. The pattern below is the detector's own, declared here
// so that the tests can check its rewritten form against the pattern as
// written.

namespace internal {

// The numbered-item pattern "(?m)^\s*\d+[\.\)]\s" in the form the detector
// counts with: "^\s*+(*SKIP)". Digits are not white space, so giving back
// white space never helps (the possessive `*+` changes nothing), and every
// line start inside the same run of white space reaches the same first
// non-space character and fails there too: (*SKIP) moves the search past
// them at once. As written, PCRE2's interpreter rescans the run from each of
// its line starts (quadratic on a text of blank lines; its JIT happens to
// avoid that, but the interpreter serves where JIT is unavailable).
inline constexpr std::string_view NUMBERED_ITEM_PATTERN = R"((?m)^\s*+(*SKIP)\d+[\.\)]\s)";

}  // namespace internal

}  // namespace kest::cognition
