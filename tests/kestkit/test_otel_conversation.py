"""kestkit.otel over whole conversations: the cost of a span grows with what
it adds, not with the history it repeats; what is new is read the same way
whether the history grew, was edited, cut or sent again. Costs are counted
as the lines of kestkit's Python that run, never timed."""

from __future__ import annotations

import json
import os
import sys
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("opentelemetry.sdk.logs")

from opentelemetry.sdk.trace import TracerProvider
from otel_support import Recorder

import kestkit
from kest import Regulator
from kestkit.otel import KestSpanProcessor, SpanConversation, events_from_span

KESTKIT = os.path.dirname(kestkit.__file__) + os.sep


def lines_run(fn):
    """How many lines of kestkit's Python run while `fn` runs."""
    count = 0

    def local(frame, event, arg):
        nonlocal count
        if event == "line":
            count += 1
        return local

    def calls(frame, event, arg):
        return local if frame.f_code.co_filename.startswith(KESTKIT) else None

    sys.settrace(calls)
    try:
        fn()
    finally:
        sys.settrace(None)
    return count


def message(role, *parts):
    return {"role": role, "parts": list(parts)}


def said(content):
    return {"type": "text", "content": content}


def asks(call_id, name, **arguments):
    return {"type": "tool_call", "id": call_id, "name": name, "arguments": arguments}


def answers(call_id, response="ok"):
    return {"type": "tool_call_response", "id": call_id, "response": response}


def chat(history, output, **more):
    return {
        "gen_ai.operation.name": "chat",
        "gen_ai.provider.name": "openai",
        "gen_ai.request.model": "gpt-4o-mini",
        "gen_ai.usage.input_tokens": 40,
        "gen_ai.usage.output_tokens": 12,
        "gen_ai.input.messages": json.dumps(history, **more),
        "gen_ai.output.messages": json.dumps([output]),
    }


@pytest.fixture
def tracer():
    provider = TracerProvider()
    yield provider.get_tracer("test")
    provider.shutdown()


def ended(tracer, attributes):
    span = tracer.start_span("chat gpt-4o-mini", attributes=attributes)
    span.end()
    return span


def named(events):
    return [
        (e.name, {k: v for k, v in e.args.items() if v is not None and k != "duration_ms"})
        for e in events
    ]


# --- One span of many tool responses -------------------------------------------


def answered_span(unknown):
    """One call whose history answers `unknown` calls nobody made, then c1."""
    history = [
        message("user", said("Check every mirror")),
        message("assistant", asks("c1", "ping", host="a")),
        message("tool", *[answers(f"u{i}") for i in range(unknown)], answers("c1")),
    ]
    return chat(history, message("assistant", said("All mirrors answer.")))


# Each reader gives (event name, arguments) pairs.
def read_alone(tracer, attributes):
    return [(e.name, e.args) for e in events_from_span({"attributes": attributes})]


def read_in_conversation(tracer, attributes):
    events = SpanConversation().events(json.dumps({"attributes": attributes}))
    return [(e.name, e.args) for e in events]


def read_by_processor(tracer, attributes):
    processor = KestSpanProcessor()
    sink = processor.attach(Recorder(Regulator.for_user("u")))
    processor.on_end(ended(tracer, attributes))
    return sink.events


READERS = {
    "events_from_span": read_alone,
    "SpanConversation": read_in_conversation,
    "KestSpanProcessor": read_by_processor,
}


@pytest.mark.parametrize("reader", READERS)
def test_tool_responses_of_unknown_id_cost_linear_time(tracer, reader):
    read = READERS[reader]
    small, large = answered_span(300), answered_span(600)
    results = [args["call_id"] for name, args in read(tracer, large) if name == "tool_result"]
    assert results == ["c1"]  # the unknown ids give nothing
    cost_small = lines_run(lambda: read(tracer, small))
    cost_large = lines_run(lambda: read(tracer, large))
    # Twice the parts, at most about twice the work (it was four times).
    assert cost_large <= 2.2 * cost_small, (cost_small, cost_large)


# --- A conversation that grows --------------------------------------------------


def tool_loop(calls):
    """The chat spans of one agent turn in which the model calls `search` again
    and again: each span repeats the history and adds one call and its answer."""
    history = [message("system", said("Be brief.")), message("user", said("Find the retry docs"))]
    spans = []
    for i in range(calls):
        output = message("assistant", asks(f"call_{i}", "search", q=f"retry {i}"))
        spans.append(chat(history, output, separators=(",", ":")))
        history = history + [output, message("tool", answers(f"call_{i}", f"page {i}"))]
    return spans


def feed_processor(tracer, spans):
    processor = KestSpanProcessor()
    sink = processor.attach(Recorder(Regulator.for_user("u")))
    ready = [ended(tracer, attributes) for attributes in spans]
    return sink, [lambda span=span: processor.on_end(span) for span in ready]


def feed_lines(tracer, spans):
    conversation = SpanConversation()
    sink = Recorder(Regulator.for_user("u"))
    lines = [json.dumps({"attributes": attributes}) for attributes in spans]

    def feed(line):
        for event in conversation.events(line):
            event.feed(sink)

    return sink, [lambda line=line: feed(line) for line in lines]


@pytest.mark.parametrize("feed", [feed_processor, feed_lines], ids=["processor", "span lines"])
def test_each_span_of_a_conversation_costs_what_it_adds(tracer, feed):
    calls = 60
    sink, steps = feed(tracer, tool_loop(calls))
    costs = [lines_run(step) for step in steps]
    # The history grows from 2 to 120 messages; the work per span does not.
    assert max(costs[5:]) <= 1.1 * costs[5], costs
    names = [n for n, _ in sink.events]
    assert names.count("turn_start") == 1
    assert names.count("tool_call") == calls and names.count("tool_result") == calls - 1
    assert sink.decide().stop.kind == "repeated_tool_call_loop"


# --- What is new, however the history changed ------------------------------------


def whole_history():
    """The reference history: every span's read whole, the newest user
    message and each call's name found by walking it."""
    from kestkit.otel import _read

    class WholeHistory(_read.History):
        def read(self, raw):
            messages = _read._messages(raw)
            if messages is not None:
                self.adopt(messages)
            return messages

        def adopt(self, messages):
            self.messages = messages
            self.user_index = max(
                (i for i, m in enumerate(messages) if m.role == "user"), default=-1
            )

        def name_of(self, call_id):
            for m in reversed(self.messages):
                for part in m.parts:
                    if call_id is not None and part.kind == "tool_call" and part.call_id == call_id:
                        return part.name
            return None

    return WholeHistory()


STYLES = [{"separators": (",", ":")}, {}, {"indent": 1}]
QUESTIONS = ["Deploy the billing server", "Find the retry docs", "Deploy the billing server"]


def script_spans(steps, as_text=True):
    """The spans an application sends for `steps`, in order: model calls with
    the history it keeps (grown, edited, cut, resent or broken), and tool spans."""
    history = [message("system", said("Be brief.")), message("user", said(QUESTIONS[0]))]
    calls = 0
    style = STYLES[0]
    spans = []
    time = 1_700_000_000_000_000_000
    last_call = None
    asides = []
    for op, n in steps:
        if op == "user":
            history = history + [message("user", said(QUESTIONS[n % 3]))]
        elif op == "edit" and history:
            i = n % len(history)
            history = (
                history[:i] + [message(history[i]["role"], said(f"edited {n}"))] + history[i + 1 :]
            )
        elif op == "cut":
            history = history[min(n, len(history)) :]
        elif op == "style":
            style = STYLES[n % len(STYLES)]
        elif op == "new":
            history = [message("user", said(QUESTIONS[n % 3]))]
        elif op == "aside":
            # Calls the app put in the history itself, before a new question:
            # never counted, so a later response finds its name in the history.
            asides.append(f"s{len(asides)}")
            named_twice = [asks(asides[-1], "other")] if n % 2 else []
            history = history + [
                message("assistant", asks(asides[-1], f"lookup{n}"), *named_twice),
                message("user", said(QUESTIONS[n % 3])),
            ]
        elif op == "late" and asides:
            history = history + [message("tool", answers(asides[-1 - n % len(asides)]))]
        elif op == "tool_span" and last_call is not None:
            attributes = {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "search"}
            if n % 2:
                attributes["gen_ai.tool.call.id"] = last_call
            spans.append(
                {
                    "name": "execute_tool search",
                    "attributes": attributes,
                    "start_time_unix_nano": time,
                    "end_time_unix_nano": time + 5_000_000,
                }
            )
        time += 250_000_000
        if op in ("tool_span", "style"):
            continue
        if op == "answer":
            output = message("assistant", said("Done."))
        else:
            asked = []
            for j in range(1 + n % 2):
                calls += 1
                call_id = (
                    None if n == 5 else (f"c{calls}" if n != 4 or not last_call else last_call)
                )
                asked.append(asks(call_id, ["search", "fetch"][j], q=f"q{calls}"))
                last_call = call_id or last_call
            output = message("assistant", *asked)
        attributes = chat(history, output, **style)
        if op == "broken":
            attributes["gen_ai.input.messages"] = [
                "[" * 5000,
                attributes["gen_ai.input.messages"] + " x",
                attributes["gen_ai.input.messages"][:-1] + ", ]",
                "{}",
                "[]",
            ][n % 5]
        elif not as_text:
            attributes["gen_ai.input.messages"] = tuple(
                json.loads(attributes["gen_ai.input.messages"])
            )
        spans.append(
            {
                "attributes": attributes,
                "start_time_unix_nano": time,
                "end_time_unix_nano": time + 100_000_000,
            }
        )
        if op != "resend":
            history = history + [output]
            if output["parts"][0]["type"] == "tool_call":
                responses = [
                    answers(p["id"] if n != 3 else f"other{p['id']}", "page")
                    for p in output["parts"]
                ]
                history = history + [message("tool", *responses)]
    return spans


OPS = [
    "call",
    "call",
    "call",
    "answer",
    "user",
    "edit",
    "cut",
    "resend",
    "style",
    "new",
    "broken",
    "tool_span",
    "aside",
    "aside",
    "late",
    "late",
    "late",
]


@settings(max_examples=200, derandomize=True, deadline=None)
@given(
    steps=st.lists(st.tuples(st.sampled_from(OPS), st.integers(0, 5)), max_size=30),
    as_text=st.booleans(),
)
def test_a_conversation_reads_as_the_whole_history_read_each_time(steps, as_text):
    fast, whole = SpanConversation(), SpanConversation()
    whole._history = whole_history()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for span in script_spans(steps, as_text):
            assert fast.events(span) == whole.events(span), span


SYSTEM, USER = message("system", said("Be brief.")), message("user", said("Find the retry docs"))
FIRST = [
    SYSTEM,
    USER,
    message("assistant", asks("c1", "search")),
    message("tool", answers("c1", "a long page")),
]
THEN = [message("assistant", asks("c2", "search")), message("tool", answers("c2", "no page"))]
EDITS = {
    # The app shortened an earlier tool response: only the new exchange counts.
    "edited": (
        FIRST[:3] + [message("tool", answers("c1", "short"))] + THEN,
        ["tool_result", "tool_call"],
    ),
    # The app cut its oldest messages: shorter than before, so the same user
    # message starts a turn again (the turn rule); c2 is not counted twice.
    "cut": ([USER] + THEN, ["turn_start", "tool_result", "tool_call"]),
    # Grown, but written another way: read whole, the same events.
    "reformatted": (FIRST + THEN, ["tool_result", "tool_call"]),
    # The same request sent again: a new turn, nothing counted twice.
    "resent": (FIRST, ["turn_start"]),
}


@pytest.mark.parametrize("edit", EDITS)
def test_what_is_new_when_the_app_edits_cuts_or_resends_its_history(edit):
    changed, expected = EDITS[edit]
    conversation = SpanConversation()
    spans = [
        chat([SYSTEM, USER], FIRST[2]),
        chat(FIRST, THEN[0]),
        chat(
            changed,
            message("assistant", asks("c3", "search")),
            **({"indent": 2} if edit == "reformatted" else {}),
        ),
    ]
    if edit == "resent":
        spans[2] = spans[1]
    got = [[e.name for e in conversation.events({"attributes": a})] for a in spans]
    assert got[:2] == [["turn_start", "tool_call", "cost"], ["tool_result", "tool_call", "cost"]]
    assert got[2] == expected + ["cost"]


def test_a_response_takes_its_call_name_from_its_own_history_only():
    # Calls the app wrote into the history itself are never counted; their
    # responses are named from the history that holds them, as it grows,
    # and never from a history the conversation had before.
    q1, q2, q3 = (message("user", said(q)) for q in ("Deploy it", "Check it", "Start over"))
    done = message("assistant", said("Done."))
    asides = [
        message("assistant", asks("s0", "lookup"), asks("s0", "other")),
        message("assistant", asks("s1", "fetch")),
    ]
    first = [q1, done, *asides, q2]
    again = [q3, message("tool", answers("s0"))]
    histories = [
        [q1],
        first,
        first + [done, message("tool", answers("s1"))],
        again,
        again + [done, asides[0], q1],
        again + [done, asides[0], q1, done, message("tool", answers("s0"))],
    ]
    conversation = SpanConversation()
    got = [
        named(
            e
            for e in conversation.events({"attributes": chat(history, done)})
            if e.name in ("turn_start", "tool_result")
        )
        for history in histories
    ]
    assert got == [
        [("turn_start", {"user_message": "Deploy it"})],
        [("turn_start", {"user_message": "Check it"})],
        [("tool_result", {"tool_name": "fetch", "success": True, "call_id": "s1"})],
        [("turn_start", {"user_message": "Start over"})],  # s0 is not in this history
        [("turn_start", {"user_message": "Deploy it"})],
        # Now it is: the first call of its id in the latest message that has one.
        [("tool_result", {"tool_name": "lookup", "success": True, "call_id": "s0"})],
    ]
