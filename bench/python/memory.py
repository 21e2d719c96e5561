"""Memory of live regulators: resident set growth per regulator.

Each regulator lives through five short turns, each with a few streamed
tokens, a response, its cost, a grade and a correction, on one of a few
dozen topics; then it is kept alive with the others. The growth of the
process's resident set from before the first to after the last, divided by
the number of regulators, is the memory one such regulator holds (its
Python object included). Goal: 2 KiB or less.

Usage:
  python bench/python/memory.py            20,000 regulators
  python bench/python/memory.py --million  1,000,000 regulators, with their
                                           creation time (needs several GiB;
                                           `make bench-memory-million`)
  python bench/python/memory.py N          N regulators
"""

import gc
import os
import sys
import time

from kest import LLMEvent, Regulator

PAGE = os.sysconf("SC_PAGE_SIZE")
TOPICS = 40


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def turn_events():
    """Per topic, the events of five short turns (shared: events are immutable)."""
    words = ["deploy", "billing", "parser", "cache", "search", "render", "tests", "schema"]
    per_topic = []
    for t in range(TOPICS):
        a, b = words[t % len(words)], words[(t // len(words) + 3) % len(words)]
        turns = []
        for k in range(5):
            turns.extend(
                [
                    LLMEvent.turn_start(f"Please fix the {a}{k} {b}{t} issue."),
                    LLMEvent.token("The", -0.3, 0),
                    LLMEvent.token(" fix", -0.9, 1),
                    LLMEvent.token(".", -0.1, 2),
                    LLMEvent.turn_complete(f"The {a} {b}{t} issue is fixed: the config was stale."),
                    LLMEvent.cost(120, 3, 800, None),
                    LLMEvent.quality_feedback(0.4 + 0.1 * k),
                    LLMEvent.user_correction(f"Check the {b}{t} config first.", True),
                ]
            )
        per_topic.append(turns)
    return per_topic


def build(n, per_topic):
    regulators = []
    for i in range(n):
        r = Regulator.for_user(f"user-{i}")
        for e in per_topic[i % TOPICS]:
            r.on_event(e)
        regulators.append(r)
    return regulators


def main():
    arg = sys.argv[1] if len(sys.argv) > 1 else "20000"
    n = 1_000_000 if arg == "--million" else int(arg)
    per_topic = turn_events()
    build(100, per_topic)  # warm the pattern tables and allocator caches
    gc.collect()
    gc.disable()
    before = rss_bytes()
    start = time.perf_counter()
    regulators = build(n, per_topic)
    elapsed = time.perf_counter() - start
    after = rss_bytes()
    gc.enable()
    per = (after - before) / n
    print(f"{n} live regulators after five short turns (grade and correction each):")
    print(f"  {per / 1024:7.2f} KiB per regulator   (goal <= 2 KiB)")
    print(
        f"  {(after - before) / 2**30:7.3f} GiB in all, built in {elapsed:.2f} s "
        f"({elapsed / n * 1e6:.1f} us per regulator with its 40 events)"
    )
    del regulators


if __name__ == "__main__":
    main()
