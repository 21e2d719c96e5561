"""Loop detection that looks at the arguments, not only the tool name.

kest's own loop check counts calls to one tool name in a row within a turn:
it misses a search/fetch ping-pong and a failing call retried across turns,
and it stops legitimate batch work (five reads of five files). The
`LoopGuard` compares call signatures (tool name plus canonical arguments)
over the run instead, so different arguments are never a loop.
"""

from __future__ import annotations

import collections
import threading
import weakref
from dataclasses import dataclass
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    FrozenSet,
    Iterable,
    List,
    Mapping,
    Optional,
    Tuple,
    Union,
)

from .._sink import Alert, Stop
from . import _signature

# Memory bounds: the guard keeps no more than this many signatures' failure
# counts, loops' warning counts, or open calls; the oldest go first.
_MAX_TRACKED = 1024
_MAX_ERRORS_PER_CALL = 16
_MAX_OPEN_CALLS = 256

CYCLE_LENGTHS: Tuple[int, ...] = (2, 3)

_TEXT_DETAILS = frozenset({"args", "error_summary"})


@dataclass(frozen=True)
class _Call:
    key: str  # digest of tool name + canonical arguments
    tool_name: str
    loose: str  # digest of the loose form, "" when near-duplicates are off


@dataclass(frozen=True)
class _Finding:
    kind: str
    key: str  # what the loop is about, for escalation: a signature, or a cycle's signatures
    details: Mapping[str, Any]
    suggestion: str


class LoopGuard:
    """Detects loops in the run's tool calls; give it to `Guarded(inner, loops=...)`.

    Rules, checked on every tool call (and the failure rule on failed
    results), in this order of precedence:

    - repeated failure: the same call (same signature) failed `failures`
      times (default 2) with the same error summary, across turns, and is
      called again or fails again. A success of that call clears its count.
    - repeated call: the same signature `repeat` times (default 3) within
      the last `window` calls (default 10).
    - cycle: the last calls are a short cycle (A/B or A/B/C) repeated
      `cycle_rounds` times (default 3).
    - near-duplicate call (only with `near_duplicates=True`): `repeat` calls
      within the window whose arguments differ only in case, spacing,
      punctuation or word order of their texts, or in members set to null.

    Tools named in `exempt` (polling tools, whose job is to be called again
    with the same arguments) are left out of every rule.

    Escalation: each loop (keyed by the signature it repeats, a cycle by its
    signatures) is reported first as a warning, `warnings` times (default
    1); seen again after that, it stops the run. `warnings=0` stops at first
    sight. A stop lasts until `reset()` (the guard's `new_run()`); a warning
    until the next tool call that finds no loop.

    Stored state: the history and the failure counts are kept as digests
    keyed with `digest_key` (bytes or text of at least 16 bytes, the same
    for every worker of a fleet, never stored). Without one the guard
    compares in memory under a random key of its own and exports no
    digest: a restart then keeps only a stop. A store given a
    `digest_key` hands it to the guards it restores.

    Thread-safe: tool events may arrive on any thread.
    """

    def __init__(
        self,
        *,
        repeat: int = 3,
        window: int = 10,
        cycle_rounds: int = 3,
        failures: int = 2,
        near_duplicates: bool = False,
        exempt: Iterable[str] = (),
        warnings: int = 1,
        digest_key: Union[str, bytes, None] = None,
    ) -> None:
        for name, value, least in (
            ("repeat", repeat, 2),
            ("window", window, 2),
            ("cycle_rounds", cycle_rounds, 2),
            ("failures", failures, 2),
            ("warnings", warnings, 0),
        ):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
            if value < least:
                raise ValueError(f"{name} must be at least {least}, got {value}")
        if window < repeat:
            raise ValueError(f"window ({window}) must be at least repeat ({repeat})")
        if isinstance(exempt, str):
            raise TypeError("exempt: expected tool names, got one str")
        self.repeat = repeat
        self.window = window
        self.cycle_rounds = cycle_rounds
        self.failures = failures
        self.near_duplicates = bool(near_duplicates)
        self.exempt: FrozenSet[str] = frozenset(exempt)
        self.warnings = warnings
        key = _signature.digest_key(digest_key)
        self._keyed = key is not None
        self._key = key if key is not None else _signature.process_key()
        self._key_id = _signature.key_id(self._key)
        self._history_len = max(window, max(CYCLE_LENGTHS) * cycle_rounds)

        self._owner: Optional["weakref.ref[Any]"] = None  # the Guarded that feeds it
        self._lock = threading.Lock()
        self._history: Deque[_Call] = collections.deque(maxlen=self._history_len)
        # signature -> {error digest: count}, since the call's last success
        self._failed: "collections.OrderedDict[str, Dict[str, int]]" = collections.OrderedDict()
        self._error_text: "collections.OrderedDict[str, str]" = collections.OrderedDict()
        self._seen: "collections.OrderedDict[str, int]" = collections.OrderedDict()
        self._open: List[Tuple[Optional[str], _Call]] = []
        self._warning: Optional[Alert] = None
        self._stop: Optional[Stop] = None

    # -- reading -----------------------------------------------------------

    @property
    def stop(self) -> Optional[Stop]:
        with self._lock:
            return self._stop

    @property
    def warning(self) -> Optional[Alert]:
        with self._lock:
            return self._warning

    def reset(self) -> None:
        """Forget the run: history, failure counts, warnings and the stop."""
        with self._lock:
            self._history.clear()
            self._failed.clear()
            self._error_text.clear()
            self._seen.clear()
            self._open.clear()
            self._warning = None
            self._stop = None

    # -- events ------------------------------------------------------------

    def _call(self, tool_name: str, args_json: Optional[str], call_id: Optional[str]) -> None:
        if tool_name in self.exempt:
            return
        canonical = _signature.canonical_args(args_json)
        call = _Call(
            _signature.digest(self._key, tool_name, canonical),
            tool_name,
            _signature.digest(self._key, tool_name, _signature.loose_args(args_json))
            if self.near_duplicates
            else "",
        )
        args = _signature.preview(canonical)
        with self._lock:
            self._history.append(call)
            self._open.append((call_id, call))
            if len(self._open) > _MAX_OPEN_CALLS:
                del self._open[0]
            finding = (
                self._failure_on_call(call, args)
                or self._repeated(call, args)
                or self._cycle()
                or self._near_duplicate(call, args)
            )
            self._escalate(finding, clear=True)

    def _result(
        self,
        tool_name: str,
        success: bool,
        error_summary: Optional[str],
        call_id: Optional[str],
    ) -> None:
        if tool_name in self.exempt:
            return
        with self._lock:
            call = self._match(tool_name, call_id)
            if success:
                self._failed.pop(call.key, None)
                return
            error = (error_summary or "").strip()
            error_key = _signature.digest(self._key, "", error)
            counts = self._failed.get(call.key)
            if counts is None:
                counts = self._failed[call.key] = {}
                if len(self._failed) > _MAX_TRACKED:
                    self._failed.popitem(last=False)
            else:
                self._failed.move_to_end(call.key)
            if error_key not in counts and len(counts) >= _MAX_ERRORS_PER_CALL:
                counts.pop(next(iter(counts)))
            counts[error_key] = n = counts.get(error_key, 0) + 1
            self._remember_error(call.key, error)
            if n >= self.failures:
                self._escalate(self._failure_finding(call, n, None), clear=False)

    def _match(self, tool_name: str, call_id: Optional[str]) -> _Call:
        # The call a result belongs to: by id when the result has one that is
        # open, else the most recent open call of that tool name.
        open_calls = self._open
        if call_id is not None:
            for i in range(len(open_calls) - 1, -1, -1):
                if open_calls[i][0] == call_id:
                    return open_calls.pop(i)[1]
        for i in range(len(open_calls) - 1, -1, -1):
            if open_calls[i][1].tool_name == tool_name:
                return open_calls.pop(i)[1]
        # A result with no call seen (the call came before a restart, say):
        # the tool with no arguments stands for it.
        return _Call(_signature.digest(self._key, tool_name, ""), tool_name, "")

    # -- rules (the lock is held) ------------------------------------------

    def _failure_on_call(self, call: _Call, args: str) -> Optional[_Finding]:
        counts = self._failed.get(call.key)
        if not counts:
            return None
        n = max(counts.values())
        if n < self.failures:
            return None
        return self._failure_finding(call, n, args)

    def _failure_finding(self, call: _Call, n: int, args: Optional[str]) -> _Finding:
        error = self._error_text.get(call.key, "")
        details: Dict[str, Any] = {"tool_name": call.tool_name, "failures": n, "error_summary": error}
        if args is not None:
            details["args"] = args
        return _Finding(
            "repeated_failure",
            call.key,
            details,
            f"The agent keeps calling {call.tool_name} with the same arguments after it "
            f"failed {n} times with the same error. Stop retrying it: report the error, "
            "change the approach, or ask the user.",
        )

    def _repeated(self, call: _Call, args: str) -> Optional[_Finding]:
        n = self._count_in_window(lambda c: c.key == call.key)
        if n < self.repeat:
            return None
        return _Finding(
            "repeated_call",
            call.key,
            {"tool_name": call.tool_name, "args": args, "count": n, "window": self.window},
            f"The agent called {call.tool_name} with the same arguments {n} times in its "
            f"last {self.window} tool calls. Use the result it already has, try a "
            "different approach, or ask the user.",
        )

    def _near_duplicate(self, call: _Call, args: str) -> Optional[_Finding]:
        if not self.near_duplicates:
            return None
        n = self._count_in_window(lambda c: c.loose == call.loose)
        if n < self.repeat:
            return None
        return _Finding(
            "near_duplicate_call",
            "~" + call.loose,
            {"tool_name": call.tool_name, "args": args, "count": n, "window": self.window},
            f"The agent called {call.tool_name} {n} times in its last {self.window} tool "
            "calls with arguments that differ only in case, spacing or word order. Use "
            "the results it already has, try a different approach, or ask the user.",
        )

    def _cycle(self) -> Optional[_Finding]:
        history = self._history
        for length in CYCLE_LENGTHS:
            span = length * self.cycle_rounds
            if len(history) < span:
                continue
            recent = [history[i] for i in range(len(history) - span, len(history))]
            if any(recent[i].key != recent[i - length].key for i in range(length, span)):
                continue
            period = recent[-length:]
            if len({c.key for c in period}) == 1:
                continue  # one call over and over is the repeat rule's
            names = [c.tool_name for c in period]
            return _Finding(
                "tool_cycle",
                "cycle:" + ",".join(sorted({c.key for c in period})),
                {"tool_names": names, "length": length, "rounds": self.cycle_rounds},
                f"The agent went round the same {length} calls ({' -> '.join(names)}) "
                f"{self.cycle_rounds} times without progress. Break the cycle: use the "
                "results it has, try a different approach, or ask the user.",
            )
        return None

    def _count_in_window(self, same: Callable[[_Call], bool]) -> int:
        history = self._history
        start = max(0, len(history) - self.window)
        return sum(1 for i in range(start, len(history)) if same(history[i]))

    def _remember_error(self, key: str, error: str) -> None:
        self._error_text[key] = _signature.preview(error)
        self._error_text.move_to_end(key)
        if len(self._error_text) > _MAX_TRACKED:
            self._error_text.popitem(last=False)

    def _escalate(self, finding: Optional[_Finding], *, clear: bool) -> None:
        if finding is None:
            if clear:
                self._warning = None
            return
        seen = self._seen.get(finding.key, 0) + 1
        self._seen[finding.key] = seen
        self._seen.move_to_end(finding.key)
        if len(self._seen) > _MAX_TRACKED:
            self._seen.popitem(last=False)
        details = dict(finding.details)
        details["seen"] = seen
        if seen > self.warnings:
            if self._stop is None:
                self._stop = Stop(finding.kind, details, finding.suggestion)
            self._warning = None
        else:
            self._warning = Alert(finding.kind, details, finding.suggestion)

    # -- state -------------------------------------------------------------

    def _use_digest_key(self, digest_key: Union[str, bytes]) -> None:
        """Take the key a store gives the guards it restores.

        A guard built with its own key keeps it, and the store's must be the
        same one. A guard without one takes it, and forgets what it compared
        under its process key (nothing, before a session's first event).
        """
        key = _signature.digest_key(digest_key)
        assert key is not None
        with self._lock:
            if self._keyed:
                if key != self._key:
                    raise ValueError(
                        "the store's digest_key differs from the LoopGuard's own; give one "
                        "of them, or the same to both"
                    )
                return
            self._key, self._keyed, self._key_id = key, True, _signature.key_id(key)
            self._history.clear()
            self._failed.clear()
            self._error_text.clear()
            self._seen.clear()
            self._open.clear()

    def _export(self) -> Dict[str, Any]:
        with self._lock:
            keyed = self._keyed
            return {
                # Digests made with a process key mean nothing to another
                # process, and could be guessed by anyone who held one: only
                # digests keyed with the application's key are stored.
                "key_id": self._key_id if keyed else None,
                "history": [[c.tool_name, c.key, c.loose] for c in self._history] if keyed else [],
                "failed": [[k, [[e, n] for e, n in v.items()]] for k, v in self._failed.items()]
                if keyed
                else [],
                "seen": [[k, n] for k, n in self._seen.items()] if keyed else [],
                "stop": None
                if self._stop is None
                else {
                    "kind": self._stop.kind,
                    # Arguments and error texts may hold the user's data;
                    # the stored state keeps the figures only.
                    "details": {
                        k: v for k, v in self._stop.details.items() if k not in _TEXT_DETAILS
                    },
                    "suggestion": self._stop.suggestion,
                },
            }

    def _parse(self, data: Any) -> Callable[[], None]:
        """Check exported loop state; returns the step that applies it."""
        if not isinstance(data, dict):
            raise ValueError("guard state: loops must be an object")
        history: List[_Call] = []
        for item in _list(data, "history"):
            if (
                not isinstance(item, list)
                or len(item) != 3
                or not all(isinstance(x, str) for x in item)
            ):
                raise ValueError("guard state: loops.history entries must be [tool, key, loose]")
            history.append(_Call(item[1], item[0], item[2]))
        failed: "collections.OrderedDict[str, Dict[str, int]]" = collections.OrderedDict()
        for item in _list(data, "failed"):
            if not (isinstance(item, list) and len(item) == 2 and isinstance(item[0], str)):
                raise ValueError("guard state: loops.failed entries must be [key, counts]")
            counts: Dict[str, int] = {}
            for pair in item[1] if isinstance(item[1], list) else [None]:
                if not (
                    isinstance(pair, list)
                    and len(pair) == 2
                    and isinstance(pair[0], str)
                    and _is_count(pair[1])
                ):
                    raise ValueError("guard state: loops.failed counts must be [error, count]")
                counts[pair[0]] = pair[1]
            failed[item[0]] = counts
        seen: "collections.OrderedDict[str, int]" = collections.OrderedDict()
        for item in _list(data, "seen"):
            if not (isinstance(item, list) and len(item) == 2 and isinstance(item[0], str)
                    and _is_count(item[1])):
                raise ValueError("guard state: loops.seen entries must be [key, count]")
            seen[item[0]] = item[1]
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
            stop = Stop(stop_data["kind"], dict(stop_data.get("details", {})),
                        stop_data.get("suggestion", ""))

        # Digests made with another key, or by a version that kept them
        # unkeyed, compare with nothing here: they are dropped, the stop kept.
        if not (self._keyed and data.get("key_id") == self._key_id):
            history, failed, seen = [], collections.OrderedDict(), collections.OrderedDict()

        def apply() -> None:
            with self._lock:
                self._history.clear()
                self._history.extend(history[-self._history_len:])
                self._failed = collections.OrderedDict(list(failed.items())[-_MAX_TRACKED:])
                self._error_text.clear()
                self._seen = collections.OrderedDict(list(seen.items())[-_MAX_TRACKED:])
                self._open.clear()
                self._warning = None
                self._stop = stop

        return apply

    def __repr__(self) -> str:
        return (
            f"LoopGuard(repeat={self.repeat}, window={self.window}, "
            f"cycle_rounds={self.cycle_rounds}, failures={self.failures}, "
            f"near_duplicates={self.near_duplicates}, exempt={sorted(self.exempt)}, "
            f"warnings={self.warnings})"
        )


def _list(data: Mapping[str, Any], name: str) -> List[Any]:
    value = data.get(name, [])
    if not isinstance(value, list):
        raise ValueError(f"guard state: loops.{name} must be a list")
    return value


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
