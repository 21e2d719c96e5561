#include "cognition/emotional.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "cognition/cue_patterns.h"
#include "cognition/shouting.h"
#include "cognition/word_lists.h"

namespace kest::cognition {
namespace {

using word_lists::CueGroup;

// Arousal terms, summed and clamped to [0, 1]. Exclamation marks add
// EXCLAMATION_AROUSAL each, EXCLAMATIONS_AROUSAL_CAP in all from three on.
// In a text of SHOUTING_MIN_CHARACTERS or more, capitals add SHOUTING_AROUSAL
// from SHOUTING_SHARE on, else RAISED_CAPITALS_AROUSAL from
// RAISED_CAPITALS_SHARE on. Strong words weigh more than concern or mild
// praise; three or more question marks, and a "..." or "!!!", add a little.
constexpr double EXCLAMATION_AROUSAL = 0.05;
constexpr std::size_t EXCLAMATIONS_CAPPED_FROM = 3;
constexpr double EXCLAMATIONS_AROUSAL_CAP = 0.2;
constexpr double SHOUTING_AROUSAL = 0.2;
constexpr Share RAISED_CAPITALS_SHARE{3, 10};
constexpr double RAISED_CAPITALS_AROUSAL = 0.1;
constexpr double STRONG_NEGATIVE_AROUSAL = 0.3;
constexpr double CONCERN_AROUSAL = 0.15;
constexpr double STRONG_POSITIVE_AROUSAL = 0.3;
constexpr double MILD_POSITIVE_AROUSAL = 0.1;
constexpr std::size_t QUESTIONS_FROM = 3;
constexpr double QUESTIONS_AROUSAL = 0.1;
constexpr double ELLIPSIS_AROUSAL = 0.05;

// Valence weighs the lexicon groups in units of 0.2, so the comparison is
// exact: a strong group counts twice a mild one.
constexpr int STRONG_VALENCE = 2;
constexpr int MILD_VALENCE = 1;

// The appraisal's cue groups (word_lists.h), compiled once per process on
// first use (thread-safe static initialisation), read-only afterwards.
struct AppraisalPatterns {
  CuePatterns negation_guard{CueGroup::NegationGuard};
  CuePatterns strong_negative{CueGroup::StrongNegative};
  CuePatterns concern{CueGroup::Concern};
  CuePatterns strong_positive{CueGroup::StrongPositive};
  CuePatterns mild_positive{CueGroup::MildPositive};
};

const AppraisalPatterns& patterns() {
  static const AppraisalPatterns compiled;
  return compiled;
}

}  // namespace

Appraisal appraise(std::string_view text) { return appraise(text, scan_lexicon(text)); }

Appraisal appraise(std::string_view text, const LexiconScan& scan) {
  bool negated = scan.negation_guard;
  bool strong_negative = scan.strong_negative;
  bool concern = scan.concern;
  bool strong_positive = scan.strong_positive;
  bool mild_positive = scan.mild_positive;
  if (scan.needs_patterns) {
    const AppraisalPatterns& p = patterns();
    negated = p.negation_guard.matches(text);
    strong_negative = p.strong_negative.matches(text);
    concern = p.concern.matches(text);
    strong_positive = p.strong_positive.matches(text);
    mild_positive = p.mild_positive.matches(text);
  }
  strong_negative = strong_negative && !negated;
  concern = concern && !negated;

  // Floating-point addition is not associative, and the session compares the
  // sum with thresholds (0.3 and 0.6 among them) that a difference in the
  // last bit can cross: the terms are added in the order listed above, always.
  const std::size_t exclamations = scan.exclamations;
  double a = exclamations >= EXCLAMATIONS_CAPPED_FROM
                 ? EXCLAMATIONS_AROUSAL_CAP
                 : EXCLAMATION_AROUSAL * static_cast<double>(exclamations);
  const std::size_t n = scan.code_points;
  if (n >= SHOUTING_MIN_CHARACTERS) {
    const std::size_t u = scan.uppercase;
    if (at_least(u, n, SHOUTING_SHARE)) {
      a += SHOUTING_AROUSAL;
    } else if (at_least(u, n, RAISED_CAPITALS_SHARE)) {
      a += RAISED_CAPITALS_AROUSAL;
    }
  }
  if (strong_negative) a += STRONG_NEGATIVE_AROUSAL;
  if (concern) a += CONCERN_AROUSAL;
  if (strong_positive) a += STRONG_POSITIVE_AROUSAL;
  if (mild_positive) a += MILD_POSITIVE_AROUSAL;
  if (scan.questions >= QUESTIONS_FROM) a += QUESTIONS_AROUSAL;
  if (scan.ellipsis || scan.triple_exclamation) a += ELLIPSIS_AROUSAL;

  const int negative = (strong_negative ? STRONG_VALENCE : 0) + (concern ? MILD_VALENCE : 0);
  const int positive = (strong_positive ? STRONG_VALENCE : 0) + (mild_positive ? MILD_VALENCE : 0);
  const Valence valence = negative > positive   ? Valence::Negative
                          : positive > negative ? Valence::Positive
                                                : Valence::Neutral;
  return Appraisal{valence, std::clamp(a, 0.0, 1.0)};
}

}  // namespace kest::cognition
