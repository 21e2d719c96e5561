"""The embedded store: one sqlite file in WAL mode, stdlib `sqlite3` only.

Two tables: `kest_state` (a record per user, its fence and its revision)
and `kest_lease` (a lease row per user: owner, token, expiry). Every
transaction is short and holds SQL only, and a session has two: a lease
session is granted its lease and reads the record in the first, and saves
and releases in the second (a merge session reads without a transaction
and saves in one). The record a save writes is built before its
transaction begins, and nothing holds sqlite's write lock while a session
runs. Connections run with `synchronous=NORMAL`: in WAL mode a commit is
then not synced to disk until the next checkpoint, so a power cut (not a
crash of the process) may lose the last sessions saved before it, and the
file stays consistent. A worker that
finds the lease held marks itself next in line, so a worker that releases
and at once asks again cannot starve it. Lease expiry is judged by the wall
clock of the processes sharing the file, which is why the file must be
local to one machine (sqlite over a network file system is unsafe anyway).

sqlite has one write lock per file. A process stopped inside one of these
transactions (SIGSTOP, a frozen container) therefore holds up every writer
of the file, whatever the user, until it resumes or dies: each waiter gives
up after its `wait_secs` (a grant raises LeaseTimeout, a save or release
StoreUnavailable), naming the file. Readers never wait on it.

A file this process cannot write is opened read-only: `load()` works, and
everything that writes raises StoreError naming the file.
"""

from __future__ import annotations

import math
import os
import sqlite3
import threading
import time
from typing import Any, Callable, NoReturn, Optional, Tuple, Union

from .._config import RegulatorConfig
from ._base import (
    WAITER_SECS,
    BaseStore,
    Conflict,
    Lease,
    LeaseTimeout,
    Loaded,
    Outcome,
    Saved,
    StoreError,
    StoreUnavailable,
    lease_lost,
)

_TABLE_VERSION = 1

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS kest_state ("
    " user_id TEXT PRIMARY KEY NOT NULL,"
    " record TEXT NOT NULL,"
    " fence INTEGER NOT NULL,"
    " updated_at REAL NOT NULL,"
    " rev INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS kest_lease ("
    " user_id TEXT PRIMARY KEY NOT NULL,"
    " owner TEXT,"
    " token INTEGER NOT NULL,"
    " expires_at REAL NOT NULL,"
    " waiter TEXT,"
    " waiter_until REAL NOT NULL DEFAULT 0)",
)

# Fencing tokens live in 64-bit sqlite integers. Only a damaged row gets
# near the top (a grant a microsecond would take 290,000 years), and there
# the user's tokens start again from 1: the stored fence is reset in the
# same transaction, and a stale holder's save is still refused, because a
# save must match the lease row's owner as well as its token.
_TOKEN_MAX = 2**63 - 1

# A lease row's times are this store's: an expiry further ahead than any
# lease can run is damage, not a lease.
_MAX_AHEAD_SECS = 86400 * 366

# However little a caller would wait for a lease, a transaction waits this
# long for the file's write lock: other users' grants and saves hold it for
# a millisecond or so, and that is not a reason to fail.
_MIN_LOCK_WAIT_SECS = 0.5

# sqlite's primary result codes that decide how a failure is reported.
_BUSY, _LOCKED, _READONLY, _IOERR, _CORRUPT, _FULL, _CANTOPEN, _NOTADB = 5, 6, 8, 10, 11, 13, 14, 26


def _code(exc: sqlite3.Error) -> int:
    """sqlite's primary result code of `exc` (from its message before Python 3.11)."""
    code = getattr(exc, "sqlite_errorcode", None)
    if isinstance(code, int) and code:
        return code & 0xFF
    text = str(exc).lower()
    for needle, value in (
        ("locked", _LOCKED),
        ("busy", _BUSY),
        ("readonly", _READONLY),
        ("disk is full", _FULL),
        ("disk i/o", _IOERR),
        ("unable to open", _CANTOPEN),
        ("not a database", _NOTADB),
        ("malformed", _CORRUPT),
    ):
        if needle in text:
            return value
    return 0


def _cause(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if len(text) <= 200 else text[:197] + "..."


class _Damaged(Exception):
    """A column of a stored row holds what this store never writes."""


def _int(value: Any, column: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    raise _Damaged(f"its {column} is not an integer (a {type(value).__name__}: {value!r:.40})")


def _time(value: Any, column: str, now: float) -> float:
    if (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and math.isfinite(value)
        and value < now + _MAX_AHEAD_SECS
    ):
        return float(value)
    raise _Damaged(f"its {column} is not a time this store writes ({value!r:.40})")


def _name(value: Any, column: str) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    raise _Damaged(f"its {column} is not text (a {type(value).__name__})")


class SqliteStore(BaseStore):
    """Regulators, sink state and leases in one sqlite file.

    `config` is applied to every regulator loaded. A session holds its
    user's lease for at most `lease_secs` (renew with `renew()`); a second
    session on the same user waits up to `wait_secs` for it. No statement
    waits longer than `busy_timeout_secs` for the file's write lock.
    `max_labels=n` keeps only the n most-used topic labels of each stored
    snapshot (off by default). Connections are per thread and per process,
    so one store object serves a thread pool, and a forked worker opens its
    own.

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
        max_labels: Optional[int] = None,
        mode: str = "lease",
    ) -> None:
        super().__init__(
            config=config,
            lease_secs=lease_secs,
            wait_secs=wait_secs,
            max_labels=max_labels,
            digest_key=digest_key,
            mode=mode,
        )
        self._path = os.fspath(path)
        if self._path in ("", ":memory:") or self._path.startswith("file::memory:"):
            raise ValueError(
                "SqliteStore needs a file: an in-memory database is private to one connection"
            )
        if not (isinstance(busy_timeout_secs, (int, float)) and 0 < busy_timeout_secs < 86400):
            raise ValueError(
                f"busy_timeout_secs must be a positive number of seconds, got {busy_timeout_secs!r}"
            )
        self._busy = float(busy_timeout_secs)
        self._local = threading.local()
        self._read_only = False
        self._rev_column = "rev"
        self._open()

    def __repr__(self) -> str:
        return f"SqliteStore({self._path!r})"

    @property
    def read_only(self) -> bool:
        """Whether the file was opened read-only (this process cannot write it)."""
        return self._read_only

    # -- opening -----------------------------------------------------------

    def _open(self) -> None:
        conn = self._conn()
        try:
            mode = self._enable_wal(conn)
            if mode.lower() != "wal":
                raise StoreError(
                    f"kestkit.store: {self!r}: the database refused WAL mode (journal_mode={mode})"
                )
            with self._tx(conn, self._busy):
                self._check_version(conn)
                for statement in _SCHEMA:
                    conn.execute(statement)
                # Tables made by an earlier kestkit get the revision column;
                # its workers, which name their columns, leave it as it is.
                columns = {row[1] for row in conn.execute("PRAGMA table_info(kest_state)")}
                if "rev" not in columns:
                    conn.execute("ALTER TABLE kest_state ADD COLUMN rev INTEGER NOT NULL DEFAULT 0")
                conn.execute(f"PRAGMA user_version={_TABLE_VERSION}")
        except sqlite3.Error as exc:
            if _code(exc) != _READONLY:
                self._fail(exc, None, "opening the file")
            self._open_read_only()

    def _open_read_only(self) -> None:
        # sqlite opened the file read-only on its own (no write permission):
        # what is stored can still be loaded, in whatever journal mode.
        conn = self._conn()
        try:
            self._check_version(conn)
            tables = {
                row[0]
                for row in conn.execute(
                    "SELECT name FROM sqlite_master WHERE type = 'table'"
                    " AND name IN ('kest_state', 'kest_lease')"
                )
            }
        except sqlite3.Error as exc:
            if _code(exc) == _READONLY and not os.path.exists(self._path + "-shm"):
                # A WAL-mode file cannot be read without its shared-memory
                # index, and sqlite may not create one beside a file it
                # cannot write in a directory it cannot write.
                raise StoreUnavailable(
                    f"kestkit.store: {self!r}: the file cannot be read: it is read-only and "
                    f"in WAL mode, and sqlite needs {self._path + '-shm'!r} beside it, which "
                    f"is missing and cannot be created ({_cause(exc)})"
                ) from exc
            self._fail(exc, None, "reading the read-only file")
        if "kest_state" not in tables:
            raise StoreError(
                f"kestkit.store: {self!r}: the file is read-only and holds no kestkit tables"
            )
        try:
            columns = {row[1] for row in conn.execute("PRAGMA table_info(kest_state)")}
        except sqlite3.Error as exc:
            self._fail(exc, None, "reading the read-only file")
        if "rev" not in columns:
            self._rev_column = "0"
        self._read_only = True

    def _check_version(self, conn: sqlite3.Connection) -> None:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version not in (0, _TABLE_VERSION):
            raise StoreError(
                f"kestkit.store: {self!r}: the tables were made by a newer kestkit "
                f"(user_version {version}); this one knows {_TABLE_VERSION}"
            )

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
                if _code(exc) not in (_BUSY, _LOCKED) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.01)

    # -- failures ----------------------------------------------------------

    def _fail(
        self,
        exc: BaseException,
        user_id: Optional[str],
        doing: str,
        *,
        waited: Optional[float] = None,
        granting: bool = False,
        outcome: str = "",
    ) -> NoReturn:
        """Raise `exc`, a failure of sqlite, as the StoreError that says what it means.

        `doing` names the operation ("the save"), `outcome` what it leaves
        behind ("nothing was written").
        """
        where = self._where(user_id) if user_id is not None else f"kestkit.store: {self!r}"
        if isinstance(exc, sqlite3.Error) and "decode to UTF-8" in str(exc):
            assert user_id is not None
            raise self._corrupt(user_id, "a stored row holds text that is not UTF-8") from exc
        code = _code(exc) if isinstance(exc, sqlite3.Error) else 0
        cause = _cause(exc)
        then = f"; {outcome}" if outcome else ""
        if code in (_BUSY, _LOCKED):
            after = f" after {waited:.1f} s" if waited is not None else ""
            message = (
                f"{where}: {doing} gave up{after} waiting for the file's write lock, which "
                "another connection held (a process stopped inside a write transaction holds "
                f"every writer of the file until it resumes or dies; sqlite: {cause}){then}"
            )
            if granting:
                raise LeaseTimeout(message) from exc
            raise StoreUnavailable(message) from exc
        if code in (_CANTOPEN, _IOERR, _FULL):
            raise StoreUnavailable(f"{where}: {doing} failed: {cause}{then}") from exc
        if code == _READONLY:
            raise StoreError(
                f"{where}: {doing} failed: the file is read-only ({cause}){then}"
            ) from exc
        raise StoreError(f"{where}: {doing} failed: {cause}{then}") from exc

    def _refuse_if_read_only(self, user_id: str, doing: str) -> None:
        if self._read_only:
            raise StoreError(
                f"{self._where(user_id)}: {doing} needs to write the file, which this "
                "process opened read-only; load() works"
            )

    def _damaged(self, user_id: str, table: str, exc: _Damaged) -> StoreError:
        return self._corrupt(user_id, f"the {table} row is damaged: {exc}")

    # -- connections and transactions --------------------------------------

    def _conn(self) -> sqlite3.Connection:
        conn: Optional[sqlite3.Connection] = getattr(self._local, "conn", None)
        if conn is None or getattr(self._local, "pid", None) != os.getpid():
            # Autocommit mode: transactions are opened explicitly below, and
            # never left open between calls.
            try:
                conn = sqlite3.connect(self._path, timeout=self._busy, isolation_level=None)
            except sqlite3.Error as exc:
                self._fail(exc, None, "opening the file")
            self._local.conn = conn
            self._local.synchronous = False
            self._local.pid = os.getpid()
            self._local.busy_ms = int(self._busy * 1000)
        return conn

    def _drop_conn(self) -> None:
        conn: Optional[sqlite3.Connection] = getattr(self._local, "conn", None)
        self._local.conn = None
        if conn is not None:
            try:
                conn.close()
            except sqlite3.Error:
                pass

    class _Tx:
        __slots__ = ("store", "conn", "lock_wait")

        def __init__(self, store: SqliteStore, conn: sqlite3.Connection, lock_wait: float) -> None:
            self.store = store
            self.conn = conn
            self.lock_wait = lock_wait

        def __enter__(self) -> sqlite3.Connection:
            if not self.store._local.synchronous:
                # A commit in WAL mode is then durable at the next checkpoint
                # (a crash of the process loses nothing; a power cut may).
                self.conn.execute("PRAGMA synchronous=NORMAL")
                self.store._local.synchronous = True
            ms = max(1, int(min(self.lock_wait, self.store._busy) * 1000))
            if ms != getattr(self.store._local, "busy_ms", None):
                self.conn.execute(f"PRAGMA busy_timeout = {ms}")
                self.store._local.busy_ms = ms
            # IMMEDIATE takes the write lock at once, so a read-then-write
            # decision cannot be raced by another connection.
            self.conn.execute("BEGIN IMMEDIATE")
            return self.conn

        def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
            if exc_type is None:
                try:
                    self.conn.execute("COMMIT")
                    return
                except sqlite3.Error:
                    self._abandon()
                    raise
            self._abandon()

        def _abandon(self) -> None:
            try:
                if self.conn.in_transaction:
                    self.conn.execute("ROLLBACK")
            except sqlite3.Error:
                # A connection that cannot even roll back is closed, which
                # rolls back; the next call opens a fresh one.
                self.store._drop_conn()

    def _tx(self, conn: sqlite3.Connection, lock_wait: float) -> SqliteStore._Tx:
        return SqliteStore._Tx(self, conn, max(lock_wait, _MIN_LOCK_WAIT_SECS))

    def _lease_lock_wait(self, lease: Lease) -> float:
        # Waiting for the lock beyond the lease's expiry gains nothing.
        return min(self.wait_secs, lease.remaining_secs)

    # -- backend primitives ------------------------------------------------

    def _acquire(
        self, user_id: str, owner: Optional[str] = None, patience: Optional[float] = None
    ) -> Tuple[Lease, Loaded]:
        # The grant's wait for the write lock counts against wait_secs too.
        self._local.grant_deadline = time.monotonic() + (
            self.wait_secs if patience is None else patience
        )
        try:
            return super()._acquire(user_id, owner, patience)
        finally:
            self._local.grant_deadline = None

    def _select_record(self, c: sqlite3.Connection, user_id: str) -> Loaded:
        try:
            row = c.execute(
                f"SELECT record, fence, {self._rev_column} FROM kest_state WHERE user_id = ?",
                (user_id,),
            ).fetchone()
        except sqlite3.Error as exc:
            self._fail(exc, user_id, "reading the record")
        if row is None:
            return Loaded(None, None)
        if not isinstance(row[0], str):
            raise self._corrupt(user_id, "the stored record is not text")
        try:
            # The version is the fence and the revision: a lease save sets
            # the fence, every save of this kestkit raises the revision.
            return Loaded(row[0], (_int(row[1], "fence"), _int(row[2], "revision")))
        except _Damaged as exc:
            raise self._damaged(user_id, "kest_state", exc) from None

    def _read(self, user_id: str) -> Loaded:
        return self._select_record(self._conn(), user_id)

    def _try_grant(
        self, user_id: str, owner: str
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        self._refuse_if_read_only(user_id, "taking the lease")
        deadline = getattr(self._local, "grant_deadline", None)
        lock_wait = deadline - time.monotonic() if deadline is not None else self.wait_secs
        conn = self._conn()
        started = time.monotonic()
        try:
            with self._tx(conn, lock_wait) as c:
                got = self._grant(c, user_id, owner)
                if not isinstance(got, Lease):
                    return got
                return got, self._select_record(c, user_id)
        except sqlite3.Error as exc:
            self._fail(
                exc, user_id, "taking the lease", waited=time.monotonic() - started, granting=True
            )

    def _grant(
        self, c: sqlite3.Connection, user_id: str, owner: str
    ) -> Union[Lease, Tuple[str, float]]:
        now = time.time()
        row = c.execute(
            "SELECT owner, token, expires_at, waiter, waiter_until FROM kest_lease"
            " WHERE user_id = ?",
            (user_id,),
        ).fetchone()
        try:
            if row is not None:
                holder, token = _name(row[0], "owner"), _int(row[1], "token")
                expires_at = _time(row[2], "expiry", now)
                waiter = _name(row[3], "waiter")
                waiter_until = _time(row[4], "waiter expiry", now)
        except _Damaged as exc:
            raise self._damaged(user_id, "kest_lease", exc) from None
        if row is not None:
            other_waiter = waiter not in (None, owner) and waiter_until > now
            if holder is not None and expires_at > now:
                if not other_waiter:
                    c.execute(
                        "UPDATE kest_lease SET waiter = ?, waiter_until = ? WHERE user_id = ?",
                        (owner, now + WAITER_SECS, user_id),
                    )
                return holder, expires_at - now
            if other_waiter:
                return f"{waiter} (next in line)", waiter_until - now
        stored = c.execute("SELECT fence FROM kest_state WHERE user_id = ?", (user_id,)).fetchone()
        try:
            fence = _int(stored[0], "fence") if stored is not None else 0
        except _Damaged as exc:
            raise self._damaged(user_id, "kest_state", exc) from None
        token = max(token if row is not None else 0, fence) + 1
        if token > _TOKEN_MAX:
            token = 1
            c.execute("UPDATE kest_state SET fence = 0 WHERE user_id = ?", (user_id,))
        expires_at = now + self.lease_secs
        c.execute(
            "INSERT INTO kest_lease (user_id, owner, token, expires_at) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (user_id) DO UPDATE SET owner = excluded.owner,"
            " token = excluded.token, expires_at = excluded.expires_at,"
            " waiter = NULL, waiter_until = 0",
            (user_id, owner, token, expires_at),
        )
        return Lease(user_id, owner, token, expires_at)

    # A merge that keeps meeting newer records is done inside the transaction.
    _merges_under_lock = True

    def _put(
        self,
        user_id: str,
        lease: Optional[Lease],
        text: str,
        version: Any,
        *,
        release: bool,
        rebuild: Optional[Callable[[Loaded], str]] = None,
    ) -> Outcome:
        self._refuse_if_read_only(user_id, "the save")
        conn = self._conn()
        started = time.monotonic()
        lock_wait = self._lease_lock_wait(lease) if lease is not None else self.wait_secs
        try:
            with self._tx(conn, lock_wait) as c:
                fence_read = version[0] if version is not None else None
                if lease is not None:
                    self._check_lease(c, lease, fence_read)
                stored = c.execute(
                    "SELECT fence, rev FROM kest_state WHERE user_id = ?", (user_id,)
                ).fetchone()
                try:
                    now_at = (
                        (_int(stored[0], "fence"), _int(stored[1], "revision"))
                        if stored is not None
                        else None
                    )
                except _Damaged as exc:
                    raise self._damaged(user_id, "kest_state", exc) from None
                if now_at != version:
                    newer = self._select_record(c, user_id)
                    if rebuild is None:
                        return Conflict(newer)
                    # The last resort of a storm of saves on one user: the
                    # merge holds the write lock, so that it cannot lose again.
                    text = rebuild(newer)
                fence = lease.token if lease is not None else (now_at[0] if now_at else 0)
                rev = now_at[1] + 1 if now_at is not None else 1
                c.execute(
                    "INSERT INTO kest_state (user_id, record, fence, updated_at, rev)"
                    " VALUES (?, ?, ?, ?, ?)"
                    " ON CONFLICT (user_id) DO UPDATE SET record = excluded.record,"
                    " fence = excluded.fence, updated_at = excluded.updated_at,"
                    " rev = excluded.rev",
                    (user_id, text, fence, time.time(), rev),
                )
                if release and lease is not None:
                    self._free(c, lease)
        except sqlite3.Error as exc:
            self._fail(
                exc,
                user_id,
                "the save",
                waited=time.monotonic() - started,
                outcome="nothing was written",
            )
        return Saved((fence, rev))

    def _check_lease(self, c: sqlite3.Connection, lease: Lease, version: Any) -> None:
        user_id = lease.user_id
        row = c.execute(
            "SELECT owner, token, expires_at FROM kest_lease WHERE user_id = ?", (user_id,)
        ).fetchone()
        if row is None:
            raise lease_lost(self, lease, "is unknown to the store")
        now = time.time()
        try:
            holder, token = _name(row[0], "owner"), _int(row[1], "token")
            expires_at = _time(row[2], "expiry", now)
        except _Damaged as exc:
            raise self._damaged(user_id, "kest_lease", exc) from None
        if token != lease.token:
            held = f", now held by {holder}" if holder is not None else ""
            raise lease_lost(self, lease, f"expired and was granted again (lease {token}{held})")
        if holder != lease.owner:
            raise lease_lost(self, lease, "was released")
        if expires_at <= now:
            raise lease_lost(self, lease, f"expired {now - expires_at:.1f} s ago")
        stored = c.execute("SELECT fence FROM kest_state WHERE user_id = ?", (user_id,)).fetchone()
        try:
            fence = _int(stored[0], "fence") if stored is not None else None
        except _Damaged as exc:
            raise self._damaged(user_id, "kest_state", exc) from None
        if fence is not None and fence > lease.token:
            raise lease_lost(self, lease, f"is older than the last save's ({fence})")
        # A row a merge session made (fence 0) over none read is merged into,
        # not refused: only lease saves set a fence.
        if fence != version and not (version is None and fence == 0):
            raise lease_lost(
                self,
                lease,
                f"is current, but the stored record changed since this worker read it "
                f"(fence {fence}, read {version})",
            )

    def _renew(self, lease: Lease) -> bool:
        self._refuse_if_read_only(lease.user_id, "renewing the lease")
        conn = self._conn()
        started = time.monotonic()
        try:
            with self._tx(conn, self._lease_lock_wait(lease)) as c:
                cur = c.execute(
                    "UPDATE kest_lease SET expires_at = ?"
                    " WHERE user_id = ? AND owner = ? AND token = ? AND expires_at > ?",
                    (lease.expires_at, lease.user_id, lease.owner, lease.token, time.time()),
                )
                return cur.rowcount == 1
        except sqlite3.Error as exc:
            self._fail(exc, lease.user_id, "renewing the lease", waited=time.monotonic() - started)

    def _release(self, lease: Lease) -> None:
        self._refuse_if_read_only(lease.user_id, "releasing the lease")
        conn = self._conn()
        started = time.monotonic()
        # The row stays, keeping its token, so the next grant's is larger.
        try:
            with self._tx(conn, self._lease_lock_wait(lease)) as c:
                self._free(c, lease)
        except sqlite3.Error as exc:
            self._fail(
                exc,
                lease.user_id,
                f"releasing lease {lease.token}",
                waited=time.monotonic() - started,
            )

    @staticmethod
    def _free(c: sqlite3.Connection, lease: Lease) -> None:
        # The row stays, keeping its token, so the next grant's is larger.
        c.execute(
            "UPDATE kest_lease SET owner = NULL, expires_at = 0"
            " WHERE user_id = ? AND owner = ? AND token = ?",
            (lease.user_id, lease.owner, lease.token),
        )
