"""The plain sink, the verdict, the turn rule and the event record."""

import threading
import warnings

import pytest

import kest
from kest import LLMEvent, Regulator
from kestkit import (
    CERTAIN_LOGPROB,
    Event,
    KestkitWarning,
    RegulatorSink,
    SinkWrapper,
    TurnTracker,
    as_sink,
    provider_logprob,
)
from kestkit._faults import contained


def on_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as exc:  # the thread fault derives from BaseException
            box["error"] = exc

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


def test_as_sink_wraps_a_regulator_and_passes_sinks_through():
    reg = Regulator.for_user("alice")
    sink = as_sink(reg)
    assert isinstance(sink, RegulatorSink) and sink.regulator is reg
    assert as_sink(sink) is sink
    with pytest.raises(TypeError, match="kest.Regulator"):
        as_sink("alice")


def test_foreign_thread_calls_are_queued_in_order_and_applied_on_the_owner():
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg)
    sink.turn_start("Deploy the billing server")

    def worker():
        for _ in range(5):
            sink.tool_call("search", '{"q": "x"}')
        return sink.decide()

    verdict = on_thread(worker)  # neither fed nor raised off the owner
    assert verdict.decision.is_continue()
    assert reg.tool_total_calls() == 0

    # The owner's next call applies the queue first.
    assert sink.decide().stop.kind == "repeated_tool_call_loop"
    assert reg.tool_total_calls() == 5
    assert sink.apply_pending() == 0


def test_an_idle_owner_keeps_the_queue_within_its_bound():
    # The owner thread is busy elsewhere while a worker streams three times
    # the documented bound of tokens, with a tool call after each hundred.
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg)
    sink.turn_start("Deploy the billing server")
    bound = 10_000

    def worker():
        for i in range(3 * bound):
            sink.token("x", -0.1, i)
            if i % 100 == 99:
                sink.tool_call("search" if i % 200 == 99 else "fetch", None)

    on_thread(worker)
    applied = sink.apply_pending()
    assert applied <= bound
    assert reg.tool_total_calls() == 300  # no tool call was dropped
    assert (sink.dropped_tokens, sink.dropped_events) == (3 * bound + 300 - applied, 0)
    assert "dropped=" in repr(sink)


# What a worker feeds an owner that waits (t: token, c: tool call, $: cost),
# in a queue of 10: what the owner then applies, and the drops.
QUEUED = [
    ("tokens beyond the bound", "t" * 15, "t" * 10, 5, 0),
    ("a tool call clears the queued tokens", "t" * 8 + "cc" + "c$c", "cc" + "c$c", 8, 0),
    ("tokens wait for the owner after that", "t" * 8 + "ccc" + "tt" + "c", "cccc", 10, 0),
    ("a queue full of tool events drops one", "c" * 10 + "$c", "c" * 10, 0, 2),
]


@pytest.mark.parametrize(
    "fed, applied, dropped_tokens, dropped_events",
    [case[1:] for case in QUEUED],
    ids=[case[0] for case in QUEUED],
)
def test_a_full_queue_drops_tokens_first(fed, applied, dropped_tokens, dropped_events):
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg, max_pending=10)
    sink.turn_start("Deploy the billing server")
    feeds = {
        "t": lambda i: sink.token("x", -0.1, i),
        "c": lambda i: sink.tool_call("search"),
        "$": lambda i: sink.cost(10, 20, 5),
    }

    def worker():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for i, kind in enumerate(fed):
                feeds[kind](i)
        return [str(w.message) for w in caught if w.category is KestkitWarning]

    said = on_thread(worker)
    assert sink.apply_pending() == len(applied)
    assert reg.tool_total_calls() == applied.count("c")
    assert reg.total_tokens_out() == 20 * applied.count("$")
    assert (sink.dropped_tokens, sink.dropped_events) == (dropped_tokens, dropped_events)
    # A dropped tool, cost or turn event is said, once per overflow, naming
    # the sink and the way out.
    assert len(said) == (1 if dropped_events else 0)
    if said:
        assert "'alice'" in said[0] and "10 events wait for its owner" in said[0]
        assert "apply_pending()" in said[0]
    # Once the owner has applied the queue, there is room again, tokens too.
    on_thread(lambda: (sink.token("y", -0.1, 99), sink.tool_call("fetch")))
    assert sink.apply_pending() == 2


def test_max_pending_is_a_positive_count():
    for bad in (0, -1, 2.5, True, "10"):
        with pytest.raises(ValueError, match="max_pending must be a positive integer"):
            RegulatorSink(Regulator.for_user("alice"), max_pending=bad)
    assert RegulatorSink(Regulator.for_user("alice")).max_pending == RegulatorSink.MAX_PENDING


def test_bad_arguments_raise_where_they_were_given_even_off_the_owner():
    sink = RegulatorSink(Regulator.for_user("alice"))
    with pytest.raises(TypeError, match="argument 'tool_name'"):
        on_thread(lambda: sink.tool_call(42))
    assert sink.apply_pending() == 0


def test_verdict_maps_circuit_breaks_to_stops_and_warnings_to_alerts():
    reg = Regulator.for_user("alice").with_cost_cap(10)
    sink = as_sink(reg)
    sink.turn_start("Deploy the billing server")
    sink.turn_complete("Done.")
    sink.cost(5, 50, 10)
    for q in (0.1, 0.1, 0.1):
        sink.quality_feedback(q)
    verdict = sink.decide()
    assert verdict.should_stop and verdict.stop.kind == "cost_cap_reached"
    assert verdict.stop.details["tokens_spent"] == 50
    assert verdict.stop.suggestion == verdict.decision.suggestion

    reg = Regulator.for_user("bob")
    sink = as_sink(reg)
    sink.turn_start("deploy billing server")
    for text in ("use blue-green", "check health first", "never on friday"):
        sink.user_correction(text, True)
    verdict = sink.decide()
    assert verdict.stop is None
    assert verdict.warning.kind == "procedural_warning"
    assert verdict.warning.suggestion == reg.corrections_prelude()
    assert sink.inject_corrections("next") == reg.inject_corrections("next")
    # Off the owner thread the injected prompt is the same text.
    assert on_thread(lambda: sink.inject_corrections("next")) == reg.inject_corrections("next")


def test_token_fast_path_is_the_bound_on_event_unless_tokens_are_wanted():
    reg = Regulator.for_user("alice")
    sink = RegulatorSink(reg)
    assert sink.token_fast_path() == reg.on_event
    assert on_thread(sink.token_fast_path) is None

    class Watching(SinkWrapper):
        wants_tokens = True  # type: ignore[assignment]

    assert Watching(sink).token_fast_path() is None
    assert SinkWrapper(sink).token_fast_path() == reg.on_event


@pytest.mark.parametrize(
    "given, fed", [(None, 0.0), (0.0, CERTAIN_LOGPROB), (-0.0, CERTAIN_LOGPROB), (-1.5, -1.5)]
)
def test_provider_logprob(given, fed):
    assert provider_logprob(given) == fed
    assert CERTAIN_LOGPROB < 0.0


def test_a_certain_token_counts_as_covered():
    reg = Regulator.for_user("alice")
    reg.on_event(LLMEvent.turn_start("hi"))
    reg.on_event(LLMEvent.token("ok", provider_logprob(0.0), 0))
    assert reg.logprob_coverage() == 1.0


# The turn rule: (history, starts a turn?) in order, one conversation.
TURNS = [
    ([("system", "be brief"), ("user", "fix the bug")], "fix the bug"),
    # the agent's next model call in the same turn: the history grew
    ([("system", "be brief"), ("user", "fix the bug"), ("assistant", ""), ("tool", "ok")], None),
    # a retry with the same text at a new position is a new turn
    (
        [
            ("system", "be brief"),
            ("user", "fix the bug"),
            ("assistant", "done"),
            ("user", "fix the bug"),
        ],
        "fix the bug",
    ),
    # a fresh conversation, shorter than the last one
    ([("user", "hello")], "hello"),
    # the very same request sent again
    ([("user", "hello")], "hello"),
    # no user message at all
    ([("system", "x"), ("assistant", "y"), ("assistant", "z")], None),
]


def test_turn_rule():
    tracker = TurnTracker()
    for history, expected in TURNS:
        assert tracker.observe(history) == expected, history


def test_event_feed_checks_names_and_arguments():
    reg = Regulator.for_user("alice")
    sink = as_sink(reg)
    Event("turn_start", {"user_message": "hi"}).feed(sink)
    Event("tool_call", {"tool_name": "search", "call_id": "c1"}).feed(sink)
    assert reg.tool_total_calls() == 1
    with pytest.raises(ValueError, match="unknown event"):
        Event("__init__", {}).feed(sink)
    with pytest.raises(ValueError, match="no argument 'shell'"):
        Event("turn_start", {"user_message": "x", "shell": 1}).feed(sink)


def test_contained_reports_once_and_lets_base_exceptions_through():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            with contained("test chunk once"):
                raise KeyError("boom")
    assert [w.category for w in caught] == [KestkitWarning]
    with pytest.raises(KeyboardInterrupt):
        with contained("test interrupt"):
            raise KeyboardInterrupt


def test_module_surface_is_unchanged():
    assert sorted(kest.__all__) == sorted(
        [
            "LLMEvent",
            "Decision",
            "CircuitBreakReason",
            "CorrectionPattern",
            "Regulator",
            "__version__",
        ]
    )
