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

namespace {

// The gain rule. Arousal from PHASIC_AROUSAL on switches to phasic at once.
// Otherwise the mode follows the gain signal (salience, nudged by
// SURPRISE_WEIGHT of the quality surprise) and its exponential average (the
// newest signal weighs SIGNAL_WEIGHT, the history AVERAGE_HISTORY_WEIGHT):
// a quiet signal (below
// QUIET_SIGNAL) with a low average (at most LOW_AVERAGE) turns tonic, a
// strong signal (above STRONG_SIGNAL) with a high average (at least
// HIGH_AVERAGE) phasic.
constexpr double PHASIC_AROUSAL = 0.35;
constexpr double SURPRISE_WEIGHT = 0.15;
constexpr double AVERAGE_HISTORY_WEIGHT = 0.65;
constexpr double SIGNAL_WEIGHT = 0.35;
constexpr double QUIET_SIGNAL = 0.4;
constexpr double LOW_AVERAGE = 0.3;
constexpr double STRONG_SIGNAL = 0.85;
constexpr double HIGH_AVERAGE = 0.7;

}  // namespace

void update_gain(GainState& gain, double arousal, double salience, double quality_surprise) {
  if (arousal >= PHASIC_AROUSAL) gain.gain_mode = GainMode::Phasic;
  gain.tick += 1;  // unsigned: wraps to 0 after 2^32 - 1
  // A NaN signal (never produced by the session) counts as 0, so the
  // average stays a number in [0, 1].
  const double signal = salience + SURPRISE_WEIGHT * quality_surprise;
  const double u = std::isnan(signal) ? 0.0 : std::clamp(signal, 0.0, 1.0);
  gain.gain_average = AVERAGE_HISTORY_WEIGHT * gain.gain_average + SIGNAL_WEIGHT * u;
  // The mode as the arousal rule left it.
  if (u < QUIET_SIGNAL && gain.gain_mode != GainMode::Tonic && gain.gain_average <= LOW_AVERAGE) {
    gain.gain_mode = GainMode::Tonic;
  } else if (u > STRONG_SIGNAL && gain.gain_mode != GainMode::Phasic &&
             gain.gain_average >= HIGH_AVERAGE) {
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
