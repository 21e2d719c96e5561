// Confidence from the turn's logprobs, or from the shape of the pending
// response when the provider gave none; and the logprob coverage.
#include <algorithm>

#include "regulator/regulator.h"
#include "regulator/structural_confidence.h"

namespace kest::regulator {

namespace {

// The logprob curve, linear in the window's mean negative log-likelihood
// (nats per token) and clamped to [0, 1]: NEUTRAL_MEAN_NLL gives
// NEUTRAL_CONFIDENCE, and every NLL_PER_HALF_RANGE nats less (more) adds
// (takes off) half the unit range. So 1 nat per token is full confidence, 7
// none.
constexpr double NEUTRAL_MEAN_NLL = 4.0;
constexpr double NLL_PER_HALF_RANGE = 3.0;
constexpr double HALF_RANGE = 0.5;

}  // namespace

double Regulator::confidence() const {
  if (!logprob_window_.empty()) {
    double sum = 0.0;
    for (std::size_t i = 0; i < logprob_window_.size(); ++i) sum += logprob_window_[i];
    const double mean_nll = -sum / static_cast<double>(logprob_window_.size());
    return std::clamp(
        ((NEUTRAL_MEAN_NLL - mean_nll) / NLL_PER_HALF_RANGE) * HALF_RANGE + NEUTRAL_CONFIDENCE, 0.0,
        1.0);
  }
  if (pending_response_) return structural_confidence(*pending_response_);
  return NEUTRAL_CONFIDENCE;
}

double Regulator::logprob_coverage() const {
  if (turn_token_count_ == 0) return 0.0;
  return static_cast<double>(turn_token_count_ - unusable_logprob_count_) /
         static_cast<double>(turn_token_count_);
}

}  // namespace kest::regulator
