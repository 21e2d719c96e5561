"""Cost of feeding one streamed token, against the floor of two C calls.

One token costs the application two calls into C: the factory that builds
the event and `on_event` that applies it. The floor for that shape is two
calls into CPython's own C code with the same arguments, here
`lst.append(slice(t, lp, i))`; the list starts afresh every thousand
appends so that its growth is not part of the floor. Both loops are timed in the same run with
timeit (several repeats, minimum taken) and the ratio is reported; the
target is 1.5 or less.

Usage: python bench/python/token_path.py [iterations]   (default 1000000)
"""

import sys
import timeit

import kest

ITERATIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 7


CHUNK = 1000  # the list starts afresh every CHUNK appends, so it stays small


def token_loop(n):
    r = kest.Regulator.for_user("bench")
    LLMEvent = kest.LLMEvent
    t, lp = "tok", -0.25
    for _ in range(n // CHUNK):
        for i in range(CHUNK):
            r.on_event(LLMEvent.token(t, lp, i))


def floor_loop(n):
    t, lp = "tok", -0.25
    for _ in range(n // CHUNK):
        lst = []
        for i in range(CHUNK):
            lst.append(slice(t, lp, i))


def bound_token_loop(n):
    # With the two callables looked up once, as a hot loop would.
    on_event = kest.Regulator.for_user("bench").on_event
    token = kest.LLMEvent.token
    t, lp = "tok", -0.25
    for _ in range(n // CHUNK):
        for i in range(CHUNK):
            on_event(token(t, lp, i))


def bound_floor_loop(n):
    t, lp = "tok", -0.25
    for _ in range(n // CHUNK):
        append = [].append
        for i in range(CHUNK):
            append(slice(t, lp, i))


def best(fn):
    return min(timeit.repeat(lambda: fn(ITERATIONS), number=1, repeat=REPEATS)) / ITERATIONS


def main():
    print(f"Python {sys.version.split()[0]}, {ITERATIONS} iterations, best of {REPEATS}")
    for label, ours, floor in (
        ("as written", token_loop, floor_loop),
        ("bound callables", bound_token_loop, bound_floor_loop),
    ):
        a, b = best(ours), best(floor)
        print(
            f"  {label:18s} on_event(token(...)) {a * 1e9:7.1f} ns   "
            f"append(slice(...)) {b * 1e9:7.1f} ns   ratio {a / b:.2f}"
        )


if __name__ == "__main__":
    main()
