"""A million calls into every member of the module, error paths included,
watching live memory: Python's allocated blocks and the bytes malloc has
handed out (the C++ side). Flat lines mean nothing leaks.

Each iteration is one call, cycling over a table of single calls against
long-lived objects; every 1000th iteration also runs a full round that makes
fresh regulators and decisions of every kind (tests/python/leakcheck.py).

Usage: python bench/python/leak_soak.py [iterations]   (default 1000000)
"""

import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))

from leakcheck import Foreign, Meter, one_round  # noqa: E402

from kest import LLMEvent, Regulator  # noqa: E402

ITERATIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPORT_EVERY = 100_000


def fixtures():
    r = Regulator.for_user("soak").with_cost_cap(50)
    r.on_event(LLMEvent.turn_start("deploy server"))
    for i in range(3):
        r.on_event(LLMEvent.user_correction(f"fix {i}", True))
    pattern_decision = r.decide()
    breaker = Regulator.for_user("breaker")
    for _ in range(5):
        breaker.on_event(LLMEvent.tool_call("search"))
    return r, pattern_decision, breaker.decide()


def calls(r, pd, bd):
    event = LLMEvent.token("tok", -0.5, 1)
    pattern = pd.patterns[0]
    reason = bd.reason

    def fails(error, fn):
        def call():
            try:
                fn()
            except error:
                return
            raise AssertionError("expected " + error.__name__)

        return call

    return [
        lambda: LLMEvent.turn_start("hello"),
        lambda: LLMEvent.token("t", -0.25, 7),
        lambda: LLMEvent.turn_complete("deploy server done"),
        lambda: LLMEvent.cost(1, 2, 3, "provider"),
        lambda: LLMEvent.quality_feedback(0.5, [(1, 2)]),
        lambda: LLMEvent.user_correction("fix", False),
        lambda: LLMEvent.tool_call("t", '{"a": 1}'),
        lambda: LLMEvent.tool_result("t", False, 5, "err"),
        fails(ValueError, lambda: LLMEvent.from_otel_span_json("{")),
        lambda: event.kind,
        lambda: repr(event),
        lambda: r.on_event(event),
        lambda: r.decide(),
        lambda: r.confidence(),
        lambda: r.logprob_coverage(),
        lambda: r.total_tokens_out(),
        lambda: r.cost_cap_tokens(),
        lambda: r.tool_total_calls(),
        lambda: r.tool_counts_by_name(),
        lambda: r.tool_total_duration_ms(),
        lambda: r.tool_failure_count(),
        lambda: r.implicit_corrections_count(),
        lambda: r.metrics_snapshot(),
        lambda: r.user_id(),
        lambda: r.corrections_prelude(),
        lambda: r.inject_corrections("prompt"),
        lambda: r.export_json(),
        lambda: repr(r),
        lambda: r.with_cost_cap(50),
        lambda: r.with_implicit_correction_window_secs(30.0),
        lambda: pd.patterns,
        lambda: pd.is_procedural_warning(),
        lambda: (pattern.user_id, pattern.topic_cluster, pattern.pattern_name),
        lambda: (pattern.learned_from_turns, pattern.confidence, pattern.example_corrections),
        lambda: repr(pattern),
        lambda: (bd.reason, bd.suggestion, bd.kind, repr(bd)),
        lambda: (reason.tool_name, reason.consecutive_count, reason.tokens_spent, repr(reason)),
        fails(TypeError, lambda: LLMEvent.cost(1, 2)),
        fails(TypeError, lambda: LLMEvent.cost(1, 2, 3, 4, 5)),
        fails(TypeError, lambda: LLMEvent.turn_start("x", mood=1)),
        fails(TypeError, lambda: LLMEvent.turn_start(5)),
        fails(UnicodeEncodeError, lambda: LLMEvent.turn_start("\ud800")),
        fails(OverflowError, lambda: LLMEvent.cost(-1, 0, 0)),
        fails(OverflowError, lambda: LLMEvent.token("t", 0.0, 2**64)),
        fails(TypeError, lambda: LLMEvent.user_correction("x", 1)),
        fails(ValueError, lambda: LLMEvent.quality_feedback(0.5, [(1, 2, 3)])),
        fails(TypeError, lambda: LLMEvent.quality_feedback(0.5, "spans")),
        fails(TypeError, lambda: r.on_event("event")),
        fails(ValueError, lambda: r.with_implicit_correction_window_secs(math.nan)),
        fails(OverflowError, lambda: r.with_cost_cap(2**32)),
        fails(ValueError, lambda: Regulator.from_json("{")),
        fails(TypeError, lambda: Regulator.for_user(None)),
    ]


def main():
    meter = Meter()
    foreign = Foreign()
    r, pd, bd = fixtures()
    table = calls(r, pd, bd)
    for _ in range(3):
        for call in table:
            call()
        one_round(foreign)
    start_blocks, start_heap = meter.read()
    print(
        f"{ITERATIONS} calls over {len(table)} members and error paths"
        f"{'' if meter.has_heap else ' (no malloc statistics on this platform)'}"
    )
    print(f"{'calls':>9} {'blocks':>8} {'heap bytes':>11}")
    began = time.perf_counter()
    n = len(table)
    for i in range(1, ITERATIONS + 1):
        table[i % n]()
        if i % 1000 == 0:
            one_round(foreign)
        if i % REPORT_EVERY == 0:
            blocks, heap = meter.read()
            print(f"{i:9d} {blocks - start_blocks:+8d} {heap - start_heap:+11d}")
    foreign.close()
    elapsed = time.perf_counter() - began
    blocks, heap = meter.read()
    print(
        f"growth after {ITERATIONS} calls: {blocks - start_blocks:+d} blocks, "
        f"{heap - start_heap:+d} heap bytes ({elapsed:.1f} s)"
    )


if __name__ == "__main__":
    main()
