"""The Regulator class: every member, and a whole agent loop end to end."""

import json
import math
import re
import time

import pytest
from support import correct, feed, turn, with_pattern

from kest import LLMEvent, Regulator

METRIC_KEYS = {
    "kest.confidence",
    "kest.logprob_coverage",
    "kest.total_tokens_out",
    "kest.cost_cap_tokens",
    "kest.tool_total_calls",
    "kest.tool_total_duration_ms",
    "kest.tool_failure_count",
    "kest.implicit_corrections_count",
}


def test_fresh_regulator(regulator):
    r = regulator
    assert repr(r) == "Regulator(user=alice, total_tokens_out=0)" == str(r)
    assert r.user_id() == "alice"
    assert r.cost_cap_tokens() == 10000
    assert r.total_tokens_out() == 0
    assert r.tool_counts_by_name() == {}
    assert r.corrections_prelude() is None
    assert r.inject_corrections("Do the thing") == "Do the thing"
    assert r.decide().kind == "continue"
    assert (r.confidence(), r.logprob_coverage()) == (0.5, 0.0)
    assert r.metrics_snapshot() == {
        "kest.confidence": 0.5,
        "kest.logprob_coverage": 0.0,
        "kest.total_tokens_out": 0.0,
        "kest.cost_cap_tokens": 10000.0,
        "kest.tool_total_calls": 0.0,
        "kest.tool_total_duration_ms": 0.0,
        "kest.tool_failure_count": 0.0,
        "kest.implicit_corrections_count": 0.0,
    }
    assert repr(Regulator.for_user("")) == "Regulator(user=, total_tokens_out=0)"


def test_result_types(regulator):
    r = feed(regulator, LLMEvent.tool_call("a"), LLMEvent.tool_result("a", False, 5))
    for value in (
        r.total_tokens_out(),
        r.cost_cap_tokens(),
        r.tool_total_calls(),
        r.tool_total_duration_ms(),
        r.tool_failure_count(),
        r.implicit_corrections_count(),
    ):
        assert type(value) is int and value >= 0
    assert type(r.confidence()) is float and type(r.logprob_coverage()) is float
    snapshot = r.metrics_snapshot()
    assert set(snapshot) == METRIC_KEYS
    assert all(type(v) is float for v in snapshot.values())
    assert r.metrics_snapshot() is not snapshot
    assert type(r.user_id()) is str and type(r.tool_counts_by_name()) is dict


# --- builders ------------------------------------------------------------------


@pytest.mark.parametrize("cap", [0, 1, 500, 4294967295])
def test_with_cost_cap(regulator, cap):
    assert regulator.with_cost_cap(cap) is regulator
    assert regulator.cost_cap_tokens() == cap
    assert regulator.metrics_snapshot()["kest.cost_cap_tokens"] == float(cap)


@pytest.mark.parametrize(
    "cap, error",
    [
        (-1, OverflowError),
        (4294967296, OverflowError),
        (2**80, OverflowError),
        (2.0, TypeError),
        ("5", TypeError),
        (None, TypeError),
    ],
)
def test_with_cost_cap_refusals_leave_the_cap(regulator, cap, error):
    regulator.with_cost_cap(77)
    with pytest.raises(error) as info:
        regulator.with_cost_cap(cap)
    if error is TypeError:
        assert str(info.value).startswith("argument 'cap_tokens': ")
    assert regulator.cost_cap_tokens() == 77


@pytest.mark.parametrize("window", [30.0, 30, 0.5, 5e-324, 1e-9, 1e15, 2.0**64 - 2**12])
def test_window_accepted(regulator, window):
    assert regulator.with_implicit_correction_window_secs(window) is regulator


WINDOW_REFUSALS = [
    (0.0, "0"),
    (-0.0, "-0"),
    (-1.0, "-1"),
    (-1.5, "-1.5"),
    (-0.25, "-0.25"),
    (-1e-07, "-0.0000001"),
    (math.nan, "NaN"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (-5, "-5"),
    (-1e20, "-100000000000000000000"),
    # Shortest round-trip digits, not the exact binary expansion.
    (2.0**64, "18446744073709552000"),
    (-1e23, "-1" + "0" * 23),
    (1e300, "1" + "0" * 300),
]


@pytest.mark.parametrize("window, shown", WINDOW_REFUSALS, ids=[s[:12] for _, s in WINDOW_REFUSALS])
def test_window_refused(regulator, window, shown):
    with pytest.raises(ValueError) as info:
        regulator.with_implicit_correction_window_secs(window)
    assert str(info.value) == f"window_secs must be a positive finite number, got {shown}"


def test_window_type_error(regulator):
    with pytest.raises(TypeError) as info:
        regulator.with_implicit_correction_window_secs("30")
    assert str(info.value) == "argument 'window_secs': must be real number, not str"


def retry(r):
    """A response, then at once a new message on the same topic."""
    turn(r, "deploy server", "done")
    r.on_event(LLMEvent.turn_start("Deploy the server!"))


def test_implicit_corrections_need_a_window(regulator):
    retry(regulator)
    assert regulator.implicit_corrections_count() == 0
    regulator.with_implicit_correction_window_secs(60.0)
    # The response before the window was set does not count.
    regulator.on_event(LLMEvent.turn_start("deploy server again"))
    assert regulator.implicit_corrections_count() == 0
    retry(regulator)
    assert regulator.implicit_corrections_count() == 1
    assert regulator.metrics_snapshot()["kest.implicit_corrections_count"] == 1.0


@pytest.mark.parametrize("bad", [0.0, math.nan, 2.0**64, 1e308])
def test_refused_window_keeps_the_earlier_one(regulator, bad):
    regulator.with_implicit_correction_window_secs(60.0).with_cost_cap(123)
    with pytest.raises(ValueError):
        regulator.with_implicit_correction_window_secs(bad)
    retry(regulator)
    assert regulator.implicit_corrections_count() == 1
    assert regulator.cost_cap_tokens() == 123


def test_window_expires():
    r = Regulator.for_user("a").with_implicit_correction_window_secs(1e-6)
    turn(r, "deploy server", "done")
    time.sleep(0.01)
    r.on_event(LLMEvent.turn_start("Deploy the server!"))
    assert r.implicit_corrections_count() == 0


# --- on_event, decide, accessors ---------------------------------------------


def test_on_event(regulator):
    with pytest.raises(TypeError) as info:
        regulator.on_event("turn_start")
    assert str(info.value) == "argument 'event': 'str' object cannot be converted to 'LLMEvent'"
    with pytest.raises(TypeError, match="'Decision' object cannot be converted to 'LLMEvent'"):
        regulator.on_event(regulator.decide())
    event = LLMEvent.cost(1, 2, 3)
    assert regulator.on_event(event) is None
    assert regulator.on_event(event) is None
    assert regulator.total_tokens_out() == 4
    assert repr(regulator) == "Regulator(user=alice, total_tokens_out=4)"


def test_decide_is_fresh_each_time(regulator):
    a, b = regulator.decide(), regulator.decide()
    assert a is not b and a.kind == b.kind


def test_tool_statistics_are_per_turn(regulator):
    r = regulator
    feed(r, *[LLMEvent.tool_call("search") for _ in range(5)], LLMEvent.tool_call("fetch"))
    for success, ms in ((False, 10), (True, 20), (False, 30)):
        r.on_event(LLMEvent.tool_result("search", success, ms))
    assert r.tool_total_calls() == 6
    assert r.tool_counts_by_name() == {"search": 5, "fetch": 1}
    assert (r.tool_failure_count(), r.tool_total_duration_ms()) == (2, 60)
    m = r.metrics_snapshot()
    assert (
        m["kest.tool_total_calls"],
        m["kest.tool_total_duration_ms"],
        m["kest.tool_failure_count"],
    ) == (6.0, 60.0, 2.0)
    r.on_event(LLMEvent.turn_start("next"))
    assert (
        r.tool_total_calls(),
        r.tool_counts_by_name(),
        r.tool_failure_count(),
        r.tool_total_duration_ms(),
    ) == (0, {}, 0, 0)


def test_token_total_saturates(regulator):
    feed(regulator, LLMEvent.cost(0, 4294967295, 0), LLMEvent.cost(0, 5, 0))
    assert regulator.total_tokens_out() == 4294967295


def test_tool_duration_total_saturates(regulator):
    # Two durations of 2**63 ms used to add up to 0.
    feed(regulator, *[LLMEvent.tool_result("t", True, 2**63) for _ in range(2)])
    assert regulator.tool_total_duration_ms() == 2**64 - 1
    assert regulator.metrics_snapshot()["kest.tool_total_duration_ms"] == float(2**64 - 1)
    regulator.on_event(LLMEvent.tool_result("t", True, 7))
    assert regulator.tool_total_duration_ms() == 2**64 - 1


@pytest.mark.parametrize(
    "logprobs, response, confidence, coverage",
    [
        ([-0.1] * 10, None, 1.0, 1.0),
        ([-4.0, -4.0], None, 0.5, 1.0),
        ([-10.0], None, 0.0, 1.0),
        ([0.0, 0.0, 0.0, 0.0, -2.0], None, 0.5 + 2 / 6, 0.2),
        ([0.0], "short", 0.4, 0.0),
        ([], "is it?", 0.2, 0.0),
        ([], "x" * 99 + "?", 0.7, 0.0),
        ([], "", 0.5, 0.0),
    ],
)
def test_confidence_and_coverage(regulator, logprobs, response, confidence, coverage):
    regulator.on_event(LLMEvent.turn_start("q"))
    for i, lp in enumerate(logprobs):
        regulator.on_event(LLMEvent.token(f"t{i}", lp, i))
    if response is not None:
        regulator.on_event(LLMEvent.turn_complete(response))
    assert regulator.confidence() == pytest.approx(confidence)
    assert regulator.logprob_coverage() == pytest.approx(coverage)


# --- corrections ----------------------------------------------------------------

PRELUDE = (
    "User has previously corrected responses on this topic with:\n"
    "- correction 3\n- correction 2\n- correction 1"
)


def test_corrections_prelude_and_injection():
    r = with_pattern()
    assert r.corrections_prelude() == PRELUDE
    assert r.inject_corrections("Deploy it") == PRELUDE + "\n\nCurrent request: Deploy it"
    # A circuit break hides the prelude until it clears.
    feed(r, *[LLMEvent.tool_call("search") for _ in range(5)])
    assert r.corrections_prelude() is None
    assert r.inject_corrections("Deploy it") == "Deploy it"
    r.on_event(LLMEvent.turn_start("deploy server"))
    assert r.corrections_prelude() == PRELUDE


def test_corrections_need_a_cluster_and_corrects_last(regulator):
    correct(regulator, "a", "b", "c")  # before any turn: no cluster
    regulator.on_event(LLMEvent.turn_start("deploy server"))
    for text in "abc":
        regulator.on_event(LLMEvent.user_correction(text, False))
    assert regulator.decide().kind == "continue"


# --- snapshots -----------------------------------------------------------------


@pytest.mark.parametrize("text", ["{", "", "[", '{"user_id": 1}', "null", "{} x"])
def test_from_json_refuses_malformed_text(text):
    with pytest.raises(ValueError) as info:
        Regulator.from_json(text)
    assert str(info.value).startswith("JSON parse failed: ")
    assert re.search(r" at line \d+ column \d+$", str(info.value))


def test_export_then_restore():
    r = with_pattern().with_cost_cap(5).with_implicit_correction_window_secs(30.0)
    retry(r)
    assert r.implicit_corrections_count() == 1
    text = r.export_json()
    assert type(text) is str
    restored = Regulator.from_json(text)
    assert type(restored) is Regulator and restored is not r
    assert restored.user_id() == "alice"
    assert restored.cost_cap_tokens() == 10000
    assert restored.implicit_corrections_count() == 0
    # Map order in the text is unspecified: compare the documents.
    again = Regulator.from_json(restored.export_json())
    assert json.loads(again.export_json()) == json.loads(restored.export_json())
    assert json.loads(restored.export_json())["correction_patterns"].keys() == {"deploy+server"}
    restored.on_event(LLMEvent.turn_start("deploy server"))
    assert restored.decide().kind == "procedural_warning"


# --- a whole agent loop ---------------------------------------------------------


def stream(r, text, logprob):
    for i, word in enumerate(text.split()):
        r.on_event(LLMEvent.token(word, logprob, i))


def test_agent_loop_end_to_end():
    r = Regulator.for_user("alice").with_cost_cap(3000)
    task = "Deploy the billing server to production"

    # Turn 1: a good, confident, on-topic answer.
    r.on_event(LLMEvent.turn_start(task))
    answer = "Deploy the billing server: build, push, roll out to production."
    stream(r, answer, -0.2)
    r.on_event(LLMEvent.turn_complete(answer))
    r.on_event(LLMEvent.cost(120, 400, 900, provider="test"))
    r.on_event(LLMEvent.quality_feedback(0.9))
    d = r.decide()
    assert d.is_continue()
    assert r.confidence() == 1.0 and r.logprob_coverage() == 1.0
    assert r.total_tokens_out() == 400

    # Turn 2: the answer wanders off the task.
    r.on_event(LLMEvent.turn_start(task))
    r.on_event(LLMEvent.turn_complete("Kubernetes helm charts, terraform modules."))
    r.on_event(LLMEvent.cost(120, 300, 800))
    d = r.decide()
    assert d.is_scope_drift() and d.drift_score == 1.0
    assert d.task_tokens == ["billing", "deploy", "production", "server"]
    assert d.drift_tokens == ["charts", "helm", "kubernetes", "modules", "terraform"]
    assert r.confidence() == 0.7  # no logprobs: the long plain response's structural score
    assert r.logprob_coverage() == 0.0
    r.on_event(LLMEvent.quality_feedback(0.8))

    # Turn 3: the user corrects three times; the rule surfaces.
    r.on_event(LLMEvent.turn_start(task))
    for text in ("Use the blue-green script", "Never skip the smoke test", "Tag the release"):
        r.on_event(LLMEvent.user_correction(text, True))
    d = r.decide()
    assert d.is_procedural_warning()
    [pattern] = d.patterns
    assert pattern.topic_cluster == "billing+deploy"
    assert pattern.example_corrections[0] == "Tag the release"
    prompt = r.inject_corrections("Deploy again")
    assert prompt.startswith("User has previously corrected responses on this topic with:\n")
    assert prompt.endswith("\n\nCurrent request: Deploy again")
    assert "- Never skip the smoke test" in prompt

    # Turn 4: the agent calls the same tool again and again.
    r.on_event(LLMEvent.turn_start(task))
    for _ in range(5):
        r.on_event(LLMEvent.tool_call("kubectl", args_json='{"cmd": "rollout status"}'))
        r.on_event(LLMEvent.tool_result("kubectl", False, 250, error_summary="timeout"))
    d = r.decide()
    assert d.is_circuit_break() and d.reason.kind == "repeated_tool_call_loop"
    assert (d.reason.tool_name, d.reason.consecutive_count) == ("kubectl", 5)
    assert r.tool_counts_by_name() == {"kubectl": 5}
    assert (r.tool_failure_count(), r.tool_total_duration_ms()) == (5, 1250)
    assert r.corrections_prelude() is None

    # Turn 5: quality falls three times in a row.
    r.on_event(LLMEvent.turn_start(task))
    for q in (0.5, 0.4, 0.3):
        r.on_event(LLMEvent.turn_complete("Retrying the billing server deploy."))
        r.on_event(LLMEvent.quality_feedback(q))
    d = r.decide()
    assert d.reason.kind == "quality_decline_no_recovery"
    assert d.reason.turns == 3 and d.reason.mean_delta == pytest.approx(0.2)

    # Turn 6: the spend passes the cap while quality is poor.
    r.on_event(LLMEvent.cost(120, 2500, 1000))
    d = r.decide()
    assert d.reason.kind == "cost_cap_reached"
    assert (d.reason.tokens_spent, d.reason.tokens_cap) == (3200, 3000)
    assert d.reason.mean_quality_last_n == pytest.approx(0.4)

    # Recovery: good grades clear the breaks; the learned rule remains.
    for _ in range(3):
        r.on_event(LLMEvent.quality_feedback(0.95))
    assert r.decide().is_procedural_warning()
    metrics = r.metrics_snapshot()
    assert metrics["kest.total_tokens_out"] == 3200.0
    assert metrics["kest.cost_cap_tokens"] == 3000.0
    assert metrics["kest.tool_total_calls"] == 0.0
    assert repr(r) == "Regulator(user=alice, total_tokens_out=3200)"
