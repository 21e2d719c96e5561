/*
 * Shows three core values to Python as read-only objects: a decision, the reason inside a circuit
 * break, and a learned correction pattern. A Decision object stores a DecisionRef, and its
 * receiver follows that to the core value before a getter runs; the other two classes use their
 * ordinary receivers. Getters for fields of one variant go through field_of, which answers None
 * for the others. `reason` and `patterns` lead from a decision to objects of the other two
 * classes.
 */
#include "result_types.h"

#include <charconv>
#include <string>
#include <string_view>
#include <variant>

#include "binding/convert.h"
#include "binding/ref.h"
#include "kind.h"

namespace kest::python {
namespace {

namespace reg = kest::regulator;

// The field of variant V read through `read`, or None for another variant.
template <class V, class Variant, class Read>
PyObject* field_of(const Variant& value, Read read) {
  // get_if yields null for another alternative, so a mismatch costs no exception. With a
  // CircuitBreak inside, `suggestion` gives its text and `drift_score` gives None. V comes first
  // in the template list so that callers name only V and the rest is deduced.
  if (const V* v = std::get_if<V>(&value)) return read(*v);
  return new_none();
}

// ===========================================================================
// Decision

// The decision behind a Decision object.
class DecisionReceiver : public PyDecision::Receiver {
 public:
  // Takes two steps: the base receiver gives the stored DecisionRef, whose pointer leads to the
  // decision. Hiding the base's target() this way lets the getters below take a plain
  // reg::Decision. The pointer is not null when the DecisionRef came from DecisionRef::of.
  const reg::Decision& target() const { return *PyDecision::Receiver::target().decision; }
};

// The three drift getters answer for the same variant, so they are either all None or all filled.
PyObject* drift_score(const reg::Decision& d) {
  return field_of<reg::ScopeDriftWarn>(d, [](const auto& v) { return new_float(v.drift_score); });
}
// The tokens are put in a Python list, so changing that list does not change the decision.
PyObject* drift_tokens(const reg::Decision& d) {
  return field_of<reg::ScopeDriftWarn>(d,
                                       [](const auto& v) { return new_str_list(v.drift_tokens); });
}
PyObject* task_tokens(const reg::Decision& d) {
  return field_of<reg::ScopeDriftWarn>(d,
                                       [](const auto& v) { return new_str_list(v.task_tokens); });
}
// The reason is itself a tagged union and gets its own class, so Python branches twice: on the
// decision's `kind`, then on `d.reason.kind`.
PyObject* reason(const reg::Decision& d) {
  return field_of<reg::CircuitBreak>(
      d, [](const auto& v) { return PyCircuitBreakReason::wrap(v.reason); });
}
PyObject* suggestion(const reg::Decision& d) {
  return field_of<reg::CircuitBreak>(d, [](const auto& v) { return new_str(v.suggestion); });
}
// None means that the decision is of another kind; a procedural warning without patterns would
// give an empty list.
PyObject* patterns(const reg::Decision& d) {
  return field_of<reg::ProceduralWarning>(d, [](const auto& v) {
    return new_list(v.patterns,
                    [](const reg::CorrectionPattern& p) { return PyCorrectionPattern::wrap(p); });
  });
}

// Tests the held type directly and not the kind string. Each instantiation is a separate function,
// which the table needs because it takes functions as template arguments.
template <class V>
PyObject* is_variant(const reg::Decision& d) {
  return new_bool(std::holds_alternative<V>(d));
}

// The method names cannot be derived from the kind strings: `is_scope_drift` goes with
// `scope_drift_warn`, and `is_low_confidence` with `low_confidence_spans`.
constexpr MethodDecl IS_CONTINUE{"is_continue", {}};
constexpr MethodDecl IS_SCOPE_DRIFT{"is_scope_drift", {}};
constexpr MethodDecl IS_CIRCUIT_BREAK{"is_circuit_break", {}};
constexpr MethodDecl IS_PROCEDURAL_WARNING{"is_procedural_warning", {}};
constexpr MethodDecl IS_LOW_CONFIDENCE{"is_low_confidence", {}};

// These are methods while `kind` is an attribute, so the parentheses matter: a bare
// `d.is_continue` is a bound method and counts as true. The rows test distinct types, so at most
// one answers True for a given decision.
constexpr MethodRow DECISION_METHODS[] = {
    method<DecisionReceiver, IS_CONTINUE, is_variant<reg::Continue>>(),
    method<DecisionReceiver, IS_SCOPE_DRIFT, is_variant<reg::ScopeDriftWarn>>(),
    method<DecisionReceiver, IS_CIRCUIT_BREAK, is_variant<reg::CircuitBreak>>(),
    method<DecisionReceiver, IS_PROCEDURAL_WARNING, is_variant<reg::ProceduralWarning>>(),
    method<DecisionReceiver, IS_LOW_CONFIDENCE, is_variant<reg::LowConfidenceSpans>>(),
};

// Fixes the receiver for the whole table. With the ordinary PyDecision::Receiver the getters would
// be offered a DecisionRef, which they do not accept.
template <auto Fn>
constexpr Attribute decision_attribute(const char* name) {
  return Attribute{name, attribute_getter<DecisionReceiver, Fn>};
}

// All of these names exist on each Decision, whatever its variant, so hasattr cannot tell variants
// apart; `kind` does.
constexpr Attribute DECISION_ATTRIBUTES[] = {
    decision_attribute<kind_of<reg::Decision>>("kind"),
    decision_attribute<drift_score>("drift_score"),
    decision_attribute<drift_tokens>("drift_tokens"),
    decision_attribute<task_tokens>("task_tokens"),
    decision_attribute<reason>("reason"),
    decision_attribute<suggestion>("suggestion"),
    decision_attribute<patterns>("patterns"),
};

constexpr const char* DECISION_DOC =
    "The output of [`Regulator.decide`]. Branch on `.kind`; variant-specific\n"
    "attributes return `None` when not applicable.\n"
    "\n"
    "Variants:\n"
    "- `continue` — no intervention required.\n"
    "- `scope_drift_warn` — use `.drift_score`, `.drift_tokens`, `.task_tokens`.\n"
    "- `circuit_break` — use `.reason` (a `CircuitBreakReason`) and `.suggestion`.\n"
    "- `procedural_warning` — use `.patterns` (list of `CorrectionPattern`).\n"
    "- `low_confidence_spans` — reserved; `.spans` currently unused.";

// ===========================================================================
// CircuitBreakReason

PyObject* tokens_spent(const reg::CircuitBreakReason& r) {
  // The field belongs to CostCapReached, as do the next two, so for another reason all three are
  // None.
  return field_of<reg::CostCapReached>(r, [](const auto& v) { return new_u64(v.tokens_spent); });
}
PyObject* tokens_cap(const reg::CircuitBreakReason& r) {
  return field_of<reg::CostCapReached>(r, [](const auto& v) { return new_u64(v.tokens_cap); });
}
PyObject* mean_quality_last_n(const reg::CircuitBreakReason& r) {
  return field_of<reg::CostCapReached>(
      r, [](const auto& v) { return new_float(v.mean_quality_last_n); });
}
// None means another variant, while 0 would be a real value. Python code should therefore test `is
// None` and not truthiness; the same goes for the other numeric fields.
PyObject* turns(const reg::CircuitBreakReason& r) {
  return field_of<reg::QualityDeclineNoRecovery>(r, [](const auto& v) { return new_u64(v.turns); });
}
PyObject* mean_delta(const reg::CircuitBreakReason& r) {
  return field_of<reg::QualityDeclineNoRecovery>(
      r, [](const auto& v) { return new_float(v.mean_delta); });
}
PyObject* cluster(const reg::CircuitBreakReason& r) {
  return field_of<reg::RepeatedFailurePattern>(r, [](const auto& v) { return new_str(v.cluster); });
}
PyObject* failure_count(const reg::CircuitBreakReason& r) {
  return field_of<reg::RepeatedFailurePattern>(
      r, [](const auto& v) { return new_u64(v.failure_count); });
}
PyObject* tool_name(const reg::CircuitBreakReason& r) {
  return field_of<reg::RepeatedToolCallLoop>(r, [](const auto& v) { return new_str(v.tool_name); });
}
PyObject* consecutive_count(const reg::CircuitBreakReason& r) {
  return field_of<reg::RepeatedToolCallLoop>(
      r, [](const auto& v) { return new_u64(v.consecutive_count); });
}

// Uses the ordinary receiver, since the stored value is the reason itself and there is no
// reference to follow as there is for Decision.
template <auto Fn>
constexpr Attribute reason_attribute(const char* name) {
  return Attribute{name, attribute_getter<PyCircuitBreakReason::Receiver, Fn>};
}

constexpr Attribute REASON_ATTRIBUTES[] = {
    reason_attribute<kind_of<reg::CircuitBreakReason>>("kind"),
    reason_attribute<tokens_spent>("tokens_spent"),
    reason_attribute<tokens_cap>("tokens_cap"),
    reason_attribute<mean_quality_last_n>("mean_quality_last_n"),
    reason_attribute<turns>("turns"),
    reason_attribute<mean_delta>("mean_delta"),
    reason_attribute<cluster>("cluster"),
    reason_attribute<failure_count>("failure_count"),
    reason_attribute<tool_name>("tool_name"),
    reason_attribute<consecutive_count>("consecutive_count"),
};

constexpr const char* REASON_DOC =
    "Why a `CircuitBreak` fired. Branch on `.kind`.\n"
    "\n"
    "Variants:\n"
    "- `cost_cap_reached` — use `.tokens_spent`, `.tokens_cap`, `.mean_quality_last_n`.\n"
    "- `quality_decline_no_recovery` — use `.turns`, `.mean_delta`.\n"
    "- `repeated_failure_pattern` — use `.cluster`, `.failure_count`.\n"
    "- `repeated_tool_call_loop` — use `.tool_name`, `.consecutive_count`.";

// ===========================================================================
// CorrectionPattern

PyObject* user_id(const reg::CorrectionPattern& p) { return new_str(p.user_id); }
// CorrectionPattern is a plain struct and not a union, so these getters read their member
// directly, without field_of, and have no None case.
PyObject* topic_cluster(const reg::CorrectionPattern& p) { return new_str(p.topic_cluster); }
PyObject* pattern_name(const reg::CorrectionPattern& p) { return new_str(p.pattern_name); }
PyObject* learned_from_turns(const reg::CorrectionPattern& p) {
  return new_u64(p.learned_from_turns);
}
PyObject* confidence(const reg::CorrectionPattern& p) { return new_float(p.confidence); }
PyObject* example_corrections(const reg::CorrectionPattern& p) {
  return new_str_list(p.example_corrections);
}

// Two decimals, correctly rounded from the double's exact binary value
// (what Python's format(x, '.2f') gives): std::to_chars in fixed notation
// rounds exactly, unlike a printf that goes through a shorter decimal.
std::string two_decimals(double v) {
  // The longest finite result is a sign, 309 digits, a point and two decimals, 313 characters in
  // all, so 512 leaves room to spare.
  char buf[512];  // fixed notation of the largest double needs 309 digits
  // The double written as 2.675 is really slightly less than that, so it gives "2.67". Unlike
  // printf, to_chars ignores the locale, so the separator is always a point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "?";
  // to_chars writes no terminating zero, so the string has to be built from the range up to `end`.
  return std::string(buf, end);
}

// User `alice`, cluster `python`, 3 turns and confidence 0.8 give `CorrectionPattern(user=alice,
// cluster=python, turns=3, conf=0.80)`. The pattern name and the example texts are left out.
PyObject* pattern_repr(const reg::CorrectionPattern& p) {
  std::string text = "CorrectionPattern(user=";
  text += p.user_id;
  text += ", cluster=";
  text += p.topic_cluster;
  text += ", turns=";
  text += std::to_string(p.learned_from_turns);
  text += ", conf=";
  text += two_decimals(p.confidence);
  text += ")";
  return new_str(text);
}

// `doc` defaults to null because only `pattern_name` carries a docstring in the table.
template <auto Fn>
constexpr Attribute pattern_attribute(const char* name, const char* doc = nullptr) {
  return Attribute{name, attribute_getter<PyCorrectionPattern::Receiver, Fn>, doc};
}

constexpr Attribute PATTERN_ATTRIBUTES[] = {
    pattern_attribute<user_id>("user_id"),
    pattern_attribute<topic_cluster>("topic_cluster"),
    pattern_attribute<pattern_name>(
        "pattern_name",
        "Opaque pattern identifier (currently `corrections_on_{cluster}`). Apps\n"
        "read `example_corrections` for the raw correction texts to inject into\n"
        "the next LLM prompt."),
    pattern_attribute<learned_from_turns>("learned_from_turns"),
    pattern_attribute<confidence>("confidence"),
    pattern_attribute<example_corrections>("example_corrections"),
};

constexpr const char* PATTERN_DOC =
    "A learned procedural rule extracted from repeated `user_correction`\n"
    "events on the same topic cluster.\n"
    "\n"
    "Frozen / read-only from Python; the fields are set by the regulator when\n"
    "a pattern emerges.";

}  // namespace

// Pairs a pointer to the decision with whatever keeps it alive. `shared` must not be null, as it
// is dereferenced at once.
DecisionRef DecisionRef::of(const std::shared_ptr<const reg::Decision>& shared) {
  // Never destroyed, so that no object outliving the module's statics can
  // read a destroyed one.
  static const reg::Decision* const CONTINUE = new reg::Decision(reg::Continue{});
  // A `continue` carries no fields that a getter here reads, so one static value can stand for
  // them all. It needs no owner, hence the null second member, and the core's decision is not kept
  // alive for it.
  if (std::holds_alternative<reg::Continue>(*shared)) return DecisionRef{CONTINUE, nullptr};
  // The second member keeps the decision alive for as long as the Python object exists. With the
  // raw pointer alone, the object would dangle once the regulator let go of that decision.
  return DecisionRef{shared.get(), shared};
}

// kind_repr is given reg::Decision explicitly because the class holds a DecisionRef, while its
// receiver delivers the decision behind it.
ClassBody DecisionClass::body() {
  return ClassBody{DECISION_DOC, DECISION_METHODS, DECISION_ATTRIBUTES,
                   repr_slot<DecisionReceiver, kind_repr<DecisionClass, reg::Decision>>};
}

// The class has no methods, hence the empty second member. kind_repr's default type fits here, as
// the class holds the reason directly.
ClassBody CircuitBreakReasonClass::body() {
  return ClassBody{REASON_DOC,
                   {},
                   REASON_ATTRIBUTES,
                   repr_slot<PyCircuitBreakReason::Receiver, kind_repr<CircuitBreakReasonClass>>};
}

// A pattern has no `kind`, so it brings its own repr in place of the shared kind_repr.
ClassBody CorrectionPatternClass::body() {
  return ClassBody{
      PATTERN_DOC, {}, PATTERN_ATTRIBUTES, repr_slot<PyCorrectionPattern::Receiver, pattern_repr>};
}

}  // namespace kest::python
