// The cognitive session a regulator owns: it settles every user message
// through the appraisal, the thalamic gate and the gain update, and learns
// from every graded response. Its only outward effect is its LearnedState.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/cognitive_state.h"
#include "session/learned_state.h"

namespace kest::session {

// A plain value owned by its regulator and used from one thread at a time;
// it holds no locks. Copying copies everything learned.
class CognitiveSession {
 public:
  // A user message (turn_start). Runs the pre-pass and two to five
  // settling passes (each one gain update), then replaces the state and
  // counts the message. The text is scanned once, whatever the number of
  // passes. Never fails on any input; only the process's first call may
  // throw (a broken build, see cognition/pattern.h) or an allocation, and
  // then nothing has changed.
  void process_user_message(std::string_view text);

  // A graded response. `quality` exactly as the event carried it; a
  // non-finite quality changes nothing. `cluster` is the topic cluster of
  // the last user message, which the regulator keeps (the session keeps no
  // copy of the message's keywords); empty for none. Updates the quality
  // average and surprise and, for a non-empty cluster, the success entries
  // of that cluster and of the detected strategy. Never fails on any input
  // (as above for the first call and allocation).
  void process_response(std::string_view text, double quality, std::string_view cluster);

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
