"""The guard's stored loop history: keyed digests, or none.

A digest of a short argument is recovered by guessing unless the guess also
needs a secret. These tests read the raw sqlite record the way an attacker
with the file would, and guess.
"""

import hashlib
import json
import re
import sqlite3
from pathlib import Path

import pytest

import kest
from kestkit.guard import Guarded, LoopGuard
from kestkit.store import SqliteStore

KEY = "fleet-secret-0123456789abcdef"
PIN = '{"pin": "4821"}'
FIXTURES = Path(__file__).parent / "fixtures" / "guard"


def guesses(tool="check_pin", error="wrong pin"):
    """Every digest a guesser can make of `{"pin": "NNNN"}` without a key."""
    out = set()
    for n in range(10_000):
        for text in (
            json.dumps({"pin": f"{n:04d}"}),
            json.dumps({"pin": f"{n:04d}"}, separators=(",", ":")),
        ):
            for name in (tool, ""):
                for size in (8, 16, 32):
                    h = hashlib.blake2b(digest_size=size)
                    h.update(name.encode() + b"\x00" + text.encode())
                    out.add(h.hexdigest())
                out.add(hashlib.sha256((name + "\x00" + text).encode()).hexdigest())
    for name in (tool, ""):
        h = hashlib.blake2b(digest_size=16)
        h.update(name.encode() + b"\x00" + error.encode())
        out.add(h.hexdigest())
    return out


def raw_record(path):
    """Every value of every row of every table in the file, as text."""
    texts = []
    with sqlite3.connect(path) as conn:
        for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
            for row in conn.execute(f'SELECT * FROM "{name}"'):
                texts.extend(str(v) for v in row)
    return "\n".join(texts)


def stored_loops(path):
    record = next(t for t in raw_record(path).split("\n") if t.startswith('{"kestkit_store"'))
    return json.loads(record)["sink_state"]["guard"]["loops"]


def pin_session(store, user="alice", key=None):
    def chain(reg):
        return Guarded(reg, loops=LoopGuard(digest_key=key))

    with store.session(user, sink=chain) as sink:
        sink.turn_start("check my pin")
        for _ in range(2):
            sink.tool_call("check_pin", PIN)
            sink.tool_result("check_pin", False, 5, "wrong pin")
        return sink


@pytest.mark.parametrize("where", ["store", "guard"])
def test_a_guessed_pin_matches_nothing_in_the_raw_record(tmp_path, where):
    path = tmp_path / "kest.db"
    store = SqliteStore(path, digest_key=KEY if where == "store" else None)
    pin_session(store, key=KEY if where == "guard" else None)
    text = raw_record(path)
    assert "4821" not in text
    hexes = set(re.findall(r"[0-9a-f]{16,64}", text))
    assert hexes, "the keyed history is stored"
    assert not hexes & guesses()


def test_without_a_key_no_argument_digest_is_stored(tmp_path):
    path = tmp_path / "kest.db"
    pin_session(SqliteStore(path))
    state = stored_loops(path)
    assert state["history"] == [] and state["failed"] == [] and state["seen"] == []
    assert not set(re.findall(r"[0-9a-f]{16,64}", raw_record(path))) & guesses()


def test_workers_sharing_a_key_read_each_others_history(tmp_path):
    path = tmp_path / "kest.db"
    pin_session(SqliteStore(path, digest_key=KEY))
    # Another worker of the fleet, the same key: the third attempt stops.
    store = SqliteStore(path, digest_key=KEY)
    with store.session("alice", sink=lambda reg: Guarded(reg, loops=LoopGuard())) as sink:
        sink.tool_call("check_pin", PIN)
        assert sink.decide().stop.kind == "repeated_failure"


@pytest.mark.parametrize("other", ["another-secret-0123456789", None])
def test_a_worker_with_another_key_or_none_starts_the_history_afresh(tmp_path, other):
    path = tmp_path / "kest.db"
    pin_session(SqliteStore(path, digest_key=KEY))
    store = SqliteStore(path, digest_key=other)
    with store.session("alice", sink=lambda reg: Guarded(reg, loops=LoopGuard())) as sink:
        sink.tool_call("check_pin", PIN)
        assert sink.decide().stop is None


def test_a_guard_key_and_a_different_store_key_are_refused(tmp_path):
    store = SqliteStore(tmp_path / "kest.db", digest_key=KEY)
    with pytest.raises(ValueError, match="digest_key differs"):
        with store.session(
            "alice",
            sink=lambda reg: Guarded(reg, loops=LoopGuard(digest_key="not-the-fleet-key-0123456")),
        ):
            pass
    with store.session("alice", sink=lambda reg: Guarded(reg, loops=LoopGuard(digest_key=KEY))):
        pass


@pytest.mark.parametrize(
    "key, error",
    [
        (b"short", "at least 16 bytes"),
        ("", "at least 16 bytes"),
        (1234567890123456789, "expected bytes or str"),
    ],
)
def test_weak_or_odd_keys_are_refused(tmp_path, key, error):
    with pytest.raises((TypeError, ValueError), match=error):
        LoopGuard(digest_key=key)
    with pytest.raises((TypeError, ValueError), match=error):
        SqliteStore(tmp_path / "kest.db", digest_key=key)


def test_the_key_never_shows():
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(digest_key=KEY))
    assert KEY not in repr(guard)
    guard.tool_call("check_pin", PIN)
    assert KEY not in json.dumps(guard.export_state())


def test_state_saved_by_the_unkeyed_version_still_restores():
    old = json.loads((FIXTURES / "state_v1_unkeyed.json").read_text())
    assert old["loops"]["history"] and "key_id" not in old["loops"]
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(digest_key=KEY))
    guard.restore_state(old)
    # Its unkeyed history is dropped; its stop (figures only) is kept.
    assert guard.decide().stop.kind == "repeated_failure"
    state = guard.export_state()["loops"]
    assert state["history"] == [] and state["failed"] == []
    guard.new_run()
    guard.tool_call("run_sql", PIN)
    guard.tool_result("run_sql", False, 5, "permission denied")
    assert guard.decide().stop is None


@pytest.mark.parametrize(
    "tool, args, kind",
    [
        # Twice the same large output (sampled), twice the same refusal.
        ("get_job", '{"id": 4}', "repeated_call"),
        ("run_sql", '{"q": "x"}', "repeated_failure"),
    ],
)
def test_tracks_saved_by_the_version_before_still_stop_the_third_call(tool, args, kind):
    # Written by the loop guard as it was before its rules were split by job:
    # the same fingerprints under the same key, so the counts carry over.
    old = json.loads((FIXTURES / "state_v1_tracks.json").read_text())
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(digest_key=KEY))
    guard.restore_state(old)
    guard.tool_call(tool, args)
    assert guard.decide().stop.kind == kind
