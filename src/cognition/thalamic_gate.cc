#include "cognition/thalamic_gate.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "cognition/cue_patterns.h"
#include "cognition/pattern.h"
#include "cognition/shouting.h"
#include "cognition/word_lists.h"

namespace kest::cognition {
namespace {

// Arousal from URGENT_AROUSAL on is urgent whatever the text; an urgent
// conversation stays urgent while arousal stays at CARRY_OVER_AROUSAL or more.
constexpr double URGENT_AROUSAL = 0.6;
constexpr double CARRY_OVER_AROUSAL = 0.4;
constexpr std::size_t ACKNOWLEDGEMENT_MAX_BYTES = 20;

// The salience of each outcome: urgent through arousal, urgent through the
// text alone (or carried over), a routine acknowledgement, anything else.
constexpr double AROUSED_URGENT_SALIENCE = 0.85;
constexpr double URGENT_SALIENCE = 0.7;
constexpr double ROUTINE_SALIENCE = 0.95;
constexpr double NOVEL_SALIENCE = 0.5;

// Compiled once per process on first use, read-only afterwards.
struct GatePatterns {
  // The urgency cues (word_lists.h): a match anywhere in the trimmed text.
  CuePatterns urgency{word_lists::CueGroup::Urgency};
  // Anchored: they must cover the whole trimmed text.
  Pattern acknowledgement[3] = {
      Pattern{R"((?i)^()" + std::string(word_lists::ACKNOWLEDGEMENTS) + R"()\.?!?$)"},
      Pattern{R"(^[\p{Emoji}\s]{1,4}$)"},
      Pattern{R"(^\d{1,2}\.?$)"},
  };
};

const GatePatterns& patterns() {
  static const GatePatterns compiled;
  return compiled;
}

}  // namespace

GateClass text_class(std::string_view text) { return text_class(text, scan_lexicon(text)); }

GateClass text_class(std::string_view text, const LexiconScan& scan) {
  const std::string_view t =
      text.substr(scan.trimmed_begin, scan.trimmed_end - scan.trimmed_begin);
  const std::size_t n = scan.trimmed_code_points;
  // White_Space is never Uppercase, so the whole text's capitals are the
  // trimmed text's.
  if (n >= SHOUTING_MIN_CHARACTERS && at_least(scan.uppercase, n, SHOUTING_SHARE)) {
    return GateClass::Urgent;
  }
  // The urgency patterns see the same words in the whole text as in the
  // trimmed one: only White_Space, never a word character, lies outside.
  const bool urgent = scan.needs_patterns ? patterns().urgency.matches(t) : scan.urgency;
  if (urgent) return GateClass::Urgent;
  if (t.size() <= ACKNOWLEDGEMENT_MAX_BYTES && any_matches(patterns().acknowledgement, t)) {
    return GateClass::Routine;
  }
  return GateClass::Novel;
}

GateResult classify(GateClass text_class, double effective_arousal,
                    GateClass previous_class) noexcept {
  GateResult result;
  if (effective_arousal >= URGENT_AROUSAL) {
    result = {GateClass::Urgent, AROUSED_URGENT_SALIENCE};
  } else if (text_class == GateClass::Urgent) {
    result = {GateClass::Urgent, URGENT_SALIENCE};
  } else if (text_class == GateClass::Routine) {
    result = {GateClass::Routine, ROUTINE_SALIENCE};
  } else {
    result = {GateClass::Novel, NOVEL_SALIENCE};
  }
  if (previous_class == GateClass::Urgent && effective_arousal >= CARRY_OVER_AROUSAL &&
      result.gate_class != GateClass::Urgent) {
    result = {GateClass::Urgent, URGENT_SALIENCE};
  }
  return result;
}

GateResult classify(std::string_view text, double effective_arousal, GateClass previous_class) {
  return classify(text_class(text), effective_arousal, previous_class);
}

}  // namespace kest::cognition
