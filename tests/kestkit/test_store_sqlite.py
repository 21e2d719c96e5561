"""SqliteStore under damage and duress: stopped writers, damaged rows, full
disks, read-only files, hostile sink state, large snapshots, and workers of
the previous kestkit on the same file."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import warnings

import pytest
from store_support import REDIS_SERVER, RedisServer, TurnCounter

from kest import LLMEvent, Regulator
from kestkit import KestkitWarning, SinkWrapper, as_sink
from kestkit.store import (
    CorruptRecord,
    LeaseLost,
    LeaseTimeout,
    SqliteStore,
    StoreError,
    StoreUnavailable,
    _base,
)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN_MAX = 2**63 - 1


def learn(target, message="Deploy the billing server to staging", quality=0.9):
    sink = as_sink(target)
    sink.turn_start(message)
    sink.turn_complete("1. First build it\n2. Then ship it\n3. Finally check it")
    sink.quality_feedback(quality)


def success_count(reg):
    learned = json.loads(reg.export_json())["learned"]
    return sum(entry["count"] for entry in learned["response_success"].values())


def run_sql(path, *statements):
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        for sql in statements:
            conn.execute(sql)
    finally:
        conn.close()


def rows(path):
    conn = sqlite3.connect(path)
    conn.text_factory = bytes  # damaged text too
    try:
        return (
            conn.execute("SELECT * FROM kest_state ORDER BY user_id").fetchall(),
            conn.execute("SELECT * FROM kest_lease ORDER BY user_id").fetchall(),
        )
    finally:
        conn.close()


def python(script, *args, prefix=(), timeout=60):
    """Run `script` in a fresh interpreter that imports this tree's kestkit."""
    path = os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p)
    full_env = dict(os.environ, PYTHONPATH=path)
    return subprocess.run(
        [*prefix, sys.executable, "-c", textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
        cwd=ROOT,
    )


# -- a process stopped inside a write transaction ----------------------------

HOLD_THE_WRITE_LOCK = """
    import os, signal, sqlite3, sys
    conn = sqlite3.connect(sys.argv[1], isolation_level=None)
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("UPDATE kest_lease SET waiter = waiter")
    print("holding", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    conn.execute("COMMIT")
"""


@contextlib.contextmanager
def stopped_writer(path):
    """A real second process, stopped (SIGSTOP) inside its write transaction."""
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(HOLD_THE_WRITE_LOCK), path],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "holding"
        deadline = time.monotonic() + 10
        while open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
            assert time.monotonic() < deadline, "the writer did not stop"
            time.sleep(0.01)
        yield proc
    finally:
        proc.send_signal(signal.SIGCONT)
        proc.wait(10)


def test_a_stopped_writer_makes_every_user_give_up_after_wait_secs_naming_the_file(tmp_path):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path, wait_secs=0.3)
    with store.session("alice") as reg:
        learn(reg)
    with stopped_writer(path):
        for user in ("alice", "bob"):  # every user of the file, not only alice
            with pytest.raises(LeaseTimeout) as info:
                with store.session(user):
                    pass
            message = str(info.value)
            assert f"user {user!r} in SqliteStore({path!r})" in message
            assert "write lock" in message and "until it resumes or dies" in message
            assert "\n" not in message
            assert isinstance(info.value.__cause__, sqlite3.OperationalError)
        # Readers do not wait on a writer.
        assert success_count(store.load("alice")) == 1
    with store.session("bob") as reg:
        learn(reg)
    assert success_count(store.load("bob")) == 1


def test_a_save_that_cannot_take_the_write_lock_fails_and_its_lease_is_released_later(tmp_path):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path, wait_secs=0.3, lease_secs=60.0)
    impatient = SqliteStore(path, wait_secs=0.0)
    with pytest.raises(StoreUnavailable) as info:
        with store.session("carol") as reg:
            learn(reg)
            writer = stopped_writer(path)
            writer.__enter__()
    try:
        message = str(info.value)
        assert f"user 'carol' in SqliteStore({path!r})" in message
        assert "nothing was written" in message and "write lock" in message
        assert isinstance(info.value.__cause__, sqlite3.OperationalError)
    finally:
        writer.__exit__(None, None, None)
    assert success_count(store.load("carol")) == 0
    # The release failed too; the lease stays with the failed session ...
    with pytest.raises(LeaseTimeout, match="held by"):
        with impatient.session("carol"):
            pass
    # ... until that store's next session releases it, long before its
    # 60 s expiry (the impatient worker's place in line lapses in 0.25 s).
    with store.session("dave"):
        pass
    with SqliteStore(path, wait_secs=5.0).session("carol") as reg:
        learn(reg)
    assert success_count(store.load("carol")) == 1


def test_a_writer_stopped_right_after_the_last_save_cannot_keep_the_lease(tmp_path):
    """The session's last save frees the lease in its own transaction, so no
    release is left to fail: a writer that takes the lock right after it
    holds up writers, but the lease is already free and the save kept."""
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path, wait_secs=0.2)
    writers = []
    real_put = store._put

    def put_then_stop(*args, **kwargs):
        outcome = real_put(*args, **kwargs)
        writers.append(stopped_writer(path))
        writers[-1].__enter__()
        return outcome

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with store.session("erin", sink=TurnCounter) as sink:
            learn(sink)
            store._put = put_then_stop
    store._put = real_put
    try:
        assert [w for w in caught if issubclass(w.category, KestkitWarning)] == []
        # Readers need no write lock: the lease row is free, the record saved.
        assert [row[1] for row in rows(path)[1]] == [None]
        assert success_count(store.load("erin")) == 1
    finally:
        writers[0].__exit__(None, None, None)
    with SqliteStore(path, wait_secs=0.0).session("erin", sink=TurnCounter) as sink:
        assert sink.turns == 1


# -- damaged rows ------------------------------------------------------------

# (case, statement, what fails: "all" for load, session and save, or
# "lease" for sessions and saves, and part of the message)
DAMAGED_ROWS = [
    ("text fence", "UPDATE kest_state SET fence = 'seven'", "all", "fence is not an integer"),
    ("real fence", "UPDATE kest_state SET fence = 1.5", "all", "fence is not an integer"),
    ("blob fence", "UPDATE kest_state SET fence = x'07'", "all", "fence is not an integer"),
    ("blob record", "UPDATE kest_state SET record = CAST(record AS BLOB)", "all", "not text"),
    ("record not UTF-8", "UPDATE kest_state SET record = CAST(x'7bff22' AS TEXT)", "all", "UTF-8"),
    (
        "text lease token",
        "UPDATE kest_lease SET token = 'seven'",
        "lease",
        "token is not an integer",
    ),
    ("real lease token", "UPDATE kest_lease SET token = 2.5", "lease", "token is not an integer"),
    ("text expiry", "UPDATE kest_lease SET expires_at = 'soon'", "lease", "expiry is not a time"),
    ("blob expiry", "UPDATE kest_lease SET expires_at = x'00'", "lease", "expiry is not a time"),
    (
        "endless expiry",
        "UPDATE kest_lease SET owner = 'x', expires_at = 1e999",
        "lease",
        "expiry is not a time",
    ),
    (
        "text waiter expiry",
        "UPDATE kest_lease SET waiter = 'w', waiter_until = 'later'",
        "lease",
        "waiter expiry is not a time",
    ),
    ("owner not UTF-8", "UPDATE kest_lease SET owner = CAST(x'ff' AS TEXT)", "lease", "UTF-8"),
    ("blob owner", "UPDATE kest_lease SET owner = x'07'", "lease", "owner is not text"),
]


@pytest.mark.parametrize(
    "case, statement, fails, message", DAMAGED_ROWS, ids=[c[0] for c in DAMAGED_ROWS]
)
def test_a_damaged_column_is_only_ever_a_corrupt_record(tmp_path, case, statement, fails, message):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path, wait_secs=0.0)
    with store.session("alice") as reg:
        learn(reg)
    run_sql(path, statement + " WHERE user_id = 'alice'")
    before = rows(path)

    def attempt(op):
        if op == "load":
            store.load("alice")
        elif op == "session":
            with store.session("alice") as reg:
                learn(reg)
        else:
            store.save(Regulator.for_user("alice"))

    for op in ("load", "session", "save"):
        if fails == "lease" and op == "load":
            attempt(op)
            continue
        with pytest.raises(CorruptRecord) as info:
            attempt(op)
        assert "user 'alice' in SqliteStore" in str(info.value) and message in str(info.value)
        assert "\n" not in str(info.value)
    # Left as it is (a damaged record's lease row has seen new grants).
    assert rows(path)[0] == before[0]
    if fails == "lease":
        assert rows(path)[1] == before[1]
    with store.session("bob") as reg:  # other users are unaffected
        learn(reg)
    assert success_count(store.load("bob")) == 1


@pytest.mark.parametrize("top", [TOKEN_MAX, TOKEN_MAX - 1])
@pytest.mark.parametrize("table", ["kest_state SET fence", "kest_lease SET token"])
def test_a_fence_at_the_top_of_its_range_does_not_lock_the_user_out(tmp_path, top, table):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path)
    with store.session("alice", sink=TurnCounter) as sink:
        learn(sink)
    run_sql(path, f"UPDATE {table} = {top} WHERE user_id = 'alice'")
    tokens = []
    for _ in range(3):
        with store.session("alice", sink=TurnCounter) as sink:
            tokens.append(store.current_lease("alice").token)
            learn(sink)
    assert success_count(store.load("alice")) == 4
    with store.session("alice", sink=TurnCounter) as sink:
        assert sink.turns == 4
    assert all(0 < t <= TOKEN_MAX for t in tokens) and tokens[-1] < top


def test_a_stale_holder_of_the_top_token_cannot_save_after_the_tokens_start_again(tmp_path):
    path = str(tmp_path / "kest.db")
    slow = SqliteStore(path, lease_secs=0.3)
    fast = SqliteStore(path)
    with slow.session("alice") as reg:
        learn(reg)
    run_sql(path, f"UPDATE kest_state SET fence = {TOKEN_MAX - 1} WHERE user_id = 'alice'")
    with pytest.raises(LeaseLost, match="granted again"):
        with slow.session("alice") as reg:
            assert slow.current_lease("alice").token == TOKEN_MAX
            learn(reg)
            time.sleep(0.5)  # the lease expires; another worker starts the tokens again
            with fast.session("alice") as other:
                assert fast.current_lease("alice").token == 1
                learn(other)
    assert success_count(fast.load("alice")) == 2


class Spent(SinkWrapper):
    state_key = "spent"
    fails_with = None

    def export_state(self):
        return {"version": 1, "n": 7}

    def restore_state(self, state):
        if self.fails_with is not None:
            raise self.fails_with


@pytest.mark.parametrize(
    "error",
    [
        OverflowError("int too large to convert"),
        AttributeError("'NoneType' has no 'get'"),
        RuntimeError("boom"),
        ZeroDivisionError("division by zero"),
        RecursionError("deep"),
    ],
    ids=lambda e: type(e).__name__,
)
def test_whatever_a_sink_restore_raises_is_a_corrupt_record_naming_user_and_sink(tmp_path, error):
    store = SqliteStore(tmp_path / "kest.db")
    with store.session("alice", sink=Spent):
        pass

    class Failing(Spent):
        fails_with = error

    with pytest.raises(CorruptRecord, match=r"user 'alice' in SqliteStore.*sink 'spent'") as info:
        with store.session("alice", sink=Failing):
            pass
    assert info.value.__cause__ is error
    with store.session("alice", sink=Spent):  # the lease was released
        pass


# -- what sink state may hold ------------------------------------------------

HOSTILE_STATES = [
    ("lone surrogate in a value", {"version": 1, "model": "gpt-\ud800"}),
    ("lone surrogate in a key", {"version": 1, "by_model": {"\udfff": 3, "ok": 1}}),
    ("surrogates in a list", {"version": 1, "names": ["\ud83d", "ok 🐙", "\ude00\ud83d", "é"]}),
    ("huge integers", {"version": 1, "spent": 10**400, "debt": -(10**400), "top": 2**64}),
    ("surrogate and huge integer", {"version": 1, "m": {"\ud800x": [10**300, "\udc00"]}}),
]


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    if REDIS_SERVER is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    server = RedisServer(str(tmp_path_factory.mktemp("redis"))).start()
    yield server
    server.stop()


def stored_sink_state(kind, where, user):
    if kind == "sqlite":
        conn = sqlite3.connect(where)
        (record,) = conn.execute(
            "SELECT record FROM kest_state WHERE user_id = ?", (user,)
        ).fetchone()
        conn.close()
        return json.loads(record)["sink_state"]
    import redis

    client = redis.Redis.from_url(where)
    return json.loads(client.hget("kest:{" + user + "}:state", "record"))["sink_state"]


@pytest.mark.parametrize("kind", ["sqlite", "redis"])
@pytest.mark.parametrize("case, state", HOSTILE_STATES, ids=[c[0] for c in HOSTILE_STATES])
def test_sink_state_round_trips_whatever_it_holds_and_later_saves_still_work(
    request, tmp_path, kind, case, state
):
    if kind == "sqlite":
        where = str(tmp_path / "kest.db")
        store = SqliteStore(where)
    else:
        from kestkit.store import RedisStore

        where = request.getfixturevalue("redis_server").url
        store = RedisStore(where, prefix="kest:")
    user = f"hostile-{HOSTILE_STATES.index((case, state))}"
    restored = []

    class Echo(SinkWrapper):
        state_key = "echo"
        exports = state

        def export_state(self):
            return self.exports

        def restore_state(self, s):
            restored.append(s)

    with store.session(user, sink=Echo) as sink:
        learn(sink)
    for _ in range(2):
        with store.session(user, sink=Echo) as sink:
            learn(sink)
            sink.exports = {"version": 1, "plain": True}
    store.save(Echo(store.load(user)))  # the hostile state once more
    assert restored[0] == state and restored[1] == {"version": 1, "plain": True}
    assert success_count(store.load(user)) == 3
    assert stored_sink_state(kind, where, user)["echo"] == state


# -- the write transaction holds SQL only ------------------------------------


def test_saves_parse_and_build_nothing_inside_the_write_transaction(tmp_path, monkeypatch):
    store = SqliteStore(tmp_path / "kest.db", max_labels=5)
    with store.session("alice", sink=TurnCounter) as sink:
        learn(sink)
    inside = []
    open_tx = [False]

    def trace(sql):
        head = sql.lstrip().split(None, 1)[0].upper()
        if head == "BEGIN":
            open_tx[0] = True
        elif head in ("COMMIT", "ROLLBACK"):
            open_tx[0] = False

    store._conn().set_trace_callback(trace)

    def spy(name, real):
        def call(*args, **kwargs):
            if open_tx[0]:
                inside.append(name)
            return real(*args, **kwargs)

        return call

    for name in ("loads", "dumps"):
        monkeypatch.setattr(json, name, spy(f"json.{name}", getattr(json, name)))
    for name in ("_parse", "_restore", "_restore_sinks"):
        monkeypatch.setattr(_base.BaseStore, name, spy(name, getattr(_base.BaseStore, name)))

    with store.session("alice", sink=TurnCounter) as sink:
        learn(sink)
        store.save(sink)  # inside the session
        learn(sink)
    store.save(store.load("alice"))  # outside a session
    assert inside == []
    with store.session("alice", sink=TurnCounter) as sink:
        assert sink.turns == 3 and success_count(sink.regulator) == 3


def test_a_record_changed_behind_the_lease_is_not_overwritten(tmp_path):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path)
    with store.session("alice") as reg:
        learn(reg)
    with pytest.raises(LeaseLost, match="stored record changed since this worker read it"):
        with store.session("alice") as reg:
            learn(reg)
            # Someone writes the row without the lease (a hand repair, a
            # foreign tool): the session's view is stale.
            run_sql(path, "UPDATE kest_state SET fence = fence - 1 WHERE user_id = 'alice'")
    assert success_count(store.load("alice")) == 1


# -- max_labels --------------------------------------------------------------

TOPICS = [  # message, graded turns: the labels' counts
    ("Deploy the billing server", 4),
    ("Refactor the invoice parser", 3),
    ("Tune the kafka consumer", 1),
    ("Rotate the vault secrets", 2),
]


def labels_of(snapshot):
    learned = json.loads(snapshot)["learned"]
    counts = {k: v["count"] for k, v in learned["response_success"].items()}
    return counts, set(learned["response_strategies"])


@pytest.mark.parametrize("max_labels, kept", [(None, 4), (2, 2), (1, 1), (10, 4)])
def test_max_labels_keeps_the_most_used_labels_of_the_stored_snapshot(tmp_path, max_labels, kept):
    store = SqliteStore(tmp_path / "kest.db", max_labels=max_labels)
    with store.session("alice") as reg:
        for message, turns in TOPICS:
            for _ in range(turns):
                learn(reg, message)
        for n in range(3):
            reg.on_event(LLMEvent.turn_start("Tune the kafka consumer"))
            reg.on_event(LLMEvent.user_correction(f"Check the lag first ({n})", True))
        live = reg.export_json()
    live_counts, _ = labels_of(live)
    assert len(live_counts) == 4  # the live regulator keeps everything

    stored = store.load("alice").export_json()
    counts, strategies = labels_of(stored)
    top = sorted(live_counts, key=lambda k: -live_counts[k])[:kept]
    assert counts == {k: live_counts[k] for k in top} and strategies == set(top)
    # Corrections are never pruned, whatever their topic's count.
    assert json.loads(stored)["correction_patterns"] == json.loads(live)["correction_patterns"]
    assert json.loads(stored)["correction_patterns"]


@pytest.mark.parametrize(
    "value, error",
    [(0, ValueError), (-3, ValueError), (True, TypeError), (2.5, TypeError), ("10", TypeError)],
)
def test_max_labels_must_be_a_positive_int(tmp_path, value, error):
    with pytest.raises(error, match="max_labels"):
        SqliteStore(tmp_path / "kest.db", max_labels=value)


# -- files that cannot be used -----------------------------------------------


def not_a_database(tmp_path):
    path = tmp_path / "kest.db"
    path.write_bytes(b"this is not a database file, but it is long enough to look like one" * 20)
    return str(path), StoreError, "not a database"


def in_a_missing_directory(tmp_path):
    return str(tmp_path / "missing" / "kest.db"), StoreUnavailable, "unable to open"


def a_directory(tmp_path):
    return str(tmp_path), StoreUnavailable, "unable to open"


@pytest.mark.parametrize("make", [not_a_database, in_a_missing_directory, a_directory])
def test_a_file_that_cannot_be_used_is_a_store_error_naming_path_and_cause(tmp_path, make):
    path, error, cause = make(tmp_path)
    with pytest.raises(error) as info:
        SqliteStore(path)
    message = str(info.value)
    assert repr(path) in message and cause in message and "\n" not in message
    assert isinstance(info.value.__cause__, sqlite3.Error)


FULL_DISK = """
    import json, os, sys, warnings
    from kestkit.store import SqliteStore, StoreError
    mount = sys.argv[1]
    path = os.path.join(mount, "kest.db")
    store = SqliteStore(path, lease_secs=30.0, wait_secs=0.0)
    with store.session("alice") as reg:
        pass
    filler = os.path.join(mount, "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"x" * 65536)
                f.flush()
        except OSError:
            pass
    out = {}
    try:
        class Big:
            pass
        from kestkit import SinkWrapper
        class Wide(SinkWrapper):
            state_key = "wide"
            def export_state(self):
                return {"version": 1, "text": "y" * 400000}
            def restore_state(self, state):
                pass
        with store.session("alice", sink=Wide):
            pass
    except StoreError as exc:
        out["error"] = [type(exc).__name__, str(exc), type(exc.__cause__).__name__]
    os.remove(filler)
    other = SqliteStore(path, wait_secs=0.0)
    with store.session("alice") as reg:  # no lease of the failed session is left
        pass
    with other.session("alice") as reg:
        out["after"] = "ok"
    print(json.dumps(out))
"""


def test_a_full_disk_is_store_unavailable_and_leaves_no_lease_behind(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    mount = tmp_path / "small"
    mount.mkdir()
    wrapped = f"""
        import subprocess, sys
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "none", {str(mount)!r}], check=True)
        sys.exit(subprocess.run([sys.executable, "-c", {textwrap.dedent(FULL_DISK)!r}, {str(mount)!r}]).returncode)
    """
    result = python(wrapped, prefix=("unshare", "--user", "--map-root-user", "--mount"))
    if result.returncode != 0 and "mount" in result.stderr and "tmpfs" in result.stderr:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()[-200:]}")
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    name, message, cause = out["error"]
    assert name == "StoreUnavailable" and cause == "OperationalError"
    assert "user 'alice' in SqliteStore(" in message and "kest.db" in message
    assert "full" in message and "\n" not in message
    assert out["after"] == "ok"


# -- read-only files ---------------------------------------------------------

READ_ONLY_CHECK = """
    import json, sys
    from kestkit.store import SqliteStore, StoreError
    out = {}
    try:
        store = SqliteStore(sys.argv[1])
    except StoreError as exc:
        out["open"] = [type(exc).__name__, str(exc)]
        print(json.dumps(out)); sys.exit()
    out["read_only"] = store.read_only
    reg = store.load("alice")
    out["count"] = sum(e["count"] for e in json.loads(reg.export_json())["learned"]["response_success"].values())
    for what in ("session", "save"):
        try:
            if what == "session":
                with store.session("alice"):
                    pass
            else:
                store.save(reg)
        except StoreError as exc:
            out[what] = [type(exc).__name__, str(exc)]
    print(json.dumps(out))
"""


def without_write_permission():
    """The prefix that runs a process unable to write a file it lacks write permission for."""
    if os.geteuid() != 0:
        return ()
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    return ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-linux_immutable")


def stored_file(directory, journal="wal"):
    path = str(directory / "kest.db")
    store = SqliteStore(path)
    with store.session("alice") as reg:
        learn(reg)
        learn(reg)
    store._drop_conn()  # the last connection: sqlite removes the -shm and -wal
    if journal != "wal":
        run_sql(path, f"PRAGMA journal_mode={journal}")
    return path


def lock_down(directory):
    for name in os.listdir(directory):
        os.chmod(directory / name, 0o444)
    os.chmod(directory, 0o555)


READ_ONLY_CASES = [
    "wal file, writable directory",
    "wal file with its -shm, read-only directory",
    "rollback journal, read-only directory",
    "wal file without its -shm, read-only directory",
    "missing file, read-only directory",
]


@pytest.mark.parametrize("case", READ_ONLY_CASES)
def test_a_read_only_file_loads_and_only_writes_fail(tmp_path, case):
    prefix = without_write_permission()
    directory = tmp_path / "ro"
    directory.mkdir()
    keep_open = None
    try:
        if case == "wal file, writable directory":
            path = stored_file(directory)
            os.chmod(path, 0o444)
        elif case == "wal file with its -shm, read-only directory":
            path = stored_file(directory)
            keep_open = sqlite3.connect(path)  # its -shm and -wal stay
            keep_open.execute("SELECT count(*) FROM kest_state").fetchone()
            lock_down(directory)
        elif case == "rollback journal, read-only directory":
            path = stored_file(directory, journal="delete")
            lock_down(directory)
        elif case == "wal file without its -shm, read-only directory":
            path = stored_file(directory)
            assert not os.path.exists(path + "-shm")
            lock_down(directory)
        else:
            path = str(directory / "kest.db")
            lock_down(directory)
        result = python(READ_ONLY_CHECK, path, prefix=prefix)
    finally:
        if keep_open is not None:
            keep_open.close()
        os.chmod(directory, 0o755)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    if case.startswith("wal file without"):
        name, message = out["open"]
        assert name == "StoreUnavailable" and repr(path) in message and "-shm" in message
        return
    if case.startswith("missing file"):
        name, message = out["open"]
        assert name == "StoreUnavailable" and repr(path) in message and "unable to open" in message
        return
    assert out["read_only"] is True and out["count"] == 2
    for what in ("session", "save"):
        name, message = out[what]
        assert name == "StoreError" and f"SqliteStore({path!r})" in message
        assert "read-only" in message and "\n" not in message


# -- workers of the previous kestkit on the same file ------------------------

PREVIOUS = "d3350e7ceffb3a69e7b6ba5401b4b77c7de11103"

PREVIOUS_WORKER = """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import kestkit
    assert kestkit.__file__.startswith(sys.argv[1]), kestkit.__file__
    from kestkit import SinkWrapper
    from kestkit.store import SqliteStore

    class TurnCounter(SinkWrapper):
        state_key = "turn_counter"
        def __init__(self, inner):
            super().__init__(inner)
            self.turns = 0
        def turn_start(self, message):
            self.turns += 1
            super().turn_start(message)
        def export_state(self):
            return {"version": 1, "turns": self.turns}
        def restore_state(self, state):
            self.turns = int(state["turns"])

    store = SqliteStore(sys.argv[2])
    for _ in range(int(sys.argv[3])):
        with store.session("alice", sink=TurnCounter) as sink:
            sink.turn_start("Deploy the billing server to staging")
            sink.turn_complete("Done.")
            sink.quality_feedback(0.5)
"""


@pytest.fixture(scope="module")
def previous_kestkit(tmp_path_factory):
    """kestkit as it was before this file's changes, from git."""
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    where = tmp_path_factory.mktemp("previous")
    archive = subprocess.run(
        ["git", "-C", ROOT, "archive", PREVIOUS, "kestkit"], capture_output=True
    )
    if archive.returncode != 0:
        pytest.skip(f"the previous kestkit is not in this clone: {archive.stderr.decode()[:200]}")
    subprocess.run(["tar", "-x", "-C", str(where)], input=archive.stdout, check=True)
    return str(where)


class Marker(SinkWrapper):
    """A sink the previous workers do not run: its state must survive them."""

    state_key = "marker"

    def __init__(self, inner):
        super().__init__(inner)
        self.seen = []

    def export_state(self):
        return {"version": 1, "seen": self.seen, "model": "mödel"}

    def restore_state(self, state):
        self.seen = list(state["seen"])


def test_workers_of_the_previous_kestkit_and_of_this_one_share_a_file(tmp_path, previous_kestkit):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path, max_labels=10)
    chain = lambda reg: Marker(TurnCounter(reg))  # noqa: E731
    for round_ in range(2):
        with store.session("alice", sink=chain) as sink:
            sink.seen.append(round_)
            learn(sink)
        result = python(PREVIOUS_WORKER, previous_kestkit, path, "2")
        assert result.returncode == 0, result.stderr
    with store.session("alice", sink=chain) as sink:
        assert sink.seen == [0, 1]  # kept by the previous workers' saves
        assert sink.inner.turns == 6
        assert success_count(sink.regulator) == 6
    # A fence at the top, started again by this kestkit, then the previous one.
    run_sql(path, f"UPDATE kest_state SET fence = {TOKEN_MAX} WHERE user_id = 'alice'")
    with store.session("alice", sink=chain) as sink:
        learn(sink)
    result = python(PREVIOUS_WORKER, previous_kestkit, path, "1")
    assert result.returncode == 0, result.stderr
    assert success_count(store.load("alice")) == 8
