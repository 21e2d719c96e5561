#include "cognition/emotional.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "cognition/pattern.h"
#include "cognition/pattern_syntax.h"
#include "cognition/unicode.h"

namespace kest::cognition {
namespace {

// Compiled once per process on first use (thread-safe static
// initialisation), read-only afterwards.
struct AppraisalPatterns {
  // One negated phrase anywhere disables both negative groups.
  Pattern negation_guard{
      R"((?i)\b(not|isn'?t|wasn'?t|aren'?t|weren'?t|haven'?t|hasn'?t|couldn'?t|shouldn'?t|wouldn'?t|never)\s+(?:\w+\s+){0,2}(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|confus|stuck|struggl|annoying|difficult|weird|broken|fail)\w*)"};
  Pattern strong_negative{
      R"((?i)\b(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|panic|terrif)\w*\b)"};
  Pattern concern[4] = {
      Pattern{
          R"((?i)\b(confus|stuck|struggl|annoying|difficult|weird|broken|fail|stress|anxious|worried|concern|nervous|overwhelm|upset|lost|wrong)\w*\b)"},
      Pattern{same_line_sequence(DURATION_PHRASE, DURATION_OUTCOME)},
      Pattern{same_line_sequence(NEGATION_PHRASE, PROGRESS_WORD)},
      Pattern{R"((?i)\b(deadline|pressure|rush|hurry|urgent|emergency|crisis)\w*\b)"},
  };
  Pattern strong_positive[2] = {
      Pattern{R"((?i)\b(amazing|awesome|perfect|excellent|brilliant|fantastic|incredible)\b)"},
      Pattern{R"((?i)\b(finally|eureka|figured it out|nailed it|breakthrough)\b)"},
  };
  Pattern mild_positive[2] = {
      Pattern{R"((?i)\b(good|great|nice|helpful|works|working|better|improved|solved)\b)"},
      Pattern{R"((?i)\b(thanks|thank you|appreciate)\b)"},
  };
};

const AppraisalPatterns& patterns() {
  static const AppraisalPatterns compiled;
  return compiled;
}

}  // namespace

Appraisal appraise(std::string_view text) {
  const AppraisalPatterns& p = patterns();
  const bool negated = p.negation_guard.matches(text);
  const bool strong_negative = !negated && p.strong_negative.matches(text);
  const bool concern = !negated && any_matches(p.concern, text);
  const bool strong_positive = any_matches(p.strong_positive, text);
  const bool mild_positive = any_matches(p.mild_positive, text);

  // The additions run in this order so that the sums are those of the rules
  // as stated, to the last bit.
  const auto exclamations = static_cast<std::size_t>(std::count(text.begin(), text.end(), '!'));
  double a = exclamations >= 3 ? 0.2 : 0.05 * static_cast<double>(exclamations);
  const std::size_t n = base::count_code_points(text);
  if (n >= 8) {
    // u / n >= 0.5 and >= 0.3, compared exactly in integers.
    const std::size_t u = count_uppercase(text);
    if (2 * u >= n) {
      a += 0.2;
    } else if (10 * u >= 3 * n) {
      a += 0.1;
    }
  }
  if (strong_negative) a += 0.3;
  if (concern) a += 0.15;
  if (strong_positive) a += 0.3;
  if (mild_positive) a += 0.1;
  if (std::count(text.begin(), text.end(), '?') >= 3) a += 0.1;
  if (text.find("...") != std::string_view::npos || text.find("!!!") != std::string_view::npos) {
    a += 0.05;
  }

  // Scores in units of 0.2 (0.4 = 2, 0.2 = 1): exact comparisons.
  const int negative = (strong_negative ? 2 : 0) + (concern ? 1 : 0);
  const int positive = (strong_positive ? 2 : 0) + (mild_positive ? 1 : 0);
  const Valence valence = negative > positive   ? Valence::Negative
                          : positive > negative ? Valence::Positive
                                                : Valence::Neutral;
  return Appraisal{valence, std::clamp(a, 0.0, 1.0)};
}

}  // namespace kest::cognition
