"""Loop detection that judges progress: what a call returns, not only its name.

kest's own loop check counts calls to one tool name in a row within a turn:
it misses a search/fetch ping-pong and a failing call retried across turns,
and it stops legitimate batch work (five reads of five files). `LoopGuard`
compares calls by their normalised arguments and, when the integration
passes the tool's output, by what they returned: the same call with a new
result is progress (a poll whose job moves on), the same call with the same
result is not.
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
    Set,
    Tuple,
    Union,
)

from .._sink import Alert, Stop
from . import _forms, _signature

# Memory bounds: calls, results, ranges and open calls tracked; the oldest go first.
_MAX_TRACKED = 1024
_MAX_OPEN_CALLS = 256
_MAX_MEMO = 512
_MAX_EXPORTED = 256
_MAX_LISTING = 4096

CYCLE_LENGTHS: Tuple[int, ...] = (2, 3, 4, 5)

# A poll counts as waiting when this much time passed in sleeps, waits or the
# poll's own blocking wait since the last one.
MIN_WAIT_MS = 1000.0
# A result shorter than this is too generic to say that different calls
# looped ("200 OK", "(no matches)", "Edited a.py").
SUBSTANTIAL = 80

# Stop details that may hold the user's data: never stored.
_TEXT_DETAILS = frozenset({"args", "error_summary", "output"})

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


class _Info:
    """What the rules need of one call's arguments (memoised by text).

    Built cheaply: the raw text's fingerprint, what the tool's name says, and
    the parsed value's few members that decide at the call. The arguments
    are normalised only when a rule needs it (a result seen before, a tool
    whose results the guard does not see), so that healthy batch work of
    novel calls pays for no normalising.
    """

    __slots__ = (
        "tool",
        "raw",
        "rfp",
        "kind",
        "parsed",
        "args",
        "key",
        "loose",
        "near",
        "pause",
        "blocks",
        "mutating",
        "listing",
        "range",
        "path",
        "broad",
        "poll",
        "value",
    )

    def __init__(self, tool: str, args_json: Optional[str], kind: "_ToolKind") -> None:
        self.tool = tool
        self.raw = args_json
        raw = args_json.encode("utf-8", "surrogatepass") if args_json else b""
        self.rfp = _forms.prefixed_fingerprint(kind.prefix, raw)
        self.kind = kind
        self.parsed = False
        self.args = _NO_ARGS
        self.key = self.loose = self.rfp
        self.near = 0
        self.pause: Optional[float] = None
        self.blocks = 0.0
        self.mutating = kind.mutating
        self.listing = kind.listing
        self.range: Optional[Tuple[str, int, int]] = None
        self.path: Optional[str] = None
        self.broad = False
        self.poll = kind.poll
        self.value: Any = None
        # What decides at the call needs the parsed value (a JSON parse, no
        # normalising): a pause, a shell command, a reader's window. Other
        # calls are parsed when a rule needs them (`value()`).
        if (
            kind.may_pause
            or kind.shell
            or kind.reader
            or (args_json is not None and len(args_json) <= 256)
        ):
            self._members()  # short arguments parse in well under a microsecond

    def _members(self) -> Any:
        if self.value is not None:
            return self.value
        kind = self.kind
        value = self.value = _forms.parse_value(self.raw)
        if isinstance(value, dict):
            if kind.may_pause:
                self.pause = _forms.pause_ms(kind.words, value)
            if self.pause is None and value:
                self.blocks = _forms.blocking_wait_ms(value)
            if kind.shell:
                self.mutating = self.mutating or _forms.is_mutating(kind.words, value)
                self.listing = self.listing or _forms.is_listing(kind.words, value)
                self.blocks = max(self.blocks, _forms.shell_sleep_ms(value))
            if kind.reader:
                self.range = _forms.line_range(value)
        return value

    def waits(self, duration_ms: float) -> float:
        """How long this call waited for its result, in the wait clock's terms."""
        if self.value is None:
            if duration_ms < MIN_WAIT_MS:
                return 0.0  # a call this quick waited for nothing
            self._members()
        return max(duration_ms, self.blocks) if self.blocks > 0 else 0.0

    def parse(self, near: bool = False) -> "_Info":
        """Normalise the arguments (key and loose forms, path, breadth)."""
        if self.parsed:
            if near and not self.near:
                self.near = _forms.text_fingerprint(
                    self.tool + "\x00" + _forms.loose_words(self.raw)
                )
            return self
        self.parsed = True
        kind = self.kind
        args = self.args = _forms.parse_args(self.raw, self._members())
        value = args.value
        self.key = _forms.prefixed_fingerprint(kind.prefix, args.key)
        self.loose = (
            self.key
            if args.loose is args.key
            else _forms.prefixed_fingerprint(kind.prefix, args.loose)
        )
        self.path = _forms.path_arg(value)
        strings = (
            [v for v in value.values() if isinstance(v, str)] if isinstance(value, dict) else []
        )
        self.broad = len(strings) == 1 and len(strings[0]) <= 24 and len(strings[0].split()) <= 2
        if near:
            self.near = _forms.text_fingerprint(self.tool + "\x00" + _forms.loose_words(self.raw))
        return self

    @property
    def preview(self) -> str:
        return _forms.preview(self.parse().args.text)


_NO_ARGS = _forms.parse_args(None)


class _ToolKind:
    """What a tool's name says about it, worked out once per name."""

    __slots__ = ("prefix", "words", "may_pause", "mutating", "listing", "shell", "poll", "reader")

    def __init__(self, tool: str, mutating: bool) -> None:
        words = _forms.name_words(tool)
        self.prefix = tool.encode("utf-8", "surrogatepass") + b"\x00"
        self.words = words
        self.may_pause = bool(words & _forms.PAUSE_WORDS)
        self.shell = bool(words & _forms.SHELL_WORDS) and not _forms.is_mutating(
            words - _forms.SHELL_WORDS, None
        )
        self.mutating = mutating or (not self.shell and _forms.is_mutating(words, None))
        self.listing = not self.shell and _forms.is_listing(words, None)
        self.poll = _forms.is_poll(words)
        self.reader = _forms.is_reader(words)


class _Track:
    """One call (its loose form) and what it last returned."""

    __slots__ = (
        "tool",
        "out",
        "norm",
        "same",
        "kind",
        "tfails",
        "world",
        "wait_at",
        "waited",
        "epoch",
        "terminal",
        "head",
        "error",
        "args",
        "warned",
        "full",
        "provisional",
    )

    def __init__(self, tool: str, world: int) -> None:
        self.tool = tool
        self.out: Union[int, str, None] = None  # fingerprint; a keyed digest once restored
        self.norm: Optional[int] = None  # the same, volatile parts masked (for repeats)
        self.same = 0  # identical outcomes in a row with no progress between
        self.kind = ""  # "ok", "transient", "deterministic" or "error"
        self.tfails = 0  # transient failures in a row
        self.world = world
        self.wait_at = 0.0
        self.waited = 0.0
        self.epoch = -1
        self.terminal = False
        self.head = ""
        self.error = ""
        self.args = ""
        self.warned = 0  # warnings given before a restore
        self.full: Optional[int] = None  # a large result's exact fingerprint, when taken
        self.provisional = False  # the last "same" rests on a large result's sample


class _Entry:
    """A call in the history of calls whose results the guard has not seen."""

    __slots__ = ("key", "near", "tool", "known", "gen", "poll")

    def __init__(self, key: int, near: int, tool: str, gen: int, poll: bool = False) -> None:
        self.poll = poll
        self.key = key
        self.near = near
        self.tool = tool
        self.known = False
        self.gen = gen


class _Cover:
    __slots__ = ("spans", "world", "last", "windows", "rereads", "wrapped", "read")

    def __init__(self, world: int) -> None:
        self.read: Set[Tuple[int, int]] = set()  # windows read, for exact repeats
        self.spans: List[List[int]] = []
        self.world = world
        self.last = -1
        self.windows = 0
        self.rereads = 0
        self.wrapped = False


class _Open:
    __slots__ = ("call_id", "info", "dup", "entry", "tid")

    def __init__(self, call_id: Optional[str], info: _Info, dup: bool, tid: int) -> None:
        self.tid = tid  # the call's identity: its text's, or that of a call it matched
        self.call_id = call_id
        self.info = info
        self.dup = dup
        self.entry: Optional[_Entry] = None


@dataclass(frozen=True)
class _Finding:
    kind: str
    key: Any  # what the loop is about, for escalation
    details: Mapping[str, Any]
    suggestion: str
    now: bool = False  # stops at once (a cap), with no warning first


class LoopGuard:
    """Detects loops in the run's tool calls; give it to `Guarded(inner, loops=...)`.

    Feed it the tools' outputs (`tool_result(..., output=...)`) and it judges
    progress; without them it falls back on the arguments alone. Rules, each
    a warning first and a stop when seen again (see `warnings`):

    - repeated call: the same call (arguments normalised: key order, null
      members, spacing, case and quoting of short texts, path spellings,
      request ids, attempt counters, timestamps, raised limits) returned the
      same result twice in a row with nothing changed between: the third
      such call is stopped before it runs. A new result is progress: polling
      whose result changes never stops. Without outputs: `repeat` identical
      calls (default 3) within `window` calls (default 10).
    - waiting is not looping: identical results are fine while each poll
      waits at least a second (a sleep or wait tool between polls, or the
      poll's own blocking wait argument), up to `max_wait_s` (default 1800 s)
      on one unchanged result; not after a final status ("failed",
      "completed": `stuck_poll`), and not with no wait at all.
    - repeated failure: a deterministic error (permission denied, 401/403/404,
      not found, syntax error, non-fast-forward) or any other error repeated
      `failures` times (default 2) for the same call stops its next attempt,
      across turns; a transient one (429, 5xx, timeouts, "database is
      locked", lock files) gets `transient_retries` retries (default 3): the
      4th transient failure in a row stops.
    - a success of a call that changes the world (a tool named in
      `mutating`, or whose name or shell command says so: edit, write,
      apply, commit, `sed -i`, `git pull`) resets what it may affect: every
      other call may then return something new.
    - repeated result: `paraphrases` different calls of one tool (default
      4) returning one substantial result (80 characters or more); short
      generic results ("200 OK") across distinct inputs are not a loop.
    - paged re-read: windowed reads (start/end lines, offset/limit) of
      lines already read: the 3rd window that brings no new line, or the
      first after a sweep wrapped round to the start.
    - futile search: 5 empty results in a row from one tool with varied
      arguments, a broad one among them (8 without); a search narrower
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
        self._history_len = max(window, max(CYCLE_LENGTHS) * cycle_rounds)

        self._owner: Optional["weakref.ref[Any]"] = None  # the Guarded that feeds it
        self._lock = threading.Lock()
        self._memo: "collections.OrderedDict[Tuple[str, Optional[str]], _Info]" = (
            collections.OrderedDict()
        )
        self._kinds: Dict[str, _ToolKind] = {}
        self._clear()

    def _clear(self) -> None:
        self._history: Deque[_Entry] = collections.deque(maxlen=self._history_len)
        self._tracks: "collections.OrderedDict[int, _Track]" = collections.OrderedDict()
        self._restored: Dict[str, _Track] = {}
        self._results: "collections.OrderedDict[Tuple[str, int], List[Any]]" = (
            collections.OrderedDict()
        )
        self._alias: Dict[int, int] = {}
        self._empties: Dict[str, List[Any]] = {}
        self._narrow: Dict[Tuple[str, bytes], Set[int]] = {}
        self._cover: "collections.OrderedDict[Tuple[str, str], _Cover]" = collections.OrderedDict()
        self._listing: Set[str] = set()
        self._guesses: Set[int] = set()
        self._counts: Dict[str, int] = {}
        self._seen: "collections.OrderedDict[Any, int]" = collections.OrderedDict()
        self._open: List[_Open] = []
        self._world = 0  # successful mutating calls so far
        self._clock = 0.0  # milliseconds waited so far
        self._gen = 0  # waits and world changes so far (the history's epochs)
        self._epoch = 0  # model responses so far
        self._boundary = False
        self._marked = False  # the integration marks responses
        self._in_response: Set[int] = set()  # calls of the current response
        self._listing_world = -1
        self._with_output: Set[str] = set()  # tools whose results carried outputs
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
        """Forget the run: history, counts, warnings and the stop."""
        with self._lock:
            self._clear()

    # -- events ------------------------------------------------------------

    def _response(self, model_call: bool = True) -> None:
        # A model call ended (or a user turn began): the next tool call
        # starts another response. Only model calls say that the
        # integration marks responses at all.
        self._boundary = True
        if model_call:
            self._marked = True

    def _info(self, tool_name: str, args_json: Optional[str]) -> _Info:
        memo_key = (tool_name, args_json)
        info = self._memo.get(memo_key)
        if info is not None:
            return info
        kind = self._kind(tool_name)
        info = _Info(tool_name, args_json, kind)
        if info.value is not None:  # parsed: worth keeping for the same text again
            with self._lock:
                self._memo[memo_key] = info
                if len(self._memo) > _MAX_MEMO:
                    self._memo.popitem(last=False)
        return info

    def _kind(self, tool_name: str) -> "_ToolKind":
        kind = self._kinds.get(tool_name)
        if kind is None:
            kind = _ToolKind(tool_name, tool_name in self.mutating)
            if len(self._kinds) < _MAX_TRACKED:
                self._kinds[tool_name] = kind
        return kind

    def _call(self, tool_name: str, args_json: Optional[str], call_id: Optional[str]) -> None:
        cap = self.limits.get(tool_name)
        if tool_name in self.exempt and cap is None:
            return
        info = self._info(tool_name, args_json)
        with self._lock:
            if self._boundary:
                self._epoch += 1
                self._boundary = False
                self._in_response.clear()
            finding = self._limit(info, cap) if cap is not None else None
            if tool_name in self.exempt:
                self._escalate(finding, clear=True)
                return
            tid = self._alias.get(info.rfp, info.rfp)
            track = self._track(tid)
            dup = self._marked and tid in self._in_response
            self._in_response.add(tid)
            pending = _Open(call_id, info, dup, tid)
            self._open.append(pending)
            if len(self._open) > _MAX_OPEN_CALLS:
                del self._open[0]
            if info.pause is not None:
                self._escalate(finding, clear=True)
                return
            judged_by_output = tool_name in self._with_output
            if not dup and not judged_by_output:
                info.parse(near=self.near_duplicates)
                pending.entry = _Entry(info.key, info.near, tool_name, self._gen, info.poll)
                self._history.append(pending.entry)
            if finding is None and not dup:
                finding = (
                    self._on_call(info, track, tid)
                    or (None if judged_by_output else self._legacy(info))
                    or self._coverage(info)
                    or self._narrower(info)
                )
            self._escalate(finding, clear=True)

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
        with self._lock:
            pending = self._match(tool_name, call_id)
            info = pending.info
            waited = float(duration_ms) if isinstance(duration_ms, (int, float)) else 0.0
            if info.pause is not None:
                self._clock += max(waited, info.pause)
                self._gen += 1
                return
            blocked = info.waits(waited)
            if blocked > 0:
                self._clock += blocked
                self._gen += 1
            if success and info.mutating:
                self._world += 1
                self._gen += 1
            if pending.dup:
                return  # the same call twice in one response: one attempt
            text: Optional[str] = None
            if not success:
                text = (error_summary or "").strip()
                kind = _forms.error_class(text) or "error"
                out: Optional[int] = _forms.normalised_fingerprint(text)
            elif output_digest is not None:
                kind, out = "ok", _forms.text_fingerprint("\x01" + output_digest)
            elif output is not None:
                kind = "ok"
                text = _forms.output_text(output)
                out = (
                    _forms.sampled_fingerprint(text)
                    if len(text) > _forms.LARGE
                    else _forms.text_fingerprint(text)
                )
                if len(self._with_output) < _MAX_TRACKED:
                    self._with_output.add(tool_name)
            else:
                kind, out = "ok", None
            if out is not None and pending.entry is not None:
                pending.entry.known = True
            tid = pending.tid
            calls = 0
            if out is not None:
                tid, calls = self._same_outcome_calls(info, tid, out, kind)
            finding = self._outcome(info, tid, kind, out, text, error_summary)
            if out is not None and success:
                if finding is None and calls >= self.paraphrases - 1:
                    finding = self._repeated_result(info, out, text, calls)
                if (
                    finding is None
                    and text is not None
                    and (len(text) <= 400 or info.tool in self._empties)
                ):
                    finding = self._explore(info, text)
            elif not success:
                finding = finding or self._guessed(info, tid, text or "")
            if success and info.listing and text:
                self._listing = set(_forms.listing_names(text, _MAX_LISTING))
                self._listing_world = self._world
            self._escalate(finding, clear=False)

    def _same_outcome_calls(self, info: _Info, tid: int, out: int, kind: str) -> Tuple[int, int]:
        # The calls of this tool that got this outcome. A call whose raw text
        # is new but whose normalised arguments match one of them is that
        # call again (its text takes the same identity from now on); only
        # then are the arguments parsed.
        key = (info.tool, out)
        entry = self._results.get(key)
        if entry is None or entry[0] != self._world:
            entry = [self._world, {}, -1]
            self._results[key] = entry
            if len(self._results) > _MAX_TRACKED:
                self._results.popitem(last=False)
        else:
            self._results.move_to_end(key)
        calls: Dict[int, _Info] = entry[1]
        if tid not in calls and calls:
            loose = info.parse().loose
            for other_tid, other in calls.items():
                if other.parse().loose == loose:
                    if len(self._alias) >= _MAX_MEMO:
                        self._alias.clear()
                    self._alias[info.rfp] = other_tid
                    return other_tid, len(calls)
        # Calls of one model response are one attempt.
        if tid not in calls and len(calls) < 16 and not (self._marked and entry[2] == self._epoch):
            calls[tid] = info
            entry[2] = self._epoch
        return tid, len(calls)

    def _match(self, tool_name: str, call_id: Optional[str]) -> _Open:
        # The call a result belongs to: by id when the result has one that is
        # open, else the most recent open call of that tool name.
        open_calls = self._open
        if call_id is not None:
            for i in range(len(open_calls) - 1, -1, -1):
                if open_calls[i].call_id == call_id:
                    return open_calls.pop(i)
        for i in range(len(open_calls) - 1, -1, -1):
            if open_calls[i].info.tool == tool_name:
                return open_calls.pop(i)
        # A result with no call seen (the call came before a restart, say):
        # the tool with no arguments stands for it.
        info = _Info(tool_name, None, self._kind(tool_name))
        return _Open(call_id, info, False, info.rfp)

    # -- the rules (the lock is held) --------------------------------------

    def _track(self, loose: int) -> Optional[_Track]:
        track = self._tracks.get(loose)
        if track is None and self._restored:
            track = self._restored.pop(_forms.keyed(self._key, loose), None)
            if track is not None:
                self._tracks[loose] = track
                if track.warned:
                    self._seen[track_key(loose)] = track.warned
        return track

    def _limit(self, info: _Info, cap: int) -> Optional[_Finding]:
        n = self._counts.get(info.tool, 0) + 1
        self._counts[info.tool] = n
        if n < cap:
            return None
        details = {"rule": "tool_limit", "tool_name": info.tool, "count": n, "limit": cap}
        if n == cap:
            return _Finding(
                "tool_limit_reached",
                ("limit-warn", info.tool),
                details,
                f"This is the last {info.tool} call this run allows ({cap}). Make it count, "
                "then work with the results gathered.",
            )
        return _Finding(
            "tool_limit_reached",
            ("limit", info.tool),
            details,
            f"{info.tool} may be called at most {cap} times in a run and this is call {n}. "
            "Use the results gathered, or ask the user to raise the limit.",
            now=True,
        )

    def _on_call(self, info: _Info, track: Optional[_Track], tid: int) -> Optional[_Finding]:
        # The third attempt of a call that returned the same twice, refused
        # before it runs.
        if track is None or track.out is None or track.world != self._world:
            return None
        if track.kind == "transient" or track.same < self._allowed(track) or track.provisional:
            return None
        info._members()
        if info.blocks >= MIN_WAIT_MS and not track.terminal and track.kind == "ok":
            return None  # this poll waits: its result decides
        return self._same_finding(info, track, tid)

    def _same_finding(self, info: _Info, track: _Track, tid: int) -> _Finding:
        n = track.same
        args = info.preview
        if track.kind != "ok":
            details = {
                "rule": "same_call_same_error",
                "tool_name": info.tool,
                "args": args,
                "count": n,
                "failures": n,
                "error_summary": track.error,
                "error_class": track.kind,
            }
            return _Finding(
                "repeated_failure",
                track_key(tid),
                details,
                f"{info.tool} failed {n} times with the same arguments and the same error "
                f"({track.error!r}). Retrying will not help: fix the cause (the arguments, a "
                "permission, a missing resource), try another way, or report the error.",
            )
        out = _forms.preview(_forms.normalise_text(track.head), 120)
        if track.terminal:
            details = {
                "rule": "poll_after_final_state",
                "tool_name": info.tool,
                "args": args,
                "count": n,
                "output": out,
            }
            return _Finding(
                "stuck_poll",
                track_key(tid),
                details,
                f"{info.tool} already reported a final state ({out!r}) and polling it again "
                "returns the same. Act on that state: report it, fix what failed, or start "
                "a new job.",
            )
        details = {
            "rule": "same_call_same_result",
            "tool_name": info.tool,
            "args": args,
            "count": n,
            "output": out,
        }
        return _Finding(
            "repeated_call",
            track_key(tid),
            details,
            f"The agent called {info.tool} with the same arguments {n} times and got the same "
            f"result each time ({out!r}). Calling it again will not change it: use that "
            "result, change the arguments or the approach, or ask the user. To wait for a "
            "change, wait between the calls.",
        )

    def _outcome(
        self,
        info: _Info,
        tid: int,
        kind: str,
        out: Optional[int],
        text: Optional[str],
        error: Optional[str],
    ) -> Optional[_Finding]:
        track = self._track(tid)
        repeat_call = track is not None
        if track is None and kind != "transient" and self.repeat > 2 and self.failures > 1:
            # A call never seen before: nothing to compare, nothing to find.
            track = self._tracks[tid] = _Track(info.tool, self._world)
            if len(self._tracks) > _MAX_TRACKED:
                self._tracks.popitem(last=False)
            track.same = 1 if out is not None else 0
            track.out, track.kind = out, kind
            track.wait_at, track.epoch = self._clock, self._epoch
            if kind == "ok":
                if text is not None:
                    track.head = text[:400]
            else:
                track.error = _forms.preview(error or "", 200)
            return None
        if track is None:
            track = _Track(info.tool, self._world)
            self._tracks[tid] = track
            if len(self._tracks) > _MAX_TRACKED:
                self._tracks.popitem(last=False)
        else:
            self._tracks.move_to_end(tid)
        # A mutating call changed the world itself: only another change since
        # its last outcome makes its own repeat new.
        world = self._world - 1 if kind == "ok" and info.mutating else self._world
        if track.world != world:
            track.same, track.waited, track.out, track.norm = 0, 0.0, None, None
        waited = self._clock - track.wait_at
        same = False
        norm = track.norm
        if out is not None and track.out is not None:
            if isinstance(track.out, str):
                same = _forms.keyed(self._key, out) == track.out
            else:
                same = out == track.out
            if not same and text is not None and kind == "ok" == track.kind:
                # Only repeated calls pay for masking volatile parts; the
                # first repeat has nothing masked to compare with yet.
                norm = _forms.normalised_fingerprint(text)
                same = norm == track.norm
        elif repeat_call and text is not None and kind == "ok":
            norm = _forms.normalised_fingerprint(text)
        # A large result is compared by a sample; one that may be the same
        # again is fingerprinted exactly, and counts as the same for sure only
        # when the one before was too.
        full: Optional[int] = None
        provisional = False
        if same and text is not None and len(text) > _forms.LARGE:
            full = _forms.text_fingerprint(text)
            provisional = track.full is None
            same = provisional or full == track.full
        if same and kind == "transient":
            track.same = 0
        elif same:
            if (
                kind in ("ok", "error")
                and not track.terminal
                and waited >= MIN_WAIT_MS
                and track.waited + waited <= self.max_wait_s * 1000.0
            ):
                track.waited += waited
                track.same = 1  # a poll that waited: looking again is fair
            else:
                track.same += 1
        else:
            track.same = 1 if out is not None else 0
            track.waited = 0.0
        track.tfails = track.tfails + 1 if kind == "transient" else 0
        track.out = out
        track.norm = norm if kind == "ok" else None
        track.full = full
        track.provisional = provisional
        track.kind = kind
        track.world = self._world
        track.wait_at = self._clock
        track.epoch = self._epoch
        if text is not None and kind == "ok":
            track.head = text[:400]
            track.terminal = repeat_call and _forms.is_terminal(text)
        elif kind != "ok":
            track.error = _forms.preview(error or "", 200)
            track.terminal = False
        if kind == "transient" and track.tfails >= self.transient_retries:
            n = track.tfails
            return _Finding(
                "repeated_failure",
                ("transient", tid),
                {
                    "rule": "transient_retries",
                    "tool_name": info.tool,
                    "args": info.preview,
                    "count": n,
                    "failures": n,
                    "error_summary": track.error,
                    "error_class": "transient",
                },
                f"{info.tool} failed {n} times in a row with a transient error "
                f"({track.error!r}). Wait longer before the next attempt, or report that the "
                "service is unavailable.",
            )
        if track.same >= self._allowed(track) and out is not None and kind != "transient":
            return self._same_finding(info, track, tid)
        return None

    def _allowed(self, track: _Track) -> int:
        # Identical outcomes allowed before the next attempt is refused.
        return self.failures if track.kind != "ok" else self.repeat - 1

    def _repeated_result(
        self, info: _Info, out: int, text: Optional[str], calls: int
    ) -> Optional[_Finding]:
        # Different calls of one tool returning one substantial result.
        if text is None or len(text) < SUBSTANTIAL or calls < self.paraphrases - 1:
            return None
        out_text = _forms.preview(_forms.normalise_text(text[:1024]), 120)
        return _Finding(
            "repeated_result",
            ("result", info.tool, out),
            {
                "rule": "varied_calls_same_result",
                "tool_name": info.tool,
                "args": info.preview,
                "count": calls,
                "output": out_text,
            },
            f"{calls} different {info.tool} calls returned the same result ({out_text!r}). "
            "Rephrasing will not find more: use what it returned, try another tool or "
            "source, or ask the user.",
        )

    def _explore(self, info: _Info, text: Optional[str]) -> Optional[_Finding]:
        # Searches with varied arguments that all come back empty.
        if text is None:
            return None
        state = self._empties.get(info.tool)
        if not _forms.is_empty(text):
            if state is not None:
                state[1] = 0
            return None
        if state is None or state[0] != self._world:
            state = [self._world, 0, -1, False, []]
            self._empties[info.tool] = state
        remembered: List[Any] = state[4]
        info.parse()
        remembered.append((info.args.value, info.path))
        del remembered[:-16]
        if self._marked and state[2] == self._epoch:
            return None
        state[1] += 1
        state[2] = self._epoch
        state[3] = state[3] or info.broad
        n = state[1]
        if n < 4 or not (state[3] or n >= 7):
            return None
        return _Finding(
            "futile_search",
            ("empty", info.tool),
            {"rule": "empty_results", "tool_name": info.tool, "args": info.preview, "count": n},
            f"{n} {info.tool} calls in a row found nothing, broad ones among them. The tool "
            "or its source is likely not working: stop searching with it, try another "
            "source, or tell the user.",
        )

    def _narrower(self, info: _Info) -> Optional[_Finding]:
        # A search inside the scope of one that found nothing finds nothing.
        state = self._empties.get(info.tool)
        if state is None or state[0] != self._world:
            return None
        value = info.parse().args.value
        if info.path is None or not isinstance(value, dict):
            return None
        rest = {k: v for k, v in value.items() if v != info.path}
        for old_value, old_path in state[4]:
            if not isinstance(old_value, dict) or old_path is None or old_path == info.path:
                continue
            old_rest = {k: v for k, v in old_value.items() if v != old_path}
            if rest != old_rest or not _forms.path_within(info.path, old_path):
                continue
            key = (info.tool, _forms.dumps(rest))
            calls = self._narrow.setdefault(key, set())
            calls.add(info.loose)
            n = len(calls)
            if n < 2:
                return None
            return _Finding(
                "futile_search",
                ("narrower", key),
                {
                    "rule": "narrower_than_empty",
                    "tool_name": info.tool,
                    "args": info.preview,
                    "count": n,
                },
                f"{info.tool} found nothing in {old_path!r}, so it finds nothing in a part of "
                "it either. Search for something else, or elsewhere.",
            )
        return None

    def _guessed(self, info: _Info, tid: int, error: str) -> Optional[_Finding]:
        # Paths that a listing already showed do not exist.
        if not self._listing or self._listing_world != self._world:
            return None
        info.parse()
        if (
            info.path is None
            or not _forms.is_not_found(error)
            or info.path.rstrip("/").rsplit("/", 1)[-1] in self._listing
        ):
            return None
        self._guesses.add(tid)
        n = len(self._guesses)
        if n < 2:
            return None
        return _Finding(
            "futile_search",
            ("guesses",),
            {
                "rule": "paths_not_in_listing",
                "tool_name": info.tool,
                "args": info.preview,
                "count": n,
                "error_summary": _forms.preview(error),
            },
            f"{n} paths the agent tried do not exist, and the listing it has shows none of "
            "them. Use a path from the listing instead of guessing.",
        )

    def _coverage(self, info: _Info) -> Optional[_Finding]:
        # Windowed reads of one source: paging forward is progress; lines
        # already read are not.
        if info.range is None:
            return None
        rest, a, b = info.range
        key = (info.tool, rest)
        cover = self._cover.get(key)
        if cover is None or cover.world != self._world:
            cover = self._cover[key] = _Cover(self._world)
            if len(self._cover) > _MAX_TRACKED:
                self._cover.popitem(last=False)
        spans = cover.spans
        inside = any(s <= a and b <= e for s, e in spans)
        finding = None
        if inside:
            if (
                not cover.wrapped
                and cover.windows >= 3
                and len(spans) == 1
                and a <= spans[0][0]
                and cover.last > a
            ):
                cover.wrapped = True
            if (a, b) not in cover.read:
                cover.rereads += 1  # exact repeats are the repeated-call rule's
            if cover.wrapped or cover.rereads >= 2:
                finding = _Finding(
                    "paged_reread",
                    ("pages", key),
                    {
                        "rule": "lines_already_read",
                        "tool_name": info.tool,
                        "args": info.preview,
                        "count": cover.rereads,
                        "lines": [a, b],
                    },
                    f"The agent is reading lines {a}-{b} with {info.tool} again; it has read "
                    "them already. Use what it read, and read only lines it has not seen.",
                )
        else:
            merged: List[List[int]] = []
            for s, e in sorted(spans + [[a, b]]):
                if merged and s <= merged[-1][1] + 1:
                    merged[-1][1] = max(merged[-1][1], e)
                else:
                    merged.append([s, e])
            cover.spans = merged[-64:]
        if len(cover.read) < 256:
            cover.read.add((a, b))
        cover.last = a
        cover.windows += 1
        return finding

    def _legacy(self, info: _Info) -> Optional[_Finding]:
        # Calls whose results the guard does not see: the arguments alone.
        # A status read (its name says so) may return something new each
        # time: without its output, repeating it proves nothing. A tool whose
        # results carry outputs is judged by them.
        if info.poll or info.tool in self._with_output:
            return None
        args = info.preview
        history = self._history
        gen = self._gen
        start = max(0, len(history) - self.window)
        n = sum(
            1
            for i in range(start, len(history))
            if history[i].key == info.key and not history[i].known and history[i].gen == gen
        )
        if n >= self.repeat:
            return _Finding(
                "repeated_call",
                ("same", info.key),
                {
                    "rule": "same_call",
                    "tool_name": info.tool,
                    "args": args,
                    "count": n,
                    "window": self.window,
                },
                f"The agent called {info.tool} with the same arguments {n} times in its "
                f"last {self.window} tool calls. Use the result it already has, try a "
                "different approach, or ask the user.",
            )
        cycle = self._cycle()
        if cycle is not None:
            return cycle
        if self.near_duplicates:
            n = sum(
                1
                for i in range(start, len(history))
                if history[i].near == info.near and not history[i].known and history[i].gen == gen
            )
            if n >= self.repeat:
                return _Finding(
                    "near_duplicate_call",
                    ("near", info.near),
                    {
                        "rule": "near_duplicate",
                        "tool_name": info.tool,
                        "args": args,
                        "count": n,
                        "window": self.window,
                    },
                    f"The agent called {info.tool} {n} times in its last {self.window} tool "
                    "calls with arguments that differ only in case, spacing or word order. Use "
                    "the results it already has, try a different approach, or ask the user.",
                )
        return None

    def _cycle(self) -> Optional[_Finding]:
        history = self._history
        for length in CYCLE_LENGTHS:
            span = length * self.cycle_rounds
            if len(history) < span:
                continue
            recent = [history[i] for i in range(len(history) - span, len(history))]
            if any(e.known or e.gen != self._gen or e.poll for e in recent):
                continue
            if any(recent[i].key != recent[i - length].key for i in range(length, span)):
                continue
            period = recent[-length:]
            if len({c.key for c in period}) < length:
                continue  # a shorter cycle, or one call over and over
            names = [c.tool for c in period]
            return _Finding(
                "tool_cycle",
                ("cycle",) + tuple(sorted(c.key for c in period)),
                {
                    "rule": "cycle",
                    "tool_names": names,
                    "length": length,
                    "rounds": self.cycle_rounds,
                },
                f"The agent went round the same {length} calls ({' -> '.join(names)}) "
                f"{self.cycle_rounds} times without progress. Break the cycle: use the "
                "results it has, try a different approach, or ask the user.",
            )
        return None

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
        if seen > self.warnings or finding.now:
            if self._stop is None:
                self._stop = Stop(finding.kind, details, finding.suggestion)
            self._warning = None
        else:
            self._warning = Alert(finding.kind, details, finding.suggestion)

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
            self._restored.clear()

    def _export(self) -> Dict[str, Any]:
        with self._lock:
            tracks: List[List[Any]] = []
            if self._keyed:
                # Digests made with a process key mean nothing to another
                # process: only those keyed with the application's are stored.
                for loose, t in list(self._tracks.items())[-_MAX_EXPORTED:]:
                    if t.world != self._world or t.out is None:
                        continue
                    out = t.out if isinstance(t.out, str) else _forms.keyed(self._key, t.out)
                    tracks.append(
                        [
                            _forms.keyed(self._key, loose),
                            out,
                            t.same,
                            t.tfails,
                            t.kind,
                            int(t.terminal),
                            self._seen.get(track_key(loose), 0),
                        ]
                    )
                for digest, t in list(self._restored.items())[-_MAX_EXPORTED:]:
                    tracks.append(
                        [digest, t.out, t.same, t.tfails, t.kind, int(t.terminal), t.warned]
                    )
            return {
                "key_id": self._key_id if self._keyed else None,
                # Read by kestkit versions before "tracks"; kept empty.
                "history": [],
                "failed": [],
                "seen": [],
                "tracks": tracks[-_MAX_EXPORTED:],
                "counts": [[k, n] for k, n in self._counts.items() if k in self.limits],
                "stop": None
                if self._stop is None
                else {
                    "kind": self._stop.kind,
                    # Arguments, outputs and error texts may hold the user's
                    # data; the stored state keeps the figures only.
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
        restored: Dict[str, _Track] = {}
        for item in _list(data, "tracks"):
            if not (
                isinstance(item, list)
                and len(item) == 7
                and isinstance(item[0], str)
                and isinstance(item[1], str)
                and _is_count(item[2])
                and _is_count(item[3])
                and item[4] in ("ok", "transient", "deterministic", "error")
                and item[5] in (0, 1)
                and _is_count(item[6])
            ):
                raise ValueError(
                    "guard state: loops.tracks entries must be [call, result, same, transient, "
                    "kind, terminal, warnings]"
                )
            t = _Track("", 0)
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
        if not (self._keyed and data.get("key_id") == self._key_id):
            restored = {}

        def apply() -> None:
            with self._lock:
                self._clear()
                self._restored = dict(list(restored.items())[-_MAX_EXPORTED:])
                self._counts = {k: n for k, n in counts.items() if k in self.limits}
                self._stop = stop

        return apply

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


def track_key(loose: int) -> Tuple[str, int]:
    return ("call", loose)


def _list(data: Mapping[str, Any], name: str) -> List[Any]:
    value = data.get(name, [])
    if not isinstance(value, list):
        raise ValueError(f"guard state: loops.{name} must be a list")
    return value


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
