// Fuzz target for the span reader: any bytes as span JSON. What it reads
// comes out in the fixed order (turn_start, turn_complete, cost, then the
// tool events), with the outcome fields consistent, and feeding the events
// to a regulator shows in its accessors exactly what they carried.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_input.h"
#include "regulator/otel/span.h"
#include "regulator/regulator.h"
#include "round_trip.h"

using namespace kest::regulator;

namespace {

// The arguments text a span reading makes of `json` given as a tool
// message's arguments, or nothing when `json` is not one JSON value.
std::optional<std::string> canonical_arguments(const std::string& json) {
  const std::string span = R"({"events":[{"name":"gen_ai.tool.message","attributes":)"
                           R"({"gen_ai.tool.name":"t","gen_ai.tool.arguments":)" +
                           json + "}}]}";
  auto parsed = otel::parse_span(span);
  if (!parsed.ok() || parsed.value().size() != 1) return std::nullopt;
  const auto* call = std::get_if<ToolCall>(&parsed.value()[0]);
  FUZZ_CHECK(call != nullptr);
  return call->args_json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto parsed = otel::parse_span(json);
  if (!parsed.ok()) {
    FUZZ_CHECK(kest::fuzz::ends_with_position(parsed.error()));
    return 0;
  }
  const std::vector<LLMEvent>& events = parsed.value();

  // Rank of each kind in the output order; tool events share the last rank.
  auto rank = [](const LLMEvent& e) -> int {
    switch (e.index()) {
      case 0: return 0;  // turn_start
      case 2: return 1;  // turn_complete
      case 3: return 2;  // cost
      case 6:
      case 7: return 3;  // tool_call, tool_result
      default: return -1;
    }
  };
  int last_rank = -1;
  std::uint64_t calls = 0, failures = 0, duration = 0;
  std::uint64_t tokens_out = 0;
  for (const LLMEvent& e : events) {
    const int k = rank(e);
    FUZZ_CHECK(k >= 0);
    FUZZ_CHECK(k > last_rank || k == 3);
    last_rank = k;
    if (const auto* result = std::get_if<ToolResult>(&e)) {
      FUZZ_CHECK(result->success == !result->error_summary.has_value());
      if (!result->success) ++failures;
      // Saturating, like the regulator's sum.
      duration = result->duration_ms > std::numeric_limits<std::uint64_t>::max() - duration
                     ? std::numeric_limits<std::uint64_t>::max()
                     : duration + result->duration_ms;
    } else if (std::holds_alternative<ToolCall>(e)) {
      ++calls;
    } else if (const auto* cost = std::get_if<Cost>(&e)) {
      tokens_out = cost->tokens_out;
    }
  }

  // Arguments written back as JSON are in their canonical form, and it is
  // stable: reading it as arguments again gives the same text. (A string
  // argument is kept verbatim, JSON or not, so it is left out.)
  for (const LLMEvent& e : events) {
    const auto* call = std::get_if<ToolCall>(&e);
    if (call == nullptr || !call->args_json) continue;
    const std::string& text = *call->args_json;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] == '"') continue;
    const auto once = canonical_arguments(text);
    if (!once) continue;  // not JSON: a string argument after all
    FUZZ_CHECK(canonical_arguments(*once) == once);
  }

  // Two readings of one text give the same events (by kind and count here;
  // the fields were checked above).
  auto again = otel::parse_span(json);
  FUZZ_CHECK(again.ok() && again.value().size() == events.size());

  Regulator r = Regulator::for_user("span");
  for (const LLMEvent& e : events) r.on_event(e);
  FUZZ_CHECK(r.tool_total_calls() == calls);
  FUZZ_CHECK(r.tool_failure_count() == failures);
  FUZZ_CHECK(r.tool_total_duration_ms() == duration);
  FUZZ_CHECK(r.total_tokens_out() == tokens_out);
  (void)r.decide();
  (void)r.confidence();
  (void)r.metrics_snapshot();
  kest::fuzz::check_round_trip(r);
  return 0;
}
