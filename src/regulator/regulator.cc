// Event intake, the builders and the tool accessors of the Regulator.
#include "regulator/regulator.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "base/saturating.h"
#include "cognition/keywords.h"
#include "regulator/snapshot.h"

namespace kest::regulator {

Regulator::Regulator(std::string user_id) : user_id_(std::move(user_id)) {}

Regulator Regulator::for_user(std::string user_id) { return Regulator(std::move(user_id)); }

Regulator& Regulator::with_cost_cap(std::uint32_t cap_tokens) {
  cost_cap_tokens_ = cap_tokens;
  invalidate_decision();
  return *this;
}

base::Status Regulator::with_implicit_correction_window_secs(double window_secs) {
  auto window = window_from_secs(window_secs);
  if (!window.ok()) return base::Error{window.error()};
  implicit_correction_window_ = window.value();
  return base::ok_status();
}

void Regulator::on_event(const LLMEvent& event) { dispatch(event); }
void Regulator::on_event(LLMEvent&& event) { dispatch(std::move(event)); }

// One visitor for both overloads: given a const event, the std::move calls
// below bind to const rvalues and copy; given an rvalue, strings are moved.
// A token never touches its text, so neither form copies it.
template <class Ev>
void Regulator::dispatch(Ev&& event) {
  // Every kind but these two changes something the decision reads.
  if (!std::holds_alternative<Token>(event) && !std::holds_alternative<ToolResult>(event)) {
    invalidate_decision();
  }
  std::visit(
      [this](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TurnStart>) {
          on_turn_start(e.user_message);
        } else if constexpr (std::is_same_v<E, Token>) {
          on_token(e.logprob);
        } else if constexpr (std::is_same_v<E, TurnComplete>) {
          on_turn_complete(std::move(e.full_response));
        } else if constexpr (std::is_same_v<E, Cost>) {
          // Saturating: the total is a 32-bit count that never wraps.
          total_tokens_out_ = base::saturate_u32(std::uint64_t{total_tokens_out_} + e.tokens_out);
        } else if constexpr (std::is_same_v<E, UserCorrection>) {
          if (e.corrects_last && !current_topic_cluster_.empty()) {
            correction_memory_.record(current_topic_cluster_, std::move(e.correction_message));
            invalidate_procedural();
          }
        } else if constexpr (std::is_same_v<E, QualityFeedback>) {
          on_quality_feedback(e.quality);
        } else if constexpr (std::is_same_v<E, ToolCall>) {
          turn_tool_calls_.push_back({std::move(e.tool_name), std::move(e.args_json)});
        } else if constexpr (std::is_same_v<E, ToolResult>) {
          turn_tool_results_.push_back(
              {std::move(e.tool_name), e.success, e.duration_ms, std::move(e.error_summary)});
        }
      },
      std::forward<Ev>(event));
}

void Regulator::on_turn_start(std::string_view user_message) {
  // The retry test measures time from the last response, before anything
  // is reset, and compares the new cluster with the previous turn's.
  const bool within = implicit_correction_window_ && last_turn_complete_at_ &&
                      within_window(*last_turn_complete_at_, clock_->now(), *implicit_correction_window_);

  logprob_window_.clear();
  turn_token_count_ = 0;
  unusable_logprob_count_ = 0;
  turn_tool_calls_.clear();
  turn_tool_results_.clear();
  task_tokens_ = cognition::extract_packed_keywords(user_message);
  std::string cluster = cognition::topic_cluster_label(task_tokens_);
  response_tokens_.clear();

  scope_drift_.reset();
  scope_drift_settled_ = true;  // no response keywords: no drift
  if (within && !cluster.empty() && cluster == current_topic_cluster_) {
    correction_memory_.record(cluster, std::string(user_message));
    ++implicit_corrections_count_;
    invalidate_procedural();
  }
  if (cluster != current_topic_cluster_) invalidate_procedural();
  current_topic_cluster_ = std::move(cluster);
  session_.process_user_message(user_message);
}

void Regulator::on_token(double logprob) {
  ++turn_token_count_;
  // Usable: finite and strictly negative. +-0, positives, NaN and the
  // infinities mean the provider gave no real logprob.
  if (std::isfinite(logprob) && logprob < 0.0) {
    logprob_window_.push(logprob);
  } else {
    ++unusable_logprob_count_;
  }
}

void Regulator::on_turn_complete(std::string full_response) {
  response_tokens_ = cognition::extract_packed_keywords(full_response);
  scope_drift_.reset();
  scope_drift_settled_ = false;
  pending_response_ = std::move(full_response);
  if (implicit_correction_window_) last_turn_complete_at_ = clock_->now();
}

void Regulator::on_quality_feedback(double quality) {
  if (std::isfinite(quality)) quality_window_.push(std::clamp(quality, 0.0, 1.0));
  if (pending_response_) {
    std::string response = std::move(*pending_response_);
    pending_response_.reset();
    session_.process_response(response, quality, current_topic_cluster_);
  }
}

base::StringMap<std::uint64_t> Regulator::tool_counts_by_name() const {
  base::StringMap<std::uint64_t> counts;
  for (const auto& call : turn_tool_calls_) ++counts[call.tool_name];
  return counts;
}

std::uint64_t Regulator::tool_total_duration_ms() const {
  // Saturates, as the token total does.
  std::uint64_t total = 0;
  for (const auto& result : turn_tool_results_) {
    total = base::saturating_add(total, result.duration_ms);
  }
  return total;
}

std::uint64_t Regulator::tool_failure_count() const {
  return static_cast<std::uint64_t>(std::count_if(turn_tool_results_.begin(), turn_tool_results_.end(),
                                                  [](const ToolResultRecord& r) { return !r.success; }));
}

std::string Regulator::export_json() const {
  RegulatorState state;
  state.user_id = user_id_;
  state.learned = session_.learned_state();
  for (auto& pattern : correction_memory_.all_patterns(user_id_)) {
    std::string key = pattern.topic_cluster;
    state.correction_patterns.emplace_back(std::move(key), std::move(pattern));
  }
  return write_snapshot(state);
}

base::Result<Regulator> Regulator::from_json(std::string_view json) {
  auto read = read_snapshot(json);
  if (!read.ok()) return base::Error{read.error()};
  RegulatorState& state = read.value();
  Regulator regulator = for_user(std::move(state.user_id));
  regulator.session_.restore_learned(std::move(state.learned));
  for (auto& [cluster, pattern] : state.correction_patterns) {
    // Examples are newest first; recording them from the last restores the
    // memory's oldest-first order.
    auto& examples = pattern.example_corrections;
    for (auto it = examples.rbegin(); it != examples.rend(); ++it) {
      regulator.correction_memory_.record(cluster, std::move(*it));
    }
    regulator.invalidate_procedural();
  }
  return regulator;
}

}  // namespace kest::regulator
