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

}  // namespace kest::cognition
