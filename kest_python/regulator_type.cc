/*
 * Puts the core regulator behind a Python object: it is made from a user id or a JSON snapshot,
 * changed by configuration calls and events, and read through methods that ask the core anew on
 * each call. Nothing is cached on this side, so a reader reflects the events fed before it. The
 * method table, not the function bodies, states whether a call holds the object as Exclusive or
 * Shared. Failures reach this layer as status or result values and leave it as ValueError.
 */
#include "regulator_type.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "binding/convert.h"
#include "event_type.h"
#include "result_types.h"

namespace kest::python {
namespace {

namespace reg = kest::regulator;
using Self = PyRegulator::Object;
using Shared = PyRegulator::Shared;
using Exclusive = PyRegulator::Exclusive;

// Gives the caller a new reference to `self`, which is what lets configuration calls be chained:
// `r.with_cost_cap(5) is r` holds. A method's result is owned by its caller, so without the
// increment the chain would release a reference it never took and the object could be freed while
// still in use.
PyObject* same_object(Self& self) {
  PyObject* obj = reinterpret_cast<PyObject*>(&self);
  Py_INCREF(obj);
  return obj;
}

// Moves the core to the heap and gives the Python object sole ownership of it, which is why the
// functions here reach it through `self.value->`. The by-value parameter accepts both the
// temporary from for_user and the result moved out by from_json.
PyObject* new_regulator(reg::Regulator core) {
  return PyRegulator::wrap(std::make_unique<reg::Regulator>(std::move(core)));
}

// --- construction and configuration ----------------------------------------

PyObject* for_user(std::string_view user_id) {
  // The id is copied, as the view only borrows the Python text for this call. Each call makes a
  // separate regulator, even for an id used before.
  return new_regulator(reg::Regulator::for_user(std::string(user_id)));
}

// Changes the core in place. There is no error path: any 32-bit value, 0 included, is handed to
// the core as it is.
PyObject* with_cost_cap(Self& self, std::uint32_t cap_tokens) {
  self.value->with_cost_cap(cap_tokens);
  return same_object(self);
}

// The core judges whether the window is acceptable, and this function only translates its answer.
// On failure no object is returned, so a chained expression raises at this link and later links do
// not run.
PyObject* with_implicit_correction_window_secs(Self& self, double window_secs) {
  base::Status status = self.value->with_implicit_correction_window_secs(window_secs);
  if (!status.ok()) {
    // The core's own message becomes the exception text. It must be set before null is returned,
    // or CPython would report a SystemError instead.
    raise_text(PyExc_ValueError, status.error());
    return nullptr;
  }
  return same_object(self);
}

// Instance<EventClass> gives access to the value inside the Python event.
PyObject* on_event(Self& self, Instance<EventClass> event) {
  // Passed without std::move on purpose: the Python caller still holds the event and may read its
  // `kind` or feed it again.
  self.value->on_event(event.value);
  return new_none();
}

// --- readers ---------------------------------------------------------------

PyObject* decide(Self& self) {
  // The result refers to the core's decision and does not rebuild it. DecisionRef::of settles what
  // keeps that decision alive, so the Decision object can outlast the regulator.
  return PyDecision::wrap(DecisionRef::of(self.value->shared_decision()));
}
// The plain readers from here on make one core call each and convert the answer to a Python
// object; range and meaning are the core's.
PyObject* confidence(Self& self) { return new_float(self.value->confidence()); }
PyObject* logprob_coverage(Self& self) { return new_float(self.value->logprob_coverage()); }
PyObject* total_tokens_out(Self& self) { return new_u64(self.value->total_tokens_out()); }
// A cap set through with_cost_cap is a 32-bit value, so it always fits the 64-bit conversion.
PyObject* cost_cap_tokens(Self& self) { return new_u64(self.value->cost_cap_tokens()); }
PyObject* tool_total_calls(Self& self) { return new_u64(self.value->tool_total_calls()); }
PyObject* tool_counts_by_name(Self& self) { return new_dict(self.value->tool_counts_by_name()); }
PyObject* tool_total_duration_ms(Self& self) {
  return new_u64(self.value->tool_total_duration_ms());
}
PyObject* tool_failure_count(Self& self) { return new_u64(self.value->tool_failure_count()); }
PyObject* implicit_corrections_count(Self& self) {
  return new_u64(self.value->implicit_corrections_count());
}
PyObject* metrics_snapshot(Self& self) { return new_dict(self.value->metrics_snapshot()); }
PyObject* user_id(Self& self) { return new_str(self.value->user_id()); }
// Having no prelude is a normal answer and not an error: it comes back as None, so callers test
// for None and need no exception handler.
PyObject* corrections_prelude(Self& self) {
  return new_optional_str(self.value->corrections_prelude());
}
// The core gets the prompt as a borrowed view for the length of this call, and new_str turns the
// outcome into a Python string of its own before returning.
PyObject* inject_corrections(Self& self, std::string_view user_prompt) {
  return new_str(self.value->inject_corrections(user_prompt));
}

// --- snapshots -------------------------------------------------------------

PyObject* export_json(Self& self) { return new_str(self.value->export_json()); }

// Builds a new regulator and never touches an existing one, so a failed restore leaves the
// caller's current regulator as it was.
PyObject* from_json(std::string_view json_str) {
  base::Result<reg::Regulator> restored = reg::Regulator::from_json(json_str);
  // The result holds either a regulator or an error, so this test has to come before value() is
  // used.
  if (!restored.ok()) {
    raise_text(PyExc_ValueError, "JSON parse failed: " + restored.error());
    return nullptr;
  }
  // std::move lets value() hand over the regulator instead of copying it; `restored` is not read
  // afterwards.
  return new_regulator(std::move(restored).value());
}

// For user `alice` with 800 tokens the text is `Regulator(user=alice, total_tokens_out=800)`. The
// id is neither quoted nor escaped, so the text suits display and not parsing.
PyObject* regulator_repr(Self& self) {
  std::string text = "Regulator(user=";
  text += self.value->user_id();
  text += ", total_tokens_out=";
  text += std::to_string(self.value->total_tokens_out());
  text += ")";
  return new_str(text);
}

// --- the class table -------------------------------------------------------

constexpr Param USER_ID_PARAM[] = {{"user_id"}};
constexpr MethodDecl FOR_USER{
    "for_user", USER_ID_PARAM,
    "Create a fresh regulator bound to a user identity. Use `from_json(...)` to\n"
    "restore a saved snapshot instead."};

constexpr Param CAP_TOKENS_PARAM[] = {{"cap_tokens"}};
// The text says "Mutable" because the row below registers the call as Exclusive; the same holds
// for the other two methods that change the core.
constexpr MethodDecl WITH_COST_CAP{
    "with_cost_cap", CAP_TOKENS_PARAM,
    "Mutable: override the default cumulative output-token cap used by the\n"
    "`cost_cap_reached` CircuitBreak predicate. The regulator is changed in\n"
    "place and the same object is returned, for method chaining."};

constexpr Param WINDOW_SECS_PARAM[] = {{"window_secs"}};
constexpr MethodDecl WITH_IMPLICIT_CORRECTION_WINDOW_SECS{
    "with_implicit_correction_window_secs", WINDOW_SECS_PARAM,
    "Mutable: enable implicit correction detection with a window in seconds.\n"
    "A `turn_start` arriving within this window of the previous\n"
    "`turn_complete` AND mapping to the same topic cluster is treated as a\n"
    "retry — a synthetic correction is recorded against the cluster using the\n"
    "new user message as the correction text. The regulator is changed in\n"
    "place.\n"
    "\n"
    "Typical values: 30-60 seconds for chat UIs. Pass a non-finite or\n"
    "non-positive value to raise `ValueError`.\n"
    "\n"
    "Returns self for chaining.\n"
    "\n"
    "Example:\n"
    "\n"
    "    r = Regulator.for_user(\"alice\").with_implicit_correction_window_secs(30.0)\n"
    "    # fast same-cluster retries now record corrections by themselves"};

constexpr Param EVENT_PARAM[] = {{"event"}};
// on_event passes events on in the order they arrive and does not itself enforce the sequence
// described here.
constexpr MethodDecl ON_EVENT{
    "on_event", EVENT_PARAM,
    "Mutable: feed one event into the regulator. Requires mutation because the\n"
    "wrapped `CognitiveSession` accumulates state per turn and the regulator\n"
    "buffers responses between `turn_complete` and `quality_feedback`.\n"
    "Typical per-turn ordering: `turn_start` → (optional `token` stream) →\n"
    "`turn_complete` → `cost` → optional `quality_feedback` → optional\n"
    "`user_correction`."};

// The empty braces are the parameter list: the method takes nothing besides self. Members are
// filled by position, so they have to be written out before a docstring.
constexpr MethodDecl DECIDE{
    "decide",
    {},
    "Return a regulatory decision for the current state. Call after you've fed\n"
    "events for the turn. Call repeatedly to re-probe — results update as new\n"
    "events come in."};

constexpr MethodDecl CONFIDENCE{
    "confidence",
    {},
    "Hybrid confidence `[0, 1]`. Uses mean-NLL over the rolling logprob window\n"
    "when available; falls back to a structural heuristic (length + `?`\n"
    "ratio) otherwise."};

constexpr MethodDecl LOGPROB_COVERAGE{
    "logprob_coverage",
    {},
    "Fraction of the last turn's tokens that carried usable logprobs\n"
    "(`[0, 1]`). Low values indicate the provider didn't expose logprobs and\n"
    "the structural fallback is in use."};

constexpr MethodDecl TOTAL_TOKENS_OUT{
    "total_tokens_out",
    {},
    "Cumulative `tokens_out` across all `cost` events since creation / last\n"
    "`import`."};

constexpr MethodDecl COST_CAP_TOKENS{
    "cost_cap_tokens", {}, "The current cost cap (default or set via `with_cost_cap`)."};

constexpr MethodDecl TOOL_TOTAL_CALLS{
    "tool_total_calls",
    {},
    "Total tool calls observed in the current turn. Resets on `turn_start`."};

constexpr MethodDecl TOOL_COUNTS_BY_NAME{
    "tool_counts_by_name", {}, "Counts per tool name in the current turn."};

constexpr MethodDecl TOOL_TOTAL_DURATION_MS{
    "tool_total_duration_ms",
    {},
    "Sum of `duration_ms` from `tool_result` events in the current turn."};

constexpr MethodDecl TOOL_FAILURE_COUNT{
    "tool_failure_count",
    {},
    "Number of `tool_result` events with `success == False` in the current\n"
    "turn."};

constexpr MethodDecl IMPLICIT_CORRECTIONS_COUNT{
    "implicit_corrections_count",
    {},
    "Count of implicit corrections synthesised by the implicit-correction\n"
    "detector since creation / last `from_json`. Always 0 when\n"
    "`with_implicit_correction_window_secs` has not been called.\n"
    "\n"
    "Per-process counter — resets on `from_json` (not persisted)."};

// Counts that the single readers return as integers appear here as floats, which are exact up to
// 2**53, or 9007199254740992. The text promises stable keys, so renaming one breaks whoever
// forwards them.
constexpr MethodDecl METRICS_SNAPSHOT{
    "metrics_snapshot",
    {},
    "One-call snapshot of every numeric observability signal as a\n"
    "`dict[str, float]`. Drop-in for Prometheus / Datadog / StatsD pipelines —\n"
    "iterate the dict and forward `(key, value)` pairs to your metrics client.\n"
    "\n"
    "Keys are stable and prefixed with `kest.` so they don't collide with your\n"
    "app namespace. The full key list: `kest.confidence`,\n"
    "`kest.logprob_coverage`, `kest.total_tokens_out`, `kest.cost_cap_tokens`,\n"
    "`kest.tool_total_calls`, `kest.tool_total_duration_ms`,\n"
    "`kest.tool_failure_count`, `kest.implicit_corrections_count`."};

// This declares the `user_id()` reader. The for_user argument of the same Python name is
// USER_ID_PARAM, further up.
constexpr MethodDecl USER_ID{"user_id", {}};

constexpr MethodDecl CORRECTIONS_PRELUDE{
    "corrections_prelude",
    {},
    "Returns the bulleted correction-history block when the current decision\n"
    "is `procedural_warning`, else `None`. Primitive for `inject_corrections`."};

constexpr Param USER_PROMPT_PARAM[] = {{"user_prompt"}};
constexpr MethodDecl INJECT_CORRECTIONS{
    "inject_corrections", USER_PROMPT_PARAM,
    "One-call helper: prepends the correction-history block to `user_prompt`\n"
    "when patterns apply; returns `user_prompt` unchanged otherwise. Use in\n"
    "place of hand-threading `corrections_prelude` into your prompt builder."};

constexpr MethodDecl EXPORT_JSON{
    "export_json",
    {},
    "Export state as a JSON string. Contains `LearnedState` + correction\n"
    "patterns so patterns survive process restarts. Persist to file / DB /\n"
    "Redis; restore via `from_json`."};

constexpr Param JSON_STR_PARAM[] = {{"json_str"}};
constexpr MethodDecl FROM_JSON{
    "from_json", JSON_STR_PARAM,
    "Restore a regulator from a snapshot produced by `export_json`. Raises\n"
    "`ValueError` on malformed JSON."};

// The tag has to follow what the function does. One that changes the core needs Exclusive; a
// reader that starts to change it must be moved from Shared, or it would be admitted alongside
// other readers. The two static rows take no object, so they carry the class instead of a tag.
constexpr MethodRow METHODS[] = {
    static_method<RegulatorClass, FOR_USER, for_user>(),
    method<Exclusive, WITH_COST_CAP, with_cost_cap>(),
    method<Exclusive, WITH_IMPLICIT_CORRECTION_WINDOW_SECS, with_implicit_correction_window_secs>(),
    method<Exclusive, ON_EVENT, on_event>(),
    method<Shared, DECIDE, decide>(),
    method<Shared, CONFIDENCE, confidence>(),
    method<Shared, LOGPROB_COVERAGE, logprob_coverage>(),
    method<Shared, TOTAL_TOKENS_OUT, total_tokens_out>(),
    method<Shared, COST_CAP_TOKENS, cost_cap_tokens>(),
    method<Shared, TOOL_TOTAL_CALLS, tool_total_calls>(),
    method<Shared, TOOL_COUNTS_BY_NAME, tool_counts_by_name>(),
    method<Shared, TOOL_TOTAL_DURATION_MS, tool_total_duration_ms>(),
    method<Shared, TOOL_FAILURE_COUNT, tool_failure_count>(),
    method<Shared, IMPLICIT_CORRECTIONS_COUNT, implicit_corrections_count>(),
    method<Shared, METRICS_SNAPSHOT, metrics_snapshot>(),
    method<Shared, USER_ID, user_id>(),
    method<Shared, CORRECTIONS_PRELUDE, corrections_prelude>(),
    method<Shared, INJECT_CORRECTIONS, inject_corrections>(),
    method<Shared, EXPORT_JSON, export_json>(),
    static_method<RegulatorClass, FROM_JSON, from_json>(),
};

constexpr const char* DOC =
    "External regulatory layer for an LLM agent loop.\n"
    "\n"
    "Construct with `Regulator.for_user(user_id)`, optionally chain\n"
    "`.with_cost_cap(n)` to override the default cumulative-token cap, then\n"
    "feed `LLMEvent` objects via `on_event(...)` and branch on `decide()`.\n"
    "\n"
    "`unsendable` — do not share instances across Python threads. Each agent\n"
    "loop owns its own regulator.";

}  // namespace

// The empty third member means there are no attributes: values are read by calling, as in
// `r.confidence()`. The repr is tagged Shared, so printing a regulator follows the same holding
// rule as the readers.
ClassBody RegulatorClass::body() {
  return ClassBody{DOC, METHODS, {}, repr_slot<Shared, regulator_repr>};
}

}  // namespace kest::python
