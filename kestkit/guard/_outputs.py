"""Output normal forms: what a tool's result says, read cheaply.

Its text with the volatile parts masked (timestamps, durations, counters,
ids, "read 3× this session" footers), whether it says nothing was found,
whether it reports a final state, and what a listing shows.
"""

from __future__ import annotations

import re
from typing import Any, List

from ._args import fold_name
from ._forms import loads, text_fingerprint

# Only the head and the tail of a large result are searched for volatile
# parts (a footer's "read 3× this session", a header's timestamp).
_EDGE = 512
# Every volatile part the masks know starts with a digit, bar two: so one
# pattern led by a digit finds them all, and the regular expression engine
# skips to the next digit in C. Ids shaped like UUIDs (which may start with a
# letter) and counters after a word ("attempt 3") are looked for only when
# the text holds what they need.
_VOLATILE_OUT = re.compile(
    r"[0-9](?:"
    r"[0-9]{3}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?"
    r"(?:Z|[+-][0-9]{2}:?[0-9]{2})?)?"
    r"|(?<![0-9][0-9])[0-9]?:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?![0-9])"
    r"|(?<![0-9][0-9])(?<=1)[0-9]{9}(?:[0-9]{3})?(?![0-9])"
    r"|[0-9]*(?:\.[0-9]+)?\s?(?:ms|msec|s|sec|secs|seconds?|mins?|minutes?|h|hours?)\b"
    r"|[0-9]*\s?(?:×|x\b|times\b)"
    r")"
)
_UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
_COUNTER = re.compile(r"\b(?:attempt|try|retry|run|poll|request)\s*#?\d+", re.I)
_COUNTER_WORDS = ("attempt", "try", "retry", "run", "poll", "request")


def _mask(text: str) -> str:
    if text.count("-") >= 4:
        text = _UUID.sub("~", text)
    lower = text.lower()
    if any(w in lower for w in _COUNTER_WORDS):
        text = _COUNTER.sub("~", text)
    return " ".join(_VOLATILE_OUT.sub("~", text).split())


def normalise_text(text: str) -> str:
    if len(text) <= 2 * _EDGE:
        return _mask(text)
    return _mask(text[:_EDGE]) + "\x00" + text[_EDGE:-_EDGE] + "\x00" + _mask(text[-_EDGE:])


def normalised_fingerprint(text: str) -> int:
    return text_fingerprint(normalise_text(text))


# -- nothing found ---------------------------------------------------------------------

_EMPTY_JSON = ("[]", "{}", "null", '""', "")
_EMPTY_TEXT = re.compile(
    r"^\W*(?:no|0|zero|nothing)\s+(?:\w+\s+){0,2}?(?:results?|matches?|matching|hits?|files?|items?|"
    r"records?|rows?|entries|documents?|pages?|found|output|data|logs?|events?)\b[\w\s.!]*\W*$"
    r"|^\W*(?:nothing found|not found|empty|none|\(empty\)|no output)\W*$",
    re.I,
)
# Members of a result that describe the answer rather than hold it: its
# paging, timing, status and echo of the query. A result whose collections
# are all empty says nothing was found, whatever these say.
_ABOUT = frozenset(
    "meta metadata links page pagination paging cursor next prev previous nextpage "
    "nextpagetoken nextcursor hasmore took tookms elapsed elapsedms timing duration "
    "requestid query q message warnings errors responsemetadata searchmetadata totalpages "
    "object type kind url locale total count totalcount totalhits relation maxscore shards "
    "size".split()
)


# A status that says how the request went ("ok"), not what the answer is
# ("in_progress": a job's state is the answer).
_REQUEST_STATUS = frozenset("ok success successful done 200".split())


def _about(name: Any, value: Any = None) -> bool:
    if not isinstance(name, str):
        return False
    folded = fold_name(name)
    if folded in ("status", "state"):
        return (isinstance(value, str) and value.strip().lower() in _REQUEST_STATUS) or value == 200
    return folded in _ABOUT


def is_empty(text: str) -> bool:
    """A result that says nothing was found: `[]`, "No results found", `{"data": [], "meta": ...}`."""
    if len(text) > 2048:
        return False
    t = text.strip()
    if t in _EMPTY_JSON:
        return True
    if t[:1] in "[{" and ("[]" in t or "{}" in t):  # a value with nothing empty holds something
        try:
            return _empty_value(loads(t), 0) is True
        except (ValueError, RecursionError):
            pass
    return len(t) <= 160 and _EMPTY_TEXT.match(t) is not None


def _empty_value(value: Any, depth: int) -> Any:
    """True for an empty answer, False for one that holds something, None for neither."""
    if value is None or value == [] or value == {} or value == "":
        return True
    if isinstance(value, list):
        return False
    if not isinstance(value, dict) or depth > 3:
        return None
    collections = False
    for k, v in value.items():
        about = _about(k, v)
        if isinstance(v, (list, dict)) and not about:
            inner = _empty_value(v, depth + 1)
            if inner is False:
                return False
            collections = collections or inner is True
        elif about or v is None or v is False or v == "" or isinstance(v, (list, dict)):
            continue
        elif isinstance(v, (int, float)) and v == 0:
            continue  # "total": 0
        else:
            return False  # a member of the answer itself
    return True if collections else None


# -- final states ----------------------------------------------------------------------

# A result that says a job has ended: polling it again returns the same.
_TERMINAL_WORDS = (
    "failed|failure|error|errored|completed|complete|succeeded|success|successful|cancelled|"
    "canceled|finished|done|aborted|timed_out|timedout|terminated|exited|killed|stopped|expired|"
    "rejected|crashed"
)
_TERMINAL_TEXT = re.compile(
    r"^\W*(?:status|state|phase|conclusion|result)\W{0,3}\s*[:=]\s*[\"']?(?:"
    + _TERMINAL_WORDS
    + r")\b",
    re.I | re.M,
)
_TERMINAL_VALUE = re.compile(r"^(?:" + _TERMINAL_WORDS + r")$", re.I)
_STATUS_KEYS = ("status", "state", "phase", "conclusion", "result")
_ENDED = re.compile(
    r"\b(?:failed|completed|succeeded|finished|cancell?ed|errored|exited|aborted)\b", re.I
)
_GOING = re.compile(r"\b(?:running|pending|queued|in progress|waiting|started|starting)\b", re.I)
# Condition types that say a job ended (Kubernetes' `Failed`, `Complete`).
_ENDED_CONDITIONS = frozenset("failed complete completed succeeded finished".split())


def is_terminal(text: str) -> bool:
    t = text.lstrip()
    tail = t[-300:].rstrip().rsplit("\n", 1)[-1]
    if t[:1] not in "[{" and _ENDED.search(tail) and not _GOING.search(tail):
        return True  # "Pipeline #12 failed", "(session 3 exited with code 1)"
    if t[:1] == "{" and len(t) <= 65536:
        try:
            value = loads(t)
        except (ValueError, RecursionError):
            value = None
        if isinstance(value, dict):
            return _terminal_value(value, 0)
    head = t[:2048]
    lower = head.lower()
    if not any(k in lower for k in _STATUS_KEYS):
        return False
    return _TERMINAL_TEXT.search(head) is not None


def _terminal_value(value: Any, depth: int) -> bool:
    # {"status": "failed"}, {"status": {"phase": "Failed"}}, or a condition
    # {"type": "Failed", "status": "True"} in `conditions`.
    if not isinstance(value, dict) or depth > 2:
        return False
    for k in _STATUS_KEYS:
        v = value.get(k)
        if isinstance(v, str) and _TERMINAL_VALUE.match(v.strip()):
            return True
        if isinstance(v, dict) and _terminal_value(v, depth + 1):
            return True
    conditions = value.get("conditions")
    if isinstance(conditions, list):
        for c in conditions[:32]:
            if (
                isinstance(c, dict)
                and isinstance(c.get("type"), str)
                and c["type"].lower() in _ENDED_CONDITIONS
                and str(c.get("status", "True")).lower() == "true"
            ):
                return True
    return False


def listing_names(text: str, limit: int) -> List[str]:
    """The last path components of what a listing shows, at most `limit`."""
    out: List[str] = []
    for token in re.split(r"[\s,\"'\[\]{}()]+", text[:65536]):
        token = token.strip(":;").rstrip("/")
        if not token or len(token) > 255:
            continue
        out.append(token.rsplit("/", 1)[-1])
        if len(out) >= limit:
            break
    return out
