"""LLMEvent.from_otel_span_json: spans written by hand and by the real
OpenTelemetry SDK, the shapes current GenAI instrumentations emit, and
malformed or hostile JSON."""

import json
import math
import re
from types import SimpleNamespace

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from kest import LLMEvent, Regulator


# A finished ReadableSpan in the dictionary form the reader takes: its
# to_json() writes ISO-8601 times, so the dictionary is built from the
# span's own fields. Non-finite floats have no JSON form and become null.
def _json_value(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (tuple, list)):
        return [_json_value(v) for v in value]
    return value


def _attributes(attributes):
    return {key: _json_value(value) for key, value in (attributes or {}).items()}


def span_to_dict(span):
    out = {
        "name": span.name,
        "attributes": _attributes(span.attributes),
        "events": [
            {"name": e.name, "timestamp": e.timestamp, "attributes": _attributes(e.attributes)}
            for e in span.events
        ],
    }
    if span.start_time is not None:
        out["start_time_unix_nano"] = span.start_time
    if span.end_time is not None:
        out["end_time_unix_nano"] = span.end_time
    return out


def _events_from_span(span):
    return LLMEvent.from_otel_span_json(
        json.dumps(span_to_dict(span), separators=(",", ":"), allow_nan=False)
    )


otel_span_dict = SimpleNamespace(span_to_dict=span_to_dict, events_from_span=_events_from_span)

POSITION = re.compile(r" at line \d+ column \d+$")


def kinds(events):
    return [e.kind for e in events]


def parse(span):
    return LLMEvent.from_otel_span_json(json.dumps(span))


def observe(events):
    """Everything Python can see of a list of events once a regulator has
    taken them, followed by three corrections on the turn's topic."""
    r = Regulator.for_user("u")
    for e in events:
        r.on_event(e)
    before = r.decide()
    for i in range(3):
        r.on_event(LLMEvent.user_correction(f"fix {i}", True))
    after = r.decide()
    return {
        "total_tokens_out": r.total_tokens_out(),
        "tool_total_calls": r.tool_total_calls(),
        "tool_counts_by_name": r.tool_counts_by_name(),
        "tool_total_duration_ms": r.tool_total_duration_ms(),
        "tool_failure_count": r.tool_failure_count(),
        "decision": (before.kind, before.drift_tokens, before.task_tokens),
        "pattern_clusters": [p.topic_cluster for p in after.patterns or []],
        "export": json.loads(r.export_json()),
    }


@pytest.fixture
def tracer():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider.get_tracer("kest tests"), exporter
    provider.shutdown()


# --- Spans as dictionaries ---------------------------------------------------

DOC_EXAMPLE = {
    "attributes": {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},
    "events": [
        {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
        {"name": "gen_ai.assistant.message", "attributes": {"content": "async def fetch_user..."}},
    ],
    "start_time_unix_nano": 1700000000000000000,
    "end_time_unix_nano": 1700000000500000000,
}


def tool_event(**attributes):
    return {"name": "gen_ai.tool.message", "attributes": attributes}


# Each span against the events an application would build by hand for it:
# both must leave a regulator in the same observable state.
SPAN_CASES = [
    pytest.param(
        DOC_EXAMPLE,
        [
            LLMEvent.turn_start("Refactor fetch_user"),
            LLMEvent.turn_complete("async def fetch_user..."),
            LLMEvent.cost(25, 800, 500),
        ],
        id="documentation example",
    ),
    pytest.param(
        {
            "attributes": {"gen_ai.usage.output_tokens": 7, "gen_ai.system": "openai"},
            "events": [
                tool_event(
                    **{
                        "gen_ai.tool.name": "search",
                        "gen_ai.tool.arguments": {"q": "x"},
                        "gen_ai.tool.duration_ms": 30,
                        "error.type": "Timeout",
                    }
                ),
                {"name": "gen_ai.user.message", "attributes": {"content": 3}},
                {
                    "name": "gen_ai.user.message",
                    "attributes": {"content": "Deploy the café server 🎉"},
                },
                tool_event(**{"gen_ai.tool.name": "search", "gen_ai.tool.duration_ms": 10}),
                tool_event(**{"gen_ai.tool.name": "fetch", "gen_ai.tool.arguments": None}),
            ],
        },
        [
            LLMEvent.turn_start("Deploy the café server 🎉"),
            LLMEvent.cost(0, 7, 0, "openai"),
            LLMEvent.tool_call("search", '{"q":"x"}'),
            LLMEvent.tool_result("search", False, 30, "Timeout"),
            LLMEvent.tool_result("search", True, 10),
            LLMEvent.tool_call("fetch"),
        ],
        id="tools in order after the messages and cost",
    ),
    pytest.param(
        {
            "attributes": {"gen_ai.usage.input_tokens": 25.0, "gen_ai.usage.output_tokens": "800"},
            "events": [
                tool_event(
                    **{
                        "gen_ai.tool.name": "t",
                        "gen_ai.tool.duration_ms": 1.5,
                        "gen_ai.tool.arguments": "{}",
                    }
                )
            ],
        },
        [LLMEvent.tool_call("t", "{}")],
        id="counts and durations must be plain integers",
    ),
    pytest.param(
        {"attributes": {"gen_ai.usage.output_tokens": 2**40}},
        [LLMEvent.cost(0, 4294967295, 0)],
        id="token counts saturate at 32 bits",
    ),
    pytest.param(
        {"attributes": {"gen_ai.usage.output_tokens": 2**64}},
        [],
        id="a count beyond 64 bits is absent",
    ),
]


@pytest.mark.parametrize("span, expected", SPAN_CASES)
def test_span_gives_the_events_built_by_hand(span, expected):
    events = parse(span)
    assert kinds(events) == kinds(expected)
    assert observe(events) == observe(expected)


def test_documented_example_feeds_a_regulator():
    events = parse(DOC_EXAMPLE)
    assert kinds(events) == ["turn_start", "turn_complete", "cost"]
    r = Regulator.for_user("alice")
    for e in events:
        r.on_event(e)
    assert r.total_tokens_out() == 800


def test_each_call_returns_new_objects():
    text = json.dumps(DOC_EXAMPLE)
    first, second = LLMEvent.from_otel_span_json(text), LLMEvent.from_otel_span_json(text)
    assert first is not second
    assert all(a is not b and a.kind == b.kind for a, b in zip(first, second))


@pytest.mark.parametrize(
    "text", ["{}", "[]", '[{"attributes": {}}]', "42", "null", '"span"', "true", ' {"events": 5} ']
)
def test_documents_without_signals_give_no_events(text):
    assert LLMEvent.from_otel_span_json(text) == []


def test_large_span_is_read_whole():
    span = {
        "events": [
            tool_event(
                **{
                    "gen_ai.tool.name": f"tool{i % 7}",
                    "gen_ai.tool.arguments": {"i": i, "text": "x" * 100},
                    "gen_ai.tool.duration_ms": 1,
                }
            )
            for i in range(50000)
        ]
    }
    events = parse(span)
    assert len(events) == 100000
    r = Regulator.for_user("u")
    for e in events:
        r.on_event(e)
    assert r.tool_total_calls() == 50000
    assert r.tool_total_duration_ms() == 50000


# --- Spans from the OpenTelemetry SDK ---------------------------------------


def record_chat_span(tracer):
    t, exporter = tracer
    with t.start_as_current_span("chat gpt-4o") as span:
        span.set_attribute("gen_ai.system", "openai")
        span.set_attribute("gen_ai.request.model", "gpt-4o")
        span.add_event("gen_ai.user.message", {"content": "Deploy the payment server"})
        span.add_event(
            "gen_ai.tool.message",
            {
                "gen_ai.tool.name": "kubectl",
                "gen_ai.tool.arguments": json.dumps({"cmd": "apply", "file": "pay.yaml"}),
                "gen_ai.tool.duration_ms": 120,
            },
        )
        span.add_event(
            "gen_ai.tool.message",
            {
                "gen_ai.tool.name": "kubectl",
                "gen_ai.tool.arguments": json.dumps({"cmd": "rollout status"}),
                "gen_ai.tool.duration_ms": 80,
                "error.type": "DeadlineExceeded",
            },
        )
        span.add_event("gen_ai.assistant.message", {"content": "The payment server is deployed."})
        span.set_attribute("gen_ai.usage.input_tokens", 40)
        span.set_attribute("gen_ai.usage.output_tokens", 350)
    (finished,) = exporter.get_finished_spans()
    return finished


def test_sdk_span_through_the_helper(tracer):
    finished = record_chat_span(tracer)
    as_dict = otel_span_dict.span_to_dict(finished)
    assert isinstance(as_dict["start_time_unix_nano"], int)
    assert as_dict["end_time_unix_nano"] >= as_dict["start_time_unix_nano"]

    events = otel_span_dict.events_from_span(finished)
    assert kinds(events) == [
        "turn_start",
        "turn_complete",
        "cost",
        "tool_call",
        "tool_result",
        "tool_call",
        "tool_result",
    ]
    expected = [
        LLMEvent.turn_start("Deploy the payment server"),
        LLMEvent.turn_complete("The payment server is deployed."),
        LLMEvent.cost(40, 350, 0, "openai"),
        LLMEvent.tool_call("kubectl", json.dumps({"cmd": "apply", "file": "pay.yaml"})),
        LLMEvent.tool_result("kubectl", True, 120),
        LLMEvent.tool_call("kubectl", json.dumps({"cmd": "rollout status"})),
        LLMEvent.tool_result("kubectl", False, 80, "DeadlineExceeded"),
    ]
    assert observe(events) == observe(expected)
    seen = observe(events)
    assert seen["tool_counts_by_name"] == {"kubectl": 2}
    assert seen["tool_failure_count"] == 1
    assert seen["tool_total_duration_ms"] == 200
    assert seen["total_tokens_out"] == 350


def test_helper_writes_non_finite_attributes_as_null(tracer):
    # json.dumps would write NaN, which is not JSON and would make the whole
    # span unreadable.
    t, exporter = tracer
    with t.start_as_current_span("chat") as span:
        span.set_attribute("gen_ai.request.temperature", float("nan"))
        span.set_attribute("scores", [1.0, float("inf")])
        span.set_attribute("gen_ai.usage.output_tokens", 9)
        span.add_event("gen_ai.user.message", {"content": "hi", "weight": float("-inf")})
    (finished,) = exporter.get_finished_spans()
    as_dict = otel_span_dict.span_to_dict(finished)
    assert as_dict["attributes"]["gen_ai.request.temperature"] is None
    assert as_dict["attributes"]["scores"] == [1.0, None]
    assert kinds(otel_span_dict.events_from_span(finished)) == ["turn_start", "cost"]
    with pytest.raises(ValueError, match="^OTel span JSON parse failed: "):
        LLMEvent.from_otel_span_json(
            json.dumps(otel_span_dict.span_to_dict(finished) | {"attributes": {"t": float("nan")}})
        )


def test_sdk_to_json_is_read_too(tracer):
    # ReadableSpan.to_json() has ISO-8601 times, which are not integers: the
    # events are the same, only the wall-clock time of the cost is lost.
    finished = record_chat_span(tracer)
    from_sdk = LLMEvent.from_otel_span_json(finished.to_json())
    assert kinds(from_sdk) == kinds(otel_span_dict.events_from_span(finished))


# Shapes that current GenAI instrumentations emit but that the reader does
# not read: what comes out is what the recognised members give, never an
# error.
def newer_semconv_span(t):
    with t.start_as_current_span("chat gpt-4o") as span:
        span.set_attribute("gen_ai.operation.name", "chat")
        span.set_attribute("gen_ai.provider.name", "openai")
        span.set_attribute(
            "gen_ai.input.messages",
            json.dumps(
                [{"role": "user", "parts": [{"type": "text", "content": "Deploy the server"}]}]
            ),
        )
        span.set_attribute(
            "gen_ai.output.messages",
            json.dumps(
                [
                    {
                        "role": "assistant",
                        "parts": [{"type": "text", "content": "Done."}],
                        "finish_reason": "stop",
                    }
                ]
            ),
        )
        span.set_attribute("gen_ai.usage.input_tokens", 12)
        span.set_attribute("gen_ai.usage.output_tokens", 34)


def log_record_span(t):
    # Content travels in log records; the span keeps only the usage.
    with t.start_as_current_span("chat gpt-4o") as span:
        span.set_attribute("gen_ai.system", "openai")
        span.set_attribute("gen_ai.usage.input_tokens", 12)
        span.set_attribute("gen_ai.usage.output_tokens", 34)


def execute_tool_span(t):
    with t.start_as_current_span("execute_tool get_weather") as span:
        span.set_attribute("gen_ai.operation.name", "execute_tool")
        span.set_attribute("gen_ai.tool.name", "get_weather")
        span.set_attribute("gen_ai.tool.call.id", "call_1")
        span.set_attribute("gen_ai.tool.call.arguments", json.dumps({"city": "Paris"}))


def choice_event_span(t):
    # An older convention: the answer in a "gen_ai.choice" event.
    with t.start_as_current_span("chat") as span:
        span.add_event("gen_ai.user.message", {"content": "Deploy the server"})
        span.add_event(
            "gen_ai.choice",
            {"index": 0, "finish_reason": "stop", "message": json.dumps({"content": "Done."})},
        )


def message_without_content_span(t):
    # Content capture off: the message events carry no content.
    with t.start_as_current_span("chat") as span:
        span.add_event("gen_ai.user.message", {"gen_ai.system": "openai"})
        span.add_event("gen_ai.assistant.message", {"gen_ai.system": "openai"})
        span.add_event("gen_ai.tool.message", {"id": "call_1"})


@pytest.mark.parametrize(
    "record, expected_kinds",
    [
        (newer_semconv_span, ["cost"]),
        (log_record_span, ["cost"]),
        (execute_tool_span, []),
        (choice_event_span, ["turn_start"]),
        (message_without_content_span, []),
    ],
)
def test_instrumentation_shapes_not_read(tracer, record, expected_kinds):
    t, exporter = tracer
    record(t)
    (finished,) = exporter.get_finished_spans()
    assert kinds(otel_span_dict.events_from_span(finished)) == expected_kinds
    assert kinds(LLMEvent.from_otel_span_json(finished.to_json())) == expected_kinds


# --- Malformed and hostile JSON ---------------------------------------------


@pytest.mark.parametrize(
    "text, description",
    [
        ("", "unexpected end of input, expected a JSON value at line 1 column 1"),
        (
            "{",
            "unexpected end of input, expected a member name in double quotes at line 1 column 2",
        ),
        ('{"attributes": {}', None),
        ("{} x", "trailing characters after the JSON document at line 1 column 4"),
        ('{"a": 1}\n{"b": 2}', "trailing characters after the JSON document at line 2 column 1"),
        ('{"a": NaN}', None),
        ('{"a": Infinity}', None),
        ("{'a': 1}", None),
        ('{"a": "\\ud800"}', None),
        ("[" * 1_000_000, "nesting deeper than 128 levels at line 1 column 129"),
        ('{"a":' * 500_000, "nesting deeper than 128 levels at line 1 column 641"),
        ("[" * 129 + "]" * 129, "nesting deeper than 128 levels at line 1 column 129"),
    ],
    ids=lambda v: v[:20] if isinstance(v, str) else None,
)
def test_malformed_json_raises_value_error(text, description):
    with pytest.raises(ValueError) as info:
        LLMEvent.from_otel_span_json(text)
    message = str(info.value)
    assert message.startswith("OTel span JSON parse failed: ")
    assert POSITION.search(message), message
    if description is not None:
        assert message == "OTel span JSON parse failed: " + description
    # The module keeps working after a failure.
    assert kinds(parse(DOC_EXAMPLE)) == ["turn_start", "turn_complete", "cost"]


def test_deepest_allowed_nesting_is_read():
    args = "[" * 124 + "]" * 124
    text = (
        '{"events":[{"name":"gen_ai.tool.message","attributes":'
        '{"gen_ai.tool.name":"t","gen_ai.tool.arguments":' + args + "}}]}"
    )
    assert kinds(LLMEvent.from_otel_span_json(text)) == ["tool_call"]
