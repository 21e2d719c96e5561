// The cognitive session a regulator owns: it settles every user message
// through the appraisal, the thalamic gate and the gain update, and learns
// from every graded response. Its only outward effect is its LearnedState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cognition/packed_words.h"
#include "session/cognitive_state.h"
#include "session/learned_state.h"

namespace kest::session {

// A plain value owned by its regulator and used from one thread at a time;
// it holds no locks. Copying copies everything learned.
class CognitiveSession {
 public:
  // A user message (turn_start). `keywords` is extract_keywords(text), which
  // the regulator has already computed for its own bookkeeping; the session
  // keeps it as the message keywords (and the regulator reads them there).
  // Runs the pre-pass and two to five settling passes (each one gain
  // update), then replaces the state and counts the message. The text is
  // scanned once, whatever the number of passes. Never fails on any input;
  // only the process's first call may throw (a broken build, see
  // cognition/pattern.h) or an allocation, and then nothing has changed.
  void process_user_message(std::string_view text, cognition::PackedWords keywords);
  // The same, extracting the keywords itself.
  void process_user_message(std::string_view text);

  // A graded response. `quality` exactly as the event carried it; a
  // non-finite quality changes nothing. Updates the quality average and
  // surprise and, when the last user message had a topic cluster, the
  // success entries of that cluster and of the detected strategy.
  // Never fails on any input (as above for the first call and allocation).
  void process_response(std::string_view text, double quality);

  // A copy of the gain mode, tick and both success tables (built from the
  // session's records; allocates).
  LearnedState learned_state() const;
  // Replaces both tables and sets mode and tick; for a fresh session. If an
  // allocation fails, nothing has changed.
  void restore_learned(LearnedState learned);

  const GainState& gain() const { return gain_; }
  std::uint64_t turn_count() const { return turn_count_; }
  const CognitiveState& state() const { return state_; }

 private:
  CognitiveState state_;
  GainState gain_;
  std::uint64_t turn_count_ = 0;
};

}  // namespace kest::session
