"""Properties over random event streams, checked against what Python can
compute from the stream itself: the counters, the per-turn tool values, the
three circuit breakers of `decide`, the snapshot round trip, and the
exceptions the factories may raise.

Example counts come from the Hypothesis profile (conftest.py): small and
derandomized by default, so that a test run is quick and repeatable."""

import json
import math
from collections import Counter

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kest import LLMEvent, Regulator

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
QUALITY_WINDOW = 20
COST_CAP_SUGGESTION = (
    "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task."
)
DECLINE_SUGGESTION = (
    "Response quality is declining without recovery. Consider redirecting or simplifying the task."
)

# Messages over a few words, so that clusters repeat and corrections pile up
# on one; and any text at all (valid UTF-8: a str without lone surrogates).
PHRASES = [
    "deploy the server",
    "fix the database migration",
    "search fetch",
    "thanks",
    "",
    "DEPLOY THE SERVER NOW",
    "1. step one\n2. step two",
    "why does the login page fail?",
]
texts = st.one_of(
    st.sampled_from(PHRASES), st.text(st.characters(blacklist_categories=("Cs",)), max_size=30)
)
tool_names = st.sampled_from(["search", "fetch", "Search", "", "s\u00e9arch"])


def boundary_ints(top):
    return st.one_of(st.sampled_from([0, 1, top // 2 + 1, top - 1, top]), st.integers(0, top))


qualities = st.one_of(
    st.floats(0, 1),
    st.sampled_from([0.2, 0.3, 0.4, 0.5, 0.6, 0.9, -0.2, 1.7]),
    st.floats(allow_nan=True, allow_infinity=True),
)


class Model:
    """The regulator's counters as the stream defines them."""

    def __init__(self, cap=10000):
        self.tokens_out = 0
        self.cap = cap
        self.quality = []
        self.calls = []
        self.failures = 0
        self.duration = 0

    def apply(self, kind, fields):
        if kind == "turn_start":
            self.calls, self.failures, self.duration = [], 0, 0
        elif kind == "cost":
            self.tokens_out = min(self.tokens_out + fields["tokens_out"], U32_MAX)
        elif kind == "quality_feedback" and math.isfinite(fields["quality"]):
            self.quality = (self.quality + [min(max(fields["quality"], 0.0), 1.0)])[
                -QUALITY_WINDOW:
            ]
        elif kind == "tool_call":
            self.calls.append(fields["tool_name"])
        elif kind == "tool_result":
            self.failures += not fields["success"]
            self.duration = min(self.duration + fields["duration_ms"], U64_MAX)  # saturates

    def circuit_break(self):
        """(reason kind, fields) of the first breaker that fires, or None."""
        mean = None
        if len(self.quality) >= 3:
            first, middle, last = self.quality[-3:]
            mean = (0.0 + first + middle + last) / 3  # the regulator's order of additions
        m = 1.0 if mean is None else mean
        if self.tokens_out >= self.cap and m < 0.5:
            return "cost_cap_reached", {
                "tokens_spent": self.tokens_out,
                "tokens_cap": self.cap,
                "mean_quality_last_n": m,
            }
        if mean is not None:
            drop = self.quality[-3] - self.quality[-1]
            if drop >= 0.15 and mean < 0.5:
                return "quality_decline_no_recovery", {"turns": 3, "mean_delta": drop}
        if len(self.calls) >= 5:
            last = self.calls[-1]
            run = 0
            for name in reversed(self.calls):
                if name != last:
                    break
                run += 1
            if run >= 5:
                return "repeated_tool_call_loop", {"tool_name": last, "consecutive_count": run}
        return None


# The fields each event was built with, for the model (events are opaque).
@st.composite
def streams(draw, max_size=40):
    out = []
    for _ in range(draw(st.integers(0, max_size))):
        kind = draw(
            st.sampled_from(
                [
                    "turn_start",
                    "token",
                    "turn_complete",
                    "cost",
                    "user_correction",
                    "quality_feedback",
                    "tool_call",
                    "tool_result",
                ]
            )
        )
        if kind == "turn_start":
            f = {"user_message": draw(texts)}
            e = LLMEvent.turn_start(**f)
        elif kind == "token":
            e = LLMEvent.token(
                draw(texts), draw(st.floats(allow_nan=True)), draw(boundary_ints(U64_MAX))
            )
            f = {}
        elif kind == "turn_complete":
            e, f = LLMEvent.turn_complete(draw(texts)), {}
        elif kind == "cost":
            f = {
                "tokens_in": draw(boundary_ints(U32_MAX)),
                "tokens_out": draw(boundary_ints(U32_MAX)),
                "wallclock_ms": draw(boundary_ints(U32_MAX)),
            }
            e = LLMEvent.cost(**f)
        elif kind == "user_correction":
            e, f = LLMEvent.user_correction(draw(texts), draw(st.booleans())), {}
        elif kind == "quality_feedback":
            f = {"quality": draw(qualities)}
            e = LLMEvent.quality_feedback(**f)
        elif kind == "tool_call":
            f = {"tool_name": draw(tool_names)}
            e = LLMEvent.tool_call(f["tool_name"], draw(st.none() | texts))
        else:
            f = {
                "tool_name": draw(tool_names),
                "success": draw(st.booleans()),
                "duration_ms": draw(boundary_ints(U64_MAX)),
            }
            e = LLMEvent.tool_result(**f)
        out.append((kind, f, e))
    return out


# --- counters -------------------------------------------------------------------


@given(streams())
def test_counters_follow_the_stream(stream):
    r = Regulator.for_user("p")
    model = Model()
    previous_tokens = 0
    for kind, fields, event in stream:
        r.on_event(event)
        model.apply(kind, fields)
        tokens = r.total_tokens_out()
        # Cumulative: never decreases, saturates at the 32-bit maximum.
        assert previous_tokens <= tokens == model.tokens_out <= U32_MAX
        previous_tokens = tokens
        # Per turn: everything since the last turn_start.
        assert r.tool_total_calls() == len(model.calls)
        assert r.tool_counts_by_name() == Counter(model.calls)
        assert r.tool_failure_count() == model.failures
        assert r.tool_total_duration_ms() == model.duration
        assert r.implicit_corrections_count() == 0  # no window set
        metrics = r.metrics_snapshot()
        assert metrics["kest.total_tokens_out"] == float(model.tokens_out)
        assert metrics["kest.tool_total_calls"] == float(len(model.calls))
        assert metrics["kest.tool_failure_count"] == float(model.failures)
        assert metrics["kest.tool_total_duration_ms"] == float(model.duration)
        assert 0.0 <= r.confidence() <= 1.0 and 0.0 <= r.logprob_coverage() <= 1.0


@given(streams(max_size=20), st.floats(1e-3, 1e6))
def test_implicit_corrections_only_grow(stream, window):
    r = Regulator.for_user("p").with_implicit_correction_window_secs(window)
    seen = 0
    for kind, _, event in stream:
        r.on_event(event)
        count = r.implicit_corrections_count()
        assert count in (seen, seen + 1)
        assert count == seen or kind == "turn_start"  # only a turn start can be a retry
        seen = count


# --- decide ----------------------------------------------------------------------


@given(streams(), boundary_ints(U32_MAX) | st.sampled_from([0, 100, 10000]))
def test_decide_agrees_with_the_circuit_breakers(stream, cap):
    r = Regulator.for_user("p").with_cost_cap(cap)
    model = Model(cap)
    for kind, fields, event in stream:
        r.on_event(event)
        model.apply(kind, fields)
        d = r.decide()
        expected = model.circuit_break()
        if expected is None:
            assert d.kind != "circuit_break"
            continue
        reason_kind, values = expected
        assert d.kind == "circuit_break" and d.reason.kind == reason_kind
        for name, value in values.items():
            assert getattr(d.reason, name) == value
        if reason_kind == "cost_cap_reached":
            assert d.suggestion == COST_CAP_SUGGESTION
        elif reason_kind == "quality_decline_no_recovery":
            assert d.suggestion == DECLINE_SUGGESTION


# --- snapshot round trip ------------------------------------------------------


def success_rates(doc):
    learned = doc["learned"]
    rates = [e["success_rate"] for e in learned["response_success"].values()]
    rates += [
        e["success_rate"] for m in learned["response_strategies"].values() for e in m.values()
    ]
    return rates


@given(texts, streams())
def test_round_trip_is_idempotent_after_the_first(user, stream):
    r = Regulator.for_user(user)
    for _, _, event in stream:
        r.on_event(event)
    first = r.export_json()
    doc = json.loads(first)
    if None in success_rates(doc):
        # A rate beyond the double range is written as null, which the reader
        # refuses for a number.
        with pytest.raises(ValueError, match="^JSON parse failed: "):
            Regulator.from_json(first)
        return
    second = Regulator.from_json(first).export_json()
    third = Regulator.from_json(second).export_json()
    assert json.loads(second) == json.loads(third)
    # The first export differs only where a restore rebuilds: each cluster
    # comes back with the 3 examples written, so its pattern reports 3.
    for pattern in doc["correction_patterns"].values():
        assert len(pattern["example_corrections"]) == 3
        pattern["learned_from_turns"], pattern["confidence"] = 3, 3 / 20
    assert doc == json.loads(second)


# --- exceptions ----------------------------------------------------------------

anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True),
    st.text(),
    st.binary(max_size=4),
    st.lists(st.tuples(st.integers(), st.integers()), max_size=2),
    st.tuples(st.integers()),
    st.just(object()),
)

FACTORIES = {
    "turn_start": 1,
    "token": 3,
    "turn_complete": 1,
    "cost": 4,
    "quality_feedback": 2,
    "user_correction": 2,
    "tool_call": 2,
    "tool_result": 4,
}


@given(st.sampled_from(sorted(FACTORIES)), st.data())
def test_factories_raise_only_documented_errors(name, data):
    args = data.draw(st.lists(anything, min_size=0, max_size=FACTORIES[name] + 1))
    r = Regulator.for_user("p")
    try:
        event = getattr(LLMEvent, name)(*args)
    except (TypeError, ValueError, OverflowError):  # UnicodeEncodeError is a ValueError
        pass
    else:
        assert event.kind == name
        r.on_event(event)
    r.decide()
    Regulator.from_json(r.export_json())
