"""One run's memory for the loop rules, and the order the rules are asked in.

What the rules need, within fixed bounds: the calls' last outcomes, the
results shared across calls, the waits and the changes to the world so far,
the model responses, warnings and the stop. The guard's event paths
(`LoopGuard._call`, `LoopGuard._result`) handle the common case themselves,
a call seen for the first time returning what no call of its tool returned
before, and hand everything else to the methods here, which ask the rules
in order and return what the first that applies found. The guard holds its
lock around all of it.
"""

from __future__ import annotations

import collections
import itertools
from typing import TYPE_CHECKING, Any, Deque, Dict, List, Optional, Set, Tuple

from .._sink import Alert, Stop
from . import _errors, _forms, _outputs, _repeats, _search
from ._records import Call, Cover, Entry, Finding, Track, may_affect, track_key

if TYPE_CHECKING:  # pragma: no cover
    from ._loops import LoopGuard

# Memory bounds: calls, results, ranges and open calls tracked; the oldest go first.
MAX_TRACKED = 1024
MAX_OPEN_CALLS = 256
MAX_ALIASES = 512
_MAX_CHANGES = 64  # changes to the world remembered with what they touched
_MAX_RECENT = 8  # recent outputs a batch's inputs are looked up in
RECENT_TEXT = 65536  # what of a long output is kept for that
# A full table sheds this many of its oldest entries at once.
_SHED = 64

# An open call: (call_id, its record, a repeat within its response, its
# identity, its entry in the history of calls judged without outputs).
Open = Tuple[Optional[str], Call, bool, int, Optional[Entry]]


def first_track(first: Tuple[int, int, float, int, str, int]) -> Track:
    """The `Track` of a call whose first outcome was kept as a tuple."""
    track = Track(first[1])
    track.same = 1
    track.out = first[0]
    track.kind = "ok"
    track.wait_at = first[2]
    track.epoch = first[3]
    track.head = first[4]
    track.moved = first[5]
    return track


def shed(table: Dict[Any, Any]) -> None:
    """Forget the oldest entries of a table that grew past its bound."""
    for k in list(itertools.islice(table, _SHED)):
        del table[k]


class Run:
    """What the loop rules remember of one run (until `reset`)."""

    def __init__(self, guard: "LoopGuard") -> None:
        self.guard = guard
        self.history: Deque[Entry] = collections.deque(maxlen=guard._history_len)
        self.history_keys: Deque[int] = collections.deque(maxlen=guard._history_len)
        self.tracks: Dict[int, Any] = {}  # a Track, or a first outcome's tuple
        self._restored: Dict[str, Track] = {}
        self.results: Dict[int, Any] = {}  # by outcome, one tool's apart from another's
        self.alias: Dict[int, int] = {}
        self.empties: Dict[str, List[Any]] = {}
        self.narrow: Dict[Tuple[str, bytes], Set[int]] = {}
        self.cover: Dict[Tuple[str, str], Cover] = {}
        self.listing: Set[str] = set()
        self.guesses: Set[int] = set()
        self.counts: Dict[str, int] = {}
        self.seen: Dict[Any, int] = {}
        self.open: Deque[Open] = collections.deque(maxlen=MAX_OPEN_CALLS)
        self.changes: Deque[Tuple[int, Call]] = collections.deque(maxlen=_MAX_CHANGES)
        self.recent: Deque[str] = collections.deque(maxlen=_MAX_RECENT)
        self.world = 0  # successful changes to the world so far
        self.clock = 0.0  # milliseconds waited so far
        self.gen = 0  # waits and world changes so far (the history's epochs)
        self.epoch = 0  # model responses so far
        self.moved = 0  # results that changed from a call's last one, so far
        self.boundary = False
        self.marked = False  # the integration marks responses
        self.in_response: Set[int] = set()  # calls of the current response
        self.listing_world = -1
        self.with_output: Set[str] = set()  # tools whose results carried outputs
        self.warning: Optional[Alert] = None
        self.stop: Optional[Stop] = None
        # Whether a call's first outcome may take the short path: nothing
        # restored to match it against, and a first outcome never a finding.
        self.fresh = guard.repeat > 2

    @property
    def restored(self) -> Dict[str, Track]:
        return self._restored

    @restored.setter
    def restored(self, tracks: Dict[str, Track]) -> None:
        self._restored = tracks
        self.fresh = not tracks and self.guard.repeat > 2

    # -- events (the guard's lock is held) ----------------------------------

    def call_rules(
        self, info: Call, track: Optional[Track], tid: int, judged_by_output: bool
    ) -> Optional[Finding]:
        """The rules that decide at the call, for a call that may repeat something."""
        finding = None
        if track is not None:
            finding = _repeats.on_call(self, info, track, tid)
        if finding is None and not judged_by_output:
            finding = _repeats.legacy(self, info)
        if finding is None and info.range is not None:
            finding = _search.coverage(self, info)
        if finding is None and self.empties and info.tool in self.empties:
            finding = _search.narrower(self, info)
        return finding

    # -- outcomes (called from the guard's `_result`) ------------------------

    def judged_by_output(self, tool_name: str) -> None:
        # From now on this tool's calls are judged by what they return.
        if len(self.with_output) < MAX_TRACKED:
            self.with_output.add(tool_name)

    def first_outcome(self, key: int, tid: int, info: Call, out: int, text: str) -> None:
        """Record the outcome of a call seen for the first time, returning something new."""
        # Kept as tuples, the call's becoming a `Track` if it comes again.
        results = self.results
        results[key] = (self.world, tid, info, self.epoch)
        if len(results) > MAX_TRACKED:
            shed(results)
        tracks = self.tracks
        tracks[tid] = (out, self.world, self.clock, self.epoch, text[:400], self.moved)
        if len(tracks) > MAX_TRACKED:
            shed(tracks)

    def outcome(
        self,
        info: Call,
        tid: int,
        kind: str,
        out: int,
        text: Optional[str],
        error: Optional[str],
        detail: str,
    ) -> Optional[Finding]:
        """Judge an outcome against the call's last one and its tool's other calls."""
        tid, calls = self.same_outcome_calls(info, tid, out, kind)
        finding = _repeats.outcome(self, info, tid, kind, out, text, error, detail)
        if kind != "ok":
            return finding or _search.guessed(self, info, tid, error or "")
        if finding is None and text is not None and calls >= self.guard.paraphrases - 1:
            finding = _repeats.repeated_result(self, info, out, text, calls)
        return finding

    def other_outcome(
        self,
        info: Call,
        tid: int,
        entry: Optional[Entry],
        success: bool,
        error_summary: Optional[str],
        output: Optional[object],
        output_digest: Optional[str],
    ) -> Optional[Finding]:
        """An outcome that is not a plain text output: a failure, a digest, a value, none."""
        guard = self.guard
        detail = ""
        text: Optional[str] = None
        if not success:
            summary = (error_summary or "").strip()
            said = _forms.output_text(output) if output is not None else None
            kind = _errors.error_class(summary, said) or "error"
            text = summary + "\x00" + said if said else summary
            out: Optional[int] = _outputs.normalised_fingerprint(text)
            if said:
                detail = _errors.telling_line(said)
        elif output_digest is not None:
            kind, out = "ok", _forms.text_fingerprint("\x01" + output_digest)
        elif output is not None:
            kind = "ok"
            text = _forms.output_text(output)
            out = guard._sampled(text) if len(text) > _forms.LARGE else guard._exact(text)
            if info.tool not in self.with_output:
                self.judged_by_output(info.tool)
        else:
            kind, out = "ok", None
        if out is None:
            return _repeats.outcome(self, info, tid, kind, out, text, error_summary, "")
        if entry is not None:
            entry.known = True
        finding = self.outcome(info, tid, kind, out, text, error_summary, detail)
        if success and text is not None:
            finding = self.after_text(info, text, finding)
        return finding

    def after_text(self, info: Call, text: str, finding: Optional[Finding]) -> Optional[Finding]:
        """What a successful call's text says beyond repeats: nothing found, a listing."""
        empty = False
        if len(text) <= 2048 or (self.empties and info.tool in self.empties):
            empty = _outputs.is_empty(text)
            if finding is None and (info.searches or not empty):
                finding = _search.explore(self, info, empty)
        if text and not empty:
            self.recent.append(text if len(text) <= RECENT_TEXT else text[:RECENT_TEXT])
        if info.listing and text:
            self.listing = set(_outputs.listing_names(text, _search.MAX_LISTING))
            self.listing_world = self.world
        return finding

    # -- bookkeeping ---------------------------------------------------------

    def same_outcome_calls(self, info: Call, tid: int, out: int, kind: str) -> Tuple[int, int]:
        # The calls of this tool that got this outcome. A call whose raw text
        # is new but whose normalised arguments match one of them is that
        # call again (its text takes the same identity from now on); only
        # then are the arguments parsed. An outcome seen once is kept as a
        # tuple (world, call identity, call, response), and as
        # [world, {identity: call}, response] from the second call on.
        key = out ^ info.kind.salt
        results = self.results
        entry = results.pop(key, None)
        if entry is not None and entry[0] != self.world and self.changed(info, entry[0], kind):
            entry = None
        if entry is None:
            results[key] = (self.world, tid, info, self.epoch)
            if len(results) > MAX_TRACKED:
                shed(results)
            return tid, 1
        if isinstance(entry, tuple):
            entry = [self.world, {entry[1]: entry[2]}, entry[3]]
        entry[0] = self.world
        results[key] = entry  # the most recently seen outcomes are the last forgotten
        calls: Dict[int, Call] = entry[1]
        if tid not in calls:
            loose = info.parse().loose
            for other_tid, other in calls.items():
                if other.parse().loose == loose:
                    if len(self.alias) >= MAX_ALIASES:
                        self.alias.clear()
                    self.alias[info.rfp] = other_tid
                    return other_tid, len(calls)
            # Calls of one model response are one attempt.
            if len(calls) < 16 and not (self.marked and entry[2] == self.epoch):
                calls[tid] = info
                entry[2] = self.epoch
        return tid, len(calls)

    def changed(self, info: Call, since: int, kind: str = "ok") -> bool:
        """Whether the world changed since `since` in a way that may alter this outcome.

        A success may change with any change (what shared state a read sees
        is not in its arguments); a failure only with a change that may
        reach its call (`may_affect`): a reply sent elsewhere does not undo
        "already refunded".
        """
        if since >= self.world:
            return False
        if kind == "ok":
            return True
        changes = self.changes
        if not changes or changes[0][0] > since + 1:
            return True  # changes forgotten: any of them may have reached it
        for seq, change in reversed(changes):
            if seq <= since:
                break
            if may_affect(change, info):
                return True
        return False

    def match(self, tool_name: str, call_id: Optional[str]) -> Open:
        # The call a result belongs to: by id when the result has one that is
        # open, else the most recent open call of that tool name.
        open_calls = self.open
        if call_id is not None:
            for i in range(len(open_calls) - 1, -1, -1):
                found = open_calls[i]
                if found[0] == call_id:
                    del open_calls[i]
                    return found
        for i in range(len(open_calls) - 1, -1, -1):
            found = open_calls[i]
            if found[1].tool == tool_name:
                del open_calls[i]
                return found
        # A result with no call seen (the call came before a restart, say):
        # the tool with no arguments stands for it.
        info = self.guard._info(tool_name, None)
        return (call_id, info, False, info.rfp, None)

    def track(self, tid: int) -> Optional[Track]:
        track = self.tracks.get(tid)
        if track.__class__ is tuple:
            track = self.tracks[tid] = first_track(track)
        elif track is None and self._restored:
            track = self._restored.pop(_forms.keyed(self.guard._key, tid), None)
            if not self._restored:
                self.fresh = self.guard.repeat > 2
            if track is not None:
                self.keep(tid, track)
                if track.warned:
                    self.seen[track_key(tid)] = track.warned
        return track

    def keep(self, tid: int, track: Track) -> None:
        tracks = self.tracks
        tracks[tid] = track
        if len(tracks) > MAX_TRACKED:
            shed(tracks)

    def touch(self, tid: int, track: Track) -> None:
        # The most recently judged calls are the last to be forgotten.
        tracks = self.tracks
        if next(reversed(tracks)) != tid:
            del tracks[tid]
            tracks[tid] = track

    # -- warnings and stops ------------------------------------------------

    def escalate(self, finding: Optional[Finding], *, clear: bool) -> None:
        if finding is None:
            if clear:
                self.warning = None
            return
        seen = self.seen.pop(finding.key, 0) + 1
        self.seen[finding.key] = seen
        if len(self.seen) > MAX_TRACKED:
            shed(self.seen)
        details = dict(finding.details)
        details["seen"] = seen
        if seen > self.guard.warnings or finding.now:
            if self.stop is None:
                self.stop = Stop(finding.kind, details, finding.suggestion)
            self.warning = None
        else:
            self.warning = Alert(finding.kind, details, finding.suggestion)
