"""kestkit.openai over the real openai client, its transport mocked with httpx2."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import threading
import warnings
from typing import Any, List, Tuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

openai = pytest.importorskip("openai")
httpx2 = pytest.importorskip("httpx2")

from openai_wire import (  # noqa: E402
    MODEL,
    Literal,
    Server,
    async_client,
    chunk,
    client,
    completion,
    function_item,
    message_item,
    response_events,
    response_object,
    response_usage,
    tool_fragment,
    usage,
    usage_chunk,
)

from kest import LLMEvent, Regulator  # noqa: E402
from kestkit import (  # noqa: E402
    CERTAIN_LOGPROB,
    EVENT_NAMES,
    EVENT_PARAMS,
    Event,
    KestkitWarning,
    RegulatorSink,
    SinkWrapper,
    _faults,  # noqa: E402
)
from kestkit.openai import aregulate, record, regulate  # noqa: E402

USER = "Deploy the billing server to production"


class Recorder(SinkWrapper):
    """Keeps every event it passes on, as kestkit `Event`s."""

    def __init__(self, inner: Any, *, tokens: bool = True) -> None:
        super().__init__(inner)
        self.events: List[Event] = []
        self._tokens = tokens

    @property
    def wants_tokens(self) -> bool:  # type: ignore[override]
        return self._tokens

    def names(self) -> List[str]:
        return [e.name for e in self.events]


def _recording(name: str) -> Any:
    def method(self: Recorder, *args: Any, **kwargs: Any) -> None:
        bound = dict(zip(EVENT_PARAMS[name], args))
        bound.update(kwargs)
        self.events.append(Event(name, bound))
        getattr(SinkWrapper, name)(self, *args, **kwargs)

    return method


for _name in EVENT_NAMES:
    setattr(Recorder, _name, _recording(_name))


@pytest.fixture(autouse=True)
def fresh_warnings():
    # kestkit warns once per process; each test sees its own first warning.
    _faults._reported.clear()
    yield
    _faults._reported.clear()


def chat_stream(c: Any, **extra: Any) -> Any:
    return c.chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": USER}], stream=True, **extra
    )


# A streamed answer that carries everything: several logprobs per chunk, a
# certain token, two parallel tool calls whose fragments span chunks, and the
# usage chunk with its details.
RICH_STREAM = [
    chunk("", role="assistant", logprobs=[]),
    chunk("Rolling out", logprobs=[("Rolling", -0.25), (" out", 0.0)]),
    chunk(" now.", logprobs=[(" now", -1.5), (".", -0.01)]),
    chunk(tool_calls=[tool_fragment(0, call_id="call_a", name="kubectl", args='{"cmd": ')]),
    chunk(tool_calls=[tool_fragment(0, args='"rollout status"}')]),
    chunk(tool_calls=[tool_fragment(1, call_id="call_b", name="notify", args="{}")]),
    chunk(finish="tool_calls"),
    usage_chunk(120, 40, cached=64, reasoning=8),
]

RICH_EVENTS = [
    ("turn_start", {"user_message": USER}),
    ("token", {"token": "Rolling", "logprob": -0.25, "index": 0}),
    ("token", {"token": " out", "logprob": CERTAIN_LOGPROB, "index": 1}),
    ("token", {"token": " now", "logprob": -1.5, "index": 2}),
    ("token", {"token": ".", "logprob": -0.01, "index": 3}),
    (
        "tool_call",
        {"tool_name": "kubectl", "args_json": '{"cmd": "rollout status"}', "call_id": "call_a"},
    ),
    ("tool_call", {"tool_name": "notify", "args_json": "{}", "call_id": "call_b"}),
    ("turn_complete", {"full_response": "Rolling out now."}),
    (
        "cost",
        {
            "tokens_in": 120,
            "tokens_out": 40,
            "provider": "openai",
            "model": MODEL,
            "cached_input_tokens": 64,
            "reasoning_tokens": 8,
        },
    ),
]


def without_wallclock(events: List[Event]) -> List[Tuple[str, dict]]:
    out = []
    for e in events:
        args = dict(e.args)
        if e.name == "cost":
            assert isinstance(args.pop("wallclock_ms"), int)
        out.append((e.name, args))
    return out


# -- Chat Completions, streamed -------------------------------------------------


def test_stream_feeds_tokens_tool_calls_text_and_cost_and_yields_chunks_unchanged():
    server = Server([RICH_STREAM])
    stream = chat_stream(client(server), logprobs=True, stream_options={"include_usage": True})
    sink = Recorder(Regulator.for_user("alice"))
    raw: List[Any] = []
    original_iter = stream.__iter__

    def spy():
        for item in original_iter():
            raw.append(item)
            yield item

    stream.__iter__ = spy  # type: ignore[method-assign]
    seen = list(regulate(sink, stream, user_message=USER))
    assert len(seen) == len(RICH_STREAM) and all(a is b for a, b in zip(seen, raw))
    assert without_wallclock(sink.events) == RICH_EVENTS
    reg = sink.regulator
    assert reg.logprob_coverage() == 1.0
    assert reg.tool_counts_by_name() == {"kubectl": 1, "notify": 1}
    assert reg.total_tokens_out() == 40


def test_fast_path_and_token_method_feed_the_same_regulator_state():
    def run(tokens_wanted: bool) -> Regulator:
        reg = Regulator.for_user("alice")
        sink = Recorder(reg, tokens=tokens_wanted)
        stream = chat_stream(client(Server([RICH_STREAM])), logprobs=True)
        for _ in regulate(sink, stream, user_message=USER):
            pass
        # The fast path bypasses the chain: no token reached the recorder.
        assert ("token" in sink.names()) is tokens_wanted
        return reg

    fast, slow = run(False), run(True)
    by_hand = Regulator.for_user("alice")
    by_hand.on_event(LLMEvent.turn_start(USER))
    for i, (text, logprob) in enumerate(
        [("Rolling", -0.25), (" out", CERTAIN_LOGPROB), (" now", -1.5), (".", -0.01)]
    ):
        by_hand.on_event(LLMEvent.token(text, logprob, i))
    by_hand.on_event(LLMEvent.turn_complete("Rolling out now."))
    for reg in (fast, slow):
        assert reg.confidence() == by_hand.confidence()
        assert reg.logprob_coverage() == by_hand.logprob_coverage() == 1.0


@pytest.mark.parametrize(
    "chunks, tokens, coverage",
    [
        # Logprobs not asked for: one unavailable token per text delta.
        (
            [chunk("", role="assistant"), chunk("Hello"), chunk(" world")],
            [("Hello", 0.0, 0), (" world", 0.0, 1)],
            0.0,
        ),
        # A certain token is fed as the nearest negative double, and counts.
        ([chunk("ok", logprobs=[("ok", 0.0)])], [("ok", CERTAIN_LOGPROB, 0)], 1.0),
        # Some chunks rated, one not: the coverage says so.
        (
            [chunk("a", logprobs=[("a", -0.5)]), chunk("b"), chunk("c", logprobs=[("c", -0.5)])],
            [("a", -0.5, 0), ("b", 0.0, 1), ("c", -0.5, 2)],
            2 / 3,
        ),
        # Another choice's chunks (n=2) are not the answer.
        (
            [
                chunk("mine", logprobs=[("mine", -0.1)]),
                chunk("theirs", logprobs=[("theirs", -0.1)], choice_index=1),
            ],
            [("mine", -0.1, 0)],
            1.0,
        ),
    ],
)
def test_tokens_and_coverage(chunks, tokens, coverage):
    sink = Recorder(Regulator.for_user("alice"))
    stream = chat_stream(client(Server([chunks + [usage_chunk(5, 2)]])))
    for _ in regulate(sink, stream, user_message="hi"):
        pass
    fed = [
        (e.args["token"], e.args["logprob"], e.args["index"])
        for e in sink.events
        if e.name == "token"
    ]
    assert fed == tokens
    assert sink.regulator.logprob_coverage() == pytest.approx(coverage)


def _fn(index, call_id=None, name=None, args=None):
    f = {"function": {}} if index is None else {"index": index, "function": {}}
    if call_id is not None:
        f["id"] = call_id
        f["type"] = "function"
    if name is not None:
        f["function"]["name"] = name
    if args is not None:
        f["function"]["arguments"] = args
    return f


@pytest.mark.parametrize(
    "deltas, calls",
    [
        # One call, arguments over three chunks, no finish reason: complete at the end.
        (
            [[_fn(0, "c1", "search", '{"q"')], [_fn(0, args=': "a')], [_fn(0, args='"}')]],
            [("search", '{"q": "a"}', "c1")],
        ),
        # Servers that repeat the name (and id) on every fragment: the first counts.
        (
            [[_fn(0, "c1", "search", '{"q":')], [_fn(0, "c1", "search", "1}")]],
            [("search", '{"q":1}', "c1")],
        ),
        # Two calls in one chunk, then more arguments for the second.
        (
            [[_fn(0, "c1", "a", "{}"), _fn(1, "c2", "b", '{"x"')], [_fn(1, args=": 2}")]],
            [("a", "{}", "c1"), ("b", '{"x": 2}', "c2")],
        ),
        # No arguments at all.
        ([[_fn(0, "c1", "ping")]], [("ping", None, "c1")]),
        # Parallel calls whose fragments interleave: each keeps its own.
        (
            [
                [_fn(0, "c1", "read", '{"path": ')],
                [_fn(1, "c2", "grep", '{"q": ')],
                [_fn(0, args='"a.py"}')],
                [_fn(1, args='"x"}')],
            ],
            [("read", '{"path": "a.py"}', "c1"), ("grep", '{"q": "x"}', "c2")],
        ),
        # Indexes first seen out of order are fed in index order.
        (
            [[_fn(1, "c2", "grep", "{}")], [_fn(0, "c1", "read", "{}")]],
            [("read", "{}", "c1"), ("grep", "{}", "c2")],
        ),
        # A continuation without an index finds its call by id.
        (
            [[_fn(0, "c1", "read", '{"path": ')], [_fn(None, "c1", args='"a.py"}')]],
            [("read", '{"path": "a.py"}', "c1")],
        ),
        # Calls with ids and no index at all.
        (
            [
                [_fn(None, "c1", "read", '{"p": ')],
                [_fn(None, "c2", "grep", "{")],
                [_fn(None, "c2", args="}")],
                [_fn(None, "c1", args="1}")],
            ],
            [("read", '{"p": 1}', "c1"), ("grep", "{}", "c2")],
        ),
        # Servers that number every parallel call 0: the ids tell them apart.
        (
            [
                [_fn(0, "c1", "read", '{"p": ')],
                [_fn(0, args="1}")],
                [_fn(0, "c2", "grep", "{")],
                [_fn(0, args="}")],
            ],
            [("read", '{"p": 1}', "c1"), ("grep", "{}", "c2")],
        ),
    ],
)
def test_tool_call_fragments(deltas, calls):
    sink = Recorder(Regulator.for_user("alice"))
    chunks = [chunk(tool_calls=d) for d in deltas] + [usage_chunk(5, 2)]
    stream = chat_stream(client(Server([chunks])))
    with warnings.catch_warnings():
        warnings.simplefilter("error", KestkitWarning)
        for _ in regulate(sink, stream, user_message="hi"):
            pass
    fed = [
        (e.args["tool_name"], e.args["args_json"], e.args["call_id"])
        for e in sink.events
        if e.name == "tool_call"
    ]
    assert fed == calls
    assert sink.names()[-2:] == ["turn_complete", "cost"]


@pytest.mark.parametrize(
    "deltas, calls",
    [
        # A fragment with neither an index nor an id.
        ([[_fn(0, "c1", "read", '{"p": ')], [_fn(None, args="1}")]], [("read", '{"p": ', "c1")]),
        # More arguments after the choice finished and its calls were fed.
        (
            [[_fn(0, "c1", "read", '{"p": ')], "finish", [_fn(0, args="1}")]],
            [("read", '{"p": ', "c1")],
        ),
    ],
)
def test_a_tool_call_fragment_that_fits_no_call_is_reported(deltas, calls):
    sink = Recorder(Regulator.for_user("alice"))
    chunks = [chunk(finish="tool_calls") if d == "finish" else chunk(tool_calls=d) for d in deltas]
    stream = chat_stream(client(Server([chunks + [usage_chunk(5, 2)]])))
    with pytest.warns(KestkitWarning, match="tool-call fragment .* fits no call"):
        for _ in regulate(sink, stream, user_message="hi"):
            pass
    fed = [
        (e.args["tool_name"], e.args["args_json"], e.args["call_id"])
        for e in sink.events
        if e.name == "tool_call"
    ]
    assert fed == calls
    assert sink.names()[-2:] == ["turn_complete", "cost"]


def test_the_deprecated_function_call_delta():
    items = [
        {
            "id": "c",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": MODEL,
            "choices": [
                {
                    "index": 0,
                    "finish_reason": None,
                    "delta": {"function_call": {"name": "lookup", "arguments": '{"id"'}},
                }
            ],
        },
        {
            "id": "c",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": MODEL,
            "choices": [
                {
                    "index": 0,
                    "finish_reason": "function_call",
                    "delta": {"function_call": {"arguments": ": 7}"}},
                }
            ],
        },
    ]
    sink = Recorder(Regulator.for_user("alice"))
    for _ in regulate(sink, chat_stream(client(Server([items + [usage_chunk(1, 1)]])))):
        pass
    assert [e.args for e in sink.events if e.name == "tool_call"] == [
        {"tool_name": "lookup", "args_json": '{"id": 7}', "call_id": None}
    ]


def test_missing_usage_is_reported_never_counted_as_zero():
    sink = Recorder(Regulator.for_user("alice"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            stream = chat_stream(client(Server([[chunk("Done.")]])))
            for _ in regulate(sink, stream, user_message="hi"):
                pass
    assert sink.names().count("usage_missing") == 2 and "cost" not in sink.names()
    assert sink.inner.usage_missing_count == 2
    messages = [str(w.message) for w in caught if w.category is KestkitWarning]
    assert len(messages) == 1
    assert 'stream_options={"include_usage": True}' in messages[0]


# -- usage that does not read ------------------------------------------------------

# Each model call ends in exactly one of cost and usage_missing. Four ways a
# call reaches kestkit, each given its usage (any JSON) and its model name.


def _chat_streamed(u: Any, model: Any) -> Tuple[List[Any], str]:
    last = usage_chunk(1, 1)
    last["usage"], last["model"] = u, model
    return [
        chunk("Done.", logprobs=[("Done", -0.1), (".", -0.2)]),
        chunk(finish="stop"),
        last,
    ], "chat"


def _chat_recorded(u: Any, model: Any) -> Tuple[Any, str]:
    body = completion("Done.", usage_=u)
    body["model"] = model
    return body, "chat"


def _responses_streamed(u: Any, model: Any) -> Tuple[List[Any], str]:
    body = response_events([[("Done.", -0.1)]])
    body[-1]["response"]["usage"], body[-1]["response"]["model"] = u, model
    return body, "responses"


def _responses_recorded(u: Any, model: Any) -> Tuple[Any, str]:
    body = response_object([message_item("Done.")], usage_=u)
    body["model"] = model
    return body, "responses"


SHAPES = {
    "chat stream": _chat_streamed,
    "chat completion": _chat_recorded,
    "responses stream": _responses_streamed,
    "response": _responses_recorded,
}


def one_call(shape: str, u: Any, model: Any = MODEL) -> Recorder:
    """One model call of `shape` over the wire, its usage `u`; the events it fed."""
    from kestkit.guard import Budget, Guarded

    body, _ = SHAPES[shape](u, model)
    c = client(Server([body]))
    guard = Guarded(Regulator.for_user("alice"), budget=Budget(max_usd=1.0))
    sink = Recorder(guard)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KestkitWarning)
        if shape == "chat stream":
            for _ in regulate(sink, chat_stream(c, stream_options={"include_usage": True})):
                pass
        elif shape == "responses stream":
            for _ in regulate(sink, c.responses.create(model=MODEL, input="hi", stream=True)):
                pass
        elif shape == "chat completion":
            record(sink, c.chat.completions.create(model=MODEL, messages=[]))
        else:
            record(sink, c.responses.create(model=MODEL, input="hi"))
    return sink


def wire_usage(
    shape: str, prompt: Any, completion_: Any, cached: Any = 0, reasoning: Any = 0
) -> Any:
    if SHAPES[shape](None, MODEL)[1] == "chat":
        u = usage(0, 0)
        u["prompt_tokens"], u["completion_tokens"] = prompt, completion_
        u["prompt_tokens_details"]["cached_tokens"] = cached
        u["completion_tokens_details"]["reasoning_tokens"] = reasoning
    else:
        u = response_usage(0, 0)
        u["input_tokens"], u["output_tokens"] = prompt, completion_
        u["input_tokens_details"]["cached_tokens"] = cached
        u["output_tokens_details"]["reasoning_tokens"] = reasoning
    return u


NOT_COUNTS = [
    ("a string", "many"),
    ("an object", {"n": 240}),
    ("a list", [240]),
    ("1e400", Literal("1e400")),
    ("a fraction", 2.5),
    ("negative", -240),
    ("absent", None),
]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("value", [v for _, v in NOT_COUNTS], ids=[n for n, _ in NOT_COUNTS])
@pytest.mark.parametrize("field", ["input", "output", "cached", "reasoning"])
def test_a_count_that_does_not_read_is_usage_missing_never_zero(shape, value, field):
    counts = {"input": 120, "output": 40, "cached": 64, "reasoning": 8}
    counts[field] = value
    sink = one_call(
        shape,
        wire_usage(shape, counts["input"], counts["output"], counts["cached"], counts["reasoning"]),
    )
    ends = [e for e in sink.names() if e in ("cost", "usage_missing")]
    if value is None and field in ("cached", "reasoning"):
        # A detail left out is not reported; the call is counted without it.
        assert ends == ["cost"]
        assert (
            sink.events[-1].args[f"{field}_{'input_' if field == 'cached' else ''}tokens"] is None
        )
    else:
        assert ends == ["usage_missing"]
    guard = sink.inner
    assert guard.budget.spend()["run"]["llm_calls"] == 1


def test_a_call_whose_usage_does_not_read_is_counted_and_warned_once():
    from kestkit.guard import Budget, Guarded

    guard = Guarded(Regulator.for_user("alice"), budget=Budget(max_llm_calls=10))
    bodies = [
        [chunk("Done."), {**usage_chunk(1, 1), "usage": wire_usage("chat stream", 120, v)}]
        for v in ("many", {"n": 240}, Literal("1e400"))
    ]
    c = client(Server(bodies))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in bodies:
            for _ in regulate(guard, chat_stream(c, stream_options={"include_usage": True})):
                pass
    assert guard.budget.spend()["run"]["llm_calls"] == 3
    assert guard.decide().stop.kind == "usage_not_reported"
    assert [str(w.message) for w in caught if w.category is KestkitWarning] == [
        "kestkit: a call's usage held completion_tokens='many', which is not a count of "
        "tokens, so its cost was fed as usage_missing()"
    ]


@pytest.mark.parametrize(
    "prompt, completion_, fed",
    [
        (120, 40.0, (120, 40)),  # an integral float, as some servers write counts
        (2**40, 40, (0xFFFFFFFF, 40)),  # past the regulator's field: saturated
        (10**400, 40, (0xFFFFFFFF, 40)),
    ],
)
def test_counts_that_read(prompt, completion_, fed):
    sink = one_call("chat stream", wire_usage("chat stream", prompt, completion_))
    cost = sink.events[-1]
    assert cost.name == "cost" and (cost.args["tokens_in"], cost.args["tokens_out"]) == fed


JSON = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats()
    | st.text(max_size=6)
    | st.sampled_from([-1, 0, 2**32, 10**400, Literal("1e400"), Literal("-0")]),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=5,
)
# Model names: text, text with a lone surrogate (JSON carries it as an escape), or anything.
NAMES = st.one_of(
    st.text(max_size=12),
    st.builds(
        lambda a, s, b: a + s + b,
        st.text(max_size=4),
        st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),
        st.text(max_size=4),
    ),
    JSON,
)


@st.composite
def usages(draw: Any, shape: str) -> Any:
    """Usage as the wire might carry it: a good one with fields replaced or dropped, or any JSON."""
    if draw(st.booleans()):
        return draw(JSON)
    u = wire_usage(
        shape,
        draw(st.integers(0, 10**6)),
        draw(st.integers(0, 10**6)),
        draw(st.integers(0, 100)),
        draw(st.integers(0, 100)),
    )
    paths = [(k,) for k in u] + [(k, d) for k, v in u.items() if isinstance(v, dict) for d in v]
    for path in draw(st.lists(st.sampled_from(paths), max_size=3, unique=True)):
        where = u
        for step in path[:-1]:
            where = where.get(step) if isinstance(where, dict) else None
        if isinstance(where, dict):
            if draw(st.booleans()):
                where.pop(path[-1], None)
            else:
                where[path[-1]] = draw(JSON)
    return u


@settings(
    max_examples=40, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow]
)
@given(data=st.data())
@pytest.mark.parametrize("shape", SHAPES)
def test_every_model_call_feeds_exactly_one_of_cost_and_usage_missing(shape, data):
    u = data.draw(usages(shape), label="usage")
    model = data.draw(NAMES, label="model")
    sink = one_call(shape, u, model)
    ends = [e for e in sink.events if e.name in ("cost", "usage_missing")]
    assert len(ends) == 1, sink.names()
    guard = sink.inner
    assert guard.budget.spend()["run"]["llm_calls"] == 1
    if ends[0].name == "cost":
        args = ends[0].args
        for name in ("tokens_in", "tokens_out", "cached_input_tokens", "reasoning_tokens"):
            n = args[name]
            assert n is None or (type(n) is int and 0 <= n <= 0xFFFFFFFF), (name, n)
        assert args["model"] is None or isinstance(args["model"], str)
    # Whatever came, what the guard keeps can be stored as UTF-8 JSON and read back.
    state = guard.export_state()
    text = json.dumps(state, ensure_ascii=False, allow_nan=False)
    assert json.loads(text.encode("utf-8").decode("utf-8")) == state


def test_a_stream_closed_early_is_finished_with_what_it_carried():
    sink = Recorder(Regulator.for_user("alice"))
    stream = chat_stream(client(Server([RICH_STREAM])), logprobs=True)
    with pytest.warns(KestkitWarning, match="closed before it finished"):
        for item in regulate(sink, stream, user_message=USER):
            if item.choices and item.choices[0].delta.content == " now.":
                break
    assert sink.names() == ["turn_start"] + ["token"] * 4 + ["turn_complete", "usage_missing"]
    assert sink.events[-2].args == {"full_response": "Rolling out now."}


def test_a_failing_stream_raises_to_the_host_and_counts_a_call_without_usage():
    class Broken(Exception):
        pass

    def failing():
        yield from (
            openai.types.chat.ChatCompletionChunk.model_validate(c) for c in RICH_STREAM[:3]
        )
        raise Broken("connection reset")

    sink = Recorder(Regulator.for_user("alice"))
    with pytest.raises(Broken, match="connection reset"):
        for _ in regulate(sink, failing(), user_message=USER):
            pass
    assert sink.names()[-1] == "usage_missing" and "turn_complete" not in sink.names()


def test_faults_in_reading_stay_inside_and_the_stream_goes_on():
    class Unreadable:
        """A chunk-shaped object whose choices cannot be read."""

        object = "chat.completion.chunk"
        usage = None
        model = MODEL

        @property
        def choices(self):
            raise KeyError("choices")

    good = [openai.types.chat.ChatCompletionChunk.model_validate(c) for c in RICH_STREAM]
    items: List[Any] = good[:2] + [Unreadable(), 42, None] + good[2:]
    sink = Recorder(Regulator.for_user("alice"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen = list(regulate(sink, items, user_message=USER))
    assert all(a is b for a, b in zip(seen, items)) and len(seen) == len(items)
    assert [w.category for w in caught] == [KestkitWarning]
    assert "openai stream item" in str(caught[0].message)
    assert without_wallclock(sink.events) == RICH_EVENTS  # nothing else lost


def test_a_misbehaving_sink_does_not_break_the_stream():
    class Exploding(SinkWrapper):
        def tool_call(self, *args: Any, **kwargs: Any) -> None:
            raise RuntimeError("sink broke")

    sink = Exploding(Regulator.for_user("alice"))
    stream = chat_stream(client(Server([RICH_STREAM])), logprobs=True)
    with pytest.warns(KestkitWarning):
        assert len(list(regulate(sink, stream, user_message=USER))) == len(RICH_STREAM)
    assert sink.regulator.total_tokens_out() == 40


def test_chat_stream_helper_events_feed_the_same():
    sink = Recorder(Regulator.for_user("alice"))
    c = client(Server([RICH_STREAM]))
    with c.chat.completions.stream(
        model=MODEL,
        messages=[{"role": "user", "content": USER}],
        logprobs=True,
        stream_options={"include_usage": True},
    ) as events:
        for _ in regulate(sink, events, user_message=USER):
            pass
    assert without_wallclock(sink.events) == RICH_EVENTS


def test_bad_arguments_raise_at_the_call():
    stream: List[Any] = []
    with pytest.raises(TypeError, match="kest.Regulator"):
        regulate("alice", stream)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="user_message"):
        regulate(Regulator.for_user("a"), stream, user_message=5)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="ChatCompletion or a Response"):
        record(Regulator.for_user("a"), {"choices": []})
    with pytest.raises(ValueError, match="wallclock_ms"):
        record(Regulator.for_user("a"), object(), wallclock_ms=-1)


# -- threads ----------------------------------------------------------------------


def test_a_stream_resumed_on_worker_threads_is_queued_not_faulted():
    # Servers that stream a sync iterator run each next() in a thread pool.
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg)
    stream = iter(
        regulate(sink, chat_stream(client(Server([RICH_STREAM])), logprobs=True), user_message=USER)
    )
    next(stream)  # on the owner: the fast path is bound here
    errors: List[BaseException] = []

    def pull() -> None:
        try:
            for _ in stream:
                pass
        except BaseException as exc:  # the regulator's thread fault is a BaseException
            errors.append(exc)

    t = threading.Thread(target=pull)
    t.start()
    t.join()
    assert errors == []
    assert reg.total_tokens_out() == 0  # queued, not fed
    assert sink.apply_pending() > 0
    assert reg.total_tokens_out() == 40 and reg.logprob_coverage() == 1.0
    assert reg.tool_counts_by_name() == {"kubectl": 1, "notify": 1}


# -- async ------------------------------------------------------------------------------


def test_aregulate_feeds_what_regulate_feeds():
    async def main() -> Recorder:
        sink = Recorder(Regulator.for_user("alice"))
        c = async_client(Server([RICH_STREAM]))
        stream = await c.chat.completions.create(
            model=MODEL,
            messages=[{"role": "user", "content": USER}],
            stream=True,
            logprobs=True,
            stream_options={"include_usage": True},
        )
        async for _ in aregulate(sink, stream, user_message=USER):
            pass
        return sink

    sink = asyncio.run(main())
    assert without_wallclock(sink.events) == RICH_EVENTS


def test_aregulate_closed_early_and_missing_usage():
    async def main() -> Recorder:
        sink = Recorder(Regulator.for_user("alice"))
        stream = await async_client(Server([[chunk("a"), chunk("b")]])).chat.completions.create(
            model=MODEL, messages=[{"role": "user", "content": "hi"}], stream=True
        )
        gen = aregulate(sink, stream, user_message="hi")
        async for _ in gen:
            break
        await gen.aclose()  # type: ignore[attr-defined]
        return sink

    with pytest.warns(KestkitWarning, match="closed before"):
        sink = asyncio.run(main())
    assert sink.names() == ["turn_start", "token", "turn_complete", "usage_missing"]


# -- non-streamed and the Responses API ----------------------------------------------------


def test_record_of_a_completion_feeds_what_its_stream_feeds():
    body = completion(
        "Rolling out now.",
        logprobs=[("Rolling", -0.25), (" out", 0.0), (" now", -1.5), (".", -0.01)],
        tool_calls=[("call_a", "kubectl", '{"cmd": "rollout status"}'), ("call_b", "notify", "{}")],
        usage_=usage(120, 40, cached=64, reasoning=8),
    )
    c = client(Server([body]))
    response = c.chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": USER}], logprobs=True
    )
    sink = Recorder(Regulator.for_user("alice"))
    record(sink, response, user_message=USER, wallclock_ms=850)
    assert without_wallclock(sink.events) == RICH_EVENTS
    assert sink.events[-1].args["wallclock_ms"] == 850


RESPONSE_EVENTS = [
    ("turn_start", {"user_message": USER}),
    ("token", {"token": "Checking", "logprob": -0.3, "index": 0}),
    ("token", {"token": " status", "logprob": CERTAIN_LOGPROB, "index": 1}),
    ("token", {"token": ".", "logprob": -0.02, "index": 2}),
    (
        "tool_call",
        {"tool_name": "kubectl", "args_json": '{"cmd": "rollout status"}', "call_id": "call_1"},
    ),
    ("turn_complete", {"full_response": "Checking status."}),
    (
        "cost",
        {
            "tokens_in": 90,
            "tokens_out": 12,
            "provider": "openai",
            "model": MODEL,
            "cached_input_tokens": 32,
            "reasoning_tokens": 4,
        },
    ),
]


def test_responses_stream_its_helper_and_record_feed_the_same():
    pieces = [[("Checking", -0.3), (" status", 0.0)], [(".", -0.02)]]
    calls = [("fc_1", "call_1", "kubectl", ['{"cmd": ', '"rollout status"}'])]
    u = response_usage(90, 12, cached=32, reasoning=4)
    streamed_body = response_events(pieces, calls, usage_=u)
    final = streamed_body[-1]["response"]
    c = client(Server([streamed_body, streamed_body, final]))

    streamed = Recorder(Regulator.for_user("alice"))
    stream = c.responses.create(
        model=MODEL, input=USER, stream=True, include=["message.output_text.logprobs"]
    )
    seen = list(regulate(streamed, stream, user_message=USER))
    assert len(seen) == len(streamed_body)
    assert without_wallclock(streamed.events) == RESPONSE_EVENTS

    helper = Recorder(Regulator.for_user("alice"))
    with c.responses.stream(
        model=MODEL, input=USER, include=["message.output_text.logprobs"]
    ) as events:
        for _ in regulate(helper, events, user_message=USER):
            pass
    assert without_wallclock(helper.events) == RESPONSE_EVENTS

    recorded = Recorder(Regulator.for_user("alice"))
    record(recorded, c.responses.create(model=MODEL, input=USER), user_message=USER)
    assert without_wallclock(recorded.events) == RESPONSE_EVENTS


def test_responses_events_missing_usage_and_calls_without_done_events():
    # A stream cut before response.completed still feeds its complete calls.
    body = response_events([[("Hi", -0.1)]], [("fc_1", "call_1", "search", ['{"q":', '"x"}'])])
    body = [
        e
        for e in body
        if e["type"] not in ("response.completed", "response.function_call_arguments.done")
    ]
    sink = Recorder(Regulator.for_user("alice"))
    stream = client(Server([body])).responses.create(model=MODEL, input="hi", stream=True)
    with pytest.warns(KestkitWarning, match="without its response.completed"):
        for _ in regulate(sink, stream, user_message="hi"):
            pass
    assert sink.names() == ["turn_start", "token", "tool_call", "turn_complete", "usage_missing"]
    assert sink.events[2].args == {
        "tool_name": "search",
        "args_json": '{"q":"x"}',
        "call_id": "call_1",
    }


def test_record_of_a_response_without_logprobs_or_usage():
    body = response_object([message_item("All good."), function_item("fc_9", "c9", "ping", "{}")])
    for part in body["output"][0]["content"]:
        part["logprobs"] = None
    sink = Recorder(Regulator.for_user("alice"))
    with pytest.warns(KestkitWarning, match="no usage"):
        record(sink, client(Server([body])).responses.create(model=MODEL, input="x"))
    assert without_wallclock(sink.events) == [
        ("token", {"token": "All good.", "logprob": 0.0, "index": 0}),
        ("tool_call", {"tool_name": "ping", "args_json": "{}", "call_id": "c9"}),
        ("turn_complete", {"full_response": "All good."}),
        ("usage_missing", {}),
    ]


def test_missing_sdk_names_the_extra():
    code = (
        "import sys; sys.modules['openai'] = None\n"
        "try:\n    import kestkit.openai\n"
        "except ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == (
        "kestkit.openai needs the openai SDK: pip install 'kest-regulator[openai]'"
    )


# -- a user-shaped loop against the same turn fed by hand ---------------------------------


def load_example() -> Any:
    import importlib.util
    import os

    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "openai_loop.py")
    module_spec = importlib.util.spec_from_file_location("openai_loop_example", path)
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def verdict_key(verdict: Any) -> Tuple[Any, ...]:
    stop = verdict.stop
    warning = verdict.warning
    return (
        verdict.decision.kind,
        None if stop is None else (stop.kind, dict(stop.details)),
        None if warning is None else warning.kind,
    )


def hand_fed_steps(example: Any) -> Tuple[List[Tuple[str, Tuple[Any, ...]]], Regulator]:
    """The example's four turns, fed event by event with the module's factories."""
    reg = Regulator.for_user(example.USER).with_cost_cap(example.COST_CAP)
    sink = RegulatorSink(reg)  # only for the verdict's shape; events go to reg directly
    steps: List[Tuple[str, Tuple[Any, ...]]] = []

    def step(label: str) -> None:
        steps.append((label, verdict_key(sink.decide())))

    calls = 0
    script = list(example.SCRIPT)

    def model_call(first: bool) -> str:
        nonlocal calls
        kind, text, logprob, tokens_out = script.pop(0)
        calls += 1
        if first:
            reg.on_event(LLMEvent.turn_start(example.TASK))
        if kind == "tool":
            reg.on_event(LLMEvent.tool_call("kubectl", '{"cmd": "rollout status"}'))
            reg.on_event(LLMEvent.turn_complete(""))
        else:
            words = text.split(" ")
            for i, word in enumerate(words):
                reg.on_event(LLMEvent.token(word if i == 0 else " " + word, logprob, i))
            reg.on_event(LLMEvent.turn_complete(text))
        reg.on_event(LLMEvent.cost(100, tokens_out, 0, "openai"))
        return kind

    # Turn 1: five tool calls, each answered by a failed run.
    for n in range(5):
        model_call(first=n == 0)
        step("model call → tool call")
        if n < 4:
            reg.on_event(
                LLMEvent.tool_result("kubectl", False, 250, "timed out waiting for rollout")
            )
            step("tool result")
    for grade, label in (
        (0.9, "model call → answer"),
        (None, None),
        (0.3, "model call → answer"),
        (0.2, "model call → answer"),
    ):
        if label is None:
            for text in (
                "Use the blue-green deploy script",
                "Never skip the smoke tests",
                "Tag the release before rolling out",
            ):
                reg.on_event(LLMEvent.user_correction(text, True))
            step("three corrections")
            continue
        model_call(first=True)
        step(label)
        reg.on_event(LLMEvent.quality_feedback(grade))
        step(f"graded {grade}")
    return steps, reg


def test_a_user_loop_over_the_sdk_decides_as_the_same_turns_fed_by_hand(capsys, monkeypatch):
    example = load_example()
    recorders: List[Recorder] = []

    def recording_sink(reg: Regulator) -> Recorder:
        recorders.append(Recorder(RegulatorSink(reg), tokens=False))
        return recorders[-1]

    monkeypatch.setattr(example, "RegulatorSink", recording_sink)
    steps = example.main()
    capsys.readouterr()
    by_sdk = [(label, verdict_key(v)) for label, v in steps]
    by_hand, reg = hand_fed_steps(example)
    assert by_sdk == by_hand
    kinds = [key[1][0] if key[1] else key[2] or key[0] for _, key in by_sdk]
    assert kinds[8] == "repeated_tool_call_loop" and kinds[-1] == "cost_cap_reached"
    assert {"procedural_warning", "scope_drift_warn", "continue"} <= set(kinds)
    # Both regulators end in the same state.
    sdk_reg = recorders[0].regulator
    assert sdk_reg.total_tokens_out() == reg.total_tokens_out() == 170
    assert sdk_reg.confidence() == reg.confidence()
    assert sdk_reg.logprob_coverage() == reg.logprob_coverage() == 1.0
    assert sdk_reg.metrics_snapshot()["kest.tool_total_calls"] == 0.0
    # Every model call's usage arrived: no call went uncounted.
    assert recorders[0].names().count("cost") == 8 and "usage_missing" not in recorders[0].names()
