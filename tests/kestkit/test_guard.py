"""kestkit.guard: budgets, loop rules, precedence, restarts and threads.

The heart of it is one table of event streams, each run through a fresh
guard, with the stop kind it must end on (or None) and the event at which
that stop first shows. Each stop kind fires on its rows and on no other.
"""

import copy
import json
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kest
from kestkit import RegulatorSink, SinkWrapper, Verdict
from kestkit.guard import (
    PRECEDENCE,
    STOP_KINDS,
    Budget,
    Guarded,
    Limits,
    LoopGuard,
    Price,
    canonical_args,
)


class Clock:
    """A clock the test moves: `mono` for the run's time, `wall` for the period."""

    def __init__(self, wall=1_000_000.0):
        self.mono = 50.0
        self.wall = wall

    def monotonic(self):
        return self.mono

    def time(self):
        return self.wall


PRICES = {"gpt-4o": Price(2.5, 10.0, cached_input=1.25), "o3": Price(2.0, 8.0, reasoning=8.0)}


def make_guard(clock, budget=None, loops=None, user="alice"):
    b = None
    if budget is not None:
        b = Budget(clock=clock.monotonic, wall_clock=clock.time, **budget)
    lg = None if loops is None else LoopGuard(**loops)
    return Guarded(kest.Regulator.for_user(user), budget=b, loops=lg)


def drive(stream, budget=None, loops=None):
    """Feed `stream` to a fresh guard; returns (guard, [(stop kind, warning kind)] per step)."""
    clock = Clock()
    guard = make_guard(clock, budget, loops)
    seen = []
    for step in stream:
        op, args = step[0], step[1:]
        if op == "turn":
            guard.turn_start(*args)
        elif op == "call":
            name, call_args = args[0], args[1]
            guard.tool_call(name, call_args, call_id=args[2] if len(args) > 2 else None)
        elif op == "ok":
            guard.tool_result(args[0], True, 5, call_id=args[1] if len(args) > 1 else None)
        elif op == "fail":
            guard.tool_result(args[0], False, 5, args[1])
        elif op == "got":  # a success and the tool's output
            guard.tool_result(args[0], True, 5, output=args[1])
        elif op == "cost":
            tokens_in, tokens_out = args[0], args[1]
            guard.cost(tokens_in, tokens_out, 100, "openai", **(args[2] if len(args) > 2 else {}))
        elif op == "missing":
            guard.usage_missing()
        elif op == "quality":
            guard.quality_feedback(args[0])
        elif op == "done":
            guard.turn_complete(args[0])
        elif op == "tick":
            clock.mono += args[0]
        elif op == "wall":
            clock.wall += args[0]
        elif op == "new_run":
            guard.new_run()
        elif op in ("restart", "restart_fresh"):
            # The worker dies; another builds the same guard for the same user
            # and (for "restart") restores what the store kept.
            stored = json.loads(json.dumps(guard.export_state()))
            guard = make_guard(clock, budget, loops)
            if op == "restart":
                guard.restore_state(stored)
        else:
            raise AssertionError(op)
        v = guard.decide()
        seen.append((v.stop.kind if v.stop else None, v.warning.kind if v.warning else None))
    return guard, seen


def calls(name, args, n, result=("ok",)):
    out = []
    for _ in range(n):
        out.append(("call", name, args))
        out.append((result[0], name) + tuple(result[1:]))
    return out


def reads(paths):
    return [
        s
        for p in paths
        for s in (("call", "read_file", json.dumps({"path": p})), ("ok", "read_file"))
    ]


FAIL = ("fail", "permission denied for table orders")
SQL = '{"query": "SELECT * FROM orders"}'
AB = [
    ("call", "search", '{"q": "kest"}'),
    ("ok", "search"),
    ("call", "fetch", '{"url": "https://a.example/kest"}'),
    ("ok", "fetch"),
]
ABC = AB + [("call", "summarise", '{"n": 3}'), ("ok", "summarise")]
LOOPS = {}  # a LoopGuard with its defaults
BIG = {"max_output_tokens": 10**9}  # a budget that never stops
TURN = [("turn", "Fix the failing billing export")]

# (id, budget, loops, stream, the stop kind it ends on, the 1-based step where
# that kind first shows). A row that expects None must never stop.
STREAMS = [
    # -- modelled on reported cases ------------------------------------------
    (
        "85 identical failing calls",
        None,
        LOOPS,
        TURN + calls("run_sql", SQL, 85, FAIL),
        "repeated_failure",
        1 + 5,
    ),
    (
        "15 identical read_file calls",
        None,
        LOOPS,
        TURN + calls("read_file", '{"path": "a.py"}', 15),
        "repeated_call",
        1 + 7,
    ),
    (
        "the same read with other spacing and key order",
        None,
        LOOPS,
        TURN
        + [
            ("call", "read_file", a)
            for a in (
                '{"path":"a.py","lines":[1,2]}',
                '{ "lines": [1, 2], "path": "a.py" }',
                '{"path": "a.py", "lines": [1,2]}',
                '{"lines":[1,2],"path":"a.py"}',
            )
        ],
        "repeated_call",
        1 + 4,
    ),
    ("A/B alternation, default thresholds", None, LOOPS, TURN + AB * 4, "repeated_call", 1 + 13),
    (
        "A/B alternation, repeat raised to 5",
        None,
        {"repeat": 5},
        TURN + AB * 4,
        "tool_cycle",
        1 + 13,
    ),
    ("A/B/C cycle, repeat raised to 5", None, {"repeat": 5}, TURN + ABC * 4, "tool_cycle", 1 + 19),
    (
        "reads of 15 different files",
        BIG,
        LOOPS,
        TURN + reads(f"src/m{i}.py" for i in range(15)),
        None,
        None,
    ),
    (
        "reads of 15 different files, near-duplicates on",
        None,
        {"near_duplicates": True},
        TURN + reads(f"src/m{i}.py" for i in range(15)),
        None,
        None,
    ),
    (
        "a polling tool exempted by name",
        None,
        {"exempt": ["wait_for_job"]},
        TURN + calls("wait_for_job", '{"job": 7}', 15),
        None,
        None,
    ),
    (
        "search with slightly different arguments",
        None,
        {"near_duplicates": True},
        TURN
        + [
            ("call", "search", json.dumps({"q": q, "page": None}))
            for q in (
                "Weather in Paris",
                "weather in paris",
                "Paris weather, in",
                "weather in  PARIS",
            )
        ],
        "near_duplicate_call",
        1 + 4,
    ),
    (
        "the same, near-duplicates off",
        None,
        LOOPS,
        TURN
        + [
            ("call", "search", json.dumps({"q": q}))
            for q in (
                "Weather in Paris",
                "weather in paris",
                "Paris weather, in",
                "weather in  PARIS",
            )
        ],
        None,
        None,
    ),
    (
        "a failing call across turns",
        None,
        LOOPS,
        [
            ("turn", "export the report"),
            ("call", "export", '{"fmt": "pdf"}'),
            ("fail", "export", "disk full"),
            ("turn", "try again"),
            ("call", "export", '{"fmt": "pdf"}'),
            ("fail", "export", "disk full"),
            ("turn", "once more"),
            ("call", "export", '{"fmt": "pdf"}'),
        ],
        "repeated_failure",
        8,
    ),
    (
        "a failing call whose error changes",
        None,
        LOOPS,
        TURN
        + [
            ("call", "export", "{}"),
            ("fail", "export", "disk full"),
            ("call", "export", "{}"),
            ("fail", "export", "quota exceeded"),
        ],
        None,
        None,
    ),
    (
        "a flaky call that succeeds between failures",
        None,
        {"repeat": 5},
        TURN
        + [
            ("call", "fetch", "{}"),
            ("fail", "fetch", "timeout"),
            ("call", "fetch", "{}"),
            ("ok", "fetch"),
            ("call", "fetch", "{}"),
            ("fail", "fetch", "timeout"),
            ("call", "fetch", "{}"),
        ],
        None,
        None,
    ),
    (
        "no warning first",
        None,
        {"warnings": 0},
        TURN + calls("read_file", '{"path": "a.py"}', 4),
        "repeated_call",
        1 + 5,
    ),
    (
        "non-JSON arguments compared as they are",
        None,
        LOOPS,
        TURN
        + [
            ("call", "shell", "ls -la"),
            ("call", "shell", "ls  -la"),
            ("call", "shell", "ls -la"),
            ("call", "shell", "ls -la"),
            ("call", "shell", "ls -la"),
        ],
        "repeated_call",
        1 + 5,
    ),
    # -- rules that read the tools' outputs ---------------------------------------
    (
        "the same result twice stops the third call before it runs",
        None,
        LOOPS,
        TURN
        + [
            s
            for _ in range(3)
            for s in (("call", "get_job", '{"id": 7}'), ("got", "get_job", "queued"))
        ],
        "repeated_call",
        1 + 5,
    ),
    (
        "a poll whose result changes never stops",
        None,
        LOOPS,
        TURN
        + [
            s
            for i in range(12)
            for s in (("call", "get_job", '{"id": 7}'), ("got", "get_job", f"{i * 8}% done"))
        ],
        None,
        None,
    ),
    (
        "polling again after a final state, with sleeps",
        None,
        LOOPS,
        TURN
        + [
            s
            for r in ("running", "running", "failed", "failed", "failed")
            for s in (
                ("call", "get_job", '{"id": 7}'),
                ("got", "get_job", json.dumps({"status": r})),
                ("call", "sleep", '{"seconds": 20}'),
                ("ok", "sleep"),
            )
        ],
        "stuck_poll",
        1 + 17,
    ),
    (
        "different queries, one substantial result",
        None,
        LOOPS,
        TURN
        + [
            s
            for q in ("rotate keys", "key rotation", "how to rotate a key", "rotating api keys")
            for s in (
                ("call", "search", json.dumps({"q": q})),
                ("got", "search", "1. Key rotation guide: /docs/keys/rotate " * 3),
            )
        ],
        "repeated_result",
        1 + 8,
    ),
    (
        "windows of lines already read",
        None,
        LOOPS,
        TURN
        + [
            s
            for a, b in ((1, 50), (51, 100), (20, 60), (30, 80), (10, 40))
            for s in (
                ("call", "read_file", json.dumps({"path": "a.py", "start_line": a, "end_line": b})),
                ("got", "read_file", f"lines {a}-{b}"),
            )
        ],
        "paged_reread",
        1 + 9,
    ),
    (
        "searches that all come back empty, a broad one among them",
        None,
        LOOPS,
        TURN
        + [
            s
            for q in (
                "vortex shedding at re 100",
                "cylinder drag table",
                "strouhal number data",
                "cfd",
                "drag",
            )
            for s in (
                ("call", "web_search", json.dumps({"query": q})),
                ("got", "web_search", "[no results]"),
            )
        ],
        "futile_search",
        1 + 10,
    ),
    (
        "a per-tool limit",
        None,
        {"limits": {"search": 2}},
        TURN + [("call", "search", json.dumps({"q": q})) for q in ("a", "b", "c")],
        "tool_limit_reached",
        1 + 3,
    ),
    # -- budgets, each limit -----------------------------------------------------
    (
        "max_output_tokens",
        {"max_output_tokens": 1000},
        None,
        TURN + [("cost", 10, 600), ("cost", 10, 399), ("cost", 10, 1)],
        "budget_exceeded",
        4,
    ),
    (
        "max_input_tokens",
        {"max_input_tokens": 5000},
        None,
        TURN + [("cost", 2500, 10), ("cost", 2500, 10)],
        "budget_exceeded",
        3,
    ),
    (
        "max_llm_calls",
        {"max_llm_calls": 3},
        None,
        TURN + [("cost", 1, 1)] * 3,
        "budget_exceeded",
        4,
    ),
    (
        "max_llm_calls counts a call with no usage",
        {"max_llm_calls": 3, "usage_missing_after": 5},
        None,
        TURN + [("cost", 1, 1), ("missing",), ("cost", 1, 1)],
        "budget_exceeded",
        4,
    ),
    (
        "max_tool_calls (different arguments, so no loop)",
        {"max_tool_calls": 6},
        LOOPS,
        TURN + reads(f"f{i}" for i in range(6)),
        "budget_exceeded",
        1 + 11,
    ),
    (
        "max_wallclock_s",
        {"max_wallclock_s": 30},
        None,
        TURN + [("tick", 20), ("cost", 1, 1), ("tick", 9.5), ("done", "ok"), ("tick", 0.5)],
        "budget_exceeded",
        6,
    ),
    (
        "max_wallclock_s counts from the run's first event",
        {"max_wallclock_s": 30},
        None,
        [("tick", 1000)] + TURN + [("tick", 29)],
        None,
        None,
    ),
    (
        "max_usd, cached input at its own price",
        {"max_usd": 0.05, "prices": PRICES},
        None,
        TURN
        + [("cost", 10_000, 2_000, {"model": "gpt-4o-2024-08-06", "cached_input_tokens": 8_000})]
        * 2,
        "budget_exceeded",
        3,
    ),
    (
        "max_usd, reasoning tokens",
        {"max_usd": 0.01, "prices": PRICES},
        None,
        TURN
        + [
            ("cost", 100, 1_000, {"model": "o3", "reasoning_tokens": 900}),
            ("cost", 100, 250, {"model": "o3"}),
        ],
        "budget_exceeded",
        3,
    ),
    (
        "max_usd with a model that has no price",
        {"max_usd": 1.0, "prices": PRICES},
        None,
        TURN + [("cost", 10, 10, {"model": "gpt-4o"}), ("cost", 10, 10, {"model": "mystery-1"})],
        "price_unknown",
        3,
    ),
    (
        "per-user max_usd over two runs",
        {"per_user": {"max_usd": 0.02}, "prices": PRICES},
        None,
        TURN
        + [
            ("cost", 1000, 1000, {"model": "gpt-4o"}),
            ("new_run",),
            ("cost", 1000, 1000, {"model": "gpt-4o"}),
        ],
        "budget_exceeded",
        4,
    ),
    (
        "a stream with no usage",
        {"max_output_tokens": 1000},
        None,
        TURN + [("done", "Here is the export."), ("missing",)],
        "usage_not_reported",
        3,
    ),
    (
        "no usage twice, after 2",
        {"max_output_tokens": 1000, "usage_missing_after": 2},
        None,
        TURN + [("missing",), ("cost", 1, 1), ("missing",)],
        "usage_not_reported",
        4,
    ),
    # -- a restart in the middle of a budget -------------------------------------
    (
        "restart mid-budget, state restored",
        {"max_output_tokens": 1000},
        LOOPS,
        TURN + [("cost", 10, 700), ("restart",), ("cost", 10, 300)],
        "budget_exceeded",
        4,
    ),
    (
        "restart mid-budget, state lost",
        {"max_output_tokens": 1000},
        LOOPS,
        TURN + [("cost", 10, 700), ("restart_fresh",), ("cost", 10, 300)],
        None,
        None,
    ),
    (
        "restart between two identical failures",
        None,
        {"digest_key": "fleet-secret-0123456789"},
        TURN
        + [
            ("call", "deploy", '{"env": "prod"}'),
            ("fail", "deploy", "403"),
            ("restart",),
            ("call", "deploy", '{"env": "prod"}'),
            ("fail", "deploy", "403"),
            ("call", "deploy", '{"env": "prod"}'),
        ],
        "repeated_failure",
        7,
    ),
    # Without a digest_key nothing identifies the call in the stored state.
    (
        "restart between two identical failures, no digest_key",
        None,
        LOOPS,
        TURN
        + [
            ("call", "deploy", '{"env": "prod"}'),
            ("fail", "deploy", "403"),
            ("restart",),
            ("call", "deploy", '{"env": "prod"}'),
            ("fail", "deploy", "403"),
            ("call", "deploy", '{"env": "prod"}'),
        ],
        None,
        None,
    ),
    # -- several apply: precedence -----------------------------------------------
    (
        "budget and a repeated failure",
        {"max_tool_calls": 3},
        LOOPS,
        TURN + calls("run_sql", SQL, 3, FAIL),
        "budget_exceeded",
        1 + 5,
    ),
    (
        "budget and kest's cost cap with poor quality",
        {"max_output_tokens": 500},
        None,
        TURN
        + [
            ("done", "..."),
            ("cost", 10, 20_000),
            ("quality", 0.1),
            ("quality", 0.1),
            ("quality", 0.1),
        ],
        "budget_exceeded",
        3,
    ),
    (
        "no usage and a repeated call",
        {"max_output_tokens": 100},
        LOOPS,
        TURN + calls("read_file", '{"path": "a.py"}', 4) + [("missing",)],
        "usage_not_reported",
        10,
    ),
    (
        "kest's cost cap when no guard rule applies",
        {"max_output_tokens": 10**6},
        LOOPS,
        TURN
        + [
            ("done", "..."),
            ("cost", 10, 20_000),
            ("quality", 0.1),
            ("quality", 0.1),
            ("quality", 0.1),
        ],
        "cost_cap_reached",
        6,
    ),
    (
        "kest's name-only loop without a LoopGuard",
        BIG,
        None,
        TURN + reads(f"f{i}" for i in range(5)),
        "repeated_tool_call_loop",
        1 + 9,
    ),
]


@pytest.mark.parametrize(
    "budget, loops, stream, kind, at", [r[1:] for r in STREAMS], ids=[r[0] for r in STREAMS]
)
def test_streams(budget, loops, stream, kind, at):
    guard, seen = drive(stream, budget, loops)
    stops = [s for s, _ in seen]
    first = next((i for i, s in enumerate(stops, 1) if s == kind), None)
    if kind is None:
        assert stops == [None] * len(stops), seen
    else:
        assert (stops[-1], first) == (kind, at), seen
        if kind in STOP_KINDS:
            # A guard's stop stays until the next run.
            assert all(s == kind for s in stops[first - 1 :]), seen


def test_every_guard_stop_kind_has_rows():
    assert {r[4] for r in STREAMS} >= set(STOP_KINDS)
    assert list(STOP_KINDS) == list(PRECEDENCE)


def test_loops_warn_before_they_stop():
    _, seen = drive(TURN + calls("run_sql", SQL, 4, FAIL), loops=LOOPS)
    # call, fail, call, fail (warned), call (stopped)
    assert seen[1:6] == [
        (None, None),
        (None, None),
        (None, None),
        (None, "repeated_failure"),
        ("repeated_failure", None),
    ]
    _, seen = drive(TURN + [("call", "read_file", '{"path": "a.py"}')] * 5, loops={"warnings": 2})
    assert seen[1:] == [
        (None, None),
        (None, None),
        (None, "repeated_call"),
        (None, "repeated_call"),
        ("repeated_call", None),
    ]


def test_a_warning_clears_on_the_next_call_that_finds_no_loop():
    stream = (
        TURN
        + [("call", "read_file", '{"path": "a.py"}')] * 3
        + [("ok", "read_file"), ("call", "read_file", '{"path": "b.py"}')]
    )
    _, seen = drive(stream, loops=LOOPS)
    assert [w for _, w in seen] == [None, None, None, "repeated_call", "repeated_call", None]


def test_the_name_only_loop_stays_in_the_decision():
    guard, seen = drive(TURN + reads(f"src/m{i}.py" for i in range(5)), budget=BIG, loops=LOOPS)
    verdict = guard.decide()
    assert verdict.stop is None
    assert verdict.decision.is_circuit_break()
    assert verdict.decision.reason.kind == "repeated_tool_call_loop"


def test_stop_details_name_the_call_and_the_figures():
    guard, _ = drive(TURN + calls("run_sql", SQL, 3, FAIL), loops=LOOPS)
    stop = guard.decide().stop
    assert stop.details["tool_name"] == "run_sql"
    assert stop.details["args"] == canonical_args(SQL)
    assert stop.details["error_summary"] == FAIL[1]
    assert stop.details["failures"] == 2 and stop.details["seen"] == 2
    assert "run_sql" in stop.suggestion

    guard, _ = drive(
        TURN + [("cost", 10, 2000), ("cost", 10, 10)],
        budget={"max_output_tokens": 1000, "per_user": Limits(max_output_tokens=1500)},
    )
    stop = guard.decide().stop
    # The user's limit is named first: a new run does not lift it.
    assert stop.details == {
        "scope": "user",
        "limit": "max_output_tokens",
        "spent": 2010,
        "max": 1500,
        "period_start": 950400.0,
        "period_end": 1036800.0,
    }
    assert "renews at 1970-01-13 00:00:00 UTC" in stop.suggestion
    guard.new_run()
    assert guard.decide().stop.details["scope"] == "user"

    guard, _ = drive(TURN + [("missing",)], budget={"max_usd": 1.0})
    assert guard.decide().stop.suggestion.startswith("Usage not reported:")
    assert STOP_KINDS["usage_not_reported"] == "usage not reported"


def test_usd_spend_prices_each_kind_of_token():
    guard, _ = drive(
        TURN
        + [
            ("cost", 10_000, 2_000, {"model": "gpt-4o-2024-08-06", "cached_input_tokens": 8_000}),
            ("cost", 100, 1_000, {"model": "o3", "reasoning_tokens": 900}),
        ],
        budget={"prices": {**PRICES, "o3": Price(2.0, 8.0, reasoning=4.0)}},
    )
    spend = guard.budget.spend()["run"]
    gpt4o = (2_000 * 2.5 + 8_000 * 1.25 + 2_000 * 10.0) / 1e6
    o3 = (100 * 2.0 + 100 * 8.0 + 900 * 4.0) / 1e6
    assert spend["usd"] == pytest.approx(gpt4o + o3)
    assert (spend["input_tokens"], spend["output_tokens"], spend["llm_calls"]) == (10_100, 3_000, 2)


def test_would_exceed_is_the_pre_call_check():
    clock = Clock()
    guard = make_guard(
        clock,
        {
            "max_output_tokens": 1000,
            "max_input_tokens": 4000,
            "per_user": {"max_output_tokens": 5000},
        },
    )
    budget = guard.budget
    guard.turn_start("summarise")
    guard.cost(1000, 600, 10)
    assert not budget.would_exceed(400)  # lands on the limit: allowed, stops after
    assert budget.would_exceed(401)
    assert budget.would_exceed(0, input_tokens=3001)
    guard.cost(10, 400, 10)
    assert budget.would_exceed(0)  # stopped already
    guard.new_run()
    assert not budget.would_exceed(1000)
    guard.cost(10, 1000, 10)
    guard.new_run()
    guard.cost(10, 1000, 10)
    guard.new_run()
    guard.cost(10, 1000, 10)
    guard.new_run()
    assert not budget.would_exceed(1000)  # the user's 4000 + 1000 lands on 5000
    assert budget.would_exceed(1001)
    with pytest.raises(ValueError, match="must not be negative"):
        budget.would_exceed(-1)


def test_budget_stops_whatever_the_quality():
    guard, seen = drive(
        TURN + [("done", "great answer"), ("cost", 10, 1500)] + [("quality", 1.0)] * 3,
        budget={"max_output_tokens": 1000},
    )
    assert guard.decide().stop.kind == "budget_exceeded"
    assert not guard.decide().decision.is_circuit_break()  # kest alone would go on


# -- state -------------------------------------------------------------------------


def test_export_restore_export_round_trips():
    guard, _ = drive(
        TURN
        + calls("run_sql", SQL, 2, FAIL)
        + AB
        + [("cost", 10, 20, {"model": "gpt-4o"}), ("missing",), ("tick", 3)],
        budget={"max_usd": 5.0, "prices": PRICES, "max_output_tokens": 10**6},
        loops=LOOPS,
    )
    state = guard.export_state()
    assert state["version"] == 1 and Guarded.state_key == "guard"
    text = json.dumps(state)
    assert "SELECT" not in text and "permission" not in text  # arguments and errors as digests only
    clock = Clock()
    other = make_guard(clock, {"max_usd": 5.0, "prices": PRICES, "max_output_tokens": 10**6}, LOOPS)
    other.restore_state(json.loads(text))
    assert other.export_state() == state
    assert other.decide().stop == guard.decide().stop


@pytest.mark.parametrize(
    "state, message",
    [
        ({"version": 2}, "unknown version 2"),
        ({}, "unknown version None"),
        ("{}", "expected a dict"),
        ({"version": 1, "budget": {"run": {"output_tokens": -5}}}, "budget.run.output_tokens"),
        ({"version": 1, "budget": {"run": {"usd": float("nan")}}}, "budget.run.usd"),
        ({"version": 1, "budget": {"run": {}, "user": [], "period_start": 0}}, "budget.user"),
        ({"version": 1, "loops": {"history": [["read_file", 3, ""]]}}, "loops.history"),
        ({"version": 1, "loops": {"failed": [["k", [["e", True]]]]}}, "loops.failed"),
        ({"version": 1, "budget": {}, "loops": {"stop": {"kind": 4}}}, "loops.stop"),
        # Numbers JSON can carry and the budget cannot hold: ValueError, never OverflowError.
        ({"version": 1, "budget": {"run": {"usd": 10**400}}}, "budget.run.usd"),
        (
            {"version": 1, "budget": {"user": {"wallclock_s": -(10**400)}}},
            "budget.user.wallclock_s",
        ),
        ({"version": 1, "budget": {"period_start": 10**400}}, "budget.period_start"),
        ({"version": 1, "budget": {"run": {"llm_calls": 10**400}}}, "budget.run.llm_calls"),
        ({"version": 1, "budget": {"usage_missing": 2**63}}, "budget.usage_missing"),
        # Text no store could write back.
        ({"version": 1, "budget": {"unpriced": ["gpt\ud800"]}}, "not storable"),
        ({"version": 1, "loops": {"history": [["read\udfff", "k", ""]]}}, "not storable"),
        (
            {
                "version": 1,
                "loops": {"stop": {"kind": "repeated_call", "details": {"n": float("inf")}}},
            },
            "not storable",
        ),
    ],
)
def test_restore_refuses_bad_state_and_changes_nothing(state, message):
    guard, _ = drive(
        TURN + [("cost", 10, 700)] + calls("deploy", "{}", 1, ("fail", "403")),
        budget={"max_output_tokens": 1000},
        loops=LOOPS,
    )
    before = guard.export_state()
    with pytest.raises(ValueError, match=message):
        guard.restore_state(state)
    assert guard.export_state() == before
    guard.cost(10, 300, 10)  # and it still works
    assert guard.decide().stop.kind == "budget_exceeded"


def stored(guard):
    """The guard's state as a store writes and reads it: UTF-8 JSON text."""
    text = json.dumps(guard.export_state(), ensure_ascii=False, allow_nan=False)
    return json.loads(text.encode("utf-8").decode("utf-8"))


# Valid guard state, to be broken at random: a budget's and a loop guard's.
def _valid_state():
    guard, _ = drive(
        TURN
        + calls("run_sql", SQL, 2, FAIL)
        + AB
        + [("cost", 10, 20, {"model": "mystery-1"}), ("missing",), ("tick", 3)],
        budget={"max_usd": 5.0, "prices": PRICES},
        loops=LOOPS,
    )
    return guard.export_state()


VALID_STATE = _valid_state()
# Values JSON can carry that a guard cannot keep are drawn half the time.
NASTY = st.sampled_from([-1, 2**63, 10**400, -(10**400), 1e308, "\ud800", "a\udfffb"])
ANY_JSON = NASTY | st.recursive(
    st.none() | st.booleans() | st.floats() | st.text(max_size=6) | st.integers() | NASTY,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3)
    ),
    max_leaves=6,
)


def _paths(value, path=()):
    yield path
    if isinstance(value, dict):
        for k, v in value.items():
            yield from _paths(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from _paths(v, path + (i,))


# The places to break, each list by its first entry: the budget's few fields
# as likely as the loop history's many entries.
STATE_PATHS = [
    p for p in _paths(VALID_STATE) if p and not any(type(k) is int and k for k in p[:-1])
]


@settings(max_examples=150, deadline=None, derandomize=True)
@given(data=st.data())
def test_corrupt_state_raises_only_what_a_store_maps_to_corrupt_record(data):
    state = copy.deepcopy(VALID_STATE)
    for path in data.draw(
        st.lists(st.sampled_from(STATE_PATHS), min_size=1, max_size=3), label="paths"
    ):
        where = state
        try:
            for step in path[:-1]:
                where = where[step]
            where[path[-1]] = data.draw(ANY_JSON, label=repr(path))
        except (KeyError, IndexError, TypeError):
            pass  # an earlier change took that path away
    guard = make_guard(Clock(), {"max_usd": 5.0, "prices": PRICES}, LOOPS)
    before = guard.export_state()
    try:
        guard.restore_state(state)
    except (ValueError, TypeError, KeyError):  # what the store reports as CorruptRecord
        assert guard.export_state() == before
        return
    # Accepted: it stores, and reads back to the same state.
    again = make_guard(Clock(), {"max_usd": 5.0, "prices": PRICES}, LOOPS)
    again.restore_state(stored(guard))
    assert again.export_state() == guard.export_state()
    guard.cost(10, 10, 1)  # and it still works
    guard.decide()


def test_the_per_user_period_rolls_over_live_and_across_a_restore():
    clock = Clock()
    config = {"per_user": {"max_llm_calls": 2}, "per_user_period_s": 3600}
    guard = make_guard(clock, config)
    guard.cost(1, 1, 1)
    guard.cost(1, 1, 1)
    guard.new_run()
    assert guard.decide().stop.details["scope"] == "user"
    clock.wall += 3600
    assert guard.decide().stop is None

    guard.cost(1, 1, 1)
    guard.cost(1, 1, 1)
    stored = guard.export_state()
    assert guard.decide().stop.kind == "budget_exceeded"
    clock.wall += 3600
    later = make_guard(clock, config)
    later.restore_state(stored)
    assert later.decide().stop is None
    assert later.budget.spend()["user"]["llm_calls"] == 0


class Skewed(Clock):
    """Another worker's clock: `skew` seconds off the first one's."""

    def __init__(self, first, skew):
        super().__init__()
        self.first, self.skew = first, skew

    def time(self):
        return max(0.0, self.first.wall + self.skew)


@settings(max_examples=150, deadline=None, derandomize=True)
@given(
    skew=st.floats(-5, 5),
    steps=st.lists(
        st.tuples(
            st.floats(-7200, 7200, allow_nan=False),
            st.sampled_from([0, 1]),
            st.sampled_from(["cost", "tool", "missing"]),
        ),
        max_size=30,
    ),
)
def test_a_users_spend_never_decreases_within_a_period_whatever_the_wall_clocks(skew, steps):
    # Two workers, the second's clock `skew` seconds off, take turns at one
    # user; the state passes between them as a store keeps it. The wall
    # clock jumps back and forth between events.
    clock = Clock(wall=1_000_000.0)
    clocks = [clock, Skewed(clock, skew)]
    config = {"per_user": {"max_llm_calls": 10**6}, "per_user_period_s": 3600}
    guard, on = make_guard(clock, config), 0
    seen = {}  # period start -> the user's spend last seen in it
    latest = None
    for jump, worker, event in steps:
        clock.wall = max(0.0, clock.wall + jump)
        if worker != on:
            state = stored(guard)
            guard, on = make_guard(clocks[worker], config), worker
            guard.restore_state(state)
        if event == "cost":
            guard.cost(3, 5, 1)
        elif event == "tool":
            guard.tool_call("read_file", "{}")
        else:
            guard.usage_missing()
        user = guard.budget.spend()["user"]
        start = user["period_start"]
        spend = (user["llm_calls"], user["tool_calls"], user["output_tokens"], user["input_tokens"])
        # Periods go forward only, and a period's spend only grows.
        assert latest is None or start >= latest
        assert all(a >= b for a, b in zip(spend, seen.get(start, (0, 0, 0, 0)))), (start, seen)
        seen[start] = spend
        latest = start


def test_a_wall_clock_stepped_back_across_the_period_end_keeps_the_spend():
    clock = Clock(wall=3600.0 * 100 - 0.5)
    guard = make_guard(clock, {"per_user": {"max_llm_calls": 3}, "per_user_period_s": 3600})
    made = 0
    # NTP steps the clock to and fro across the hour as the calls are made.
    for wall in [3600.0 * 100 - 0.5, 3600.0 * 100 + 0.5] * 4:
        clock.wall = wall
        if guard.decide().stop is None:
            guard.cost(1, 1, 1)
            made += 1
    # One in the old hour, then the new hour's three; the steps back do not
    # start the new hour's spend again.
    assert made == 4
    assert guard.budget.spend()["user"]["period_start"] == 3600.0 * 100


# -- matching results to calls --------------------------------------------------------


def test_results_match_calls_by_id_else_the_latest_open_call_of_that_name():
    guard = make_guard(Clock(), loops=LOOPS)
    a, b = '{"url": "https://a.example"}', '{"url": "https://b.example"}'
    for _ in range(3):
        guard.tool_call("fetch", a, call_id="ca")
        guard.tool_call("fetch", b, call_id="cb")
        guard.tool_result("fetch", False, 5, "404", call_id="ca")  # not the latest call
        guard.tool_result("fetch", True, 5, call_id="cb")
    stop = guard.decide().stop
    assert (stop.kind, stop.details["args"]) == ("repeated_failure", canonical_args(a))

    # Without ids: the latest open call of that name.
    guard = make_guard(Clock(), loops=LOOPS)
    for _ in range(3):
        guard.tool_call("fetch", a)
        guard.tool_call("search", '{"q": "x"}')
        guard.tool_call("fetch", b)
        guard.tool_result("fetch", False, 5, "404")  # b's
        guard.tool_result("search", True, 5)
        guard.tool_result("fetch", True, 5)  # a's
    stop = guard.decide().stop
    assert (stop.kind, stop.details["args"]) == ("repeated_failure", canonical_args(b))


@pytest.mark.parametrize(
    "a, b, same",
    [
        ('{"b": 1, "a": [1, 2]}', '{"a":[1,2],"b":1}', True),
        ('{"a": {"y": 1, "x": 2}}', '{"a":{"x":2,"y":1}}', True),
        ('{"a": "é"}', '{"a": "\\u00e9"}', True),
        ('{"path": "a.py"}', '{"path": "b.py"}', False),
        ('{"n": 1}', '{"n": "1"}', False),
        ("not json {", "not json {", True),
        ("not json {", "not  json {", False),
        (None, "", True),
        ("[" * 100_000, "[" * 100_000, True),  # deeper than the parser goes: compared as text
    ],
)
def test_canonical_args(a, b, same):
    assert (canonical_args(a) == canonical_args(b)) is same


# -- the sink contract ---------------------------------------------------------------


def test_refused_arguments_leave_the_guard_as_it_was():
    guard = make_guard(Clock(), {"max_tool_calls": 100}, LOOPS)
    with pytest.raises(TypeError, match="argument 'tool_name'"):
        guard.tool_call(42, "{}")
    with pytest.raises(TypeError, match="argument 'call_id'"):
        guard.tool_call("read_file", "{}", call_id=7)
    with pytest.raises(TypeError, match="argument 'tokens_out'"):
        guard.cost(1, 2.5, 1)
    with pytest.raises(OverflowError):
        guard.cost(1, 2**40, 1)  # refused by kest after the guard's own checks
    with pytest.raises(TypeError, match="argument 'model'"):
        guard.cost(1, 1, 1, model=3)
    assert guard.budget.spend()["run"]["tool_calls"] == 0
    assert guard.budget.spend()["run"]["llm_calls"] == 0
    assert guard.regulator.tool_total_calls() == 0
    guard.tool_call("read_file", "{}")
    assert guard.regulator.tool_total_calls() == 1


@pytest.mark.parametrize(
    "feed, argument, error",
    [
        # Text that no store could write: a lone surrogate, as JSON's "\\ud800" gives.
        (lambda g: g.cost(10, 10, 1, model="gpt-4o\ud800"), "model", ValueError),
        (lambda g: g.tool_call("read\udfff", "{}"), "tool_name", ValueError),
        (lambda g: g.tool_call("read", '{"q": "\ud800"}'), "args_json", ValueError),
        (lambda g: g.tool_call("read", "{}", call_id="c\ud800"), "call_id", ValueError),
        (lambda g: g.tool_result("read", False, 1, "\udc00 denied"), "error_summary", ValueError),
        (lambda g: g.tool_result("read", True, 1, call_id="\udc00"), "call_id", ValueError),
        # Counts past the regulator's 32 bits, whatever the inner sink would take.
        (lambda g: g.cost(2**32, 1, 1), "tokens_in", OverflowError),
        (lambda g: g.cost(1, 10**400, 1), "tokens_out", OverflowError),
        (
            lambda g: g.cost(1, 1, 1, cached_input_tokens=2**32),
            "cached_input_tokens",
            OverflowError,
        ),
        (lambda g: g.cost(1, 1, 1, reasoning_tokens=10**400), "reasoning_tokens", OverflowError),
    ],
)
@pytest.mark.parametrize("inner", ["regulator", "a sink that takes anything"])
def test_an_argument_that_could_not_be_stored_is_refused_by_name(feed, argument, error, inner):
    class TakesAnything(SinkWrapper):
        def cost(self, *args, **kwargs):
            pass

        def tool_call(self, *args, **kwargs):
            pass

        def tool_result(self, *args, **kwargs):
            pass

    reg = kest.Regulator.for_user("alice")
    budget = Budget(max_usd=5.0, prices=PRICES, clock=Clock().monotonic, wall_clock=Clock().time)
    guard = Guarded(
        reg if inner == "regulator" else TakesAnything(reg), budget=budget, loops=LoopGuard()
    )
    guard.turn_start("summarise the report")
    before = guard.export_state()
    with pytest.raises(error, match=f"argument '{argument}'"):
        feed(guard)
    assert guard.export_state() == before
    # The guard goes on, and what it keeps can be stored.
    guard.cost(10, 10, 1, model="mystery-1")
    guard.tool_call("read", "{}", call_id="c1")
    guard.tool_result("read", False, 1, "denied", call_id="c1")
    assert stored(guard) == guard.export_state()


def test_amounts_saturate_so_the_state_stays_json():
    # A price so high that one call's cost is past the largest float.
    guard = make_guard(Clock(), {"max_usd": 1e308, "prices": {"m": Price(1e308, 1e308)}})
    for _ in range(3):
        guard.cost(2**32 - 1, 2**32 - 1, 1, model="m")
    spend = guard.budget.spend()["run"]
    assert spend["usd"] == sys.float_info.max and spend["llm_calls"] == 3
    assert guard.decide().stop.details["limit"] == "max_usd"
    assert stored(guard) == guard.export_state()
    assert Price(1e308, 1e308).usd(10**400, 10**400, 0, 0) == sys.float_info.max


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Budget(max_usd=-1), "max_usd must be a finite non-negative"),
        (lambda: Budget(max_output_tokens=1.5), "max_output_tokens: expected an integer"),
        (lambda: Budget(per_user={"max_dollars": 1}), "no limit named 'max_dollars'"),
        (lambda: Budget(per_user_period_s=0), "per_user_period_s must be positive"),
        (lambda: Budget(usage_missing_after=0), "usage_missing_after must be at least 1"),
        (lambda: Budget(prices={"gpt-4o": (2.5, 10)}), "prices: expected"),
        (lambda: Price(float("inf"), 1), "price input"),
        (lambda: LoopGuard(repeat=1), "repeat must be at least 2"),
        (lambda: LoopGuard(window=3, repeat=4), "window .3. must be at least repeat .4."),
        (lambda: LoopGuard(exempt="wait_for_job"), "exempt: expected tool names"),
        (
            lambda: Guarded(kest.Regulator.for_user("a"), budget=LoopGuard()),
            "budget: expected a Budget",
        ),
    ],
)
def test_bad_configuration_is_refused(make, message):
    with pytest.raises((TypeError, ValueError), match=message):
        make()


def test_the_guard_keeps_the_token_fast_path_and_starts_the_clock_with_it():
    clock = Clock()
    guard = make_guard(clock, {"max_wallclock_s": 10})
    reg = guard.regulator
    clock.mono += 100
    assert guard.token_fast_path() == reg.on_event  # a stream starts here
    clock.mono += 10
    assert guard.decide().stop.kind == "budget_exceeded"


def test_inner_warnings_and_chains_pass_through():
    reg = kest.Regulator.for_user("bob")
    guard = Guarded(SinkWrapper(reg), loops=LoopGuard())
    guard.turn_start("deploy billing server")
    for text in ("use blue-green", "check health first", "never on friday"):
        guard.user_correction(text, True)
    verdict = guard.decide()
    assert verdict.warning.kind == "procedural_warning" and verdict.stop is None
    assert guard.inject_corrections("next") == reg.inject_corrections("next")
    assert guard.find(RegulatorSink).regulator is reg


# -- threads -------------------------------------------------------------------------


def run_on_threads(n, fn):
    barrier = threading.Barrier(n)
    errors = []

    def worker(i):
        try:
            barrier.wait()
            fn(i)
        except BaseException as exc:  # the regulator's thread fault derives from BaseException
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_tool_events_on_worker_threads_and_decide_off_the_owner():
    reg = kest.Regulator.for_user("alice")
    guard = Guarded(reg, budget=Budget(max_tool_calls=10_000), loops=LoopGuard())
    guard.turn_start("read the whole repository")
    verdicts = []

    def reads_own_files(i):
        for j in range(50):
            cid = f"{i}-{j}"
            guard.tool_call("read_file", json.dumps({"path": f"w{i}/f{j}.py"}), call_id=cid)
            guard.tool_result("read_file", True, 1, call_id=cid)
            verdicts.append(guard.decide())

    run_on_threads(8, reads_own_files)
    assert all(isinstance(v, Verdict) and v.stop is None for v in verdicts)
    assert reg.tool_total_calls() == 0  # queued, not fed, off the owner
    verdict = guard.decide()
    assert reg.tool_total_calls() == 400
    assert guard.budget.spend()["run"]["tool_calls"] == 400
    assert verdict.stop is None and verdict.decision.reason.kind == "repeated_tool_call_loop"

    # The same call from every worker: the guard sees the loop off the owner.
    def same_call(i):
        guard.tool_call("run_sql", SQL)
        guard.tool_result("run_sql", False, 1, "permission denied")

    run_on_threads(4, same_call)
    assert guard.decide().stop.kind in ("repeated_failure", "repeated_call")
    offthread = []
    run_on_threads(1, lambda i: offthread.append(guard.decide().stop))
    assert offthread[0] == guard.decide().stop


# -- the guide's worked example ----------------------------------------------------


def test_the_worked_example_prints_what_the_guide_shows():
    import os
    import re
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    env = dict(os.environ, PYTHONPATH=str(root) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run(
        [sys.executable, str(root / "examples" / "guarded_loop.py")],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    ).stdout
    guide = (root / "docs" / "guard.md").read_text()
    shown = re.search(r"```\n(run 1\n.*?)```", guide, re.S).group(1)
    assert out == shown


def test_a_budget_feeds_one_live_guard_at_a_time():
    budget = Budget(max_usd=1.0)
    first = Guarded(kest.Regulator.for_user("alice"), budget=budget)
    with pytest.raises(ValueError, match="already belongs to another live Guarded"):
        Guarded(kest.Regulator.for_user("bob"), budget=budget)
    loops = LoopGuard()
    outer = Guarded(first, loops=loops)  # a guard over a guard is fine, each with its own parts
    with pytest.raises(ValueError, match="this LoopGuard already belongs"):
        Guarded(kest.Regulator.for_user("bob"), loops=loops)
    del outer, first
    Guarded(kest.Regulator.for_user("bob"), budget=budget)  # once the first is gone
