"""What both stores share: the record, leases, sessions and the sink walk.

A store keeps one record per user:

    {"kestkit_store": 1, "user_id": "...", "fence": 7,
     "snapshot": "<the regulator's export_json() text>",
     "sink_state": {"guard": {"version": 1, ...}}}

`kestkit_store` is the schema version of the whole record. The snapshot is
kept as the regulator wrote it; `sink_state` holds, by `state_key`, what the
stateful sinks of a chain exported, opaque to the store. `fence` is the
lease token the record was last saved under.

Learning is merged by serialisation: a session takes the user's lease,
loads, learns and saves, and no other worker loads that user until the
lease is released or expires. A save checks, atomically with the write,
that its lease is still the user's current one and that the stored record
is still the one the session read, so a worker whose lease ran out can
never overwrite what a later worker saved.

Everything a save needs is read, checked and encoded before the backend's
write begins: the write itself only compares and stores, so the backend's
lock (sqlite's write lock is one per file) is held for the SQL alone,
however large the record.
"""

from __future__ import annotations

import contextlib
import json
import os
import random
import socket
import threading
import time
import uuid
import warnings
from dataclasses import dataclass
from typing import (
    Any,
    Callable,
    ContextManager,
    Dict,
    Iterator,
    List,
    Optional,
    Tuple,
    TypeVar,
    Union,
    overload,
)

from kest import Regulator

from .._config import RegulatorConfig
from .._faults import KestkitWarning
from .._sink import Sink
from ..guard._signature import digest_key as _digest_key
from ._labels import check_max_labels, prune_labels

SCHEMA_VERSION = 1

# How long a waiting worker's place in line lasts without being renewed; it
# polls well within this, so only a worker that gave up or died loses it.
WAITER_SECS = 0.25

S = TypeVar("S", bound=Sink)


class StoreError(Exception):
    """A store could not do what was asked; the message names user and store."""


class LeaseTimeout(StoreError):
    """Another worker held the user's lease for longer than this one would wait."""


class LeaseLost(StoreError):
    """The lease expired or was taken over; nothing was written."""


class CorruptRecord(StoreError, ValueError):
    """A stored value is not a record this store wrote for this user."""


class StoreUnavailable(StoreError, ConnectionError):
    """The store's server or file could not be reached; the cause is chained."""


@dataclass(frozen=True)
class Lease:
    """One grant of a user's lease.

    `token` grows with every grant for the user (a fencing token): a save
    carries it, and the store refuses it once a newer grant exists.
    `expires_at` is this process's wall-clock estimate of the expiry.
    """

    user_id: str
    owner: str
    token: int
    expires_at: float

    @property
    def remaining_secs(self) -> float:
        return self.expires_at - time.time()


def show_user(user_id: str) -> str:
    """A user id for a message: quoted, escaped, and cut if very long."""
    text = repr(user_id)
    return text if len(text) <= 82 else text[:78] + "...'"


def check_user_id(user_id: object) -> str:
    if not isinstance(user_id, str):
        raise TypeError(f"user_id must be a str, got {type(user_id).__name__}")
    try:
        user_id.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"user_id {show_user(user_id)} is not valid Unicode text") from None
    return user_id


def new_owner() -> str:
    """An owner name unique to this grant, readable in error messages."""
    return f"{socket.gethostname()}/{os.getpid()}/{uuid.uuid4().hex[:12]}"


def stateful_sinks(chain: Union[Sink, Regulator]) -> Dict[str, Any]:
    """The sinks of `chain` that keep state of their own, by `state_key`."""
    found: Dict[str, Any] = {}
    node: Any = chain
    depth = 0
    while node is not None and depth < 256:
        key = getattr(node, "state_key", None)
        if key is not None:
            if not isinstance(key, str) or not key:
                raise TypeError(
                    f"{type(node).__name__}.state_key must be a non-empty str, got {key!r}"
                )
            if key in found:
                raise ValueError(f"two sinks in one chain share the state_key {key!r}")
            found[key] = node
        node = getattr(node, "inner", None)
        depth += 1
    return found


def _checked_state(key: str, sink: Any) -> Dict[str, Any]:
    state = sink.export_state()
    where = f"{type(sink).__name__}.export_state() (state_key {key!r})"
    if not isinstance(state, dict):
        raise TypeError(f"{where} must return a dict, got {type(state).__name__}")
    version = state.get("version")
    if isinstance(version, bool) or not isinstance(version, int):
        raise ValueError(f"{where} must carry an integer 'version', got {version!r}")
    try:
        json.dumps(state, allow_nan=False)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{where} is not JSON-serialisable: {exc}") from None
    return state


class Record:
    """A parsed, checked record."""

    __slots__ = ("snapshot", "sink_state", "fence")

    def __init__(self, snapshot: str, sink_state: Dict[str, Any], fence: int) -> None:
        self.snapshot = snapshot
        self.sink_state = sink_state
        self.fence = fence


def encode_record(user_id: str, fence: int, snapshot: str, sink_state: Dict[str, Any]) -> str:
    """The record's JSON text, which round-trips whatever the sinks exported.

    Non-ASCII text is written as it is, except in a record that holds a lone
    surrogate (a sink may keep text from a provider that held one): UTF-8
    cannot carry it, so that record is written with ASCII escapes, which
    read back to the same string.
    """
    record = {
        "kestkit_store": SCHEMA_VERSION,
        "user_id": user_id,
        "fence": fence,
        "snapshot": snapshot,
        "sink_state": sink_state,
    }
    text = json.dumps(record, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        text = json.dumps(record, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text


class Held:
    """A lease this thread holds, and what the next save under it builds on.

    `sink_state` and `version` are those of the record as it is stored now
    (read at the session's load, then the session's own saves): a save keeps
    the stored state of sinks it did not run, and the backend writes only if
    its stored record still has `version`.
    """

    __slots__ = ("lease", "sink_state", "version")

    def __init__(self, lease: Lease, sink_state: Dict[str, Any], version: Any) -> None:
        self.lease = lease
        self.sink_state = sink_state
        self.version = version


class BaseStore:
    """Sessions, records and leases over a backend's few primitives."""

    def __init__(
        self,
        *,
        config: Optional[RegulatorConfig],
        lease_secs: float,
        wait_secs: float,
        max_labels: Optional[int] = None,
        digest_key: Union[str, bytes, None] = None,
    ) -> None:
        if config is not None and not isinstance(config, RegulatorConfig):
            raise TypeError(f"config must be a RegulatorConfig, got {type(config).__name__}")
        if not (isinstance(lease_secs, (int, float)) and 0 < lease_secs < 86400 * 365):
            raise ValueError(f"lease_secs must be a positive number of seconds, got {lease_secs!r}")
        if not (isinstance(wait_secs, (int, float)) and 0 <= wait_secs < 86400 * 365):
            raise ValueError(
                f"wait_secs must be a non-negative number of seconds, got {wait_secs!r}"
            )
        self.config = config if config is not None else RegulatorConfig()
        self.lease_secs = float(lease_secs)
        self.wait_secs = float(wait_secs)
        self.max_labels = check_max_labels(max_labels)
        # The key the stateful sinks it restores digest with (kept in memory
        # only, never in a record or a repr); checked here, used by the sinks.
        _digest_key(digest_key)
        self._digest_key = digest_key
        # Leases this store holds, per thread: a session runs on one thread
        # (its regulator's), and save() inside it reuses its lease.
        self._held = threading.local()
        # Leases whose release failed (a full disk, a lock held too long):
        # retried before this store's next grant, and expiring meanwhile.
        self._unreleased: List[Lease] = []
        self._unreleased_lock = threading.Lock()
        self._unreleased_pid = os.getpid()

    # -- backend primitives ------------------------------------------------
    #
    # Every failure of the backend is raised as a StoreError subclass naming
    # the store and the cause, with the backend's exception as __cause__.

    def _read(self, user_id: str) -> Optional[str]:
        raise NotImplementedError

    def _read_versioned(self, lease: Lease) -> Tuple[Optional[str], Any]:
        """The stored record text and its version, read under `lease` for a save to build on.

        The version is the backend's own (None here, meaning unchecked);
        `_write` compares it with what is stored when it writes.
        """
        return self._read(lease.user_id), None

    def _try_acquire(self, user_id: str, owner: str) -> Union[Lease, Tuple[str, float]]:
        """A lease, or (current holder, seconds it still holds) when taken."""
        raise NotImplementedError

    def _write(self, lease: Lease, text: str, version: Any) -> Any:
        """Store `text` if `lease` is current and the stored record has `version`.

        Raises LeaseLost otherwise and writes nothing. Returns the version of
        the record as now stored.
        """
        raise NotImplementedError

    def _renew(self, lease: Lease) -> bool:
        raise NotImplementedError

    def _release(self, lease: Lease) -> None:
        raise NotImplementedError

    # -- messages ----------------------------------------------------------

    def _where(self, user_id: str) -> str:
        return f"kestkit.store: user {show_user(user_id)} in {self!r}"

    def _corrupt(self, user_id: str, what: str) -> CorruptRecord:
        return CorruptRecord(f"{self._where(user_id)}: {what}; the stored value was left as it is")

    # -- records -----------------------------------------------------------

    def _parse(self, user_id: str, text: Optional[str]) -> Optional[Record]:
        if text is None:
            return None
        try:
            data = json.loads(text)
        except (ValueError, RecursionError) as exc:
            raise self._corrupt(user_id, f"the stored record is not JSON ({exc})") from exc
        if not isinstance(data, dict) or "kestkit_store" not in data:
            raise self._corrupt(user_id, "the stored value is not a kestkit store record")
        version = data["kestkit_store"]
        if version != SCHEMA_VERSION or isinstance(version, bool):
            raise self._corrupt(
                user_id,
                f"the record has schema version {version!r}; this kestkit reads "
                f"version {SCHEMA_VERSION}",
            )
        if data.get("user_id") != user_id:
            raise self._corrupt(
                user_id, f"the record belongs to user {show_user(str(data.get('user_id')))}"
            )
        snapshot = data.get("snapshot")
        sink_state = data.get("sink_state", {})
        fence = data.get("fence", 0)
        if not isinstance(snapshot, str):
            raise self._corrupt(user_id, "the record holds no snapshot text")
        if not isinstance(sink_state, dict) or not all(
            isinstance(v, dict) for v in sink_state.values()
        ):
            raise self._corrupt(user_id, "the record's sink_state is not an object of objects")
        if isinstance(fence, bool) or not isinstance(fence, int):
            raise self._corrupt(user_id, "the record's fence is not an integer")
        return Record(snapshot, sink_state, fence)

    def _restore(self, user_id: str, record: Optional[Record]) -> Regulator:
        if record is None:
            regulator = Regulator.for_user(user_id)
        else:
            try:
                regulator = Regulator.from_json(record.snapshot)
            except ValueError as exc:
                raise self._corrupt(
                    user_id, f"the stored snapshot does not restore ({exc})"
                ) from exc
            if regulator.user_id() != user_id:
                raise self._corrupt(
                    user_id,
                    f"the stored snapshot belongs to user {show_user(regulator.user_id())}",
                )
        return self.config.apply(regulator)

    def _restore_sinks(self, user_id: str, chain: Sink, record: Optional[Record]) -> None:
        sinks = stateful_sinks(chain)
        if self._digest_key is not None:
            for sink in sinks.values():
                use = getattr(sink, "_use_digest_key", None)
                if use is not None:
                    use(self._digest_key)
        if record is None:
            return
        for key, sink in sinks.items():
            state = record.sink_state.get(key)
            if state is None:
                continue
            try:
                sink.restore_state(state)
            except Exception as exc:
                # Whatever a sink raises on a stored state (an overflow, a
                # missing attribute), the state is what failed.
                raise self._corrupt(
                    user_id,
                    f"the stored state of sink {key!r} does not restore "
                    f"({type(exc).__name__}: {exc})",
                ) from exc

    def _snapshot_to_store(self, regulator: Regulator) -> str:
        text = regulator.export_json()
        if self.max_labels is not None:
            text = prune_labels(text, self.max_labels)
        return text

    # -- public API --------------------------------------------------------

    def load(self, user_id: str) -> Regulator:
        """The user's regulator: restored from the stored snapshot, or fresh.

        The store's config (cost cap, implicit-correction window) is set on
        it. A stored value that is not this user's record raises
        CorruptRecord and is left in place. Takes no lease: for learning
        that must not be lost to another worker, use `session`.
        """
        user_id = check_user_id(user_id)
        return self._restore(user_id, self._parse(user_id, self._read(user_id)))

    def save(self, target: Union[Regulator, Sink]) -> None:
        """Store a regulator (or a sink chain's regulator and sink states).

        Inside a `session` of the same user on this thread, saves under the
        session's lease. Otherwise takes the user's lease for the write
        alone (waiting up to `wait_secs`), which orders it with the
        sessions but does not merge: the regulator saved replaces the stored
        one. Raises LeaseLost when the lease has expired; nothing is
        written then.
        """
        regulator, states = self._export(target)
        user_id = regulator.user_id()
        snapshot = self._snapshot_to_store(regulator)
        held = self._held_lease(user_id)
        if held is not None:
            self._save_under(held, user_id, snapshot, states)
            return
        lease = self._acquire(user_id)
        failed = True
        try:
            text, version = self._read_versioned(lease)
            previous = self._parse(user_id, text)
            if previous is not None:
                # A stored snapshot that does not restore is reported, not
                # overwritten.
                self._restore(user_id, previous)
            basis = previous.sink_state if previous is not None else {}
            self._save_under(Held(lease, basis, version), user_id, snapshot, states)
            failed = False
        finally:
            self._end_lease(lease, failed, stacklevel=3)

    @overload
    def session(self, user_id: str) -> ContextManager[Regulator]: ...

    @overload
    def session(self, user_id: str, *, sink: Callable[[Regulator], S]) -> ContextManager[S]: ...

    def session(
        self, user_id: str, *, sink: Optional[Callable[[Regulator], Any]] = None
    ) -> ContextManager[Any]:
        """Take the user's lease, load, yield, and save on a clean exit.

        Yields the regulator; with `sink=`, a function that builds the
        application's sink chain around the loaded regulator, yields that
        chain after restoring the stored state of its stateful sinks. An
        exception out of the block skips the save; the lease is released
        either way. Waits up to `wait_secs` for a lease that another worker
        holds, then raises LeaseTimeout; other users' sessions never wait on
        it. A lease that ran out before the save raises LeaseLost and leaves
        the stored state as the last valid save wrote it.
        """
        return self._session(check_user_id(user_id), sink)

    def current_lease(self, user_id: str) -> Optional[Lease]:
        """The lease this thread's session holds for `user_id`, if any."""
        held = self._held_lease(check_user_id(user_id))
        return held.lease if held is not None else None

    def renew(self, user_id: str) -> Lease:
        """Extend this thread's session lease by `lease_secs` from now.

        For sessions that may outlast `lease_secs`. Raises LeaseLost when
        the lease has already expired or been taken over.
        """
        user_id = check_user_id(user_id)
        held = self._held_lease(user_id)
        if held is None:
            raise StoreError(f"{self._where(user_id)}: this thread holds no session lease")
        lease = held.lease
        fresh = Lease(lease.user_id, lease.owner, lease.token, time.time() + self.lease_secs)
        if not self._renew(fresh):
            raise LeaseLost(
                f"{self._where(user_id)}: lease {lease.token} expired or was taken over; "
                "it cannot be renewed"
            )
        held.lease = fresh
        return fresh

    # -- the parts ---------------------------------------------------------

    def _leases(self) -> Dict[str, Held]:
        leases: Optional[Dict[str, Held]] = getattr(self._held, "leases", None)
        if leases is None:
            leases = {}
            self._held.leases = leases
        return leases

    def _held_lease(self, user_id: str) -> Optional[Held]:
        return self._leases().get(user_id)

    def _export(self, target: Union[Regulator, Sink]) -> Tuple[Regulator, Dict[str, Any]]:
        if isinstance(target, Regulator):
            return target, {}
        if not isinstance(target, Sink):
            raise TypeError(
                f"expected a kest.Regulator or a kestkit sink, got {type(target).__name__}"
            )
        # Events queued from other threads belong in the saved state.
        target.apply_pending()
        states = {key: _checked_state(key, s) for key, s in stateful_sinks(target).items()}
        return target.regulator, states

    def _acquire(self, user_id: str) -> Lease:
        if user_id in self._leases():
            raise StoreError(
                f"{self._where(user_id)}: this thread already holds the user's lease; "
                "sessions of one user do not nest"
            )
        self._retry_releases()
        owner = new_owner()
        deadline = time.monotonic() + self.wait_secs
        delay = 0.002
        while True:
            got = self._try_acquire(user_id, owner)
            if isinstance(got, Lease):
                return got
            holder, holds_for = got
            now = time.monotonic()
            if now >= deadline:
                raise LeaseTimeout(
                    f"{self._where(user_id)}: the lease is held by {holder} for another "
                    f"{max(holds_for, 0.0):.1f} s; gave up after waiting {self.wait_secs:g} s"
                )
            # Jittered backoff, so waiting workers do not poll in step.
            time.sleep(min(delay * (0.5 + random.random()), deadline - now))
            delay = min(delay * 2, WAITER_SECS / 5)

    def _save_under(self, held: Held, user_id: str, snapshot: str, states: Dict[str, Any]) -> None:
        # State of sinks this worker did not run is kept as it was.
        merged = dict(held.sink_state)
        merged.update(states)
        text = encode_record(user_id, held.lease.token, snapshot, merged)
        held.version = self._write(held.lease, text, held.version)
        held.sink_state = merged

    def _end_lease(self, lease: Lease, failed: bool, *, stacklevel: int) -> None:
        """Release `lease`; a release that fails is retried later, never raised.

        The session's outcome is its save: a clean session that could not
        release its lease is saved all the same, and says so in a warning;
        until a retry succeeds, the lease expires at its expiry.
        """
        try:
            self._release(lease)
        except StoreError as exc:
            with self._unreleased_lock:
                self._unreleased.append(lease)
            if not failed:
                warnings.warn(
                    f"{exc}; the session was saved, and its lease {lease.token} expires in "
                    f"{max(lease.remaining_secs, 0.0):.1f} s unless this store's next "
                    "session releases it first",
                    KestkitWarning,
                    stacklevel=stacklevel,
                )

    def _retry_releases(self) -> None:
        with self._unreleased_lock:
            if self._unreleased_pid != os.getpid():
                # A forked worker: its parent's leases are the parent's.
                self._unreleased, self._unreleased_pid = [], os.getpid()
            pending, self._unreleased = self._unreleased, []
        keep = []
        for lease in pending:
            if lease.remaining_secs <= 0:
                continue
            try:
                self._release(lease)
            except StoreError:
                keep.append(lease)
        if keep:
            with self._unreleased_lock:
                self._unreleased.extend(keep)

    @contextlib.contextmanager
    def _session(self, user_id: str, sink: Optional[Callable[[Regulator], Any]]) -> Iterator[Any]:
        lease = self._acquire(user_id)
        leases = self._leases()
        held = Held(lease, {}, None)
        leases[user_id] = held
        failed = True
        try:
            text, held.version = self._read_versioned(lease)
            record = self._parse(user_id, text)
            if record is not None:
                held.sink_state = record.sink_state
            regulator = self._restore(user_id, record)
            target: Any = regulator
            if sink is not None:
                target = sink(regulator)
                if not isinstance(target, Sink) or target.regulator is not regulator:
                    raise TypeError(
                        "sink= must return a kestkit sink around the regulator it is given"
                    )
                self._restore_sinks(user_id, target, record)
            yield target
            regulator_out, states = self._export(target)
            self._save_under(held, user_id, self._snapshot_to_store(regulator_out), states)
            failed = False
        finally:
            leases.pop(user_id, None)
            self._end_lease(held.lease, failed, stacklevel=4)


def lease_lost(store: BaseStore, lease: Lease, why: str) -> LeaseLost:
    return LeaseLost(
        f"{store._where(lease.user_id)}: lease {lease.token} {why}; the save was refused "
        "and the stored state is unchanged"
    )


__all__: List[str] = [
    "CorruptRecord",
    "Lease",
    "LeaseLost",
    "LeaseTimeout",
    "StoreError",
    "StoreUnavailable",
]
