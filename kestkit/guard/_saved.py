"""The loop guard's stored state: what a restart or another worker takes back.

Each call's last outcome, its counts and its warnings, as digests keyed with
the application's `digest_key` (never the arguments, outputs or errors
themselves); the calls counted towards per-tool limits; and a stop, with
its figures but none of its texts. State written by earlier kestkit
versions (with `history`, `failed` and `seen` members) still reads.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional

from .._sink import Stop
from . import _forms
from ._records import Track, track_key
from ._run import first_track

if TYPE_CHECKING:  # pragma: no cover
    from ._loops import LoopGuard

MAX_EXPORTED = 256

# Stop details that may hold the user's data: never stored.
_TEXT_DETAILS = frozenset({"args", "error_summary", "output"})
_KINDS = ("ok", "transient", "deterministic", "error")


def export(guard: "LoopGuard") -> Dict[str, Any]:
    run = guard._run
    tracks: List[List[Any]] = []
    if guard._keyed:
        # Digests made with a process key mean nothing to another process:
        # only those keyed with the application's are stored.
        key = guard._key
        for tid, t in list(run.tracks.items())[-MAX_EXPORTED:]:
            if t.__class__ is tuple:
                t = first_track(t)
            if t.world != run.world or t.out is None:
                continue
            out = t.out if isinstance(t.out, str) else _forms.keyed(key, t.out)
            # Stored as the class it is counted like, for versions that know no other.
            kind = "transient" if t.kind == "unknown" else t.kind
            tracks.append(
                [
                    _forms.keyed(key, tid),
                    out,
                    t.same,
                    t.tfails,
                    kind,
                    int(t.terminal),
                    run.seen.get(track_key(tid), 0),
                ]
            )
        for digest, t in list(run.restored.items())[-MAX_EXPORTED:]:
            tracks.append([digest, t.out, t.same, t.tfails, t.kind, int(t.terminal), t.warned])
    stop = run.stop
    return {
        "key_id": guard._key_id if guard._keyed else None,
        # Read by kestkit versions before "tracks"; kept empty.
        "history": [],
        "failed": [],
        "seen": [],
        "tracks": tracks[-MAX_EXPORTED:],
        "counts": [[k, n] for k, n in run.counts.items() if k in guard.limits],
        "stop": None
        if stop is None
        else {
            "kind": stop.kind,
            # Arguments, outputs and error texts may hold the user's data; the
            # stored state keeps the figures only.
            "details": {k: v for k, v in stop.details.items() if k not in _TEXT_DETAILS},
            "suggestion": stop.suggestion,
        },
    }


def parse(guard: "LoopGuard", data: Any) -> Callable[[], None]:
    """Check exported loop state; returns the step that applies it."""
    if not isinstance(data, dict):
        raise ValueError("guard state: loops must be an object")
    for item in _list(data, "history"):
        if (
            not isinstance(item, list)
            or len(item) != 3
            or not all(isinstance(x, str) for x in item)
        ):
            raise ValueError("guard state: loops.history entries must be [tool, key, loose]")
    for item in _list(data, "failed"):
        if not (isinstance(item, list) and len(item) == 2 and isinstance(item[0], str)):
            raise ValueError("guard state: loops.failed entries must be [key, counts]")
        for pair in item[1] if isinstance(item[1], list) else [None]:
            if not (
                isinstance(pair, list)
                and len(pair) == 2
                and isinstance(pair[0], str)
                and _is_count(pair[1])
            ):
                raise ValueError("guard state: loops.failed counts must be [error, count]")
    for item in _list(data, "seen"):
        if not (
            isinstance(item, list)
            and len(item) == 2
            and isinstance(item[0], str)
            and _is_count(item[1])
        ):
            raise ValueError("guard state: loops.seen entries must be [key, count]")
    restored: Dict[str, Track] = {}
    for item in _list(data, "tracks"):
        if not (
            isinstance(item, list)
            and len(item) == 7
            and isinstance(item[0], str)
            and isinstance(item[1], str)
            and _is_count(item[2])
            and _is_count(item[3])
            and item[4] in _KINDS
            and item[5] in (0, 1)
            and _is_count(item[6])
        ):
            raise ValueError(
                "guard state: loops.tracks entries must be [call, result, same, transient, "
                "kind, terminal, warnings]"
            )
        t = Track(0)
        t.out, t.same, t.tfails, t.kind = item[1], item[2], item[3], item[4]
        t.terminal, t.warned = bool(item[5]), item[6]
        restored[item[0]] = t
    counts: Dict[str, int] = {}
    for item in _list(data, "counts"):
        if not (
            isinstance(item, list)
            and len(item) == 2
            and isinstance(item[0], str)
            and _is_count(item[1])
        ):
            raise ValueError("guard state: loops.counts entries must be [tool, count]")
        counts[item[0]] = item[1]
    stop_data = data.get("stop")
    stop: Optional[Stop] = None
    if stop_data is not None:
        if not (
            isinstance(stop_data, dict)
            and isinstance(stop_data.get("kind"), str)
            and isinstance(stop_data.get("details", {}), dict)
            and isinstance(stop_data.get("suggestion", ""), str)
        ):
            raise ValueError("guard state: loops.stop must be {kind, details, suggestion}")
        stop = Stop(
            stop_data["kind"],
            dict(stop_data.get("details", {})),
            stop_data.get("suggestion", ""),
        )
    # Digests made with another key, or by a version that kept them
    # unkeyed, compare with nothing here: they are dropped, the stop kept.
    if not (guard._keyed and data.get("key_id") == guard._key_id):
        restored = {}

    def apply() -> None:
        with guard._lock:
            run = guard._new_run()
            run.restored = dict(list(restored.items())[-MAX_EXPORTED:])
            run.counts = {k: n for k, n in counts.items() if k in guard.limits}
            run.stop = stop

    return apply


def _list(data: Mapping[str, Any], name: str) -> List[Any]:
    value = data.get(name, [])
    if not isinstance(value, list):
        raise ValueError(f"guard state: loops.{name} must be a list")
    return value


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
