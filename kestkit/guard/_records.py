"""What the loop guard remembers of tools, calls and their outcomes.

A tool's kind is worked out once per name; a call's record once per
distinct argument text (memoised by its fingerprint), and its arguments are
read only as far as a rule needs them: the few members that decide at the
call (a pause, a shell command, a reader's window, an editor's
sub-command) for calls that may have them, the normal forms only when a
result repeats one seen before or the guard sees no results. Healthy batch
work of novel calls pays for no normalising.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, FrozenSet, List, Mapping, Optional, Set, Tuple, Union

from . import _args, _calls, _forms

# A poll counts as waiting when this much time passed in sleeps, waits or the
# poll's own blocking wait since the last one.
MIN_WAIT_MS = 1000.0

# Arguments this short are parsed at the call: well under a microsecond.
_PARSE_AT_CALL = 256
_QUERY_NAMES = frozenset("q query search pattern term terms keywords keyword text filter".split())
_WILDCARDS = frozenset(("*", "%", ".*", "**", "*:*"))


class ToolKind:
    """What a tool's name says about it, worked out once per name."""

    __slots__ = (
        "prefix",
        "words",
        "may_pause",
        "shell",
        "mutating",
        "marked",
        "listing",
        "poll",
        "reader",
        "family",
        "worldwide",
        "workspace",
        "files",
        "subcommand",
    )

    def __init__(self, tool: str, marked: bool) -> None:
        words = _calls.name_words(tool)
        self.prefix = tool.encode("utf-8", "surrogatepass") + b"\x00"
        self.words = words
        self.may_pause = bool(words & _calls.PAUSE_WORDS)
        self.shell = bool(words & _calls.SHELL_WORDS) and not _calls.is_mutating(
            words - _calls.SHELL_WORDS, None
        )
        self.marked = marked  # named in LoopGuard(mutating=...)
        self.mutating = marked or (not self.shell and _calls.is_mutating(words, None))
        self.listing = not self.shell and _calls.is_listing(words, None)
        self.poll = _calls.is_poll(words)
        self.reader = _calls.is_reader(words)
        self.family = _calls.family(words)
        self.worldwide = _calls.is_worldwide(words)
        self.workspace = self.shell or _calls.is_workspace(words)
        self.files = _calls.changes_files(words)  # a change by it is a change to files
        # Whether this tool's calls carry a sub-command (`{"command": "view"}`),
        # learnt from its first call whose arguments were read.
        self.subcommand: Optional[bool] = None


class Call:
    """What the rules need of one call's arguments."""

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
        "sleeps",
        "mutating",
        "worldwide",
        "listing",
        "range",
        "path",
        "broad",
        "poll",
        "reader",
        "searches",
        "value",
        "touched_",
    )

    def __init__(self, tool: str, args_json: Optional[str], kind: ToolKind, rfp: int) -> None:
        self.tool = tool
        self.raw = args_json
        self.rfp = rfp
        self.kind = kind
        self.parsed = False
        self.args = NO_ARGS
        self.key = self.loose = rfp
        self.near = 0
        self.pause: Optional[float] = None
        self.blocks = 0.0  # how long it asks to block for news
        self.sleeps = 0.0  # how long its own command sleeps first
        self.mutating = kind.mutating
        self.worldwide = kind.marked or kind.worldwide  # a change that may reach any call
        self.listing = kind.listing
        self.range: Optional[Tuple[str, int, int]] = None
        self.path: Optional[str] = None
        self.broad = False
        self.poll = kind.poll
        self.reader = kind.reader
        self.searches = not kind.shell  # whether an empty result says nothing was found
        self.value: Any = None
        self.touched_: Optional[FrozenSet[str]] = None
        # What decides at the call needs the parsed value (a JSON parse, no
        # normalising). Other calls are parsed when a rule needs them.
        if (
            kind.may_pause
            or kind.shell
            or kind.reader
            or (kind.mutating and kind.subcommand is not False)
            or (args_json is not None and len(args_json) <= _PARSE_AT_CALL)
        ):
            self.members()

    def members(self) -> Any:
        """The parsed arguments, and what the members that decide at the call say."""
        if self.value is not None:
            return self.value
        kind = self.kind
        value = self.value = _args.parse_value(self.raw)
        if not isinstance(value, dict):
            return value
        if kind.may_pause:
            self.pause = _calls.pause_ms(kind.words, value)
        if self.pause is None and value:
            self.blocks = _calls.blocking_wait_ms(value)
        if kind.shell:
            self.pause = _calls.shell_pause_ms(value)
            if self.pause is not None:
                return value
            self.searches = _calls.shell_searches(value)
            if not self.mutating and _calls.is_mutating(kind.words, value):
                self.mutating = self.worldwide = True  # a command may change anything
            self.listing = self.listing or _calls.is_listing(kind.words, value)
            self.sleeps = _calls.shell_sleep_ms(value)
            self.range = _calls.command_range(value)
            return value
        verb = _calls.subcommand(value)
        if kind.subcommand is None:
            kind.subcommand = verb is not None
        reads = None if verb is None else _calls.subcommand_reads(verb)
        if reads is True:  # an editor's "view": a read, whatever the tool's name says
            self.mutating = kind.marked
            self.reader = True
        elif reads is False:
            self.mutating = True
        elif verb is None and not kind.mutating:
            if _calls.writes_data(value):
                self.mutating = True
            cmd = _calls.command_text(value)
            if cmd is not None and " " in cmd.strip():  # a command-line client (kubectl, gh)
                if _calls.command_mutates(kind.words, cmd):
                    self.mutating = self.worldwide = True
                self.range = _calls.command_range(value)
        if self.reader and self.range is None:
            self.range = _calls.line_range(value)
        return value

    def waits(self, duration_ms: float, success: bool) -> float:
        """How long this call waited for its result, in the wait clock's terms.

        A command's own sleep always; a wait it asks for (a long poll's, an
        interactive process's yield) only when it returned without failing,
        since a failure returns early; a bound (`timeout`) never.
        """
        if self.value is None:
            if duration_ms < MIN_WAIT_MS:
                return 0.0  # a call this quick waited for nothing
            self.members()
        w = self.sleeps
        if success and self.blocks > w:
            w = self.blocks
        return max(duration_ms, w) if w > 0 else 0.0

    def parse(self, near: bool = False) -> "Call":
        """Normalise the arguments (key and loose forms, path, breadth)."""
        if self.parsed:
            if near and not self.near:
                self.near = _forms.text_fingerprint(
                    self.tool + "\x00" + _args.loose_words(self.raw)
                )
            return self
        self.parsed = True
        prefix = self.kind.prefix
        args = self.args = _args.parse_args(self.raw, self.members())
        value = args.value
        self.key = _forms.prefixed_fingerprint(prefix, args.key)
        self.loose = (
            self.key if args.loose is args.key else _forms.prefixed_fingerprint(prefix, args.loose)
        )
        self.path = _args.path_arg(value)
        self.broad = _broad(value)
        if near:
            self.near = _forms.text_fingerprint(self.tool + "\x00" + _args.loose_words(self.raw))
        return self

    def touched(self) -> FrozenSet[str]:
        """The values naming what this call touches (ids, names, paths)."""
        if self.touched_ is None:
            value = self.members()
            self.touched_ = _args.touched_values(value) if isinstance(value, dict) else frozenset()
        return self.touched_

    @property
    def preview(self) -> str:
        return _forms.preview(self.parse().args.text)


NO_ARGS = _args.parse_args(None)


def _broad(value: Any) -> bool:
    # One short query and nothing else ("cfd", "navier-stokes"), or a wildcard
    # query however deep it sits (`{"filter": {"query": "*"}}`).
    if not isinstance(value, dict):
        return False
    strings = [v for v in value.values() if isinstance(v, str)]
    if len(strings) == 1 and len(strings[0]) <= 24 and len(strings[0].split()) <= 2:
        return True
    stack: List[Tuple[Any, int]] = [(value, 0)]
    while stack:
        v, depth = stack.pop()
        for k, x in v.items():
            if isinstance(x, str) and isinstance(k, str) and k.lower() in _QUERY_NAMES:
                if x.strip() in _WILDCARDS:
                    return True
            elif isinstance(x, dict) and depth < 2:
                stack.append((x, depth + 1))
    return False


def may_affect(change: Call, call: Call) -> bool:
    """Whether a successful change may alter what a call returns.

    A shell command, a tool the user marked, or one that changes
    permissions, settings or installed packages may alter anything. Else:
    calls of the same tool or the same family (`zendesk_update_ticket`,
    `zendesk_get_ticket`), calls that name what it touched (a path, a
    ticket id), and, after a change to a file, anything that runs code or
    reads the workspace.
    """
    if change.worldwide or change.tool == call.tool:
        return True
    ck, k = change.kind, call.kind
    if ck.family & k.family:
        return True
    mine = change.touched()
    if mine and not mine.isdisjoint(call.touched()):
        return True
    where, there = _args.path_arg(change.members()), _args.path_arg(call.members())
    if where is not None and there is not None:
        if _args.paths_overlap(_args.norm_path(where), _args.norm_path(there)):
            return True
    if where is not None or ck.workspace or ck.files:
        return k.workspace or there is not None
    return False


class Track:
    """One call (by its identity) and what it last returned."""

    __slots__ = (
        "tool",
        "out",
        "norm",
        "same",
        "kind",
        "tfails",
        "patient",
        "world",
        "wait_at",
        "waited",
        "epoch",
        "terminal",
        "head",
        "error",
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
        self.patient = False  # each of them after a wait
        self.world = world
        self.wait_at = 0.0
        self.waited = 0.0
        self.epoch = -1
        self.terminal = False
        self.head = ""
        self.error = ""
        self.warned = 0  # warnings given before a restore
        self.full: Optional[int] = None  # a large result's exact fingerprint, when taken
        self.provisional = False  # the last "same" rests on a large result's sample


class Entry:
    """A call in the history of calls whose results the guard has not seen."""

    __slots__ = ("key", "near", "tool", "known", "gen", "poll")

    def __init__(self, key: int, near: int, tool: str, gen: int, poll: bool = False) -> None:
        self.poll = poll
        self.key = key
        self.near = near
        self.tool = tool
        self.known = False
        self.gen = gen


class Cover:
    """The windows of one source read so far."""

    __slots__ = ("spans", "world", "last", "windows", "rereads", "wrapped", "read")

    def __init__(self, world: int) -> None:
        self.read: Set[Tuple[int, int]] = set()  # windows read, for exact repeats
        self.spans: List[List[int]] = []
        self.world = world
        self.last = -1
        self.windows = 0
        self.rereads = 0
        self.wrapped = False


class Open:
    """A call whose result has not come yet."""

    __slots__ = ("call_id", "info", "dup", "entry", "tid")

    def __init__(self, call_id: Optional[str], info: Call, dup: bool, tid: int) -> None:
        self.tid = tid  # the call's identity: its text's, or that of a call it matched
        self.call_id = call_id
        self.info = info
        self.dup = dup
        self.entry: Optional[Entry] = None


@dataclass(frozen=True)
class Finding:
    kind: str
    key: Any  # what the loop is about, for escalation
    details: Mapping[str, Any]
    suggestion: str
    now: bool = False  # stops at once (a cap), with no warning first


def track_key(tid: int) -> Tuple[str, int]:
    return ("call", tid)
