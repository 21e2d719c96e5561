"""kestkit.replay: the event log, the recorder, the replay table, the timeline picture."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import warnings

import pytest

from kest import Regulator
from kestkit import KestkitWarning, RegulatorSink
from kestkit import replay as replay_mod
from kestkit.replay import Recorder, format_table, replay

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "recorded_session.py")


def lines_of(path):
    return [json.loads(line) for line in open(path, encoding="utf-8")]


def session(sink, decisions):
    """Every event kind, odd values included; the live decision after each turn."""
    sink.turn_start("Deploy the billing server to staging")
    for i, lp in enumerate((-0.3, 0.0, float("-inf"), float("nan"), -1.2)):
        sink.token(f" t{i}", lp, i)
    sink.tool_call("search", '{"q": "deploy"}', call_id="c1")
    sink.tool_result("search", False, 250, "timeout", call_id="c1")
    sink.turn_complete("Deployed the billing server to staging.")
    sink.cost(100, 400, 800, "openai", model="gpt-x", cached_input_tokens=20, reasoning_tokens=5)
    sink.quality_feedback(0.75, [(0, 5), (7, 9)])
    decisions.append(sink.decide().decision.kind)
    sink.turn_start("Deploy the billing server to production")
    sink.turn_complete("Now what?")
    sink.usage_missing()
    sink.quality_feedback(float("nan"))
    sink.user_correction("Use the blue-green script", True)
    for _ in range(6):
        sink.tool_call("search", '{"q": "same"}')
    decisions.append(sink.decide().stop.kind)


def test_a_recorded_session_replays_to_the_same_state_and_decisions(tmp_path):
    path = tmp_path / "log.jsonl"
    reg = Regulator.for_user("alice").with_cost_cap(5000)
    live = []
    with Recorder(RegulatorSink(reg), path, tokens=True) as sink:
        session(sink, live)

    result = replay(open(path, "rb"))
    assert result.skipped == [] and result.user_id == "alice"
    assert [r.decision for r in result.rows] == ["continue", "break:repeated_tool_call_loop"]
    assert live == ["continue", "repeated_tool_call_loop"]
    first, second = result.rows
    assert (first.tokens_out, first.quality, first.tool_calls, first.tool_failures) == (
        400,
        0.75,
        1,
        1,
    )
    assert first.coverage == pytest.approx(2 / 5)  # -0.3 and -1.2 are the usable logprobs
    assert second.quality is None and second.tool_calls == 6


def test_the_replayed_regulator_matches_the_live_one(tmp_path):
    path = tmp_path / "log.jsonl"
    reg = Regulator.for_user("alice")
    with Recorder(RegulatorSink(reg), path, tokens=True) as sink:
        session(sink, [])
    # Replaying through the module's own pieces gives the learned state the
    # live regulator has.
    sink = RegulatorSink(Regulator.for_user("alice"))
    for number, item in replay_mod.read_log(open(path, "rb")):
        if isinstance(item, list):
            for event in item:
                event.feed(sink)
    assert json.loads(sink.regulator.export_json()) == json.loads(reg.export_json())
    assert sink.regulator.total_tokens_out() == reg.total_tokens_out()


def test_log_lines_have_the_documented_form(tmp_path):
    path = tmp_path / "log.jsonl"
    with Recorder(Regulator.for_user("alice"), path, tokens=True) as sink:
        session(sink, [])
    header, *lines = lines_of(path)
    events = [line for line in lines if "event" in line]
    verdicts = [line for line in lines if "verdict" in line]
    seg = header["seg"]
    assert isinstance(seg, str) and len(seg) == 12 and int(seg, 16) >= 0
    # Every line is an event line or a verdict line, one for each turn's decide().
    assert len(events) + len(verdicts) == len(lines) and len(verdicts) == 2
    assert all(set(v) == {"verdict", "t", "seg"} and v["seg"] == seg for v in verdicts)
    first, second = (v["verdict"] for v in verdicts)
    assert first == {"decision": "continue", "confidence": 1.0, "coverage": pytest.approx(2 / 5)}
    assert second["decision"] == "break:repeated_tool_call_loop"
    assert "(tool_name search, consecutive_count 6)" in second["reason"]
    assert header == {
        "kestkit_log": 1,
        "seg": seg,
        "user_id": "alice",
        "config": {"cost_cap_tokens": 10000},
        "snapshot": json.loads(Regulator.for_user("alice").export_json()),
    }
    tokens = [e for e in events if e["event"] == "token"]
    assert tokens[0]["args"] == {"token": " t0", "logprob": -0.3, "index": 0}
    assert isinstance(tokens[0]["t"], int)
    assert [t["args"]["logprob"] for t in tokens[1:4]] == [0.0, "-Infinity", "NaN"]
    by_name = {e["event"]: e["args"] for e in events}
    assert by_name["cost"] == {
        "tokens_in": 100,
        "tokens_out": 400,
        "wallclock_ms": 800,
        "provider": "openai",
        "model": "gpt-x",
        "cached_input_tokens": 20,
        "reasoning_tokens": 5,
    }
    assert by_name["tool_result"] == {
        "tool_name": "search",
        "success": False,
        "duration_ms": 250,
        "error_summary": "timeout",
        "call_id": "c1",
    }
    assert by_name["usage_missing"] == {}
    assert {"event": "quality_feedback", "args": {"quality": "NaN"}, "seg": seg} == {
        k: v
        for k, v in [e for e in events if e["event"] == "quality_feedback"][1].items()
        if k != "t"
    }
    assert all(set(e) <= {"event", "args", "t", "seg"} and e["seg"] == seg for e in events)


def test_numpy_values_kest_accepts_are_recorded_as_plain_numbers(tmp_path):
    np = pytest.importorskip("numpy")
    path = tmp_path / "log.jsonl"
    with Recorder(Regulator.for_user("alice"), path) as sink:
        sink.turn_start("Deploy the billing server")
        sink.cost(np.int64(10), np.uint32(20), np.int32(30))
        sink.quality_feedback(np.float64("nan"), [(np.int64(0), np.int64(4))])
        sink.user_correction("Use blue-green", np.True_)
    args = [line["args"] for line in lines_of(path)[1:]]
    assert args[1] == {"tokens_in": 10, "tokens_out": 20, "wallclock_ms": 30}
    assert args[2] == {"quality": "NaN", "fragment_spans": [[0, 4]]}
    assert args[3] == {"correction_message": "Use blue-green", "corrects_last": True}
    assert replay(open(path, "rb")).skipped == []


def test_tokens_are_recorded_only_when_asked():
    reg = Regulator.for_user("alice")
    plain = Recorder(reg, os.devnull)
    assert not plain.wants_tokens and plain.token_fast_path() is not None
    asked = Recorder(reg, os.devnull, tokens=True)
    assert asked.wants_tokens and asked.token_fast_path() is None


def test_a_failing_log_write_warns_once_and_the_loop_goes_on():
    # /dev/full fails every write with ENOSPC.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sink = Recorder(Regulator.for_user("alice"), "/dev/full", flush="line")
        sink.turn_start("Deploy the billing server")
        for _ in range(3):
            sink.tool_call("search", None)
    assert sink.regulator.tool_total_calls() == 3 and sink.decide().stop is None
    # Reported once for the run of failed writes, as a write.
    texts = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert len(texts) == 1 and texts[0].startswith(
        "kestkit: writing the event log /dev/full failed"
    )
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        sink.close()


def test_a_header_restores_snapshot_and_config(tmp_path):
    learned = Regulator.for_user("bob")
    s = RegulatorSink(learned)
    for text in ("Use blue-green", "Never skip tests", "Tag first"):
        s.turn_start("Deploy the billing server")
        s.user_correction(text, True)
    log = [
        {
            "kestkit_log": 1,
            "user_id": "bob",
            "config": {"cost_cap_tokens": 100},
            "snapshot": learned.export_json(),
        },  # the text form is read too
        {"event": "turn_start", "args": {"user_message": "Deploy the billing server"}},
        {"event": "turn_start", "args": {"user_message": "Deploy the billing server"}},
        {"event": "cost", "args": {"tokens_in": 1, "tokens_out": 150, "wallclock_ms": 1}},
    ] + [{"event": "quality_feedback", "args": {"quality": 0.1}}] * 3
    path = tmp_path / "log.jsonl"
    path.write_text("\n".join(json.dumps(x) for x in log) + "\n")
    result = replay(open(path, "rb"))
    assert result.user_id == "bob"
    # The corrections came with the snapshot; the cap of 100 with the config.
    assert [r.decision for r in result.rows] == ["procedural_warning", "break:cost_cap_reached"]


BAD_LINES = [
    ("unknown event", {"event": "__class__", "args": {}}, "unknown event"),
    ("method name", {"event": "regulator", "args": {}}, "unknown event"),
    ("decide is no event", {"event": "decide", "args": {}}, "unknown event"),
    (
        "unknown argument",
        {"event": "turn_start", "args": {"user_message": "x", "self": 1}},
        "takes no argument",
    ),
    (
        "wrong type",
        {"event": "tool_call", "args": {"tool_name": 42}},
        "tool_call: argument 'tool_name'",
    ),
    ("missing argument", {"event": "cost", "args": {"tokens_in": 1}}, "cost:"),
    (
        "out of range",
        {"event": "cost", "args": {"tokens_in": -1, "tokens_out": 1, "wallclock_ms": 1}},
        "cost:",
    ),
    ("args not an object", {"event": "turn_start", "args": ["x"]}, "'args' is not an object"),
    (
        "NaN text in a text field stays text",
        {"event": "turn_complete", "args": {"full_response": 5}},
        "turn_complete",
    ),
    ("header of an unknown version", {"kestkit_log": 2}, "log version 2 unknown"),
    (
        "bad tagged value",
        {"event": "cost", "args": {"tokens_in": {"int": "zz"}, "tokens_out": 1, "wallclock_ms": 1}},
        "bad tagged value",
    ),
]


def test_bad_lines_are_skipped_with_their_line_numbers(tmp_path):
    good = {"event": "turn_start", "args": {"user_message": "Deploy the billing server"}}
    text = [json.dumps(good)]
    for _, line, _ in BAD_LINES:
        text.append(json.dumps(line))
    text += ["{not json", "[1, 2]", "\xff\xfe", "[" * 100000, json.dumps(good)]
    path = tmp_path / "log.jsonl"
    path.write_bytes("\n".join(text).replace("\xff\xfe", "").encode() + b"\n\xff\xfe\n")
    result = replay(open(path, "rb"))
    reasons = {s.line: s.reason for s in result.skipped}
    for n, (case, _, reason) in enumerate(BAD_LINES, start=2):
        assert reason in reasons[n], case
    assert len(result.rows) == 2 and result.events == 2
    assert all(r.decision == "continue" for r in result.rows)
    assert any("not JSON" in r for r in reasons.values())


def test_an_overlong_line_is_skipped_unread(tmp_path, monkeypatch):
    monkeypatch.setattr(replay_mod, "MAX_LINE_BYTES", 64)
    path = tmp_path / "log.jsonl"
    good = json.dumps({"event": "turn_start", "args": {"user_message": "Deploy it"}})
    big = json.dumps({"event": "turn_complete", "args": {"full_response": "x" * 500}})
    path.write_text("\n".join([good, big, good]) + "\n")
    result = replay(open(path, "rb"))
    assert [s.line for s in result.skipped] == [2] and "longer than 64" in result.skipped[0].reason
    assert len(result.rows) == 2


def test_non_finite_strings_are_numbers_only_where_a_float_is_taken():
    event = replay_mod.decode_event(
        {"event": "token", "args": {"token": "NaN", "logprob": "-Infinity", "index": 0}}
    )
    assert event.args["token"] == "NaN" and event.args["logprob"] == -math.inf
    q = replay_mod.decode_event({"event": "quality_feedback", "args": {"quality": "NaN"}})
    assert math.isnan(q.args["quality"])


def test_format_table_keeps_messages_on_one_line():
    row = replay_mod.TurnRow(
        1, "Deploy\nthe\tbilling\x1b[31m server " + "x" * 80, "continue", 0.5, 0.0, 0, None, 0, 0
    )
    table = format_table([row])
    assert (
        len(table.splitlines()) == 3 and "\x1b" not in table and "\n" not in table.splitlines()[2]
    )
    assert "Deploy the billing [31m server" in table and "…" in table


# -- the command line ---------------------------------------------------------


def tree_env():
    path = [os.path.abspath(ROOT)] + [
        p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p
    ]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path))


def run_cli(*args):
    env = tree_env()
    return subprocess.run(
        [sys.executable, "-m", "kestkit.replay", *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def test_replay_cli_prints_the_table_and_draws_the_timeline_of_the_demo_session(tmp_path):
    pytest.importorskip("matplotlib")
    log = tmp_path / "session.jsonl"
    env = tree_env()
    demo = subprocess.run(
        [sys.executable, EXAMPLE, str(log)], capture_output=True, text=True, env=env, timeout=60
    )
    assert demo.returncode == 0, demo.stderr
    live = [line.rsplit("-> ", 1)[1] for line in demo.stdout.splitlines() if "-> " in line]

    png = tmp_path / "timeline.png"
    done = run_cli(str(log), "--plot", str(png))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar when not asked and not on a terminal
    table = [line for line in done.stdout.splitlines() if line[:4].strip().isdigit()]
    replayed = [line.split()[-6 if "failed" not in line else -8] for line in table]
    assert [d.replace("break:", "") for d in replayed] == live
    assert {
        "continue",
        "scope_drift_warn",
        "procedural_warning",
        "repeated_tool_call_loop",
        "quality_decline_no_recovery",
        "cost_cap_reached",
    } <= set(live)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 10_000


def test_replay_cli_progress_bar_when_asked_and_errors(tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text(json.dumps({"event": "turn_start", "args": {"user_message": "hi"}}) + "\nnope\n")
    done = run_cli(str(log), "--progress")
    assert "replay [" in done.stderr and "100%" in done.stderr
    assert "log.jsonl:2: skipped: not JSON" in done.stderr
    assert done.returncode == 1  # a line was skipped
    missing = run_cli(str(tmp_path / "absent.jsonl"))
    assert missing.returncode == 2 and "cannot open" in missing.stderr


def chat_span(history, out, i):
    return {
        "name": "chat gpt-x",
        "attributes": {
            "gen_ai.operation.name": "chat",
            "gen_ai.provider.name": "openai",
            "gen_ai.usage.input_tokens": 10,
            "gen_ai.usage.output_tokens": 7,
            "gen_ai.input.messages": json.dumps(history),
            "gen_ai.output.messages": json.dumps(out),
        },
        "start_time": 1_000_000_000 * (i + 1),
        "end_time": 1_000_000_000 * (i + 1) + 5_000_000,
    }


def test_span_lines_replay_as_one_conversation_and_a_tool_loop_stays_in_its_turn(tmp_path):
    otel = pytest.importorskip("kestkit.otel")

    def msg(role, *parts):
        return {"role": role, "parts": list(parts)}

    history = [msg("user", {"type": "text", "content": "Find the billing deploy error"})]
    spans = []
    for i in range(6):  # six model calls inside one agent turn, each asking for the same tool
        out = [
            msg(
                "assistant",
                {"type": "tool_call", "id": f"c{i}", "name": "search", "arguments": {"q": "same"}},
            )
        ]
        spans.append(chat_span(history, out, i))
        history = (
            history
            + out
            + [msg("tool", {"type": "tool_call_response", "id": f"c{i}", "response": "nothing"})]
        )
    history.append(msg("user", {"type": "text", "content": "Deploy the billing server"}))
    spans.append(
        chat_span(
            history,
            [msg("assistant", {"type": "text", "content": "Deployed the billing server."})],
            6,
        )
    )
    path = tmp_path / "spans.jsonl"
    path.write_text("".join(json.dumps(s) + "\n" for s in spans))

    expected = otel.SpanConversation()
    n_events = sum(len(expected.events(json.dumps(s))) for s in spans)
    result = replay(open(path, "rb"))
    assert result.skipped == [] and result.events == n_events
    assert [(r.user_message, r.decision, r.tool_calls, r.tokens_out) for r in result.rows] == [
        ("Find the billing deploy error", "break:repeated_tool_call_loop", 6, 42),
        ("Deploy the billing server", "continue", 0, 7),
    ]


def test_replay_cli_shows_each_segment_with_its_own_table_and_picture(tmp_path):
    log = tmp_path / "log.jsonl"
    for user, task in (("alice", "Deploy the billing server"), ("bob", "Find the billing error")):
        with Recorder(Regulator.for_user(user), log) as sink:
            sink.turn_start(task)
            sink.turn_complete("Done.")
    args = [str(log)]
    has_plot = True
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        has_plot = False
    if has_plot:
        args += ["--plot", str(tmp_path / "timeline.png")]
    done = run_cli(*args)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0] == f"{log}: 2 segments, 4 events, 2 turns"
    assert "segment 1 (header at line 1): user 'alice', 2 events, 1 turns" in out
    assert "segment 2 (header at line 4): user 'bob', 2 events, 1 turns" in out
    assert [line.split()[0] for line in out if "billing" in line] == ["1", "1"]
    if has_plot:
        assert (tmp_path / "timeline.png").exists() and (tmp_path / "timeline-2.png").exists()
