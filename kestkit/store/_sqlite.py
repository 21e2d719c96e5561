"""The embedded store: one sqlite file in WAL mode, stdlib `sqlite3` only.

Two tables: `kest_state` (a record per user) and `kest_lease` (a lease row
per user: owner, token, expiry). Every transaction is short: a lease is
granted, checked at save and released in a transaction of its own, and
nothing holds sqlite's write lock while a session runs, so a session of
one user never makes another user wait. A worker that finds the lease held
marks itself next in line, so a worker that releases and at once asks again
cannot starve it. Lease expiry is judged by the wall
clock of the processes sharing the file, which is why the file must be
local to one machine (sqlite over a network file system is unsafe anyway).
"""

from __future__ import annotations

import os
import sqlite3
import threading
import time
from typing import Callable, Optional, Tuple, Union

from .._config import RegulatorConfig
from ._base import WAITER_SECS, BaseStore, Lease, StoreError, lease_lost

_TABLE_VERSION = 1

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS kest_state ("
    " user_id TEXT PRIMARY KEY NOT NULL,"
    " record TEXT NOT NULL,"
    " fence INTEGER NOT NULL,"
    " updated_at REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS kest_lease ("
    " user_id TEXT PRIMARY KEY NOT NULL,"
    " owner TEXT,"
    " token INTEGER NOT NULL,"
    " expires_at REAL NOT NULL,"
    " waiter TEXT,"
    " waiter_until REAL NOT NULL DEFAULT 0)",
)


class SqliteStore(BaseStore):
    """Regulators, sink state and leases in one sqlite file.

    `config` is applied to every regulator loaded. A session holds its
    user's lease for at most `lease_secs` (renew with `renew()`); a second
    session on the same user waits up to `wait_secs` for it. Connections
    are per thread and per process, so one store object serves a thread
    pool, and a forked worker opens its own.

    `digest_key` (bytes or text of at least 16 bytes, the same for every
    worker) is handed to the stateful sinks a session restores: the guard
    keys the digests it stores with it. It is never stored.
    """

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        *,
        config: Optional[RegulatorConfig] = None,
        lease_secs: float = 30.0,
        wait_secs: float = 10.0,
        digest_key: Union[str, bytes, None] = None,
        busy_timeout_secs: float = 30.0,
    ) -> None:
        super().__init__(
            config=config, lease_secs=lease_secs, wait_secs=wait_secs, digest_key=digest_key
        )
        self._path = os.fspath(path)
        if self._path in ("", ":memory:") or self._path.startswith("file::memory:"):
            raise ValueError(
                "SqliteStore needs a file: an in-memory database is private to one connection"
            )
        self._busy = float(busy_timeout_secs)
        self._local = threading.local()
        mode = self._enable_wal(self._conn())
        if str(mode).lower() != "wal":
            raise StoreError(f"{self!r}: the database refused WAL mode (journal_mode={mode})")
        with self._tx() as c:
            version = c.execute("PRAGMA user_version").fetchone()[0]
            if version not in (0, _TABLE_VERSION):
                raise StoreError(
                    f"{self!r}: the tables were made by a newer kestkit "
                    f"(user_version {version}); this one knows {_TABLE_VERSION}"
                )
            for statement in _SCHEMA:
                c.execute(statement)
            c.execute(f"PRAGMA user_version={_TABLE_VERSION}")

    def __repr__(self) -> str:
        return f"SqliteStore({self._path!r})"

    def _enable_wal(self, conn: sqlite3.Connection) -> str:
        # Switching the journal mode needs the database to itself, and SQLite
        # answers "database is locked" at once, without its busy handler,
        # while another process holds it (two workers starting together).
        # WAL mode is persistent, so only the first opener ever switches.
        deadline = time.monotonic() + self._busy
        while True:
            mode = str(conn.execute("PRAGMA journal_mode").fetchone()[0])
            if mode.lower() == "wal":
                return mode
            try:
                return str(conn.execute("PRAGMA journal_mode=WAL").fetchone()[0])
            except sqlite3.OperationalError as exc:
                if "locked" not in str(exc) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.01)

    # -- connections and transactions --------------------------------------

    def _conn(self) -> sqlite3.Connection:
        conn: Optional[sqlite3.Connection] = getattr(self._local, "conn", None)
        if conn is None or getattr(self._local, "pid", None) != os.getpid():
            # Autocommit mode: transactions are opened explicitly below, and
            # never left open between calls.
            conn = sqlite3.connect(self._path, timeout=self._busy, isolation_level=None)
            self._local.conn = conn
            self._local.pid = os.getpid()
        return conn

    class _Tx:
        __slots__ = ("conn",)

        def __init__(self, conn: sqlite3.Connection) -> None:
            self.conn = conn

        def __enter__(self) -> sqlite3.Connection:
            # IMMEDIATE takes the write lock at once, so a read-then-write
            # decision cannot be raced by another connection.
            self.conn.execute("BEGIN IMMEDIATE")
            return self.conn

        def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
            if exc_type is None:
                self.conn.execute("COMMIT")
            else:
                self.conn.execute("ROLLBACK")

    def _tx(self) -> SqliteStore._Tx:
        return SqliteStore._Tx(self._conn())

    # -- backend primitives ------------------------------------------------

    def _read(self, user_id: str) -> Optional[str]:
        row = self._conn().execute(
            "SELECT record FROM kest_state WHERE user_id = ?", (user_id,)
        ).fetchone()
        if row is None:
            return None
        if not isinstance(row[0], str):
            raise self._corrupt(user_id, "the stored record is not text")
        return row[0]

    def _try_acquire(self, user_id: str, owner: str) -> Union[Lease, Tuple[str, float]]:
        with self._tx() as c:
            now = time.time()
            row = c.execute(
                "SELECT owner, token, expires_at, waiter, waiter_until FROM kest_lease"
                " WHERE user_id = ?",
                (user_id,),
            ).fetchone()
            other_waiter = row is not None and row[3] not in (None, owner) and row[4] > now
            if row is not None and row[0] is not None and row[2] > now:
                if not other_waiter:
                    c.execute(
                        "UPDATE kest_lease SET waiter = ?, waiter_until = ? WHERE user_id = ?",
                        (owner, now + WAITER_SECS, user_id),
                    )
                return str(row[0]), float(row[2]) - now
            if other_waiter:
                assert row is not None
                return f"{row[3]} (next in line)", float(row[4]) - now
            fence = c.execute(
                "SELECT fence FROM kest_state WHERE user_id = ?", (user_id,)
            ).fetchone()
            token = max(int(row[1]) if row else 0, int(fence[0]) if fence else 0) + 1
            expires_at = now + self.lease_secs
            c.execute(
                "INSERT INTO kest_lease (user_id, owner, token, expires_at) VALUES (?, ?, ?, ?)"
                " ON CONFLICT (user_id) DO UPDATE SET owner = excluded.owner,"
                " token = excluded.token, expires_at = excluded.expires_at,"
                " waiter = NULL, waiter_until = 0",
                (user_id, owner, token, expires_at),
            )
            return Lease(user_id, owner, token, expires_at)

    def _write(self, lease: Lease, make_record: Callable[[Optional[str]], str]) -> None:
        with self._tx() as c:
            row = c.execute(
                "SELECT owner, token, expires_at FROM kest_lease WHERE user_id = ?",
                (lease.user_id,),
            ).fetchone()
            if row is None:
                raise lease_lost(self, lease, "is unknown to the store")
            if row[1] != lease.token:
                held = f", now held by {row[0]}" if row[0] is not None else ""
                raise lease_lost(self, lease, f"expired and was granted again (lease {row[1]}{held})")
            if row[0] != lease.owner:
                raise lease_lost(self, lease, "was released")
            now = time.time()
            if row[2] <= now:
                raise lease_lost(self, lease, f"expired {now - row[2]:.1f} s ago")
            stored = c.execute(
                "SELECT record, fence FROM kest_state WHERE user_id = ?", (lease.user_id,)
            ).fetchone()
            if stored is not None and stored[1] > lease.token:
                raise lease_lost(self, lease, f"is older than the last save's ({stored[1]})")
            text = make_record(stored[0] if stored is not None else None)
            c.execute(
                "INSERT INTO kest_state (user_id, record, fence, updated_at) VALUES (?, ?, ?, ?)"
                " ON CONFLICT (user_id) DO UPDATE SET record = excluded.record,"
                " fence = excluded.fence, updated_at = excluded.updated_at",
                (lease.user_id, text, lease.token, now),
            )

    def _renew(self, lease: Lease) -> bool:
        with self._tx() as c:
            cur = c.execute(
                "UPDATE kest_lease SET expires_at = ?"
                " WHERE user_id = ? AND owner = ? AND token = ? AND expires_at > ?",
                (lease.expires_at, lease.user_id, lease.owner, lease.token, time.time()),
            )
            return cur.rowcount == 1

    def _release(self, lease: Lease) -> None:
        # The row stays, keeping its token, so the next grant's is larger.
        with self._tx() as c:
            c.execute(
                "UPDATE kest_lease SET owner = NULL, expires_at = 0"
                " WHERE user_id = ? AND owner = ? AND token = ?",
                (lease.user_id, lease.owner, lease.token),
            )
