"""Regulator.export_json and Regulator.from_json: the document, what a
restore keeps and resets, reading errors, and a restart in a new process
with the snapshot kept in SQLite."""

import json
import re
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from support import correct, turn

from kest import LLMEvent, Regulator

FRESH_ALICE = (
    '{"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,'
    '"response_success":{},"response_strategies":{}},"correction_patterns":{}}'
)
POSITION = re.compile(r" at line \d+ column \d+$")

DEPLOY = "Deploy the payment server to staging"
STYLE = "Rewrite the billing report summary"


def learned(gain_mode="neutral", tick=0, success=None, strategies=None):
    return {
        "gain_mode": gain_mode,
        "tick": tick,
        "response_success": success or {},
        "response_strategies": strategies or {},
    }


def snapshot(user_id="u", **fields):
    doc = {"user_id": user_id, "learned": learned()}
    doc.update(fields)
    return json.dumps(doc)


def pattern(*examples, cluster="c"):
    return {
        "user_id": "u",
        "topic_cluster": cluster,
        "pattern_name": "corrections_on_" + cluster,
        "learned_from_turns": len(examples),
        "confidence": len(examples) / 20,
        "example_corrections": list(examples),
    }


def pattern_summary(decision):
    return [
        (p.topic_cluster, p.example_corrections, p.learned_from_turns, p.confidence)
        for p in decision.patterns or []
    ]


# --- The document ------------------------------------------------------------


def test_fresh_export_is_the_134_character_document(regulator):
    text = regulator.export_json()
    assert text == FRESH_ALICE
    assert len(text) == 134


def test_export_restore_export_agree():
    r = Regulator.for_user('ålice "q"\n\x00🎉')
    turn(r, DEPLOY, "Deployed.", tokens_out=100, quality=0.9)
    correct(r, "use the blue-green rollout", "tab\tand\\backslash", "naïve ✓")
    turn(r, STYLE)
    correct(r, "shorter", "no jargon")  # two only: not part of the snapshot
    first = r.export_json()
    assert r.export_json() == first  # exporting changes nothing
    restored = Regulator.from_json(first)
    assert restored.user_id() == r.user_id()
    assert json.loads(restored.export_json()) == json.loads(first)
    patterns = json.loads(first)["correction_patterns"]
    assert len(patterns) == 1
    (entry,) = patterns.values()
    assert entry["example_corrections"] == [
        "naïve ✓",
        "tab\tand\\backslash",
        "use the blue-green rollout",
    ]


@pytest.mark.parametrize(
    "messages, gain_mode, tick",
    [
        ([], "neutral", 0),
        (["hello there"], "neutral", 2),  # the second settling pass sees no change
        (["WHY IS THIS BROKEN???"], "phasic", None),  # arousal 0.45 switches the mode
    ],
)
def test_export_carries_what_the_session_learned(messages, gain_mode, tick):
    r = Regulator.for_user("u")
    for m in messages:
        r.on_event(LLMEvent.turn_start(m))
    exported = json.loads(r.export_json())["learned"]
    assert exported["gain_mode"] == gain_mode
    if tick is not None:
        assert exported["tick"] == tick
    assert 2 * len(messages) <= exported["tick"] <= 5 * len(messages)


def test_a_long_history_comes_back_as_its_three_newest():
    r = Regulator.for_user("u")
    turn(r, DEPLOY)
    correct(r, *[f"c{i}" for i in range(1, 13)])
    (entry,) = json.loads(r.export_json())["correction_patterns"].values()
    assert (entry["learned_from_turns"], entry["confidence"]) == (12, 0.6)

    restored = Regulator.from_json(r.export_json())
    turn(restored, DEPLOY)
    decision = restored.decide()
    assert decision.kind == "procedural_warning"
    (p,) = decision.patterns
    assert (p.learned_from_turns, p.confidence) == (3, 0.15)
    assert p.example_corrections == ["c12", "c11", "c10"]


def test_restore_starts_everything_else_afresh():
    r = Regulator.for_user("u").with_cost_cap(5).with_implicit_correction_window_secs(3600)
    turn(r, DEPLOY, "Deployed.", tokens_out=50, quality=0.2)
    turn(r, DEPLOY)  # a quick retry: an implicit correction
    assert r.implicit_corrections_count() == 1
    restored = Regulator.from_json(r.export_json())
    assert restored.cost_cap_tokens() == 10000
    assert restored.implicit_corrections_count() == 0
    assert restored.total_tokens_out() == 0
    assert restored.decide().kind == "continue"
    # No window after a restore: a quick retry is not a correction.
    turn(restored, DEPLOY, "Deployed.")
    turn(restored, DEPLOY)
    assert restored.implicit_corrections_count() == 0


def test_restore_keys_patterns_by_map_key_and_keeps_the_learned_state():
    text = snapshot(
        learned=learned(
            "tonic",
            41,
            {"deploy+server": {"success_rate": 0.25, "count": 2}},
            {"deploy+server": {"StepByStep": [2.5, 1]}},
        ),
        correction_patterns={
            "x+y": pattern("new", "mid", "old", cluster="other"),
            "bare": ["u", "bare", "p", 3, 0.15],
        },
        version=3,
    )
    r = Regulator.from_json(text)
    exported = json.loads(r.export_json())
    assert exported["learned"] == learned(
        "tonic",
        41,
        {"deploy+server": {"success_rate": 0.25, "count": 2}},
        {"deploy+server": {"StepByStep": {"success_rate": 2.5, "count": 1}}},
    )
    assert list(exported["correction_patterns"]) == ["x+y"]
    assert exported["correction_patterns"]["x+y"]["topic_cluster"] == "x+y"
    assert exported["correction_patterns"]["x+y"]["example_corrections"] == ["new", "mid", "old"]


# --- Reading errors ----------------------------------------------------------


@pytest.mark.parametrize(
    "text, description",
    [
        (
            "{",
            "unexpected end of input, expected a member name in double quotes at line 1 column 2",
        ),
        ("", None),
        ("{}", "$: missing field `user_id` in RegulatorState at line 1 column 2"),
        ('{"user_id": "u"}', "$: missing field `learned` in RegulatorState at line 1 column 16"),
        (snapshot(learned=learned("Tonic")), None),
        (snapshot(learned=learned(tick=-1)), None),
        (snapshot(learned=learned(tick=2**32)), None),
        (snapshot(learned=learned(tick=1.5)), None),
        (snapshot(learned=learned(tick=None)), None),
        (snapshot(user_id=None), None),
        (snapshot(correction_patterns=None), None),
        (snapshot(correction_patterns={"k": {"user_id": "u"}}), None),
        (
            snapshot(learned=learned(success={"a": {"success_rate": float("inf"), "count": 1}})),
            None,
        ),
        ('{"user_id":"u","user_id":"v","learned":["neutral",0,{},{}]}', None),
        (FRESH_ALICE + "x", "trailing characters after the JSON document at line 1 column 135"),
        (FRESH_ALICE + "\n" + FRESH_ALICE, None),
        ("[" * 1_000_000, "nesting deeper than 128 levels at line 1 column 129"),
        ('{"user_id":"u","learned":' * 300_000, None),
    ],
    ids=lambda v: v[:30] if isinstance(v, str) else None,
)
def test_invalid_snapshots_raise_value_error(text, description):
    with pytest.raises(ValueError) as info:
        Regulator.from_json(text)
    message = str(info.value)
    assert message.startswith("JSON parse failed: ")
    assert POSITION.search(message), message
    if description is not None:
        assert message == "JSON parse failed: " + description


def test_unknown_variant_names_the_allowed_values():
    with pytest.raises(
        ValueError,
        match=r'unknown variant "Tonic", expected one of '
        r'"phasic", "tonic", "neutral"',
    ):
        Regulator.from_json(snapshot(learned=learned("Tonic")))
    assert Regulator.from_json(snapshot(learned=learned("tonic"))).user_id() == "u"
    assert Regulator.from_json(snapshot(learned=learned({"phasic": None}))).user_id() == "u"


@pytest.mark.parametrize("tick", [0, 4294967295])
def test_tick_range_ends_are_accepted(tick):
    r = Regulator.from_json(snapshot(learned=learned(tick=tick)))
    assert json.loads(r.export_json())["learned"]["tick"] == tick


# --- Restart in a new process ------------------------------------------------

RESTORE_SCRIPT = textwrap.dedent("""
    import json, sqlite3, sys
    from kest import LLMEvent, Regulator

    db_path, user_id, message = sys.argv[1:4]
    with sqlite3.connect(db_path) as db:
        (text,) = db.execute("SELECT state FROM snapshots WHERE user_id = ?", (user_id,)).fetchone()
    regulator = Regulator.from_json(text)
    restored = json.loads(regulator.export_json())
    regulator.on_event(LLMEvent.turn_start(message))
    decision = regulator.decide()
    print(json.dumps({
        "user_id": regulator.user_id(),
        "restored": restored,
        "kind": decision.kind,
        "patterns": [[p.topic_cluster, p.example_corrections, p.learned_from_turns, p.confidence]
                     for p in decision.patterns or []],
        "prompt": regulator.inject_corrections("Deploy again"),
    }))
""")


def test_restart_in_a_new_process_reports_the_same_warning(tmp_path):
    # A fresh regulator learns a gain mode (an agitated message turns the
    # session phasic), success statistics from a graded response, and
    # corrections on a topic; its export goes into a SQLite database.
    r = Regulator.from_json(snapshot(user_id="alice"))
    turn(r, "WHY IS THE PAYMENT SERVER DEPLOY BROKEN???")
    turn(r, DEPLOY, "Deployed to production.", tokens_out=200, quality=0.3)
    correct(r, "staging first, always", "run the smoke tests", "page the on-call")
    turn(r, DEPLOY)
    before = r.decide()
    assert before.kind == "procedural_warning"

    stored = r.export_json()
    db_path = tmp_path / "kest.sqlite3"
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TABLE snapshots (user_id TEXT PRIMARY KEY, state TEXT NOT NULL)")
        db.execute("INSERT INTO snapshots VALUES (?, ?)", (r.user_id(), stored))

    result = subprocess.run(
        [sys.executable, "-c", RESTORE_SCRIPT, str(db_path), "alice", DEPLOY],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    after = json.loads(result.stdout)

    assert after["user_id"] == "alice"
    assert after["kind"] == "procedural_warning"
    assert [tuple(p) for p in after["patterns"]] == pattern_summary(before)
    assert after["patterns"][0][1] == [
        "page the on-call",
        "run the smoke tests",
        "staging first, always",
    ]
    assert after["restored"] == json.loads(stored)
    learned_state = after["restored"]["learned"]
    assert learned_state["gain_mode"] == "phasic"
    assert learned_state["tick"] >= 6  # at least two settling passes per message
    assert learned_state["response_success"]["deploy+payment"]["count"] == 1
    assert after["prompt"] == r.inject_corrections("Deploy again")
