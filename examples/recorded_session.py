"""A scripted agent session recorded to a kestkit event log, then replayed.

The same kind of loop as agent_loop.py, fed through kestkit sinks: a
`Recorder` writes every event (tokens too), and each decision, to a
JSON-lines log while the regulator decides. Keep the log and replay it turn
by turn, and draw it (a file that exists is appended to, as a new segment):

    python examples/recorded_session.py session.jsonl
    python -m kestkit.replay session.jsonl --plot timeline.png --html timeline.html

Without a file name it records to a temporary file and prints the replay's
table itself.

No model, no network.
"""

from __future__ import annotations

import os
import sys
import tempfile
from typing import Optional, Sequence, Tuple

from kest import Regulator
from kestkit import RegulatorSink, Sink, Verdict
from kestkit.replay import Recorder, format_table, replay

TASK = "Deploy the billing server to production"


def stream(sink: Sink, text: str, logprob: float) -> None:
    for i, word in enumerate(text.split()):
        sink.token(word + " ", logprob, i)


def turn(
    sink: Sink,
    message: str,
    answer: str,
    *,
    logprob: Optional[float] = None,
    tokens_out: int = 300,
    quality: Optional[float] = None,
    tools: Sequence[Tuple[str, str, bool, int]] = (),
    corrections: Sequence[str] = (),
) -> Verdict:
    sink.turn_start(message)
    for name, args, ok, ms in tools:
        sink.tool_call(name, args)
        sink.tool_result(name, ok, ms, None if ok else "timeout")
    if logprob is not None:
        stream(sink, answer, logprob)
    sink.turn_complete(answer)
    sink.cost(150, tokens_out, 900, "scripted")
    for text in corrections:
        sink.user_correction(text, True)
    if quality is not None:
        sink.quality_feedback(quality)
    verdict = sink.decide()
    shown = (
        verdict.stop.kind
        if verdict.stop
        else (verdict.warning.kind if verdict.warning else "continue")
    )
    print(f"{message[:40]!r:44} -> {shown}")
    return verdict


def main(path: str) -> None:
    regulator = Regulator.for_user("alice").with_cost_cap(4000)
    with Recorder(RegulatorSink(regulator), path, tokens=True) as sink:
        turn(
            sink,
            TASK,
            "Deploy the billing server to production through the release pipeline.",
            logprob=-0.2,
            tokens_out=400,
            quality=0.9,
        )
        turn(
            sink,
            TASK,
            "Kubernetes helm charts and terraform modules are worth comparing first.",
            tokens_out=300,
            quality=0.8,
        )
        turn(
            sink,
            "Deploy the billing server, blue-green this time",
            "Deploy the billing server to production, blue-green this time.",
            logprob=-0.9,
            tokens_out=350,
            quality=0.7,
            corrections=(
                "Use the blue-green deploy script",
                "Never skip the smoke tests",
                "Tag the release before rolling out",
            ),
        )
        turn(
            sink,
            "Find why the billing deploy failed",
            "Still searching the deploy logs?",
            logprob=-2.5,
            tokens_out=250,
            quality=0.6,
            tools=[
                ("search_logs", '{"q": "billing deploy error"}', i % 2 == 0, 120) for i in range(6)
            ],
        )
        for q, lp in ((0.55, -1.5), (0.35, -2.8), (0.2, -3.6), (0.1, -4.5)):
            turn(
                sink,
                "Fix the billing deploy failure",
                "Trying another fix for the billing deploy.",
                logprob=lp,
                tokens_out=500,
                quality=q,
            )
        turn(
            sink,
            "Just finish the billing deploy",
            "Retrying the full deploy of billing once more.",
            logprob=-5.0,
            tokens_out=900,
            quality=0.1,
        )


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
        print(
            f"recorded to {sys.argv[1]}; replay with: "
            f"python -m kestkit.replay {sys.argv[1]} --plot timeline.png"
        )
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "session.jsonl")
            main(path)
            with open(path, "rb") as log:
                print(format_table(replay(log).rows))
