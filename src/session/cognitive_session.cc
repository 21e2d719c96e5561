#include "session/cognitive_session.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "cognition/detector.h"
#include "cognition/emotional.h"
#include "cognition/lexicon.h"
#include "cognition/thalamic_gate.h"
#include "cognition/unicode.h"

namespace kest::session {
namespace {

using cognition::Appraisal;
using cognition::GateClass;
using cognition::Valence;

constexpr int MAX_SETTLING_PASSES = 5;
// Settling stops once no signal moved by this much in a pass.
constexpr double CONVERGENCE_DELTA = 0.01;

// Context pressure. A message that recalls earlier turns ("before",
// "earlier", "previous") weighs RECALL_MEMORY_SCORE against
// PLAIN_MEMORY_SCORE; the pressure is MEMORY_PRESSURE_WEIGHT of that, plus
// RECAP_PRESSURE once RECAP_TURNS messages have gone by (a long conversation).
constexpr double RECALL_MEMORY_SCORE = 0.6;
constexpr double PLAIN_MEMORY_SCORE = 0.3;
constexpr double MEMORY_PRESSURE_WEIGHT = 0.5;
constexpr double RECAP_PRESSURE = 0.2;
constexpr std::uint64_t RECAP_TURNS = 20;

// The appraisal step sorts arousal into three bands: high from HIGH_AROUSAL,
// raised from RAISED_AROUSAL, calm below. The band sets the band signal and
// moves composure: high and raised arousal drain it, calm lets it recover.
constexpr double HIGH_AROUSAL = 0.6;
constexpr double RAISED_AROUSAL = 0.3;
constexpr double HIGH_AROUSAL_BAND = 0.8;
constexpr double RAISED_AROUSAL_BAND = 0.55;
constexpr double CALM_AROUSAL_BAND = 0.3;
constexpr double HIGH_AROUSAL_COMPOSURE_CHANGE = -0.1;
constexpr double RAISED_AROUSAL_COMPOSURE_CHANGE = -0.05;
constexpr double CALM_COMPOSURE_CHANGE = 0.05;

// The gate sees arousal scaled by valence: a positive message counts as
// calmer than its arousal, a negative one as more agitated.
constexpr double POSITIVE_AROUSAL_FACTOR = 0.9;
constexpr double NEGATIVE_AROUSAL_FACTOR = 1.15;
constexpr double NEUTRAL_AROUSAL_FACTOR = 1.0;

// Between passes each settling signal moves halfway: the new pass's value and
// the previous one weigh the same.
constexpr double NEW_PASS_WEIGHT = 0.5;
constexpr double PREVIOUS_PASS_WEIGHT = 0.5;

// The quality average is an exponential moving average: the newest grade
// weighs QUALITY_WEIGHT, the history the rest.
constexpr double QUALITY_WEIGHT = 0.25;
constexpr double QUALITY_HISTORY_WEIGHT = 0.75;

// The success step (how far one graded outcome moves a success rate) follows
// the volatility of the user's arousal: a larger step above VOLATILE_ABOVE, a
// smaller one below STEADY_BELOW.
constexpr double VOLATILE_ABOVE = 0.5;
constexpr double STEADY_BELOW = 0.2;
constexpr double VOLATILE_SUCCESS_STEP = 0.375;
constexpr double STEADY_SUCCESS_STEP = 0.15;
constexpr double DEFAULT_SUCCESS_STEP = 0.25;

// The signals a settling pass moves: blended between passes and compared for
// convergence (the gate class, which is no number, is compared on its own).
constexpr double CognitiveSignals::*SETTLING_SIGNALS[] = {
    &CognitiveSignals::arousal,          &CognitiveSignals::arousal_band,
    &CognitiveSignals::composure,        &CognitiveSignals::arousal_change,
    &CognitiveSignals::context_pressure, &CognitiveSignals::salience,
};

double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }

// What a user message contributes to its settling passes. It depends on the
// text alone, and the passes only vary arithmetic around it, so it is read
// once per message: running the appraisal and the gate's searches in every
// pass would give the same values up to six times over.
struct MessageReading {
  Appraisal appraisal;
  GateClass text_class = GateClass::Novel;
  double memory_score = PLAIN_MEMORY_SCORE;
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
                        recalls ? RECALL_MEMORY_SCORE : PLAIN_MEMORY_SCORE};
}

double context_pressure(double memory, std::uint64_t turns_before) {
  return clamp_unit(MEMORY_PRESSURE_WEIGHT * memory +
                    (turns_before >= RECAP_TURNS ? RECAP_PRESSURE : 0.0));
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
  p.arousal_band = a >= HIGH_AROUSAL     ? HIGH_AROUSAL_BAND
                   : a >= RAISED_AROUSAL ? RAISED_AROUSAL_BAND
                                         : CALM_AROUSAL_BAND;
  const double d = a >= HIGH_AROUSAL     ? HIGH_AROUSAL_COMPOSURE_CHANGE
                   : a >= RAISED_AROUSAL ? RAISED_AROUSAL_COMPOSURE_CHANGE
                                         : CALM_COMPOSURE_CHANGE;
  p.composure = clamp_unit(s.composure + d);
  p.arousal = a;
  p.valence = appraisal.valence;
  p.arousal_change = std::min(std::fabs(a - s.arousal), 1.0);
  p.recent_arousal_changes.push(p.arousal_change);
  p.arousal_volatility = clamp_unit(population_std_dev(p.recent_arousal_changes));
  return p;
}

double effective_arousal(const CognitiveSignals& p) {
  const double f = p.valence == Valence::Positive   ? POSITIVE_AROUSAL_FACTOR
                   : p.valence == Valence::Negative ? NEGATIVE_AROUSAL_FACTOR
                                                    : NEUTRAL_AROUSAL_FACTOR;
  return clamp_unit(p.arousal * f);
}

// The largest change of a settling signal, or 1 for a changed gate class.
double settling_delta(const CognitiveSignals& n, const CognitiveSignals& prev) {
  double d = n.gate_class != prev.gate_class ? 1.0 : 0.0;
  for (const auto x : SETTLING_SIGNALS) d = std::max(d, std::fabs(n.*x - prev.*x));
  return d;
}

// `n`, with each settling signal halfway back to its value in `s`.
CognitiveSignals blend(const CognitiveSignals& n, const CognitiveSignals& s) {
  CognitiveSignals out = n;
  for (const auto x : SETTLING_SIGNALS) {
    out.*x = NEW_PASS_WEIGHT * n.*x + PREVIOUS_PASS_WEIGHT * s.*x;
  }
  return out;
}

double success_step(double volatility) {
  if (volatility > VOLATILE_ABOVE) return VOLATILE_SUCCESS_STEP;
  if (volatility < STEADY_BELOW) return STEADY_SUCCESS_STEP;
  return DEFAULT_SUCCESS_STEP;
}

}  // namespace

void CognitiveSession::process_user_message(std::string_view text) {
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

  // The passes work on the signals alone; the assignment through the base
  // class replaces exactly those and leaves the learned records as they are.
  static_cast<CognitiveSignals&>(state_) = s;
  ++turn_count_;
}

void CognitiveSession::process_response(std::string_view text, double quality,
                                        std::string_view cluster) {
  if (!std::isfinite(quality)) return;
  const std::optional<cognition::ResponseStrategy> strategy =
      cluster.empty() ? std::nullopt : cognition::detect_strategy(text);

  // The entries are found or created first; if an allocation fails, the
  // ones created here are removed again and nothing else has changed.
  LabelRecord* record = nullptr;
  SuccessEntry* strategy_entry = nullptr;
  if (!cluster.empty()) {
    const auto [found, created] = state_.learned.find_or_add(cluster);
    if (strategy) {
      try {
        strategy_entry = &found->strategy(*strategy);
      } catch (...) {
        if (created) state_.learned.remove(cluster);
        throw;
      }
    }
    record = found;
  }

  // The surprise uses the raw quality; the average is clamped.
  state_.quality_surprise = quality - state_.quality_average;
  state_.quality_average =
      clamp_unit(QUALITY_WEIGHT * quality + QUALITY_HISTORY_WEIGHT * state_.quality_average);
  if (record != nullptr) {
    const double alpha = success_step(state_.arousal_volatility);
    SuccessEntry cluster_entry = record->success();
    record_outcome(cluster_entry, quality, alpha);
    record->set_success(cluster_entry);
    if (strategy_entry != nullptr) record_outcome(*strategy_entry, quality, alpha);
  }
}

LearnedState CognitiveSession::learned_state() const {
  return LearnedState{state_.learned.tables(), gain_.gain_mode, gain_.tick};
}

void CognitiveSession::restore_learned(LearnedState learned) {
  SuccessRecords records = SuccessRecords::from_tables(learned);  // may throw: first
  gain_.gain_mode = learned.gain_mode;
  gain_.tick = learned.tick;
  state_.learned = std::move(records);
}

}  // namespace kest::session
