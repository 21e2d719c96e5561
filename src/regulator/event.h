// LLMEvent: the eight kinds of event an agent loop feeds to a regulator.
// Plain values with owned strings; each kind knows its snake_case name,
// which is also what Python's `kind` returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kest::regulator {

using Span = std::pair<std::uint64_t, std::uint64_t>;

struct TurnStart {
  static constexpr std::string_view kind = "turn_start";
  std::string user_message;
};
struct Token {
  static constexpr std::string_view kind = "token";
  std::string token;  // carried, never read
  double logprob = 0.0;
  std::uint64_t index = 0;  // carried, never read
};
struct TurnComplete {
  static constexpr std::string_view kind = "turn_complete";
  std::string full_response;
};
struct Cost {
  static constexpr std::string_view kind = "cost";
  std::uint32_t tokens_in = 0;  // carried, never read
  std::uint32_t tokens_out = 0;
  std::uint32_t wallclock_ms = 0;       // carried, never read
  std::optional<std::string> provider;  // carried, never read
};
struct UserCorrection {
  static constexpr std::string_view kind = "user_correction";
  std::string correction_message;
  bool corrects_last = false;
};
struct QualityFeedback {
  static constexpr std::string_view kind = "quality_feedback";
  double quality = 0.0;
  std::optional<std::vector<Span>> fragment_spans;  // reserved, never read
};
struct ToolCall {
  static constexpr std::string_view kind = "tool_call";
  std::string tool_name;
  std::optional<std::string> args_json;  // stored as given, never parsed
};
struct ToolResult {
  static constexpr std::string_view kind = "tool_result";
  std::string tool_name;
  bool success = true;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_summary;
};

// Variant order is the kinds' declared order (turn_start = 0 ... tool_result = 7).
using LLMEvent = std::variant<TurnStart, Token, TurnComplete, Cost, UserCorrection, QualityFeedback,
                              ToolCall, ToolResult>;

std::string_view kind_name(const LLMEvent& event);

}  // namespace kest::regulator
