"""LLMEvent: the eight factories, `kind`, the repr and the span factory."""

import json
import math
import re

import pytest
from support import EVENTS

from kest import LLMEvent, Regulator


@pytest.mark.parametrize("kind", EVENTS)
def test_each_factory_makes_its_kind(kind):
    event = EVENTS[kind]()
    assert type(event) is LLMEvent
    assert event.kind == kind
    assert repr(event) == f"LLMEvent.{kind}" == str(event)


def test_factories_are_static_methods():
    event = LLMEvent.turn_start("x")
    assert event.token("t", 0.0, 0).kind == "token"
    assert type(LLMEvent.__dict__["cost"]) is staticmethod


@pytest.mark.parametrize(
    "make",
    [
        lambda: LLMEvent.token("", 0.0, 0),
        lambda: LLMEvent.token("t", math.nan, 2**64 - 1),
        lambda: LLMEvent.token("t", 3.5, 1),
        lambda: LLMEvent.quality_feedback(1.5),
        lambda: LLMEvent.quality_feedback(-7, fragment_spans=None),
        lambda: LLMEvent.cost(0, 0, 0, None),
        lambda: LLMEvent.cost(tokens_in=1, tokens_out=2, wallclock_ms=3),
        lambda: LLMEvent.tool_call("search", args_json="{not json"),
        lambda: LLMEvent.tool_call("search", None),
        lambda: LLMEvent.tool_result("t", False, 0),
        lambda: LLMEvent.tool_result("t", True, 5, error_summary="timeout"),
        lambda: LLMEvent.user_correction("", False),
        lambda: LLMEvent.turn_start(""),
    ],
)
def test_no_value_is_validated_beyond_conversion(make):
    assert type(make()) is LLMEvent


def test_an_event_is_a_value_fed_by_copy():
    r1, r2 = Regulator.for_user("a"), Regulator.for_user("b")
    cost = LLMEvent.cost(1, 700, 3)
    for r in (r1, r2, r1):
        r.on_event(cost)
    assert (r1.total_tokens_out(), r2.total_tokens_out()) == (1400, 700)
    assert cost.kind == "cost"


def test_optional_none_equals_omitted():
    # The provider is carried but never read; both forms are accepted and
    # account the same.
    a, b = Regulator.for_user("a"), Regulator.for_user("b")
    a.on_event(LLMEvent.cost(1, 2, 3))
    b.on_event(LLMEvent.cost(1, 2, 3, provider=None))
    assert a.metrics_snapshot() == b.metrics_snapshot()


# --- from_otel_span_json -------------------------------------------------------

DOC_SPAN = {
    "attributes": {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},
    "events": [
        {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
        {"name": "gen_ai.assistant.message", "attributes": {"content": "async def fetch_user..."}},
    ],
    "start_time_unix_nano": 1700000000000000000,
    "end_time_unix_nano": 1700000000500000000,
}


@pytest.mark.parametrize("text", ["{", "[1, 2", "nope", "", '{"a": 1} x', "{} {}"])
def test_malformed_span_json(text):
    with pytest.raises(ValueError) as info:
        LLMEvent.from_otel_span_json(text)
    assert str(info.value).startswith("OTel span JSON parse failed: ")
    assert re.search(r" at line \d+ column \d+$", str(info.value))


@pytest.mark.parametrize("text", ["{}", "[]", "[1, 2]", "42", "null", '"s"', ' {"x": 1} \n'])
def test_span_without_signals_gives_no_events(text):
    assert LLMEvent.from_otel_span_json(text) == []


def test_documentation_example_span():
    text = json.dumps(DOC_SPAN)
    first, second = LLMEvent.from_otel_span_json(text), LLMEvent.from_otel_span_json(text)
    assert [e.kind for e in first] == ["turn_start", "turn_complete", "cost"]
    assert first is not second
    assert all(a is not b and a.kind == b.kind for a, b in zip(first, second))


def test_span_and_factories_agree():
    from_span = Regulator.for_user("a")
    for event in LLMEvent.from_otel_span_json(json.dumps(DOC_SPAN)):
        from_span.on_event(event)
    by_hand = Regulator.for_user("a")
    for event in (
        LLMEvent.turn_start("Refactor fetch_user"),
        LLMEvent.turn_complete("async def fetch_user..."),
        LLMEvent.cost(25, 800, 500),
    ):
        by_hand.on_event(event)
    assert from_span.metrics_snapshot() == by_hand.metrics_snapshot()
    assert from_span.decide().kind == by_hand.decide().kind
