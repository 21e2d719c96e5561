// Emotional appraisal of a user message: its valence and arousal, from fixed
// pattern lexicons and typographic cues. The cognitive session runs it once
// per message and feeds arousal and valence into its settling passes.
#pragma once

#include <cstdint>
#include <string_view>

#include "cognition/lexicon.h"

namespace kest::cognition {

enum class Valence : std::uint8_t { Positive = 0, Negative = 1, Neutral = 2 };

struct Appraisal {
  Valence valence = Valence::Neutral;
  double arousal = 0.0;  // in [0, 1]
  friend bool operator==(const Appraisal&, const Appraisal&) = default;
};

// The valence and arousal of `text` (UTF-8; ill-formed bytes match no
// pattern and count as one character each). A pure function of the text.
// Thread-safe; the first call in the process compiles the patterns, and
// only a broken build makes that throw (std::logic_error).
Appraisal appraise(std::string_view text);

// The same from the text's lexicon scan (scan_lexicon(text)), for a caller
// that scans the message once for the gate as well. Searches the compiled
// patterns only when the scan says it needs them.
Appraisal appraise(std::string_view text, const LexiconScan& scan);

// End of public API. The pattern halves below are the appraisal's own,
// declared here so that the tests can check the linear-time form against the
// pattern as written.

namespace internal {

// Two concern patterns pair a phrase with a later word on the same line:
//   "(?i)\b(hours?|days?|forever|all day|all night|so long|too long|ages)\b"
//     ".*\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work)\w*\b"
//   "(?i)\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not)\b"
//     ".*\b(work|help|fix|solve|progress)\w*\b"
// The appraisal searches them in the linear-time form of same_line_sequence
// (pattern_syntax.h); these are the two halves of each, split at the ".*".
inline constexpr std::string_view DURATION_PHRASE =
    R"((?i)\b(hours?|days?|forever|all day|all night|so long|too long|ages)\b)";
inline constexpr std::string_view DURATION_OUTCOME =
    R"(\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work)\w*\b)";
inline constexpr std::string_view NEGATION_PHRASE =
    R"((?i)\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not)\b)";
inline constexpr std::string_view PROGRESS_WORD = R"(\b(work|help|fix|solve|progress)\w*\b)";

}  // namespace internal

}  // namespace kest::cognition
