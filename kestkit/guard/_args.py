"""Argument normal forms: when two calls are the same call.

A call's arguments are parsed once into two forms:

- the *key*: canonical JSON with members set to null, volatile members
  (request ids, nonces, attempt counters, timestamps: by name), the
  model's running commentary beside a command (`description`,
  `explanation`, `reason`, ...) and path spellings (`./a.py`, `a.py`)
  normalised away. Two calls with one key are the same call whatever their
  results; the rules that cannot see results use it;
- the *loose* form: the key with short texts case-, space- and
  quote-folded, limit-like members (`max_results`, `limit`, `top_k`)
  dropped and values shaped like ids or timestamps masked. Two calls with
  one loose form and one result are no progress; with different results
  they are.

It also says which path a call works on and which values name what it
touches, for the rules that judge what a change to the world may affect.
"""

from __future__ import annotations

import json
import posixpath
import re
from typing import Any, Dict, FrozenSet, List, Optional, Set

from ._forms import dumps, loads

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
# Members in which the model says what it is doing, rewritten on every call
# (coding agents ask for a `description` of each shell command, an
# `explanation` of each read). Beside a member that says what the call does
# (a command, a query, a path) they never make two calls different ones.
_COMMENTARY_NAMES: FrozenSet[str] = frozenset(
    "description explanation explain reason reasoning thought thoughts thinking rationale "
    "purpose justification intent why motivation".split()
)
_ACTION_NAMES: FrozenSet[str] = frozenset(
    "command cmd commands script code query q sql pattern regex url uri input argv program "
    "expression expr search searchquery keywords term".split()
)
# Member names that cap how much comes back: raising one whose result was not
# cut short brings nothing new.
_LIMIT_NAMES: FrozenSet[str] = frozenset(
    "limit maxresults maxcount maxitems maxhits maxrows topk topn numresults pagesize perpage "
    "maxlines headlimit".split()
)
# Members that count or place rather than name what a call touches.
_COUNTING_NAMES: FrozenSet[str] = _LIMIT_NAMES | frozenset(
    "offset skip page start end line lines n count length startline endline from to "
    "timeout timeoutms timeouts amount quantity".split()
)
_PATH_NAMES: FrozenSet[str] = frozenset(
    "path file filepath filename target dir directory cwd folder root workdir workingdirectory "
    "absolutepath relativepath targetfile targetpath targetdir sourcepath sourcefile "
    "notebookpath dirpath".split()
)
# A member named like `output_file`, `sourcePath` or `log_dir` holds a path too.
_PATH_SUFFIX = re.compile(r"(?:^|[_\-.]|(?<=[a-z]))(?:path|file|filename|dir|directory)$", re.I)
_CAMEL_PATH = re.compile(r"[a-z](?:Path|File|Dir)$")
_SHAPED = re.compile(
    r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
    r"|\d{4}-\d\d-\d\d[T ]\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)?"
    r"|(?<![\w.])1\d{9}(?:\d{3})?(?![\w.])"
    r"|(?<![\w-])(?=[0-9a-f]*\d)(?=[0-9a-f]*[a-f])[0-9a-f]{16,}(?![\w-])"
)

_FOLDED: Dict[str, str] = {}
_PATHLIKE: Dict[str, int] = {}  # 0: not a path, 1: a path, 2: the directory a call runs in


def fold_name(name: str) -> str:
    """A member name in lower case without separators: `file_path` -> `filepath`."""
    folded = _FOLDED.get(name)
    if folded is None:
        folded = name.lower().replace("_", "").replace("-", "").replace(".", "")
        if len(_FOLDED) < 4096:  # member names are few; a flood of new ones is not cached
            _FOLDED[name] = folded
    return folded


def _path_kind(name: str) -> int:
    kind = _PATHLIKE.get(name)
    if kind is None:
        folded = fold_name(name)
        if folded in ("cwd", "workdir", "workingdirectory", "workingdir"):
            kind = 2
        elif (
            folded in _PATH_NAMES
            or _CAMEL_PATH.search(name) is not None
            or (_PATH_SUFFIX.search(name) is not None and not folded.endswith("profile"))
        ):
            kind = 1
        else:
            kind = 0
        if len(_PATHLIKE) < 4096:
            _PATHLIKE[name] = kind
    return kind


class Args:
    """A call's arguments as the rules read them."""

    __slots__ = ("key", "_loose", "value", "_text")

    def __init__(self, key: bytes, loose: Optional[bytes], value: Any, text: Optional[str]) -> None:
        self.key = key  # canonical, normalised bytes
        self._loose = loose  # made when first asked for
        self.value = value  # the parsed JSON (normalised), or None for text
        self._text = text

    @property
    def loose(self) -> bytes:
        """The loose form's canonical bytes (the key's when folding changes nothing)."""
        if self._loose is None:
            try:
                folded = _loose(self.value, None)
                self._loose = self.key if folded is self.value else dumps(folded)
            except RecursionError:
                self._loose = self.key
        return self._loose

    @property
    def text(self) -> str:
        """The canonical text, for previews (decoded when asked for)."""
        if self._text is None:
            self._text = self.key.decode("utf-8", "surrogatepass")
        return self._text


_NOT_JSON = object()
NOT_JSON = _NOT_JSON


def parse_value(args_json: Optional[str]) -> Any:
    """The parsed arguments, {} for none, or `NOT_JSON` for text that is not JSON."""
    if args_json is None or not args_json.strip():
        return {}
    try:
        return loads(args_json)
    except (ValueError, RecursionError):
        return _NOT_JSON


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
            safe = _safe(value, None, top=True)
        except _WideInteger:
            # orjson reads integers past 64 bits as floats; the stdlib keeps
            # them, and both paths must give the same text.
            value = json.loads(args_json)
            safe = _safe(value, None, top=True)
        key = dumps(safe)
    except RecursionError:
        raw = args_json.encode("utf-8", "surrogatepass")
        return Args(raw, raw, None, args_json)
    return Args(key, None, safe, None)


def norm_path(value: str) -> str:
    """A path's one spelling: `./src//a.py` -> `src/a.py`."""
    if not value or "://" in value or "\n" in value:
        return value
    if "//" not in value and "/." not in value and value[0] != "." and value[-1] != "/":
        return value  # no empty, "." or ".." part: already its one spelling
    return posixpath.normpath(value)


class _WideInteger(Exception):
    pass


def _safe(value: Any, name: Optional[str], top: bool = False) -> Any:
    # Members that never make two calls different ones: nulls, volatile
    # fields by name, commentary beside an action, path spellings.
    if isinstance(value, dict):
        out = {}
        changed = False
        commentary = top and any(
            isinstance(k, str) and (fold_name(k) in _ACTION_NAMES or _path_kind(k) == 1)
            for k in value
        )
        for k, v in value.items():
            if v is None or (
                isinstance(k, str)
                and (
                    fold_name(k) in _VOLATILE_NAMES
                    or (commentary and fold_name(k) in _COMMENTARY_NAMES and isinstance(v, str))
                )
            ):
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
        (name is not None and _path_kind(name) != 0) or value.startswith("./")
    ):
        p = norm_path(value)
        return value if p == value else p
    if isinstance(value, float) and abs(value) >= 2.0**63 and _has_orjson():
        raise _WideInteger
    return value


def _has_orjson() -> bool:
    from . import _forms

    return _forms._orjson is not None


def _loose(value: Any, name: Optional[str]) -> Any:
    if isinstance(value, dict):
        out = {}
        changed = False
        for k, v in value.items():
            if isinstance(k, str) and fold_name(k) in _LIMIT_NAMES and isinstance(v, (int, float)):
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


# -- what a call works on ------------------------------------------------------------


def path_arg(value: Any) -> Optional[str]:
    """The path a call works on (not the directory it runs in), as given."""
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, str) and v and isinstance(k, str) and _path_kind(k) == 1:
                return v
    return None


def path_within(inner: str, outer: str) -> bool:
    if outer in ("", ".", "/", "./"):
        return True
    outer = outer.rstrip("/")
    return inner == outer or inner.startswith(outer + "/")


def paths_overlap(a: str, b: str) -> bool:
    return path_within(a, b) or path_within(b, a)


_MAX_VALUES = 32


def touched_values(value: Any) -> FrozenSet[str]:
    """The values that name what a call touches: ids, names, paths (not counts or prose)."""
    out: Set[str] = set()
    stack: List[Any] = [(None, value, 0)]
    while stack and len(out) < _MAX_VALUES:
        name, v, depth = stack.pop()
        if isinstance(v, dict):
            if depth < 3:
                for k, x in v.items():
                    if isinstance(k, str) and fold_name(k) not in _COMMENTARY_NAMES:
                        stack.append((k, x, depth + 1))
        elif isinstance(v, list):
            if depth < 3:
                stack.extend((name, x, depth + 1) for x in v[:_MAX_VALUES])
        elif isinstance(v, str):
            if 3 <= len(v) <= 200 and "\n" not in v and v.count(" ") <= 2:
                out.add(norm_path(v) if name is not None and _path_kind(name) != 0 else v)
        elif isinstance(v, int) and not isinstance(v, bool) and abs(v) >= 10:
            if name is None or fold_name(name) not in _COUNTING_NAMES:
                out.add(str(v))
    return frozenset(out)
