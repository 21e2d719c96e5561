"""A guarded agent loop over the real openai client, its transport mocked.

Nothing grades the responses, so kest's own cost cap never breaks; the
guard's budget stops the loop. The events the guard received are then fed
by hand to a fresh guard, which must reach the same verdicts.
"""

from __future__ import annotations

import json
import warnings
from typing import Any, Dict, List, Optional, Tuple

import pytest

openai = pytest.importorskip("openai")
httpx2 = pytest.importorskip("httpx2")

from openai_wire import MODEL, Server, chunk, client, tool_fragment, usage_chunk  # noqa: E402

import kest  # noqa: E402
from kestkit import EVENT_PARAMS, Event, KestkitWarning, SinkWrapper, TurnTracker  # noqa: E402
from kestkit.guard import Budget, Guarded, LoopGuard, Price  # noqa: E402
from kestkit.openai import regulate  # noqa: E402

TASK = "Find where the invoice totals are rounded"
TOOLS = [
    {"type": "function", "function": {"name": name, "parameters": {"type": "object"}}}
    for name in ("read_file", "grep")
]


class Log(SinkWrapper):
    """Notes every event as it passes (tokens take the fast path around it), and
    each decide() as None, so that a replay can decide at the same points."""

    def __init__(self, inner: Any) -> None:
        super().__init__(inner)
        self.entries: List[Optional[Event]] = []

    def decide(self) -> Any:
        self.entries.append(None)
        return super().decide()

    @property
    def events(self) -> List[Event]:
        return [e for e in self.entries if e is not None]


def _noting(name: str) -> Any:
    params = EVENT_PARAMS[name]

    def method(self: Log, *args: Any, **kwargs: Any) -> None:
        values = dict(zip(params, args), **kwargs)
        self.entries.append(Event(name, {k: v for k, v in values.items() if v is not None}))
        getattr(SinkWrapper, name)(self, *args, **kwargs)

    return method


for _name in ("turn_start", "turn_complete", "cost", "tool_call", "tool_result", "usage_missing"):
    setattr(Log, _name, _noting(_name))


def step_body(n: int, *, with_usage: bool = True) -> List[Dict[str, Any]]:
    """The model's n-th answer: one tool call, its arguments in two fragments."""
    name, args = (
        ("read_file", {"path": f"billing/invoice_{n}.py"})
        if n % 2
        else ("grep", {"pattern": f"round{n}"})
    )
    text = json.dumps(args)
    items = [
        chunk(role="assistant"),
        chunk(tool_calls=[tool_fragment(0, call_id=f"call_{n}", name=name, args=text[:7])]),
        chunk(tool_calls=[tool_fragment(0, args=text[7:])]),
        chunk(finish="tool_calls"),
    ]
    if with_usage:
        items.append(usage_chunk(1800, 240, cached=1536))
    return items


def agent(
    sink: Any, server: Server, *, include_usage: bool = True, max_steps: int = 30
) -> List[Tuple[str, Any]]:
    """A user-shaped loop: stream, run the tool calls, decide; stop on verdict.stop."""
    oa = client(server)
    tracker = TurnTracker()
    messages: List[Dict[str, Any]] = [{"role": "user", "content": TASK}]
    trace: List[Tuple[str, Any]] = []
    for _ in range(max_steps):
        user_message = tracker.observe([(m["role"], m.get("content") or "") for m in messages])
        stream = oa.chat.completions.create(
            model="gpt-4o-mini",
            messages=messages,
            tools=TOOLS,
            stream=True,
            logprobs=True,
            **({"stream_options": {"include_usage": True}} if include_usage else {}),
        )
        calls: Dict[int, Dict[str, str]] = {}
        for c in regulate(sink, stream, user_message=user_message):
            for choice in c.choices:
                for frag in choice.delta.tool_calls or ():
                    entry = calls.setdefault(frag.index, {"id": "", "name": "", "arguments": ""})
                    entry["id"] = frag.id or entry["id"]
                    entry["name"] = (
                        (frag.function.name or entry["name"]) if frag.function else entry["name"]
                    )
                    entry["arguments"] += (frag.function.arguments or "") if frag.function else ""
        verdict = sink.decide()
        trace.append(("model", verdict))
        if verdict.stop:
            break
        messages.append(
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": e["id"],
                        "type": "function",
                        "function": {"name": e["name"], "arguments": e["arguments"]},
                    }
                    for e in calls.values()
                ],
            }
        )
        for e in calls.values():
            sink.tool_result(e["name"], True, 4, call_id=e["id"])
            messages.append({"role": "tool", "tool_call_id": e["id"], "content": "ok"})
        verdict = sink.decide()
        trace.append(("tools", verdict))
        if verdict.stop:
            break
    return trace


PRICES = {"gpt-4o-mini": Price(input=0.15, output=0.60, cached_input=0.075)}


@pytest.mark.parametrize(
    "budget, stops_after, details",
    [
        (
            dict(max_output_tokens=1000),
            5,
            {"scope": "run", "limit": "max_output_tokens", "spent": 1200, "max": 1000},
        ),
        (
            dict(max_llm_calls=4),
            4,
            {"scope": "run", "limit": "max_llm_calls", "spent": 4, "max": 4},
        ),
        # Priced from the dated model the response names, cached input at its own rate:
        # (264 * 0.15 + 1536 * 0.075 + 240 * 0.60) / 1e6 = $0.0002988 a call.
        (
            dict(max_usd=0.0015, prices=PRICES),
            6,
            {
                "scope": "run",
                "limit": "max_usd",
                "spent": pytest.approx(6 * 0.0002988),
                "max": 0.0015,
            },
        ),
        (
            dict(per_user={"max_input_tokens": 5400}),
            3,
            {"scope": "user", "limit": "max_input_tokens", "spent": 5400, "max": 5400},
        ),
    ],
)
def test_a_guarded_openai_loop_stops_on_the_budget_with_no_grades(budget, stops_after, details):
    server = Server([step_body(n) for n in range(1, 31)])
    reg = kest.Regulator.for_user("alice").with_cost_cap(1000)
    log = Log(reg)
    guard = Guarded(log, budget=Budget(**budget), loops=LoopGuard())
    trace = agent(guard, server)

    assert len(server.requests) == stops_after
    where, verdict = trace[-1]
    assert where == "model" and verdict.stop.kind == "budget_exceeded"
    assert {k: verdict.stop.details[k] for k in details} == details
    # kest alone goes on: its cap breaks only on poor grades, and none came.
    assert not verdict.decision.is_circuit_break()
    assert reg.total_tokens_out() == 240 * stops_after
    assert all(v.stop is None for _, v in trace[:-1])

    # The same turn fed by hand, deciding at the same points, reaches the same verdicts.
    by_hand = Guarded(
        kest.Regulator.for_user("alice").with_cost_cap(1000),
        budget=Budget(**budget),
        loops=LoopGuard(),
    )
    verdicts = []
    for entry in log.entries:
        if entry is None:
            verdicts.append(by_hand.decide())
        else:
            entry.feed(by_hand)

    def shown(v: Any) -> Tuple[Any, ...]:
        return (v.decision.kind, v.stop, v.warning)

    assert [shown(v) for v in verdicts] == [shown(v) for _, v in trace]


def test_the_events_the_guard_received():
    server = Server([step_body(n) for n in range(1, 3)])
    log = Log(kest.Regulator.for_user("alice"))
    guard = Guarded(log, budget=Budget(max_llm_calls=2), loops=LoopGuard())
    agent(guard, server)
    wallclock = [e.args["wallclock_ms"] for e in log.events if e.name == "cost"]
    assert [
        (e.name, {k: v for k, v in e.args.items() if k != "wallclock_ms"}) for e in log.events
    ] == [
        ("turn_start", {"user_message": TASK}),
        (
            "tool_call",
            {
                "tool_name": "read_file",
                "args_json": '{"path": "billing/invoice_1.py"}',
                "call_id": "call_1",
            },
        ),
        ("turn_complete", {"full_response": ""}),
        (
            "cost",
            {
                "tokens_in": 1800,
                "tokens_out": 240,
                "provider": "openai",
                "model": MODEL,
                "cached_input_tokens": 1536,
                "reasoning_tokens": 0,
            },
        ),
        (
            "tool_result",
            {"tool_name": "read_file", "success": True, "duration_ms": 4, "call_id": "call_1"},
        ),
        (
            "tool_call",
            {"tool_name": "grep", "args_json": '{"pattern": "round2"}', "call_id": "call_2"},
        ),
        ("turn_complete", {"full_response": ""}),
        (
            "cost",
            {
                "tokens_in": 1800,
                "tokens_out": 240,
                "provider": "openai",
                "model": MODEL,
                "cached_input_tokens": 1536,
                "reasoning_tokens": 0,
            },
        ),
    ]
    assert all(isinstance(ms, int) and ms >= 0 for ms in wallclock)


def test_a_stream_without_usage_stops_the_run():
    server = Server([step_body(n, with_usage=False) for n in range(1, 5)])
    guard = Guarded(kest.Regulator.for_user("alice"), budget=Budget(max_output_tokens=10_000))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KestkitWarning)  # kestkit.openai's hint, tested there
        trace = agent(guard, server, include_usage=False)
    assert len(server.requests) == 1
    stop = trace[-1][1].stop
    assert stop.kind == "usage_not_reported" and stop.details["calls_without_usage"] == 1
    assert guard.budget.spend()["run"]["output_tokens"] == 0  # never counted as zero spend...
    assert guard.budget.spend()["run"]["llm_calls"] == 1  # ...but counted as a call


def test_a_looping_model_is_stopped_by_the_loop_guard():
    # The model asks for the same read again and again.
    server = Server([step_body(1) for _ in range(10)])
    guard = Guarded(kest.Regulator.for_user("alice"), loops=LoopGuard())
    trace = agent(guard, server)
    assert len(server.requests) == 4  # third call warned, fourth stopped
    assert [v.warning.kind for _, v in trace if v.warning] == ["repeated_call", "repeated_call"]
    assert trace[-1][1].stop.kind == "repeated_call"


def test_a_model_name_with_a_lone_surrogate_is_counted_and_saved(tmp_path):
    # The provider's JSON names the model "gpt-4o-mini\ud800": Python reads a
    # str that no store can write as UTF-8. The call is counted under the
    # name escaped, and every save of the user goes on working.
    from kestkit.store import SqliteStore

    store = SqliteStore(tmp_path / "kest.db")

    def chain(reg: Any) -> Guarded:
        return Guarded(reg, budget=Budget(max_usd=1.0, prices={}))

    items = step_body(1)
    items[-1]["model"] = "gpt-4o-mini\ud800"
    server = Server([items, step_body(2)])
    for _ in range(2):
        with store.session("alice", sink=chain) as guard:
            for _ in regulate(
                guard,
                client(server).chat.completions.create(
                    model="gpt-4o-mini",
                    messages=[],
                    stream=True,
                    stream_options={"include_usage": True},
                ),
            ):
                pass
            stop = guard.decide().stop
    with store.session("alice", sink=chain) as guard:
        assert guard.budget.spend()["user"]["llm_calls"] == 2
    assert stop.kind == "price_unknown"
    assert stop.details["models"] == ["gpt-4o-mini\\ud800", MODEL]
