// The thalamic gate: how much attention a user message deserves. It sorts
// the message into Routine, Novel or Urgent with a salience; the cognitive
// session runs it in every settling pass of a user message.
#pragma once

#include <cstdint>
#include <string_view>

#include "cognition/lexicon.h"

namespace kest::cognition {

enum class GateClass : std::uint8_t { Routine = 0, Novel = 1, Urgent = 2 };

struct GateResult {
  GateClass gate_class = GateClass::Novel;
  double salience = 0.5;  // in [0, 1]
  friend bool operator==(const GateResult&, const GateResult&) = default;
};

// The class the text alone earns, before arousal is considered: Urgent for
// shouting (at least 8 characters after trimming, half of them Uppercase) or
// an urgency pattern, Routine for an acknowledgement of at most 20 bytes
// after trimming, Novel otherwise. Depends on nothing but the text, so the
// session computes it once per message. Thread-safe; the first call in the
// process compiles the patterns (std::logic_error only for a broken build).
GateClass text_class(std::string_view text);

// The same from the text's lexicon scan (scan_lexicon(text)). Searches the
// acknowledgement patterns only for a trimmed text of at most 20 bytes, and
// the urgency patterns only when the scan says it needs them.
GateClass text_class(std::string_view text, const LexiconScan& scan);

// The gate's answer from the text's class, the effective arousal and the
// class the session currently holds: arousal >= 0.6 gives (Urgent, 0.85);
// otherwise Urgent 0.7, Routine 0.95 or Novel 0.5 by `text_class`; then an
// Urgent previous class with arousal >= 0.4 keeps the result Urgent (0.7).
// Pure arithmetic; never fails.
GateResult classify(GateClass text_class, double effective_arousal,
                    GateClass previous_class) noexcept;

// classify(text_class(text), effective_arousal, previous_class).
GateResult classify(std::string_view text, double effective_arousal, GateClass previous_class);

}  // namespace kest::cognition
