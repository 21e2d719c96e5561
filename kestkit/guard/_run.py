"""One run's memory for the loop rules, and the order the rules are asked in.

`Run.call` and `Run.result` take each tool event, keep what the rules need
(the calls' last outcomes, the results shared across calls, the waits and
the changes to the world so far, the model responses) within fixed bounds,
and return what the first rule that applies found. The guard holds its lock
around both.
"""

from __future__ import annotations

import collections
from typing import TYPE_CHECKING, Any, Deque, Dict, List, Optional, Set, Tuple

from .._sink import Alert, Stop
from . import _errors, _forms, _outputs, _repeats, _search
from ._records import Call, Cover, Entry, Finding, Open, Track, may_affect, track_key

if TYPE_CHECKING:  # pragma: no cover
    from ._loops import LoopGuard

# Memory bounds: calls, results, ranges and open calls tracked; the oldest go first.
MAX_TRACKED = 1024
MAX_OPEN_CALLS = 256
MAX_ALIASES = 512
_MAX_CHANGES = 64  # changes to the world remembered with what they touched
_MAX_RECENT = 8  # recent outputs a batch's inputs are looked up in
_RECENT_TEXT = 65536


class Run:
    """What the loop rules remember of one run (until `reset`)."""

    def __init__(self, guard: "LoopGuard") -> None:
        self.guard = guard
        self.history: Deque[Entry] = collections.deque(maxlen=guard._history_len)
        self.tracks: Dict[int, Track] = {}
        self.restored: Dict[str, Track] = {}
        self.results: Dict[Tuple[str, int], List[Any]] = {}
        self.alias: Dict[int, int] = {}
        self.empties: Dict[str, List[Any]] = {}
        self.narrow: Dict[Tuple[str, bytes], Set[int]] = {}
        self.cover: Dict[Tuple[str, str], Cover] = {}
        self.listing: Set[str] = set()
        self.guesses: Set[int] = set()
        self.counts: Dict[str, int] = {}
        self.seen: Dict[Any, int] = {}
        self.open: List[Open] = []
        self.changes: Deque[Tuple[int, Call]] = collections.deque(maxlen=_MAX_CHANGES)
        self.recent: Deque[str] = collections.deque(maxlen=_MAX_RECENT)
        self.world = 0  # successful changes to the world so far
        self.clock = 0.0  # milliseconds waited so far
        self.gen = 0  # waits and world changes so far (the history's epochs)
        self.epoch = 0  # model responses so far
        self.boundary = False
        self.marked = False  # the integration marks responses
        self.in_response: Set[int] = set()  # calls of the current response
        self.listing_world = -1
        self.with_output: Set[str] = set()  # tools whose results carried outputs
        self.warning: Optional[Alert] = None
        self.stop: Optional[Stop] = None

    # -- events (the guard's lock is held) ----------------------------------

    def call(self, info: Call, call_id: Optional[str], cap: Optional[int]) -> Optional[Finding]:
        if self.boundary:
            self.epoch += 1
            self.boundary = False
            self.in_response.clear()
        finding = _repeats.limit(self, info, cap) if cap is not None else None
        if info.tool in self.guard.exempt:
            return finding
        tid = self.alias.get(info.rfp, info.rfp)
        track = self.track(tid)
        dup = self.marked and tid in self.in_response
        self.in_response.add(tid)
        pending = Open(call_id, info, dup, tid)
        self.open.append(pending)
        if len(self.open) > MAX_OPEN_CALLS:
            del self.open[0]
        if info.pause is not None or dup:
            return finding
        judged_by_output = info.tool in self.with_output
        if not judged_by_output:
            info.parse(near=self.guard.near_duplicates)
            pending.entry = Entry(info.key, info.near, info.tool, self.gen, info.poll)
            self.history.append(pending.entry)
        if finding is not None:
            return finding
        if track is not None:
            finding = _repeats.on_call(self, info, track, tid)
        if finding is None and not judged_by_output:
            finding = _repeats.legacy(self, info)
        if finding is None and info.range is not None:
            finding = _search.coverage(self, info)
        if finding is None and info.tool in self.empties:
            finding = _search.narrower(self, info)
        return finding

    def result(
        self,
        tool_name: str,
        success: bool,
        duration_ms: Any,
        error_summary: Optional[str],
        call_id: Optional[str],
        output: Optional[object],
        output_digest: Optional[str],
    ) -> Optional[Finding]:
        pending = self.match(tool_name, call_id)
        info = pending.info
        waited = (
            float(duration_ms)
            if isinstance(duration_ms, (int, float)) and not isinstance(duration_ms, bool)
            else 0.0
        )
        if info.pause is not None:
            self.clock += max(waited, info.pause)
            self.gen += 1
            return None
        blocked = info.waits(waited, success)
        if blocked > 0:
            self.clock += blocked
            self.gen += 1
        if success and info.kind.subcommand and info.value is None:
            info.members()  # its sub-command says whether it changed anything
        if success and info.mutating:
            self.world += 1
            self.gen += 1
            self.changes.append((self.world, info))
        if pending.dup:
            return None  # the same call twice in one response: one attempt
        text: Optional[str] = None
        detail = ""
        if not success:
            summary = (error_summary or "").strip()
            said = _forms.output_text(output) if output is not None else None
            kind = _errors.error_class(summary, said) or "error"
            if said:
                detail = _errors.telling_line(said)
                text = summary + "\x00" + said
            else:
                text = summary
            out: Optional[int] = _outputs.normalised_fingerprint(text)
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
            if len(self.with_output) < MAX_TRACKED:
                self.with_output.add(tool_name)
        else:
            kind, out = "ok", None
        if out is not None and pending.entry is not None:
            pending.entry.known = True
        tid = pending.tid
        calls = 0
        if out is not None:
            tid, calls = self.same_outcome_calls(info, tid, out, kind)
        finding = _repeats.outcome(self, info, tid, kind, out, text, error_summary, detail)
        if not success:
            return finding or _search.guessed(self, info, tid, error_summary or "")
        if text is not None:
            if finding is None and calls >= self.guard.paraphrases - 1:
                finding = _repeats.repeated_result(self, info, out or 0, text, calls)
            if len(text) <= 2048 or info.tool in self.empties:
                empty = _outputs.is_empty(text)
                if finding is None and (info.searches or not empty):
                    finding = _search.explore(self, info, empty)
            else:
                empty = False
            if not empty and text:
                self.recent.append(text if len(text) <= _RECENT_TEXT else text[:_RECENT_TEXT])
            if info.listing and text:
                self.listing = set(_outputs.listing_names(text, _search.MAX_LISTING))
                self.listing_world = self.world
        return finding

    # -- bookkeeping ---------------------------------------------------------

    def same_outcome_calls(self, info: Call, tid: int, out: int, kind: str) -> Tuple[int, int]:
        # The calls of this tool that got this outcome. A call whose raw text
        # is new but whose normalised arguments match one of them is that
        # call again (its text takes the same identity from now on); only
        # then are the arguments parsed.
        key = (info.tool, out)
        results = self.results
        entry = results.pop(key, None)
        if entry is None or (entry[0] != self.world and self.changed(info, entry[0], kind)):
            entry = [self.world, {}, -1]
        entry[0] = self.world
        results[key] = entry  # the most recently seen outcomes are the last forgotten
        if len(results) > MAX_TRACKED:
            del results[next(iter(results))]
        calls: Dict[int, Call] = entry[1]
        if tid not in calls and calls:
            loose = info.parse().loose
            for other_tid, other in calls.items():
                if other.parse().loose == loose:
                    if len(self.alias) >= MAX_ALIASES:
                        self.alias.clear()
                    self.alias[info.rfp] = other_tid
                    return other_tid, len(calls)
        # Calls of one model response are one attempt.
        if tid not in calls and len(calls) < 16 and not (self.marked and entry[2] == self.epoch):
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
        if open_calls:
            last = open_calls[-1]
            if last.call_id == call_id and last.info.tool == tool_name:
                return open_calls.pop()
        if call_id is not None:
            for i in range(len(open_calls) - 1, -1, -1):
                if open_calls[i].call_id == call_id:
                    return open_calls.pop(i)
        for i in range(len(open_calls) - 1, -1, -1):
            if open_calls[i].info.tool == tool_name:
                return open_calls.pop(i)
        # A result with no call seen (the call came before a restart, say):
        # the tool with no arguments stands for it.
        info = self.guard._info(tool_name, None)
        return Open(call_id, info, False, info.rfp)

    def track(self, tid: int) -> Optional[Track]:
        track = self.tracks.get(tid)
        if track is None and self.restored:
            track = self.restored.pop(_forms.keyed(self.guard._key, tid), None)
            if track is not None:
                self.keep(tid, track)
                if track.warned:
                    self.seen[track_key(tid)] = track.warned
        return track

    def keep(self, tid: int, track: Track) -> None:
        tracks = self.tracks
        tracks[tid] = track
        if len(tracks) > MAX_TRACKED:
            del tracks[next(iter(tracks))]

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
            del self.seen[next(iter(self.seen))]
        details = dict(finding.details)
        details["seen"] = seen
        if seen > self.guard.warnings or finding.now:
            if self.stop is None:
                self.stop = Stop(finding.kind, details, finding.suggestion)
            self.warning = None
        else:
            self.warning = Alert(finding.kind, details, finding.suggestion)
