"""One round over every member of the module, error paths included, and a
meter of live memory for finding what such rounds leave behind.

Used by tests/python/test_leaks.py (a short run) and by
bench/python/leak_soak.py (a million rounds).
"""

import ctypes
import ctypes.util
import gc
import math
import queue
import sys
import threading

from kest import LLMEvent, Regulator

SPAN = (
    '{"attributes": {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},'
    ' "events": [{"name": "gen_ai.user.message", "attributes": {"content": "Refactor"}}]}'
)


class _Reenter:
    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1

    def __float__(self):
        self.action()
        return 1.0


def _expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


class Foreign:
    """A worker thread that calls regulator methods on request, so that the
    foreign-thread refusal can run every round without starting threads."""

    def __init__(self):
        self.jobs = queue.Queue()
        self.done = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            try:
                job()
                self.done.put("no error")
            except Exception:
                self.done.put("Exception")
            except BaseException as e:
                self.done.put(type(e).__name__)
            del job

    def call(self, job):
        self.jobs.put(job)
        return self.done.get()

    def close(self):
        self.jobs.put(None)
        self.thread.join()


def one_round(foreign=None):
    """Every factory, attribute and method once, successes and failures."""
    events = [
        LLMEvent.turn_start("deploy the billing server"),
        LLMEvent.token("tok", -0.25, 1),
        LLMEvent.token("tok", math.nan, 2),
        LLMEvent.turn_complete("kubernetes helm charts"),
        LLMEvent.cost(10, 20, 30, provider="p"),
        LLMEvent.cost(tokens_in=1, tokens_out=2, wallclock_ms=3),
        LLMEvent.quality_feedback(0.4, [(1, 2), (3, 4)]),
        LLMEvent.quality_feedback(0.3, fragment_spans=((5, 6),)),
        LLMEvent.user_correction("use blue-green", True),
        LLMEvent.tool_call("search", args_json='{"q": 1}'),
        LLMEvent.tool_result("search", False, 12, error_summary="timeout"),
        LLMEvent.tool_result("search", True, 3),
    ]
    for e in events:
        e.kind, repr(e)
    _expect(ValueError, lambda: LLMEvent.from_otel_span_json("{"))
    try:
        LLMEvent.from_otel_span_json(SPAN)
    except ValueError:
        pass  # span reading not in this build

    # Binding and conversion failures of the factories.
    _expect(TypeError, lambda: LLMEvent.cost(1, 2))
    _expect(TypeError, lambda: LLMEvent.cost(1, 2, 3, 4, 5))
    _expect(TypeError, lambda: LLMEvent.turn_start("x", mood=1))
    _expect(TypeError, lambda: LLMEvent.cost(1, 2, 3, tokens_in=4))
    _expect(TypeError, lambda: LLMEvent.turn_start(5))
    _expect(UnicodeEncodeError, lambda: LLMEvent.turn_start("\ud800"))
    _expect(TypeError, lambda: LLMEvent.token("t", "x", 1))
    _expect(OverflowError, lambda: LLMEvent.token("t", 0.0, -1))
    _expect(OverflowError, lambda: LLMEvent.cost(2**40, 0, 0))
    _expect(OverflowError, lambda: LLMEvent.cost(2**80, 0, 0))
    _expect(TypeError, lambda: LLMEvent.user_correction("x", 1))
    _expect(TypeError, lambda: LLMEvent.quality_feedback(0.5, "ab"))
    _expect(TypeError, lambda: LLMEvent.quality_feedback(0.5, 7))
    _expect(TypeError, lambda: LLMEvent.quality_feedback(0.5, [[1, 2]]))
    _expect(ValueError, lambda: LLMEvent.quality_feedback(0.5, [(1, 2, 3)]))
    _expect(TypeError, lambda: LLMEvent.quality_feedback(0.5, [("a", 2)]))
    _expect(TypeError, lambda: LLMEvent())

    r = Regulator.for_user("alice").with_cost_cap(25).with_implicit_correction_window_secs(30)
    for e in events:
        r.on_event(e)
    for _ in range(2):
        r.on_event(LLMEvent.user_correction("again", True))
    for _ in range(5):
        r.on_event(LLMEvent.tool_call("search"))
    for read in (
        r.decide,
        r.confidence,
        r.logprob_coverage,
        r.total_tokens_out,
        r.cost_cap_tokens,
        r.tool_total_calls,
        r.tool_counts_by_name,
        r.tool_total_duration_ms,
        r.tool_failure_count,
        r.implicit_corrections_count,
        r.metrics_snapshot,
        r.user_id,
        r.corrections_prelude,
        r.export_json,
    ):
        read()
    r.inject_corrections("prompt")
    repr(r)
    d = r.decide()
    (
        d.kind,
        d.drift_score,
        d.drift_tokens,
        d.task_tokens,
        d.suggestion,
        d.patterns,
        d.is_continue(),
        d.is_scope_drift(),
        d.is_circuit_break(),
        d.is_procedural_warning(),
        d.is_low_confidence(),
        repr(d),
    )
    reason = d.reason
    (
        reason.kind,
        reason.tokens_spent,
        reason.tokens_cap,
        reason.mean_quality_last_n,
        reason.turns,
        reason.mean_delta,
        reason.cluster,
        reason.failure_count,
        reason.tool_name,
        reason.consecutive_count,
        repr(reason),
    )

    # A procedural warning, its pattern and the prompt text.
    p = Regulator.for_user("bob")
    p.on_event(LLMEvent.turn_start("deploy server"))
    for i in range(4):
        p.on_event(LLMEvent.user_correction(f"fix {i}", True))
    w = p.decide()
    for pattern in w.patterns:
        (
            pattern.user_id,
            pattern.topic_cluster,
            pattern.pattern_name,
            pattern.learned_from_turns,
            pattern.confidence,
            pattern.example_corrections,
            repr(pattern),
        )
    p.corrections_prelude(), p.inject_corrections("go")
    # Scope drift.
    s = Regulator.for_user("carol")
    s.on_event(LLMEvent.turn_start("deploy server"))
    s.on_event(LLMEvent.turn_complete("kubernetes helm charts"))
    drift = s.decide()
    drift.drift_tokens, drift.task_tokens, drift.drift_score

    # Failures of the regulator's members.
    _expect(OverflowError, lambda: r.with_cost_cap(-1))
    _expect(TypeError, lambda: r.with_cost_cap(2.0))
    _expect(TypeError, lambda: r.with_cost_cap(1, 2))
    _expect(ValueError, lambda: r.with_implicit_correction_window_secs(-1.5))
    _expect(ValueError, lambda: r.with_implicit_correction_window_secs(math.nan))
    _expect(ValueError, lambda: r.with_implicit_correction_window_secs(2.0**64))
    _expect(TypeError, lambda: r.with_implicit_correction_window_secs("x"))
    _expect(TypeError, lambda: r.on_event("x"))
    _expect(TypeError, lambda: r.inject_corrections(None))
    _expect(TypeError, lambda: Regulator.for_user(None))
    _expect(ValueError, lambda: Regulator.from_json("{"))
    _expect(TypeError, lambda: Regulator.decide(42))
    _expect(RuntimeError, lambda: r.with_cost_cap(_Reenter(r.decide)))
    _expect(RuntimeError, lambda: r.with_cost_cap(_Reenter(lambda: r.with_cost_cap(1))))
    _expect(RuntimeError, lambda: r.with_implicit_correction_window_secs(_Reenter(r.user_id)))
    try:
        Regulator.from_json(r.export_json())
    except ValueError:
        pass  # snapshot reading not in this build
    if foreign is not None:
        assert foreign.call(r.decide) == "InternalFault"
        assert foreign.call(lambda: r.on_event(events[0])) == "InternalFault"


class Meter:
    """Live memory: Python's allocated blocks and, where glibc tells, the
    bytes malloc has handed out (which is where the C++ side allocates)."""

    def __init__(self):
        self._mallinfo2 = None
        libc_name = ctypes.util.find_library("c")
        if libc_name and sys.platform.startswith("linux"):
            libc = ctypes.CDLL(libc_name)
            if hasattr(libc, "mallinfo2"):

                class MallInfo2(ctypes.Structure):
                    _fields_ = [
                        (name, ctypes.c_size_t)
                        for name in (
                            "arena",
                            "ordblks",
                            "smblks",
                            "hblks",
                            "hblkhd",
                            "usmblks",
                            "fsmblks",
                            "uordblks",
                            "fordblks",
                            "keepcost",
                        )
                    ]

                libc.mallinfo2.restype = MallInfo2
                self._mallinfo2 = libc.mallinfo2

    @property
    def has_heap(self):
        return self._mallinfo2 is not None

    def read(self):
        gc.collect()
        heap = 0
        if self._mallinfo2 is not None:
            info = self._mallinfo2()
            heap = info.uordblks + info.hblkhd
        return sys.getallocatedblocks(), heap
