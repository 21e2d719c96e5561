"""What the replay's reports cost per turn, at N, 2N and 4N turns (N = 250).

A scripted session (tool calls now and then, an off-topic answer, a quality
slump, the Recorder's own verdict lines) is recorded once per size; then the
replay itself, the text table, the HTML page and the PNG are each timed
(minimum of a few repeats). The last column is the time at 4N over the time at N, measured
in the same run: 4 is linear growth; less means a fixed cost (the PNG's
figure and layout) still weighs.

Usage: python bench/python/replay_report.py [turns]   (default 250)
"""

import io
import os
import sys
import tempfile
import timeit

from kest import Regulator
from kestkit import RegulatorSink
from kestkit.replay import Recorder, format_table, plot, replay, write_html

TURNS = int(sys.argv[1]) if len(sys.argv) > 1 else 250
REPEATS = 5


def record(path, turns):
    # Each turn's decide() through the Recorder closes the turn with its verdict line.
    with Recorder(
        RegulatorSink(Regulator.for_user("bench").with_cost_cap(turns * 100)), path
    ) as sink:
        for i in range(1, turns + 1):
            sink.turn_start(f"Deploy the billing server to production (step {i})")
            if i % 7 == 0:
                sink.tool_call("run_tests", None)
                sink.tool_result("run_tests", i % 14 != 0, 900, None if i % 14 else "2 failed")
            answer = (
                "Helm charts and terraform modules first."
                if i % 23 == 0
                else "Deployed the billing server."
            )
            sink.turn_complete(answer)
            sink.cost(150, 80 + (i * 37) % 60, 900)
            sink.quality_feedback(0.2 if i % 61 in (10, 11, 12) else 0.85)
            sink.decide()
    return open(path, "rb").read()


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEATS))


def main():
    try:
        import matplotlib  # noqa: F401

        have_plot = True
    except ImportError:
        have_plot = False
    with tempfile.TemporaryDirectory() as tmp:
        totals = {}
        sizes = (TURNS, 2 * TURNS, 4 * TURNS)
        for turns in sizes:
            data = record(os.path.join(tmp, f"log{turns}.jsonl"), turns)
            rows = replay(io.BytesIO(data)).rows
            assert len(rows) == turns
            jobs = {
                "replay": lambda: replay(io.BytesIO(data)),
                "table": lambda: format_table(rows),
                "html": lambda: write_html(rows, os.path.join(tmp, "t.html")),
            }
            if have_plot:
                jobs["png"] = lambda: plot(rows, os.path.join(tmp, "t.png"))
            totals[turns] = {name: best(job) for name, job in jobs.items()}
        a, b, c = (totals[n] for n in sizes)
        print(f"replay reports: seconds at {sizes[0]}, {sizes[1]} and {sizes[2]} turns")
        for name in a:
            print(
                f"  {name:7} {a[name]:7.3f} {b[name]:7.3f} {c[name]:7.3f} s"
                f"   {sizes[2]}/{sizes[0]} turns: x{c[name] / a[name]:4.1f}"
            )


if __name__ == "__main__":
    main()
