"""What both stores share: the record, leases, sessions and the sink walk.

A store keeps one record per user:

    {"kestkit_store": 1, "user_id": "...", "fence": 7,
     "snapshot": "<the regulator's export_json() text>",
     "sink_state": {"guard": {"version": 1, ...},
                    "kestkit.store.corrections": {"version": 1, "topics": [...]}}}

`kestkit_store` is the schema version of the whole record. The snapshot is
kept as the regulator wrote it; `sink_state` holds, by `state_key`, what the
stateful sinks of a chain exported, opaque to the store, and the store's
own sections under keys that start with "kestkit.store." (the correction
memory, `_corrections`). `fence` is the lease token the record was last
saved under. Beside the record, each backend keeps a revision that every
save of this version raises: the version a save compares.

Two session modes:

- "lease" (the default) serialises: a session takes the user's lease,
  loads, learns and saves, and no other lease session loads that user
  until the lease is released or expires. A save checks, atomically with
  the write, that its lease is still the user's current one and that the
  stored record is still the one the session read.
- "merge" never waits: a session loads the record and its revision, learns,
  and saves with a compare-and-set on the revision; when another session
  saved in between, its learning is merged into the newer record (three
  ways, against what it loaded: `_merge`, the sinks' `merge_state`) and the
  save tried again. A lease session whose record a merge session changed
  merges the same way.

Everything a save needs is read, checked and encoded before the backend's
write begins: the write itself only compares and stores, so the backend's
lock (sqlite's write lock is one per file) is held for the SQL alone,
however large the record.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import functools
import inspect
import json
import os
import random
import socket
import threading
import time
import types
import uuid
import warnings
import weakref
from dataclasses import dataclass
from typing import (
    Any,
    AsyncContextManager,
    AsyncIterator,
    Callable,
    ContextManager,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Tuple,
    TypeVar,
    Union,
    overload,
)

from kest import Regulator

from .._config import RegulatorConfig
from .._faults import KestkitWarning
from .._sink import RegulatorSink, Sink
from ..guard._signature import digest_key as _digest_key
from . import _corrections
from ._labels import check_max_labels, prune_labels
from ._merge import merge_learned

SCHEMA_VERSION = 1

# Keys of `sink_state` that the store's own sections use; no sink may take one.
RESERVED_PREFIX = "kestkit.store."

# How long a waiting worker's place in line lasts without being renewed; it
# polls well within this, so only a worker that gave up or died loses it.
WAITER_SECS = 0.25

S = TypeVar("S", bound=Sink)
T = TypeVar("T")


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


class Loaded:
    """A stored record's text as read on the backend's primary, and its version.

    `version` is the backend's own (None for no record); a save compares
    it with what is stored when it writes.
    """

    __slots__ = ("text", "version")

    def __init__(self, text: Optional[str], version: Any) -> None:
        self.text = text
        self.version = version


class Saved:
    """A write that took: the version the record has now."""

    __slots__ = ("version",)

    def __init__(self, version: Any) -> None:
        self.version = version


class Conflict:
    """A write refused because sessions saved since the read: what is stored now."""

    __slots__ = ("newer",)

    def __init__(self, newer: Loaded) -> None:
        self.newer = newer


class Busy:
    """A merge save refused while another merge holds the user's save turn."""

    __slots__ = ()


Outcome = Union[Saved, Conflict, Busy]

# The owners of save turns: leases that merge saves wait for. A turn lasts a
# merge and a write, so a merge save waits this long for one whatever its
# store's wait_secs (which is about waiting for lease sessions).
TURN_PREFIX = "merge/"
TURN_WAIT_SECS = 10.0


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


MODES = ("lease", "merge")

# How often a merge save builds on a newer record before it gives up: each
# try follows a save of another session, so only a storm of saves of one
# user gets there.
MERGE_TRIES = 100

# sqlite: after this many tries a merge is built inside the write transaction.
LOCKED_MERGE_AFTER = 3

# The sessions in progress, per thread and per asyncio task: a mapping
# replaced (never changed in place) on every change, so that a task started
# inside a session does not share its parent's.
_HELD: "contextvars.ContextVar[Mapping[Tuple[int, str], Held]]" = contextvars.ContextVar(
    "kestkit_store_held", default=types.MappingProxyType({})
)


def check_mode(mode: object) -> str:
    if mode not in MODES:
        raise ValueError(f"mode must be 'lease' or 'merge', got {mode!r}")
    return str(mode)


class Held:
    """A session in progress on this thread (or asyncio task), and what its saves build on.

    `lease` is None in merge mode. `base` is the record as this session
    last read or wrote it (what a merge compares with), `version` its
    version: the next save writes only over that version.
    """

    __slots__ = ("lease", "mode", "version", "base", "memory", "states", "tap", "hooks")

    def __init__(self, lease: Optional[Lease], mode: str) -> None:
        self.lease = lease
        self.mode = mode
        self.version: Any = None
        self.base: Optional[Record] = None
        self.memory: _corrections.Memory = {}
        self.states: Dict[str, Any] = {}  # the sinks' states as loaded or last saved
        self.tap: Optional[_corrections.CorrectionTap] = None
        # The stateful sinks' merge hooks, held weakly: what runs in an
        # executor must not keep the regulator's chain alive there.
        self.hooks: Dict[str, Any] = {}

    def detached(self) -> "Held":
        """A copy for work off the regulator's thread: nothing in it reaches the regulator."""
        copy = Held(self.lease, self.mode)
        copy.version, copy.base, copy.memory = self.version, self.base, self.memory
        copy.hooks = self.hooks
        return copy

    def take(self, other: "Held") -> None:
        self.lease, self.version, self.base, self.memory = (
            other.lease,
            other.version,
            other.base,
            other.memory,
        )


class _Pending:
    """What one save writes, and how to build it again over a newer record."""

    __slots__ = (
        "user_id",
        "snapshot",
        "states",
        "events",
        "text",
        "memory",
        "sink_state",
        "fence",
        "docs",
    )

    def __init__(
        self, user_id: str, snapshot: str, states: Dict[str, Any], events: List[Any]
    ) -> None:
        self.user_id = user_id
        self.snapshot = snapshot  # the regulator's export, unpruned
        self.states = states
        self.events = events  # this save's new corrections, (label, text)
        self.text = ""
        self.memory: _corrections.Memory = {}
        self.sink_state: Dict[str, Any] = {}
        self.fence = 0
        self.docs: Optional[Tuple[Dict[str, Any], Dict[str, Any]]] = None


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
        mode: str = "lease",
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
        self.mode = check_mode(mode)
        # The key the stateful sinks it restores digest with (kept in memory
        # only, never in a record or a repr); checked here, used by the sinks.
        _digest_key(digest_key)
        self._digest_key = digest_key
        # Leases whose release failed (a full disk, a lock held too long):
        # retried before this store's next grant, and expiring meanwhile.
        self._unreleased: List[Lease] = []
        self._unreleased_lock = threading.Lock()
        self._unreleased_pid = os.getpid()

    # -- backend primitives ------------------------------------------------
    #
    # Every failure of the backend is raised as a StoreError subclass naming
    # the store and the cause, with the backend's exception as __cause__.

    def _read(self, user_id: str) -> Loaded:
        """The stored record and its version, read where saves are compared."""
        raise NotImplementedError

    def _try_grant(
        self, user_id: str, owner: str
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        """A lease with the stored record, or (current holder, seconds it still holds)."""
        raise NotImplementedError

    # Whether `_put` takes `rebuild` (a backend whose write can hold a lock
    # while the merge is built, so that a storm of saves cannot starve it).
    _merges_under_lock = False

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
        """Store `text` if the stored record has `version` (and `lease` is current).

        With a lease, raises LeaseLost, writing nothing, when the lease is not
        current or a lease session wrote the record since (its fence moved);
        `release` frees the lease in the same write. Returns Conflict with
        what is stored when merge-mode saves changed the record since, or,
        given `rebuild`, writes what it builds over that record instead.
        """
        raise NotImplementedError

    def _renew(self, lease: Lease) -> bool:
        raise NotImplementedError

    def _release(self, lease: Lease) -> None:
        raise NotImplementedError

    def _wait_turn(self, user_id: str, owner: str, secs: float, attempt: int) -> None:
        """Wait up to `secs` for the user's lease to be handed on or freed.

        This default polls: a jittered pause that doubles with each
        `attempt`, so that waiting workers do not poll in step.
        """
        delay = min(0.002 * 2 ** min(attempt, 10), WAITER_SECS / 5)
        time.sleep(min(delay * (0.5 + random.random()), secs))

    def _gave_up(self, user_id: str, owner: str) -> None:
        """A waiter stops waiting (the backend may forget its place in line)."""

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

    def _memory(self, user_id: str, record: Optional[Record]) -> _corrections.Memory:
        """The user's correction memory: the stored section, and what the snapshot adds."""
        if record is None:
            return {}
        state = record.sink_state.get(_corrections.SECTION)
        memory: _corrections.Memory = {}
        if state is not None:
            try:
                memory = _corrections.parse_section(state)
            except ValueError as exc:
                raise self._corrupt(
                    user_id, f"the stored corrections do not restore ({exc})"
                ) from None
        patterns = _corrections.snapshot_patterns(record.snapshot)
        if patterns:
            memory = _corrections.apply(memory, _corrections.unseen(memory, patterns))
        return memory

    def _restore(
        self, user_id: str, record: Optional[Record], memory: Optional[_corrections.Memory] = None
    ) -> Regulator:
        return self._regulator_from(user_id, self._restorable(user_id, record, memory))

    def _restorable(
        self, user_id: str, record: Optional[Record], memory: Optional[_corrections.Memory]
    ) -> Optional[str]:
        """The snapshot text to restore `record` from, its whole correction memory in it."""
        if record is None:
            return None
        snapshot = record.snapshot
        if memory is None:
            memory = self._memory(user_id, record)
        try:
            if memory and _corrections.needs_extending(
                memory, _corrections.snapshot_patterns(snapshot)
            ):
                snapshot = _corrections.extended(snapshot, user_id, memory)
        except (ValueError, RecursionError) as exc:
            raise self._corrupt(user_id, f"the stored snapshot does not restore ({exc})") from exc
        return snapshot

    def _regulator_from(self, user_id: str, snapshot: Optional[str]) -> Regulator:
        if snapshot is None:
            regulator = Regulator.for_user(user_id)
        else:
            try:
                regulator = Regulator.from_json(snapshot)
            except (ValueError, RecursionError) as exc:
                raise self._corrupt(
                    user_id, f"the stored snapshot does not restore ({exc})"
                ) from exc
            if regulator.user_id() != user_id:
                raise self._corrupt(
                    user_id,
                    f"the stored snapshot belongs to user {show_user(regulator.user_id())}",
                )
        return self.config.apply(regulator)

    def _restore_sinks(self, user_id: str, chain: Sink, record: Optional[Record]) -> Dict[str, Any]:
        sinks = _chain_sinks(chain)
        if self._digest_key is not None:
            for sink in sinks.values():
                use = getattr(sink, "_use_digest_key", None)
                if use is not None:
                    use(self._digest_key)
        if record is None:
            return sinks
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
        return sinks

    def _snapshot_to_store(self, snapshot: str) -> str:
        if self.max_labels is not None:
            snapshot = prune_labels(snapshot, self.max_labels)
        return snapshot

    # -- building what a save writes ----------------------------------------

    def _pending(self, held: Held, user_id: str, target: Union[Regulator, Sink]) -> _Pending:
        regulator, states = self._export(target)
        events = held.tap.events() if held.tap is not None else []
        return self._pending_from(held, user_id, regulator.export_json(), states, events)

    def _pending_from(
        self,
        held: Held,
        user_id: str,
        snapshot: str,
        states: Dict[str, Any],
        events: List[Any],
    ) -> _Pending:
        """What a save writes, from the session's export (off the regulator's thread too)."""
        events = list(events)
        patterns = _corrections.snapshot_patterns(snapshot)
        if patterns:
            # Corrections the chain did not show (fed to the bare regulator),
            # on topics the snapshot lists.
            events += _corrections.unseen(_corrections.apply(held.memory, events), patterns)
        pending = _Pending(user_id, snapshot, states, events)
        self._build(held, pending, None)
        return pending

    def _build(self, held: Held, pending: _Pending, newer: Optional[Loaded]) -> None:
        """Encode `pending` over what `held` read, or, given `newer`, merged into it."""
        user_id = pending.user_id
        if newer is None:
            sink_state = dict(held.base.sink_state) if held.base is not None else {}
            sink_state.update(pending.states)
            memory = _corrections.apply(held.memory, pending.events)
            snapshot = self._snapshot_to_store(pending.snapshot)
            fence = held.lease.token if held.lease is not None else self._fence_of(held.base)
        else:
            theirs = self._parse(user_id, newer.text)
            memory = _corrections.apply(self._memory(user_id, theirs), pending.events)
            snapshot = self._merged_snapshot(held, pending, theirs, memory)
            sink_state = dict(theirs.sink_state) if theirs is not None else {}
            base_states = held.base.sink_state if held.base is not None else {}
            for key, mine in pending.states.items():
                sink_state[key] = self._merged_state(
                    key, held.hooks.get(key), base_states.get(key), mine, sink_state.get(key)
                )
            fence = held.lease.token if held.lease is not None else self._fence_of(theirs)
        if memory:
            sink_state[_corrections.SECTION] = _corrections.section(memory)
        else:
            sink_state.pop(_corrections.SECTION, None)
        pending.memory = memory
        pending.sink_state = sink_state
        pending.fence = fence
        pending.text = encode_record(user_id, fence, snapshot, sink_state)

    @staticmethod
    def _fence_of(record: Optional[Record]) -> int:
        return record.fence if record is not None else 0

    def _merged_snapshot(
        self, held: Held, pending: _Pending, theirs: Optional[Record], memory: _corrections.Memory
    ) -> str:
        if theirs is None:
            return self._snapshot_to_store(pending.snapshot)
        if pending.docs is None:  # parsed once, however many tries
            base_doc = json.loads(held.base.snapshot) if held.base is not None else {}
            pending.docs = (base_doc, json.loads(pending.snapshot))
        base, mine = pending.docs
        try:
            doc = json.loads(theirs.snapshot)
        except (ValueError, RecursionError) as exc:
            raise self._corrupt(
                pending.user_id, f"the stored snapshot is not JSON ({exc})"
            ) from exc
        if not isinstance(doc, dict) or doc.get("user_id") != pending.user_id:
            raise self._corrupt(pending.user_id, "the stored snapshot is not this user's")
        doc["learned"] = merge_learned(
            base.get("learned"), mine.get("learned", {}), doc.get("learned")
        )
        patterns = doc.get("correction_patterns")
        touched = list(dict.fromkeys(label for label, _ in pending.events))
        doc["correction_patterns"] = _corrections.stored_patterns(
            pending.user_id, patterns if isinstance(patterns, dict) else {}, memory, touched
        )
        text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
        return self._snapshot_to_store(text)

    def _merged_state(
        self,
        key: str,
        hook: Any,
        base: Optional[Dict[str, Any]],
        mine: Dict[str, Any],
        theirs: Optional[Dict[str, Any]],
    ) -> Dict[str, Any]:
        """A sink's state over a newer record: its `merge_state`, else the documented rule."""
        if mine == base:
            return theirs if theirs is not None else mine
        merge = hook() if isinstance(hook, weakref.WeakMethod) else hook
        if merge is None or theirs is None:
            # A sink without the hook: the state it changed replaces the
            # stored one (the store cannot know how to add it up).
            return mine
        merged = merge(base, mine, theirs)
        return _checked_state(key, _Exported(merged))

    # -- public API --------------------------------------------------------

    def load(self, user_id: str) -> Regulator:
        """The user's regulator: restored from the stored snapshot, or fresh.

        The store's config (cost cap, implicit-correction window) is set on
        it, and the corrections the store keeps beside the snapshot are
        restored with it. A stored value that is not this user's record
        raises CorruptRecord and is left in place. Takes no lease: for
        learning that must not be lost to another worker, use `session`.
        """
        user_id = check_user_id(user_id)
        return self._restore(user_id, self._parse(user_id, self._read(user_id).text))

    def save(self, target: Union[Regulator, Sink]) -> None:
        """Store a regulator (or a sink chain's regulator and sink states).

        Inside a `session` of the same user on this thread, saves under the
        session (its lease, or in merge mode merged like the session's end).
        Otherwise takes the user's lease for the write alone (waiting up to
        `wait_secs`), which orders it with the lease sessions but does not
        merge: the regulator saved replaces the stored one. Raises LeaseLost
        when the lease has expired; nothing is written then.
        """
        regulator = target if isinstance(target, Regulator) else None
        if regulator is None:
            if not isinstance(target, Sink):
                raise TypeError(
                    f"expected a kest.Regulator or a kestkit sink, got {type(target).__name__}"
                )
            regulator = target.regulator
        user_id = regulator.user_id()
        held = self._held_lease(user_id)
        if held is not None:
            self._save_now(held, user_id, target, release=False)
            return
        lease, loaded = self._acquire(user_id)
        failed = True
        try:
            held = Held(lease, "lease")
            self._begin(held, user_id, loaded, None)
            self._save_now(held, user_id, target, release=True)
            failed = False
        finally:
            if failed:
                self._end_lease(lease, failed, stacklevel=3)

    @overload
    def session(self, user_id: str, *, mode: Optional[str] = None) -> ContextManager[Regulator]: ...

    @overload
    def session(
        self, user_id: str, *, sink: Callable[[Regulator], S], mode: Optional[str] = None
    ) -> ContextManager[S]: ...

    def session(
        self,
        user_id: str,
        *,
        sink: Optional[Callable[[Regulator], Any]] = None,
        mode: Optional[str] = None,
    ) -> ContextManager[Any]:
        """Load the user's regulator, yield it, and save on a clean exit.

        Yields the regulator; with `sink=`, a function that builds the
        application's sink chain around the loaded regulator, yields that
        chain after restoring the stored state of its stateful sinks. An
        exception out of the block skips the save.

        `mode` (the store's by default) is "lease" or "merge". A lease
        session holds the user's lease from load to save: it waits up to
        `wait_secs` for a lease that another worker holds, then raises
        LeaseTimeout (other users' sessions never wait on it); a lease that
        ran out before the save raises LeaseLost and leaves the stored state
        as the last valid save wrote it. A merge session waits for nothing:
        its save merges its learning into whatever other sessions of the
        user saved meanwhile.
        """
        return self._session(check_user_id(user_id), sink, check_mode(mode or self.mode))

    @overload
    def asession(
        self, user_id: str, *, mode: Optional[str] = None
    ) -> AsyncContextManager[Regulator]: ...

    @overload
    def asession(
        self, user_id: str, *, sink: Callable[[Regulator], S], mode: Optional[str] = None
    ) -> AsyncContextManager[S]: ...

    def asession(
        self,
        user_id: str,
        *,
        sink: Optional[Callable[[Regulator], Any]] = None,
        mode: Optional[str] = None,
    ) -> AsyncContextManager[Any]:
        """`session` for asyncio: `async with store.asession(user_id) as reg:`.

        The same modes and guarantees, and the event loop never blocks: the
        store's I/O, waiting for a lease and the parsing and encoding of
        records run in the loop's executor, while the regulator (and the
        sink chain) is made, restored, fed and exported on the event loop's
        thread, which it then belongs to. Sessions are per task: two tasks
        of one user each have their own (in lease mode the second waits for
        the first without blocking the loop).
        """
        return self._asession(check_user_id(user_id), sink, check_mode(mode or self.mode))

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
        if held is None or held.lease is None:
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

    def _held_lease(self, user_id: str) -> Optional[Held]:
        return _HELD.get().get((id(self), user_id))

    def _hold(self, user_id: str, held: Optional[Held]) -> None:
        current = dict(_HELD.get())
        if held is None:
            current.pop((id(self), user_id), None)
        else:
            current[(id(self), user_id)] = held
        _HELD.set(current)

    def _check_not_nested(self, user_id: str) -> None:
        if self._held_lease(user_id) is not None:
            raise StoreError(
                f"{self._where(user_id)}: this thread already holds a session of the user; "
                "sessions of one user do not nest"
            )

    def _export(self, target: Union[Regulator, Sink]) -> Tuple[Regulator, Dict[str, Any]]:
        if isinstance(target, Regulator):
            return target, {}
        if not isinstance(target, Sink):
            raise TypeError(
                f"expected a kest.Regulator or a kestkit sink, got {type(target).__name__}"
            )
        # Events queued from other threads belong in the saved state.
        target.apply_pending()
        states = {key: _checked_state(key, s) for key, s in _chain_sinks(target).items()}
        return target.regulator, states

    def _acquire(
        self, user_id: str, owner: Optional[str] = None, patience: Optional[float] = None
    ) -> Tuple[Lease, Loaded]:
        if owner is None:
            self._check_not_nested(user_id)
        self._retry_releases()
        owner = owner or new_owner()
        patience = self.wait_secs if patience is None else patience
        deadline = time.monotonic() + patience
        attempt = 0
        while True:
            got = self._try_grant(user_id, owner)
            if isinstance(got[0], Lease):
                return got
            holder, holds_for = got
            now = time.monotonic()
            if now >= deadline:
                self._gave_up(user_id, owner)
                raise self._timed_out(user_id, holder, holds_for, patience)
            self._wait_turn(user_id, owner, deadline - now, attempt)
            attempt += 1

    def _timed_out(
        self, user_id: str, holder: str, holds_for: float, patience: float
    ) -> LeaseTimeout:
        return LeaseTimeout(
            f"{self._where(user_id)}: the lease is held by {holder} for another "
            f"{max(holds_for, 0.0):.1f} s; gave up after waiting {patience:g} s"
        )

    def _begin(
        self, held: Held, user_id: str, loaded: Loaded, sink: Optional[Callable[[Regulator], Any]]
    ) -> Any:
        """The session's regulator (or chain) from what was read, and its base."""
        return self._make(held, user_id, self._prepare(held, user_id, loaded), sink)

    def _prepare(self, held: Held, user_id: str, loaded: Loaded) -> Optional[str]:
        """The session's base from what was read, and the snapshot text to restore."""
        held.version = loaded.version
        record = self._parse(user_id, loaded.text)
        held.base = record
        held.memory = self._memory(user_id, record)
        return self._restorable(user_id, record, held.memory)

    def _make(
        self,
        held: Held,
        user_id: str,
        snapshot: Optional[str],
        sink: Optional[Callable[[Regulator], Any]],
    ) -> Any:
        """The regulator (on the thread that will use it) and the chain around it."""
        regulator = self._regulator_from(user_id, snapshot)
        if sink is None:
            return regulator
        target = sink(regulator)
        if not isinstance(target, Sink) or target.regulator is not regulator:
            raise TypeError("sink= must return a kestkit sink around the regulator it is given")
        for key, stateful in self._restore_sinks(user_id, target, held.base).items():
            hook = getattr(stateful, "merge_state", None)
            if hook is not None:
                held.hooks[key] = weakref.WeakMethod(hook) if inspect.ismethod(hook) else hook
        bottom = _regulator_sink(target)
        if bottom is not None:
            held.tap = _corrections.CorrectionTap(bottom)
        return target

    def _save_now(
        self, held: Held, user_id: str, target: Union[Regulator, Sink], *, release: bool
    ) -> None:
        pending = self._pending(held, user_id, target)
        self._write_merging(held, pending, release=release)

    def _write_merging(self, held: Held, pending: _Pending, *, release: bool) -> None:
        def rebuild(newer: Loaded) -> str:
            self._build(held, pending, newer)
            return pending.text

        for tries in range(MERGE_TRIES):
            if tries:
                # Sessions of one user saving in a storm: a jittered pause that
                # doubles with each try (0.25 ms at first, 50 ms at most), so
                # that the merges do not keep racing each other.
                time.sleep(random.random() * min(0.00025 * 2**tries, 0.05))
            last_resort = tries >= LOCKED_MERGE_AFTER
            if last_resort and held.lease is None and not self._merges_under_lock:
                self._write_in_turn(held, pending)
                return
            outcome = self._put(
                pending.user_id,
                held.lease,
                pending.text,
                held.version,
                release=release,
                rebuild=rebuild if last_resort and self._merges_under_lock else None,
            )
            if isinstance(outcome, Saved):
                self._saved(held, pending, outcome.version)
                return
            if isinstance(outcome, Busy):
                self._write_in_turn(held, pending)
                return
            self._build(held, pending, outcome.newer)
            held.version = outcome.newer.version
        raise StoreError(
            f"{self._where(pending.user_id)}: other sessions of the user saved {MERGE_TRIES} "
            "times while this save merged its learning into theirs; nothing was written"
        )

    def _write_in_turn(self, held: Held, pending: _Pending) -> None:
        """The last resort of a merge save in a storm: the user's lease as a save turn.

        Merge saves wait for a turn (never for a lease session), and turns
        are handed on in order, so a save that kept meeting newer records
        is merged once more over what the turn's grant read, and written.
        """
        turn, loaded = self._acquire(
            pending.user_id,
            owner=TURN_PREFIX + new_owner(),
            patience=max(self.wait_secs, TURN_WAIT_SECS),
        )
        done = False
        try:
            newer: Optional[Loaded] = loaded
            for _ in range(MERGE_TRIES):
                if newer is not None:
                    self._build(held, pending, newer)
                    held.version = newer.version
                outcome = self._put(pending.user_id, turn, pending.text, held.version, release=True)
                if isinstance(outcome, Saved):
                    done = True
                    self._saved(held, pending, outcome.version)
                    return
                newer = outcome.newer if isinstance(outcome, Conflict) else None
        finally:
            if not done:
                self._end_lease(turn, True, stacklevel=3)
        raise StoreError(
            f"{self._where(pending.user_id)}: lease sessions of the user saved {MERGE_TRIES} "
            "times during this merge's save turn; nothing was written"
        )

    def _saved(self, held: Held, pending: _Pending, version: Any) -> None:
        """What the session's next save builds on: the record just written."""
        held.version = version
        # The base of a later merge is this session's own view: its export
        # (unpruned) and the states it saved.
        held.base = Record(pending.snapshot, pending.sink_state, pending.fence)
        held.memory = pending.memory
        if held.tap is not None:
            held.tap.consumed()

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
    def _session(
        self, user_id: str, sink: Optional[Callable[[Regulator], Any]], mode: str
    ) -> Iterator[Any]:
        if mode == "lease":
            lease, loaded = self._acquire(user_id)
            held = Held(lease, mode)
        else:
            self._check_not_nested(user_id)
            held = Held(None, mode)
            loaded = self._read(user_id)
        self._hold(user_id, held)
        failed = True
        released = False
        try:
            target = self._begin(held, user_id, loaded, sink)
            yield target
            pending = self._pending(held, user_id, target)
            # In lease mode the last save frees the lease in its own write.
            self._write_merging(held, pending, release=True)
            released = True
            failed = False
        finally:
            self._hold(user_id, None)
            if held.tap is not None:
                held.tap.remove()
            if held.lease is not None and not released:
                self._end_lease(held.lease, failed, stacklevel=4)

    # -- the same over asyncio -----------------------------------------------
    #
    # Each primitive runs its blocking form in the loop's executor unless the
    # backend has an asyncio client of its own (RedisStore's async_client=).

    async def _a_read(self, user_id: str) -> Loaded:
        return await _in_executor(self._read, user_id)

    async def _a_try_grant(
        self, user_id: str, owner: str
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        return await _in_executor(self._try_grant, user_id, owner)

    async def _a_put(
        self,
        user_id: str,
        lease: Optional[Lease],
        text: str,
        version: Any,
        *,
        release: bool,
        rebuild: Optional[Callable[[Loaded], str]] = None,
    ) -> Outcome:
        return await _in_executor(
            self._put, user_id, lease, text, version, release=release, rebuild=rebuild
        )

    async def _a_wait_turn(self, user_id: str, owner: str, secs: float, attempt: int) -> None:
        delay = min(0.002 * 2 ** min(attempt, 10), WAITER_SECS / 5)
        await asyncio.sleep(min(delay * (0.5 + random.random()), secs))

    async def _a_gave_up(self, user_id: str, owner: str) -> None:
        await _in_executor(self._gave_up, user_id, owner)

    async def _a_release(self, lease: Lease) -> None:
        await _in_executor(self._release, lease)

    async def _a_acquire(
        self, user_id: str, owner: Optional[str] = None, patience: Optional[float] = None
    ) -> Tuple[Lease, Loaded]:
        await _in_executor(self._retry_releases)
        owner = owner or new_owner()
        patience = self.wait_secs if patience is None else patience
        deadline = time.monotonic() + patience
        attempt = 0
        while True:
            got = await self._a_try_grant(user_id, owner)
            if isinstance(got[0], Lease):
                return got
            holder, holds_for = got
            now = time.monotonic()
            if now >= deadline:
                await self._a_gave_up(user_id, owner)
                raise self._timed_out(user_id, holder, holds_for, patience)
            await self._a_wait_turn(user_id, owner, deadline - now, attempt)
            attempt += 1

    async def _a_end_lease(self, lease: Lease) -> None:
        try:
            await self._a_release(lease)
        except StoreError:
            with self._unreleased_lock:
                self._unreleased.append(lease)

    async def _a_write_merging(self, held: Held, pending: _Pending, *, release: bool) -> None:
        def rebuild(newer: Loaded) -> str:
            self._build(held, pending, newer)
            return pending.text

        for tries in range(MERGE_TRIES):
            if tries:
                await asyncio.sleep(random.random() * min(0.00025 * 2**tries, 0.05))
            last_resort = tries >= LOCKED_MERGE_AFTER
            if last_resort and held.lease is None and not self._merges_under_lock:
                await self._a_write_in_turn(held, pending)
                return
            outcome = await self._a_put(
                pending.user_id,
                held.lease,
                pending.text,
                held.version,
                release=release,
                rebuild=rebuild if last_resort and self._merges_under_lock else None,
            )
            if isinstance(outcome, Saved):
                self._saved(held, pending, outcome.version)
                return
            if isinstance(outcome, Busy):
                await self._a_write_in_turn(held, pending)
                return
            await _in_executor(self._build, held, pending, outcome.newer)
            held.version = outcome.newer.version
        raise StoreError(
            f"{self._where(pending.user_id)}: other sessions of the user saved {MERGE_TRIES} "
            "times while this save merged its learning into theirs; nothing was written"
        )

    async def _a_write_in_turn(self, held: Held, pending: _Pending) -> None:
        turn, loaded = await self._a_acquire(
            pending.user_id,
            owner=TURN_PREFIX + new_owner(),
            patience=max(self.wait_secs, TURN_WAIT_SECS),
        )
        done = False
        try:
            newer: Optional[Loaded] = loaded
            for _ in range(MERGE_TRIES):
                if newer is not None:
                    await _in_executor(self._build, held, pending, newer)
                    held.version = newer.version
                outcome = await self._a_put(
                    pending.user_id, turn, pending.text, held.version, release=True
                )
                if isinstance(outcome, Saved):
                    done = True
                    self._saved(held, pending, outcome.version)
                    return
                newer = outcome.newer if isinstance(outcome, Conflict) else None
        finally:
            if not done:
                await self._a_end_lease(turn)
        raise StoreError(
            f"{self._where(pending.user_id)}: lease sessions of the user saved {MERGE_TRIES} "
            "times during this merge's save turn; nothing was written"
        )

    @contextlib.asynccontextmanager
    async def _asession(
        self, user_id: str, sink: Optional[Callable[[Regulator], Any]], mode: str
    ) -> AsyncIterator[Any]:
        self._check_not_nested(user_id)
        if mode == "lease":
            granting = asyncio.ensure_future(self._a_acquire(user_id))
            lease, loaded = await _not_abandoned(granting, self)
            held = Held(lease, mode)
        else:
            held = Held(None, mode)
            loaded = await self._a_read(user_id)
        self._hold(user_id, held)
        released = False
        try:
            snapshot = await _in_executor(self._prepare, held, user_id, loaded)
            target = self._make(held, user_id, snapshot, sink)
            yield target
            regulator, states = self._export(target)
            snapshot = regulator.export_json()
            events = held.tap.events() if held.tap is not None else []
            work = held.detached()
            pending = await _in_executor(
                self._pending_from, work, user_id, snapshot, states, events
            )
            await self._a_write_merging(work, pending, release=True)
            held.take(work)
            released = True
        finally:
            self._hold(user_id, None)
            if held.tap is not None:
                held.tap.remove()
            if held.lease is not None and not released:
                await asyncio.shield(self._a_end_lease(held.lease))


def _in_executor(fn: Callable[..., T], *args: Any, **kwargs: Any) -> "asyncio.Future[T]":
    """`fn` in the running loop's executor: blocking work off the event loop."""
    return asyncio.get_running_loop().run_in_executor(None, functools.partial(fn, *args, **kwargs))


async def _not_abandoned(
    granting: "asyncio.Future[Tuple[Lease, Loaded]]", store: BaseStore
) -> Tuple[Lease, Loaded]:
    """The grant; a task cancelled while it waits frees the lease once granted."""
    try:
        return await asyncio.shield(granting)
    except asyncio.CancelledError:

        def free(done: "asyncio.Future[Tuple[Lease, Loaded]]") -> None:
            if not done.cancelled() and done.exception() is None:
                lease = done.result()[0]
                threading.Thread(
                    target=store._end_lease, args=(lease, True), kwargs={"stacklevel": 2}
                ).start()

        granting.add_done_callback(free)
        raise


class _Exported:
    """A merged state, checked as an export is."""

    def __init__(self, state: Any) -> None:
        self._state = state

    def export_state(self) -> Any:
        return self._state


def _chain_sinks(chain: Sink) -> Dict[str, Any]:
    sinks = stateful_sinks(chain)
    for key in sinks:
        if key.startswith(RESERVED_PREFIX):
            raise ValueError(
                f"state_key {key!r} is reserved for the store's own sections "
                f"(keys starting with {RESERVED_PREFIX!r})"
            )
    return sinks


def _regulator_sink(chain: Sink) -> Optional[RegulatorSink]:
    node: Any = chain
    for _ in range(256):
        if node is None:
            return None
        if isinstance(node, RegulatorSink):
            return node
        node = getattr(node, "inner", None)
    return None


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
