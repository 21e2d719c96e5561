"""Long recorded sessions for the replay's report tests.

`record_session` drives a live regulator through a scripted loop of any
length (tool calls and failures, a tool loop now and then, off-topic
answers, a run of corrections, quality slumps, a cost cap crossed near the
end) and records it with the real `Recorder`. With `verdicts` the loop
asks the Recorder for each turn's `decide()`, so the log holds the
Recorder's own verdict lines with the live regulator's confidence and
coverage; without, it asks the sink inside, as a log written before
verdict lines were holds none.
"""

from __future__ import annotations

from typing import List, Optional, Tuple

from kest import Regulator
from kestkit import RegulatorSink
from kestkit.replay import Recorder

TASKS = (
    "Deploy the billing server to production",
    "Fix the failing invoice export job",
    "Migrate the user database to the new cluster",
)
OFF_TOPIC = "Kubernetes helm charts and terraform modules are worth comparing first."


def record_session(
    path: str,
    turns: int,
    *,
    tokens: bool = False,
    verdicts: bool = False,
    cap: Optional[int] = None,
    message: Optional[str] = None,
) -> List[Tuple[str, float, float]]:
    """Record `turns` turns to `path`; the live (decision, confidence, coverage) of each.

    Every response streams tokens with logprobs live; the log holds them only
    with `tokens`. `message`, if given, is the user message of turn 1.
    """
    regulator = Regulator.for_user("alice").with_cost_cap(
        cap if cap is not None else int(turns * 110 * 0.9)
    )
    live: List[Tuple[str, float, float]] = []
    with Recorder(RegulatorSink(regulator), path, tokens=tokens) as sink:
        for i in range(1, turns + 1):
            task = TASKS[(i // 50) % len(TASKS)]
            sink.turn_start(message if (message is not None and i == 1) else f"{task} (step {i})")
            if i % 37 == 5:
                for k in range(6):
                    sink.tool_call("search_logs", '{"q": "same"}', call_id=f"c{i}-{k}")
                    sink.tool_result(
                        "search_logs",
                        k % 2 == 0,
                        120,
                        None if k % 2 == 0 else "timeout",
                        call_id=f"c{i}-{k}",
                    )
            elif i % 7 == 0:
                sink.tool_call("read_file", '{"path": "deploy.yaml"}')
                sink.tool_result("read_file", True, 30)
                sink.tool_call("run_tests", None)
                sink.tool_result("run_tests", False, 900, "2 failed")
            answer = OFF_TOPIC if i % 23 == 0 else f"{task}: step {i} is done and checked."
            for k, word in enumerate(answer.split()):
                sink.token(word + " ", -0.1, k)
            sink.turn_complete(answer)
            sink.cost(150, 80 + (i * 37) % 60, 900, "scripted")
            if i == 100:
                for text in (
                    "Use the blue-green deploy script",
                    "Never skip the smoke tests",
                    "Tag the release before rolling out",
                ):
                    sink.user_correction(text, True)
            slump = i % 61
            quality = {10: 0.6, 11: 0.4, 12: 0.25, 13: 0.1}.get(slump, 0.85)
            sink.quality_feedback(quality)
            verdict = sink.decide() if verdicts else sink.inner.decide()
            if verdict.stop is not None:
                shown = "break:" + verdict.stop.kind
            elif verdict.warning is not None:
                shown = verdict.warning.kind
            else:
                shown = str(verdict.decision.kind)
            live.append((shown, regulator.confidence(), regulator.logprob_coverage()))
    return live
