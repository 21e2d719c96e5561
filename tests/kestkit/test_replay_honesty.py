"""kestkit.replay shows only what the log can give: no confidence or coverage
without tokens, and the live run's verdicts where the log holds them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

import pytest
from replay_support import record_session

from kest import Regulator
from kestkit import RegulatorSink
from kestkit import replay as replay_mod
from kestkit.replay import LiveVerdict, encode_verdict, format_table, replay


def replayed(path):
    with open(path, "rb") as log:
        return replay(log)


# What the log holds -> what the replay shows for confidence and coverage.
HOLDINGS = [
    # (tokens recorded, verdict lines, confidence and coverage shown)
    pytest.param(False, False, "none", id="neither: '-'"),
    pytest.param(True, False, "replayed", id="tokens: the replay's own"),
    pytest.param(False, True, "live", id="verdicts: the live run's"),
    pytest.param(True, True, "live", id="both: the live run's"),
]


@pytest.mark.parametrize("tokens, verdicts, shown", HOLDINGS)
def test_confidence_and_coverage_are_what_the_log_can_give(tmp_path, tokens, verdicts, shown):
    path = tmp_path / "log.jsonl"
    live = record_session(str(path), 60, tokens=tokens, verdicts=verdicts)
    result = replayed(path)
    assert result.skipped == [] and len(result.rows) == 60
    rows = result.rows
    if shown == "none":
        # Every response streamed with logprobs live (confidence 1.00, coverage
        # 100%); a log without them must not say 0.70 and 0%.
        assert {(c, v) for _, c, v in live} == {(1.0, 1.0)}
        assert all(r.confidence is None and r.coverage is None for r in rows)
    elif shown == "replayed":
        assert [(r.confidence, r.coverage) for r in rows] == [(c, v) for _, c, v in live]
    else:
        assert [(r.decision, r.confidence, r.coverage) for r in rows] == live
    assert all(r.live == verdicts for r in rows)
    # Decisions are replayed the same either way.
    assert [r.replayed for r in rows] == [d for d, _, _ in live]


def test_the_table_prints_a_dash_for_what_the_log_cannot_give(tmp_path):
    path = tmp_path / "log.jsonl"
    record_session(str(path), 3)
    table = format_table(replayed(path).rows).splitlines()
    cells = [line.split() for line in table[2:]]
    # turn ... decision conf cover tokens quality tools
    assert [c[-5:-3] for c in cells] == [["-", "-"]] * 3
    assert "0.70" not in "\n".join(table) and "0%" not in "\n".join(table)


def verdict_line(**body):
    return json.dumps({"verdict": body})


def start(message):
    return json.dumps({"event": "turn_start", "args": {"user_message": message}})


def complete(text):
    return json.dumps({"event": "turn_complete", "args": {"full_response": text}})


BAD_VERDICTS = [
    ("not an object", json.dumps({"verdict": "continue"}), "'verdict' is not an object"),
    ("no decision", verdict_line(confidence=0.5), "'decision' must be a non-empty string"),
    ("empty decision", verdict_line(decision=" "), "'decision' must be a non-empty string"),
    ("decision not text", verdict_line(decision=3), "'decision' must be a non-empty string"),
    ("long decision", verdict_line(decision="x" * 201), "longer than 200"),
    (
        "reason not text",
        verdict_line(decision="continue", reason=["a"]),
        "'reason' must be a string",
    ),
    (
        "confidence above 1",
        verdict_line(decision="continue", confidence=1.5),
        "'confidence' must be",
    ),
    ("coverage below 0", verdict_line(decision="continue", coverage=-0.1), "'coverage' must be"),
    (
        "confidence as text",
        verdict_line(decision="continue", confidence="NaN"),
        "'confidence' must be",
    ),
    (
        "confidence a bool",
        verdict_line(decision="continue", confidence=True),
        "'confidence' must be",
    ),
    ("unknown field", verdict_line(decision="continue", stop="x"), "verdict has no field 'stop'"),
]


def test_bad_verdict_lines_are_skipped_with_their_reasons(tmp_path):
    lines = [start("Deploy the billing server")]
    lines += [line for _, line, _ in BAD_VERDICTS]
    lines.append(complete("Deployed the billing server."))
    path = tmp_path / "log.jsonl"
    path.write_text("\n".join(lines) + "\n")
    result = replayed(path)
    reasons = {s.line: s.reason for s in result.skipped}
    for n, (case, _, reason) in enumerate(BAD_VERDICTS, start=2):
        assert reason in reasons.get(n, ""), case
    (row,) = result.rows
    # None of them counted: the turn shows the replay's own decision.
    assert not row.live and result.verdicts == 0 and row.decision == "continue"


def test_the_last_verdict_of_a_turn_is_the_one_shown(tmp_path):
    lines = [
        verdict_line(decision="scope_drift_warn"),  # before any event: no turn to belong to
        start("Deploy the billing server"),
        verdict_line(decision="scope_drift_warn", reason="early", confidence=0.2),
        complete("Deployed the billing server."),
        verdict_line(
            decision="break:budget_exceeded",
            reason="the guard's budget",
            confidence=0.9,
            coverage=0.5,
        ),
        start("Tag the release"),
        complete("Tagged."),
        verdict_line(decision="continue", reason="ignored\nline\tbreaks"),
    ]
    path = tmp_path / "log.jsonl"
    path.write_text("\n".join(lines) + "\n")
    result = replayed(path)
    first, second = result.rows
    assert (first.turn, first.decision, first.reason, first.confidence, first.coverage) == (
        1,
        "break:budget_exceeded",
        "the guard's budget",
        0.9,
        0.5,
    )
    # A decision the replay does not reach (a guard's stop) shows beside it.
    assert first.replayed == "continue" and first.live
    assert "break:budget_exceeded (replay: continue)" in format_table(result.rows)
    # A verdict without figures: the log has no tokens, so none are made up.
    assert (second.decision, second.reason, second.confidence, second.coverage) == (
        "continue",
        "ignored line breaks",
        None,
        None,
    )
    assert result.verdicts == 4 and result.skipped == []


def live_verdicts(example_log):
    """Every verdict kind, as the live regulator gave it, from the demo session."""
    sink = RegulatorSink(Regulator.for_user("alice").with_cost_cap(4000))
    verdicts = []
    with open(example_log, "rb") as log:
        for _, item in replay_mod.read_log(log):
            if isinstance(item, list):
                for event in item:
                    if event.name == "turn_start" and sink.regulator.total_tokens_out():
                        verdicts.append(sink.decide())
                    event.feed(sink)
    verdicts.append(sink.decide())
    return verdicts


def test_encoded_verdicts_read_back_as_the_replay_names_them(tmp_path):
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    log = tmp_path / "demo.jsonl"
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [os.path.abspath(root)]
            + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    )
    subprocess.run(
        [sys.executable, os.path.join(root, "examples", "recorded_session.py"), str(log)],
        check=True,
        capture_output=True,
        env=env,
        timeout=60,
    )
    verdicts = live_verdicts(log)
    with open(log, "rb") as f:
        rows = replay(f).rows
    seen = set()
    for verdict, row in zip(verdicts, rows):
        line = json.loads(encode_verdict(verdict, confidence=0.25, coverage=1.0, t=7))
        assert set(line) == {"verdict", "t"} and "\n" not in line["verdict"].get("reason", "")
        back = replay_mod.decode_verdict(line)
        assert back == LiveVerdict(row.replayed, row.reason, 0.25, 1.0)
        seen.add(back.decision.split(":")[0])
        assert bool(back.reason) == (back.decision != "continue")
    assert seen == {"continue", "scope_drift_warn", "procedural_warning", "break"}
    # Figures the recorder could not read (off the regulator's thread) stay out.
    assert json.loads(encode_verdict(verdicts[0], confidence=float("nan")))["verdict"] == {
        "decision": "continue"
    }


def test_a_verdict_read_off_the_regulators_thread_carries_no_figures(tmp_path):
    # What a recorder writes for a decide() on another thread: the decision
    # from the sink's published verdict, no confidence or coverage.
    sink = RegulatorSink(Regulator.for_user("alice"))
    sink.turn_start("Deploy the billing server")
    sink.decide()
    lines = []
    worker = threading.Thread(target=lambda: lines.append(encode_verdict(sink.decide())))
    worker.start()
    worker.join()
    path = tmp_path / "log.jsonl"
    path.write_text("\n".join([start("Deploy the billing server"), lines[0]]) + "\n")
    (row,) = replayed(path).rows
    assert (
        row.live and row.decision == "continue" and row.confidence is None and row.coverage is None
    )


def test_a_turn_start_the_regulator_refuses_starts_no_turn(tmp_path):
    def cost(n):
        return json.dumps(
            {"event": "cost", "args": {"tokens_in": 1, "tokens_out": n, "wallclock_ms": 1}}
        )

    lines = [
        start("Deploy the billing server"),
        cost(10),
        start("\ud800 a lone surrogate"),
        complete("Deployed."),
        cost(20),
        start("Tag the release"),
        cost(5),
    ]
    path = tmp_path / "log.jsonl"
    path.write_text("\n".join(lines) + "\n", encoding="ascii")
    result = replayed(path)
    assert [s.line for s in result.skipped] == [3]
    # What followed the refused line went to the turn the regulator was in.
    assert [(r.turn, r.user_message, r.tokens_out, r.tokens_total) for r in result.rows] == [
        (1, "Deploy the billing server", 30, 30),
        (2, "Tag the release", 5, 35),
    ]
