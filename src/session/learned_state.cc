#include "session/learned_state.h"

#include <algorithm>
#include <cmath>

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

void update_gain(GainState& gain, double arousal, double salience, double quality_surprise) {
  if (arousal >= 0.35) gain.gain_mode = GainMode::Phasic;
  gain.tick += 1;  // unsigned: wraps to 0 after 2^32 - 1
  // A NaN signal (never produced by the session) counts as 0, so the
  // average stays a number in [0, 1].
  const double signal = salience + 0.15 * quality_surprise;
  const double u = std::isnan(signal) ? 0.0 : std::clamp(signal, 0.0, 1.0);
  gain.gain_average = 0.65 * gain.gain_average + 0.35 * u;
  // The mode as the arousal rule left it.
  if (u < 0.4 && gain.gain_mode != GainMode::Tonic && gain.gain_average <= 0.3) {
    gain.gain_mode = GainMode::Tonic;
  } else if (u > 0.85 && gain.gain_mode != GainMode::Phasic && gain.gain_average >= 0.7) {
    gain.gain_mode = GainMode::Phasic;
  }
}

void record_outcome(SuccessEntry& entry, double quality, double alpha) {
  // A weighted mean: with the session's finite qualities and steps it stays
  // finite, even at the extremes of the double range (a test checks).
  entry.success_rate = (1.0 - alpha) * entry.success_rate + alpha * quality;
  entry.count += 1;  // unsigned: wraps to 0 after 2^32 - 1
}

}  // namespace kest::session
