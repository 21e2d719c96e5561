"""Nothing leaks: not across rounds over every member, not in reference counts."""

import sys

import pytest
from leakcheck import Foreign, Meter, one_round

from kest import LLMEvent, Regulator

ROUNDS = 2000


def test_rounds_over_every_member_keep_memory_flat():
    meter = Meter()
    foreign = Foreign()
    try:
        for _ in range(300):  # caches, free lists and interned names settle
            one_round(foreign)
        blocks_before, heap_before = meter.read()
        for _ in range(ROUNDS):
            one_round(foreign)
        blocks_after, heap_after = meter.read()
    finally:
        foreign.close()
    # A round allocates hundreds of objects and several kilobytes; one object
    # or sixteen bytes kept per round would show as ROUNDS or 32 KB.
    assert blocks_after - blocks_before < ROUNDS // 4
    if meter.has_heap:
        assert heap_after - heap_before < 48 * 1024


class Index:
    def __index__(self):
        return 3


def unique_text():
    return "".join(["uniq", "ue ", "text"])  # a fresh object, not a constant


CALLS = {
    "text argument": lambda r, o: LLMEvent.turn_start(o),
    "keyword text": lambda r, o: LLMEvent.tool_call(tool_name=o, args_json=o),
    "optional text": lambda r, o: LLMEvent.cost(1, 2, 3, o),
    "prompt": lambda r, o: r.inject_corrections(o),
    "user id": lambda r, o: Regulator.for_user(o),
}


@pytest.mark.parametrize("call", CALLS)
def test_arguments_are_borrowed(call):
    r = Regulator.for_user("rc")
    obj = unique_text()
    before = sys.getrefcount(obj)
    for _ in range(100):
        CALLS[call](r, obj)
    assert sys.getrefcount(obj) == before


FAILING = {
    "wrong type": (lambda o: LLMEvent.turn_start(o), TypeError),
    "bad bool": (lambda o: LLMEvent.user_correction("x", o), TypeError),
    "bad span list": (lambda o: LLMEvent.quality_feedback(0.5, [o]), TypeError),
    "bad event": (lambda o: Regulator.for_user("e").on_event(o), TypeError),
    "surplus keyword": (lambda o: LLMEvent.turn_start("x", extra=o), TypeError),
    "multiple values": (lambda o: LLMEvent.turn_start(o, user_message=o), TypeError),
}


@pytest.mark.parametrize("case", FAILING)
def test_failed_calls_release_their_arguments(case):
    call, error = FAILING[case]
    obj = Index()
    before = sys.getrefcount(obj)
    for _ in range(100):
        with pytest.raises(error):
            call(obj)
    assert sys.getrefcount(obj) == before


def test_returning_self_adds_exactly_one_reference():
    r = Regulator.for_user("self")
    before = sys.getrefcount(r)
    for _ in range(100):
        assert r.with_cost_cap(Index()) is r
        r.with_implicit_correction_window_secs(1.0)
    assert sys.getrefcount(r) == before
    held = r.with_cost_cap(1)
    assert sys.getrefcount(r) == before + 1
    del held


def test_singletons_keep_their_counts():
    r = Regulator.for_user("singletons")
    counts = [sys.getrefcount(x) for x in (None, True, False)]
    for _ in range(200):
        r.on_event(LLMEvent.cost(1, 2, 3, None))
        r.corrections_prelude()
        d = r.decide()
        d.reason, d.is_continue(), d.is_circuit_break()
    # Other code in the process may touch them, but not by 200 or more.
    assert all(abs(sys.getrefcount(x) - c) < 100 for x, c in zip((None, True, False), counts))
