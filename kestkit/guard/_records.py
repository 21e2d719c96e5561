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

import zlib
from dataclasses import dataclass
from typing import Any, FrozenSet, List, Mapping, Optional, Set, Tuple, Type, Union, cast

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
        "tells",
        "subcommand",
        "crc",
        "size",
        "salt",
        "anywhere",
        "searches",
        "parse_at_call",
        "call",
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
        self.tells = _calls.tells(words)  # a message, a comment, a note
        self.crc = zlib.crc32(self.prefix)  # where a call's fingerprint starts
        self.size = len(self.prefix)
        self.salt = hash(self.prefix)  # the same, for identities that stay in the process
        self.anywhere = marked or self.worldwide
        self.searches = not self.shell
        # Whether this tool's calls carry a sub-command (`{"command": "view"}`),
        # learnt from its first call whose arguments were read.
        self.subcommand: Optional[bool] = None
        self.parse_at_call = self.may_pause or self.shell or self.reader or self.mutating
        # This tool's calls: what the name says is theirs until their
        # arguments say otherwise, with nothing to copy per call.
        self.call: Type[Call] = cast(
            "Type[Call]",
            type(
                "Call",
                (Call,),
                {
                    "__slots__": (),
                    "tool": tool,
                    "kind": self,
                    "mutating": self.mutating,
                    "worldwide": self.anywhere,
                    "listing": self.listing,
                    "poll": self.poll,
                    "reader": self.reader,
                    "searches": self.searches,
                },
            ),
        )


class Call:
    """What the rules need of one call's arguments.

    Built once per distinct argument text; most members keep their class
    defaults until a rule reads the arguments.
    """

    parsed = False
    args: _args.Args = _args.parse_args(None)
    key = 0
    loose_: Optional[int] = None
    near = 0
    pause: Optional[float] = None
    blocks = 0.0  # how long it asks to block for news
    sleeps = 0.0  # how long its own command sleeps first
    range: Optional[Tuple[str, int, int]] = None
    value: Any = None
    touched_: Optional[FrozenSet[str]] = None

    # Given by the tool's kind (`ToolKind.call`, a subclass per tool that
    # holds them), and set on a call whose arguments say otherwise.
    tool: str
    kind: ToolKind
    mutating: bool
    worldwide: bool  # a change that may reach any call
    listing: bool
    poll: bool
    reader: bool
    searches: bool  # whether an empty result says nothing was found

    def __init__(self, args_json: Optional[str], rfp: int) -> None:
        self.raw = args_json
        self.rfp = rfp
        # What decides at the call needs the parsed value (a JSON parse, no
        # normalising). Other calls are parsed when a rule needs them.
        if self.kind.parse_at_call or (args_json is not None and len(args_json) <= _PARSE_AT_CALL):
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
            kind.parse_at_call = (
                kind.may_pause or kind.reader or (kind.mutating and verb is not None)
            )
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
        self.key = _forms.prefixed_fingerprint(prefix, args.key)
        if near:
            self.near = _forms.text_fingerprint(self.tool + "\x00" + _args.loose_words(self.raw))
        return self

    @property
    def path(self) -> Optional[str]:
        """The path the call works on, in its one spelling."""
        return _args.path_arg(self.parse().args.value)

    @property
    def broad(self) -> bool:
        """One short query and nothing else, or a wildcard query."""
        return _broad(self.parse().args.value)

    @property
    def loose(self) -> int:
        """The fingerprint of the loose form (made when first asked for)."""
        if self.loose_ is None:
            args = self.parse().args
            loose = args.loose
            self.loose_ = (
                self.key
                if loose is args.key
                else _forms.prefixed_fingerprint(self.kind.prefix, loose)
            )
        return self.loose_

    def touched(self) -> FrozenSet[str]:
        """The values naming what this call touches (ids, names, paths)."""
        if self.touched_ is None:
            value = self.members()
            self.touched_ = _args.touched_values(value) if isinstance(value, dict) else frozenset()
        return self.touched_

    @property
    def preview(self) -> str:
        return _forms.preview(self.parse().args.text)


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
    """Whether a successful change may alter what a failed call returns.

    Most changes may alter anything: an edit, a deploy, an update through
    an API reach what other calls read in ways their arguments do not show.
    What the agent says (a message, a reply, a comment, a note to itself)
    reaches only calls of the same tool or family (`zendesk_add_comment`,
    `zendesk_get_ticket`) and calls that name what it touched (a ticket id,
    a path): a reply to the customer does not undo "already refunded".
    """
    if not change.kind.tells or change.worldwide or change.tool == call.tool:
        return True
    if change.kind.family & call.kind.family:
        return True
    mine = change.touched()
    if mine and not mine.isdisjoint(call.touched()):
        return True
    where, there = _args.path_arg(change.members()), _args.path_arg(call.members())
    return (
        where is not None
        and there is not None
        and _args.paths_overlap(_args.norm_path(where), _args.norm_path(there))
    )


class Track:
    """One call (by its identity) and what it last returned.

    The members a call's first outcome does not set keep their class
    defaults, so that recording a call seen once costs little.
    """

    out: Union[int, str, None] = None  # fingerprint; a keyed digest once restored
    norm: Optional[int] = None  # the same, volatile parts masked (for repeats)
    same = 0  # identical outcomes in a row with no progress between
    kind = ""  # "ok", "transient", "unknown", "deterministic" or "error"
    tfails = 0  # transient failures in a row
    patient = False  # each of them after a wait
    wait_at = 0.0
    waited = 0.0
    epoch = -1
    terminal = False
    head = ""
    error = ""
    warned = 0  # warnings given before a restore
    full: Optional[int] = None  # a large result's exact fingerprint, when taken
    provisional = False  # the last "same" rests on a large result's sample
    moved = 0  # the run's count of results that changed, at this call's last outcome

    def __init__(self, world: int) -> None:
        self.world = world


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


@dataclass(frozen=True)
class Finding:
    kind: str
    key: Any  # what the loop is about, for escalation
    details: Mapping[str, Any]
    suggestion: str
    now: bool = False  # stops at once (a cap), with no warning first


def track_key(tid: int) -> Tuple[str, int]:
    return ("call", tid)
