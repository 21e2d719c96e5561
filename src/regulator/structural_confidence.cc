#include "regulator/structural_confidence.h"

#include <algorithm>

#include "base/utf8.h"

namespace kest::regulator {

namespace {

// A short text is weak evidence either way; a question in it weakens it
// further. A long plain text is the one shape that suggests a confident
// answer.
constexpr double SHORT_QUESTIONING_CONFIDENCE = 0.2;
constexpr double SHORT_PLAIN_CONFIDENCE = 0.4;
constexpr double LONG_QUESTIONING_CONFIDENCE = 0.4;
constexpr double LONG_PLAIN_CONFIDENCE = 0.7;

}  // namespace

double structural_confidence(std::string_view text) {
  const std::size_t chars = base::count_code_points(text);
  if (chars == 0) return NEUTRAL_CONFIDENCE;
  const auto questions = static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
  const bool questioning =
      static_cast<double>(questions) / static_cast<double>(chars) >= QUESTIONING_SHARE;
  if (chars < LONG_RESPONSE_CHARACTERS) {
    return questioning ? SHORT_QUESTIONING_CONFIDENCE : SHORT_PLAIN_CONFIDENCE;
  }
  return questioning ? LONG_QUESTIONING_CONFIDENCE : LONG_PLAIN_CONFIDENCE;
}

}  // namespace kest::regulator
