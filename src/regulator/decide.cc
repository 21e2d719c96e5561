// The decision predicates, tried in order: cost cap with poor quality,
// quality decline, tool-call loop, scope drift, procedural warning.
#include <algorithm>
#include <memory>
#include <string_view>

#include "regulator/regulator.h"

namespace kest::regulator {

std::optional<double> Regulator::recent_quality_mean() const {
  if (quality_window_.size() < QUALITY_LOOKBACK) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i = QUALITY_LOOKBACK; i-- > 0;) sum += quality_window_.from_newest(i);
  return sum / static_cast<double>(QUALITY_LOOKBACK);
}

namespace {

std::optional<Decision> cost_cap_break(std::uint32_t spent, std::uint32_t cap, std::optional<double> mean) {
  const double m = mean.value_or(1.0);
  if (spent < cap || !(m < POOR_QUALITY_THRESHOLD)) return std::nullopt;
  return CircuitBreak{CostCapReached{spent, cap, m}, std::string(COST_CAP_SUGGESTION)};
}

std::optional<Decision> quality_decline_break(const base::Ring<double, QUALITY_WINDOW_CAPACITY>& window,
                                              std::optional<double> mean) {
  if (!mean) return std::nullopt;
  const double drop = window.from_newest(QUALITY_LOOKBACK - 1) - window.from_newest(0);
  if (!(drop >= QUALITY_DECLINE_THRESHOLD && *mean < POOR_QUALITY_THRESHOLD)) return std::nullopt;
  return CircuitBreak{QualityDeclineNoRecovery{QUALITY_LOOKBACK, drop},
                      std::string(QUALITY_DECLINE_SUGGESTION)};
}

std::optional<Decision> tool_loop_break(const std::vector<ToolCallRecord>& calls) {
  if (calls.size() < TOOL_LOOP_THRESHOLD) return std::nullopt;
  const std::string& last = calls.back().tool_name;
  std::uint64_t run = 0;
  for (auto it = calls.rbegin(); it != calls.rend() && it->tool_name == last; ++it) ++run;
  if (run < TOOL_LOOP_THRESHOLD) return std::nullopt;
  return CircuitBreak{RepeatedToolCallLoop{last, run}, std::string(TOOL_LOOP_SUGGESTION)};
}

std::optional<Decision> scope_drift(const cognition::PackedWords& task,
                                    const cognition::PackedWords& response) {
  if (task.empty() || response.empty()) return std::nullopt;
  // Both lists come from the keyword extraction, whose output is already
  // lowercase (and lowercasing is idempotent), so tokens compare as they are.
  // At most 10 x 10 comparisons: a linear scan beats building a set.
  ScopeDriftWarn warn;
  for (std::string_view r : response) {
    if (std::find(task.begin(), task.end(), r) == task.end()) warn.drift_tokens.emplace_back(r);
  }
  const auto n = static_cast<double>(response.size());
  warn.drift_score = static_cast<double>(warn.drift_tokens.size()) / n;
  if (!(warn.drift_score >= SCOPE_DRIFT_THRESHOLD)) return std::nullopt;
  warn.task_tokens = task.to_vector();
  return warn;
}

const std::shared_ptr<const Decision>& continue_decision() {
  static const std::shared_ptr<const Decision> CONTINUE = std::make_shared<const Decision>(Continue{});
  return CONTINUE;
}

}  // namespace

std::optional<Decision> Regulator::circuit_break() const {
  const std::optional<double> mean = recent_quality_mean();
  if (auto d = cost_cap_break(total_tokens_out_, cost_cap_tokens_, mean)) return d;
  if (auto d = quality_decline_break(quality_window_, mean)) return d;
  return tool_loop_break(turn_tool_calls_);
}

std::optional<Decision> Regulator::procedural_warning() const {
  if (current_topic_cluster_.empty()) return std::nullopt;
  auto pattern = correction_memory_.pattern_for(user_id_, current_topic_cluster_);
  if (!pattern) return std::nullopt;
  return ProceduralWarning{{std::move(*pattern)}};
}

// The cached path reads the same predicates in the same order as
// compute_decision, with the two whose answers are texts and lists kept
// between events: scope drift, computed once after each turn_complete (it
// reads only the two keyword lists, and turn_start clears the response's), and the
// current cluster's pattern, until a correction is recorded or the cluster
// changes. A test checks the two paths against each other on random streams.
const std::shared_ptr<const Decision>& Regulator::shared_decision() const {
  if (decision_) return decision_;
  if (auto d = circuit_break()) {
    decision_ = std::make_shared<const Decision>(std::move(*d));
  } else if (settle_scope_drift(); scope_drift_) {
    decision_ = scope_drift_;
  } else {
    if (!procedural_) {
      auto d = procedural_warning();
      procedural_ = d ? std::make_shared<const Decision>(std::move(*d)) : continue_decision();
    }
    decision_ = procedural_;
  }
  return decision_;
}

Decision Regulator::decide() const { return *shared_decision(); }

void Regulator::settle_scope_drift() const {
  if (scope_drift_settled_) return;
  auto d = scope_drift(task_tokens_, response_tokens_);
  scope_drift_ = d ? std::make_shared<const Decision>(std::move(*d)) : nullptr;
  scope_drift_settled_ = true;
}

// The straightforward form, every predicate computed afresh.
Decision Regulator::compute_decision() const {
  if (auto d = circuit_break()) return std::move(*d);
  if (auto d = scope_drift(task_tokens_, response_tokens_)) return std::move(*d);
  if (auto d = procedural_warning()) return std::move(*d);
  return Continue{};
}

std::optional<std::string> Regulator::corrections_prelude() const {
  const std::shared_ptr<const Decision> decision = shared_decision();
  const auto* warning = std::get_if<ProceduralWarning>(decision.get());
  if (warning == nullptr) return std::nullopt;
  std::string prelude = "User has previously corrected responses on this topic with:";
  bool any = false;
  for (const auto& pattern : warning->patterns) {
    for (const auto& text : pattern.example_corrections) {
      prelude += "\n- ";
      prelude += text;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return prelude;
}

std::string Regulator::inject_corrections(std::string_view user_prompt) const {
  auto prelude = corrections_prelude();
  if (!prelude) return std::string(user_prompt);
  *prelude += "\n\nCurrent request: ";
  *prelude += user_prompt;
  return std::move(*prelude);
}

}  // namespace kest::regulator
