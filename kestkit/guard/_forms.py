"""What the loop rules read from a call and its result, cheaply.

A call's arguments are parsed once (orjson when installed, the stdlib
otherwise: both give the same canonical text) into two forms:

- the *key*: canonical JSON with members set to null, volatile members
  (request ids, nonces, attempt counters, timestamps: by name) and path
  spellings (`./a.py`, `a.py`) normalised away. Two calls with one key are
  the same call whatever their results; the rules that cannot see results
  use it;
- the *loose* form: the key with short texts case-, space- and
  quote-folded, limit-like members (`max_results`, `limit`, `top_k`)
  dropped and values shaped like ids or timestamps masked. Two calls with
  one loose form and one result are no progress; with different results
  they are.

Fingerprints are CRC-32 and length, over text encoded once: cheap, stable
across processes, and certain to tell apart texts that differ in a short
run of bytes (a status word, a counter), which is what a changing poll
does. They never leave the process: what is stored is a keyed digest of
them (`keyed`).
"""

from __future__ import annotations

import hashlib
import json
import posixpath
import re
import zlib
from typing import Any, FrozenSet, List, Optional, Tuple

_orjson: Any
try:  # the fast path; the stdlib below gives the same text
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised by the stdlib tests
    _orjson = None

# Texts longer than this are compared as they are in the loose form: code,
# patches and documents, where case and spacing carry meaning.
_LOOSE_TEXT = 256

_WORD = re.compile(r"[a-z]+|[0-9]+")

# Member names (lower case, separators removed) whose values change on every
# attempt of one call.
_VOLATILE_NAMES: FrozenSet[str] = frozenset(
    "requestid reqid xrequestid clientrequestid nonce timestamp ts attempt attemptnumber "
    "attemptno attempts retry retries retrycount retryattempt tries trynumber "
    "idempotencykey traceid spanid correlationid cachebust cachebuster cb sentat "
    "clienttime rand random uniq".split()
)
# Member names that cap how much comes back: raising one whose result was not
# cut short brings nothing new.
_LIMIT_NAMES: FrozenSet[str] = frozenset(
    "limit maxresults maxcount maxitems maxhits maxrows topk topn numresults pagesize perpage "
    "maxlines headlimit".split()
)
_PATH_NAMES: FrozenSet[str] = frozenset(
    "path file filepath filename file_path target dir directory cwd folder root".split()
)
_SHAPED = re.compile(
    r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
    r"|\d{4}-\d\d-\d\d[T ]\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)?"
    r"|(?<![\w.])1\d{9}(?:\d{3})?(?![\w.])"
    r"|(?<![\w-])(?=[0-9a-f]*\d)(?=[0-9a-f]*[a-f])[0-9a-f]{16,}(?![\w-])"
)


_FOLDED: "dict[str, str]" = {}


def _fold_name(name: str) -> str:
    folded = _FOLDED.get(name)
    if folded is None:
        folded = name.lower().replace("_", "").replace("-", "").replace(".", "")
        if len(_FOLDED) < 4096:  # member names are few; a flood of new ones is not cached
            _FOLDED[name] = folded
    return folded


def dumps(value: Any) -> bytes:
    """Canonical JSON bytes: keys sorted, compact, UTF-8 as it is."""
    if _orjson is not None:
        try:
            data: bytes = _orjson.dumps(value, option=_orjson.OPT_SORT_KEYS)
            return data
        except (TypeError, _orjson.JSONEncodeError):
            pass  # integers past 64 bits, say: the stdlib writes them
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(
        "utf-8", "surrogatepass"
    )


def loads(text: str) -> Any:
    """Parsed JSON; ValueError (or RecursionError) when it is not JSON."""
    if _orjson is not None:
        try:
            return _orjson.loads(text)
        except _orjson.JSONDecodeError:
            pass  # lone surrogates and the like: the stdlib decides
    return json.loads(text)


def fingerprint(data: bytes) -> int:
    """Length and CRC-32 of `data` in one int."""
    return (len(data) << 32) | zlib.crc32(data)


def prefixed_fingerprint(prefix: bytes, data: bytes) -> int:
    """The fingerprint of prefix + data, without joining them."""
    return ((len(prefix) + len(data)) << 32) | zlib.crc32(data, zlib.crc32(prefix))


# Results longer than this are fingerprinted by a sample (head, tail, every
# 127th character between, and the length), and exactly only when the sample
# says a call may have returned the same again: a stop never rests on the
# sample alone.
LARGE = 4096
_EDGE_SAMPLE = 256


def sampled_fingerprint(text: str) -> int:
    sample = text[:_EDGE_SAMPLE] + text[_EDGE_SAMPLE:-_EDGE_SAMPLE:127] + text[-_EDGE_SAMPLE:]
    return (len(text) << 32) | zlib.crc32(sample.encode("utf-8", "surrogatepass"))


def text_fingerprint(text: str) -> int:
    return fingerprint(text.encode("utf-8", "surrogatepass"))


def keyed(key: bytes, *parts: int) -> str:
    """A keyed digest of fingerprints: what the stored state holds."""
    data = b"".join(p.to_bytes(16, "little", signed=False) for p in parts)
    return hashlib.blake2b(data, key=key, digest_size=12).hexdigest()


# -- arguments -------------------------------------------------------------------


class Args:
    """A call's arguments as the rules read them."""

    __slots__ = ("key", "loose", "value", "_text")

    def __init__(self, key: bytes, loose: bytes, value: Any, text: Optional[str]) -> None:
        self.key = key  # canonical, normalised bytes
        self.loose = loose
        self.value = value  # the parsed JSON (normalised), or None for text
        self._text = text

    @property
    def text(self) -> str:
        """The canonical text, for previews (decoded when asked for)."""
        if self._text is None:
            self._text = self.key.decode("utf-8", "surrogatepass")
        return self._text


_NOT_JSON = object()


def parse_value(args_json: Optional[str]) -> Any:
    """The parsed arguments, {} for none, or `NOT_JSON` for text that is not JSON."""
    if args_json is None or not args_json.strip():
        return {}
    try:
        return loads(args_json)
    except (ValueError, RecursionError):
        return _NOT_JSON


NOT_JSON = _NOT_JSON


def parse_args(args_json: Optional[str], value: Any = None) -> Args:
    """The arguments' key and loose forms (`value`: `parse_value`'s, if at hand)."""
    if value is None:
        value = parse_value(args_json)
    if args_json is None or not args_json.strip():
        return Args(b"", b"", {}, "")
    if value is _NOT_JSON:
        text = " ".join(args_json.split())
        loose = " ".join(args_json.casefold().split()).encode("utf-8", "surrogatepass")
        return Args(args_json.encode("utf-8", "surrogatepass"), loose, None, text)
    try:
        try:
            safe = _safe(value, None)
        except _WideInteger:
            # orjson reads integers past 64 bits as floats; the stdlib keeps
            # them, and both paths must give the same text.
            value = json.loads(args_json)
            safe = _safe(value, None)
        key = dumps(safe)
        loose_value = _loose(safe, None)
        loose = key if loose_value is safe else dumps(loose_value)
    except RecursionError:
        raw = args_json.encode("utf-8", "surrogatepass")
        return Args(raw, raw, None, args_json)
    return Args(key, loose, safe, None)


def _path(value: str) -> str:
    if not value or "://" in value or "\n" in value:
        return value
    return posixpath.normpath(value)


class _WideInteger(Exception):
    pass


def _safe(value: Any, name: Optional[str]) -> Any:
    # Members that never make two calls different ones: nulls, volatile
    # fields by name, path spellings.
    if isinstance(value, dict):
        out = {}
        changed = False
        for k, v in value.items():
            if v is None or (isinstance(k, str) and _fold_name(k) in _VOLATILE_NAMES):
                changed = True
                continue
            nv = _safe(v, k)
            changed = changed or nv is not v
            out[k] = nv
        return out if changed else value
    if isinstance(value, list):
        items = [_safe(v, name) for v in value]
        return items if any(a is not b for a, b in zip(items, value)) else value
    if isinstance(value, str) and (
        (name is not None and name.lower() in _PATH_NAMES) or value.startswith("./")
    ):
        p = _path(value)
        return value if p == value else p
    if isinstance(value, float) and abs(value) >= 2.0**63 and _orjson is not None:
        raise _WideInteger
    return value


def _loose(value: Any, name: Optional[str]) -> Any:
    if isinstance(value, dict):
        out = {}
        changed = False
        for k, v in value.items():
            if isinstance(k, str) and _fold_name(k) in _LIMIT_NAMES and isinstance(v, (int, float)):
                changed = True
                continue
            nv = _loose(v, k)
            changed = changed or nv is not v
            out[k] = nv
        return out if changed else value
    if isinstance(value, list):
        items = [_loose(v, name) for v in value]
        return items if any(a is not b for a, b in zip(items, value)) else value
    if isinstance(value, str) and len(value) <= _LOOSE_TEXT:
        folded = " ".join(value.casefold().replace('"', " ").replace("'", " ").split())
        folded = _SHAPED.sub("~", folded) if any(c.isdigit() for c in folded) else folded
        return value if folded == value else folded
    return value


def loose_words(args_json: Optional[str]) -> str:
    """The texts' words, sorted: the optional near-duplicate rule's form."""
    if args_json is None:
        return ""
    try:
        value = loads(args_json)
    except (ValueError, RecursionError):
        return " ".join(sorted(_WORD.findall(args_json.casefold())))
    try:
        return dumps(_words(value)).decode("utf-8", "surrogatepass")
    except RecursionError:
        return " ".join(sorted(_WORD.findall(args_json.casefold())))


def _words(value: Any) -> Any:
    if isinstance(value, str):
        return " ".join(sorted(_WORD.findall(value.casefold())))
    if isinstance(value, dict):
        return {k: _words(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [_words(v) for v in value]
    return value


# -- what a call does -------------------------------------------------------------


def name_words(tool_name: str) -> FrozenSet[str]:
    parts = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", tool_name).lower()
    return frozenset(w for w in re.split(r"[^a-z0-9]+", parts) if w)


_MUTATING_WORDS = frozenset(
    "edit write apply patch create delete remove rm update insert replace move rename mv "
    "commit push merge rebase set put post upload install save deploy migrate append "
    "modify change str_replace touch mkdir copy cp send reply close submit approve assign "
    "refund cancel archive publish comment invite schedule book pay charge transfer add "
    "enable disable start stop restart trigger".split()
)
SHELL_WORDS = _SHELL_WORDS = frozenset(
    "shell bash sh exec run command terminal cmd powershell zsh".split()
)
_SHELL_MUTATING = re.compile(
    r"(?:^|[;&|]\s*|\s)(?:sed\s+-i|git\s+(?:commit|pull|merge|rebase|checkout|reset|stash|apply|"
    r"cherry-pick|am|add|rm|mv|restore|switch|push|fetch)|rm|mv|cp|mkdir|touch|chmod|chown|ln|"
    r"tee|patch|perl\s+-p?i|pip3?\s+install|npm\s+(?:install|i|ci)|yarn\s+add|pnpm\s+add|cargo\s+add|"
    r"apt(?:-get)?\s+install|make\s+(?:install|clean)|truncate|dd)\b|>{1,2}\s*[\w./~-]"
)
# Tools whose name says they read something that changes on its own: without
# their outputs, calling one again proves nothing.
_POLL_WORDS = frozenset(
    "status poll progress tail log logs watch health state checks job jobs queue events board "
    "task tasks stdin output await monitor".split()
)
PAUSE_WORDS = _PAUSE_WORDS = frozenset("sleep wait pause delay backoff".split())
_LISTING_WORDS = frozenset("list ls tree glob find dir files listdir".split())
_LISTING_SHELL = re.compile(r"^\s*(?:ls|find|tree|fd|git\s+ls-files)\b")
_WAIT_ARG = re.compile(r"(yield|wait|block|sleep|timeout|poll|delay)", re.I)


def command_text(value: Any) -> Optional[str]:
    """The command of a shell-like call: its 'command'/'cmd'/'script' text."""
    if isinstance(value, dict):
        for k in ("command", "cmd", "script", "input", "code"):
            v = value.get(k)
            if isinstance(v, str):
                return v
            if isinstance(v, list) and all(isinstance(x, str) for x in v):
                return " ".join(v)
    return None


_SHELL_SLEEP = re.compile(r"(?:^|[;&|]\s*)sleep\s+(\d+(?:\.\d+)?)(ms|s|m)?\b")


def shell_sleep_ms(value: Any) -> float:
    """A shell command's own `sleep N` before its poll, in milliseconds."""
    cmd = command_text(value)
    if cmd is None or "sleep" not in cmd:
        return 0.0
    m = _SHELL_SLEEP.search(cmd)
    if m is None:
        return 0.0
    n = float(m.group(1))
    return n if m.group(2) == "ms" else n * 60000.0 if m.group(2) == "m" else n * 1000.0


def is_mutating(words: FrozenSet[str], value: Any) -> bool:
    if words & _SHELL_WORDS and not words & _MUTATING_WORDS:
        cmd = command_text(value)
        return cmd is not None and _SHELL_MUTATING.search(cmd) is not None
    return bool(words & _MUTATING_WORDS)


# Tools whose name says they read a source, maybe a window of it.
_READER_WORDS = frozenset(
    "read view cat open show file files get fetch page pages lines head tail range browse "
    "load print display query select".split()
)


def is_reader(words: FrozenSet[str]) -> bool:
    return bool(words & _READER_WORDS) and not words & _MUTATING_WORDS


def is_poll(words: FrozenSet[str]) -> bool:
    return bool(words & _POLL_WORDS)


def pause_ms(words: FrozenSet[str], value: Any) -> Optional[float]:
    """For a tool that only waits (sleep, wait: no target), how long it asks to."""
    if not words & _PAUSE_WORDS or not isinstance(value, dict):
        return None
    total = 0.0
    for k, v in value.items():
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            return None  # a target: a poll that blocks, not a pause
        lk = k.lower()
        total += v if lk.endswith("ms") else v * 1000.0 if not lk.endswith("us") else v / 1000.0
    return total


def blocking_wait_ms(value: Any) -> float:
    """How long a call says it blocks for its result (yield_time_ms, wait, timeout)."""
    if not isinstance(value, dict):
        return 0.0
    best = 0.0
    for k, v in value.items():
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not _WAIT_ARG.search(k):
            continue
        lk = k.lower()
        ms = v if lk.endswith("ms") else v * 1000.0
        best = max(best, float(ms))
    return best


def is_listing(words: FrozenSet[str], value: Any) -> bool:
    if words & _SHELL_WORDS:
        cmd = command_text(value)
        return cmd is not None and _LISTING_SHELL.search(cmd) is not None
    return bool(words & _LISTING_WORDS) and not words & _MUTATING_WORDS and "read" not in words


def path_arg(value: Any) -> Optional[str]:
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, str) and k.lower() in _PATH_NAMES and v:
                return v
    return None


def path_within(inner: str, outer: str) -> bool:
    if outer in ("", ".", "/", "./"):
        return True
    outer = outer.rstrip("/")
    return inner == outer or inner.startswith(outer + "/")


# -- ranges of paged reads -------------------------------------------------------------

_START = (
    "start_line",
    "line_start",
    "startline",
    "first_line",
    "from_line",
    "start",
    "from",
    "begin",
)
_END = ("end_line", "line_end", "endline", "last_line", "to_line", "end", "to", "stop")
_OFFSET = ("offset", "skip", "line", "start_line", "start")
_COUNT = ("limit", "count", "length", "num_lines", "lines", "n")
_PAIR = ("lines", "view_range", "range", "line_range")


_RANGE_KEYS = frozenset(_START + _END + _OFFSET + _COUNT + _PAIR)


def line_range(value: Any) -> Optional[Tuple[str, int, int]]:
    """(the rest of the arguments, first line, last line) of a windowed read."""
    if not isinstance(value, dict) or value.keys().isdisjoint(_RANGE_KEYS):
        return None

    def num(k: str) -> Optional[int]:
        v = value.get(k)
        return v if isinstance(v, int) and not isinstance(v, bool) else None

    used: Tuple[str, ...] = ()
    span: Optional[Tuple[int, int]] = None
    for s in _START:
        a = num(s)
        if a is None:
            continue
        for e in _END:
            b = num(e)
            if b is not None and e != s:
                span, used = (a, b), (s, e)
                break
        if span:
            break
    if span is None:
        for o in _OFFSET:
            a = num(o)
            if a is None:
                continue
            for c in _COUNT:
                n = num(c)
                if n is not None and c != o and n > 0:
                    span, used = (a, a + n - 1), (o, c)
                    break
            if span:
                break
    if span is None:
        for p in _PAIR:
            v = value.get(p)
            if (
                isinstance(v, list)
                and len(v) == 2
                and all(isinstance(x, int) and not isinstance(x, bool) for x in v)
            ):
                span, used = (v[0], v[1]), (p,)
                break
    if span is None or span[1] < span[0]:
        return None
    rest = {k: v for k, v in value.items() if k not in used}
    return dumps(rest).decode("utf-8", "surrogatepass"), span[0], span[1]


# -- results -----------------------------------------------------------------------

# Only the head and the tail of a large result are searched for volatile
# parts (a footer's "read 3× this session", a header's timestamp).
_EDGE = 512
_VOLATILE_OUT = re.compile(
    r"\d{4}-\d\d-\d\d(?:[T ]\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)?)?"
    r"|\b\d\d?:\d\d(?::\d\d(?:\.\d+)?)?\b"
    r"|\b\d+(?:\.\d+)?\s?(?:ms|msec|s|sec|secs|seconds?|mins?|minutes?|h|hours?)\b"
    r"|\b\d+\s?(?:×|x\b|times\b)"
    r"|\b(?:attempt|try|retry|run|poll|request)\s*#?\d+"
    r"|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
    r"|\b1\d{9}(?:\d{3})?\b",
    re.I,
)


def output_text(output: object) -> str:
    if isinstance(output, str):
        return output
    try:
        return dumps(output).decode("utf-8", "surrogatepass")
    except (TypeError, ValueError, RecursionError):
        return repr(output)


def normalise_text(text: str) -> str:
    if len(text) <= 2 * _EDGE:
        return " ".join(_VOLATILE_OUT.sub("~", text).split())
    head = " ".join(_VOLATILE_OUT.sub("~", text[:_EDGE]).split())
    tail = " ".join(_VOLATILE_OUT.sub("~", text[-_EDGE:]).split())
    return head + "\x00" + text[_EDGE:-_EDGE] + "\x00" + tail


def normalised_fingerprint(text: str) -> int:
    return text_fingerprint(normalise_text(text))


_EMPTY_JSON = ("[]", "{}", "null", '""', "")
_EMPTY_TEXT = re.compile(
    r"^\W*(?:no|0|zero|nothing)\s+(?:\w+\s+){0,2}?(?:results?|matches?|matching|hits?|files?|items?|"
    r"records?|rows?|entries|documents?|pages?|found|output|data)\b[\w\s.!]*\W*$"
    r"|^\W*(?:nothing found|not found|empty|none|\(empty\)|no output)\W*$",
    re.I,
)


def is_empty(text: str) -> bool:
    """A result that says nothing was found: `[]`, "No results found", `{"results": []}`."""
    if len(text) > 400:
        return False
    t = text.strip()
    if len(t) > 160:
        return False
    if t in _EMPTY_JSON:
        return True
    if t[:1] in "[{":
        try:
            return _empty_value(loads(t))
        except (ValueError, RecursionError):
            pass
    return _EMPTY_TEXT.match(t) is not None


def _empty_value(value: Any) -> bool:
    if value is None or value == [] or value == {} or value == "":
        return True
    if isinstance(value, dict):
        return all(
            _empty_value(v)
            or (isinstance(v, (int, float)) and not isinstance(v, bool) and v == 0)
            or k in ("query", "q", "page", "status", "message", "next", "cursor")
            for k, v in value.items()
        ) and any(isinstance(v, (list, dict)) for v in value.values())
    return False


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


def is_terminal(text: str) -> bool:
    t = text.lstrip()
    tail = t[-300:].rstrip().rsplit("\n", 1)[-1]
    if _ENDED.search(tail) and not _GOING.search(tail) and t[:1] not in "[{":
        return True  # "Pipeline #12 failed", "(session 3 exited with code 1)"
    if t[:1] == "{" and len(t) <= 65536:
        try:
            value = loads(t)
        except (ValueError, RecursionError):
            value = None
        if isinstance(value, dict):
            for k in _STATUS_KEYS:
                v = value.get(k)
                if isinstance(v, str) and _TERMINAL_VALUE.match(v.strip()):
                    return True
            return False
    return _TERMINAL_TEXT.search(t[:2048]) is not None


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


# -- errors ----------------------------------------------------------------------

_TRANSIENT = (
    "429",
    "500 ",
    "502",
    "503",
    "504",
    "529",
    "rate limit",
    "ratelimit",
    "too many requests",
    "timed out",
    "timeout",
    "time out",
    "temporarily",
    "try again",
    "unavailable",
    "bad gateway",
    "overloaded",
    "connection reset",
    "connection refused",
    "connection aborted",
    "econnreset",
    "etimedout",
    "eagain",
    "database is locked",
    "is locked",
    "index.lock",
    "resource busy",
    "deadlock",
    "throttl",
    "network is unreachable",
    "broken pipe",
    "server error",
)
_DETERMINISTIC = (
    "permission denied",
    "access denied",
    "forbidden",
    "unauthorized",
    "unauthorised",
    "401",
    "403",
    "404",
    "not found",
    "no such file",
    "does not exist",
    "doesn't exist",
    "not exist",
    "syntax error",
    "syntaxerror",
    "parse error",
    "invalid",
    "non-fast-forward",
    "rejected",
    "not allowed",
    "is required",
    "requires",
    "missing required",
    "unknown",
    "undefined",
    "not defined",
    "typeerror",
    "valueerror",
    "keyerror",
    "already exists",
    "failed to find",
    "verification failed",
    "enoent",
    "eacces",
    "no module named",
    "cannot find",
    "unrecognized",
)
_NOT_FOUND = (
    "not found",
    "no such file",
    "does not exist",
    "doesn't exist",
    "404",
    "enoent",
    "cannot find",
    "not exist",
)


def error_class(error: str) -> str:
    """'transient', 'deterministic' or '' (unclassified) for an error summary."""
    e = error[:400].lower()
    for w in _TRANSIENT:
        if w in e:
            return "transient"
    for w in _DETERMINISTIC:
        if w in e:
            return "deterministic"
    return ""


def is_not_found(error: str) -> bool:
    e = error[:400].lower()
    return any(w in e for w in _NOT_FOUND)


def preview(text: str, limit: int = 200) -> str:
    text = " ".join(text[: limit * 2].split())
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"
