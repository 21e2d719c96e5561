"""The Recorder's verdict lines: what each decide() answered live, with the
regulator's figures, written as the reference encoder writes them and read
back by the replay in place of figures a log without tokens cannot give."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

import pytest

from kest import Regulator
from kestkit import RegulatorSink, SinkWrapper, Stop, Verdict
from kestkit import replay as replay_mod
from kestkit.replay import Recorder, encode_verdict, format_table, replay, verdict_label


def lines_of(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


# (user message, answer, logprobs cycled over the answer's words): turns whose
# live confidence and coverage differ, as a provider with logprobs gives them.
TURNS = [
    ("Deploy the billing server", "Deployed the billing server to staging.", [-0.05]),
    ("Run the smoke tests", "The smoke tests of the billing server passed.", [-0.1, 0.0]),
    (
        "Roll out to production",
        "Rolling the billing server out, maybe, if checks hold.",
        [-2.5, -3.1],
    ),
    ("Check the error rate", "The error rate is flat after the roll-out.", [0.0, 0.0, -0.4]),
]


def test_a_session_recorded_without_tokens_replays_with_the_live_figures(tmp_path):
    path = tmp_path / "log.jsonl"
    regulator = Regulator.for_user("alice")
    live = []
    with Recorder(RegulatorSink(regulator), path) as sink:  # tokens are not recorded
        for message, answer, logprobs in TURNS:
            sink.turn_start(message)
            for k, word in enumerate(answer.split()):
                sink.token(word + " ", logprobs[k % len(logprobs)], k)
            sink.turn_complete(answer)
            sink.cost(120, 40, 700, "openai")
            verdict = sink.decide()
            live.append(
                (verdict_label(verdict), regulator.confidence(), regulator.logprob_coverage())
            )
    lines = lines_of(path)
    assert not any(line.get("event") == "token" for line in lines)
    # The figures differ from turn to turn, and from what the text alone gives.
    assert len({(c, v) for _, c, v in live}) == len(TURNS) and all(v > 0 for _, _, v in live)
    verdicts = [line for line in lines if "verdict" in line]
    assert len(verdicts) == len(TURNS) and {v["seg"] for v in verdicts} == {lines[0]["seg"]}
    rows = replay(open(path, "rb")).rows
    assert [(r.decision, r.confidence, r.coverage) for r in rows] == live
    assert all(r.live and r.replayed == r.decision for r in rows)
    table = format_table(rows).splitlines()[2:]
    assert [line.split()[-5:-3] for line in table] == [[f"{c:.2f}", f"{v:.0%}"] for _, c, v in live]


# A script of calls in order: ("turn", message), ("decide",) or ("loop",) for
# six calls of one tool, which makes the regulator break.
SCRIPT = [
    ("turn", "Find the billing error"),
    ("decide",),
    ("decide",),  # the same answer twice: one line
    ("loop",),
    ("decide",),
    ("decide",),  # the break: a line, once
    ("turn", "Find the billing error"),
    ("decide",),  # a new turn: a line, even the same as the last one
]


def test_a_verdict_line_the_same_as_its_turns_last_is_left_out(tmp_path):
    path = tmp_path / "log.jsonl"
    regulator = Regulator.for_user("alice")
    expected, last = [], None
    with Recorder(RegulatorSink(regulator), path) as sink:
        for step in SCRIPT:
            if step[0] == "turn":
                sink.turn_start(step[1])
                last = None
            elif step[0] == "loop":
                for _ in range(6):
                    sink.tool_call("search", '{"q": "same"}')
            else:
                verdict = sink.decide()
                body = json.loads(
                    encode_verdict(
                        verdict,
                        confidence=regulator.confidence(),
                        coverage=regulator.logprob_coverage(),
                    )
                )["verdict"]
                if body != last:
                    expected.append(body)
                last = body
    got = [line["verdict"] for line in lines_of(path) if "verdict" in line]
    assert got == expected
    assert [v["decision"] for v in got] == [
        "continue",
        "break:repeated_tool_call_loop",
        got[-1]["decision"],
    ] and len(got) == 3


class Hostile(SinkWrapper):
    """A sink of the application's own whose stop says what it likes."""

    def decide(self):
        verdict = self.inner.decide()
        return Verdict(verdict.decision, stop=Stop("my_\ud800stop", {"n": 3}, "Stop:\nnow \udfff"))


def on_worker(fn):
    out = []
    worker = threading.Thread(target=lambda: out.append(fn()))
    worker.start()
    worker.join()
    return out[0]


@pytest.mark.parametrize("where", ["the regulator's thread", "another thread"])
@pytest.mark.parametrize("make", [RegulatorSink, Hostile], ids=["kest's verdict", "a hostile stop"])
def test_the_verdict_line_is_the_reference_encoders_byte_for_byte(tmp_path, where, make):
    path = tmp_path / "log.jsonl"
    regulator = Regulator.for_user("alice")
    sink = Recorder(make(RegulatorSink(regulator)) if make is Hostile else make(regulator), path)
    if where == "another thread":
        on_worker(sink.decide)  # from now on the sink keeps the verdict other threads read
    sink.turn_start("Deploy the billing server")
    for k in range(6):
        sink.token(" word", -0.2 if k % 3 else 0.0, k)
    sink.turn_complete("Deployed the billing server.")
    sink.turn_start("Find the billing error")
    for _ in range(6):
        sink.tool_call("search", '{"q": "same"}')  # a break, with its reason
    got = []
    if where == "another thread":
        got.append(on_worker(sink.decide))
        figures = {}  # the regulator is not to be used there
    else:
        got.append(sink.decide())
        figures = {"confidence": regulator.confidence(), "coverage": regulator.logprob_coverage()}
    sink.close()
    raw = path.read_bytes().splitlines(keepends=True)[-1]
    line = json.loads(raw)
    assert raw == replay_mod._line_bytes(
        encode_verdict(got[0], t=line["t"], seg=sink.segment, **figures) + "\n"
    )
    raw.decode("utf-8")  # valid UTF-8, surrogates or not
    assert set(line["verdict"]) == {"decision", "reason"} | set(figures)
    (_, second) = replay(open(path, "rb")).rows
    # Read back as written: the live decision and reason, surrogates and all.
    assert (second.decision, second.reason) == (
        replay_mod.verdict_label(got[0]),
        replay_mod.verdict_reason(got[0]),
    )
    assert second.live and second.decision.startswith("break:") and second.reason
    assert (second.confidence, second.coverage) == (
        figures.get("confidence"),
        figures.get("coverage"),
    )


# -- segments ---------------------------------------------------------------------


def test_each_segment_keeps_its_own_verdicts_and_figures(tmp_path):
    # Two Recorders' lines interleaved as two processes append them: alice's
    # verdicts belong to alice's turns, bob's to bob's. A third segment was
    # written without tokens or verdict lines: only its figures are '-'.
    a, b = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    live = {}
    for path, user, tokens, loop in ((a, "alice", True, False), (b, "bob", False, True)):
        regulator = Regulator.for_user(user)
        with Recorder(RegulatorSink(regulator), path, tokens=tokens) as sink:
            for turn in range(2):
                sink.turn_start(f"{user}: deploy the billing server ({turn})")
                for k in range(4):
                    sink.token(" word", -0.3 if k else 0.0, k)
                sink.turn_complete("Deployed the billing server.")
                for _ in range(6 if loop and turn else 0):
                    sink.tool_call("search", '{"q": "same"}')
                verdict = sink.decide()
                live.setdefault(user, []).append(
                    (verdict_label(verdict), regulator.confidence(), regulator.logprob_coverage())
                )
    la, lb = a.read_bytes().splitlines(keepends=True), b.read_bytes().splitlines(keepends=True)
    mixed = [line for pair in zip(la, lb) for line in pair] + la[len(lb) :] + lb[len(la) :]
    old = [
        json.dumps({"kestkit_log": 1, "user_id": "carol"}),
        json.dumps({"event": "turn_start", "args": {"user_message": "carol: tag it"}}),
        json.dumps({"event": "turn_complete", "args": {"full_response": "Tagged the release."}}),
    ]
    path = tmp_path / "log.jsonl"
    path.write_bytes(b"".join(mixed) + ("\n".join(old) + "\n").encode())
    result = replay(open(path, "rb"))
    assert result.skipped == [] and [s.user_id for s in result.segments] == [
        "alice",
        "bob",
        "carol",
    ]
    alice, bob, carol = result.segments
    assert (alice.verdicts, bob.verdicts, carol.verdicts) == (2, 2, 0)
    assert (alice.tokens, bob.tokens, carol.tokens) == (8, 0, 0)
    for segment in (alice, bob):
        assert [(r.decision, r.confidence, r.coverage) for r in segment.rows] == live[
            segment.user_id
        ]
    assert [r.decision for r in bob.rows] == ["continue", "break:repeated_tool_call_loop"]
    ((_, turn_row),) = [(r.user_message, r) for r in carol.rows]
    assert (turn_row.live, turn_row.confidence, turn_row.coverage) == (False, None, None)
    assert result.verdicts == 4 and result.tokens == 8


def test_the_command_line_writes_a_page_per_segment(tmp_path):
    log = tmp_path / "log.jsonl"
    for user in ("alice", "bob"):
        with Recorder(Regulator.for_user(user), log) as sink:
            sink.turn_start(f"{user}: deploy the billing server")
            sink.turn_complete("Deployed.")
            sink.decide()
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    page = tmp_path / "timeline.html"
    done = subprocess.run(
        [sys.executable, "-m", "kestkit.replay", str(log), "--html", str(page)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    second = tmp_path / "timeline-2.html"
    assert f"timeline page written to {page}" in done.stdout
    assert f"timeline page written to {second}" in done.stdout
    for n, (path, user) in enumerate(((page, "alice"), (second, "bob")), start=1):
        text = path.read_text(encoding="utf-8")
        assert f"kest replay: log.jsonl, segment {n}" in text
        assert f"{user}: deploy the billing server" in text
        assert ("bob" if user == "alice" else "alice") + ": deploy" not in text


def test_a_plot_without_matplotlib_is_refused_before_the_replay(tmp_path):
    log = tmp_path / "log.jsonl"
    with Recorder(Regulator.for_user("alice"), log) as sink:
        sink.turn_start("Deploy the billing server")
    code = (
        "import sys; sys.modules['matplotlib'] = None; from kestkit.replay import main; "
        f"sys.exit(main([{str(log)!r}, '--plot', {str(tmp_path / 't.png')!r}]))"
    )
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 2 and done.stdout == ""  # no table: the replay did not run
    assert done.stderr.splitlines() == [
        "replay: kestkit.replay --plot needs matplotlib: pip install 'kest-regulator[plot]'"
    ]
