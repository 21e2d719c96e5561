// What a cognitive session learns and keeps across turns and restarts: the
// gain mode with its tick counter, and success statistics per topic cluster
// and per response strategy. Snapshots persist the LearnedState record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/seeded_hash.h"

namespace kest::session {

enum class GainMode : std::uint8_t { Phasic = 0, Tonic = 1, Neutral = 2 };

// "phasic", "tonic" or "neutral".
std::string_view gain_mode_name(GainMode mode);
// The mode of an exact (case-sensitive) name, or nothing.
std::optional<GainMode> gain_mode_from_name(std::string_view name);

struct GainState {
  GainMode gain_mode = GainMode::Neutral;
  std::uint32_t tick = 0;     // settling passes run; wraps after 2^32 - 1
  double gain_average = 0.5;  // not persisted
};

struct SuccessEntry {
  double success_rate = 0.5;  // moving average; not clamped
  std::uint32_t count = 0;    // wraps after 2^32 - 1
  friend bool operator==(const SuccessEntry&, const SuccessEntry&) = default;
};

// Keyed by cluster labels and, from snapshots, by any text: keyed hashes.
using SuccessMap = base::StringMap<SuccessEntry>;
using StrategyMap = base::StringMap<SuccessMap>;

// The success statistics as snapshots hold them. The session keeps them
// in a compact form of its own (SuccessRecords) and converts on export.
struct SuccessTables {
  SuccessMap response_success;      // cluster label -> entry
  StrategyMap response_strategies;  // cluster label -> strategy name -> entry
  friend bool operator==(const SuccessTables&, const SuccessTables&) = default;
};

// Everything persisted: the success tables with the gain mode and tick.
struct LearnedState : SuccessTables {
  GainMode gain_mode = GainMode::Neutral;
  std::uint32_t tick = 0;
  friend bool operator==(const LearnedState&, const LearnedState&) = default;
};

// One gain update (one settling pass): raw arousal, gate salience and the
// state's quality surprise. Changes `gain` in place; never fails.
void update_gain(GainState& gain, double arousal, double salience, double quality_surprise);

// One success update of `entry` with quality `quality` (used raw) and step
// `alpha`. Never fails.
void record_outcome(SuccessEntry& entry, double quality, double alpha);

}  // namespace kest::session
