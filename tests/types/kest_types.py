"""Checked by `make test-types` (mypy --strict), never run.

What a user's type checker sees of kest through kest-stubs: kinds are
literal strings, so a misspelt kind is an error; variant fields are
optional; builders chain. Each `type: ignore` marks an error mypy must
report (under --strict an ignore that is not needed is itself an error).
"""

from typing import Literal, Optional, assert_type

from kest import CircuitBreakReason, Decision, LLMEvent, Regulator

reg = Regulator.for_user("alice").with_cost_cap(100).with_implicit_correction_window_secs(30.0)
assert_type(reg, Regulator)
reg.on_event(LLMEvent.cost(1, 2, 3, provider=None))
reg.on_event(LLMEvent.quality_feedback(0.5, [(0, 4)]))

decision = reg.decide()
assert_type(decision, Decision)
assert_type(
    decision.kind,
    Literal[
        "continue",
        "circuit_break",
        "scope_drift_warn",
        "low_confidence_spans",
        "procedural_warning",
    ],
)
assert_type(decision.reason, Optional[CircuitBreakReason])
if decision.kind == "contineu":  # type: ignore[comparison-overlap]
    pass
if decision.reason is not None and decision.reason.kind == "cost_cap":  # type: ignore[comparison-overlap]
    pass
assert_type(LLMEvent.token("t", -0.5, 0).kind == "token", bool)
assert_type(reg.corrections_prelude(), Optional[str])
assert_type(reg.metrics_snapshot(), dict[str, float])
assert_type(LLMEvent.from_otel_span_json("{}"), list[LLMEvent])

reg.on_event("turn_start")  # type: ignore[arg-type]
LLMEvent.tool_result("search", 1, 10)  # type: ignore[arg-type]  # kest refuses 1 for a bool too
