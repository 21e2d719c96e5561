# ruff: noqa: F811 - the test functions take the fixtures imported from test_store
"""What no session loses: corrections across per-request sessions, concurrent
sessions of one user in merge mode (threads, processes, asyncio tasks, a
worker killed mid-session), the guard's spend merged, the round trips and
transactions of a session, and records shared with the previous kestkit."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest
import store_support
from store_support import MESSAGES, REDIS_SERVER, make_store

# The backends' fixtures are test_store's (pytest finds them by name here).
from test_store import (  # noqa: F401
    backend,
    cluster_where,
    learn,
    local_cluster,
    redis_url,
    success_count,
)

from kest import LLMEvent, Regulator
from kestkit import SinkWrapper, as_sink
from kestkit.guard import Budget, Guarded
from kestkit.guard._merge import merge_budget
from kestkit.store import LeaseTimeout, RegulatorConfig, SqliteStore, StoreError, _corrections
from kestkit.store._merge import merge_entry

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    if REDIS_SERVER is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    server = store_support.RedisServer(str(tmp_path_factory.mktemp("redis"))).start()
    yield server
    server.stop()


def patterns_of(reg):
    return json.loads(reg.export_json())["correction_patterns"]


def stored_record(kind, where, user="alice"):
    if kind == "sqlite":
        conn = sqlite3.connect(where)
        try:
            row = conn.execute(
                "SELECT record FROM kest_state WHERE user_id = ?", (user,)
            ).fetchone()
        finally:
            conn.close()
        return json.loads(row[0])
    client = store_support.redis_client(kind, where)
    return json.loads(client.hget("kest:{" + user + "}:state", "record"))


# -- corrections survive per-request sessions ---------------------------------

DEPLOY = "Deploy the billing server to staging"


def correct_once(store, n, *, chain=as_sink, message=DEPLOY):
    """One request: a turn on the topic, and the user corrects it."""
    with store.session("alice", sink=chain) as sink:
        sink.turn_start(message)
        sink.turn_complete("Deployed it.")
        sink.user_correction(f"No, run the migrations first ({n})", True)


@pytest.mark.parametrize(
    "chain",
    [as_sink, lambda reg: Guarded(reg, budget=Budget(max_llm_calls=100))],
    ids=["plain sink", "guarded chain"],
)
def test_three_corrections_each_in_its_own_session_make_the_pattern(backend, chain):
    kind, where = backend
    store = make_store(kind, where)
    for n in range(3):
        correct_once(store, n, chain=chain)
    with store.session("alice", sink=chain) as sink:
        sink.turn_start(DEPLOY)
        verdict = sink.decide()
        prelude = sink.corrections_prelude()
    assert verdict.decision.is_procedural_warning()
    assert prelude == (
        "User has previously corrected responses on this topic with:\n"
        "- No, run the migrations first (2)\n"
        "- No, run the migrations first (1)\n"
        "- No, run the migrations first (0)"
    )
    # The stored snapshot stays the module's own form: 3 newest texts.
    record = stored_record(kind, where)
    [pattern] = json.loads(record["snapshot"])["correction_patterns"].values()
    assert pattern["learned_from_turns"] == 3 and len(pattern["example_corrections"]) == 3


def test_a_restored_regulator_holds_the_whole_memory_older_texts_included(tmp_path):
    store = SqliteStore(tmp_path / "kest.db")
    for n in range(25):
        correct_once(store, n)
    reg = store.load("alice")
    [pattern] = patterns_of(reg).values()
    # The regulator's own cap is 20 texts: all 20 newest came back, not 3.
    assert pattern["learned_from_turns"] == 20 and pattern["confidence"] == 1.0
    assert pattern["example_corrections"][0] == "No, run the migrations first (24)"
    [(label, texts)] = _corrections.parse_section(
        stored_record("sqlite", str(tmp_path / "kest.db"))["sink_state"][_corrections.SECTION]
    ).items()
    assert texts == [f"No, run the migrations first ({n})" for n in range(5, 25)]


def test_implicit_corrections_and_bare_regulators_count_where_the_store_can_see_them(tmp_path):
    store = SqliteStore(
        tmp_path / "kest.db", config=RegulatorConfig(implicit_correction_window_secs=60.0)
    )
    # An implicit correction: the same topic again right after a response.
    with store.session("alice", sink=as_sink) as sink:
        sink.turn_start(DEPLOY)
        sink.turn_complete("Deployed it.")
        sink.turn_start("Deploy the billing server to staging, properly")
    correct_once(store, 1)
    # A bare regulator's correction is seen once the snapshot shows its topic.
    with store.session("alice") as reg:
        reg.on_event(LLMEvent.turn_start(DEPLOY))
        reg.on_event(LLMEvent.user_correction("No, check the logs (bare)", True))
    [pattern] = patterns_of(store.load("alice")).values()
    assert pattern["example_corrections"] == [
        "No, check the logs (bare)",
        "No, run the migrations first (1)",
        "Deploy the billing server to staging, properly",
    ]


def test_the_memory_kept_is_bounded_the_least_recent_topics_first(tmp_path, monkeypatch):
    monkeypatch.setattr(_corrections, "MAX_TOPICS", 2)
    monkeypatch.setattr(_corrections, "MAX_TEXT_CHARS", 40)
    store = SqliteStore(tmp_path / "kest.db")
    topics = MESSAGES[:3]
    for message in topics:
        correct_once(store, "x" * 100, message=message)
    memory = _corrections.parse_section(
        stored_record("sqlite", str(tmp_path / "kest.db"))["sink_state"][_corrections.SECTION]
    )
    labels = [_corrections.topic_label(m) for m in topics]
    assert list(memory) == labels[1:]  # the first topic corrected went first
    assert all(len(t) == 40 for texts in memory.values() for t in texts)


def test_a_state_key_of_the_stores_own_sections_is_refused(tmp_path):
    class Squatter(SinkWrapper):
        state_key = _corrections.SECTION

        def export_state(self):
            return {"version": 1}

        def restore_state(self, state):
            pass

    store = SqliteStore(tmp_path / "kest.db")
    with pytest.raises(ValueError, match="reserved for the store's own sections"):
        with store.session("alice", sink=Squatter):
            pass


# -- merge mode: concurrent sessions of one user never wait --------------------


class Log(SinkWrapper):
    """A stateful sink with a merge hook: the ids of the sessions, in the order
    their learning reached the stored state."""

    state_key = "log"

    def __init__(self, inner):
        super().__init__(inner)
        self.ids = []

    def export_state(self):
        return {"version": 1, "ids": list(self.ids)}

    def restore_state(self, state):
        self.ids = list(state["ids"])

    def merge_state(self, base, mine, theirs):
        seen = set(base["ids"]) if base else set()
        return {"version": 1, "ids": theirs["ids"] + [i for i in mine["ids"] if i not in seen]}


def merge_chain(reg):
    budget = Budget(per_user={"max_output_tokens": 10**9}, wall_clock=lambda: 1_000_000.0)
    return Log(Guarded(reg, budget=budget))


def merge_session(store, worker, i, pause=None):
    with store.session("alice", sink=merge_chain, mode="merge") as sink:
        sink.ids.append(f"{worker}-{i}")
        store_support.feed_session(sink, worker, i)
        if pause is not None:
            pause()


def serial(order):
    """The snapshot and correction memory that running `order` one after another leaves."""
    text = Regulator.for_user("alice").export_json()
    memory = {}
    for worker, i in order:
        reg = Regulator.from_json(_corrections.extended(text, "alice", memory) if memory else text)
        store_support.feed_session(as_sink(reg.with_cost_cap(50_000)), worker, i)
        if i % 4 == 0:
            label = _corrections.topic_label(MESSAGES[(worker + i) % len(MESSAGES)])
            memory = _corrections.apply(memory, [(label, store_support.correction_text(i))])
        text = reg.export_json()
    return json.loads(text), memory


def assert_merged_equals_serial(store, kind, where, expected_ids):
    record = stored_record(kind, where)
    ids = record["sink_state"]["log"]["ids"]
    assert sorted(ids) == sorted(expected_ids)  # every session's learning, once
    order = [tuple(int(x) for x in s.split("-")) for s in ids]
    want, want_memory = serial(order)
    got = json.loads(record["snapshot"])
    for table in ("response_success",):
        assert {k: v["count"] for k, v in got["learned"][table].items()} == {
            k: v["count"] for k, v in want["learned"][table].items()
        }
        for label, entry in want["learned"][table].items():
            # Rates: within the merge's stated bound (exact for steady steps).
            assert got["learned"][table][label]["success_rate"] == pytest.approx(
                entry["success_rate"], abs=0.05
            )
    assert got["learned"]["tick"] == want["learned"]["tick"]
    assert got["correction_patterns"] == want["correction_patterns"]
    assert _corrections.parse_section(record["sink_state"][_corrections.SECTION]) == want_memory
    spend = record["sink_state"]["guard"]["budget"]["user"]
    assert spend["output_tokens"] == sum(120 + i for _, i in order)
    assert spend["llm_calls"] == len(order)
    with store.session("alice", sink=merge_chain) as sink:
        assert success_count(sink.regulator) == len(order)


def test_merge_sessions_on_threads_overlap_never_wait_and_lose_nothing(backend):
    kind, where = backend
    threads_n, each = 6, 3
    stores = [make_store(kind, where, wait_secs=0.0) for _ in range(threads_n)]
    barrier = threading.Barrier(threads_n)
    errors = []

    def work(w):
        try:
            for i in range(each):
                # Every session loads before any of this round saves.
                merge_session(stores[w], w, i, pause=lambda: barrier.wait(30))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))
            barrier.abort()

    threads = [threading.Thread(target=work, args=(w,)) for w in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    expected = [f"{w}-{i}" for w in range(threads_n) for i in range(each)]
    assert_merged_equals_serial(make_store(kind, where), kind, where, expected)


def test_a_lease_session_merges_what_merge_sessions_saved_meanwhile(backend):
    kind, where = backend
    store = make_store(kind, where)
    with store.session("alice", sink=merge_chain) as sink:  # a lease session
        sink.ids.append("0-0")
        store_support.feed_session(sink, 0, 0)
        done = threading.Thread(target=merge_session, args=(make_store(kind, where), 1, 1))
        done.start()
        done.join()
    assert_merged_equals_serial(store, kind, where, ["0-0", "1-1"])


@pytest.mark.parametrize(
    "base, mine, theirs, want",
    [
        # One period: both sessions' spend adds up.
        (
            {"p": 0.0, "out": 10},
            {"p": 0.0, "out": 25},
            {"p": 0.0, "out": 18},
            {"p": 0.0, "out": 33},
        ),
        # This session started the next period: only its spend is in it.
        (
            {"p": 0.0, "out": 10},
            {"p": 3600.0, "out": 4},
            {"p": 0.0, "out": 18},
            {"p": 3600.0, "out": 4},
        ),
        # The others did: this session's spend was in the period that ended.
        (
            {"p": 0.0, "out": 10},
            {"p": 0.0, "out": 25},
            {"p": 3600.0, "out": 2},
            {"p": 3600.0, "out": 2},
        ),
        # Both did: both spends since.
        (
            {"p": 0.0, "out": 10},
            {"p": 3600.0, "out": 4},
            {"p": 3600.0, "out": 2},
            {"p": 3600.0, "out": 6},
        ),
    ],
    ids=["same period", "mine rolled over", "theirs rolled over", "both rolled over"],
)
def test_the_budgets_user_spend_merges_within_the_latest_period(base, mine, theirs, want):
    def state(s, run):
        return {
            "run": {"output_tokens": run, "llm_calls": 1},
            "user": {"output_tokens": s["out"], "llm_calls": 1, "usd": 0.5},
            "period_start": s["p"],
            "usage_missing": 0,
        }

    merged = merge_budget(state(base, 10), state(mine, 25), state(theirs, 18))
    assert merged["period_start"] == want["p"] and merged["user"]["output_tokens"] == want["out"]
    assert merged["run"]["output_tokens"] == 33  # a run's spend has no period: it adds up


@pytest.mark.parametrize("steps", [[0.15], [0.15, 0.15, 0.15], [0.25], [0.375, 0.15], [0.375] * 4])
def test_a_merged_rate_is_within_its_stated_bound_of_the_serial_one(steps):
    def run(rate, qualities):
        for a, q in zip(steps, qualities):
            rate = (1 - a) * rate + a * q
        return rate

    base, theirs_rate = 0.5, 0.8
    mine = run(base, [1.0, 0.0, 1.0, 0.2])
    serial_rate = run(theirs_rate, [1.0, 0.0, 1.0, 0.2])
    merged = merge_entry(
        {"success_rate": base, "count": 3},
        {"success_rate": mine, "count": 3 + len(steps)},
        {"success_rate": theirs_rate, "count": 9},
    )
    assert merged["count"] == 9 + len(steps)
    bound = 0.4 * abs(theirs_rate - base)
    assert abs(merged["success_rate"] - serial_rate) <= (bound if set(steps) != {0.15} else 1e-12)


# -- processes, and a worker killed mid-session --------------------------------


def merge_worker(kind, where, worker, sessions, out_path, go, hang_at):
    store = make_store(kind, where, wait_secs=0.0)
    go.wait(60)
    with open(out_path, "w") as out:
        for i in range(sessions):
            pause = None
            if i == hang_at:

                def pause():
                    with open(out_path + ".hung", "w"):
                        pass
                    time.sleep(3600)  # killed here, mid-session

            merge_session(store, worker, i, pause=pause)
            out.write(f"{worker}-{i}\n")
            out.flush()


def test_merge_sessions_of_four_processes_and_one_killed_mid_session(backend, tmp_path):
    kind, where = backend
    workers, sessions, victim = 4, 5, 2
    ctx = multiprocessing.get_context("spawn")
    go = ctx.Barrier(workers)
    outs = [str(tmp_path / f"w{w}.txt") for w in range(workers)]
    procs = [
        ctx.Process(
            target=merge_worker,
            args=(kind, where, w, sessions, outs[w], go, 3 if w == victim else -1),
        )
        for w in range(workers)
    ]
    for p in procs:
        p.start()
    deadline = time.monotonic() + 120
    while not os.path.exists(outs[victim] + ".hung"):
        assert time.monotonic() < deadline, "the victim never reached its hanging session"
        time.sleep(0.02)
    os.kill(procs[victim].pid, signal.SIGKILL)
    for w, p in enumerate(procs):
        p.join(120)
        assert p.exitcode == (-signal.SIGKILL if w == victim else 0)
    acked = [line for out in outs for line in open(out).read().split()]
    assert len(acked) == (workers - 1) * sessions + 3
    # Every acknowledged session, and nothing of the one killed mid-session.
    assert_merged_equals_serial(make_store(kind, where), kind, where, acked)


# -- asyncio ------------------------------------------------------------------


def async_client(kind, where):
    if kind == "cluster":
        from redis.asyncio.cluster import RedisCluster

        host, port = where.rsplit(":", 1)
        return RedisCluster(host=host, port=int(port))
    import redis.asyncio

    return redis.asyncio.Redis.from_url(where)


@pytest.mark.parametrize("mode", ["lease", "merge"])
@pytest.mark.parametrize("io", ["executor", "asyncio client"])
def test_two_asyncio_tasks_of_one_user_both_complete_and_never_block_the_loop(backend, mode, io):
    kind, where = backend
    if io == "asyncio client" and kind == "sqlite":
        pytest.skip("sqlite has no asyncio client: its I/O runs in the executor")
    kwargs = {"async_client": async_client(kind, where)} if io == "asyncio client" else {}
    store = make_store(kind, where, wait_secs=10.0, **kwargs)
    on_loop = []
    primitives = ("_read", "_try_grant", "_put", "_release", "_wait_turn")
    for name in primitives:
        real = getattr(store, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            on_loop.append((_name, threading.get_ident() == loop_thread))
            return _real(*args, **kwargs)

        setattr(store, name, spy)

    async def one(n):
        async with store.asession("alice", sink=merge_chain, mode=mode) as sink:
            assert sink.regulator.user_id() == "alice"  # made on the loop's thread
            sink.ids.append(f"{n}-{n * 4}")
            store_support.feed_session(sink, n, n * 4)
            await asyncio.sleep(0.05)  # both tasks are inside at once in merge mode

    async def main():
        global loop_thread
        loop_thread = threading.get_ident()
        await asyncio.gather(one(0), one(1))

    asyncio.run(main())
    if io == "executor":
        assert on_loop and not any(inside for _, inside in on_loop)  # no I/O on the loop
    else:
        assert on_loop == []  # all of it on the asyncio client
    assert_merged_equals_serial(make_store(kind, where), kind, where, ["0-0", "1-4"])


loop_thread = 0


# -- round trips and transactions ----------------------------------------------


def evalsha_calls(client):
    return client.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0)


@pytest.mark.parametrize("mode, calls", [("lease", 2), ("merge", 2)])
def test_a_redis_session_is_two_round_trips(redis_url, mode, calls):
    import redis

    admin = redis.Redis.from_url(redis_url)
    store = make_store("redis", redis_url)
    learn(store.load("bob"))  # the scripts are loaded
    with store.session("bob", mode=mode) as reg:
        learn(reg)
    before = evalsha_calls(admin)
    for _ in range(5):
        with store.session("bob", mode=mode) as reg:
            learn(reg)
    assert evalsha_calls(admin) - before == 5 * calls
    assert success_count(store.load("bob")) == 6


def test_a_redis_waiter_is_handed_the_lease_not_polling(redis_url):
    import redis

    admin = redis.Redis.from_url(redis_url)
    holder = make_store("redis", redis_url)
    waiter = make_store("redis", redis_url, wait_secs=10.0)
    entered, done = threading.Event(), threading.Event()

    def wait_then_hold():
        with waiter.session("alice"):
            entered.set()
            done.wait(10)

    with holder.session("alice") as reg:
        learn(reg)
        before = evalsha_calls(admin)
        t = threading.Thread(target=wait_then_hold)
        t.start()
        time.sleep(0.6)  # the waiter waits, blocked on its wake list
    assert entered.wait(10)
    # The waiter's grant call, its call taking the lease handed to it, and
    # the holder's save: nothing more, however long it waited.
    assert evalsha_calls(admin) - before == 3
    assert admin.get("kest:{alice}:lease").decode().split()[-1] == "2"  # the waiter's grant
    done.set()
    t.join(10)


@pytest.mark.parametrize("mode, transactions", [("lease", 2), ("merge", 1)])
def test_a_sqlite_session_is_two_short_transactions(tmp_path, mode, transactions):
    store = SqliteStore(tmp_path / "kest.db")
    with store.session("alice", mode=mode) as reg:
        learn(reg)
    began = []
    store._conn().set_trace_callback(
        lambda sql: began.append(sql) if sql.startswith("BEGIN") else None
    )
    with store.session("alice", mode=mode) as reg:
        learn(reg)
    assert len(began) == transactions
    assert store._conn().execute("PRAGMA synchronous").fetchone()[0] == 1  # NORMAL


def test_a_merge_session_gives_up_only_on_a_storm_of_saves(tmp_path, monkeypatch):
    from kestkit.store import _base

    monkeypatch.setattr(_base, "MERGE_TRIES", 2)
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path)
    other = SqliteStore(path)
    with pytest.raises(StoreError, match="saved 2 times while this save merged"):
        with store.session("alice", mode="merge") as reg:
            learn(reg)
            real = store._put

            def put(*args, **kwargs):
                with other.session("alice") as r:  # someone saves before each try
                    learn(r)
                return real(*args, **kwargs)

            store._put = put
    assert success_count(store.load("alice")) == 2  # the others' saves, untouched


def test_merge_sessions_never_take_the_lease(tmp_path):
    path = str(tmp_path / "kest.db")
    holder = SqliteStore(path, lease_secs=60.0)
    with holder.session("alice") as reg:
        learn(reg)
        with pytest.raises(LeaseTimeout):
            with SqliteStore(path, wait_secs=0.0).session("alice"):
                pass
        merge_session(SqliteStore(path, wait_secs=0.0), 1, 1)  # no wait at all
    assert success_count(holder.load("alice")) == 2


# -- records shared with the kestkit this branch started from ------------------

BASE = "f0f3e52c23c0d76a2d1c5c883996c13e19d94dce"

BASE_WORKER = """
import sys
sys.path[:0] = [sys.argv[1]]
import kestkit
assert kestkit.__file__.startswith(sys.argv[1]), kestkit.__file__
from kestkit import as_sink
from kestkit.store import SqliteStore, RedisStore
where = sys.argv[2]
store = SqliteStore(where) if not where.startswith("redis") else RedisStore(where)
for n in range(int(sys.argv[3])):
    with store.session("alice", sink=as_sink) as sink:
        sink.turn_start("Refactor the billing invoice parser")
        sink.turn_complete("Done.")
        sink.quality_feedback(0.5)
"""


@pytest.fixture(scope="module")
def base_kestkit(tmp_path_factory):
    where = tmp_path_factory.mktemp("base")
    archive = subprocess.run(["git", "-C", ROOT, "archive", BASE, "kestkit"], capture_output=True)
    if archive.returncode != 0:
        pytest.skip(f"the base kestkit is not in this clone's history ({BASE[:12]})")
    subprocess.run(["tar", "-x", "-C", str(where)], input=archive.stdout, check=True)
    return str(where)


@pytest.mark.parametrize("kind", ["sqlite", "redis"])
def test_workers_of_the_base_kestkit_keep_the_corrections_section(
    request, tmp_path, base_kestkit, kind
):
    where = str(tmp_path / "kest.db") if kind == "sqlite" else request.getfixturevalue("redis_url")
    store = make_store(kind, where)
    for n in range(2):
        correct_once(store, n)
        result = subprocess.run(
            [sys.executable, "-c", BASE_WORKER, base_kestkit, where, "2"],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
    correct_once(store, 2)  # the third, after the base workers' saves
    with store.session("alice", sink=as_sink) as sink:
        sink.turn_start(DEPLOY)
        assert sink.decide().decision.is_procedural_warning()
        assert success_count(sink.regulator) == 4  # the base workers' turns


def test_a_save_inside_a_merge_session_and_its_end_each_merge_once(backend):
    kind, where = backend
    store = make_store(kind, where)
    with store.session("alice", sink=merge_chain, mode="merge") as sink:
        sink.ids.append("0-0")
        store_support.feed_session(sink, 0, 0)
        store.save(sink)  # merged like the session's end, under no lease
        merge_session(make_store(kind, where), 1, 1)  # another session saves meanwhile
        sink.ids.append("0-1")
        store_support.feed_session(sink, 0, 1)
    record = stored_record(kind, where)
    assert sorted(record["sink_state"]["log"]["ids"]) == ["0-0", "0-1", "1-1"]
    assert success_count(store.load("alice")) == 3
    assert record["sink_state"]["guard"]["budget"]["user"]["llm_calls"] == 3
