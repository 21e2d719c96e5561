#include "session/cognitive_session.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "cognition/detector.h"
#include "cognition/emotional.h"
#include "cognition/keywords.h"
#include "cognition/lexicon.h"
#include "cognition/thalamic_gate.h"
#include "cognition/unicode.h"

namespace kest::session {
namespace {

using cognition::Appraisal;
using cognition::GateClass;
using cognition::Valence;

constexpr int MAX_SETTLING_PASSES = 5;
constexpr double CONVERGENCE_DELTA = 0.01;
constexpr std::uint64_t RECAP_TURNS = 20;

double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }

// What a user message contributes to its settling passes. It depends on the
// text alone, and the passes only vary arithmetic around it, so it is read
// once per message: running the appraisal and the gate's searches in every
// pass would give the same values up to six times over.
struct MessageReading {
  Appraisal appraisal;
  GateClass text_class = GateClass::Novel;
  double memory_score = 0.3;
};

// Whether the message recalls earlier turns; `lowered` is the message in
// its default lowercase form.
bool recalls_in(std::string_view lowered) {
  return lowered.find("before") != std::string_view::npos ||
         lowered.find("earlier") != std::string_view::npos ||
         lowered.find("previous") != std::string_view::npos;
}

// One lexicon scan serves the appraisal, the gate and the recall test; only
// a text the scanner leaves to the patterns is lowercased for the latter.
MessageReading read_message(std::string_view text) {
  const cognition::LexiconScan scan = cognition::scan_lexicon(text);
  const bool recalls = scan.needs_patterns ? recalls_in(cognition::to_lower(text)) : scan.recalls;
  return MessageReading{cognition::appraise(text, scan), cognition::text_class(text, scan),
                        recalls ? 0.6 : 0.3};
}

double context_pressure(double memory, std::uint64_t turns_before) {
  return clamp_unit(0.5 * memory + (turns_before >= RECAP_TURNS ? 0.2 : 0.0));
}

double population_std_dev(const RecentChanges& values) {
  const auto n = static_cast<double>(values.size());
  if (values.size() == 0) return 0.0;
  double sum = 0.0;
  for (double x : values) sum += x;
  const double mean = sum / n;
  double squares = 0.0;
  for (double x : values) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / n);
}

// The appraisal step: a copy of `s` with the appraisal's signals.
CognitiveSignals appraisal_step(const CognitiveSignals& s, const Appraisal& appraisal) {
  const double a = appraisal.arousal;
  CognitiveSignals p = s;
  p.arousal_band = a >= 0.6 ? 0.8 : a >= 0.3 ? 0.55 : 0.3;
  const double d = a >= 0.6 ? -0.1 : a >= 0.3 ? -0.05 : 0.05;
  p.composure = clamp_unit(s.composure + d);
  p.arousal = a;
  p.valence = appraisal.valence;
  p.arousal_change = std::min(std::fabs(a - s.arousal), 1.0);
  p.recent_arousal_changes.push(p.arousal_change);
  p.arousal_volatility = clamp_unit(population_std_dev(p.recent_arousal_changes));
  return p;
}

double effective_arousal(const CognitiveSignals& p) {
  const double f = p.valence == Valence::Positive   ? 0.9
                   : p.valence == Valence::Negative ? 1.15
                                                    : 1.0;
  return clamp_unit(p.arousal * f);
}

// The largest change of a settling signal, or 1 for a changed gate class.
double settling_delta(const CognitiveSignals& n, const CognitiveSignals& prev) {
  double d = n.gate_class != prev.gate_class ? 1.0 : 0.0;
  for (const double CognitiveSignals::*x :
       {&CognitiveSignals::arousal, &CognitiveSignals::arousal_band, &CognitiveSignals::composure,
        &CognitiveSignals::arousal_change, &CognitiveSignals::context_pressure,
        &CognitiveSignals::salience}) {
    d = std::max(d, std::fabs(n.*x - prev.*x));
  }
  return d;
}

// `n`, with each settling signal halfway back to its value in `s`.
CognitiveSignals blend(const CognitiveSignals& n, const CognitiveSignals& s) {
  CognitiveSignals out = n;
  for (double CognitiveSignals::*x :
       {&CognitiveSignals::arousal, &CognitiveSignals::arousal_band, &CognitiveSignals::composure,
        &CognitiveSignals::arousal_change, &CognitiveSignals::context_pressure,
        &CognitiveSignals::salience}) {
    out.*x = 0.5 * n.*x + 0.5 * s.*x;
  }
  return out;
}

double success_step(double volatility) {
  if (volatility > 0.5) return 0.375;
  if (volatility < 0.2) return 0.15;
  return 0.25;
}

}  // namespace

void CognitiveSession::process_user_message(std::string_view text,
                                            cognition::PackedWords keywords) {
  // Everything that can throw (first-use compilation, allocation) happens
  // before the first change, so a failed call leaves the session as it was.
  const MessageReading reading = read_message(text);
  // The text and the count of earlier messages fix the pressure for all passes.
  const double pressure = context_pressure(reading.memory_score, turn_count_);

  // Pre-pass, then the settling passes on a working copy.
  CognitiveSignals s = appraisal_step(state_, reading.appraisal);
  CognitiveSignals prev;
  for (int k = 1;; ++k) {
    CognitiveSignals n = appraisal_step(s, reading.appraisal);
    const cognition::GateResult gate =
        cognition::classify(reading.text_class, effective_arousal(n), s.gate_class);
    update_gain(gain_, n.arousal, gate.salience, n.quality_surprise);
    n.gate_class = gate.gate_class;
    n.salience = gate.salience;
    n.context_pressure = pressure;
    const bool converged = k > 1 && settling_delta(n, prev) < CONVERGENCE_DELTA;
    s = blend(n, s);
    if (converged || k == MAX_SETTLING_PASSES) break;
    prev = n;
  }

  static_cast<CognitiveSignals&>(state_) = s;
  state_.message_keywords = std::move(keywords);
  ++turn_count_;
}

void CognitiveSession::process_user_message(std::string_view text) {
  process_user_message(text, cognition::extract_packed_keywords(text));
}

void CognitiveSession::process_response(std::string_view text, double quality) {
  if (!std::isfinite(quality)) return;
  const std::string label = cognition::topic_cluster_label(state_.message_keywords);
  const std::optional<cognition::ResponseStrategy> strategy =
      label.empty() ? std::nullopt : cognition::detect_strategy(text);

  // The entries are found or created first; if an allocation fails, the
  // ones created here are removed again and nothing else has changed.
  SuccessEntry* cluster_entry = nullptr;
  SuccessEntry* strategy_entry = nullptr;
  if (!label.empty()) {
    SuccessTables& tables = state_.learned;
    // A map's first insertion takes thirteen buckets; most sessions see a
    // few labels, and the maps grow from two as they need.
    if (tables.response_success.empty()) tables.response_success.reserve(1);
    if (strategy && tables.response_strategies.empty()) tables.response_strategies.reserve(1);
    const auto [cluster, cluster_created] = tables.response_success.try_emplace(label);
    try {
      if (strategy) {
        const auto [by_label, label_created] = tables.response_strategies.try_emplace(label);
        try {
          // A label meets few strategies.
          if (label_created) by_label->second.reserve(1);
          strategy_entry =
              &by_label->second.try_emplace(std::string(strategy_name(*strategy))).first->second;
        } catch (...) {
          if (label_created) tables.response_strategies.erase(by_label);
          throw;
        }
      }
    } catch (...) {
      if (cluster_created) tables.response_success.erase(cluster);
      throw;
    }
    cluster_entry = &cluster->second;
  }

  // The surprise uses the raw quality; the average is clamped.
  state_.quality_surprise = quality - state_.quality_average;
  state_.quality_average = clamp_unit(0.25 * quality + 0.75 * state_.quality_average);
  if (cluster_entry != nullptr) {
    const double alpha = success_step(state_.arousal_volatility);
    record_outcome(*cluster_entry, quality, alpha);
    if (strategy_entry != nullptr) record_outcome(*strategy_entry, quality, alpha);
  }
}

LearnedState CognitiveSession::learned_state() const {
  return LearnedState{gain_.gain_mode, gain_.tick, state_.learned.response_success,
                      state_.learned.response_strategies};
}

void CognitiveSession::restore_learned(LearnedState learned) {
  gain_.gain_mode = learned.gain_mode;
  gain_.tick = learned.tick;
  state_.learned.response_success = std::move(learned.response_success);
  state_.learned.response_strategies = std::move(learned.response_strategies);
}

}  // namespace kest::session
