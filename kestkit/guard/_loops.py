"""The loop guard: loop detection that judges progress, given to `Guarded(loops=...)`.

kest's own loop check counts calls to one tool name in a row within a turn:
it misses a search/fetch ping-pong and a failing call retried across turns,
and it stops legitimate batch work (five reads of five files). `LoopGuard`
compares calls by their normalised arguments and, when the integration
passes the tool's output, by what they returned: the same call with a new
result is progress (a poll whose job moves on), the same call with the same
result is not. This file holds the guard object (its settings, its lock,
its warnings and stops); the rules are in `_repeats` and `_search`, the
run's memory in `_run`, the stored state in `_saved`.
"""

from __future__ import annotations

import threading
import weakref
import zlib
from typing import Any, Callable, Dict, FrozenSet, Iterable, Mapping, Optional, Tuple, Union

from .._sink import Alert, Stop
from . import _forms, _saved, _signature
from ._forms import LARGE
from ._records import MIN_WAIT_MS, Call, Entry, ToolKind
from ._repeats import CYCLE_LENGTHS, limit
from ._run import MAX_TRACKED, RECENT_TEXT, Run, shed

_MAX_MEMO = 512

# The order in which the guard reports its loop kinds when several apply.
LOOP_KINDS: Tuple[str, ...] = (
    "tool_limit_reached",
    "repeated_failure",
    "repeated_call",
    "stuck_poll",
    "tool_cycle",
    "near_duplicate_call",
    "repeated_result",
    "paged_reread",
    "futile_search",
)


class LoopGuard:
    """Detects loops in the run's tool calls; give it to `Guarded(inner, loops=...)`.

    Feed it the tools' outputs (`tool_result(..., output=...)`) and it judges
    progress; without them it falls back on the arguments alone. Rules, each
    a warning first and a stop when seen again (see `warnings`):

    - repeated call: the same call (arguments normalised: key order, null
      members, spacing, case and quoting of short texts, path spellings,
      request ids, attempt counters, timestamps, raised limits, the model's
      `description` of a command) returned the same result twice in a row
      with nothing changed between: the third such call is stopped before it
      runs. A new result is progress: polling whose result changes never
      stops. Without outputs: `repeat` identical calls (default 3) within
      `window` calls (default 10).
    - waiting is not looping: identical results are fine while each poll
      waits at least a second (a sleep or wait tool between polls, a
      command's own `sleep`, or the poll's blocking wait such as
      `yield_time_ms` or `WaitTimeSeconds`; a `timeout` is a bound, not a
      wait), up to `max_wait_s` (default 1800 s) on one unchanged result;
      not after a final status ("failed", "completed", a `Failed`
      condition: `stuck_poll`), not for a deterministic error, and not with
      no wait at all.
    - repeated failure: a deterministic error (permission denied, 401/403/404,
      not found, a compiler's error, a dependency conflict, non-fast-forward,
      read from the error summary or else from the failed call's output) or
      any other error repeated `failures` times (default 2) for the same call
      stops its next attempt, across turns; a transient one (429, 5xx,
      timeouts, connection resets, "database is locked", lock files) gets
      `transient_retries` retries (default 3): the 4th transient failure in
      a row stops.
    - a success of a call that changes the world (a tool named in
      `mutating`, or whose name, sub-command, statement or shell command
      says so: edit, write, apply, commit, `UPDATE ... SET`, `sed -i`,
      `kubectl apply`; not an editor's `view`) resets what it may affect:
      every call's counts, except that a message, a comment or a note
      resets only the failures of calls of its tool or family, or that
      name what it touched (a reply does not undo "already refunded").
      A write repeated while other results move on is a batch.
    - repeated result: `paraphrases` different calls of one tool (default
      4) returning one substantial result (80 characters or more); short
      generic results ("200 OK") across distinct inputs are not a loop.
    - paged re-read: windowed reads (start/end lines, offset/limit, `sed -n
      'a,bp'`, `git log --skip=N -n M`) of lines already read: the 3rd
      window that brings no new line, or the first after a sweep wrapped
      round to the start.
    - futile search: 5 empty results in a row from one tool with varied
      arguments, a broad one among them (8 without), unless the inputs came
      from an earlier result (a batch over a listing); a search narrower
      than one that found nothing; the 3rd guessed path after a listing
      showed that none of them exists.
    - cycle: without outputs, the last calls are a cycle of 2 to 5 calls
      repeated `cycle_rounds` times (default 3); with outputs the repeated
      call rule sees the cycle's calls repeat first.
    - near-duplicate call (only with `near_duplicates=True`, without
      outputs): `repeat` calls whose texts differ only in word order too.
    - tool limit: `limits={"search": 10}` caps a tool's calls per run (a
      warning on the last allowed call, a stop on the next).

    Calls from one model response (integrations feed one `turn_complete`
    and one `cost` per model call, which marks the responses) count as one
    attempt: a response with the same call twice repeats it once. Tools
    named in `exempt` are left out of every rule but their limit. Each
    loop found is reported first as a warning, `warnings` times (default
    1); seen again after that, it stops the run. The stop's `details` name
    the `rule`, the `tool_name`, its `args`, the `count` and the `output`
    or `error_summary` it repeated.

    Stored state: call and result identities are kept as digests keyed
    with `digest_key` (bytes or text of at least 16 bytes, the same for
    every worker of a fleet, never stored). Without one the guard compares
    in memory only and exports no digest: a restart then keeps only a stop.
    A store given a `digest_key` hands it to the guards it restores.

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
        limits: Optional[Mapping[str, int]] = None,
        mutating: Iterable[str] = (),
        transient_retries: int = 3,
        paraphrases: int = 4,
        max_wait_s: float = 1800.0,
    ) -> None:
        for name, value, least in (
            ("repeat", repeat, 2),
            ("window", window, 2),
            ("cycle_rounds", cycle_rounds, 2),
            ("failures", failures, 2),
            ("warnings", warnings, 0),
            ("transient_retries", transient_retries, 1),
            ("paraphrases", paraphrases, 2),
        ):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
            if value < least:
                raise ValueError(f"{name} must be at least {least}, got {value}")
        if window < repeat:
            raise ValueError(f"window ({window}) must be at least repeat ({repeat})")
        for name, names in (("exempt", exempt), ("mutating", mutating)):
            if isinstance(names, str):
                raise TypeError(f"{name}: expected tool names, got one str")
        if (
            isinstance(max_wait_s, bool)
            or not isinstance(max_wait_s, (int, float))
            or not max_wait_s >= 0
        ):
            raise ValueError(
                f"max_wait_s must be a non-negative number of seconds, got {max_wait_s!r}"
            )
        caps: Dict[str, int] = {}
        for tool, cap in dict(limits or {}).items():
            if not isinstance(tool, str):
                raise TypeError(f"limits: tool names must be str, got {type(tool).__name__}")
            if isinstance(cap, bool) or not isinstance(cap, int) or cap < 1:
                raise ValueError(f"limits[{tool!r}] must be a positive integer, got {cap!r}")
            caps[tool] = cap
        self.repeat = repeat
        self.window = window
        self.cycle_rounds = cycle_rounds
        self.failures = failures
        self.near_duplicates = bool(near_duplicates)
        self.exempt: FrozenSet[str] = frozenset(exempt)
        self.warnings = warnings
        self.limits: Mapping[str, int] = caps
        self.mutating: FrozenSet[str] = frozenset(mutating)
        self.transient_retries = transient_retries
        self.paraphrases = paraphrases
        self.max_wait_s = float(max_wait_s)
        key = _signature.digest_key(digest_key)
        self._keyed = key is not None
        self._key = key if key is not None else _signature.process_key()
        self._key_id = _signature.key_id(self._key)
        self._fingerprints()
        self._history_len = max(window, max(CYCLE_LENGTHS) * cycle_rounds)

        self._owner: Optional["weakref.ref[Any]"] = None  # the Guarded that feeds it
        self._lock = threading.Lock()
        self._memo: Dict[int, Call] = {}
        self._kinds: Dict[str, ToolKind] = {}
        self._run = Run(self)

    def _fingerprints(self) -> None:
        # Outputs are fingerprinted as calls are (see `_identity`).
        if self._keyed:
            self._exact: Callable[[str], int] = _forms.text_fingerprint
            self._sampled: Callable[[str], int] = _forms.sampled_fingerprint
        else:
            self._exact = hash
            self._sampled = _forms.sampled_hash

    def _new_run(self) -> Run:
        self._run = Run(self)
        return self._run

    # -- reading -----------------------------------------------------------

    @property
    def stop(self) -> Optional[Stop]:
        with self._lock:
            return self._run.stop

    @property
    def warning(self) -> Optional[Alert]:
        with self._lock:
            return self._run.warning

    def reset(self) -> None:
        """Forget the run: history, counts, warnings and the stop."""
        with self._lock:
            self._new_run()

    # -- events ------------------------------------------------------------

    def _response(self, model_call: bool = True) -> None:
        # A model call ended (or a user turn began): the next tool call
        # starts another response. Only model calls say that the
        # integration marks responses at all.
        run = self._run
        run.boundary = True
        if model_call:
            run.marked = True

    def _kind(self, tool_name: str) -> ToolKind:
        kind = self._kinds.get(tool_name)
        if kind is None:
            kind = ToolKind(tool_name, tool_name in self.mutating)
            if len(self._kinds) < MAX_TRACKED:
                self._kinds[tool_name] = kind
        return kind

    def _identity(self, kind: ToolKind, args_json: Optional[str]) -> int:
        # A call's identity: a fingerprint of its tool and raw arguments.
        # With a digest_key, identities are stored (as keyed digests) and so
        # must be the same in every process: CRC-32 and length. Without one
        # they never leave the process, and Python's own string hash, a
        # third cheaper, does.
        if self._keyed:
            raw = args_json.encode("utf-8", "surrogatepass") if args_json else b""
            return ((kind.size + len(raw)) << 32) | zlib.crc32(raw, kind.crc)
        return kind.salt ^ hash(args_json)

    def _info(self, tool_name: str, args_json: Optional[str]) -> Call:
        # A call's record, memoised by its identity.
        kind = self._kinds.get(tool_name) or self._kind(tool_name)
        rfp = self._identity(kind, args_json)
        info = self._memo.get(rfp)
        if info is not None and info.tool == tool_name:
            return info
        info = kind.call(args_json, rfp)
        if info.value is not None:  # parsed: worth keeping for the same text again
            memo = self._memo
            memo[rfp] = info
            if len(memo) > _MAX_MEMO:
                shed(memo)
        return info

    def _call(self, tool_name: str, args_json: Optional[str], call_id: Optional[str]) -> None:
        cap = self.limits.get(tool_name) if self.limits else None
        if cap is None and tool_name in self.exempt:
            return
        # The lock taken by hand: cheaper than `with`, on every tool event.
        self._lock.acquire()
        try:
            kind = self._kinds.get(tool_name) or self._kind(tool_name)
            rfp = self._identity(kind, args_json) if self._keyed else kind.salt ^ hash(args_json)
            info = self._memo.get(rfp)
            if info is None or info.tool != tool_name:
                info = kind.call(args_json, rfp)
                if info.value is not None:  # parsed: worth keeping for the same text again
                    memo = self._memo
                    memo[rfp] = info
                    if len(memo) > _MAX_MEMO:
                        shed(memo)
            run = self._run
            if run.boundary:
                run.epoch += 1
                run.boundary = False
                run.in_response.clear()
            finding = None
            if cap is not None:
                finding = limit(run, info, cap)
                if tool_name in self.exempt:
                    run.escalate(finding, clear=True)
                    return
            tid = run.alias.get(rfp, rfp) if run.alias else rfp
            track = run.tracks.get(tid)
            if track is None:
                if run._restored:
                    track = run.track(tid)
            elif track.__class__ is tuple:
                track = run.track(tid)
            in_response = run.in_response
            dup = run.marked and tid in in_response
            in_response.add(tid)
            if dup or info.pause is not None:
                run.open.append((call_id, info, dup, tid, None))
            else:
                judged = tool_name in run.with_output
                entry = None
                if not judged:
                    info.parse(near=self.near_duplicates)
                    entry = Entry(info.key, info.near, tool_name, run.gen, info.poll)
                    run.history.append(entry)
                    run.history_keys.append(entry.key)
                run.open.append((call_id, info, False, tid, entry))
                if finding is None and (
                    track is not None or not judged or info.range is not None or run.empties
                ):
                    finding = run.call_rules(info, track, tid, judged)
            if finding is not None or run.warning is not None:
                run.escalate(finding, clear=True)
        finally:
            self._lock.release()

    def _result(
        self,
        tool_name: str,
        success: bool,
        duration_ms: int,
        error_summary: Optional[str],
        call_id: Optional[str],
        output: Optional[object] = None,
        output_digest: Optional[str] = None,
    ) -> None:
        if tool_name in self.exempt:
            return
        # The lock taken by hand: cheaper than `with`, on every tool event.
        self._lock.acquire()
        try:
            run = self._run
            opened = run.open
            pending = opened[-1] if opened else None
            if pending is not None and pending[0] == call_id and pending[1].tool == tool_name:
                opened.pop()
            else:
                pending = run.match(tool_name, call_id)
            _, info, dup, tid, entry = pending
            if duration_ms.__class__ is int or duration_ms.__class__ is float:
                waited: float = duration_ms
            elif isinstance(duration_ms, (int, float)) and not isinstance(duration_ms, bool):
                waited = float(duration_ms)
            else:
                waited = 0.0
            if info.pause is not None:
                run.clock += max(waited, info.pause)
                run.gen += 1
                return
            if waited >= MIN_WAIT_MS or info.value is not None:
                blocked = info.waits(waited, success)
                if blocked > 0:
                    run.clock += blocked
                    run.gen += 1
            if success:
                if info.value is None and info.kind.subcommand:
                    info.members()  # its sub-command says whether it changed anything
                if info.mutating:
                    run.world += 1
                    run.gen += 1
                    run.changes.append((run.world, info))
            if dup:
                return  # the same call twice in one response: one attempt
            if success and output.__class__ is str and output_digest is None:
                # The common case, and the cheap one: a text output.
                text: Optional[str] = output
                out = self._sampled(output) if len(output) > LARGE else self._exact(output)
                if tool_name not in run.with_output:
                    run.judged_by_output(tool_name)
                if entry is not None:
                    entry.known = True
                key = out ^ info.kind.salt
                if run.fresh and key not in run.results and tid not in run.tracks:
                    # A call seen for the first time, returning what no call
                    # of its tool returned before: nothing to compare yet.
                    run.first_outcome(key, tid, info, out, output)
                    finding = None
                else:
                    finding = run.outcome(info, tid, "ok", out, text, None, "")
            else:
                finding = run.other_outcome(
                    info, tid, entry, success, error_summary, output, output_digest
                )
                text = None
            if text is None:
                pass
            elif len(text) > 2048 and not info.listing and not run.empties:
                run.recent.append(text if len(text) <= RECENT_TEXT else text[:RECENT_TEXT])
            else:
                finding = run.after_text(info, text, finding)
            if finding is not None:
                run.escalate(finding, clear=False)
        finally:
            self._lock.release()

    # -- state -------------------------------------------------------------

    def _use_digest_key(self, digest_key: Union[str, bytes]) -> None:
        """Take the key a store gives the guards it restores.

        A guard built with its own key keeps it, and the store's must be the
        same one. A guard without one takes it.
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
            self._fingerprints()
            self._memo.clear()
            self._new_run()  # identities made before are not the stored kind

    def _export(self) -> Dict[str, Any]:
        with self._lock:
            return _saved.export(self)

    def _parse(self, data: Any) -> Callable[[], None]:
        """Check exported loop state; returns the step that applies it."""
        return _saved.parse(self, data)

    def __repr__(self) -> str:
        extra = ""
        if self.limits:
            extra += f", limits={dict(self.limits)}"
        if self.mutating:
            extra += f", mutating={sorted(self.mutating)}"
        return (
            f"LoopGuard(repeat={self.repeat}, window={self.window}, "
            f"cycle_rounds={self.cycle_rounds}, failures={self.failures}, "
            f"near_duplicates={self.near_duplicates}, exempt={sorted(self.exempt)}, "
            f"warnings={self.warnings}{extra})"
        )
