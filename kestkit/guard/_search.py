"""The rules on searching and reading: exploration that finds nothing, pages read again.

- futile search: empty results in a row from one tool with varied
  arguments (5 with a broad query among them, 8 without), unless the
  inputs come from an earlier result (a batch over a listing or a file's
  rows, whose empty answers are the answer); a search inside the scope of
  one that found nothing; paths guessed after a listing showed that none of
  them exists;
- paged re-read: windows of lines already read, the 3rd that brings no new
  line, or the first after a sweep wrapped round to the start.

Each returns a `Finding` or None; the guard's lock is held.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional

from . import _args, _errors, _forms
from ._records import Call, Cover, Finding

if TYPE_CHECKING:  # pragma: no cover
    from ._run import Run

MAX_LISTING = 4096
_MAX_TRACKED = 1024


def explore(run: "Run", info: Call, empty: bool) -> Optional[Finding]:
    # Searches with varied arguments that all come back empty.
    state = run.empties.get(info.tool)
    if not empty:
        if state is not None:
            state[1] = 0
            state[5] = []
        return None
    if state is None or state[0] != run.world:
        state = [run.world, 0, -1, False, [], []]
        run.empties[info.tool] = state
    remembered: List[Any] = state[4]
    info.parse()
    remembered.append((info.args.value, info.path))
    del remembered[:-16]
    in_a_row: List[Call] = state[5]
    if run.marked and state[2] == run.epoch:
        return None
    if any(c.key == info.key for c in in_a_row):
        return None  # the same search again: a poll or a repeat, for the rules on those
    state[1] += 1
    state[2] = run.epoch
    state[3] = state[3] or info.broad
    in_a_row.append(info)
    del in_a_row[:-16]
    n = state[1]
    if n < 4 or not (state[3] or n >= 7) or _enumerated(run, in_a_row):
        return None
    return Finding(
        "futile_search",
        ("empty", info.tool),
        {"rule": "empty_results", "tool_name": info.tool, "args": info.preview, "count": n},
        f"{n} {info.tool} calls in a row found nothing, broad ones among them. The tool "
        "or its source is likely not working: stop searching with it, try another "
        "source, or tell the user.",
    )


def _enumerated(run: "Run", calls: List[Call]) -> bool:
    # Inputs taken from an earlier result (names from a listing, ids from a
    # file's rows): a batch whose empty answers are what it set out to learn.
    # What varies between the calls (with the text all of them share around
    # it stripped: "(uid=jdoe)" gives "jdoe") must stand as an item of a
    # recent output, for three calls in four.
    if not run.recent or len(calls) < 2:
        return False
    flat = [_flatten(c.members()) for c in calls]
    names = set(flat[0]).intersection(*flat[1:])
    cores: List[List[str]] = [[] for _ in calls]
    for name in names:
        values = [f[name] for f in flat]
        if len(set(values)) < 2:
            continue
        head = len(os.path.commonprefix(values))
        tail = len(os.path.commonprefix([v[::-1] for v in values]))
        for i, v in enumerate(values):
            core = v[head : max(head, len(v) - tail)].strip(" '\"")
            if len(core) >= 3:
                cores[i].append(core)
    recent = list(run.recent)
    hits = sum(1 for own in cores if any(_stands_in(c, text) for c in own for text in recent))
    return hits * 4 >= len(calls) * 3


def _flatten(value: Any) -> Dict[str, str]:
    out: Dict[str, str] = {}
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, str):
                out[str(k)] = v
            elif isinstance(v, dict):
                for k2, v2 in v.items():
                    if isinstance(v2, str):
                        out[f"{k}.{k2}"] = v2
    return out


def _stands_in(item: str, text: str) -> bool:
    # `item` appears in `text` with no letter or digit touching it.
    at = text.find(item)
    while at >= 0:
        end = at + len(item)
        if (at == 0 or not text[at - 1].isalnum()) and (
            end == len(text) or not text[end].isalnum()
        ):
            return True
        at = text.find(item, at + 1)
    return False


def narrower(run: "Run", info: Call) -> Optional[Finding]:
    # A search inside the scope of one that found nothing finds nothing.
    state = run.empties.get(info.tool)
    if state is None or state[0] != run.world:
        return None
    value = info.parse().args.value
    path = info.path
    if path is None or not isinstance(value, dict):
        return None
    rest = {k: v for k, v in value.items() if v != path}
    for old_value, old_path in state[4]:
        if not isinstance(old_value, dict) or old_path is None or old_path == path:
            continue
        old_rest = {k: v for k, v in old_value.items() if v != old_path}
        if rest != old_rest or not _args.path_within(path, old_path):
            continue
        key = (info.tool, _forms.dumps(rest))
        calls = run.narrow.setdefault(key, set())
        calls.add(info.loose)
        n = len(calls)
        if n < 2:
            return None
        return Finding(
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


def guessed(run: "Run", info: Call, tid: int, error: str) -> Optional[Finding]:
    # Paths that a listing already showed do not exist.
    if not run.listing or run.listing_world != run.world:
        return None
    path = info.path
    if (
        path is None
        or not _errors.is_not_found(error)
        or path.rstrip("/").rsplit("/", 1)[-1] in run.listing
    ):
        return None
    run.guesses.add(tid)
    n = len(run.guesses)
    if n < 2:
        return None
    return Finding(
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


def coverage(run: "Run", info: Call) -> Optional[Finding]:
    # Windowed reads of one source: paging forward is progress; lines
    # already read are not.
    if info.range is None:
        return None
    rest, a, b = info.range
    key = (info.tool, rest)
    cover = run.cover.get(key)
    if cover is None or cover.world != run.world:
        cover = run.cover[key] = Cover(run.world)
        if len(run.cover) > _MAX_TRACKED:
            del run.cover[next(iter(run.cover))]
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
            finding = Finding(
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
