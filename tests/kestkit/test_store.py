"""kestkit.store: sqlite files and a real redis-server, leases, records, concurrency."""

from __future__ import annotations

import json
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import threading
import time

import pytest
import store_support
from store_support import REDIS_SERVER, RedisServer, TurnCounter, make_store

from kest import LLMEvent, Regulator
from kestkit import SinkWrapper
from kestkit.store import (
    CorruptRecord,
    LeaseLost,
    LeaseTimeout,
    RegulatorConfig,
    SqliteStore,
    StoreError,
)

needs_redis = pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed")


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    if REDIS_SERVER is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    server = RedisServer(str(tmp_path_factory.mktemp("redis"))).start()
    yield server
    server.stop()


@pytest.fixture
def redis_url(redis_server):
    import redis

    client = redis.Redis.from_url(redis_server.url)
    client.flushall()
    client.close()
    return redis_server.url


@pytest.fixture(scope="session")
def local_cluster(tmp_path_factory):
    if REDIS_SERVER is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    return store_support.shared_cluster(str(tmp_path_factory.getbasetemp() / "shared-cluster"))


@pytest.fixture
def cluster_where(local_cluster):
    """A flushed local Redis Cluster: where a cluster client starts."""
    for primary in local_cluster.primaries:
        primary.command("FLUSHALL")
    host, port = local_cluster.startup
    return f"{host}:{port}"


@pytest.fixture(params=["sqlite", "redis", "cluster"])
def backend(request, tmp_path):
    """(kind, where): a fresh sqlite file, a flushed redis-server or a flushed
    local Redis Cluster of 3 primaries with a replica each."""
    if request.param == "sqlite":
        return "sqlite", str(tmp_path / "kest.db")
    if request.param == "cluster":
        return "cluster", request.getfixturevalue("cluster_where")
    return "redis", request.getfixturevalue("redis_url")


def learn(reg_or_sink, quality=0.9, message="Deploy the billing server to staging"):
    from kestkit import as_sink

    sink = as_sink(reg_or_sink)
    sink.turn_start(message)
    sink.turn_complete("Deployed it step by step.")
    sink.quality_feedback(quality)


def success_count(reg: Regulator) -> int:
    learned = json.loads(reg.export_json())["learned"]
    return sum(entry["count"] for entry in learned["response_success"].values())


# -- load, save, config ------------------------------------------------------


def test_load_gives_a_fresh_regulator_then_the_saved_one_with_config_applied(backend):
    kind, where = backend
    store = make_store(kind, where)
    fresh = store.load("alice")
    assert fresh.user_id() == "alice" and success_count(fresh) == 0
    assert fresh.cost_cap_tokens() == 50_000  # the snapshot does not carry it

    learn(fresh)
    store.save(fresh)
    again = store.load("alice")
    assert json.loads(again.export_json()) == json.loads(fresh.export_json())
    assert again.cost_cap_tokens() == 50_000


def test_config_window_is_applied_on_every_load(tmp_path):
    store = SqliteStore(
        tmp_path / "kest.db",
        config=RegulatorConfig(implicit_correction_window_secs=60.0),
    )
    with store.session("alice") as reg:
        # A quick retry on the same topic is an implicit correction only
        # when the window is set.
        reg.on_event(LLMEvent.turn_start("Deploy the billing server"))
        reg.on_event(LLMEvent.turn_complete("Failed."))
        reg.on_event(LLMEvent.turn_start("Deploy the billing server again"))
        assert reg.implicit_corrections_count() == 1


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"cost_cap_tokens": -1}, ValueError),
        ({"cost_cap_tokens": 2**32}, ValueError),
        ({"cost_cap_tokens": 1.5}, TypeError),
        ({"implicit_correction_window_secs": 0.0}, ValueError),
        ({"implicit_correction_window_secs": float("nan")}, ValueError),
        ({"implicit_correction_window_secs": "30"}, TypeError),
    ],
)
def test_bad_config_fails_when_made(kwargs, error):
    with pytest.raises(error):
        RegulatorConfig(**kwargs)


def test_memory_database_is_refused():
    with pytest.raises(ValueError, match="needs a file"):
        SqliteStore(":memory:")


# -- sink chains and their state --------------------------------------------


class Budget(SinkWrapper):
    state_key = "budget"

    def __init__(self, inner):
        super().__init__(inner)
        self.spent = 0

    def cost(self, tokens_in, tokens_out, wallclock_ms, provider=None, **kw):
        self.spent += tokens_out
        super().cost(tokens_in, tokens_out, wallclock_ms, provider, **kw)

    def export_state(self):
        return {"version": 2, "spent": self.spent}

    def restore_state(self, state):
        if state.get("version") != 2:
            raise ValueError(f"unknown budget state version {state.get('version')!r}")
        self.spent = state["spent"]


def test_session_restores_and_saves_every_stateful_sink_in_the_chain(backend):
    kind, where = backend
    store = make_store(kind, where)
    chain = lambda reg: Budget(TurnCounter(reg))  # noqa: E731

    for _ in range(3):
        with store.session("alice", sink=chain) as sink:
            assert isinstance(sink, Budget) and sink.regulator.user_id() == "alice"
            learn(sink)
            sink.cost(10, 100, 5)
    with store.session("alice", sink=chain) as sink:
        assert sink.spent == 300 and sink.inner.turns == 3
        assert success_count(sink.regulator) == 3

    # A worker that runs without the budget sink keeps its state as stored.
    with store.session("alice", sink=TurnCounter) as sink:
        learn(sink)
    with store.session("alice", sink=chain) as sink:
        assert sink.spent == 300 and sink.inner.turns == 4


def test_the_guards_per_user_spend_survives_sessions_on_any_worker(backend):
    guard = pytest.importorskip("kestkit.guard")
    kind, where = backend
    stores = [make_store(kind, where), make_store(kind, where)]  # two workers

    def chain(reg):
        return guard.Guarded(reg, budget=guard.Budget(per_user={"max_output_tokens": 1000}))

    stops = []
    for n in range(3):
        with stores[n % 2].session("alice", sink=chain) as sink:
            sink.turn_start("Deploy the billing server")
            sink.cost(10, 400, 100)
            stop = sink.decide().stop
            stops.append(stop and (stop.kind, stop.details["spent"]))
    assert stops == [None, None, ("budget_exceeded", 1200)]


def test_sink_state_that_does_not_restore_is_a_corrupt_record(tmp_path):
    store = SqliteStore(tmp_path / "kest.db")

    class OldBudget(Budget):
        def export_state(self):
            return {"version": 1, "spent": self.spent}

    with store.session("alice", sink=OldBudget) as sink:
        sink.cost(1, 7, 1)
    with pytest.raises(CorruptRecord, match=r"user 'alice' in SqliteStore.*sink 'budget'"):
        with store.session("alice", sink=Budget):
            pass


@pytest.mark.parametrize(
    "state, error",
    [
        ([1, 2], "must return a dict"),
        ({"spent": 1}, "integer 'version'"),
        ({"version": True}, "integer 'version'"),
        ({"version": 1, "x": float("nan")}, "not JSON-serialisable"),
        ({"version": 1, "x": object()}, "not JSON-serialisable"),
    ],
)
def test_a_sink_exporting_bad_state_fails_the_save_and_writes_nothing(tmp_path, state, error):
    store = SqliteStore(tmp_path / "kest.db")

    class Bad(SinkWrapper):
        state_key = "bad"

        def export_state(self):
            return state

        def restore_state(self, s):
            pass

    with pytest.raises((TypeError, ValueError), match=error):
        with store.session("alice", sink=Bad) as sink:
            learn(sink)
    assert success_count(store.load("alice")) == 0
    with store.session("alice") as reg:  # the lease was released
        learn(reg)


def test_a_sink_factory_must_wrap_the_regulator_it_is_given(tmp_path):
    store = SqliteStore(tmp_path / "kest.db")
    with pytest.raises(TypeError, match="sink="):
        with store.session("alice", sink=lambda reg: Regulator.for_user("alice")):
            pass


def test_an_exception_in_the_session_saves_nothing_and_releases(backend):
    kind, where = backend
    store = make_store(kind, where, wait_secs=0.5)
    with pytest.raises(RuntimeError, match="boom"):
        with store.session("alice") as reg:
            learn(reg)
            raise RuntimeError("boom")
    assert success_count(store.load("alice")) == 0
    with store.session("alice") as reg:  # no wait: the lease was released
        learn(reg)
    assert success_count(store.load("alice")) == 1


def test_sessions_of_one_user_do_not_nest_on_one_thread(tmp_path):
    store = SqliteStore(tmp_path / "kest.db")
    with store.session("alice"):
        with pytest.raises(StoreError, match="do not nest"):
            with store.session("alice"):
                pass
        with store.session("bob"):
            pass


def test_save_inside_a_session_uses_its_lease(backend):
    kind, where = backend
    store = make_store(kind, where, wait_secs=0.2)
    with store.session("alice") as reg:
        learn(reg)
        store.save(reg)  # would time out waiting for its own lease otherwise
        assert success_count(store.load("alice")) == 1
        learn(reg)
    assert success_count(store.load("alice")) == 2


# -- leases ------------------------------------------------------------------


def hold_in_thread(store, user_id, release: threading.Event, started: threading.Event):
    def run():
        with store.session(user_id) as reg:
            learn(reg)
            started.set()
            release.wait(30)

    t = threading.Thread(target=run)
    t.start()
    started.wait(10)
    return t


def test_a_second_worker_times_out_on_a_held_user_and_other_users_never_wait(backend):
    kind, where = backend
    holder = make_store(kind, where, lease_secs=60.0)
    release, started = threading.Event(), threading.Event()
    t = hold_in_thread(holder, "alice", release, started)
    try:
        other = make_store(kind, where, wait_secs=0.3)
        with pytest.raises(
            LeaseTimeout, match=r"user 'alice' in \w+Store.*held by .*waiting 0.3 s"
        ):
            with other.session("alice"):
                pass
        # bob is not alice: his sessions never wait on her lease, even
        # with no patience at all.
        impatient = make_store(kind, where, wait_secs=0.0)
        for _ in range(20):
            with impatient.session("bob") as reg:
                learn(reg)
        assert success_count(impatient.load("bob")) == 20
    finally:
        release.set()
        t.join()
    assert success_count(other.load("alice")) == 1


def test_a_lease_that_expires_mid_session_cannot_overwrite_a_newer_save(backend):
    kind, where = backend
    slow = make_store(kind, where, lease_secs=0.3)
    fast = make_store(kind, where, wait_secs=5.0)
    with store_first(slow):
        pass
    with pytest.raises(
        LeaseLost, match=r"user 'alice' in \w+Store.*lease \d+ expired.*stored state is unchanged"
    ):
        with slow.session("alice") as reg:
            learn(reg, quality=0.0)
            time.sleep(0.5)
            # Meanwhile another worker gets the expired lease and saves.
            done = threading.Thread(target=lambda: _one_session(fast))
            done.start()
            done.join()
    stored = slow.load("alice")
    assert success_count(stored) == 2  # the first save and the other worker's


def test_an_expired_lease_is_refused_even_when_no_one_took_it(backend):
    kind, where = backend
    store = make_store(kind, where, lease_secs=0.2)
    with store_first(store):
        pass
    before = store.load("alice").export_json()
    with pytest.raises(LeaseLost, match="expired"):
        with store.session("alice") as reg:
            learn(reg)
            time.sleep(0.4)
    assert json.loads(store.load("alice").export_json()) == json.loads(before)


def test_renew_keeps_a_long_session_alive(backend):
    kind, where = backend
    store = make_store(kind, where, lease_secs=0.4)
    with store.session("alice") as reg:
        first = store.current_lease("alice")
        for _ in range(4):
            time.sleep(0.15)
            lease = store.renew("alice")
        assert lease.token == first.token
        learn(reg)
    assert success_count(store.load("alice")) == 1
    with pytest.raises(StoreError, match="holds no session lease"):
        store.renew("alice")


def test_fencing_tokens_grow_with_every_grant(backend):
    kind, where = backend
    store = make_store(kind, where)
    tokens = []
    for _ in range(5):
        with store.session("alice"):
            tokens.append(store.current_lease("alice").token)
    assert tokens == sorted(set(tokens)) and len(tokens) == 5


def store_first(store):
    """A first session that leaves one graded turn stored."""

    class _First:
        def __enter__(self):
            with store.session("alice") as reg:
                learn(reg)

        def __exit__(self, *exc):
            return False

    return _First()


def _one_session(store):
    with store.session("alice") as reg:
        learn(reg)


# -- processes ---------------------------------------------------------------


@pytest.mark.parametrize("workers, sessions", [(2, 25)])
def test_two_processes_hammering_one_user_learn_what_a_serial_replay_learns(
    backend, tmp_path, workers, sessions
):
    kind, where = backend
    ctx = multiprocessing.get_context("spawn")
    outs = [str(tmp_path / f"worker{w}.json") for w in range(workers)]
    # A barrier, not an event set by the parent: a worker slow to start
    # (spawn imports everything anew) must not find the other one done.
    go = ctx.Barrier(workers)
    procs = [
        ctx.Process(target=store_support.hammer, args=(kind, where, w, sessions, outs[w], go))
        for w in range(workers)
    ]
    for p in procs:
        p.start()
    for p in procs:
        p.join(120)
        assert p.exitcode == 0
    done = [tuple(x) for out in outs for x in json.load(open(out))]
    tokens = [token for token, _, _ in done]
    assert len(set(tokens)) == workers * sessions  # every session had its own grant

    # The sessions in the order the leases were granted, one after another.
    order = [(w, i) for _, w, i in sorted(done)]
    # The workers took turns (a waiting worker is next in line), so this is
    # a test of interleaved sessions, not of one worker after the other.
    switches = sum(1 for a, b in zip(order, order[1:]) if a[0] != b[0])
    assert switches >= sessions // 2
    expected = json.loads(store_support.serial_replay(order, 50_000))
    store = make_store(kind, where)
    stored = store.load("alice")
    assert json.loads(stored.export_json()) == expected
    assert success_count(stored) == workers * sessions  # nothing was lost
    with store.session("alice", sink=TurnCounter) as sink:
        assert sink.turns == workers * sessions


def test_a_killed_worker_holds_the_user_only_until_its_lease_expires(backend, tmp_path):
    kind, where = backend
    store = make_store(kind, where, wait_secs=10.0)
    with store.session("alice") as reg:
        learn(reg, quality=1.0)
    before = json.loads(store.load("alice").export_json())

    ready = tmp_path / "ready"
    ctx = multiprocessing.get_context("spawn")
    p = ctx.Process(target=store_support.hold_lease_forever, args=(kind, where, str(ready)))
    p.start()
    deadline = time.monotonic() + 60
    while not ready.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ready.exists()
    os.kill(p.pid, signal.SIGKILL)
    p.join(10)
    assert p.exitcode == -signal.SIGKILL

    with store.session("alice") as reg:  # waits for the dead worker's lease
        assert store.current_lease("alice").token > int(ready.read_text())
        assert json.loads(reg.export_json()) == before  # its learning never landed
        learn(reg, quality=1.0)
    assert success_count(store.load("alice")) == 2


# -- no user reaches another's state ----------------------------------------

TRICKY_USERS = [
    "alice",
    "alice:lock",
    "alice}:lease",
    "{alice}",
    "alice:state",
    "*",
    "%41lice",
    "Alice",
    "'; DROP TABLE kest_state; --",
    "",
    "ünïcødé 🐙",
    "a\nb",
]


def test_tricky_user_ids_each_keep_their_own_state(backend):
    kind, where = backend
    store = make_store(kind, where)
    for n, user in enumerate(TRICKY_USERS):
        with store.session(user) as reg:
            for _ in range(n + 1):
                learn(reg)
    for n, user in enumerate(TRICKY_USERS):
        reg = store.load(user)
        assert reg.user_id() == user and success_count(reg) == n + 1
    if kind == "sqlite":
        rows = sqlite3.connect(where).execute("SELECT count(*) FROM kest_state").fetchone()
        assert rows[0] == len(TRICKY_USERS)


@needs_redis
def test_redis_keys_encode_the_user_id(redis_url):
    import redis

    store = make_store("redis", redis_url)
    with store.session("alice:lock"):
        client = redis.Redis.from_url(redis_url)
        assert set(client.keys("*")) == {
            b"kest:{alice%3Alock}:lease",
            b"kest:{alice%3Alock}:fence",
        }
    assert client.keys("kest:{alice}*") == []


def sqlite_plant(where, user, record):
    conn = sqlite3.connect(where)
    conn.execute(
        "INSERT OR REPLACE INTO kest_state (user_id, record, fence, updated_at) VALUES (?, ?, 0, 0)",
        (user, record),
    )
    conn.commit()
    conn.close()


def redis_plant(url, user, record):
    import redis

    client = redis.Redis.from_url(url) if isinstance(url, str) else url
    key = store_support_key(user)
    client.delete(key)
    if record is None:
        client.set(key, "a foreign string")
    else:
        client.hset(key, mapping={"record": record, "fence": 0})


def store_support_key(user):
    import urllib.parse

    return "kest:{" + urllib.parse.quote(user, safe="") + "}:state"


def good_record(user, snapshot_user=None, **over):
    record = {
        "kestkit_store": 1,
        "user_id": user,
        "fence": 0,
        "snapshot": Regulator.for_user(snapshot_user or user).export_json(),
        "sink_state": {},
    }
    record.update(over)
    return json.dumps(record)


CORRUPT = [
    ("not json", "{oops", "not JSON"),
    ("not a record", json.dumps({"user_id": "alice"}), "not a kestkit store record"),
    ("newer schema", good_record("alice", kestkit_store=2), "schema version 2"),
    ("another user's record", good_record("bob"), "belongs to user 'bob'"),
    ("another user's snapshot", good_record("alice", "bob"), "snapshot belongs to user 'bob'"),
    ("bad snapshot", good_record("alice", snapshot='{"user_id": 1}'), "does not restore"),
    ("no snapshot", good_record("alice", snapshot=None), "no snapshot"),
    ("bad sink state", good_record("alice", sink_state=[1]), "sink_state"),
]


@pytest.mark.parametrize("case, record, message", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_or_foreign_values_are_clear_errors_and_never_replaced(
    backend, case, record, message
):
    kind, where = backend
    store = make_store(kind, where)
    store.load("alice")  # creates the tables
    plant = sqlite_plant if kind == "sqlite" else redis_plant
    plant(where if kind != "cluster" else store_support.redis_client(kind, where), "alice", record)
    store_name = "SqliteStore" if kind == "sqlite" else "RedisStore"
    with pytest.raises(CorruptRecord, match=rf"user 'alice' in {store_name}.*{message}"):
        store.load("alice")
    with pytest.raises(CorruptRecord, match=message):
        with store.session("alice") as reg:
            learn(reg)
    with pytest.raises(CorruptRecord, match=message):
        store.save(Regulator.for_user("alice"))
    # Still there, untouched; other users unaffected.
    with pytest.raises(CorruptRecord):
        store.load("alice")
    with store.session("bob") as reg:
        learn(reg)


@needs_redis
def test_a_foreign_redis_type_is_a_corrupt_record(redis_url):
    redis_plant(redis_url, "alice", None)
    store = make_store("redis", redis_url)
    with pytest.raises(CorruptRecord, match="user 'alice' in RedisStore.*foreign value"):
        store.load("alice")
    with pytest.raises(CorruptRecord, match="foreign value"):
        with store.session("alice"):
            pass


def test_user_ids_must_be_text(tmp_path):
    store = SqliteStore(tmp_path / "kest.db")
    with pytest.raises(TypeError, match="user_id must be a str"):
        store.load(b"alice")
    with pytest.raises(ValueError, match="not valid Unicode"):
        store.load("\ud800")


# -- Redis: restarts, credentials -------------------------------------------


@needs_redis
def test_redis_restart_with_aof_keeps_records_leases_and_tokens(tmp_path):
    pytest.importorskip("redis")
    server = RedisServer(str(tmp_path)).start()
    try:
        store = make_store("redis", server.url)
        with store.session("alice") as reg:
            learn(reg)
        with store.session("alice") as reg:
            token = store.current_lease("alice").token
            learn(reg)
            # The server goes down and comes back in the middle of a session.
            server.stop()
            server.start()
        assert success_count(store.load("alice")) == 2
        server.stop()
        server.start()
        fresh = make_store("redis", server.url)
        assert success_count(fresh.load("alice")) == 2
        with fresh.session("alice"):
            assert fresh.current_lease("alice").token == token + 1
    finally:
        server.stop()


@needs_redis
def test_redis_acl_credentials_work_and_never_show(tmp_path):
    redis = pytest.importorskip("redis")

    server = RedisServer(str(tmp_path)).start()
    try:
        admin = redis.Redis.from_url(server.url)
        admin.execute_command("ACL", "SETUSER", "worker", "on", ">s3cret-pw", "~kest:*", "+@all")
        admin.execute_command("ACL", "SETUSER", "default", "off")
        url = f"redis://worker:s3cret-pw@127.0.0.1:{server.port}/0"
        store = make_store("redis", url)
        with store.session("alice") as reg:
            learn(reg)
        assert success_count(store.load("alice")) == 1
        assert "s3cret" not in repr(store) and "worker" not in repr(store)
        assert repr(store) == f"RedisStore(redis://127.0.0.1:{server.port}/0, prefix='kest:')"

        # Errors name the store the same way; the password appears nowhere.
        plant = redis.Redis.from_url(url)
        plant.set(store_support_key("carol"), "x")
        with pytest.raises(CorruptRecord) as info:
            store.load("carol")
        assert "s3cret" not in str(info.value) and repr(store) in str(info.value)
        wrong = make_store("redis", f"redis://worker:wrong-pw@127.0.0.1:{server.port}/0")
        with pytest.raises(StoreError, match="refused the client's credentials") as info:
            wrong.load("alice")
        assert isinstance(info.value.__cause__, redis.exceptions.AuthenticationError)
        assert "wrong-pw" not in str(info.value)
    finally:
        server.stop()


@needs_redis
@pytest.mark.skipif(not os.path.exists("/usr/bin/openssl"), reason="openssl is not installed")
def test_rediss_url_with_tls_settings(tmp_path):
    pytest.importorskip("redis")
    ca_key, ca, key, cert = (str(tmp_path / n) for n in ("ca.key", "ca.pem", "srv.key", "srv.pem"))
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run(
        "openssl",
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-days",
        "1",
        "-keyout",
        ca_key,
        "-out",
        ca,
        "-subj",
        "/CN=kest test CA",
    )
    run(
        "openssl",
        "req",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        key,
        "-out",
        str(tmp_path / "srv.csr"),
        "-subj",
        "/CN=127.0.0.1",
    )
    (tmp_path / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run(
        "openssl",
        "x509",
        "-req",
        "-in",
        str(tmp_path / "srv.csr"),
        "-CA",
        ca,
        "-CAkey",
        ca_key,
        "-CAcreateserial",
        "-days",
        "1",
        "-out",
        cert,
        "-extfile",
        str(tmp_path / "ext"),
    )
    server = RedisServer(str(tmp_path))
    tls_port = store_support.free_port()
    server.extra = [
        "--tls-port",
        str(tls_port),
        "--tls-cert-file",
        cert,
        "--tls-key-file",
        key,
        "--tls-ca-cert-file",
        ca,
        "--tls-auth-clients",
        "no",
    ]
    server.start()
    try:
        url = f"rediss://127.0.0.1:{tls_port}/0?ssl_ca_certs={ca}"
        store = make_store("redis", url)
        with store.session("alice") as reg:
            learn(reg)
        assert success_count(store.load("alice")) == 1
        assert repr(store).startswith(f"RedisStore(rediss://127.0.0.1:{tls_port}/0")
    finally:
        server.stop()


@needs_redis
def test_redis_store_takes_a_ready_client_and_a_prefix(redis_url):
    import redis

    client = redis.Redis.from_url(redis_url, decode_responses=True)
    a = make_store("redis", client)
    from kestkit.store import RedisStore

    b = RedisStore(client, prefix="other:")
    with a.session("alice") as reg:
        learn(reg)
    assert success_count(a.load("alice")) == 1 and success_count(b.load("alice")) == 0
    with pytest.raises(TypeError, match="redis URL or a redis.Redis client"):
        RedisStore(42)
