"""The rules on repeats: a call again with the same outcome, and calls that agree.

- the same call, the same result (or the same failure) with nothing changed
  between: allowed twice, refused at the third attempt; a poll that waits
  between identical results is fair, until it reports a final state;
- transient failures get a bounded number of retries in a row;
- different calls of one tool that keep returning one substantial result;
- without outputs: the same arguments within a window of calls, cycles of
  two to five calls, and near-duplicates when asked for;
- a cap on a tool's calls per run.

Each returns a `Finding` (what, about which call, what to do instead) or
None; the guard's lock is held.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

from . import _forms, _outputs
from ._records import MIN_WAIT_MS, Call, Finding, Track, track_key

if TYPE_CHECKING:  # pragma: no cover
    from ._run import Run

CYCLE_LENGTHS = (2, 3, 4, 5)
# Failure classes retried a bounded number of times in a row rather than
# stopped at their third identical attempt: transient ones, and those whose
# summary is a bare exit status with no output to read ("unknown": without
# the output the guard cannot tell a flake from a fault).
RETRIED = ("transient", "unknown")
# A result shorter than this is too generic to say that different calls
# looped ("200 OK", "(no matches)", "Edited a.py").
SUBSTANTIAL = 80


def limit(run: "Run", info: Call, cap: int) -> Optional[Finding]:
    n = run.counts.get(info.tool, 0) + 1
    run.counts[info.tool] = n
    if n < cap:
        return None
    details = {"rule": "tool_limit", "tool_name": info.tool, "count": n, "limit": cap}
    if n == cap:
        return Finding(
            "tool_limit_reached",
            ("limit-warn", info.tool),
            details,
            f"This is the last {info.tool} call this run allows ({cap}). Make it count, "
            "then work with the results gathered.",
        )
    return Finding(
        "tool_limit_reached",
        ("limit", info.tool),
        details,
        f"{info.tool} may be called at most {cap} times in a run and this is call {n}. "
        "Use the results gathered, or ask the user to raise the limit.",
        now=True,
    )


def allowed(run: "Run", track: Track) -> int:
    # Identical outcomes allowed before the next attempt is refused.
    return run.guard.failures if track.kind != "ok" else run.guard.repeat - 1


def on_call(run: "Run", info: Call, track: Track, tid: int) -> Optional[Finding]:
    # The third attempt of a call that returned the same twice, refused
    # before it runs.
    if track.out is None or track.kind in RETRIED or track.provisional:
        return None
    if track.same < allowed(run, track):
        return None
    if track.world != run.world and run.changed(info, track.world, track.kind):
        return None
    info.members()
    if info.blocks >= MIN_WAIT_MS and not track.terminal and track.kind == "ok":
        return None  # this poll waits: its result decides
    return same_finding(info, track, tid)


def same_finding(info: Call, track: Track, tid: int) -> Finding:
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
        said = ""
        if track.head:
            details["output"] = track.head
            said = f", saying {track.head!r}"
        return Finding(
            "repeated_failure",
            track_key(tid),
            details,
            f"{info.tool} failed {n} times with the same arguments and the same error "
            f"({track.error!r}{said}). Retrying will not help: fix the cause (the arguments, "
            "a permission, a missing resource), try another way, or report the error.",
        )
    out = _forms.preview(_outputs.normalise_text(track.head), 120)
    if track.terminal:
        details = {
            "rule": "poll_after_final_state",
            "tool_name": info.tool,
            "args": args,
            "count": n,
            "output": out,
        }
        return Finding(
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
    return Finding(
        "repeated_call",
        track_key(tid),
        details,
        f"The agent called {info.tool} with the same arguments {n} times and got the same "
        f"result each time ({out!r}). Calling it again will not change it: use that "
        "result, change the arguments or the approach, or ask the user. To wait for a "
        "change, wait between the calls.",
    )


def outcome(
    run: "Run",
    info: Call,
    tid: int,
    kind: str,
    out: Optional[int],
    text: Optional[str],
    error: Optional[str],
    detail: str,
) -> Optional[Finding]:
    guard = run.guard
    track = run.track(tid)
    repeat_call = track is not None
    if track is None and out is None:
        return None  # nothing seen of it, nothing to compare with later
    if track is None and kind not in RETRIED and guard.repeat > 2 and guard.failures > 1:
        # A call never seen before: nothing to compare, nothing to find.
        track = Track(run.world)
        run.keep(tid, track)
        track.same = 1 if out is not None else 0
        track.out, track.kind = out, kind
        track.wait_at, track.epoch, track.moved = run.clock, run.epoch, run.moved
        if kind == "ok":
            if text is not None:
                track.head = text[:400]
        else:
            track.error = _forms.preview(error or "", 200)
            track.head = detail
        return None
    if track is None:
        track = Track(run.world)
        run.keep(tid, track)
    else:
        run.touch(tid, track)
    # A change made by this call itself: only another change since its last
    # outcome makes its own repeat new.
    world = run.world - 1 if kind == "ok" and info.mutating else run.world
    before = track.out if kind == "ok" == track.kind else None
    if track.world != world and (
        kind == "ok" or track.kind == "ok" or run.changed(info, track.world, kind)
    ):
        track.same, track.waited, track.out, track.norm = 0, 0.0, None, None
        track.tfails = 0  # a change it may see: its retries start over
        run.seen.pop(track_key(tid), None)  # and a loop after it is warned of afresh
    elif kind == "ok" and info.mutating and track.moved != run.moved:
        # A write repeated while what the agent reads moved on (the count
        # between batched deletes falls): a batch, not the same write again.
        track.same, track.waited, track.out, track.norm = 0, 0.0, None, None
        run.seen.pop(track_key(tid), None)
    waited = run.clock - track.wait_at
    same = False
    norm = track.norm
    if out is not None and track.out is not None:
        if isinstance(track.out, str):
            same = _forms.keyed(guard._key, out) == track.out
        else:
            same = out == track.out
        if not same and text is not None and kind == "ok" == track.kind:
            # Only repeated calls pay for masking volatile parts; the first
            # repeat has nothing masked to compare with yet.
            norm = _outputs.normalised_fingerprint(text)
            same = norm == track.norm
    elif repeat_call and text is not None and kind == "ok":
        norm = _outputs.normalised_fingerprint(text)
    # A large result is compared by a sample; one that may be the same
    # again is fingerprinted exactly, and counts as the same for sure only
    # when the one before was too.
    full: Optional[int] = None
    provisional = False
    if same and kind == "ok" and text is not None and len(text) > _forms.LARGE:
        full = _forms.text_fingerprint(text)
        provisional = track.full is None
        same = provisional or full == track.full
    if same and kind in RETRIED:
        track.same = 0
    elif same:
        if (
            kind in ("ok", "error")
            and not track.terminal
            and waited >= MIN_WAIT_MS
            and track.waited + waited <= guard.max_wait_s * 1000.0
        ):
            track.waited += waited
            track.same = 1  # a poll that waited: looking again is fair
        else:
            track.same += 1
    else:
        if out is not None and before is not None and out != before:
            run.moved += 1  # a call returned something new: the world moved
        track.same = 1 if out is not None else 0
        track.waited = 0.0
    if kind in RETRIED:
        # Retries that back off (each after a wait) get twice the room.
        track.patient = track.tfails == 0 or (track.patient and waited >= MIN_WAIT_MS)
        track.tfails += 1
    else:
        track.tfails = 0
    track.out = out
    track.norm = norm if kind == "ok" else None
    track.full = full
    track.provisional = provisional
    track.kind = kind
    track.world = run.world
    track.wait_at = run.clock
    track.epoch = run.epoch
    track.moved = run.moved
    if text is not None and kind == "ok":
        track.head = text[:400]
        track.terminal = repeat_call and _outputs.is_terminal(text)
    elif kind != "ok":
        track.error = _forms.preview(error or "", 200)
        track.head = detail
        track.terminal = False
    if kind in RETRIED and track.tfails >= guard.transient_retries * (1 + track.patient):
        n = track.tfails
        suggestion = (
            f"{info.tool} failed {n} times in a row with a transient error "
            f"({track.error!r}). Wait longer before the next attempt, or report that the "
            "service is unavailable."
            if kind == "transient"
            else f"{info.tool} failed {n} times in a row saying only {track.error!r}. Read "
            "what the command printed (pass its output on), fix the cause, or report it."
        )
        return Finding(
            "repeated_failure",
            ("transient", tid),
            {
                "rule": "transient_retries",
                "tool_name": info.tool,
                "args": info.preview,
                "count": n,
                "failures": n,
                "error_summary": track.error,
                "error_class": kind,
            },
            suggestion,
        )
    if track.same >= allowed(run, track) and out is not None and kind not in RETRIED:
        return same_finding(info, track, tid)
    return None


def repeated_result(
    run: "Run", info: Call, out: int, text: Optional[str], calls: int
) -> Optional[Finding]:
    # Different calls of one tool returning one substantial result.
    if text is None or len(text) < SUBSTANTIAL or calls < run.guard.paraphrases - 1:
        return None
    out_text = _forms.preview(_outputs.normalise_text(text[:1024]), 120)
    return Finding(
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


def legacy(run: "Run", info: Call) -> Optional[Finding]:
    # Calls whose results the guard does not see: the arguments alone.
    # A status read (its name says so) may return something new each
    # time: without its output, repeating it proves nothing. A tool whose
    # results carry outputs is judged by them.
    if info.poll:
        return None
    guard = run.guard
    history = run.history
    gen = run.gen
    start = max(0, len(history) - guard.window)
    key = info.key
    n = 0
    # The same arguments anywhere in the history before this call (counted
    # in C: in batch work they never are, and nothing more is looked at).
    earlier = run.history_keys.count(key) > 1
    if earlier:
        for i in range(start, len(history)):
            e = history[i]
            if e.key == key and not e.known and e.gen == gen:
                n += 1
    if n >= guard.repeat:
        return Finding(
            "repeated_call",
            ("same", info.key),
            {
                "rule": "same_call",
                "tool_name": info.tool,
                "args": info.preview,
                "count": n,
                "window": guard.window,
            },
            f"The agent called {info.tool} with the same arguments {n} times in its "
            f"last {guard.window} tool calls. Use the result it already has, try a "
            "different approach, or ask the user.",
        )
    # A cycle ending at this call holds it in each of its rounds.
    found = cycle(run) if earlier else None
    if found is not None or not guard.near_duplicates:
        return found
    n = sum(
        1
        for i in range(start, len(history))
        if history[i].near == info.near and not history[i].known and history[i].gen == gen
    )
    if n < guard.repeat:
        return None
    return Finding(
        "near_duplicate_call",
        ("near", info.near),
        {
            "rule": "near_duplicate",
            "tool_name": info.tool,
            "args": info.preview,
            "count": n,
            "window": guard.window,
        },
        f"The agent called {info.tool} {n} times in its last {guard.window} tool "
        "calls with arguments that differ only in case, spacing or word order. Use "
        "the results it already has, try a different approach, or ask the user.",
    )


def cycle(run: "Run") -> Optional[Finding]:
    history = run.history
    rounds = run.guard.cycle_rounds
    for length in CYCLE_LENGTHS:
        span = length * rounds
        if len(history) < span:
            continue
        recent = [history[i] for i in range(len(history) - span, len(history))]
        if any(e.known or e.gen != run.gen or e.poll for e in recent):
            continue
        if any(recent[i].key != recent[i - length].key for i in range(length, span)):
            continue
        period = recent[-length:]
        if len({c.key for c in period}) < length:
            continue  # a shorter cycle, or one call over and over
        names = [c.tool for c in period]
        return Finding(
            "tool_cycle",
            ("cycle",) + tuple(sorted(c.key for c in period)),
            {
                "rule": "cycle",
                "tool_names": names,
                "length": length,
                "rounds": rounds,
            },
            f"The agent went round the same {length} calls ({' -> '.join(names)}) "
            f"{rounds} times without progress. Break the cycle: use the "
            "results it has, try a different approach, or ask the user.",
        )
    return None
