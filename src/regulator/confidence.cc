// Confidence from the turn's logprobs, or from the shape of the pending
// response when the provider gave none; and the logprob coverage.
#include <algorithm>

#include "cognition/unicode.h"
#include "regulator/regulator.h"

namespace kest::regulator {

double structural_confidence(std::string_view text) {
  const std::size_t chars = base::count_code_points(text);
  if (chars == 0) return 0.5;
  const auto questions = static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
  const bool questioning = static_cast<double>(questions) / static_cast<double>(chars) >= 0.02;
  if (chars < 40) return questioning ? 0.2 : 0.4;
  return questioning ? 0.4 : 0.7;
}

double Regulator::confidence() const {
  if (!logprob_window_.empty()) {
    double sum = 0.0;
    for (std::size_t i = 0; i < logprob_window_.size(); ++i) sum += logprob_window_[i];
    const double mean_nll = -sum / static_cast<double>(logprob_window_.size());
    return std::clamp(((4.0 - mean_nll) / 3.0) * 0.5 + 0.5, 0.0, 1.0);
  }
  if (pending_response_) return structural_confidence(*pending_response_);
  return 0.5;
}

double Regulator::logprob_coverage() const {
  if (turn_token_count_ == 0) return 0.0;
  return static_cast<double>(turn_token_count_ - unusable_logprob_count_) /
         static_cast<double>(turn_token_count_);
}

}  // namespace kest::regulator
