"""kestkit.otel's span reader: every span shape, the message placements of
current and older emitters, execute_tool spans, and the processor's
routing, log records and fault containment, on spans made by the real SDK
and on recorded fixtures."""

from __future__ import annotations

import json
import warnings
from pathlib import Path

import pytest

# kestkit.otel reads log records through opentelemetry.sdk.logs, which the
# SDK releases that still install on Python 3.9 do not have.
pytest.importorskip("opentelemetry.sdk.logs")

from opentelemetry.sdk.logs import LoggerProvider
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Status, StatusCode
from otel_support import Recorder

import kestkit._faults
from kest import LLMEvent, Regulator
from kestkit import Event, KestkitWarning, RegulatorSink, SinkWrapper
from kestkit.otel import KestSpanProcessor, SpanConversation, events_from_span

FIXTURES = Path(__file__).parent / "fixtures" / "otel"
T0 = 1_700_000_000_000_000_000
MS = 1_000_000


@pytest.fixture(autouse=True)
def fresh_warnings(monkeypatch):
    monkeypatch.setattr(kestkit._faults, "_reported", set())


@pytest.fixture
def tracing():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider, exporter
    provider.shutdown()


def record(tracing, name, attributes, *, duration_ms=500, status=None, events=()):
    provider, exporter = tracing
    exporter.clear()
    span = provider.get_tracer("test").start_span(name, start_time=T0)
    span.set_attributes(attributes)
    for event_name, event_attributes in events:
        span.add_event(event_name, event_attributes)
    if status is not None:
        span.set_status(status)
    span.end(end_time=T0 + duration_ms * MS)
    (finished,) = exporter.get_finished_spans()
    return finished


def named(events):
    return [(e.name, {k: v for k, v in e.args.items() if v is not None}) for e in events]


def messages(*items):
    return json.dumps([{"role": role, "parts": parts} for role, parts in items])


def text(content):
    return {"type": "text", "content": content}


def otlp_value(value):
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int):
        return {"intValue": str(value)}
    if isinstance(value, float):
        return {"doubleValue": value}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [otlp_value(v) for v in value]}}
    return {"stringValue": value}


def otlp_of(span):
    """The span as OTLP/JSON writes it."""
    return {
        "traceId": format(span.context.trace_id, "032x"),
        "spanId": format(span.context.span_id, "016x"),
        "name": span.name,
        "kind": 3,
        "startTimeUnixNano": str(span.start_time),
        "endTimeUnixNano": str(span.end_time),
        "attributes": [{"key": k, "value": otlp_value(v)} for k, v in span.attributes.items()],
        "events": [
            {
                "timeUnixNano": str(e.timestamp),
                "name": e.name,
                "attributes": [{"key": k, "value": otlp_value(v)} for k, v in e.attributes.items()],
            }
            for e in span.events
        ],
        "status": {"code": 2, "message": span.status.description}
        if span.status.status_code is StatusCode.ERROR
        else {},
    }


def dict_of(span):
    """The dictionary form kest's own reader takes."""
    out = {
        "name": span.name,
        "attributes": dict(span.attributes),
        "events": [{"name": e.name, "attributes": dict(e.attributes)} for e in span.events],
        "start_time_unix_nano": span.start_time,
        "end_time_unix_nano": span.end_time,
    }
    if span.status.status_code is StatusCode.ERROR:
        out["status"] = {"status_code": "ERROR", "description": span.status.description}
    return out


SHAPES = {
    "ReadableSpan": lambda s: s,
    "to_json text": lambda s: s.to_json(),
    "OTLP/JSON": otlp_of,
    "OTLP/JSON text": lambda s: json.dumps(otlp_of(s)),
    "dictionary": dict_of,
}

CHAT = {
    "gen_ai.operation.name": "chat",
    "gen_ai.provider.name": "openai",
    "gen_ai.request.model": "gpt-4o-mini",
    "gen_ai.response.model": "gpt-4o-mini-2024-07-18",
    "gen_ai.input.messages": messages(
        ("system", [text("Be brief.")]),
        ("user", [text("Deploy the billing server")]),
    ),
    "gen_ai.output.messages": messages(
        (
            "assistant",
            [
                {
                    "type": "tool_call",
                    "id": "call_1",
                    "name": "kubectl",
                    "arguments": {"file": "billing.yaml", "cmd": "apply"},
                },
                text("Deploying."),
            ],
        )
    ),
    "gen_ai.usage.input_tokens": 40,
    "gen_ai.usage.output_tokens": 12,
    "gen_ai.usage.cache_read.input_tokens": 32,
    "gen_ai.usage.reasoning.output_tokens": 4,
}

CHAT_EVENTS = [
    ("turn_start", {"user_message": "Deploy the billing server"}),
    (
        "tool_call",
        {
            "tool_name": "kubectl",
            "args_json": '{"cmd":"apply","file":"billing.yaml"}',
            "call_id": "call_1",
        },
    ),
    ("turn_complete", {"full_response": "Deploying."}),
    (
        "cost",
        {
            "tokens_in": 40,
            "tokens_out": 12,
            "wallclock_ms": 500,
            "provider": "openai",
            "model": "gpt-4o-mini-2024-07-18",
            "cached_input_tokens": 32,
            "reasoning_tokens": 4,
        },
    ),
]


# --- One span in every shape -------------------------------------------------


@pytest.mark.parametrize("shape", SHAPES)
def test_every_shape_of_a_chat_span_gives_the_same_events(tracing, shape):
    span = record(tracing, "chat gpt-4o-mini", CHAT)
    assert named(events_from_span(SHAPES[shape](span))) == CHAT_EVENTS


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    "attributes, status, expected",
    [
        (
            {"gen_ai.tool.call.arguments": '{"city": "Paris"}'},
            None,
            [
                (
                    "tool_call",
                    {
                        "tool_name": "get_weather",
                        "args_json": '{"city": "Paris"}',
                        "call_id": "call_9",
                    },
                ),
                (
                    "tool_result",
                    {
                        "tool_name": "get_weather",
                        "success": True,
                        "duration_ms": 1500,
                        "call_id": "call_9",
                    },
                ),
            ],
        ),
        (
            {"error.type": "TimeoutError"},
            Status(StatusCode.ERROR, "timed out"),
            [
                ("tool_call", {"tool_name": "get_weather", "call_id": "call_9"}),
                (
                    "tool_result",
                    {
                        "tool_name": "get_weather",
                        "success": False,
                        "duration_ms": 1500,
                        "error_summary": "TimeoutError",
                        "call_id": "call_9",
                    },
                ),
            ],
        ),
        (
            {},
            Status(StatusCode.ERROR, "upstream refused"),
            [
                ("tool_call", {"tool_name": "get_weather", "call_id": "call_9"}),
                (
                    "tool_result",
                    {
                        "tool_name": "get_weather",
                        "success": False,
                        "duration_ms": 1500,
                        "error_summary": "upstream refused",
                        "call_id": "call_9",
                    },
                ),
            ],
        ),
    ],
    ids=["ok", "error.type", "status only"],
)
def test_execute_tool_span_is_a_call_and_its_result(tracing, shape, attributes, status, expected):
    span = record(
        tracing,
        "execute_tool get_weather",
        {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.call.id": "call_9", **attributes},
        duration_ms=1500,
        status=status,
    )
    # The tool's name comes from the span name when the attribute is missing.
    assert named(events_from_span(SHAPES[shape](span))) == expected


@pytest.mark.parametrize(
    "attributes, cost",
    [
        (
            {
                "gen_ai.system": "openai",
                "gen_ai.usage.prompt_tokens": 25,
                "gen_ai.usage.completion_tokens": 800,
            },
            {"tokens_in": 25, "tokens_out": 800, "wallclock_ms": 500, "provider": "openai"},
        ),
        # Current names win over older ones; the provider over the system.
        (
            {
                "gen_ai.provider.name": "azure.ai.openai",
                "gen_ai.system": "openai",
                "gen_ai.usage.output_tokens": 7,
                "gen_ai.usage.completion_tokens": 70,
            },
            {"tokens_in": 0, "tokens_out": 7, "wallclock_ms": 500, "provider": "azure.ai.openai"},
        ),
        # A count beyond 32 bits saturates, as the module's reader does.
        (
            {"gen_ai.usage.output_tokens": 2**40},
            {"tokens_in": 0, "tokens_out": 2**32 - 1, "wallclock_ms": 500},
        ),
    ],
    ids=["older names", "current names win", "saturated"],
)
def test_usage_under_current_and_older_names(tracing, attributes, cost):
    span = record(tracing, "chat", attributes)
    for shape in SHAPES.values():
        assert named(events_from_span(shape(span))) == [("cost", cost)]
    sink = Recorder(Regulator.for_user("u"))
    for event in events_from_span(span):
        event.feed(sink)  # valid for the module's factories: no OverflowError
    assert sink.regulator.total_tokens_out() == cost["tokens_out"]


def test_a_span_read_alone_opens_a_turn_only_when_the_user_spoke_last(tracing):
    # The third call of a tool loop: the history ends with the tool's answer.
    span = record(
        tracing,
        "chat",
        {
            "gen_ai.operation.name": "chat",
            "gen_ai.input.messages": messages(
                ("user", [text("Find the retry docs")]),
                (
                    "assistant",
                    [
                        {
                            "type": "tool_call",
                            "id": "c1",
                            "name": "search",
                            "arguments": {"q": "retry"},
                        }
                    ],
                ),
                ("tool", [{"type": "tool_call_response", "id": "c1", "response": "none"}]),
                (
                    "assistant",
                    [
                        {
                            "type": "tool_call",
                            "id": "c2",
                            "name": "search",
                            "arguments": {"q": "retries"},
                        }
                    ],
                ),
                ("tool", [{"type": "tool_call_response", "id": "c2", "response": "docs/retry.md"}]),
            ),
            "gen_ai.output.messages": messages(("assistant", [text("See docs/retry.md.")])),
            "gen_ai.usage.input_tokens": 90,
            "gen_ai.usage.output_tokens": 6,
        },
    )
    assert [e.name for e in events_from_span(span)] == ["tool_result", "turn_complete", "cost"]
    assert events_from_span(span)[0].args["call_id"] == "c2"


@pytest.mark.filterwarnings("ignore::kestkit.KestkitWarning")
def test_a_model_call_without_usage_says_so(tracing):
    span = record(
        tracing,
        "chat",
        {
            "gen_ai.operation.name": "chat",
            "gen_ai.input.messages": messages(("user", [text("hi")])),
        },
    )
    assert [e.name for e in events_from_span(span)] == ["turn_start", "usage_missing"]
    failed = record(tracing, "chat", {"gen_ai.operation.name": "chat", "error.type": "APIError"})
    assert events_from_span(failed) == []


@pytest.mark.parametrize(
    "given, error",
    [
        ("{", ValueError),
        ("[" * 100_000, ValueError),
        (b"\xff", ValueError),
        (42, TypeError),
    ],
)
def test_unreadable_input_raises_and_signal_free_json_gives_nothing(given, error):
    with pytest.raises(error, match="kestkit.otel"):
        events_from_span(given)
    for empty in (
        "[]",
        "null",
        "{}",
        '{"attributes": {"http.method": "GET"}}',
        {"attributes": [{"key": "gen_ai.usage.input_tokens"}]},
    ):
        assert events_from_span(empty) == []


# --- Against the module's own reader ------------------------------------------


def observe(events):
    r = Regulator.for_user("u")
    for e in events:
        r.on_event(e)
    d = r.decide()
    return (
        r.total_tokens_out(),
        r.tool_total_calls(),
        r.tool_counts_by_name(),
        r.tool_total_duration_ms(),
        r.tool_failure_count(),
        d.kind,
        d.drift_tokens,
        d.task_tokens,
    )


def tool_message(**attributes):
    return {"name": "gen_ai.tool.message", "attributes": attributes}


MODULE_FORM = [
    {
        "attributes": {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},
        "events": [
            {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
            {
                "name": "gen_ai.assistant.message",
                "attributes": {"content": "async def fetch_user..."},
            },
        ],
        "start_time_unix_nano": 1700000000000000000,
        "end_time_unix_nano": 1700000000500000000,
    },
    {
        "attributes": {"gen_ai.usage.output_tokens": 7, "gen_ai.system": "openai"},
        "events": [
            tool_message(
                **{
                    "gen_ai.tool.name": "search",
                    "gen_ai.tool.arguments": {"q": "x"},
                    "gen_ai.tool.duration_ms": 30,
                    "error.type": "Timeout",
                }
            ),
            {"name": "gen_ai.user.message", "attributes": {"content": 3}},
            {"name": "gen_ai.user.message", "attributes": {"content": "Deploy the café server"}},
            tool_message(**{"gen_ai.tool.name": "search", "gen_ai.tool.duration_ms": 10}),
            tool_message(**{"gen_ai.tool.name": "fetch", "gen_ai.tool.arguments": None}),
            tool_message(
                **{
                    "gen_ai.tool.name": "fetch",
                    "gen_ai.tool.duration_ms": 5,
                    "error.type": None,
                    "gen_ai.tool.error": "hidden",
                }
            ),
            tool_message(
                **{
                    "gen_ai.tool.name": "fetch",
                    "gen_ai.tool.duration_ms": 5,
                    "gen_ai.tool.error": "refused",
                }
            ),
        ],
    },
    {
        "attributes": {"gen_ai.usage.input_tokens": 25.0, "gen_ai.usage.output_tokens": "800"},
        "events": [
            tool_message(
                **{
                    "gen_ai.tool.name": "t",
                    "gen_ai.tool.duration_ms": 1.5,
                    "gen_ai.tool.arguments": "{}",
                }
            )
        ],
    },
    {
        "attributes": {"gen_ai.usage.output_tokens": 2**64},
        "start_time_unix_nano": 5,
        "end_time_unix_nano": 1,
    },
    {
        "events": [
            {"name": "gen_ai.user.message"},
            {"name": "gen_ai.assistant.message", "attributes": "x"},
        ]
    },
]


@pytest.mark.parametrize("span", MODULE_FORM)
def test_the_module_form_reads_as_the_module_reads_it(span):
    """kest's reader returns opaque events; kestkit's must be the same ones,
    with their arguments readable, so the same regulator state follows."""
    ours = events_from_span(span)
    theirs = LLMEvent.from_otel_span_json(json.dumps(span))
    assert [e.name for e in ours] == [e.kind for e in theirs]
    fed = Regulator.for_user("u")
    sink = Recorder(fed)
    for e in ours:
        e.feed(sink)
    assert observe([]) != () and observe_sink(sink) == observe(theirs)


def observe_sink(sink):
    r = sink.regulator
    d = r.decide()
    return (
        r.total_tokens_out(),
        r.tool_total_calls(),
        r.tool_counts_by_name(),
        r.tool_total_duration_ms(),
        r.tool_failure_count(),
        d.kind,
        d.drift_tokens,
        d.task_tokens,
    )


def test_a_choice_event_answers_where_the_module_reads_only_the_question(tracing):
    span = record(
        tracing,
        "chat",
        {},
        events=[
            ("gen_ai.user.message", {"content": "Deploy the server"}),
            (
                "gen_ai.choice",
                {"index": 0, "finish_reason": "stop", "message": json.dumps({"content": "Done."})},
            ),
        ],
    )
    assert [e.kind for e in LLMEvent.from_otel_span_json(span.to_json())] == ["turn_start"]
    assert named(events_from_span(span)) == [
        ("turn_start", {"user_message": "Deploy the server"}),
        ("turn_complete", {"full_response": "Done."}),
    ]


# --- Older emitters, recorded -------------------------------------------------


def test_flattened_prompt_and_completion_attributes_on_recorded_spans():
    spans = json.loads((FIXTURES / "legacy_flattened_loop.json").read_text())
    first = named(events_from_span(spans[0]))
    assert first == [
        ("turn_start", {"user_message": "How do retries work?"}),
        (
            "tool_call",
            {"tool_name": "search", "args_json": '{"q": "retry 0"}', "call_id": "call_1"},
        ),
        (
            "cost",
            {
                "tokens_in": 30,
                "tokens_out": 9,
                "wallclock_ms": 350,
                "provider": "openai",
                "model": "gpt-4o",
            },
        ),
    ]
    conversation = SpanConversation()
    sink = Recorder(Regulator.for_user("u"))
    decisions = []
    for span in spans:
        for event in conversation.events(json.dumps(span)):
            event.feed(sink)
        decisions.append(sink.decide().decision.kind)
    names = [n for n, _ in sink.events]
    assert names.count("turn_start") == 1
    assert names.count("tool_call") == 6 and names.count("tool_result") == 5
    assert decisions[-1] == "circuit_break"
    assert sink.decide().stop.kind == "repeated_tool_call_loop"
    # Each result's duration: from the call that asked to the one that answered.
    assert {a.get("call_id") for n, a in sink.events if n == "tool_result"} == {
        f"call_{i}" for i in range(1, 6)
    }


def replay_log_fixture(processor, calls):
    """Each recorded call replayed through the real SDK: its records emitted
    inside its span, as the older instrumentation did."""
    provider = TracerProvider()
    provider.add_span_processor(processor)
    logs = LoggerProvider()
    logs.add_log_record_processor(processor.log_record_processor())
    tracer = provider.get_tracer("legacy")
    logger = logs.get_logger("legacy")
    from opentelemetry._logs import LogRecord
    from opentelemetry.trace import set_span_in_context

    for call in calls:
        span = tracer.start_span("chat gpt-4o-mini", attributes=call["span"])
        context = set_span_in_context(span)
        for r in call["records"]:
            logger.emit(
                LogRecord(
                    event_name=r["event_name"],
                    body=r["body"],
                    attributes={"gen_ai.system": "openai"},
                    context=context,
                )
            )
        span.end()
    return provider, logs


def test_legacy_message_log_records_on_recorded_calls():
    calls = json.loads((FIXTURES / "legacy_log_records.json").read_text())
    processor = KestSpanProcessor()
    sink = processor.attach(Recorder(Regulator.for_user("u")))
    replay_log_fixture(processor, calls)
    assert named_pairs(sink.events) == [
        ("turn_start", {"user_message": "What is the weather in Paris?"}),
        (
            "tool_call",
            {"tool_name": "get_weather", "args_json": '{"city": "Paris"}', "call_id": "call_w1"},
        ),
        ("cost", {"tokens_in": 25, "tokens_out": 14, "provider": "openai", "model": "gpt-4o-mini"}),
        ("tool_result", {"tool_name": "get_weather", "success": True, "call_id": "call_w1"}),
        ("turn_complete", {"full_response": "18C and clear."}),
        ("cost", {"tokens_in": 48, "tokens_out": 11, "provider": "openai", "model": "gpt-4o-mini"}),
    ]


def named_pairs(events):
    return [(n, {k: v for k, v in a.items() if v is not None}) for n, a in events]


def test_legacy_records_without_content_say_so_once():
    calls = json.loads((FIXTURES / "legacy_log_records.json").read_text())
    for call in calls:
        for r in call["records"]:
            r["body"] = {k: v for k, v in r["body"].items() if k in ("index", "finish_reason")}
    processor = KestSpanProcessor()
    sink = processor.attach(Recorder(Regulator.for_user("u")))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        replay_log_fixture(processor, calls)
    assert [n for n, _ in sink.events] == ["cost", "cost"]
    assert len([w for w in caught if issubclass(w.category, KestkitWarning)]) == 1


# --- The processor: routing, late records, faults ------------------------------


def test_conversation_id_routes_and_unclaimed_spans_go_to_the_default():
    processor = KestSpanProcessor()
    provider = TracerProvider()
    provider.add_span_processor(processor)
    tracer = provider.get_tracer("app")
    alice = processor.attach(Recorder(Regulator.for_user("alice")), key="conv-a")
    rest = processor.attach(Recorder(Regulator.for_user("ops")))
    for conv, question in (
        ("conv-a", "Rotate the keys"),
        ("conv-b", "List the pods"),
        (None, "Say hi"),
    ):
        attributes = {
            "gen_ai.operation.name": "chat",
            "gen_ai.input.messages": messages(("user", [text(question)])),
            "gen_ai.usage.output_tokens": 3,
        }
        if conv:
            attributes["gen_ai.conversation.id"] = conv
        with tracer.start_as_current_span("chat", attributes=attributes):
            with tracer.start_as_current_span("http GET"):  # not GenAI: ignored
                pass
    assert [a["user_message"] for n, a in alice.events if n == "turn_start"] == ["Rotate the keys"]
    assert [a["user_message"] for n, a in rest.events if n == "turn_start"] == [
        "List the pods",
        "Say hi",
    ]
    assert processor.detach("conv-a") is alice and processor.detach("conv-a") is None
    assert processor.detach() is rest


@pytest.mark.filterwarnings("ignore::kestkit.KestkitWarning")  # its span came without content
def test_a_record_after_its_span_adds_content_but_no_second_cost():
    processor = KestSpanProcessor()
    sink = processor.attach(Recorder(Regulator.for_user("u")))
    provider = TracerProvider()
    provider.add_span_processor(processor)
    logs = processor.log_record_processor()
    span = provider.get_tracer("t").start_span(
        "chat", attributes={"gen_ai.operation.name": "chat", "gen_ai.usage.output_tokens": 5}
    )
    span.end()
    from opentelemetry._logs import LogRecord
    from opentelemetry.sdk.logs import ReadWriteLogRecord
    from opentelemetry.trace import set_span_in_context

    details = LogRecord(
        event_name="gen_ai.client.inference.operation.details",
        context=set_span_in_context(span),
        attributes={
            "gen_ai.operation.name": "chat",
            "gen_ai.usage.output_tokens": 5,
            "gen_ai.input.messages": (
                {"role": "user", "parts": ({"type": "text", "content": "late"},)},
            ),
        },
    )
    logs.on_emit(ReadWriteLogRecord(details))
    assert [n for n, _ in sink.events] == ["cost", "turn_start"]
    # A record whose span was never seen carries its own usage.
    logs.on_emit(
        ReadWriteLogRecord(
            LogRecord(
                event_name="gen_ai.client.inference.operation.details",
                attributes={
                    "gen_ai.operation.name": "chat",
                    "gen_ai.usage.output_tokens": 9,
                    "gen_ai.output.messages": (
                        {"role": "assistant", "parts": ({"type": "text", "content": "ok"},)},
                    ),
                },
            )
        )
    )
    assert [n for n, _ in sink.events][-2:] == ["turn_complete", "cost"]
    assert sink.regulator.total_tokens_out() == 14


class Exploding:
    """A span whose every attribute read fails."""

    name = "chat"
    start_time = end_time = 1

    @property
    def attributes(self):
        raise RuntimeError("attributes unavailable")

    def get_span_context(self):
        raise RuntimeError("no context")


class FaultySink(SinkWrapper):
    def tool_call(self, tool_name, args_json=None, *, call_id=None):
        raise RuntimeError("sink broke")


def test_faults_never_reach_the_sdk_and_other_events_still_arrive(tracing):
    processor = KestSpanProcessor()
    inner = Recorder(Regulator.for_user("u"))
    processor.attach(FaultySink(inner))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        processor.on_start(Exploding())
        processor.on_end(Exploding())
        processor.on_end(
            record(tracing, "chat", {**CHAT, "gen_ai.input.messages": "[" * 50_000})
        )  # hostile nesting: unread
        processor.on_end(record(tracing, "chat", CHAT))
        processor.log_record_processor().on_emit(object())
        processor.shutdown()
    # The hostile span still gave its answer and cost; its tool call broke
    # the sink and was skipped alone; the next span's call has the same id,
    # so it is not counted again.
    assert [n for n, _ in inner.events] == [
        "turn_complete",
        "cost",
        "turn_start",
        "turn_complete",
        "cost",
    ]
    said = {
        str(w.message).split(" failed")[0] for w in caught if issubclass(w.category, KestkitWarning)
    }
    assert "kestkit: reading kestkit.otel span start" in said
    assert "kestkit: reading kestkit.otel span" in said
    assert "kestkit: reading kestkit.otel sink" in said


def test_spans_ended_elsewhere_wait_for_their_owner_in_a_bounded_queue():
    # A worker ends chat spans while the owner thread is stuck: the events
    # wait in the sink's queue, which stays within its bound; the overflow
    # is said once, and the owner's next call applies what waited.
    import threading

    processor = KestSpanProcessor()
    sink = processor.attach(RegulatorSink(Regulator.for_user("u"), max_pending=100))
    provider = TracerProvider()
    provider.add_span_processor(processor)
    tracer = provider.get_tracer("t")
    caught = []

    def worker():
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            for i in range(200):
                with tracer.start_as_current_span(
                    "chat",
                    attributes={
                        "gen_ai.operation.name": "chat",
                        "gen_ai.usage.output_tokens": 3,
                        "gen_ai.input.messages": messages(("user", [text(f"Question {i}")])),
                        "gen_ai.output.messages": messages(("assistant", [text("Yes.")])),
                    },
                ):
                    pass
        caught.extend(w for w in seen if w.category is KestkitWarning)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(caught) == 1 and "dropped a" in str(caught[0].message)
    assert sink.dropped_events == 3 * 200 - 100  # turn_start, turn_complete, cost each
    assert sink.apply_pending() == 100
    assert sink.regulator.total_tokens_out() == 3 * 33  # the costs of the first 33 spans
    provider.shutdown()


def test_events_feed_any_sink():
    sink = Recorder(Regulator.for_user("u"))
    for event in events_from_span(json.dumps({"attributes": CHAT})):
        assert isinstance(event, Event)
        event.feed(sink)
    assert sink.regulator.tool_total_calls() == 1
