"""kestkit.otel under the real openai-v2 instrumentation driving the real
openai client over httpx2.MockTransport, in each content mode, against the
same turns fed by hand."""

from __future__ import annotations

import threading
import warnings

import pytest

pytest.importorskip("openai")
pytest.importorskip("httpx2")
pytest.importorskip("opentelemetry.instrumentation.openai_v2")

from opentelemetry.instrumentation.openai_v2 import OpenAIInstrumentor
from opentelemetry.sdk.logs import LoggerProvider
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.util.genai.handler import TelemetryHandler
from otel_support import (
    Recorder,
    ScriptedModel,
    agent_turn,
    by_hand,
    client_for,
    text_reply,
    tool_reply,
)

import kestkit._faults
from kest import Regulator
from kestkit import KestkitWarning
from kestkit.otel import KestSpanProcessor

MODES = ["SPAN_ONLY", "EVENT_ONLY", "SPAN_AND_EVENT", "NO_CONTENT"]

# Two agent turns: one that fetches two pages (one fetch fails) and answers,
# then one where the model keeps searching: six calls of the same tool.
FETCH_TURN = [
    tool_reply(
        ("fetch", {"url": "https://docs.test/a"}), ("fetch", {"url": "https://docs.test/missing"})
    ),
    text_reply("Here is page a; the other one does not exist."),
]
SEARCH_LOOP = [tool_reply(("search", {"q": f"retry policy {i}"})) for i in range(6)]
SEARCH_LOOP.append(text_reply("Found nothing."))


class Live:
    """One instrumented setup: providers, processor, client and tool telemetry."""

    def __init__(self, mode: str, script):
        self.mode = mode
        self.tracer_provider = TracerProvider()
        self.logger_provider = LoggerProvider()
        self.processor = KestSpanProcessor()
        self.tracer_provider.add_span_processor(self.processor)
        self.logger_provider.add_log_record_processor(self.processor.log_record_processor())
        self.model = ScriptedModel(script)
        self.client = client_for(self.model)
        self.telemetry = TelemetryHandler(
            tracer_provider=self.tracer_provider, logger_provider=self.logger_provider
        )


@pytest.fixture
def instrument(monkeypatch):
    """Instruments openai for one mode; the environment and the
    instrumentation are undone after the test, so no mode leaks."""
    instrumentor = OpenAIInstrumentor()
    started = []
    monkeypatch.setattr(kestkit._faults, "_reported", set())

    def start(mode, script):
        monkeypatch.setenv("OTEL_SEMCONV_STABILITY_OPT_IN", "gen_ai_latest_experimental")
        monkeypatch.setenv("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", mode)
        monkeypatch.delenv("OTEL_INSTRUMENTATION_GENAI_EMIT_EVENT", raising=False)
        live = Live(mode, script)
        instrumentor.instrument(
            tracer_provider=live.tracer_provider, logger_provider=live.logger_provider
        )
        started.append(live)
        return live

    yield start
    if started:
        instrumentor.uninstrument()
        for live in started:
            live.tracer_provider.shutdown()
            live.logger_provider.shutdown()


def comparable(events):
    """Events without timings (the span's own against the hand-fed 0)."""
    return [(name, {k: v for k, v in args.items() if v is not None}) for name, args in events]


def run_two_turns(live, sink):
    history = []
    return (
        agent_turn(live.client, live.telemetry, sink, history, "Fetch the retry docs"),
        agent_turn(live.client, live.telemetry, sink, history, "Search the docs for retries"),
    )


def fed_by_hand():
    hand = Recorder(Regulator.for_user("alice"))
    decisions = (
        by_hand(hand, "Fetch the retry docs", FETCH_TURN),
        by_hand(hand, "Search the docs for retries", SEARCH_LOOP, first_call_id=2),
    )
    return hand, decisions


@pytest.mark.parametrize("mode", ["SPAN_ONLY", "EVENT_ONLY", "SPAN_AND_EVENT"])
def test_content_modes_give_the_turns_fed_by_hand(instrument, mode):
    live = instrument(mode, FETCH_TURN + SEARCH_LOOP)
    sink = live.processor.attach(Recorder(Regulator.for_user("alice")))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        decisions = run_two_turns(live, sink)
    hand, hand_decisions = fed_by_hand()

    # The answer of the first turn strays from its task's keywords.
    assert (
        decisions
        == hand_decisions
        == (
            ["continue", "scope_drift_warn"],
            ["continue", "continue", "continue", "continue", "repeated_tool_call_loop"],
        )
    )
    assert comparable(sink.events) == comparable(hand.events)
    names = [name for name, _ in sink.events]
    assert names.count("turn_start") == 2 and names.count("turn_complete") == 1
    assert names.count("cost") == 7 and names.count("tool_call") == 7
    stop = sink.decide().stop
    assert stop.details == {"tool_name": "search", "consecutive_count": 5}
    reg, hand_reg = sink.regulator, hand.regulator
    for read in (
        "total_tokens_out",
        "tool_total_calls",
        "tool_counts_by_name",
        "tool_failure_count",
    ):
        assert getattr(reg, read)() == getattr(hand_reg, read)(), read
    # The failed fetch came from its execute_tool span: outcome and error type.
    (failed,) = [a for n, a in sink.events if n == "tool_result" and not a["success"]]
    assert failed["error_summary"] == "LookupError" and failed["call_id"] == "call_2"
    assert not [w for w in caught if issubclass(w.category, KestkitWarning)]


def test_no_content_gives_costs_and_says_once_that_messages_are_missing(instrument):
    live = instrument("NO_CONTENT", FETCH_TURN + SEARCH_LOOP)
    sink = live.processor.attach(Recorder(Regulator.for_user("alice")))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first, second = run_two_turns(live, sink)
    said = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert len(said) == 1 and "without message content" in said[0]
    assert "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT=span_only" in said[0]
    names = [name for name, _ in sink.events]
    assert "turn_start" not in names and "turn_complete" not in names
    assert names.count("cost") == len(live.model.requests)
    assert sink.regulator.total_tokens_out() == 12 * len(live.model.requests)
    # The tools' own spans still tell each call and its outcome, without
    # arguments (those are content too).
    calls = [a for n, a in sink.events if n == "tool_call"]
    assert calls and all(a["args_json"] is None for a in calls)
    assert [a["success"] for n, a in sink.events if n == "tool_result"][:2] == [True, False]


@pytest.mark.parametrize("mode", ["SPAN_ONLY", "EVENT_ONLY", "SPAN_AND_EVENT"])
def test_a_loop_that_ignores_kest_runs_six_calls_in_one_turn(instrument, mode):
    live = instrument(mode, SEARCH_LOOP)
    sink = live.processor.attach(Regulator.for_user("alice"))
    history = [{"role": "user", "content": "Search the docs for retries"}]
    for reply in SEARCH_LOOP[:-1]:
        response = live.client.chat.completions.create(model="gpt-4o-mini", messages=history)
        message = response.choices[0].message
        history.append(message.model_dump(exclude_none=True))
        for tc in message.tool_calls:
            with live.telemetry.tool(tc.function.name, tool_call_id=tc.id):
                pass
            history.append({"role": "tool", "tool_call_id": tc.id, "content": "nothing"})
    stop = sink.decide().stop
    assert stop.kind == "repeated_tool_call_loop"
    assert stop.details["consecutive_count"] == 6
    assert sink.regulator.tool_total_calls() == 6


def test_without_execute_tool_spans_tool_responses_are_the_results(instrument):
    # An agent that runs its tools without telemetry: the next request's
    # tool_call_response parts are the results, counted once.
    live = instrument("SPAN_ONLY", FETCH_TURN)
    sink = live.processor.attach(Recorder(Regulator.for_user("alice")))
    history = [{"role": "user", "content": "Fetch the retry docs"}]
    response = live.client.chat.completions.create(model="gpt-4o-mini", messages=history)
    message = response.choices[0].message
    history.append(message.model_dump(exclude_none=True))
    for tc in message.tool_calls:
        history.append({"role": "tool", "tool_call_id": tc.id, "content": "page"})
    live.client.chat.completions.create(model="gpt-4o-mini", messages=history)
    results = [a for n, a in sink.events if n == "tool_result"]
    assert [(a["tool_name"], a["call_id"], a["success"]) for a in results] == [
        ("fetch", "call_1", True),
        ("fetch", "call_2", True),
    ]
    assert sink.regulator.tool_total_calls() == 2


@pytest.mark.parametrize("mode", ["SPAN_ONLY", "EVENT_ONLY"])
def test_spans_ended_on_other_threads_are_queued_for_the_owner(instrument, mode):
    # The model calls run on a worker thread (as in a thread-pool server);
    # the sink belongs to this thread: nothing is fed there, nothing raised,
    # and the owner's next call applies everything in order.
    live = instrument(mode, SEARCH_LOOP)
    sink = live.processor.attach(Regulator.for_user("alice"))
    errors = []

    def worker():
        try:
            history = [{"role": "user", "content": "Search the docs for retries"}]
            for _ in range(5):
                response = live.client.chat.completions.create(
                    model="gpt-4o-mini", messages=history
                )
                message = response.choices[0].message
                history.append(message.model_dump(exclude_none=True))
                for tc in message.tool_calls:
                    history.append({"role": "tool", "tool_call_id": tc.id, "content": "none"})
        except BaseException as exc:  # the regulator's thread fault included
            errors.append(exc)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert errors == []
    assert sink.regulator.tool_total_calls() == 0  # queued, not fed off the owner
    assert sink.decide().stop.kind == "repeated_tool_call_loop"
    assert sink.regulator.tool_total_calls() == 5


def test_conversations_go_to_their_own_sinks(instrument):
    # Two agent runs, each under its own parent span: keyed by trace id, the
    # spans of each go to its sink; a span outside both goes to the default.
    live = instrument(
        "SPAN_ONLY",
        [tool_reply(("search", {"q": "a"})), text_reply("A."), text_reply("B."), text_reply("C.")],
    )
    tracer = live.tracer_provider.get_tracer("agent")
    default = live.processor.attach(Recorder(Regulator.for_user("ops")))
    sinks = {}
    for name, question in (("alice", "Search for a"), ("bob", "Say B")):
        with tracer.start_as_current_span(f"invoke_agent {name}") as span:
            key = format(span.get_span_context().trace_id, "032x")
            sinks[name] = live.processor.attach(Recorder(Regulator.for_user(name)), key=key)
            agent_turn(live.client, live.telemetry, sinks[name], [], question)
    agent_turn(live.client, live.telemetry, default, [], "Say C")

    def said(sink):
        return [
            (n, a.get("user_message") or a.get("full_response") or a.get("tool_name"))
            for n, a in sink.events
            if n != "cost"
        ]

    assert said(sinks["alice"]) == [
        ("turn_start", "Search for a"),
        ("tool_call", "search"),
        ("tool_result", "search"),
        ("turn_complete", "A."),
    ]
    assert said(sinks["bob"]) == [("turn_start", "Say B"), ("turn_complete", "B.")]
    assert said(default) == [("turn_start", "Say C"), ("turn_complete", "C.")]


def test_a_key_function_routes_and_a_faulty_one_falls_back(instrument, monkeypatch):
    live = instrument("SPAN_ONLY", [text_reply("one"), text_reply("two")])
    processor = KestSpanProcessor(key=lambda span: span.attributes.get("gen_ai.request.model"))
    live.tracer_provider.add_span_processor(processor)
    by_model = processor.attach(Recorder(Regulator.for_user("alice")), key="gpt-4o-mini")
    agent_turn(live.client, live.telemetry, by_model, [], "first")
    assert [n for n, _ in by_model.events] == ["turn_start", "turn_complete", "cost"]

    def broken(span):
        raise KeyError("no session")

    faulty = KestSpanProcessor(key=broken)
    live.tracer_provider.add_span_processor(faulty)
    fallback = faulty.attach(Recorder(Regulator.for_user("bob")))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        agent_turn(live.client, live.telemetry, fallback, [], "second")
    assert [n for n, _ in fallback.events] == ["turn_start", "turn_complete", "cost"]
    said = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert len(said) == 1 and "key function" in said[0]


def sse_model(include_usage):
    import json

    import httpx2

    def handler(request):
        chunks = [
            {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hel"}}]},
            {"choices": [{"index": 0, "delta": {"content": "lo."}, "finish_reason": "stop"}]},
        ]
        if include_usage:
            chunks.append(
                {
                    "choices": [],
                    "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7},
                }
            )
        body = (
            "".join(
                "data: "
                + json.dumps(
                    {
                        "id": "c",
                        "object": "chat.completion.chunk",
                        "created": 1,
                        "model": "gpt-4o-mini",
                        **c,
                    }
                )
                + "\n\n"
                for c in chunks
            )
            + "data: [DONE]\n\n"
        )
        return httpx2.Response(
            200, headers={"content-type": "text/event-stream"}, content=body.encode()
        )

    return handler


@pytest.mark.parametrize("include_usage, last", [(True, "cost"), (False, "usage_missing")])
def test_a_streamed_call_counts_once_it_is_read(instrument, include_usage, last):
    import httpx2
    import openai

    live = instrument("SPAN_ONLY", [])
    sink = live.processor.attach(Recorder(Regulator.for_user("alice")))
    client = openai.OpenAI(
        api_key="k",
        base_url="http://model.test/v1",
        http_client=httpx2.Client(transport=httpx2.MockTransport(sse_model(include_usage))),
    )
    options = {"stream_options": {"include_usage": True}} if include_usage else {}
    stream = client.chat.completions.create(
        model="gpt-4o-mini",
        messages=[{"role": "user", "content": "Say hello"}],
        stream=True,
        **options,
    )
    assert "".join(c.choices[0].delta.content or "" for c in stream if c.choices) == "Hello."
    assert [n for n, _ in sink.events] == ["turn_start", "turn_complete", last]
    assert sink.events[1][1] == {"full_response": "Hello."}
