#include "session/cognitive_session.h"

#include <utility>

#include "cognition/keywords.h"

namespace kest::session {

// The regulator already calls these at the right points; the analyses they
// run (appraisal, gate, settling, success statistics) are not built yet, so
// for now a session learns nothing and stays at its initial state.
void CognitiveSession::process_user_message(std::string_view, const std::vector<std::string>&) {}

void CognitiveSession::process_user_message(std::string_view text) {
  process_user_message(text, cognition::extract_keywords(text));
}

void CognitiveSession::process_response(std::string_view, double) {}

LearnedState CognitiveSession::learned_state() const {
  return LearnedState{gain_.gain_mode, gain_.tick, response_success_, response_strategies_};
}

void CognitiveSession::restore_learned(LearnedState learned) {
  gain_.gain_mode = learned.gain_mode;
  gain_.tick = learned.tick;
  response_success_ = std::move(learned.response_success);
  response_strategies_ = std::move(learned.response_strategies);
}

}  // namespace kest::session
