// The per-turn record a cognitive session keeps: the signals of the last
// user message and graded response, and the learned success tables. The
// session replaces it as a whole at the end of every turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cognition/emotional.h"
#include "cognition/thalamic_gate.h"
#include "session/learned_state.h"
#include "session/success_records.h"

namespace kest::session {

// The latest arousal changes, oldest first, at most CAPACITY of them.
// A fixed array: the settling passes copy it several times per message.
class RecentChanges {
 public:
  static constexpr std::size_t CAPACITY = 5;

  // Appends `x`, dropping the oldest value when already full.
  void push(double x) noexcept {
    if (size_ == CAPACITY) {
      for (std::size_t i = 1; i < CAPACITY; ++i) values_[i - 1] = values_[i];
      values_[CAPACITY - 1] = x;
    } else {
      values_[size_++] = x;
    }
  }
  std::size_t size() const noexcept { return size_; }
  double operator[](std::size_t i) const noexcept { return values_[i]; }
  const double* begin() const noexcept { return values_.data(); }
  const double* end() const noexcept { return values_.data() + size_; }
  std::vector<double> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const RecentChanges&, const RecentChanges&) = default;

 private:
  std::array<double, CAPACITY> values_{};  // unused slots stay 0
  std::size_t size_ = 0;
};

// The plain-number part of the state: what the settling passes work on
// (copied every pass, so it holds no strings or maps).
struct CognitiveSignals {
  double arousal = 0.0;  // blended during settling
  cognition::Valence valence = cognition::Valence::Neutral;
  double arousal_band = 0.5;  // 0.8, 0.55 or 0.3 by arousal; blended
  double composure = 1.0;     // drains under high arousal; blended
  double arousal_change = 0.0;  // |arousal - previous arousal|; blended
  RecentChanges recent_arousal_changes;
  double arousal_volatility = 0.0;  // population std. dev. of the above
  cognition::GateClass gate_class = cognition::GateClass::Novel;
  double salience = 0.5;          // blended
  double context_pressure = 0.0;  // blended
  double quality_average = 0.5;
  double quality_surprise = 0.0;  // unbounded

  friend bool operator==(const CognitiveSignals&, const CognitiveSignals&) = default;
};

// The message's keywords and cluster are the regulator's (it hands the
// cluster over with each graded response), so the state holds none.
struct CognitiveState : CognitiveSignals {
  SuccessRecords learned;
  friend bool operator==(const CognitiveState&, const CognitiveState&) = default;
};

}  // namespace kest::session
