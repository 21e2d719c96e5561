// The cognitive session a regulator owns: it settles every user message
// through the appraisal, the thalamic gate and the gain update, and learns
// from every graded response. Its only outward effect is its LearnedState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/learned_state.h"

namespace kest::session {

class CognitiveSession {
 public:
  // A user message (turn_start). `keywords` are extract_keywords(text), which
  // the regulator has already computed; passing them avoids a second scan.
  // Never fails.
  void process_user_message(std::string_view text, const std::vector<std::string>& keywords);
  void process_user_message(std::string_view text);

  // A graded response. `quality` exactly as the event carried it; a
  // non-finite quality changes nothing. Never fails.
  void process_response(std::string_view text, double quality);

  // A copy of the gain mode, tick and both success tables.
  LearnedState learned_state() const;
  // Replaces both tables and sets mode and tick; for a fresh session.
  void restore_learned(LearnedState learned);

  const GainState& gain() const { return gain_; }
  std::uint64_t turn_count() const { return turn_count_; }

 private:
  GainState gain_;
  SuccessMap response_success_;
  StrategyMap response_strategies_;
  std::uint64_t turn_count_ = 0;
};

}  // namespace kest::session
