"""make bench-store: what the stores keep, how long sessions wait, and how many
sessions a second they serve, on this machine, in one run.

- The corrections round trip: three corrections on one topic, each in its
  own session, then a fourth session on the topic, for the store this
  branch started from (its kestkit taken from git) and for this one.
- 32 concurrent sessions of one user across 4 processes in merge mode, all
  inside at once: the longest wait to enter and to save, and whether every
  session's corrections and grades are in the stored state; then again with
  one worker process SIGKILLed while its sessions are inside.
- Two asyncio tasks of one user in one process, in both modes: both complete;
  the event loop's longest stall, from a probe task that sleeps 1 ms at a time.
- Sessions per second with 8 worker processes (a session: load, one graded
  turn, save; in lease mode with the lease around it), for the base store
  and for this one in both modes: sqlite with one user and with 1,000, and
  Redis (appendfsync always and everysec) with 1,000 users and with one.

Usage: python bench/store/run.py [--seconds S]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests", "kestkit")]

from store_support import RedisServer  # noqa: E402

BASE = "f0f3e52c23c0d76a2d1c5c883996c13e19d94dce"
DEPLOY = "Deploy the billing server to staging"


def base_kestkit(where: str) -> str:
    archive = subprocess.run(["git", "-C", ROOT, "archive", BASE, "kestkit"], capture_output=True)
    if archive.returncode != 0:
        sys.exit(f"bench-store: the base kestkit ({BASE[:12]}) is not in this clone's history")
    subprocess.run(["tar", "-x", "-C", where], input=archive.stdout, check=True)
    return where


def redis_server(directory: str, fsync: str) -> RedisServer:
    os.makedirs(directory, exist_ok=True)
    return RedisServer(directory, extra=["--appendfsync", fsync]).start()


# -- the corrections round trip -----------------------------------------------

ROUND_TRIP = """
import json, sys
sys.path.insert(0, sys.argv[1])
from kestkit import as_sink
from kestkit.store import RedisStore, SqliteStore
where = sys.argv[2]
store = RedisStore(where) if where.startswith("redis") else SqliteStore(where)
for n in range(3):
    with store.session("alice", sink=as_sink) as sink:
        sink.turn_start("Deploy the billing server to staging")
        sink.turn_complete("Deployed it.")
        sink.user_correction(f"No, run the migrations first ({n})", True)
with store.session("alice", sink=as_sink) as sink:
    sink.turn_start("Deploy the billing server to staging")
    prelude = sink.corrections_prelude()
    print(json.dumps([sink.decide().decision.kind, prelude.count("- ") if prelude else 0]))
"""


def corrections_round_trip(tmp: str, base: str, redis_url: str) -> None:
    print("Corrections round trip: 3 corrections on one topic, each in its own session")
    print(f"  {'store':<8} {'kestkit':<6} {'4th session decides':<22} prelude lines")
    for name in ("sqlite", "redis"):
        for label, path in (("base", base), ("now", ROOT)):
            if name == "sqlite":
                where = os.path.join(tmp, f"round-{label}.db")
            else:
                where = redis_url[: redis_url.rindex("/")] + ("/1" if label == "base" else "/2")
            out = subprocess.run(
                [sys.executable, "-c", ROUND_TRIP, path, where], capture_output=True, text=True
            )
            if out.returncode != 0:
                sys.exit(out.stderr)
            kind, lines = json.loads(out.stdout)
            print(f"  {name:<8} {label:<6} {kind:<22} {lines}")


# -- 32 concurrent sessions of one user in merge mode -------------------------


def merge_worker(kind, where, worker, threads, inside, release, out_path, hang) -> None:
    from store_support import feed_session

    from kestkit import SinkWrapper
    from kestkit.guard import Budget, Guarded
    from kestkit.store import RedisStore, SqliteStore

    class SessionIds(SinkWrapper):
        state_key = "session_ids"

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

    def chain(reg):
        return SessionIds(Guarded(reg, budget=Budget(per_user={"max_output_tokens": 10**9})))

    results = []
    lock = threading.Lock()
    store = SqliteStore(where) if kind == "sqlite" else RedisStore(where)
    ready = threading.Barrier(threads)

    def one(t):
        store.load("someone else")  # this thread's connection, the scripts loaded
        ready.wait(60)
        started = time.perf_counter()
        with store.session("alice", sink=chain, mode="merge") as sink:
            entered = time.perf_counter() - started
            sink.ids.append(f"{worker}-{t}")
            feed_session(sink, worker, t * 4)  # a graded turn and a correction
            with inside.get_lock():
                inside.value += 1
            if hang:
                time.sleep(3600)  # SIGKILLed here
            release.wait(60)
            closing = time.perf_counter()
        with lock:
            results.append([entered, time.perf_counter() - closing])

    workers = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    with open(out_path, "w") as f:
        json.dump(results, f)


def merge_run(kind, where, tmp, kill: bool):
    ctx = multiprocessing.get_context("spawn")
    inside = ctx.Value("i", 0)
    release = ctx.Event()
    outs = [os.path.join(tmp, f"merge-{kind}-{kill}-{w}.json") for w in range(4)]
    procs = [
        ctx.Process(
            target=merge_worker,
            args=(kind, where, w, 8, inside, release, outs[w], kill and w == 3),
        )
        for w in range(4)
    ]
    for p in procs:
        p.start()
    deadline = time.monotonic() + 120
    while inside.value < 32 and time.monotonic() < deadline:
        time.sleep(0.005)
    all_inside = inside.value
    if kill:
        os.kill(procs[3].pid, signal.SIGKILL)
    release.set()
    for p in procs:
        p.join(120)
    timings = [
        x for w, out in enumerate(outs) if not (kill and w == 3) for x in json.load(open(out))
    ]
    from kestkit.store import RedisStore, SqliteStore

    store = SqliteStore(where) if kind == "sqlite" else RedisStore(where)
    reg = store.load("alice")
    learned = json.loads(reg.export_json())
    graded = sum(e["count"] for e in learned["learned"]["response_success"].values())
    if kind == "sqlite":
        import sqlite3

        text = sqlite3.connect(where).execute("SELECT record FROM kest_state").fetchone()[0]
    else:
        import redis

        text = redis.Redis.from_url(where).hget("kest:{alice}:state", "record")
    record = json.loads(text)
    ids = record["sink_state"]["session_ids"]["ids"]
    topics = record["sink_state"]["kestkit.store.corrections"]["topics"]
    corrections = sum(len(texts) for _, texts in topics)
    spend = record["sink_state"]["guard"]["budget"]["user"]["llm_calls"]
    acknowledged = {f"{w}-{t}" for w in range(4) if not (kill and w == 3) for t in range(8)}
    return {
        "inside": all_inside,
        "enter": max(t[0] for t in timings),
        "save": max(t[1] for t in timings),
        "stored": len(ids),
        "graded": graded,
        "corrections": corrections,
        "calls": spend,
        # Every acknowledged session's learning, once; nothing of the killed ones.
        "ok": set(ids) == acknowledged
        and len(ids) == graded == corrections == spend == len(acknowledged),
    }


def merge_concurrency(tmp: str, redis_url: str) -> None:
    print("\n32 concurrent sessions of one user across 4 processes (8 threads each), merge mode")
    for kind in ("sqlite", "redis"):
        for kill in (False, True):
            if kind == "sqlite":
                where = os.path.join(tmp, f"merge-{kill}.db")
            else:
                import redis

                redis.Redis.from_url(redis_url).flushdb()
                where = redis_url
            r = merge_run(kind, where, tmp, kill)
            what = "a worker SIGKILLed mid-session" if kill else "no fault"
            print(
                f"  {kind:<7}{what:<31} {r['inside']} inside at once; longest wait to enter "
                f"{r['enter'] * 1000:.1f} ms, to save {r['save'] * 1000:.1f} ms; stored "
                f"{r['stored']} sessions, {r['graded']} graded turns, {r['corrections']} "
                f"corrections, {r['calls']} model calls in the guard's spend: "
                f"{'every acknowledged session, once' if r['ok'] else 'WRONG'}"
            )


# -- two asyncio tasks of one user --------------------------------------------


def asyncio_tasks(tmp: str, redis_url: str) -> None:
    from kest import LLMEvent
    from kestkit.store import RedisStore, SqliteStore

    print("\nTwo asyncio tasks of one user in one process (Redis on redis-py's asyncio client)")
    for kind in ("sqlite", "redis"):
        for mode in ("lease", "merge"):
            if kind == "sqlite":
                store = SqliteStore(os.path.join(tmp, f"async-{mode}.db"))
            else:
                import redis.asyncio

                store = RedisStore(
                    redis_url,
                    prefix=f"async-{mode}:",
                    async_client=redis.asyncio.Redis.from_url(redis_url),
                )
            done = []
            stalls = []

            async def task(n):
                async with store.asession("alice", mode=mode) as reg:
                    reg.on_event(LLMEvent.turn_start(DEPLOY))
                    reg.on_event(LLMEvent.turn_complete("Step by step."))
                    reg.on_event(LLMEvent.quality_feedback(0.8))
                    await asyncio.sleep(0.05)
                done.append(n)

            async def probe(stop):
                while not stop.is_set():
                    t = time.perf_counter()
                    await asyncio.sleep(0.001)
                    stalls.append(time.perf_counter() - t - 0.001)

            async def main():
                stop = asyncio.Event()
                p = asyncio.ensure_future(probe(stop))
                await asyncio.sleep(0.01)
                await asyncio.gather(task(0), task(1))
                stop.set()
                await p

            asyncio.run(main())
            print(
                f"  {kind:<7}{mode:<6} both complete: {sorted(done) == [0, 1]}, the loop's "
                f"longest stall {max(stalls) * 1000:.2f} ms"
            )


# -- sessions per second with 8 worker processes ------------------------------

WORKER = """
import json, random, sys, time
sys.path.insert(0, sys.argv[1])
from kest import LLMEvent
from kestkit.store import RedisStore, SqliteStore
where, users, mode, start, stop = sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), float(sys.argv[6])
store = RedisStore(where, wait_secs=60) if where.startswith("redis") else SqliteStore(where, wait_secs=60)
kw = {} if mode == "base" else {"mode": mode}
rng = random.Random()
def one():
    with store.session(f"user{rng.randrange(users)}", **kw) as reg:
        reg.on_event(LLMEvent.turn_start("Deploy the billing server to staging"))
        reg.on_event(LLMEvent.turn_complete("Step by step: first build it, then ship it."))
        reg.on_event(LLMEvent.quality_feedback(0.8))
one()
while time.time() < start:
    time.sleep(0.001)
n = 0
while time.time() < stop:
    one()
    n += 1
print(json.dumps(n))
"""


def throughput(kestkit_path: str, where: str, users: int, mode: str, seconds: float) -> float:
    start = time.time() + 1.5
    procs = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                WORKER,
                kestkit_path,
                where,
                str(users),
                mode,
                str(start),
                str(start + seconds),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(8)
    ]
    total = 0
    for p in procs:
        out, _ = p.communicate(timeout=seconds + 120)
        if p.returncode != 0:
            sys.exit(f"bench-store: a worker failed ({kestkit_path}, {where})")
        total += json.loads(out)
    return total / seconds


def sessions_per_second(tmp: str, base: str, seconds: float) -> None:
    print(f"\nSessions per second, 8 worker processes, {seconds:g} s each")
    print(f"  {'':<38}{'base':>9}{'lease':>9}{'merge':>9}{'lease/base':>12}{'merge/base':>12}")
    rows = []
    for users in (1, 1000):
        rows.append((f"sqlite, {users} user{'s' if users > 1 else ''}", "sqlite", None, users))
    for fsync in ("always", "everysec"):
        for users in (1000, 1):
            rows.append(
                (f"Redis ({fsync}), {users} user{'s' if users > 1 else ''}", "redis", fsync, users)
            )
    for name, kind, fsync, users in rows:
        figures = []
        for label, path, mode in (
            ("base", base, "base"),
            ("lease", ROOT, "lease"),
            ("merge", ROOT, "merge"),
        ):
            if kind == "sqlite":
                where = os.path.join(tmp, f"tp-{label}-{users}.db")
                server = None
            else:
                server = redis_server(os.path.join(tmp, f"tp-{fsync}-{label}-{users}"), fsync)
                where = server.url
            try:
                figures.append(throughput(path, where, users, mode, seconds))
            finally:
                if server is not None:
                    server.stop()
        b, lease, merge = figures
        print(
            f"  {name:<38}{b:>9.0f}{lease:>9.0f}{merge:>9.0f}{lease / b:>11.1f}x{merge / b:>11.1f}x"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-store-") as tmp:
        os.makedirs(os.path.join(tmp, "base"))
        base = base_kestkit(os.path.join(tmp, "base"))
        server = redis_server(os.path.join(tmp, "redis"), "everysec")
        try:
            corrections_round_trip(tmp, base, server.url)
            merge_concurrency(tmp, server.url)
            asyncio_tasks(tmp, server.url)
        finally:
            server.stop()
        sessions_per_second(tmp, base, args.seconds)


if __name__ == "__main__":
    main()
