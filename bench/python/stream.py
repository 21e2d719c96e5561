"""Cost per event of a realistic agent stream, against the floor of any extension.

The stream (_agent_sessions.py, seeded) is fed one event at a time with a
decision after every event, as a loop that checks the regulator at each
step does: `on_event(e)` then `decide()`. The floor is the same loop with
the two calls replaced by `list.append(e)` and `object()`: one call into C
and one new object, the least any extension answering with an object can
cost. Both loops are timed in the same run, alternately, best of several
repeats; each repeat feeds fresh regulators, so every repeat sees the same
states. The floor ratio is the figure to watch (goal 2.5 or less).

Usage: python bench/python/stream.py [repeats]   (default 15)
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from _agent_sessions import event_mix, sessions  # noqa: E402

import kest  # noqa: E402

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 15


def fresh(all_sessions):
    return [(kest.Regulator.for_user(f"user{i}"), events) for i, events in enumerate(all_sessions)]


def run_ours(pairs):
    start = time.perf_counter()
    for r, events in pairs:
        on_event = r.on_event
        decide = r.decide
        for e in events:
            on_event(e)
            decide()
    return time.perf_counter() - start


def run_floor(pairs):
    start = time.perf_counter()
    for r, events in pairs:
        append = [].append
        new = object
        for e in events:
            append(e)
            new()
    return time.perf_counter() - start


def main():
    all_sessions = sessions()
    total, mix = event_mix(all_sessions)
    print(
        f"Python {sys.version.split()[0]}: {len(all_sessions)} sessions, {total} events, "
        f"best of {REPEATS}"
    )
    print("  mix: " + ", ".join(f"{k} {v:.1%}" for k, v in mix.items()))
    ours, floor = [], []
    for _ in range(REPEATS):
        ours.append(run_ours(fresh(all_sessions)))
        floor.append(run_floor(fresh(all_sessions)))
    a, b = min(ours) / total, min(floor) / total
    print(f"  on_event + decide   {a * 1e9:7.1f} ns/event")
    print(f"  append + object()   {b * 1e9:7.1f} ns/event")
    print(f"  floor ratio         {a / b:7.2f}   (goal <= 2.5)")


if __name__ == "__main__":
    main()
