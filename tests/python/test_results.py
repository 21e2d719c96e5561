"""Decision, CircuitBreakReason and CorrectionPattern as Python sees them."""

import pytest
from support import correct, feed, turn, with_pattern

import kest
from kest import LLMEvent, Regulator

COST_CAP_SUGGESTION = (
    "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task."
)
DECLINE_SUGGESTION = (
    "Response quality is declining without recovery. Consider redirecting or simplifying the task."
)
TOOL_LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the "
    "loop: re-prompt with a different approach, escalate to the user, or "
    "mark the task unresolved."
)


def continue_decision():
    return Regulator.for_user("alice").decide()


def cost_cap_decision():
    r = Regulator.for_user("alice")
    r.on_event(LLMEvent.cost(0, 12000, 0))
    for q in (0.2, 0.3, 0.4):
        r.on_event(LLMEvent.quality_feedback(q))
    return r.decide()


def decline_decision():
    r = Regulator.for_user("alice")
    for q in (0.5, 0.4, 0.3):
        r.on_event(LLMEvent.quality_feedback(q))
    return r.decide()


def tool_loop_decision():
    r = Regulator.for_user("alice")
    feed(r, LLMEvent.tool_call("a"), *[LLMEvent.tool_call("b") for _ in range(5)])
    return r.decide()


def drift_decision():
    return turn(
        Regulator.for_user("alice"), "deploy server", "kubernetes manifest yaml server"
    ).decide()


def procedural_decision():
    return with_pattern().decide()


DECISION_ATTRIBUTES = [
    "drift_score",
    "drift_tokens",
    "task_tokens",
    "reason",
    "suggestion",
    "patterns",
]
REASON_ATTRIBUTES = [
    "tokens_spent",
    "tokens_cap",
    "mean_quality_last_n",
    "turns",
    "mean_delta",
    "cluster",
    "failure_count",
    "tool_name",
    "consecutive_count",
]
PREDICATES = {
    "continue": "is_continue",
    "scope_drift_warn": "is_scope_drift",
    "circuit_break": "is_circuit_break",
    "procedural_warning": "is_procedural_warning",
    "low_confidence_spans": "is_low_confidence",
}

SCENARIOS = {
    "continue": (continue_decision, "continue", set()),
    "cost_cap": (cost_cap_decision, "circuit_break", {"reason", "suggestion"}),
    "decline": (decline_decision, "circuit_break", {"reason", "suggestion"}),
    "tool_loop": (tool_loop_decision, "circuit_break", {"reason", "suggestion"}),
    "drift": (drift_decision, "scope_drift_warn", {"drift_score", "drift_tokens", "task_tokens"}),
    "procedural": (procedural_decision, "procedural_warning", {"patterns"}),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_decision_surface(scenario):
    make, kind, present = SCENARIOS[scenario]
    d = make()
    assert type(d) is kest.Decision
    assert d.kind == kind
    assert repr(d) == f"Decision.{kind}" == str(d)
    for k, predicate in PREDICATES.items():
        assert getattr(d, predicate)() is (k == kind)
    for name in DECISION_ATTRIBUTES:
        assert (getattr(d, name) is not None) == (name in present), name
    with pytest.raises(AttributeError):
        d.spans
    assert callable(d.is_continue) and not isinstance(d.is_continue, bool)
    with pytest.raises(TypeError):
        d.kind()
    with pytest.raises(AttributeError):
        d.kind = "continue"


REASONS = {
    "cost_cap": (
        "cost_cap_reached",
        COST_CAP_SUGGESTION,
        {"tokens_spent": 12000, "tokens_cap": 10000, "mean_quality_last_n": 0.3},
    ),
    "decline": ("quality_decline_no_recovery", DECLINE_SUGGESTION, {"turns": 3, "mean_delta": 0.2}),
    "tool_loop": (
        "repeated_tool_call_loop",
        TOOL_LOOP_SUGGESTION,
        {"tool_name": "b", "consecutive_count": 5},
    ),
}


@pytest.mark.parametrize("scenario", REASONS)
def test_circuit_break_reasons(scenario):
    kind, suggestion, fields = REASONS[scenario]
    d = SCENARIOS[scenario][0]()
    assert d.suggestion == suggestion
    reason = d.reason
    assert type(reason) is kest.CircuitBreakReason
    assert reason.kind == kind
    assert repr(reason) == f"CircuitBreakReason.{kind}" == str(reason)
    for name in REASON_ATTRIBUTES:
        value = getattr(reason, name)
        if name in fields:
            assert value == pytest.approx(fields[name])
            assert type(value) is type(fields[name])
        else:
            assert value is None, name
    with pytest.raises(AttributeError):
        reason.tokens_spent = 1


def test_scope_drift_values():
    d = drift_decision()
    assert type(d.drift_score) is float and d.drift_score == pytest.approx(0.75)
    assert d.drift_tokens == ["kubernetes", "manifest", "yaml"]
    assert d.task_tokens == ["deploy", "server"]


def test_reads_build_new_objects():
    d = drift_decision()
    first = d.drift_tokens
    assert first is not d.drift_tokens and first == d.drift_tokens
    first.append("changed")
    assert d.drift_tokens == ["kubernetes", "manifest", "yaml"]

    b = cost_cap_decision()
    assert b.reason is not b.reason
    assert b.reason.kind == b.reason.kind

    p = procedural_decision()
    a, c = p.patterns, p.patterns
    assert a is not c and a[0] is not c[0]
    examples = a[0].example_corrections
    examples.clear()
    assert p.patterns[0].example_corrections == ["correction 3", "correction 2", "correction 1"]


def test_a_decision_is_a_snapshot():
    r = Regulator.for_user("alice")
    before = r.decide()
    feed(r, *[LLMEvent.tool_call("same") for _ in range(5)])
    after = r.decide()
    assert (before.kind, after.kind) == ("continue", "circuit_break")
    assert before.is_continue()
    assert r.decide() is not after


def test_correction_pattern_surface():
    pattern = procedural_decision().patterns[0]
    assert type(pattern) is kest.CorrectionPattern
    assert pattern.user_id == "alice"
    assert pattern.topic_cluster == "deploy+server"
    assert pattern.pattern_name == "corrections_on_deploy+server"
    assert pattern.learned_from_turns == 3 and type(pattern.learned_from_turns) is int
    assert pattern.confidence == pytest.approx(0.15)
    assert pattern.example_corrections == ["correction 3", "correction 2", "correction 1"]
    assert (
        repr(pattern) == "CorrectionPattern(user=alice, cluster=deploy+server, turns=3, conf=0.15)"
    )


@pytest.mark.parametrize("count", range(3, 26))
def test_pattern_repr_rounds_like_python(count):
    pattern = with_pattern(corrections=count).decide().patterns[0]
    stored = min(count, 20)
    assert pattern.learned_from_turns == stored
    assert pattern.confidence == stored / 20
    assert repr(pattern).endswith(f", turns={stored}, conf={format(stored / 20, '.2f')})")
    assert pattern.example_corrections == [f"correction {i}" for i in (count, count - 1, count - 2)]


def test_pattern_repr_inserts_texts_verbatim():
    r = Regulator.for_user('o\'neil "q"')
    turn(r, "Café résumé")
    correct(r, "a", "b", "c")
    assert repr(r.decide().patterns[0]) == (
        'CorrectionPattern(user=o\'neil "q", cluster=café+résumé, turns=3, conf=0.15)'
    )
