"""What the Recorder keeps of a tool's output: nothing without a key, a keyed
digest with one, the output itself when asked; and the replay feeds it back,
so a loop guard replayed over the log stops where the live one did."""

from __future__ import annotations

import json
import warnings

import pytest

from kest import Regulator
from kestkit import KestkitWarning, RegulatorSink
from kestkit import replay as replay_mod
from kestkit.guard import Guarded, LoopGuard, _forms, _signature
from kestkit.replay import Recorder, encode_event, read_log, replay, verdict_label

KEY = "fleet-secret-0123456789abcdef"
OTHER_KEY = "another-secret-0123456789abcdef"


def digest(output, key=KEY):
    """The guard's keyed digest of an output's text, as the Recorder must write it."""
    text = _forms.output_text(output)
    return _forms.keyed(_signature.digest_key(key), _forms.text_fingerprint(text))


def recorded(path, output=None, output_digest=None, **recorder):
    """The tool result's line as written, and its event read back."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", KestkitWarning)
        with Recorder(Regulator.for_user("alice"), path, **recorder) as sink:
            sink.tool_call("check_pin", '{"user": 7}', call_id="c1")
            sink.tool_result(
                "check_pin", True, 12, call_id="c1", output=output, output_digest=output_digest
            )
    raw = path.read_bytes().splitlines(keepends=True)[2]
    events = [e for _, item in read_log(open(path, "rb")) if isinstance(item, list) for e in item]
    return raw, events[-1]


class Opaque:
    def __repr__(self):
        return "Opaque(\ud800 7)"


PIN = "PIN 4921"  # never part of a number or a digest
# (case, recorder options, output, caller's digest, the args the line must hold besides the
# call's own: the reference encoder's input)
MODES = [
    ("no key: nothing", {}, PIN, None, {}),
    ("no key, a caller's digest: nothing", {}, None, "sha256:ab12", {}),
    ("a key: its digest", {"digest_key": KEY}, PIN, None, {"output_digest": digest(PIN)}),
    ("a key, bytes", {"digest_key": KEY.encode()}, PIN, None, {"output_digest": digest(PIN)}),
    (
        "a key, a JSON value: the digest of its canonical text",
        {"digest_key": KEY},
        {"b": [1, 2], "a": None},
        None,
        {"output_digest": digest('{"a":null,"b":[1,2]}')},
    ),
    (
        "a key, a caller's digest: keyed again",
        {"digest_key": KEY},
        PIN,
        "sha256:ab12",
        {
            "output_digest": _forms.keyed(
                _signature.digest_key(KEY), _forms.text_fingerprint("\x01sha256:ab12")
            )
        },
    ),
    ("kept: text", {"keep_outputs": True}, PIN, None, {"output": PIN}),
    (
        "kept, a key too: the output only",
        {"keep_outputs": True, "digest_key": KEY},
        PIN,
        None,
        {"output": PIN},
    ),
    (
        "kept: text holding surrogates",
        {"keep_outputs": True},
        "a\ud83d\ude00b\udc80",
        None,
        {"output": "a\ud83d\ude00b\udc80"},
    ),
    (
        "kept: a JSON value",
        {"keep_outputs": True},
        {"rows": [{"id": 1, "ok": True}], "next": None, "n": 2**70, "x": 1.5},
        None,
        {"output": {"rows": [{"id": 1, "ok": True}], "next": None, "n": 2**70, "x": 1.5}},
    ),
    (
        "kept: a JSON value holding a surrogate",
        {"keep_outputs": True},
        ["\udfff", 1],
        None,
        {"output": ["\udfff", 1]},
    ),
    (
        "kept: text that looks like a tag",
        {"keep_outputs": True},
        '{"json": "[1]"}',
        None,
        {"output": '{"json": "[1]"}'},
    ),
    (
        "kept: no JSON value, its repr",
        {"keep_outputs": True},
        Opaque(),
        None,
        {"output": "Opaque(\ud800 7)"},
    ),
    (
        "kept, and the caller's digest as given",
        {"keep_outputs": True},
        PIN,
        "sha256:ab12",
        {"output": PIN, "output_digest": "sha256:ab12"},
    ),
]


@pytest.mark.parametrize("case, options, output, given, holds", MODES, ids=[m[0] for m in MODES])
def test_a_tool_output_is_recorded_as_the_options_say(
    tmp_path, case, options, output, given, holds
):
    path = tmp_path / "log.jsonl"
    raw, event = recorded(path, output, given, **options)
    line = json.loads(raw)
    call = {"tool_name": "check_pin", "success": True, "duration_ms": 12, "call_id": "c1"}
    assert event.args == {**call, **holds}  # read back as the table holds it
    # Written as the reference encoder writes the event with what was kept of it.
    kept = {**holds, "output": output} if "output" in holds else holds
    assert raw == replay_mod._line_bytes(
        encode_event("tool_result", {**call, **kept}, line["t"], line["seg"]) + "\n"
    )
    raw.decode("utf-8")
    if "output" not in holds:
        # Nothing guessable: not the output, not a digest another key would give.
        text = path.read_text(encoding="utf-8")
        assert PIN not in text and "sha256:ab12" not in text
        assert digest(PIN, OTHER_KEY) not in text


def test_a_digest_key_the_guard_would_refuse_is_refused_before_the_file_is_made(tmp_path):
    path = tmp_path / "log.jsonl"
    with pytest.raises(ValueError, match="digest_key must be at least 16 bytes"):
        Recorder(Regulator.for_user("alice"), path, digest_key="short")
    with pytest.raises(TypeError, match="digest_key: expected bytes or str, got int"):
        Recorder(Regulator.for_user("alice"), path, digest_key=1234)
    assert not path.exists()


@pytest.mark.parametrize(
    "options, holds",
    [
        ({"keep_outputs": True, "digest_key": KEY}, {"output_digest": digest("x" * 64)}),
        ({"keep_outputs": True}, {}),
    ],
    ids=["keyed: its digest", "no key: nothing"],
)
def test_an_output_too_long_to_keep_is_said_once(tmp_path, monkeypatch, options, holds):
    monkeypatch.setattr(replay_mod, "_MAX_KEPT_OUTPUT", 32)
    path = tmp_path / "log.jsonl"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Recorder(Regulator.for_user("alice"), path, **options) as sink:
            for output in ("x" * 64, "x" * 64, "short"):
                sink.tool_result("read_file", True, 3, output=output)
    texts = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert len(texts) == 1 and "keeps no tool output over 32 characters (one had 64)" in texts[0]
    events = [e for _, item in read_log(open(path, "rb")) if isinstance(item, list) for e in item]
    base = {"tool_name": "read_file", "success": True, "duration_ms": 3}
    assert [e.args for e in events] == [{**base, **holds}] * 2 + [{**base, "output": "short"}]


class Unprintable:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize(
    "options", [{"keep_outputs": True}, {"digest_key": KEY}], ids=["kept", "digest"]
)
def test_an_output_that_cannot_be_written_leaves_the_event_without_it(tmp_path, options):
    path = tmp_path / "log.jsonl"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Recorder(Regulator.for_user("alice"), path, **options) as sink:
            sink.tool_result("read_file", True, 3, output=Unprintable())
    texts = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert len(texts) == 1 and "'read_file' result's output is not recorded" in texts[0]
    events = [e for _, item in read_log(open(path, "rb")) if isinstance(item, list) for e in item]
    assert [e.args for e in events] == [
        {"tool_name": "read_file", "success": True, "duration_ms": 3}
    ]
    assert sink.lost_lines == 0


# -- replayed through a loop guard --------------------------------------------------


def poll(statuses):
    """A job polled once per status, the status as its output (a JSON object)."""
    return [{"status": s} for s in statuses]


# (case, the outputs of one fetch_page call made again and again, the options whose
# log lets a replayed guard judge as the live one did). A digest tells the same
# output from another; the rules that read an output's text (a final state
# said in it, empty results, listings) need the output itself; without either
# the guard judges by the arguments alone.
KEPT, DIGEST, NOTHING = "kept", "digest", "nothing"
OPTIONS = {KEPT: {"keep_outputs": True}, DIGEST: {"digest_key": KEY}, NOTHING: {}}
POLLS = [
    ("the same page again", poll(["running"] * 6), {KEPT, DIGEST}),
    ("a page that moves on", poll([f"step {n}" for n in range(10)]), {KEPT, DIGEST}),
    # The digest is of the text as it is: only the guard with the text masks a timestamp.
    (
        "the same page, its time changing",
        [{"status": "running", "at": f"2025-05-01T10:00:{n:02d}Z"} for n in range(6)],
        {KEPT, NOTHING},
    ),
    (
        "a page read again after a final state",
        poll(["running", "failed", "failed", "failed"]),
        {KEPT},
    ),
]


def live_session(path, outputs, **options):
    """A loop reading a page through a guard, recorded outermost; the live verdicts per turn."""
    guard = Guarded(RegulatorSink(Regulator.for_user("alice")), loops=LoopGuard(digest_key=KEY))
    decisions = []
    with Recorder(guard, path, **options) as sink:
        for turn in range(2):
            sink.turn_start(f"Wait for the job's page ({turn})")
            for i, output in enumerate(outputs):
                sink.turn_complete("")
                sink.cost(400, 40, 300)
                sink.tool_call("fetch_page", '{"id": 4}', call_id=f"{turn}-{i}")
                sink.tool_result("fetch_page", True, 120, call_id=f"{turn}-{i}", output=output)
                verdict = sink.decide()
                if verdict.stop is not None:
                    break
            decisions.append(verdict_label(verdict))
    return decisions


@pytest.mark.parametrize("case, outputs, faithful", POLLS, ids=[p[0] for p in POLLS])
@pytest.mark.parametrize("mode", [KEPT, DIGEST, NOTHING])
def test_a_guard_replayed_over_the_log_stops_where_the_live_one_did(
    tmp_path, case, outputs, faithful, mode
):
    path = tmp_path / "log.jsonl"
    live = live_session(path, outputs, **OPTIONS[mode])
    assert len(set(live)) == 1 and live[0] != "continue"  # each turn ended on the same answer
    result = replay(open(path, "rb"), wrap=lambda s: Guarded(s, loops=LoopGuard(digest_key=KEY)))
    assert result.skipped == [] and [r.decision for r in result.rows] == live
    replayed = [r.replayed for r in result.rows]
    if mode in faithful:
        assert replayed == live
    else:
        assert replayed != live  # without what it read live, the guard judges otherwise
    # Without a wrap the regulator runs alone: the live verdicts are shown all the same.
    assert [r.decision for r in replay(open(path, "rb")).rows] == live
