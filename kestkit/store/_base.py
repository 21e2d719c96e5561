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
that its lease is still the user's current one, so a worker whose lease
ran out can never overwrite what a later worker saved.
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
from .._sink import Sink
from ..guard._signature import digest_key as _digest_key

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


class BaseStore:
    """Sessions, records and leases over a backend's few primitives."""

    def __init__(
        self,
        *,
        config: Optional[RegulatorConfig],
        lease_secs: float,
        wait_secs: float,
        digest_key: Union[str, bytes, None] = None,
    ) -> None:
        if config is not None and not isinstance(config, RegulatorConfig):
            raise TypeError(f"config must be a RegulatorConfig, got {type(config).__name__}")
        if not (isinstance(lease_secs, (int, float)) and 0 < lease_secs < 86400 * 365):
            raise ValueError(f"lease_secs must be a positive number of seconds, got {lease_secs!r}")
        if not (isinstance(wait_secs, (int, float)) and 0 <= wait_secs < 86400 * 365):
            raise ValueError(f"wait_secs must be a non-negative number of seconds, got {wait_secs!r}")
        self.config = config if config is not None else RegulatorConfig()
        self.lease_secs = float(lease_secs)
        self.wait_secs = float(wait_secs)
        # The key the stateful sinks it restores digest with (kept in memory
        # only, never in a record or a repr); checked here, used by the sinks.
        _digest_key(digest_key)
        self._digest_key = digest_key
        # Leases this store holds, per thread: a session runs on one thread
        # (its regulator's), and save() inside it reuses its lease.
        self._held = threading.local()

    # -- backend primitives ------------------------------------------------

    def _read(self, user_id: str) -> Optional[str]:
        raise NotImplementedError

    def _try_acquire(self, user_id: str, owner: str) -> Union[Lease, Tuple[str, float]]:
        """A lease, or (current holder, seconds it still holds) when taken."""
        raise NotImplementedError

    def _write(
        self, lease: Lease, make_record: Callable[[Optional[str]], str]
    ) -> None:
        """Write `make_record(stored text)` if `lease` is current, else LeaseLost."""
        raise NotImplementedError

    def _renew(self, lease: Lease) -> bool:
        raise NotImplementedError

    def _release(self, lease: Lease) -> None:
        raise NotImplementedError

    # -- messages ----------------------------------------------------------

    def _where(self, user_id: str) -> str:
        return f"kestkit.store: user {show_user(user_id)} in {self!r}"

    def _corrupt(self, user_id: str, what: str) -> CorruptRecord:
        return CorruptRecord(
            f"{self._where(user_id)}: {what}; the stored value was left as it is"
        )

    # -- records -----------------------------------------------------------

    def _parse(self, user_id: str, text: Optional[str]) -> Optional[Record]:
        if text is None:
            return None
        try:
            data = json.loads(text)
        except (ValueError, RecursionError) as exc:
            raise self._corrupt(user_id, f"the stored record is not JSON ({exc})") from None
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
                raise self._corrupt(user_id, f"the stored snapshot does not restore ({exc})") from None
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
            except (ValueError, TypeError, KeyError) as exc:
                raise self._corrupt(
                    user_id, f"the stored state of sink {key!r} does not restore ({exc})"
                ) from exc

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
        lease = self._held_lease(user_id)
        if lease is not None:
            self._save_under(lease, regulator.user_id(), regulator.export_json(), states)
            return
        lease = self._acquire(user_id)
        try:
            self._save_under(lease, user_id, regulator.export_json(), states)
        finally:
            self._release(lease)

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
        return self._held_lease(check_user_id(user_id))

    def renew(self, user_id: str) -> Lease:
        """Extend this thread's session lease by `lease_secs` from now.

        For sessions that may outlast `lease_secs`. Raises LeaseLost when
        the lease has already expired or been taken over.
        """
        user_id = check_user_id(user_id)
        lease = self._held_lease(user_id)
        if lease is None:
            raise StoreError(f"{self._where(user_id)}: this thread holds no session lease")
        fresh = Lease(lease.user_id, lease.owner, lease.token, time.time() + self.lease_secs)
        if not self._renew(fresh):
            raise LeaseLost(
                f"{self._where(user_id)}: lease {lease.token} expired or was taken over; "
                "it cannot be renewed"
            )
        self._leases()[user_id] = fresh
        return fresh

    # -- the parts ---------------------------------------------------------

    def _leases(self) -> Dict[str, Lease]:
        leases: Optional[Dict[str, Lease]] = getattr(self._held, "leases", None)
        if leases is None:
            leases = {}
            self._held.leases = leases
        return leases

    def _held_lease(self, user_id: str) -> Optional[Lease]:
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

    def _save_under(
        self, lease: Lease, user_id: str, snapshot: str, states: Dict[str, Any]
    ) -> None:
        def make_record(stored: Optional[str]) -> str:
            previous = self._parse(user_id, stored)
            if previous is not None:
                # A stored snapshot that does not restore is reported, not
                # overwritten.
                self._restore(user_id, previous)
            # State of sinks this worker did not run is kept as it was.
            merged = dict(previous.sink_state) if previous is not None else {}
            merged.update(states)
            return json.dumps(
                {
                    "kestkit_store": SCHEMA_VERSION,
                    "user_id": user_id,
                    "fence": lease.token,
                    "snapshot": snapshot,
                    "sink_state": merged,
                },
                ensure_ascii=False,
                allow_nan=False,
                separators=(",", ":"),
            )

        self._write(lease, make_record)

    @contextlib.contextmanager
    def _session(
        self, user_id: str, sink: Optional[Callable[[Regulator], Any]]
    ) -> Iterator[Any]:
        lease = self._acquire(user_id)
        leases = self._leases()
        leases[user_id] = lease
        try:
            record = self._parse(user_id, self._read(user_id))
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
            self._save_under(leases.get(user_id, lease), user_id, regulator_out.export_json(), states)
        finally:
            held = leases.pop(user_id, lease)
            self._release(held)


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
]
