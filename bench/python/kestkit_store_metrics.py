"""What a store session, a publisher and a recorder cost, measured in one run.

- A store session (lease, load, one graded turn, save, release) on one
  sqlite file, and on a redis-server on a free loopback port when the
  binary and the client are installed; also two threads on two users, to
  show that they do not wait on each other.
- The cost of a tool event through a `Publisher` and through a `Recorder`,
  as ratios to the plain sink, timed in the same run.

Usage: python bench/python/kestkit_store_metrics.py
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "kestkit"))

from kest import Regulator  # noqa: E402
from kestkit import RegulatorSink  # noqa: E402
from kestkit.metrics import Publisher  # noqa: E402
from kestkit.replay import Recorder  # noqa: E402
from kestkit.store import SqliteStore  # noqa: E402


def session(store, user):
    with store.session(user) as reg:
        sink = RegulatorSink(reg)
        sink.turn_start("Deploy the billing server to staging")
        sink.turn_complete("Deployed.")
        sink.quality_feedback(0.8)


def per_session(store, n, users=("alice",)):
    def run(user):
        for _ in range(n):
            session(store, user)

    threads = [threading.Thread(target=run, args=(u,)) for u in users]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (time.perf_counter() - start) / (n * len(users))


def store_bench(name, make):
    store = make()
    session(store, "warm")
    one = per_session(store, 200)
    two = per_session(store, 200, users=("bob", "carol"))
    print(
        f"{name:7} session: {one * 1e3:6.2f} ms one user; "
        f"{two * 1e3:6.2f} ms per session with two users on two threads"
    )


def per_event(sink, n):
    start = time.perf_counter()
    for _ in range(n // 1000):
        sink.turn_start("Deploy the billing server")
        for _ in range(1000):
            sink.tool_call("search", None)
    return (time.perf_counter() - start) / n


def main():
    tmp = tempfile.mkdtemp()
    try:
        store_bench("sqlite", lambda: SqliteStore(os.path.join(tmp, "kest.db")))
        if shutil.which("redis-server"):
            try:
                import redis  # noqa: F401
                from store_support import RedisServer

                server = RedisServer(tmp).start()
                try:
                    from kestkit.store import RedisStore

                    store_bench("redis", lambda: RedisStore(server.url))
                finally:
                    server.stop()
            except ImportError:
                print("redis   (no redis client installed; skipped)")

        n = 200_000
        plain = per_event(RegulatorSink(Regulator.for_user("a")), n)
        published = per_event(Publisher(Regulator.for_user("b")), n)
        recorded = per_event(Recorder(Regulator.for_user("c"), os.path.join(tmp, "log.jsonl")), n)
        print(
            f"tool event: plain sink {plain * 1e9:6.0f} ns; Publisher {published * 1e9:6.0f} ns "
            f"(x{published / plain:.2f}); Recorder {recorded * 1e9:6.0f} ns (x{recorded / plain:.2f})"
        )
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
