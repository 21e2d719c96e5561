"""RedisStore under faults: a local Redis Cluster read through its replicas,
late replies, dropped connections, blackholes, refused writes, and a fleet
that runs two kestkit versions at once."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import threading
import time
import uuid
import warnings

import pytest
import store_support
from store_support import REDIS_SERVER, FaultProxy, RedisServer, logged_session
from test_store import TRICKY_USERS, learn, success_count

from kest import Regulator
from kestkit.store import CorruptRecord, LeaseLost, StoreError, StoreUnavailable

redis = pytest.importorskip("redis")
if REDIS_SERVER is None:
    pytest.skip("redis-server is not installed", allow_module_level=True)

from redis.backoff import NoBackoff  # noqa: E402
from redis.retry import Retry  # noqa: E402

from kestkit.store import RedisStore  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    # The run's one local cluster (the store suites share it).
    return store_support.shared_cluster(str(tmp_path_factory.getbasetemp() / "shared-cluster"))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    server = RedisServer(str(tmp_path_factory.mktemp("redis"))).start()
    yield server
    server.stop()


@pytest.fixture
def proxy(server):
    proxy = FaultProxy(server.port)
    yield proxy
    proxy.stop()


@pytest.fixture
def prefix():
    """Keys of this test only, so the servers need no flushing between tests."""
    return f"t{uuid.uuid4().hex[:8]}:"


def direct(port, **kwargs):
    """A client that does not retry: each fault reaches the store as it happened."""
    return redis.Redis(host="127.0.0.1", port=port, retry=Retry(NoBackoff(), 0), **kwargs)


def stored_log(client, key):
    """The session ids in a user's stored record, read on the primary."""
    text = client.hget(key, "record")
    return [] if text is None else json.loads(text)["sink_state"]["session_log"]["ids"]


def state_key(prefix, user):
    import urllib.parse

    return f"{prefix}{{{urllib.parse.quote(user, safe='') or '%'}}}:state"


# -- reads that a save depends on go to the primary -------------------------


def test_a_replica_reading_cluster_client_loses_no_session(cluster, prefix):
    reader = cluster.client(replicas=True)
    primary = cluster.client()
    key = state_key(prefix, "alice")
    cluster.proxy_for(key).replication_delay = 0.5
    try:
        workers = [RedisStore(cluster.client(replicas=True), prefix=prefix) for _ in range(2)]
        ids = [f"s{n}" for n in range(6)]
        for n, session_id in enumerate(ids):
            logged_session(workers[n % 2], "alice", session_id)
        # The fault is live: the replicas are behind the primary.
        assert reader.hget(key, "record") != primary.hget(key, "record")
        assert stored_log(primary, key) == ids
        loaded = workers[0].load("alice")  # a load is read on the primary too
        assert success_count(loaded) == len(ids)
    finally:
        cluster.clear_faults()


def test_a_save_refuses_a_record_that_changed_since_its_grant_read_it(server, prefix):
    """A stored record changes behind a session's back (as after a read of a
    stale copy): its save is refused, and the changed record stays."""
    store = RedisStore(server.url, prefix=prefix)
    admin = redis.Redis.from_url(server.url)
    key = state_key(prefix, "alice")
    for session_id in ("s0", "s1"):
        logged_session(store, "alice", session_id)
    planted = json.loads(admin.hget(key, "record"))
    planted["sink_state"]["session_log"]["ids"] = ["planted"]
    with pytest.raises(
        LeaseLost,
        match=r"user 'alice' in RedisStore.*lease 3 was granted over the record saved under "
        r"lease 2, but the stored one was saved under lease 1 since.*stored state is unchanged",
    ):
        with store.session("alice", sink=store_support.logged_chain) as sink:
            sink.ids.append("s2")
            admin.hset(key, mapping={"record": json.dumps(planted), "fence": 1})
    assert stored_log(admin, key) == ["planted"]


# -- a retried call finds what its first run did ------------------------------


class Abandoned(Exception):
    """What the application raised inside a session: nothing is saved, the lease freed."""


def abandoned_session(store, user, session_id):
    with pytest.raises(Abandoned):
        with store.session(user, sink=store_support.logged_chain) as sink:
            sink.ids.append(session_id)
            raise Abandoned(session_id)


@pytest.mark.parametrize("script", ["acquire", "save", "release"])
def test_a_late_reply_and_the_clients_retry_change_nothing(proxy, prefix, script):
    """The server runs the call, its reply comes after the client gave up, and
    redis-py runs it again: the session is the caller's, stored once. (A
    clean session frees its lease in its save; the release alone ends a
    session that raised.)"""
    client = redis.Redis(host="127.0.0.1", port=proxy.port, socket_timeout=0.25)
    store = RedisStore(client, prefix=prefix, wait_secs=1.0)
    logged_session(store, "alice", "s0")  # the scripts are loaded
    abandoned_session(store, "alice", "x0")
    proxy.late_reply(getattr(store, f"_{script}_script").sha.encode(), 0.6)
    if script == "release":
        abandoned_session(store, "alice", "x1")
    else:
        logged_session(store, "alice", "s1")
    assert proxy.fired == {"late reply": 1}
    impatient = RedisStore(client, prefix=prefix, wait_secs=0.0)
    with impatient.session("alice", sink=store_support.logged_chain) as sink:
        assert sink.ids == (["s0"] if script == "release" else ["s0", "s1"])
        assert impatient.current_lease("alice").token == 4  # one grant per session


def test_a_release_that_fails_once_is_retried(proxy, prefix):
    store = RedisStore(direct(proxy.port), prefix=prefix)
    logged_session(store, "alice", "s0")
    abandoned_session(store, "alice", "x0")  # the release script is loaded
    proxy.drop(store._release_script.sha.encode())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        abandoned_session(store, "alice", "x1")
    assert proxy.fired == {"drop": 1}
    impatient = RedisStore(direct(proxy.port), prefix=prefix, wait_secs=0.0)
    logged_session(impatient, "alice", "s2")  # the lease was free at once
    with impatient.session("alice", sink=store_support.logged_chain) as sink:
        assert sink.ids == ["s0", "s2"]


def test_a_release_that_keeps_failing_leaves_the_lease_to_expire(server, prefix):
    """Writes are refused (NOREPLICAS) after an in-session save: the end save
    fails with the server's reason, the lease expires, nothing else is lost."""
    store = RedisStore(direct(server.port), prefix=prefix, lease_secs=0.5)
    admin = redis.Redis.from_url(server.url)
    try:
        with pytest.raises(
            StoreError,
            match=r"user 'alice' in RedisStore\(redis://127\.0\.0\.1:"
            r"\d+/0.*refused the command .*NOREPLICAS",
        ) as info:
            with store.session("alice", sink=store_support.logged_chain) as sink:
                sink.ids.append("s0")
                store.save(sink)
                admin.config_set("min-replicas-to-write", 1)
                sink.ids.append("s1")
        assert not isinstance(info.value, (StoreUnavailable, LeaseLost))
        assert isinstance(info.value.__cause__, redis.exceptions.ResponseError)
    finally:
        admin.config_set("min-replicas-to-write", 0)
    time.sleep(0.5)
    with store.session("alice", sink=store_support.logged_chain) as sink:
        assert sink.ids == ["s0"]
        assert store.current_lease("alice").token == 2


# -- errors name the store and the cause ------------------------------------


FAILURES = [
    (fault, call, error, cause)
    for fault, error, cause in [
        ("nothing listens", StoreUnavailable, redis.exceptions.ConnectionError),
        ("blackhole", StoreUnavailable, redis.exceptions.TimeoutError),
        ("refused write", StoreError, redis.exceptions.ResponseError),
    ]
    for call in ["load", "session", "save"]
    if not (fault == "refused write" and call == "load")  # a load writes nothing
]


@pytest.mark.parametrize("fault, call, error, cause", FAILURES)
def test_every_failure_is_a_store_error_naming_the_store_and_the_cause(
    server, proxy, prefix, fault, call, error, cause
):
    if fault == "nothing listens":
        port = store_support.free_port()
        client = direct(port)
    elif fault == "blackhole":
        port = proxy.port
        client = direct(port, socket_timeout=0.2)
    else:
        port = server.port
        client = direct(port, password="pw-never-shown")
        redis.Redis.from_url(server.url).config_set("requirepass", "pw-never-shown")
        client.config_set("min-replicas-to-write", 1)
    store = RedisStore(client, prefix=prefix, wait_secs=0.0)
    if fault == "blackhole":
        proxy.blackhole(30)
    try:
        with pytest.raises(error) as info:
            if call == "load":
                store.load("alice")
            elif call == "session":
                with store.session("alice"):
                    pass
            else:
                store.save(Regulator.for_user("alice"))
    finally:
        if fault == "refused write":
            client.config_set("min-replicas-to-write", 0)
            client.config_set("requirepass", "")
    message = str(info.value)
    assert message.startswith(
        f"kestkit.store: user 'alice' in RedisStore(redis://127.0.0.1:{port}/0"
    )
    assert "\n" not in message and "pw-never-shown" not in message
    assert isinstance(info.value.__cause__, cause)
    assert type(info.value.__cause__).__name__ in message


def test_a_cluster_store_names_its_nodes(cluster, prefix):
    store = RedisStore(cluster.client(), prefix=prefix)
    nodes = ",".join(sorted(f"127.0.0.1:{p.port}" for p in cluster.proxies))
    assert repr(store) == f"RedisStore(redis://{nodes} (cluster), prefix={prefix!r})"


# -- keys -------------------------------------------------------------------


@pytest.mark.parametrize(
    "user, tag",
    [
        ("alice", "alice"),
        ("alice:lock", "alice%3Alock"),
        ("{alice}", "%7Balice%7D"),
        ("ünï 🐙", "%C3%BCn%C3%AF%20%F0%9F%90%99"),
        ("%", "%25"),
        ("", "%"),
    ],
)
def test_every_user_id_has_a_hash_tag_and_todays_ids_keep_their_keys(server, prefix, user, tag):
    from redis.crc import key_slot

    store = RedisStore(server.url, prefix=prefix)
    with store.session(user) as reg:
        learn(reg)
    client = redis.Redis.from_url(server.url)
    keys = sorted(k.decode() for k in client.keys(prefix + "*"))
    assert keys == [prefix + "{" + tag + "}" + s for s in (":fence", ":state")]
    assert len({key_slot(k.encode()) for k in keys}) == 1


def test_every_user_id_keeps_its_own_state_on_a_cluster(cluster, prefix):
    store = RedisStore(cluster.client(), prefix=prefix)
    for n, user in enumerate(TRICKY_USERS):
        with store.session(user) as reg:
            for _ in range(n + 1):
                learn(reg)
    for n, user in enumerate(TRICKY_USERS):
        assert success_count(store.load(user)) == n + 1


# -- the fault matrix ---------------------------------------------------------


def _arm(cluster, store, fault):
    sha = lambda name: getattr(store, f"_{name}_script").sha.encode()  # noqa: E731
    for proxy in cluster.proxies:
        if fault == "late reply to the grant":
            proxy.late_reply(sha("acquire"), 0.4, times=2)
        elif fault == "late reply to the save":
            proxy.late_reply(sha("save"), 0.4, times=2)
        elif fault == "late reply to the load":
            proxy.late_reply(sha("load"), 0.4, times=2)
        elif fault == "late reply to the release":
            proxy.late_reply(sha("release"), 0.4, times=2)
        elif fault == "connection dropped at the save":
            proxy.drop(sha("save"), times=2)
    if fault == "blackhole":
        timer = threading.Timer(0.05, cluster.proxies[0].blackhole, args=(0.4,))
        timer.daemon = True
        timer.start()


FAULTS = [
    "replication held back",
    "late reply to the grant",
    "late reply to the save",
    "late reply to the release",
    "connection dropped at the save",
    "blackhole",
]


# redis-py's cluster client keeps a retried attempt's error in a frame of its
# own traceback, a cycle that holds the caller's frames, and with them the
# session's regulator, until the collector frees it on whichever thread runs
# (the test collects before it ends, so that no later test reports it).
MODE_FAULTS = [("lease", f) for f in FAULTS] + [
    ("merge", f)
    for f in (
        "replication held back",
        "late reply to the load",
        "late reply to the save",
        "connection dropped at the save",
        "blackhole",
    )
]


@pytest.mark.filterwarnings("ignore:Exception ignored in. <class 'kest.Regulator'>")
@pytest.mark.parametrize("mode, fault", MODE_FAULTS)
def test_fault_matrix_every_acknowledged_session_is_stored_exactly_once(
    cluster, prefix, mode, fault
):
    """Three workers, each with its own replica-reading cluster client, run
    sessions of two users while replication is held back and `fault` hits
    (in merge mode the sessions overlap, and a save retried after a late
    reply must be recognised, never merged twice)."""
    for proxy in cluster.proxies:
        proxy.replication_delay = 0.2
    users = ["alice", "bob"]
    stores = [
        RedisStore(
            cluster.client(replicas=True, socket_timeout=0.25),
            prefix=prefix,
            wait_secs=5.0,
            mode=mode,
        )
        for _ in range(3)
    ]
    acked, failed = [], []

    def work(w):
        for i in range(8):
            user, session_id = users[i % 2], f"w{w}-{i}"
            try:
                if i % 4 == 3:  # the application gives up: nothing saved, the lease freed
                    abandoned_session(stores[w], user, session_id)
                    continue
                logged_session(stores[w], user, session_id)
                acked.append((user, session_id))
            except Exception as exc:  # noqa: BLE001 - every kind is checked below
                failed.append((user, session_id, isinstance(exc, StoreError), f"{exc!r}"))

    try:
        _arm(cluster, stores[0], fault)
        threads = [threading.Thread(target=work, args=(w,)) for w in range(len(stores))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        fired = sum(sum(p.fired.values()) for p in cluster.proxies)
    finally:
        cluster.clear_faults()
    if fault != "replication held back":
        assert fired, "the fault never hit"
    assert all(store_error for _, _, store_error, _ in failed), failed
    if fault != "blackhole":
        assert failed == []  # a fault the client's retry rides out fails no session
    primary = cluster.client()
    for user in users:
        log = stored_log(primary, state_key(prefix, user))
        assert len(log) == len(set(log))  # nothing twice
        assert {s for u, s in acked if u == user} <= set(log)  # nothing acknowledged lost
        assert set(log) <= {s for u, s, *_ in acked + failed if u == user}
        assert not any(s.endswith(("-3", "-7")) for s in log)  # nothing abandoned kept
        assert success_count(RedisStore(primary, prefix=prefix).load(user)) == len(log)
    gc.collect()


# -- a fleet that upgrades one worker at a time ------------------------------

# The store as it was before version-checked saves: the workers of a fleet
# mid-upgrade run it beside this one.
EARLIER = "d3350e7ceffb3a69e7b6ba5401b4b77c7de11103"


@pytest.fixture(scope="module")
def earlier_kestkit(tmp_path_factory):
    where = tmp_path_factory.mktemp("earlier")
    archive = subprocess.run(
        ["git", "-C", ROOT, "archive", EARLIER, "kestkit"], capture_output=True
    )
    if archive.returncode != 0:
        pytest.skip(f"the earlier kestkit is not in this clone's history ({EARLIER[:12]})")
    subprocess.run(["tar", "-x", "-C", str(where)], input=archive.stdout, check=True)
    return str(where)


def test_a_fleet_mid_upgrade_loses_nothing(earlier_kestkit, server, prefix, tmp_path):
    out = tmp_path / "earlier.txt"
    code = (
        "import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]\n"
        "import kestkit, store_support\n"
        "assert kestkit.__file__.startswith(sys.argv[1]), kestkit.__file__\n"
        "store_support.run_logged_sessions(*sys.argv[3:7], int(sys.argv[7]), sys.argv[8])\n"
    )
    earlier = subprocess.Popen(
        [
            sys.executable,
            "-c",
            code,
            earlier_kestkit,
            os.path.dirname(__file__),
            server.url,
            prefix,
            "alice",
            "earlier",
            "20",
            str(out),
        ],
        stderr=subprocess.PIPE,
    )
    store = RedisStore(server.url, prefix=prefix, wait_secs=30.0)
    ours = []
    for i in range(20):
        logged_session(store, "alice", f"ours-{i}")
        ours.append(f"ours-{i}")
        time.sleep(0.005)
    _, err = earlier.communicate(timeout=120)
    assert earlier.returncode == 0, err.decode()
    theirs = out.read_text().split()
    assert len(theirs) == 20
    log = stored_log(redis.Redis.from_url(server.url), state_key(prefix, "alice"))
    assert sorted(log) == sorted(ours + theirs)
    with store.session("alice", sink=store_support.logged_chain) as sink:
        assert sink.inner.turns == 40 and success_count(sink.regulator) == 40


# -- a corrupt hash still frees the lease ------------------------------------


@pytest.mark.parametrize(
    "fields, message",
    [
        ({b"fence": b"3"}, "has no record field"),
        ({b"record": b"\xff\xfe{}", b"fence": b"3"}, "not UTF-8 text"),
    ],
    ids=["no record field", "not UTF-8"],
)
def test_a_corrupt_state_hash_is_reported_and_the_lease_freed(server, prefix, fields, message):
    admin = redis.Redis.from_url(server.url)
    key = state_key(prefix, "alice")
    admin.hset(key, mapping=fields)
    # The second store would time out at once on a lease the first left held.
    for wait in (1.0, 0.0):
        store = RedisStore(server.url, prefix=prefix, wait_secs=wait)
        with pytest.raises(CorruptRecord, match=rf"user 'alice' in RedisStore.*{message}"):
            with store.session("alice"):
                pass
        with pytest.raises(CorruptRecord, match=message):
            store.save(Regulator.for_user("alice"))
    assert admin.hgetall(key) == fields  # left as it was
