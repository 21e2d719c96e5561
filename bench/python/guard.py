"""What kestkit.guard costs per event, against the plain sink in the same run.

Tool events are rare next to tokens (a handful per model call), so the guard
does its work in Python; this shows how much. Tokens do not pass through
the guard at all: its token fast path is the regulator's own bound
`on_event`, which the last line checks.

Each figure is the minimum over several repeats of timeit; the ratio is
guarded / plain for the same loop. Every round starts a new run, so the loop
rules keep a bounded history and find nothing; its calls have different
arguments, as batch work does.

The second figure is the loop guard alone on tool events as agents make
them: 1 KB of arguments per call (each call's different) and a 10 KB output
per result, against the plain sink fed the same events (it ignores the
output), in the same run. The three sinks (plain, a Guarded without a loop
guard, a Guarded with one) are measured in turn, round after round, and each
keeps its best round, so that a busy machine slows all three alike. The
LoopGuard's own work per event is the difference between the two Guarded
sinks; the last ratio is what the guard would cost if the Guarded wrapper
added nothing of its own.

Usage: python bench/python/guard.py [rounds]   (default 20000)
"""

import json
import sys
import timeit

import kest
from kestkit import RegulatorSink
from kestkit.guard import Budget, Guarded, LoopGuard, Price

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
REPEATS = 5
ARGS = [json.dumps({"path": f"src/module_{i}.py", "lines": [1, 200]}) for i in range(10)]


def plain():
    return RegulatorSink(kest.Regulator.for_user("bench"))


def guarded():
    return Guarded(
        kest.Regulator.for_user("bench"),
        budget=Budget(max_usd=10**6, max_tool_calls=10**9, prices={"gpt-4o": Price(2.5, 10.0)}),
        loops=LoopGuard(),
    )


def tool_round(sink):
    # One model call with ten tool calls and their results, then a decision.
    def run():
        for _ in range(ROUNDS // 10):
            sink.turn_start("read the module")
            for i, args in enumerate(ARGS):
                sink.tool_call("read_file", args, call_id=str(i))
                sink.tool_result("read_file", True, 3, call_id=str(i))
            sink.cost(1200, 80, 900, "openai", model="gpt-4o", cached_input_tokens=1024)
            sink.decide()
            if isinstance(sink, Guarded):
                sink.new_run()

    return run


def per_event_us(make):
    sink = make()
    best = min(timeit.repeat(tool_round(sink), number=1, repeat=REPEATS))
    # per round of ten: 1 turn_start + 20 tool events + 1 cost + 1 decide
    return best / (ROUNDS // 10) / 23 * 1e6


BIG_CALLS = 4000
BIG_ARGS = [
    json.dumps(
        {
            "path": f"src/pkg_{i % 97}/module_{i}.py",
            "old_string": f"value_{i} = compute({i})\n" * 20,
            "new_string": f"value_{i} = compute_fast({i})\n" * 20,
            "replace_all": False,
        }
    )[:1024]
    for i in range(BIG_CALLS)
]
BIG_ARGS = [
    a if a.endswith("}") else json.dumps({"path": f"m{i}.py", "patch": a[:990]})
    for i, a in enumerate(BIG_ARGS)
]
BIG_OUTPUTS = [
    ("".join(f"{n:6}\tline {n} of module {i}: some code here\n" for n in range(1, 260)))[:10240]
    for i in range(BIG_CALLS)
]


def big_round(sink, with_output):
    def run():
        for i in range(BIG_CALLS):
            sink.tool_call("edit_file", BIG_ARGS[i], call_id="c")
            if with_output:
                sink.tool_result("edit_file", True, 3, call_id="c", output=BIG_OUTPUTS[i])
            else:
                sink.tool_result("edit_file", True, 3, call_id="c")
        if isinstance(sink, Guarded):
            sink.new_run()

    return run


def big_per_event_us(make, with_output=True):
    best = min(timeit.repeat(big_round(make(), with_output), number=1, repeat=REPEATS))
    return best / (2 * BIG_CALLS) * 1e6


def loops_only():
    return Guarded(kest.Regulator.for_user("bench"), loops=LoopGuard())


def no_loops():
    return Guarded(kest.Regulator.for_user("bench"))


def big_in_turn(makes, rounds=3 * REPEATS):
    """Per event, best of `rounds` rounds for each sink, measured in turn."""
    runs = [big_round(make(), True) for make in makes]
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            best[i] = min(best[i], timeit.timeit(run, number=1))
    return [b / (2 * BIG_CALLS) * 1e6 for b in best]


def main():
    p = per_event_us(plain)
    g = per_event_us(guarded)
    print(
        f"guard: per event (tool-heavy round)  plain {p:.2f} us  guarded {g:.2f} us  ratio {g / p:.2f}"
    )
    assert all(len(a) <= 1100 for a in BIG_ARGS) and len(BIG_OUTPUTS[0]) == 10240
    p, w, g = big_in_turn([plain, no_loops, loops_only])
    print(
        f"guard: per tool event, 1 KB arguments and 10 KB outputs  plain {p:.2f} us  "
        f"LoopGuard {g:.2f} us  ratio {g / p:.2f}"
    )
    print(
        f"guard: the LoopGuard's own work per tool event {g - w:.2f} us (Guarded alone "
        f"{w:.2f} us); plain sink + LoopGuard's own work / plain sink: {(p + g - w) / p:.2f}"
    )
    sink = guarded()
    fast = sink.token_fast_path()
    print(
        f"guard: token fast path is the regulator's bound on_event: {fast == sink.regulator.on_event}"
    )


if __name__ == "__main__":
    main()
