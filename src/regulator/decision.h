// Decision and CircuitBreakReason: what `Regulator::decide` answers, with the
// fixed suggestion texts of the circuit breaks and the predicates' constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "regulator/correction/correction_pattern.h"
#include "regulator/event.h"

namespace kest::regulator {

// With fewer scores than this there is no recent mean: the decline predicate stays silent, and the
// cost cap assumes a mean of 1.0, so spending alone never breaks the circuit.
inline constexpr std::size_t QUALITY_LOOKBACK = 3;
// Exclusive: a mean of exactly 0.5 does not count as poor.
inline constexpr double POOR_QUALITY_THRESHOLD = 0.5;
// Inclusive, and it needs a poor mean as well. Scores 0.6, 0.5, 0.3 drop by 0.3 with a mean near
// 0.47 and break; 0.9, 0.6, 0.3 drop further, but their mean of 0.6 does not.
inline constexpr double QUALITY_DECLINE_THRESHOLD = 0.15;
// Counts the unbroken run of one tool name at the end of the turn's calls. Arguments are not
// compared, and a call to another tool restarts the run.
inline constexpr std::size_t TOOL_LOOP_THRESHOLD = 5;
// Inclusive share of response keywords missing from the task's: 2 of 4 gives 0.5 and warns.
inline constexpr double SCOPE_DRIFT_THRESHOLD = 0.5;

inline constexpr std::string_view COST_CAP_SUGGESTION =
    "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this "
    "task.";
inline constexpr std::string_view QUALITY_DECLINE_SUGGESTION =
    "Response quality is declining without recovery. Consider redirecting or simplifying the task.";
inline constexpr std::string_view TOOL_LOOP_SUGGESTION =
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a "
    "different approach, escalate to the user, or mark the task unresolved.";

struct CostCapReached {
  static constexpr std::string_view kind = "cost_cap_reached";
  std::uint32_t tokens_spent = 0;
  std::uint32_t tokens_cap = 0;
  // A true mean of the last QUALITY_LOOKBACK scores: the 1.0 used when there are too few can never
  // pass the poor-quality test.
  double mean_quality_last_n = 0.0;
  friend bool operator==(const CostCapReached&, const CostCapReached&) = default;
};
struct QualityDeclineNoRecovery {
  static constexpr std::string_view kind = "quality_decline_no_recovery";
  std::uint64_t turns = 0;
  // Oldest score of the lookback minus the newest, so a decline is positive.
  double mean_delta = 0.0;
  friend bool operator==(const QualityDeclineNoRecovery&,
                         const QualityDeclineNoRecovery&) = default;
};
// Reserved: no predicate produces it.
struct RepeatedFailurePattern {
  static constexpr std::string_view kind = "repeated_failure_pattern";
  std::string cluster;
  std::uint64_t failure_count = 0;
  friend bool operator==(const RepeatedFailurePattern&, const RepeatedFailurePattern&) = default;
};
struct RepeatedToolCallLoop {
  static constexpr std::string_view kind = "repeated_tool_call_loop";
  std::string tool_name;
  // Length of the whole run, which can exceed TOOL_LOOP_THRESHOLD.
  std::uint64_t consecutive_count = 0;
  friend bool operator==(const RepeatedToolCallLoop&, const RepeatedToolCallLoop&) = default;
};

using CircuitBreakReason = std::variant<CostCapReached, QualityDeclineNoRecovery,
                                        RepeatedFailurePattern, RepeatedToolCallLoop>;

// First alternative of Decision, so a default-constructed Decision is a Continue.
struct Continue {
  static constexpr std::string_view kind = "continue";
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct CircuitBreak {
  static constexpr std::string_view kind = "circuit_break";
  CircuitBreakReason reason;
  std::string suggestion;
  friend bool operator==(const CircuitBreak&, const CircuitBreak&) = default;
};
struct ScopeDriftWarn {
  static constexpr std::string_view kind = "scope_drift_warn";
  double drift_score = 0.0;
  // Response keywords absent from the task, in response order; their number over all response
  // keywords is drift_score.
  std::vector<std::string> drift_tokens;
  std::vector<std::string> task_tokens;
  friend bool operator==(const ScopeDriftWarn&, const ScopeDriftWarn&) = default;
};
// Reserved: `decide` never produces it.
struct LowConfidenceSpans {
  static constexpr std::string_view kind = "low_confidence_spans";
  std::vector<Span> spans;
  friend bool operator==(const LowConfidenceSpans&, const LowConfidenceSpans&) = default;
};
struct ProceduralWarning {
  static constexpr std::string_view kind = "procedural_warning";
  // `decide` puts exactly one pattern here, that of the current topic cluster.
  std::vector<CorrectionPattern> patterns;
  friend bool operator==(const ProceduralWarning&, const ProceduralWarning&) = default;
};

using Decision =
    std::variant<Continue, CircuitBreak, ScopeDriftWarn, LowConfidenceSpans, ProceduralWarning>;

std::string_view kind_name(const Decision& decision);
std::string_view kind_name(const CircuitBreakReason& reason);

}  // namespace kest::regulator
