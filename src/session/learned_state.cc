#include "session/learned_state.h"

namespace kest::session {

std::string_view gain_mode_name(GainMode mode) {
  switch (mode) {
    case GainMode::Phasic: return "phasic";
    case GainMode::Tonic: return "tonic";
    case GainMode::Neutral: return "neutral";
  }
  return "neutral";
}

std::optional<GainMode> gain_mode_from_name(std::string_view name) {
  if (name == "phasic") return GainMode::Phasic;
  if (name == "tonic") return GainMode::Tonic;
  if (name == "neutral") return GainMode::Neutral;
  return std::nullopt;
}

// Placeholders: the gain and success rules arrive with the session pipeline.
void update_gain(GainState&, double, double, double) {}
void record_outcome(SuccessEntry&, double, double) {}

}  // namespace kest::session
