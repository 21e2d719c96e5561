// The decision predicates, tried in order: cost cap with poor quality,
// quality decline, tool-call loop, scope drift, procedural warning.
#include <algorithm>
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

std::optional<Decision> scope_drift(const std::vector<std::string>& task,
                                    const std::vector<std::string>& response) {
  if (task.empty() || response.empty()) return std::nullopt;
  // Both lists come from the keyword extraction, whose output is already
  // lowercase (and lowercasing is idempotent), so tokens compare as they are.
  // At most 10 x 10 comparisons: a linear scan beats building a set.
  ScopeDriftWarn warn;
  for (const auto& r : response) {
    if (std::find(task.begin(), task.end(), r) == task.end()) warn.drift_tokens.push_back(r);
  }
  const auto n = static_cast<double>(response.size());
  warn.drift_score = static_cast<double>(warn.drift_tokens.size()) / n;
  if (!(warn.drift_score >= SCOPE_DRIFT_THRESHOLD)) return std::nullopt;
  warn.task_tokens = task;
  return warn;
}

}  // namespace

Decision Regulator::decide() const {
  const std::optional<double> mean = recent_quality_mean();
  if (auto d = cost_cap_break(total_tokens_out_, cost_cap_tokens_, mean)) return std::move(*d);
  if (auto d = quality_decline_break(quality_window_, mean)) return std::move(*d);
  if (auto d = tool_loop_break(turn_tool_calls_)) return std::move(*d);
  if (auto d = scope_drift(task_tokens_, response_tokens_)) return std::move(*d);
  if (!current_topic_cluster_.empty()) {
    if (auto pattern = correction_memory_.pattern_for(user_id_, current_topic_cluster_)) {
      return ProceduralWarning{{std::move(*pattern)}};
    }
  }
  return Continue{};
}

std::optional<std::string> Regulator::corrections_prelude() const {
  const Decision decision = decide();
  const auto* warning = std::get_if<ProceduralWarning>(&decision);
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
