/*
 * Turns calls from Python into regulator event values. Each factory copies its borrowed text into
 * the matching regulator struct and passes that to PyEvent::wrap, which makes the LLMEvent object;
 * the span factory instead has the regulator parse a JSON span and wraps each event that comes
 * out. The constexpr tables tie each factory to its Python name, parameters and docstring, and
 * EventClass::body hands them to the binding layer with the `kind` getter and the repr. No state
 * is kept here, so the factories need no particular order of calls.
 */
#include "event_type.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/ref.h"
#include "kind.h"
#include "regulator/otel/span.h"

namespace kest::python {
namespace {

namespace reg = kest::regulator;
// make_quality_feedback takes its spans as a vector of reg::Span and moves it on without touching
// the elements, so the pair type and Span have to be one and the same. If Span became a struct of
// its own, the build would stop here.
static_assert(std::is_same_v<reg::Span, U64Pair>, "spans convert as pairs of u64");

// An absent view stays absent, while an empty view becomes a present, empty string, so the two
// cases remain distinct in the event.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// --- factories -------------------------------------------------------------

PyObject* make_turn_start(std::string_view user_message) {
  // The event object outlives this call but the view only borrows its characters, so the text is
  // copied before it is wrapped. The other factories copy their text for the same reason.
  return PyEvent::wrap(reg::TurnStart{std::string(user_message)});
}

// `logprob` is passed on unaltered, 0.0 and NaN included: deciding whether it is usable is left to
// the regulator. `index` is not compared with earlier tokens, since the factory knows of none.
PyObject* make_token(std::string_view token, double logprob, std::uint64_t index) {
  return PyEvent::wrap(reg::Token{std::string(token), logprob, index});
}

PyObject* make_turn_complete(std::string_view full_response) {
  return PyEvent::wrap(reg::TurnComplete{std::string(full_response)});
}

// The three figures are filled in by position and share one type, so a swapped pair would still
// compile and silently misreport the cost. Each must fit 32 unsigned bits, at most 4294967295.
PyObject* make_cost(std::uint32_t tokens_in, std::uint32_t tokens_out, std::uint32_t wallclock_ms,
                    std::optional<std::string_view> provider) {
  return PyEvent::wrap(reg::Cost{tokens_in, tokens_out, wallclock_ms, owned(provider)});
}

// The parameter already owns the vector, so it is moved instead of copied. An absent list stays
// absent and an empty one stays empty.
PyObject* make_quality_feedback(double quality,
                                std::optional<std::vector<reg::Span>> fragment_spans) {
  return PyEvent::wrap(reg::QualityFeedback{quality, std::move(fragment_spans)});
}

PyObject* make_user_correction(std::string_view correction_message, bool corrects_last) {
  return PyEvent::wrap(reg::UserCorrection{std::string(correction_message), corrects_last});
}

// The arguments travel as text and are not parsed here.
PyObject* make_tool_call(std::string_view tool_name, std::optional<std::string_view> args_json) {
  return PyEvent::wrap(reg::ToolCall{std::string(tool_name), owned(args_json)});
}

// `success` and `error_summary` are independent at this level: neither is derived from the other.
PyObject* make_tool_result(std::string_view tool_name, bool success, std::uint64_t duration_ms,
                           std::optional<std::string_view> error_summary) {
  return PyEvent::wrap(
      reg::ToolResult{std::string(tool_name), success, duration_ms, owned(error_summary)});
}

// Unlike the other factories, this one returns a list of events, since one span can describe a
// whole turn.
PyObject* from_otel_span_json(std::string_view span_json) {
  auto parsed = reg::otel::parse_span(span_json);
  if (!parsed.ok()) {
    // CPython expects an exception to be set whenever null is returned, so this has to come before
    // the return.
    raise_text(PyExc_ValueError, "OTel span JSON parse failed: " + parsed.error());
    return nullptr;
  }
  // The lambda takes a mutable reference so that each event can be moved out of the parsed result,
  // which is local and not read again.
  return new_list(parsed.value(),
                  [](reg::LLMEvent& event) { return PyEvent::wrap(std::move(event)); });
}

// --- the class table -------------------------------------------------------

constexpr Param TURN_START_PARAMS[] = {{"user_message"}};
// The declaration is a template argument of static_method below, so it has to be a constexpr
// object with static storage. The names in a Param array stand in the order of the factory's C++
// parameters.
constexpr MethodDecl TURN_START{"turn_start", TURN_START_PARAMS,
                                "A new turn begins. `user_message` is the user's input text."};

constexpr Param TOKEN_PARAMS[] = {{"token"}, {"logprob"}, {"index"}};
// 0.0 can mark a missing logprob because the logarithm of a probability below 1 is negative.
constexpr MethodDecl TOKEN{
    "token", TOKEN_PARAMS,
    "One token emitted by the LLM. Pass `logprob=0.0` if the provider does not\n"
    "expose per-token logprobs (the regulator treats any non-finite or\n"
    "non-negative value as unavailable and falls back to the structural\n"
    "confidence heuristic)."};

constexpr Param TURN_COMPLETE_PARAMS[] = {{"full_response"}};
constexpr MethodDecl TURN_COMPLETE{
    "turn_complete", TURN_COMPLETE_PARAMS,
    "Turn response complete. Full text regardless of whether you streamed\n"
    "tokens."};

// OPTIONAL goes with a std::optional parameter in the C++ function, here the fourth one of
// make_cost. Keep the two in step when a parameter changes.
constexpr Param COST_PARAMS[] = {
    {"tokens_in"}, {"tokens_out"}, {"wallclock_ms"}, {"provider", OPTIONAL}};
constexpr MethodDecl COST{"cost", COST_PARAMS,
                          "Cost accounting for the turn. Emit after `turn_complete`."};

constexpr Param QUALITY_FEEDBACK_PARAMS[] = {{"quality"}, {"fragment_spans", OPTIONAL}};
constexpr MethodDecl QUALITY_FEEDBACK{
    "quality_feedback", QUALITY_FEEDBACK_PARAMS,
    "Ground-truth signal about response quality. `quality` is in `[0, 1]`.\n"
    "`fragment_spans` is reserved for a future `low_confidence_spans`\n"
    "predicate — pass `None` for now."};

constexpr Param USER_CORRECTION_PARAMS[] = {{"correction_message"}, {"corrects_last"}};
constexpr MethodDecl USER_CORRECTION{
    "user_correction", USER_CORRECTION_PARAMS,
    "User corrected the previous response. `corrects_last=True` attributes the\n"
    "correction to the prior turn's topic cluster."};

constexpr Param TOOL_CALL_PARAMS[] = {{"tool_name"}, {"args_json", OPTIONAL}};
constexpr MethodDecl TOOL_CALL{"tool_call", TOOL_CALL_PARAMS,
                               "The agent invoked a tool. Drives per-turn loop detection."};

constexpr Param TOOL_RESULT_PARAMS[] = {
    {"tool_name"}, {"success"}, {"duration_ms"}, {"error_summary", OPTIONAL}};
constexpr MethodDecl TOOL_RESULT{"tool_result", TOOL_RESULT_PARAMS,
                                 "The tool call just returned. `success` and `duration_ms` feed\n"
                                 "`tool_failure_count` and `tool_total_duration_ms`."};

constexpr Param FROM_OTEL_SPAN_JSON_PARAMS[] = {{"span_json"}};
constexpr MethodDecl FROM_OTEL_SPAN_JSON{
    "from_otel_span_json", FROM_OTEL_SPAN_JSON_PARAMS,
    "Parse an OpenTelemetry GenAI span (JSON string) into a list of\n"
    "`LLMEvent`s ready to feed `Regulator.on_event`.\n"
    "\n"
    "Input format: the SDK-idiomatic dict form (attributes as a map, events as\n"
    "a list of `{name, attributes}` objects). The full attribute table: span\n"
    "attributes `gen_ai.usage.input_tokens` and `gen_ai.usage.output_tokens`\n"
    "(non-negative integers) and `gen_ai.system` give a `cost` event, timed by\n"
    "`start_time_unix_nano` / `end_time_unix_nano`; the first\n"
    "`gen_ai.user.message` and `gen_ai.assistant.message` events with a string\n"
    "`content` attribute give `turn_start` and `turn_complete`; each\n"
    "`gen_ai.tool.message` event with `gen_ai.tool.name` gives a `tool_call`\n"
    "(with `gen_ai.tool.arguments`) and a `tool_result` (with\n"
    "`gen_ai.tool.duration_ms`, failed when `error.type` or else\n"
    "`gen_ai.tool.error` is a string).\n"
    "\n"
    "Example:\n"
    "\n"
    "    import json\n"
    "    span = {\n"
    "        \"attributes\": {\n"
    "            \"gen_ai.usage.input_tokens\": 25,\n"
    "            \"gen_ai.usage.output_tokens\": 800,\n"
    "        },\n"
    "        \"events\": [\n"
    "            {\"name\": \"gen_ai.user.message\",\n"
    "             \"attributes\": {\"content\": \"Refactor fetch_user\"}},\n"
    "            {\"name\": \"gen_ai.assistant.message\",\n"
    "             \"attributes\": {\"content\": \"async def fetch_user...\"}},\n"
    "        ],\n"
    "        \"start_time_unix_nano\": 1700000000000000000,\n"
    "        \"end_time_unix_nano\": 1700000000500000000,\n"
    "    }\n"
    "    for event in LLMEvent.from_otel_span_json(json.dumps(span)):\n"
    "        regulator.on_event(event)\n"
    "\n"
    "Raises `ValueError` on malformed JSON. Returns an empty list when the span\n"
    "carries no recognized `gen_ai.*` signals."};

// A factory is reachable from Python only through its row here. Adding one takes a function, a
// Param array, a MethodDecl and a row.
constexpr MethodRow METHODS[] = {
    static_method<EventClass, TURN_START, make_turn_start>(),
    static_method<EventClass, TOKEN, make_token>(),
    static_method<EventClass, TURN_COMPLETE, make_turn_complete>(),
    static_method<EventClass, COST, make_cost>(),
    static_method<EventClass, QUALITY_FEEDBACK, make_quality_feedback>(),
    static_method<EventClass, USER_CORRECTION, make_user_correction>(),
    static_method<EventClass, TOOL_CALL, make_tool_call>(),
    static_method<EventClass, TOOL_RESULT, make_tool_result>(),
    static_method<EventClass, FROM_OTEL_SPAN_JSON, from_otel_span_json>(),
};

// The getter and the repr both go through regulator::kind_name, so they agree: an event whose kind
// is `cost` prints as `LLMEvent.cost`.
constexpr Attribute ATTRIBUTES[] = {
    {"kind", attribute_getter<PyEvent::Receiver, kind_of<reg::LLMEvent>>,
     "Variant name: `turn_start`, `token`, `turn_complete`, `cost`,\n"
     "`quality_feedback`, `user_correction`, `tool_call`, `tool_result`, or\n"
     "`unknown` (future variants)."},
};

constexpr const char* DOC =
    "An event to feed into [`Regulator.on_event`].\n"
    "\n"
    "Construct via factory staticmethods. The object is opaque; the only\n"
    "inspection method is `.kind` (returns the variant name as a string).";

}  // namespace

// The tables and DOC have static storage, so pointers to them stay valid after this returns.
ClassBody EventClass::body() {
  return ClassBody{DOC, METHODS, ATTRIBUTES, repr_slot<PyEvent::Receiver, kind_repr<EventClass>>};
}

}  // namespace kest::python
