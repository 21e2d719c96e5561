"""How long a save holds sqlite's write lock, which every user of the file waits on.

One user whose learned state has 20,000 topic labels (a 2.2 MiB snapshot,
about what 20,000 turns on varied topics leave), and sessions on that user:
lease, load, one graded turn, save, release. Measured in one run for the
store as it was when saves parsed and restored the stored record inside
their transaction (commit d3350e7, taken from git), for the store now, and
for the store now with `max_labels=1000`. Shown per save: the time from
the end of the transaction's BEGIN to the start of its COMMIT (what the
transaction does while it holds the lock), and the COMMIT itself (writing
and syncing the WAL, the same for all three; it also runs any automatic
checkpoint, which happens after the lock is released). And what that
means for everyone else: a second process writing the same file in a
loop, as another user's grants and saves would, and its longest wait for
the write lock while those sessions ran.

Usage: python bench/python/store_lock_hold.py
"""

from __future__ import annotations

import importlib
import io
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, ROOT)

from kest import LLMEvent, Regulator  # noqa: E402
from kestkit.store import SqliteStore  # noqa: E402

BEFORE = "d3350e7ceffb3a69e7b6ba5401b4b77c7de11103"
LABELS = 20_000
SESSIONS = 10


class TimedConnection(sqlite3.Connection):
    """Records, per write transaction: whether it saved a record, its body and its commit."""

    holds: list = []

    def execute(self, sql, *args):
        head = sql.lstrip()[:40].upper()
        if head.startswith("BEGIN"):
            result = super().execute(sql, *args)
            self._began, self._saved = time.perf_counter(), False
            return result
        if head.startswith("INSERT INTO KEST_STATE"):
            self._saved = True
        if head.startswith("COMMIT"):
            body = time.perf_counter() - self._began
            result = super().execute(sql, *args)
            commit = time.perf_counter() - self._began - body
            TimedConnection.holds.append((self._saved, body, commit))
            return result
        return super().execute(sql, *args)


_connect = sqlite3.connect


def timed_connect(*args, **kwargs):
    kwargs.setdefault("factory", TimedConnection)
    return _connect(*args, **kwargs)


def word(n: int, prefix: str) -> str:
    letters = ""
    for _ in range(4):
        letters += "abcdefghijklmnopqrstuvwxyz"[n % 26]
        n //= 26
    return prefix + letters


def many_topics() -> Regulator:
    reg = Regulator.for_user("alice")
    for n in range(LABELS):
        reg.on_event(LLMEvent.turn_start(f"Investigate {word(n, 'aa')} and {word(n, 'ab')}"))
        reg.on_event(
            LLMEvent.turn_complete("1. First check it\n2. Then fix it\n3. Finally test it")
        )
        reg.on_event(LLMEvent.quality_feedback(0.7))
    return reg


def previous_store_class(where: str):
    """SqliteStore as it was at BEFORE, imported as the package `kestkit_before`."""
    if shutil.which("git") is None:
        return None
    archive = subprocess.run(["git", "-C", ROOT, "archive", BEFORE, "kestkit"], capture_output=True)
    if archive.returncode != 0:
        return None
    with tarfile.open(fileobj=io.BytesIO(archive.stdout)) as tar:
        tar.extractall(where)
    os.rename(os.path.join(where, "kestkit"), os.path.join(where, "kestkit_before"))
    sys.path.insert(0, where)
    return importlib.import_module("kestkit_before.store").SqliteStore


# Another user's writes: short write transactions in a loop until stdin
# closes; prints its longest wait for the write lock, in seconds.
PROBE = """
import sqlite3, sys, threading, time
conn = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
conn.execute("CREATE TABLE IF NOT EXISTS bench_probe (n INTEGER)")
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("ready", flush=True)
longest = 0.0
while not done.is_set():
    start = time.perf_counter()
    conn.execute("BEGIN IMMEDIATE")
    longest = max(longest, time.perf_counter() - start)
    conn.execute("INSERT INTO bench_probe VALUES (1)")
    conn.execute("COMMIT")
    time.sleep(0.0005)
print(longest)
"""


def measure(make_store, path: str, big: Regulator):
    store = make_store(path)
    store.save(big)
    TimedConnection.holds = []
    probe = subprocess.Popen(
        [sys.executable, "-c", PROBE, path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert probe.stdout is not None and probe.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for _ in range(SESSIONS):
        with store.session("alice") as reg:
            reg.on_event(LLMEvent.turn_start("Investigate the billing server"))
            reg.on_event(LLMEvent.turn_complete("Done."))
            reg.on_event(LLMEvent.quality_feedback(0.9))
    per_session = (time.perf_counter() - start) / SESSIONS
    waited, _ = probe.communicate("")
    saves = [(body, commit) for saved, body, commit in TimedConnection.holds if saved]
    others = [body + commit for saved, body, commit in TimedConnection.holds if not saved]
    size = len(sqlite3.connect(path).execute("SELECT record FROM kest_state").fetchone()[0])
    body = statistics.median(b for b, _ in saves)
    commit = statistics.median(c for _, c in saves)
    return body, commit, max(others), per_session, size, float(waited)


def main() -> None:
    sqlite3.connect = timed_connect
    tmp = tempfile.mkdtemp()
    try:
        big = many_topics()
        print(
            f"one user, {LABELS:,} topic labels ({len(big.export_json()) / 2**20:.1f} MiB "
            f"snapshot); {SESSIONS} sessions each; write lock hold per transaction:"
        )
        rows = []
        before = previous_store_class(os.path.join(tmp, "before"))
        if before is not None:
            rows.append(("before (d3350e7)", before))
        rows.append(("now", SqliteStore))
        rows.append(("now, max_labels=1000", lambda p: SqliteStore(p, max_labels=1000)))
        results = {}
        for n, (name, make) in enumerate(rows):
            results[name] = measure(make, os.path.join(tmp, f"kest{n}.db"), big)
            body, commit, other, per_session, size, waited = results[name]
            print(
                f"  {name:22} save: {body * 1e3:6.2f} ms in the transaction, "
                f"{commit * 1e3:4.1f} ms commit; grant/release at most {other * 1e3:4.2f} ms; "
                f"another user's longest wait {waited * 1e3:5.1f} ms; "
                f"{per_session * 1e3:5.1f} ms per session; record {size / 2**10:,.0f} KiB"
            )
        if "before (d3350e7)" in results:
            old = results["before (d3350e7)"][0]
            for name in ("now", "now, max_labels=1000"):
                print(
                    f"  before / {name}: time a save spends in its transaction "
                    f"{old / results[name][0]:.0f}x; another user's longest wait "
                    f"{results['before (d3350e7)'][5] / results[name][5]:.1f}x"
                )
        else:
            print("  (the store before is not in this clone's git history: no ratio)")
    finally:
        sqlite3.connect = _connect
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
