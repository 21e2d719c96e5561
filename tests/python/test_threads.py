"""Thread affinity of Regulator, re-entrant calls and release on other threads."""

import gc
import os
import sys
import threading

import pytest
from support import turn, with_pattern

from kest import LLMEvent, Regulator

UNSENDABLE = "kest_python::PyRegulator is unsendable, but sent to another thread"
DROPPED = "kest_python::PyRegulator is unsendable, but is being dropped on another thread"


def on_thread(fn):
    """Runs fn on a new thread; returns (result, exception)."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: B902 - the point is to see everything
            # Without its traceback: error -> frame -> box -> error would be a
            # cycle, and a collection on some later thread would then release
            # the regulators it holds there.
            box["error"] = e.with_traceback(None)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return box.get("result"), box.get("error")


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda args: seen.append((args.exc_type, str(args.exc_value), args.object)),
    )
    return seen


MEMBERS = {
    "with_cost_cap": lambda r: r.with_cost_cap(1),
    "with_implicit_correction_window_secs": lambda r: r.with_implicit_correction_window_secs(1.0),
    "on_event": lambda r: r.on_event(LLMEvent.cost(0, 5, 0)),
    "decide": lambda r: r.decide(),
    "confidence": lambda r: r.confidence(),
    "logprob_coverage": lambda r: r.logprob_coverage(),
    "total_tokens_out": lambda r: r.total_tokens_out(),
    "cost_cap_tokens": lambda r: r.cost_cap_tokens(),
    "tool_total_calls": lambda r: r.tool_total_calls(),
    "tool_counts_by_name": lambda r: r.tool_counts_by_name(),
    "tool_total_duration_ms": lambda r: r.tool_total_duration_ms(),
    "tool_failure_count": lambda r: r.tool_failure_count(),
    "implicit_corrections_count": lambda r: r.implicit_corrections_count(),
    "metrics_snapshot": lambda r: r.metrics_snapshot(),
    "user_id": lambda r: r.user_id(),
    "corrections_prelude": lambda r: r.corrections_prelude(),
    "inject_corrections": lambda r: r.inject_corrections("p"),
    "export_json": lambda r: r.export_json(),
    "__repr__": repr,
    "__str__": str,
}


@pytest.mark.parametrize("member", MEMBERS)
def test_foreign_thread_is_refused(member):
    r = with_pattern()
    before = (repr(r), r.cost_cap_tokens(), r.decide().kind)
    result, error = on_thread(lambda: MEMBERS[member](r))
    assert result is None
    assert not isinstance(error, Exception)  # `except Exception` would not catch it
    assert isinstance(error, BaseException)
    assert type(error).__bases__ == (BaseException,)
    message = str(error)
    assert UNSENDABLE in message
    lines = message.splitlines()
    assert len(lines) == 3 and "calling thread" in lines[1] and "owner thread" in lines[2]
    # Untouched, and still working on its owner.
    assert (repr(r), r.cost_cap_tokens(), r.decide().kind) == before
    r.on_event(LLMEvent.cost(0, 1, 0))
    assert r.total_tokens_out() == 1


def test_internal_fault_class():
    r = Regulator.for_user("x")
    _, error = on_thread(r.decide)
    cls = type(error)
    assert cls.__name__ == "InternalFault" and cls.__module__ == "kest"
    assert "BaseException" in cls.__doc__
    _, again = on_thread(r.decide)
    assert type(again) is cls  # one class, made once


def test_regulator_belongs_to_the_thread_that_made_it(unraisable):
    made, error = on_thread(lambda: Regulator.for_user("worker"))
    assert error is None
    # Its owner is gone; neither this thread nor a new one is the owner,
    # even where the system reuses the finished thread's identifier.
    for _ in range(3):
        _, error = on_thread(made.decide)
        assert UNSENDABLE in str(error)
    with pytest.raises(BaseException, match="unsendable, but sent to another thread"):
        made.decide()
    del made, error
    gc.collect()
    assert [u[1] for u in unraisable] == [DROPPED]


def test_a_thread_may_make_and_use_its_own_regulator():
    def work():
        r = turn(Regulator.for_user("w"), "deploy server", "deploy server done", tokens_out=5)
        return repr(r), r.decide().kind

    result, error = on_thread(work)
    assert error is None
    assert result == ("Regulator(user=w, total_tokens_out=5)", "continue")


def test_frozen_objects_cross_threads():
    r = with_pattern()
    decision = r.decide()
    result, error = on_thread(
        lambda: (decision.kind, repr(decision.patterns[0]), LLMEvent.cost(0, 9, 0))
    )
    assert error is None
    kind, pattern, event = result
    assert kind == "procedural_warning" and pattern.startswith("CorrectionPattern(")
    r.on_event(event)  # made on another thread, fed on the owner
    assert r.total_tokens_out() == 9


def test_release_on_a_foreign_thread_is_reported(unraisable):
    holder = [Regulator.for_user("leaving")]

    def drop():
        del holder[0]  # the last reference goes on the worker

    _, error = on_thread(drop)
    assert error is None
    gc.collect()
    assert unraisable == [(RuntimeError, DROPPED, Regulator)]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# make test-sanitize preloads ASan, whose quarantine keeps freed memory
# resident on purpose (to catch use after free): resident size says nothing
# about leaks there.
UNDER_ASAN = "libclang_rt.asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine keeps freed memory resident")
def test_release_on_a_foreign_thread_frees_the_core(unraisable):
    # The report stays, but the core is freed all the same: it holds nothing
    # bound to a thread. Each regulator holds about 1 MB of tool records, in
    # C++ memory that tracemalloc cannot see; 100 left allocated would be
    # 100 MB, freed ones keep being reused.
    arguments = "x" * 100_000

    def loaded():
        r = Regulator.for_user("leaving")
        for _ in range(10):
            r.on_event(LLMEvent.tool_call("t", arguments))
        return r

    def release_on_worker():
        holder = [loaded()]
        _, error = on_thread(holder.clear)  # the last reference goes there
        assert error is None

    for _ in range(5):
        release_on_worker()
    before = resident_bytes()
    for _ in range(100):
        release_on_worker()
    grown = resident_bytes() - before
    assert grown < 30_000_000, f"{grown / 1e6:.1f} MB kept after 100 releases"
    assert len(unraisable) == 105
    assert {u[:2] for u in unraisable} == {(RuntimeError, DROPPED)}


def test_release_on_the_owner_is_silent(unraisable):
    r = Regulator.for_user("staying")
    _, error = on_thread(lambda: LLMEvent.turn_start("x"))  # frozen: free anywhere
    del r
    gc.collect()
    assert error is None and unraisable == []


def test_release_while_an_exception_is_pending(unraisable):
    # The report must not disturb an exception that is propagating.
    holder = [Regulator.for_user("leaving")]

    def fail_while_dropping():
        r = holder.pop()
        try:
            raise KeyError("in flight")
        finally:
            del r

    _, error = on_thread(fail_while_dropping)
    assert type(error) is KeyError and str(error) == "'in flight'"
    assert [u[1] for u in unraisable] == [DROPPED]


# --- re-entrant use from argument hooks ---------------------------------------


class Hook:
    """Calls back into the regulator from __index__ / __float__."""

    def __init__(self, action, value=5):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


REENTRANT = [
    ("with_cost_cap", lambda r: r.decide(), "Already mutably borrowed"),
    ("with_cost_cap", lambda r: r.user_id(), "Already mutably borrowed"),
    ("with_cost_cap", lambda r: repr(r), "Already mutably borrowed"),
    ("with_cost_cap", lambda r: r.with_cost_cap(1), "Already borrowed"),
    ("with_cost_cap", lambda r: r.on_event(LLMEvent.cost(0, 1, 0)), "Already borrowed"),
    (
        "with_implicit_correction_window_secs",
        lambda r: r.metrics_snapshot(),
        "Already mutably borrowed",
    ),
    (
        "with_implicit_correction_window_secs",
        lambda r: r.with_implicit_correction_window_secs(2.0),
        "Already borrowed",
    ),
]


@pytest.mark.parametrize("method, action, message", REENTRANT)
def test_reentrant_calls_are_refused(method, action, message):
    r = Regulator.for_user("alice").with_cost_cap(42)
    with pytest.raises(RuntimeError) as info:
        getattr(r, method)(Hook(lambda: action(r)))
    assert type(info.value) is RuntimeError and str(info.value) == message
    # Released after the failure: the regulator works and is unchanged.
    assert r.cost_cap_tokens() == 42 and r.total_tokens_out() == 0
    assert r.with_cost_cap(7) is r and r.cost_cap_tokens() == 7


def test_hook_on_another_regulator_is_fine():
    r, other = Regulator.for_user("a"), Regulator.for_user("b")
    r.with_cost_cap(Hook(lambda: other.with_cost_cap(1)))
    assert (r.cost_cap_tokens(), other.cost_cap_tokens()) == (5, 1)


def test_hook_errors_propagate_and_release():
    r = Regulator.for_user("a")

    def boom():
        raise LookupError("from the hook")

    with pytest.raises(LookupError):
        r.with_cost_cap(Hook(boom))
    assert r.with_cost_cap(3).cost_cap_tokens() == 3


def test_span_list_hooks_cannot_reach_a_held_regulator():
    # Factories hold no regulator, so a hook may use one freely.
    r = Regulator.for_user("a")
    LLMEvent.quality_feedback(0.5, [(Hook(lambda: r.on_event(LLMEvent.cost(0, 2, 0))), 1)])
    assert r.total_tokens_out() == 2
