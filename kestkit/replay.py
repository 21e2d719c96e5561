"""Record a session's events, and replay them turn by turn.

`Recorder` is a sink that appends every event it passes on, and each verdict
its `decide()` answers, to a JSON-lines event log. `python -m kestkit.replay
FILE [--plot timeline.png] [--html timeline.html]` feeds an event log, or a
file of OpenTelemetry span JSON lines, through a fresh regulator (or the
snapshot in each segment's header) and prints one row per turn; `--plot`
draws the session as a PNG (the `[plot]` extra), `--html` as one
self-contained page to zoom and pan.

The log format, one JSON object per line:

    {"kestkit_log":1,"seg":"5f0c2a91d3e7","user_id":"alice","config":{...},"snapshot":{...}}
    {"event":"turn_start","args":{"user_message":"Deploy it"},"t":81234567890,"seg":"5f0c2a91d3e7"}
    {"event":"token","args":{"token":" the","logprob":-0.3,"index":4},"t":81234569120,"seg":"5f0c2a91d3e7"}
    {"verdict":{"decision":"continue","confidence":0.93,"coverage":1.0},"t":81234567990,"seg":"5f0c2a91d3e7"}

A header starts a segment: what one Recorder wrote, its lines tagged with
the header's `seg`. A file holds any number of segments, one after another
or, from writers in several processes, interleaved line by line; replay
reads each segment on its own. `args` holds the event's arguments by their
parameter names; `t` (monotonic nanoseconds) and `seg` are optional, and
so is the header. Values JSON cannot hold as themselves are written as
tagged objects (see `encode_value`), so that every event reads back as it
was given. A verdict line is what the loop's `decide()` answered live, with
the regulator's confidence and logprob coverage at that call
(`encode_verdict` writes it); the replay shows those for the turn the line
ends.

The module has four parts, kept apart: the log format (values, event and
verdict lines), the log file (appending whole lines), the Recorder, and the
reader and replay engine with the table and the pictures.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import importlib
import importlib.util
import json
import json.encoder
import math
import operator
import os
import select
import stat
import sys
import threading
import time
import unicodedata
import warnings
import weakref
from dataclasses import dataclass, field
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    TextIO,
    Tuple,
    Union,
)

from kest import Regulator

from ._config import RegulatorConfig
from ._events import EVENT_PARAMS, Event
from ._faults import KestkitWarning, contained
from ._sink import RegulatorSink, Sink, SinkWrapper, Verdict
from ._timeline_html import write_html

__all__ = [
    "LOG_VERSION",
    "LiveVerdict",
    "Recorder",
    "ReplayResult",
    "ReplaySegment",
    "Skipped",
    "TurnRow",
    "decode_event",
    "decode_verdict",
    "encode_event",
    "encode_value",
    "encode_verdict",
    "format_table",
    "main",
    "output_value",
    "plot",
    "read_log",
    "replay",
    "write_html",
]

# -- the log format ------------------------------------------------------------

LOG_VERSION = 1

# A line longer than this is skipped unread: no event needs it, and a
# corrupt file must not make the reader hold gigabytes.
MAX_LINE_BYTES = 16 * 1024 * 1024

_NONFINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
# The parameters that take a float, where the strings above stand for numbers.
_FLOAT_PARAMS = {("token", "logprob"), ("quality_feedback", "quality")}
# Integers outside the signed 64-bit range are written tagged: many JSON
# readers hold numbers as doubles, and Python's own refuses more than 4300
# decimal digits.
_INT_LIMIT = 1 << 63
_INT_MIN = -_INT_LIMIT
_FLOAT_MAX = sys.float_info.max
_FLOAT_MIN = -_FLOAT_MAX

_quote: Callable[[str], str] = json.encoder.encode_basestring
_dumps = json.JSONEncoder(
    ensure_ascii=False, allow_nan=False, separators=(",", ":"), check_circular=False
).encode


def _nonfinite_name(value: float) -> str:
    return "NaN" if value != value else ("Infinity" if value > 0 else "-Infinity")


def _text(value: str) -> Any:
    # The UTF-8 of a str that holds surrogate code points does not exist, and
    # JSON's escapes would read a high and a low surrogate back as one
    # character; such a string goes as its bytes with surrogates passed.
    if value.isascii():
        return value
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raw = value.encode("utf-8", "surrogatepass")
        return {"str_b64": base64.b64encode(raw).decode("ascii")}
    return value


def encode_value(value: Any, float_param: bool = False) -> Any:
    """An argument as the JSON value the log holds for it.

    Strings, booleans, None, finite floats and integers in the signed 64-bit
    range are themselves. The rest is a one-key object: `{"str_b64": ...}`
    for a string holding surrogate code points (base64 of its UTF-8 with the
    surrogates passed through), `{"int": "-0x1f..."}` for a larger integer
    (hexadecimal), `{"float": "NaN"}` for a non-finite float, written as the
    bare strings "NaN", "Infinity", "-Infinity" where the event takes a float
    (`float_param`). Numbers of other types are written as the int or float
    that kest takes them as, sequences as lists, and anything else as
    `{"repr": ...}`, read back as that text.
    """
    kind = type(value)
    if kind is str:
        return _text(value)
    if kind is bool or value is None:
        return value
    if kind is int:
        return value if _INT_MIN <= value < _INT_LIMIT else {"int": hex(value)}
    if kind is float:
        if _FLOAT_MIN <= value <= _FLOAT_MAX:
            return value
        name = _nonfinite_name(value)
        return name if float_param else {"float": name}
    if isinstance(value, str):
        return _text(str.__str__(value))
    if isinstance(value, (list, tuple)):
        return [encode_value(v, float_param) for v in value]
    if kind.__name__ in ("bool", "bool_"):  # numpy's boolean, as kest takes it
        return bool(value)
    if hasattr(value, "__index__"):  # numpy integers and the like, as kest takes them
        return encode_value(operator.index(value))
    if hasattr(value, "__float__"):
        return encode_value(float(value), float_param)
    return {"repr": repr(value)}


def _canonical_json(value: Any) -> Optional[str]:
    """`value` as canonical JSON text (keys sorted, compact), or None when it is not JSON-ready."""
    try:
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    except (TypeError, ValueError, RecursionError):
        return None


def _kept(output: Any) -> Tuple[Any, int]:
    """`output_value`'s value, and the length of the text it holds."""
    if isinstance(output, str):
        text = str.__str__(output)
        return _text(text), len(text)
    canonical = _canonical_json(output)
    if canonical is not None:
        return {"json": _text(canonical)}, len(canonical)
    text = repr(output)
    return {"repr": _text(text)}, len(text)


def output_value(output: Any) -> Any:
    """A tool's output as the log keeps it (`Recorder(..., keep_outputs=True)`).

    Text is itself (tagged as `encode_value` tags text). A JSON-ready value
    is `{"json": "<its canonical JSON>"}`, read back as the parsed value;
    anything else `{"repr": ...}`, read back as that text.
    """
    return _kept(output)[0]


def encode_event(
    name: str, args: Mapping[str, Any], t: Optional[int] = None, seg: Optional[str] = None
) -> str:
    """One log line (without its newline) for an event; arguments at None are left out.

    A tool result's `output` is written as `output_value` keeps it.
    """
    line: Dict[str, Any] = {
        "event": name,
        "args": {
            k: (
                output_value(v)
                if k == "output" and name == "tool_result"
                else encode_value(v, (name, k) in _FLOAT_PARAMS)
            )
            for k, v in args.items()
            if v is not None
        },
    }
    if t is not None:
        line["t"] = t
    if seg is not None:
        line["seg"] = seg
    return _dumps(line)


def _tagged_texts(tree: Any) -> Any:
    if isinstance(tree, str):
        return _text(tree)
    if isinstance(tree, dict):
        return {k: _tagged_texts(v) for k, v in tree.items()}
    if isinstance(tree, list):
        return [_tagged_texts(v) for v in tree]
    return tree


def _line_bytes(line: str) -> bytes:
    """The UTF-8 of one line (newline included).

    The Recorder's own lines put strings in as they came; one that holds a
    surrogate is re-encoded here, the only place that sees it fail, so the
    common line pays nothing for the check.
    """
    try:
        return line.encode("utf-8")
    except UnicodeEncodeError:
        pass
    try:
        return (_dumps(_tagged_texts(json.loads(line))) + "\n").encode("utf-8")
    except (ValueError, RecursionError):  # not a line of ours: keep what can be kept
        return line.encode("utf-8", "backslashreplace")


def _decode_value(value: Any, float_param: bool, depth: int = 0) -> Any:
    if isinstance(value, str):
        if float_param and value in _NONFINITE:
            return _NONFINITE[value]
        return value
    if isinstance(value, dict) and len(value) == 1:
        ((tag, text),) = value.items()
        if tag in ("json", "repr") and isinstance(text, dict):
            text = _decode_value(text, False, depth + 1)  # a text holding a surrogate
        if isinstance(text, str):
            if tag == "json":
                return json.loads(text)
            if tag == "str_b64":
                raw = base64.b64decode(text.encode("ascii"), validate=True)
                return raw.decode("utf-8", "surrogatepass")
            if tag == "int":
                return int(text, 16)
            if tag == "float" and text in _NONFINITE:
                return _NONFINITE[text]
            if tag == "repr":
                return text
        return value
    if isinstance(value, list) and depth < 2:
        return [_decode_value(v, float_param, depth + 1) for v in value]
    return value


def decode_event(data: Mapping[str, Any]) -> Event:
    """The `Event` of a parsed log line; ValueError for anything else."""
    name = data.get("event")
    args = data.get("args", {})
    if not isinstance(name, str) or name not in EVENT_PARAMS:
        raise ValueError(f"unknown event {name!r}")
    if not isinstance(args, dict):
        raise ValueError("'args' is not an object")
    decoded: Dict[str, Any] = {}
    for key, value in args.items():
        try:
            value = _decode_value(value, (name, key) in _FLOAT_PARAMS)
        except (ValueError, UnicodeEncodeError, RecursionError) as exc:
            raise ValueError(f"{name}: argument {key!r} holds a bad tagged value: {exc}") from None
        if key == "fragment_spans" and isinstance(value, list):
            value = [tuple(v) if isinstance(v, list) else v for v in value]
        decoded[key] = value
    return Event(name, decoded)


# -- live verdicts --------------------------------------------------------------

# What a verdict line may hold; the decision and reason are kept to a length
# no report needs more of.
_VERDICT_FIELDS = ("decision", "reason", "confidence", "coverage")
_MAX_DECISION_CHARS = 200
_MAX_REASON_CHARS = 2000


def _one_line(text: str) -> str:
    if text.isprintable() and "  " not in text and text[:1] != " " and text[-1:] != " ":
        return text  # the usual sentence: no whitespace but single spaces inside
    return " ".join(text.split())


def _figure(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    if isinstance(value, (list, tuple)):
        return ", ".join(str(v) for v in value)
    return str(value)


def verdict_label(verdict: Verdict) -> str:
    """A verdict as the replay names it: "break:<kind>" for a stop, the
    warning's kind for a warning, the decision's kind otherwise."""
    if verdict.stop is not None:
        return "break:" + verdict.stop.kind
    if verdict.warning is not None:
        return verdict.warning.kind
    return str(verdict.decision.kind)


def verdict_reason(verdict: Verdict) -> str:
    """One line on why the verdict is what it is ("" for a plain continue)."""
    stop, warning = verdict.stop, verdict.warning
    if stop is not None:
        figures = ", ".join(
            [
                f"{k} {v}" if type(v) is str or type(v) is int else f"{k} {_figure(v)}"
                for k, v in stop.details.items()
            ]
        )
        text = _one_line(stop.suggestion or stop.kind)
        return f"{text} ({figures})" if figures else text
    if warning is None:
        return ""
    details = warning.details
    if warning.kind == "scope_drift_warn":
        score = details.get("drift_score")
        drift = _figure(details.get("drift_tokens") or [])
        task = _figure(details.get("task_tokens") or [])
        head = f"drift {_figure(score)}" if isinstance(score, float) else "drift"
        return f"{head} toward {drift or '-'} (task: {task or '-'})"
    if warning.kind == "procedural_warning":
        clusters = _figure(details.get("clusters") or [])
        corrections = "; ".join(str(c) for c in details.get("corrections") or [])
        return _one_line(f"earlier corrections on {clusters or '-'}: {corrections or '-'}")
    return _one_line(warning.suggestion or warning.kind)


@dataclass(frozen=True)
class LiveVerdict:
    """A verdict line: what the loop's `decide()` answered while it ran.

    `confidence` and `coverage` are the regulator's at that call, or None
    when the recorder could not read them (a decide() off the regulator's
    thread).
    """

    decision: str
    reason: str = ""
    confidence: Optional[float] = None
    coverage: Optional[float] = None


def _unit(value: Any) -> Optional[float]:
    """A number within 0..1 as a float, or None for anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) and 0.0 <= value <= 1.0 else None


def _verdict_body(
    verdict: Verdict, confidence: Optional[float], coverage: Optional[float]
) -> Dict[str, Any]:
    body: Dict[str, Any] = {"decision": verdict_label(verdict)[:_MAX_DECISION_CHARS]}
    reason = verdict_reason(verdict)[:_MAX_REASON_CHARS]
    if reason:
        body["reason"] = reason
    for key, value in (("confidence", _unit(confidence)), ("coverage", _unit(coverage))):
        if value is not None:
            body[key] = value
    return body


def encode_verdict(
    verdict: Verdict,
    *,
    confidence: Optional[float] = None,
    coverage: Optional[float] = None,
    t: Optional[int] = None,
    seg: Optional[str] = None,
) -> str:
    """The log line (without its newline) for a verdict the loop saw at decide().

    Give the regulator's `confidence()` and `logprob_coverage()` read at the
    same call, on the regulator's thread; leave them None elsewhere. The
    Recorder writes this line at each `decide()`.
    """
    line: Dict[str, Any] = {"verdict": _verdict_body(verdict, confidence, coverage)}
    if t is not None:
        line["t"] = t
    if seg is not None:
        line["seg"] = seg
    return _dumps(line)


def decode_verdict(data: Mapping[str, Any]) -> LiveVerdict:
    """The `LiveVerdict` of a parsed verdict line; ValueError for anything else."""
    body = data.get("verdict")
    if not isinstance(body, dict):
        raise ValueError("'verdict' is not an object")
    unknown = sorted(set(body) - set(_VERDICT_FIELDS))
    if unknown:
        raise ValueError(f"verdict has no field {unknown[0]!r}")
    try:
        decision = _decode_value(body.get("decision"), False)
        reason = _decode_value(body.get("reason", ""), False)
    except (ValueError, UnicodeEncodeError) as exc:
        raise ValueError(f"verdict: a bad tagged value: {exc}") from None
    if not isinstance(decision, str) or not decision.strip():
        raise ValueError("verdict: 'decision' must be a non-empty string")
    if len(decision) > _MAX_DECISION_CHARS:
        raise ValueError(f"verdict: 'decision' is longer than {_MAX_DECISION_CHARS} characters")
    if not isinstance(reason, str):
        raise ValueError("verdict: 'reason' must be a string")
    figures: Dict[str, Optional[float]] = {}
    for key in ("confidence", "coverage"):
        value = body.get(key)
        if value is not None and _unit(value) is None:
            raise ValueError(f"verdict: {key!r} must be a number within 0..1, got {value!r}")
        figures[key] = _unit(value)
    return LiveVerdict(
        decision, _one_line(reason)[:_MAX_REASON_CHARS], figures["confidence"], figures["coverage"]
    )


# -- the log file --------------------------------------------------------------

# How much a Recorder holds before it writes without waiting for a turn
# end: this many lines, or any line longer than _LONG_LINE with those before it.
_HELD_LINES = 512
_LONG_LINE = 8 * 1024
# While writes fail, lines wait for the next write up to this much; beyond
# it the oldest are dropped, counted and reported.
_HOLD_BYTES = 4 * 1024 * 1024

_registry_lock = threading.Lock()
# The regular files open for recording in this process, by device and inode.
_open_logs: Dict[Tuple[int, int], "_LogFile"] = {}
_live_logs: "weakref.WeakSet[_LogFile]" = weakref.WeakSet()


def _warn(message: str) -> None:
    warnings.warn(f"kestkit: {message}", KestkitWarning, stacklevel=2)


def _ends_in_newline(path: str, fd: int, size: int) -> bool:
    """Whether the file open at `fd` (of `size` bytes) ends a line; False when unsure."""
    try:
        reader = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        mine, theirs = os.fstat(fd), os.fstat(reader)
        if (mine.st_dev, mine.st_ino) != (theirs.st_dev, theirs.st_ino):
            return False
        return os.pread(reader, 1, size - 1) == b"\n"
    except OSError:
        return False
    finally:
        os.close(reader)


class _LogFile:
    """An event log open for appending, fed whole lines from any thread.

    Lines are held in order and written by `flush()`: each write() carries
    whole lines, and the file is opened with O_APPEND, so the kernel puts
    every write at the end of the file in one step. A write cut short or
    failed leaves the next write to start with a newline, so a torn line
    never swallows the next one; the lines not written wait for the next
    flush (up to `_HOLD_BYTES`). Warnings are given after the state is
    updated, so a warnings filter that raises loses and repeats nothing.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self.path = os.fspath(path)
        # Appended to without the lock (list.append is atomic); a flush takes
        # the lines it found and removes only those.
        self.lines: List[str] = []
        self.lock = threading.Lock()
        self.lost = 0
        self.failure: Optional[str] = None  # the error of the current run of failed writes
        self.lost_in_failure = 0
        self.forked = False
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            info = os.fstat(fd)
            regular = stat.S_ISREG(info.st_mode)
            # A regular file keeps each write whole; a pipe only writes of
            # up to PIPE_BUF bytes (see docs/replay.md).
            self.write_limit = 0 if regular else select.PIPE_BUF
            # A file that does not end a line (a writer died mid-line) gets a
            # newline before our first line.
            self.fresh_line = (
                regular and info.st_size > 0 and not _ends_in_newline(self.path, fd, info.st_size)
            )
            self.key = (info.st_dev, info.st_ino) if regular else None
            with _registry_lock:
                other = _open_logs.get(self.key) if self.key is not None else None
                if other is not None:
                    same = "" if other.path == self.path else f" (as {other.path})"
                    raise ValueError(
                        f"kestkit: {self.path} is already open in a live Recorder of this "
                        f"process{same}; close that one first or record to another file"
                    )
                if self.key is not None:
                    _open_logs[self.key] = self
                _live_logs.add(self)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd

    def flush(self) -> None:
        if not self.lines:
            return
        notes: List[str] = []
        with self.lock, contained(f"the event log {self.path}", "writing"):
            notes = self._flush_locked()
        for note in notes:
            _warn(note)

    def _flush_locked(self) -> List[str]:
        lines = self.lines
        count = len(lines)
        if not count:
            return []
        if self.fd < 0:
            del lines[:count]
            if self.forked:
                self.forked = False  # said once
                return [
                    f"the event log {self.path} was opened before this process was forked; "
                    "this process writes nothing to it (make a Recorder after the fork)"
                ]
            return []
        batch = lines[:count]
        try:
            data = "".join(batch).encode("utf-8")
        except UnicodeEncodeError:
            data = b"".join([_line_bytes(line) for line in batch])
        notes: List[str] = []
        written = self._write(data, count, notes)
        del lines[:written]
        if written == count:
            if self.failure is not None:
                if self.lost_in_failure:
                    notes.append(
                        f"the event log {self.path} takes writes again; {self.lost_in_failure} "
                        f"lines were dropped while writing failed ({self.failure})"
                    )
                self.failure = None
                self.lost_in_failure = 0
            return notes
        # What waits for the next write stays bounded: the oldest lines go.
        held = [len(line) for line in lines]
        total = sum(held)
        drop = 0
        while total > _HOLD_BYTES and drop < len(held):
            total -= held[drop]
            drop += 1
        if drop:
            del lines[:drop]
            self.lost += drop
            self.lost_in_failure += drop
        return notes

    def _write(self, data: bytes, count: int, notes: List[str]) -> int:
        """Write `data` (`count` whole lines); the number of them now on disk whole."""
        start = done = 0
        if not self.write_limit and not self.fresh_line:
            # The usual case: all of it in one write.
            try:
                n = os.write(self.fd, data)
            except OSError:
                n = 0  # the next write says why
            if n == len(data):
                return count
            done = data.count(b"\n", 0, n)
            start = data.rfind(b"\n", 0, n) + 1
            self.fresh_line = n > start
        return self._write_from(data, start, done, notes)

    def _write_from(self, data: bytes, start: int, done_lines: int, notes: List[str]) -> int:
        """Write `data` from `start`, a line's start, in writes of whole lines."""
        view = memoryview(data)
        while start < len(data):
            end = len(data)
            if self.write_limit and end - start > self.write_limit:
                cut = data.rfind(b"\n", start, start + self.write_limit)
                end = cut + 1 if cut >= start else data.index(b"\n", start) + 1
            fresh = self.fresh_line
            try:
                n = os.write(self.fd, b"\n" + view[start:end] if fresh else view[start:end])
            except OSError as exc:
                self.fresh_line = True
                self._failed(exc, data.count(b"\n", start), notes)
                return done_lines
            if fresh and n:
                self.fresh_line = False
                n -= 1
            whole = data.count(b"\n", start, start + n)
            done_lines += whole
            if start + n == end:
                start = end
                continue
            # Cut short (the disk filled, or a signal came): the line it
            # stopped in is torn on disk and goes again, whole, after a
            # newline. Another try while each one completes a line.
            self.fresh_line = True
            if not whole:
                self._failed(
                    OSError(f"the write stopped after {n} of its bytes"),
                    data.count(b"\n", start),
                    notes,
                )
                return done_lines
            start = data.rfind(b"\n", start, start + n) + 1
        return done_lines

    def _failed(self, exc: OSError, waiting: int, notes: List[str]) -> None:
        if self.failure is None:
            self.failure = str(exc) or type(exc).__name__
            notes.append(
                f"writing the event log {self.path} failed ({self.failure}); {waiting} lines "
                "wait to be written when the file takes writes again"
            )

    def close(self) -> None:
        notes: List[str] = []
        with self.lock:
            if self.fd >= 0:
                with contained(f"the event log {self.path}", "writing"):
                    notes = self._flush_locked()
                if self.lines:
                    count = len(self.lines)
                    self.lost += count
                    self.lines.clear()
                    dropped = self.lost_in_failure
                    earlier = f", {dropped} more dropped before" if dropped else ""
                    notes.append(
                        f"the event log {self.path} was closed with {count} lines not "
                        f"written{earlier} ({self.failure})"
                    )
                try:
                    os.close(self.fd)
                except OSError as exc:
                    notes.append(f"closing the event log {self.path} failed ({exc})")
                self.fd = -1
        with _registry_lock:
            if self.key is not None and _open_logs.get(self.key) is self:
                del _open_logs[self.key]
            _live_logs.discard(self)
        for note in notes:
            _warn(note)

    def after_fork_in_child(self) -> None:
        # The parent writes what it holds; the child drops it, so no line is
        # written twice, and never writes to this file again.
        self.lock = threading.Lock()
        self.lines.clear()
        if self.fd >= 0:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = -1
            self.forked = True


def _after_fork_in_child() -> None:
    global _registry_lock
    _registry_lock = threading.Lock()
    _open_logs.clear()
    for log in list(_live_logs):
        log.after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# -- the recorder --------------------------------------------------------------

_FLUSH_POLICIES = ("turn", "line")
_mono = time.monotonic_ns


def _json(value: Any) -> str:
    return _dumps(encode_value(value))


def _opt(key: str, value: Any) -> str:
    """`,"key":value`, or nothing for None."""
    if value is None:
        return ""
    kind = type(value)
    if kind is str:
        return key + _quote(value)
    if kind is int and _INT_MIN <= value < _INT_LIMIT:
        return key + str(value)
    return key + _json(value)


def _owner_thread(sink: Sink) -> Optional[int]:
    node: Any = sink
    while node is not None:
        if isinstance(node, RegulatorSink):
            return node.owner_thread
        node = getattr(node, "inner", None)
    return None


class Recorder(SinkWrapper):
    """A sink that appends every event it passes on to a JSON-lines log.

    Opening a file that exists appends a new segment to it; a second live
    Recorder on a file this process already records to is refused
    (ValueError naming the file). Made on the regulator's thread, it starts
    its segment with a header holding the user id, `config` (or the
    regulator's cost cap: the window cannot be read from a regulator) and
    the regulator's snapshot, so a replay starts where the session did.

    Events are recorded after the inner sink took them, from any thread,
    and each `decide()` adds a verdict line: what the inner sink answered,
    with the regulator's confidence and logprob coverage when it is called
    on the regulator's thread (a line the same as the turn's last one is
    left out). With `flush="turn"` (the default) lines are held and written
    together at each turn's end (`turn_complete`), at `decide()`, when 512
    lines are held or a line is over 8 KiB, and at `flush()`, `close()` and
    exit; `flush="line"` writes each line at once. Every write holds whole
    lines. Tokens are recorded only with `tokens=True`, which turns off the
    token fast path for the whole chain.

    A tool result's `output` (or the caller's `output_digest`) is recorded
    as a digest keyed with `digest_key` (the secret the loop guard takes,
    bytes or text of at least 16 bytes), and not at all without one: an
    unkeyed digest of a short output could be recovered by guessing.
    `keep_outputs=True` records the output itself (up to 2 Mi characters;
    a longer one as its digest, if keyed).

    A failing write is reported as a warning and never reaches the loop;
    its lines wait for the next write, and any that are dropped are counted
    in `lost_lines` and reported.
    """

    def __init__(
        self,
        inner: Union[Sink, Regulator],
        path: Union[str, "os.PathLike[str]"],
        *,
        tokens: bool = False,
        config: Optional[RegulatorConfig] = None,
        flush: str = "turn",
        digest_key: Union[str, bytes, None] = None,
        keep_outputs: bool = False,
    ) -> None:
        super().__init__(inner)
        if flush not in _FLUSH_POLICIES:
            raise ValueError(f"kestkit: flush must be 'turn' or 'line', got {flush!r}")
        self._tokens = bool(tokens)
        self._keep_outputs = bool(keep_outputs)
        self._digest: Optional[Callable[[Any, Any], str]] = (
            None if digest_key is None else _output_digester(digest_key)
        )
        self._output_note = False  # an output too long to keep was reported
        self._last_verdict: Optional[str] = None  # the body of the turn's last verdict line
        self.segment = os.urandom(6).hex()
        self._owner = _owner_thread(self.inner)
        header = self._header(config)
        log = _LogFile(path)
        self._log = log
        self._lines: Optional[List[str]] = log.lines  # None once closed
        self._held = 1 if flush == "line" else _HELD_LINES
        self._tail = ',"seg":"' + self.segment + '"}\n'
        self._finalizer = weakref.finalize(self, log.close)
        log.lines.append(header)
        log.flush()

    def _header(self, config: Optional[RegulatorConfig]) -> str:
        header: Dict[str, Any] = {"kestkit_log": LOG_VERSION, "seg": self.segment}
        owner = self._owner
        if owner is None or owner == threading.get_ident():
            regulator = self.inner.regulator
            if config is None:
                config = RegulatorConfig(cost_cap_tokens=regulator.cost_cap_tokens())
            header["user_id"] = regulator.user_id()
            header["config"] = config.to_dict()
            header["snapshot"] = json.loads(regulator.export_json())
        else:
            header["config"] = (config or RegulatorConfig()).to_dict()
            header["snapshot"] = None
        return _dumps(_tagged_texts(header)) + "\n"

    @property
    def wants_tokens(self) -> bool:  # type: ignore[override]
        return self._tokens or self.inner.wants_tokens

    @property
    def path(self) -> str:
        """The file this Recorder appends to."""
        return self._log.path

    @property
    def lost_lines(self) -> int:
        """Lines never written (events, and the header): dropped while writes
        failed, left at close, or not encodable. Each loss is also warned of."""
        return self._log.lost

    def flush(self) -> None:
        """Write the lines held so far (a failure is reported, not raised)."""
        if self._lines is not None:
            self._log.flush()

    def close(self) -> None:
        """Write what is held and close the log; later events are passed on, not written."""
        self._lines = None
        self._finalizer()

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _hold(self, lines: List[str], line: str) -> None:
        lines.append(line)
        if len(lines) >= self._held or len(line) > _LONG_LINE:
            self._log.flush()

    def _record(self, name: str, args: Dict[str, Any]) -> None:
        lines = self._lines
        if lines is None:
            return
        try:
            line = encode_event(name, args, _mono(), self.segment) + "\n"
        except Exception as exc:
            self._unencodable(name, exc)
            return
        self._hold(lines, line)

    def _unencodable(self, name: str, exc: Exception) -> None:
        # Only a value whose own conversion raises gets here (encode_value
        # gives everything else a form).
        self._log.lost += 1
        _warn(f"writing the event log {self._log.path} failed for a {name} event: {exc!r}")

    # -- events ------------------------------------------------------------
    # Every turn's events pass here, so the common ones build their line in
    # place; `encode_event` is the reference they match. Each ends with
    # `_hold` or the same two lines written out.

    def turn_start(self, user_message: str) -> None:
        self.inner.turn_start(user_message)
        lines = self._lines
        if lines is None:
            return
        self._last_verdict = None
        if type(user_message) is not str:
            self._record("turn_start", {"user_message": user_message})
            return
        line = (
            f'{{"event":"turn_start","args":{{"user_message":{_quote(user_message)}'
            f'}},"t":{_mono()}{self._tail}'
        )
        lines.append(line)
        if len(lines) >= self._held or len(line) > _LONG_LINE:
            self._log.flush()

    def token(self, token: str, logprob: float, index: int) -> None:
        self.inner.token(token, logprob, index)
        if not self._tokens:
            return
        lines = self._lines
        if lines is None:
            return
        if (
            type(token) is str
            and type(logprob) is float
            and _FLOAT_MIN <= logprob <= _FLOAT_MAX
            and type(index) is int
            and _INT_MIN <= index < _INT_LIMIT
        ):
            lines.append(
                f'{{"event":"token","args":{{"token":{_quote(token)},"logprob":{logprob!r},'
                f'"index":{index}}},"t":{_mono()}{self._tail}'
            )
            if len(lines) >= self._held or len(token) > _LONG_LINE:
                self._log.flush()
        else:
            self._record("token", {"token": token, "logprob": logprob, "index": index})

    def turn_complete(self, full_response: str) -> None:
        self.inner.turn_complete(full_response)
        lines = self._lines
        if lines is None:
            return
        if type(full_response) is str:
            lines.append(
                f'{{"event":"turn_complete","args":{{"full_response":{_quote(full_response)}'
                f'}},"t":{_mono()}{self._tail}'
            )
        else:
            self._record("turn_complete", {"full_response": full_response})
        self._log.flush()  # a turn's end

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        *,
        model: Optional[str] = None,
        cached_input_tokens: Optional[int] = None,
        reasoning_tokens: Optional[int] = None,
    ) -> None:
        self.inner.cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )
        lines = self._lines
        if lines is None:
            return
        try:
            line = (
                f'{{"event":"cost","args":{{"tokens_in":'
                f"{tokens_in if type(tokens_in) is int and _INT_MIN <= tokens_in < _INT_LIMIT else _json(tokens_in)}"
                f',"tokens_out":'
                f"{tokens_out if type(tokens_out) is int and _INT_MIN <= tokens_out < _INT_LIMIT else _json(tokens_out)}"
                f',"wallclock_ms":'
                f"{wallclock_ms if type(wallclock_ms) is int and _INT_MIN <= wallclock_ms < _INT_LIMIT else _json(wallclock_ms)}"
                f"{_PROVIDER + _quote(provider) if type(provider) is str else _opt(_PROVIDER, provider)}"
                f"{_MODEL + _quote(model) if type(model) is str else _opt(_MODEL, model)}"
                f"{_opt(_CACHED, cached_input_tokens)}{_opt(_REASONING, reasoning_tokens)}"
                f'}},"t":{_mono()}{self._tail}'
            )
        except Exception as exc:
            self._unencodable("cost", exc)
            return
        self._hold(lines, line)

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        self.inner.quality_feedback(quality, fragment_spans)
        spans = [list(s) for s in fragment_spans] if fragment_spans is not None else None
        self._record("quality_feedback", {"quality": quality, "fragment_spans": spans})

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        self.inner.user_correction(correction_message, corrects_last)
        self._record(
            "user_correction",
            {"correction_message": correction_message, "corrects_last": corrects_last},
        )

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        self.inner.tool_call(tool_name, args_json, call_id=call_id)
        lines = self._lines
        if lines is None:
            return
        try:
            line = (
                '{"event":"tool_call","args":{"tool_name":'
                f"{_quote(tool_name) if type(tool_name) is str else _json(tool_name)}"
                f"{_ARGS_JSON + _quote(args_json) if type(args_json) is str else _opt(_ARGS_JSON, args_json)}"
                f"{_CALL_ID + _quote(call_id) if type(call_id) is str else _opt(_CALL_ID, call_id)}"
                f'}},"t":{_mono()}{self._tail}'
            )
        except Exception as exc:
            self._unencodable("tool_call", exc)
            return
        lines.append(line)
        if len(lines) >= self._held or len(line) > _LONG_LINE:
            self._log.flush()

    def tool_result(
        self,
        tool_name: str,
        success: bool,
        duration_ms: int,
        error_summary: Optional[str] = None,
        *,
        call_id: Optional[str] = None,
        output: Optional[object] = None,
        output_digest: Optional[str] = None,
    ) -> None:
        given = output is not None or output_digest is not None
        if given:
            self.inner.tool_result(
                tool_name,
                success,
                duration_ms,
                error_summary,
                call_id=call_id,
                output=output,
                output_digest=output_digest,
            )
        else:  # sinks written before output= take none
            self.inner.tool_result(tool_name, success, duration_ms, error_summary, call_id=call_id)
        lines = self._lines
        if lines is None:
            return
        extra = ""
        if given:
            try:
                extra = self._outputs(output, output_digest)
            except (
                Exception
            ) as exc:  # the output's own conversion raised: the event goes without it
                _warn(
                    f"writing the event log {self._log.path}: a {tool_name!r} result's output "
                    f"is not recorded: {exc!r}"
                )
        try:
            line = (
                '{"event":"tool_result","args":{"tool_name":'
                f"{_quote(tool_name) if type(tool_name) is str else _json(tool_name)}"
                f'{_TRUE if success else _FALSE}"duration_ms":'
                f"{duration_ms if type(duration_ms) is int and _INT_MIN <= duration_ms < _INT_LIMIT else _json(duration_ms)}"
                f"{'' if error_summary is None else _opt(_ERROR_SUMMARY, error_summary)}"
                f"{_CALL_ID + _quote(call_id) if type(call_id) is str else _opt(_CALL_ID, call_id)}"
                f'{extra}}},"t":{_mono()}{self._tail}'
            )
        except Exception as exc:
            self._unencodable("tool_result", exc)
            return
        lines.append(line)
        if len(lines) >= self._held or len(line) > _LONG_LINE:
            self._log.flush()

    def _outputs(self, output: Any, output_digest: Any) -> str:
        """The `output` and `output_digest` members of a tool result's line."""
        digest = self._digest
        if self._keep_outputs:
            part = ""
            if output is not None:
                value, length = _kept(output)
                if length <= _MAX_KEPT_OUTPUT:
                    part = _OUTPUT + _dumps(value)
                else:
                    self._too_long(length)
                    if digest is not None and output_digest is None:
                        return _OUTPUT_DIGEST + _quote(digest(output, None))
            if output_digest is not None:
                part += _opt(_OUTPUT_DIGEST, output_digest)
            return part
        if digest is None:
            return ""  # nothing guessable is stored
        return _OUTPUT_DIGEST + _quote(digest(output, output_digest))

    def _too_long(self, length: int) -> None:
        if not self._output_note:
            self._output_note = True
            _warn(
                f"the event log {self._log.path} keeps no tool output over "
                f"{_MAX_KEPT_OUTPUT} characters (one had {length}); its digest only, "
                "with a digest_key"
            )

    def usage_missing(self) -> None:
        self.inner.usage_missing()
        self._record("usage_missing", {})

    def decide(self) -> Verdict:
        verdict = self.inner.decide()
        lines = self._lines
        if lines is None:
            return verdict
        try:
            owner = self._owner
            if owner is None or owner == threading.get_ident():
                regulator = self.inner.regulator
                body = _verdict_text(verdict, regulator.confidence(), regulator.logprob_coverage())
            else:  # the regulator is not to be used here: the decision only
                body = _verdict_text(verdict, None, None)
        except Exception as exc:
            self._unencodable("verdict", exc)
        else:
            if body != self._last_verdict:
                self._last_verdict = body
                lines.append(f'{{"verdict":{body},"t":{_mono()}{self._tail}')
        self._log.flush()  # what the loop acts on next is on disk
        return verdict


def _verdict_text(verdict: Verdict, confidence: Any, coverage: Any) -> str:
    """The verdict line's body, built in place: what `encode_verdict` writes for it."""
    if verdict.stop is None and verdict.warning is None:
        head = '{"decision":' + _quote(str(verdict.decision.kind)[:_MAX_DECISION_CHARS])
    else:
        reason = verdict_reason(verdict)[:_MAX_REASON_CHARS]
        head = (
            '{"decision":'
            + _quote(verdict_label(verdict)[:_MAX_DECISION_CHARS])
            + (',"reason":' + _quote(reason) if reason else "")
        )
    sure, cover = _unit(confidence), _unit(coverage)
    return (
        head
        + ("" if sure is None else ',"confidence":' + repr(sure))
        + ("" if cover is None else ',"coverage":' + repr(cover))
        + "}"
    )


_PROVIDER = ',"provider":'
_MODEL = ',"model":'
_CACHED = ',"cached_input_tokens":'
_REASONING = ',"reasoning_tokens":'
_ARGS_JSON = ',"args_json":'
_CALL_ID = ',"call_id":'
_ERROR_SUMMARY = ',"error_summary":'
_TRUE = ',"success":true,'
_FALSE = ',"success":false,'
_OUTPUT = ',"output":'
_OUTPUT_DIGEST = ',"output_digest":'
# A kept output longer than this (in characters) is not kept: with JSON's
# escapes its line could pass the reader's 16 MiB.
_MAX_KEPT_OUTPUT = 2 * 1024 * 1024


def _output_digester(secret: Union[str, bytes]) -> Callable[[Any, Any], str]:
    """The digest of a tool's output under the application's secret.

    Keyed as the loop guard keys what it stores (the same secret gives the
    same working key), over the fingerprint the guard first compares outputs
    by: the output's text (canonical JSON for a value), or the caller's
    digest marked as one. Two outputs of one text get one digest, and a
    digest stands for nothing that can be guessed without the secret. The
    text is not masked (the guard's masking of ids and timestamps costs far
    more than the rest of an event), so outputs that differ only there get
    different digests.
    """
    from .guard import _forms, _signature

    key = _signature.digest_key(secret)
    assert key is not None
    # `_forms.keyed(key, fingerprint)`, from a keyed state made once.
    keyed = hashlib.blake2b(key=key, digest_size=12)
    fingerprint, as_text = _forms.text_fingerprint, _forms.output_text

    def digest(output: Any, output_digest: Any) -> str:
        if output_digest is not None:  # the guard reads a given digest first
            fp = fingerprint("\x01" + as_text(output_digest))
        else:
            fp = fingerprint(as_text(output))
        h = keyed.copy()
        h.update(fp.to_bytes(16, "little"))
        return h.hexdigest()

    return digest


# -- reading -------------------------------------------------------------------


@dataclass
class Skipped:
    """A line that gave no events, and why."""

    line: int
    reason: str


def _lines(stream: IO[bytes]) -> Iterator[Tuple[int, Optional[bytes], int]]:
    """(line number, line or None when too long, bytes read so far)."""
    number = 0
    done = 0
    while True:
        raw = stream.readline(MAX_LINE_BYTES + 1)
        if not raw:
            return
        number += 1
        done += len(raw)
        if len(raw) > MAX_LINE_BYTES and not raw.endswith(b"\n"):
            while raw and not raw.endswith(b"\n"):
                raw = stream.readline(1024 * 1024)
                done += len(raw)
            yield number, None, done
            continue
        yield number, raw, done


def _span_reader() -> Any:
    """What is new in each span line, read as spans of one conversation."""
    try:
        otel = importlib.import_module("kestkit.otel")
        conversation = otel.SpanConversation()
    except (ImportError, AttributeError) as exc:
        raise ImportError(
            "span lines need kestkit.otel and the OpenTelemetry SDK: "
            "pip install 'kest-regulator[otel]'"
        ) from exc
    # Each chat span repeats the whole history; the conversation reader
    # counts every message once, so a tool loop stays inside its turn.
    return conversation.events


_TORN = "torn line: it stops before its JSON ends (a write was cut short, e.g. by a full disk)"


def _unreadable(raw: bytes, exc: Exception) -> str:
    """Why a line did not parse: torn, or not JSON at all."""
    body = raw.strip()
    # Every line a writer puts down is an object closed on the line itself;
    # one cut short (inside a character, even) lacks its closing brace.
    if body.startswith(b'{"') and not body.endswith(b"}"):
        return _TORN
    return f"not JSON: {exc}"


Item = Union[Dict[str, Any], List[Event], LiveVerdict, Skipped]


def _read(
    stream: IO[bytes], on_progress: Optional[Any]
) -> Iterator[Tuple[int, Item, Optional[str]]]:
    """(line number, item, the line's segment tag or None); see `read_log`."""
    spans: Any = None
    for number, raw, done in _lines(stream):
        if on_progress is not None:
            on_progress(done)
        if raw is None:
            yield number, Skipped(number, f"line longer than {MAX_LINE_BYTES} bytes"), None
            continue
        if not raw.strip():
            continue
        try:
            text = raw.decode("utf-8")
            data = json.loads(text)
        except (UnicodeDecodeError, ValueError, RecursionError) as exc:
            yield number, Skipped(number, _unreadable(raw, exc)), None
            continue
        if not isinstance(data, dict):
            yield number, Skipped(number, "not a JSON object"), None
            continue
        tag = data.get("seg")
        if not isinstance(tag, str):
            tag = None
        if "kestkit_log" in data:
            if data.get("kestkit_log") != LOG_VERSION:
                yield (
                    number,
                    Skipped(number, f"log version {data.get('kestkit_log')!r} unknown"),
                    None,
                )
            else:
                yield number, data, tag
            continue
        if "event" in data:
            try:
                yield number, [decode_event(data)], tag
            except ValueError as exc:
                yield number, Skipped(number, str(exc)), None
            continue
        if "verdict" in data:
            try:
                yield number, decode_verdict(data), tag
            except ValueError as exc:
                yield number, Skipped(number, str(exc)), None
            continue
        try:
            if spans is None:
                spans = _span_reader()
            events = list(spans(text))
        except ImportError as exc:
            yield number, Skipped(number, str(exc)), None
            continue
        except Exception as exc:  # a span the reader cannot read
            yield number, Skipped(number, f"span not read: {exc}"), None
            continue
        yield number, events, None


def read_log(stream: IO[bytes], *, on_progress: Optional[Any] = None) -> Iterator[Tuple[int, Item]]:
    """Parse an event log or span file, line by line.

    Yields (line number, item): a header as a dict (each header starts a
    segment), a list of events (one for an event line, those of a span for a
    span line), a `LiveVerdict` for a verdict line or a `Skipped` with the
    reason, a torn line included. Event names and arguments are checked
    against the event vocabulary; nothing in a line selects anything else.
    """
    for number, item, _ in _read(stream, on_progress):
        yield number, item


# -- replaying -----------------------------------------------------------------


@dataclass
class TurnRow:
    """One turn as the replay saw it.

    `decision` is the live one when the log holds a verdict line for the
    turn (`live`), else the replay's own; `replayed` is always the replay's
    own, at the end of the turn. `confidence` and `coverage` are None where
    the log cannot give them: no verdict line carried them and the segment
    holds no tokens. `tokens_total` is the session's output tokens so far,
    against `cost_cap`.
    """

    turn: int
    user_message: str
    decision: str
    confidence: Optional[float]
    coverage: Optional[float]
    tokens_out: int
    quality: Optional[float]
    tool_calls: int
    tool_failures: int
    reason: str = ""
    live: bool = False
    replayed: str = ""
    tokens_total: int = 0
    cost_cap: int = 0

    def __post_init__(self) -> None:
        if not self.replayed:
            self.replayed = self.decision


@dataclass
class ReplaySegment:
    """One segment (what one Recorder wrote), replayed on its own regulator.

    `line` is its header's line, None for events with no header before them
    (or whose header is missing); `seg` its tag, if its lines carry one.
    `tokens` and `verdicts` count its token events and verdict lines.
    """

    user_id: str
    line: Optional[int] = None
    seg: Optional[str] = None
    rows: List[TurnRow] = field(default_factory=list)
    events: int = 0
    tokens: int = 0
    verdicts: int = 0


@dataclass
class ReplayResult:
    """`rows` holds every segment's rows, segment after segment; `user_id` is
    the first's; `events`, `tokens` and `verdicts` are summed over them."""

    user_id: str
    rows: List[TurnRow] = field(default_factory=list)
    skipped: List[Skipped] = field(default_factory=list)
    events: int = 0
    segments: List[ReplaySegment] = field(default_factory=list)
    # Token events in the log: without any in a segment, the confidence and
    # coverage of its turns are the log's only where a verdict line gave them.
    tokens: int = 0
    verdicts: int = 0


class _Turns:
    """Closes a row at each turn start and at the end of the segment.

    A turn start's row is read before the event is fed (feeding it resets
    the turn's figures) and kept only once the event took: a turn start the
    regulator refused starts no turn.
    """

    def __init__(self, sink: Sink, segment: ReplaySegment) -> None:
        self.sink = sink
        self.segment = segment
        self.open = False
        self.started = False  # by a turn start, not by events before any
        self.message = ""
        self.tokens_at_start = 0
        self.quality: Optional[float] = None
        self.confidence: Optional[float] = None
        self.live: Optional[LiveVerdict] = None
        self.closing: Optional[Tuple[TurnRow, Tuple[bool, bool]]] = None
        # Per row: whether a verdict line gave its confidence and coverage.
        self.given: List[Tuple[bool, bool]] = []

    def before(self, event: Event) -> None:
        if event.name == "turn_start":
            self.closing = self._row()

    def refused(self, event: Event) -> None:
        self.closing = None

    def after(self, event: Event) -> None:
        reg = self.sink.regulator
        if event.name == "turn_start":
            if self.closing is not None:
                self._commit(*self.closing)
                self.closing = None
            self.open = self.started = True
            self.message = str(event.args.get("user_message", ""))
        elif not self.open:
            self.open, self.started = True, False  # events before any turn start: turn 0
        if event.name == "turn_complete":
            # The quality grade consumes the response that the structural
            # confidence reads, so take the confidence while it is there.
            self.confidence = reg.confidence()
        elif event.name == "quality_feedback":
            q = event.args.get("quality")
            # kest records finite grades only; a NaN grade shows as none.
            if isinstance(q, (int, float)) and math.isfinite(q):
                self.quality = float(q)

    def verdict(self, verdict: LiveVerdict) -> None:
        # The last decide() of a turn is what the loop went on with. One
        # before any event has no turn to belong to.
        if self.open:
            self.live = verdict

    def _row(self) -> Optional[Tuple[TurnRow, Tuple[bool, bool]]]:
        """The open turn's row as of now, and which figures a verdict gave."""
        if not self.open:
            return None
        reg = self.sink.regulator
        confidence = reg.confidence() if self.confidence is None else self.confidence
        own = self.sink.decide()
        decision, reason = verdict_label(own), verdict_reason(own)
        replayed = decision
        coverage: Optional[float] = reg.logprob_coverage()
        live = self.live
        if live is not None:
            decision, reason = live.decision, live.reason
            if live.confidence is not None:
                confidence = live.confidence
            if live.coverage is not None:
                coverage = live.coverage
        rows = self.segment.rows
        turn = rows[-1].turn + 1 if rows else (1 if self.started else 0)
        row = TurnRow(
            turn=turn,
            user_message=self.message,
            decision=decision,
            confidence=confidence,
            coverage=coverage,
            tokens_out=reg.total_tokens_out() - self.tokens_at_start,
            quality=self.quality,
            tool_calls=reg.tool_total_calls(),
            tool_failures=reg.tool_failure_count(),
            reason=reason,
            live=live is not None,
            replayed=replayed,
            tokens_total=reg.total_tokens_out(),
            cost_cap=reg.cost_cap_tokens(),
        )
        given = (
            live is not None and live.confidence is not None,
            live is not None and live.coverage is not None,
        )
        return row, given

    def _commit(self, row: TurnRow, given: Tuple[bool, bool]) -> None:
        self.segment.rows.append(row)
        self.given.append(given)
        self.open = False
        self.tokens_at_start = row.tokens_total
        self.quality = None
        self.confidence = None
        self.live = None

    def finish(self) -> None:
        """Close the last turn; blank what a segment without tokens cannot give.

        Without tokens the replay's confidence is the text-shape guess and
        its coverage 0: what the log could not give is not made up.
        """
        last = self._row()
        if last is not None:
            self._commit(*last)
        if self.segment.tokens:
            return
        for row, (confidence, coverage) in zip(self.segment.rows, self.given):
            if not confidence:
                row.confidence = None
            if not coverage:
                row.coverage = None


def _regulator_for(header: Optional[Mapping[str, Any]]) -> Regulator:
    if header is None:
        return Regulator.for_user("replay")
    config = RegulatorConfig.from_dict(header.get("config") or {})
    snapshot = header.get("snapshot")
    if snapshot is not None:
        text = snapshot if isinstance(snapshot, str) else json.dumps(snapshot)
        regulator = Regulator.from_json(text)
    else:
        user_id = header.get("user_id")
        regulator = Regulator.for_user(user_id if isinstance(user_id, str) else "replay")
    return config.apply(regulator)


class _Replaying:
    """A segment being replayed: its sink and its turns."""

    def __init__(
        self,
        header: Optional[Mapping[str, Any]],
        line: Optional[int],
        seg: Optional[str],
        wrap: Optional[Callable[[RegulatorSink], Sink]],
    ) -> None:
        inner = RegulatorSink(_regulator_for(header))
        self.sink: Sink = inner if wrap is None else wrap(inner)
        self.segment = ReplaySegment(inner.regulator.user_id(), line, seg)
        self.turns = _Turns(self.sink, self.segment)


def replay(
    stream: IO[bytes],
    *,
    on_progress: Optional[Any] = None,
    wrap: Optional[Callable[[RegulatorSink], Sink]] = None,
) -> ReplayResult:
    """Feed a log's events through fresh regulators; one row per turn.

    Each segment is replayed on its own regulator: restored from its
    header's snapshot with its config, or fresh for events with no header.
    A line tagged with a segment goes to that segment wherever it lies (the
    lines of writers in several processes interleave); an untagged line to
    the segment of the last header. The verdict lines, if any, give each
    turn the decision, confidence and coverage the live run saw. A bad line
    is skipped, with its line number and reason in the result; a header
    that does not restore is an error.

    `wrap`, if given, makes each segment's sink from its `RegulatorSink`
    (say, `lambda s: Guarded(s, loops=LoopGuard(digest_key=KEY))`): the
    events go through it, and its `decide()` is the replay's decision.
    """
    by_tag: Dict[str, _Replaying] = {}
    current: Optional[_Replaying] = None
    order: List[_Replaying] = []
    skipped: List[Skipped] = []
    for number, item, tag in _read(stream, on_progress):
        if isinstance(item, dict):
            try:
                current = _Replaying(item, number, tag, wrap)
            except (TypeError, ValueError, OverflowError) as exc:
                raise ValueError(f"line {number}: the header does not restore: {exc}") from None
            order.append(current)
            if tag is not None:
                by_tag[tag] = current
            continue
        if isinstance(item, Skipped):
            skipped.append(item)
            continue
        target = by_tag.get(tag) if tag is not None else current
        if target is None:
            # Lines before any header, or of a segment whose header is lost.
            target = _Replaying(None, None, tag, wrap)
            order.append(target)
            if tag is None:
                current = target
            else:
                by_tag[tag] = target
        turns, sink, segment = target.turns, target.sink, target.segment
        if isinstance(item, LiveVerdict):
            segment.verdicts += 1
            turns.verdict(item)
            continue
        for event in item:
            turns.before(event)
            try:
                event.feed(sink)
            except (TypeError, ValueError, OverflowError) as exc:
                skipped.append(Skipped(number, f"{event.name}: {exc}"))
                turns.refused(event)
                continue
            segment.events += 1
            if event.name == "token":
                segment.tokens += 1
            turns.after(event)
    for replaying in order:
        replaying.turns.finish()
    segments = [r.segment for r in order]
    if not segments:
        return ReplayResult(_regulator_for(None).user_id(), skipped=skipped)
    return ReplayResult(
        segments[0].user_id,
        rows=[row for s in segments for row in s.rows],
        skipped=skipped,
        events=sum(s.events for s in segments),
        segments=segments,
        tokens=sum(s.tokens for s in segments),
        verdicts=sum(s.verdicts for s in segments),
    )


# -- showing -------------------------------------------------------------------


def _head(text: str, width: int) -> str:
    # One line of printable text: controls and line breaks become spaces.
    clean = "".join(" " if unicodedata.category(c)[0] in "CZ" else c for c in text)
    clean = " ".join(clean.split())
    return clean if len(clean) <= width else clean[: width - 1] + "…"


def _decision_cell(row: TurnRow) -> str:
    if row.live and row.replayed != row.decision:
        return f"{row.decision} (replay: {row.replayed})"
    return row.decision


def format_table(rows: Sequence[TurnRow], *, message_width: int = 36) -> str:
    """The per-turn table as text; "-" where the log cannot give a figure."""
    header = ("turn", "user message", "decision", "conf", "cover", "tokens", "quality", "tools")
    body = [
        (
            str(r.turn),
            _head(r.user_message, message_width),
            _decision_cell(r),
            "-" if r.confidence is None else f"{r.confidence:.2f}",
            "-" if r.coverage is None else f"{r.coverage:.0%}",
            str(r.tokens_out),
            "-" if r.quality is None else f"{r.quality:.2f}",
            str(r.tool_calls) + (f" ({r.tool_failures} failed)" if r.tool_failures else ""),
        )
        for r in rows
    ]
    widths = [
        max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(header)
    ]
    right = {0, 3, 4, 5, 6}

    def fmt(cells: Sequence[str]) -> str:
        return "  ".join(
            c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(cells)
        ).rstrip()

    lines = [fmt(header), fmt(["-" * w for w in widths])]
    lines.extend(fmt(b) for b in body)
    return "\n".join(lines)


_MARKERS = {
    "scope_drift_warn": ("^", "#dd8452", "scope drift"),
    "procedural_warning": ("s", "#8172b3", "procedural warning"),
    "break": ("X", "#c44e52", "circuit break"),
}


def _kind(decision: str) -> str:
    return "break" if decision.startswith("break:") else decision


def _thin_labels(texts: Sequence[Any], renderer: Any) -> None:
    """Hide, left to right, each label that would overlap one already shown."""
    shown: List[Any] = []
    for text in texts:
        box = text.get_window_extent(renderer)
        if any(box.overlaps(other) for other in shown):
            text.set_visible(False)
        else:
            shown.append(box)


def _bars(
    ax: Any,
    xs: Sequence[int],
    heights: Sequence[int],
    *,
    width: float,
    color: str,
    label: str,
    bottoms: Optional[Sequence[int]] = None,
) -> Any:
    """Bars as one collection of rectangles: one artist for any number of
    turns, where `Axes.bar` makes one patch each and slows past a few hundred."""
    from matplotlib.collections import PolyCollection

    base = list(bottoms) if bottoms is not None else [0] * len(xs)
    half = width / 2
    boxes = [
        [(x - half, b), (x + half, b), (x + half, b + h), (x - half, b + h)]
        for x, h, b in zip(xs, heights, base)
    ]
    bars = PolyCollection(boxes, facecolors=color, edgecolors="none", label=label)
    ax.add_collection(bars)
    if boxes:
        ax.update_datalim([corner for box in boxes for corner in (box[0], box[2])])
        ax.autoscale_view()
    return bars


def plot(rows: Sequence[TurnRow], path: Union[str, "os.PathLike[str]"], *, title: str = "") -> None:
    """Draw the session as a PNG for a report. Needs matplotlib (the `[plot]` extra).

    Top: the output tokens, per turn as bars and for the session so far as a
    line against the cost cap, with a marker for each decision other than
    continue (a break's reason written beside the first turn of a run of it).
    Middle: confidence and quality; a confidence the log cannot give is left
    out. Bottom: tool calls and failures per turn. Tick and break labels are
    thinned until none overlaps another.
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter, MaxNLocator
    except ImportError as exc:
        raise ImportError(
            "kestkit.replay --plot needs matplotlib: pip install 'kest-regulator[plot]'"
        ) from exc

    # A Figure with the Agg canvas, not pyplot: no global backend is chosen
    # for the process that calls this.
    fig = Figure(figsize=(11, 7.4), dpi=110, layout="constrained")
    canvas: Any = FigureCanvasAgg(fig)  # its draw and renderer are untyped
    spend, sure, tools = fig.subplots(3, 1, sharex=True, height_ratios=[2.0, 1.5, 1.0])
    turns = [r.turn for r in rows]
    width = 0.8 if len(rows) < 60 else 1.0

    # -- output tokens against the cap
    # Per-turn tokens are a few hundredths of the session's: their own scale,
    # on the right, behind the session's line.
    per_turn = spend.twinx()
    _bars(
        per_turn,
        turns,
        [r.tokens_out for r in rows],
        width=width,
        color="#d5d5d5",
        label="per turn (right)",
    )
    per_turn.set_ylim(0, max([r.tokens_out for r in rows] + [1]) * 3.2)
    per_turn.yaxis.set_major_locator(MaxNLocator(nbins=3, integer=True))
    per_turn.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    per_turn.set_ylabel("tokens per turn", color="#888888")
    per_turn.tick_params(axis="y", colors="#888888", labelsize=8)
    spend.set_zorder(per_turn.get_zorder() + 1)
    spend.patch.set_visible(False)
    spend.plot(
        turns,
        [r.tokens_total for r in rows],
        color="#4c72b0",
        lw=2,
        label="session so far",
        zorder=3,
    )
    caps = {r.cost_cap for r in rows if r.cost_cap}
    for cap in sorted(caps):
        spend.axhline(
            cap,
            color="#c44e52",
            lw=1.2,
            ls="--",
            zorder=2,
            label=f"cost cap {cap:,}" if len(caps) == 1 else "cost cap",
        )
    points: Dict[str, List[Tuple[int, int]]] = {}
    runs: List[Any] = []
    previous = ""
    first = min(turns, default=0)
    span = max(max(turns, default=0) - first, 1)
    for r in rows:
        kind = _kind(r.decision)
        if kind == "continue":
            previous = r.decision
            continue
        points.setdefault(kind, []).append((r.turn, r.tokens_total))
        color = _MARKERS.get(kind, ("D", "#777777", kind))[1]
        if kind == "break" and r.decision != previous:
            # Near an end of the axis the label runs inward.
            where = (r.turn - first) / span
            runs.append(
                spend.annotate(
                    r.decision[len("break:") :].replace("_", " "),
                    (r.turn, r.tokens_total),
                    textcoords="offset points",
                    xytext=(0, 9),
                    ha="left" if where < 0.12 else ("right" if where > 0.88 else "center"),
                    fontsize=7.5,
                    color=color,
                    zorder=5,
                    annotation_clip=False,
                    bbox={"boxstyle": "round,pad=0.1", "fc": "white", "ec": "none", "alpha": 0.8},
                )
            )
        previous = r.decision
    for kind, where_drawn in points.items():
        marker, color, label = _MARKERS.get(kind, ("D", "#777777", kind))
        spend.scatter(
            [t for t, _ in where_drawn],
            [y for _, y in where_drawn],
            marker=marker,
            s=70 if len(rows) < 60 else 36,
            color=color,
            edgecolor="black",
            linewidth=0.5,
            zorder=4,
            label=label,
        )
    top = max([r.tokens_total for r in rows] + list(caps) + [1])
    spend.set_ylim(0, top * 1.18)
    spend.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    spend.set_ylabel("output tokens, session so far")
    spend.grid(True, axis="y", alpha=0.3)
    handles, labels = spend.get_legend_handles_labels()
    more, more_labels = per_turn.get_legend_handles_labels()
    spend.legend(
        handles + more,
        labels + more_labels,
        loc="upper left",
        bbox_to_anchor=(1.07, 1.0),
        fontsize=8,
        frameon=False,
    )
    spend.set_title(title or "kest session replay")

    # -- confidence and quality; what the log cannot give stays out
    nan = float("nan")
    known = [r.confidence for r in rows if r.confidence is not None]
    if known:
        sure.plot(
            turns,
            [nan if r.confidence is None else r.confidence for r in rows],
            color="#4c72b0",
            lw=1.6,
            marker="." if len(rows) < 60 else None,
            label="confidence",
        )
    graded = [(r.turn, r.quality) for r in rows if r.quality is not None]
    if graded:
        sure.plot(
            [t for t, _ in graded],
            [q for _, q in graded],
            color="#55a868",
            lw=1.6,
            ls="--",
            marker="." if len(rows) < 60 else None,
            label="quality",
        )
    if len(known) < len(rows):
        sure.text(
            0.99,
            0.04,
            "confidence not in the log: left out"
            if not known
            else "confidence left out where the log has none",
            transform=sure.transAxes,
            ha="right",
            va="bottom",
            fontsize=7.5,
            color="#777777",
        )
    sure.set_ylim(-0.05, 1.05)
    sure.set_ylabel("confidence / quality")
    sure.grid(True, alpha=0.3)
    if known or graded:
        sure.legend(loc="upper left", bbox_to_anchor=(1.07, 1.0), fontsize=8, frameon=False)

    # -- tool calls and failures
    ok = [r.tool_calls - r.tool_failures for r in rows]
    _bars(tools, turns, ok, width=width, color="#8da0cb", label="tool calls")
    _bars(
        tools,
        turns,
        [r.tool_failures for r in rows],
        bottoms=ok,
        width=width,
        color="#c44e52",
        label="failed",
    )
    tools.set_ylim(0, max([r.tool_calls for r in rows] + [1]) * 1.08)
    tools.set_ylabel("tools")
    tools.set_xlabel("turn")
    tools.yaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))
    tools.grid(True, axis="y", alpha=0.3)
    tools.legend(loc="upper left", bbox_to_anchor=(1.07, 1.0), fontsize=8, frameon=False)
    tools.xaxis.set_major_locator(MaxNLocator(nbins=12, integer=True, min_n_ticks=1))
    if turns:
        tools.set_xlim(min(turns) - 0.8, max(turns) + 0.8)

    # A dozen ticks at most keep the turn numbers apart. The break labels
    # take no part in the layout, which is fixed first; then each one that
    # would overlap another is hidden.
    for text in runs:
        text.set_in_layout(False)
    canvas.draw()
    renderer = canvas.get_renderer()
    _thin_labels(runs, renderer)
    fig.savefig(os.fspath(path), format="png")


class _Progress:
    """A one-line progress bar on stderr, redrawn at most ten times a second."""

    def __init__(self, total: int, out: TextIO) -> None:
        self.total = max(total, 1)
        self.out = out
        self.last = 0.0

    def __call__(self, done: int, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        self.out.write(f"\rreplay [{bar:<30}] {share:4.0%} {done / 1048576:7.1f} MiB")
        self.out.flush()

    def finish(self) -> None:
        self(self.total, force=True)
        self.out.write("\n")
        self.out.flush()


# Files from this size on count as long enough for a progress bar.
_LONG_FILE_BYTES = 1024 * 1024


def _cannot_write(path: str) -> Optional[str]:
    """Why `path` cannot be written, or None when it looks writable.

    Checked before a long replay so a wrong path fails at once; the write
    itself may still fail, and says so the same way.
    """
    if os.path.isdir(path):
        return "Is a directory"
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(parent):
        return f"no directory {parent}"
    if not os.path.isdir(parent):
        return f"{parent} is not a directory"
    if not os.access(parent, os.W_OK | os.X_OK) or (
        os.path.exists(path) and not os.access(path, os.W_OK)
    ):
        return "Permission denied"
    return None


def _has_matplotlib() -> bool:
    try:
        return importlib.util.find_spec("matplotlib") is not None
    except (ImportError, ValueError):  # a module entry of None, or a broken one
        return False


def _write_failed(path: str, exc: OSError) -> str:
    return f"replay: cannot write {path}: {exc.strerror or exc}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kestkit.replay",
        description="Replay a kestkit event log or a file of OpenTelemetry span JSON lines "
        "through a fresh regulator and show the session turn by turn.",
    )
    parser.add_argument("file", help="the event log or span file (JSON lines)")
    parser.add_argument("--plot", metavar="PNG", help="draw the session to this PNG file")
    parser.add_argument(
        "--html",
        metavar="HTML",
        help="write the session to this file as one self-contained page to zoom and pan",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar on stderr (default: for long files on a terminal)",
    )
    args = parser.parse_args(argv)

    try:
        stream: IO[bytes] = open(args.file, "rb")
    except OSError as exc:
        print(f"replay: cannot open {args.file}: {exc.strerror}", file=sys.stderr)
        return 2
    with stream:
        for target in (args.plot, args.html):
            problem = _cannot_write(target) if target else None
            if problem is not None:
                print(f"replay: cannot write {target}: {problem}", file=sys.stderr)
                return 2
        if args.plot and not _has_matplotlib():
            # Said before the replay, which may be long, not after it.
            print(
                "replay: kestkit.replay --plot needs matplotlib: pip install "
                "'kest-regulator[plot]'",
                file=sys.stderr,
            )
            return 2
        size = os.fstat(stream.fileno()).st_size
        show = args.progress
        if show is None:
            show = sys.stderr.isatty() and size >= _LONG_FILE_BYTES
        progress = _Progress(size, sys.stderr) if show else None
        try:
            result = replay(stream, on_progress=progress)
        except ValueError as exc:
            print(f"replay: {args.file}: {exc}", file=sys.stderr)
            return 2
        if progress is not None:
            progress.finish()

    segments = result.segments
    if len(segments) <= 1:
        print(
            f"{args.file}: user {result.user_id!r}, {result.events} events, {len(result.rows)} turns"
        )
        print(format_table(result.rows))
    else:
        print(
            f"{args.file}: {len(segments)} segments, {result.events} events, {len(result.rows)} turns"
        )
        for number, segment in enumerate(segments, start=1):
            where = f"header at line {segment.line}" if segment.line else "no header"
            print(
                f"\nsegment {number} ({where}): user {segment.user_id!r}, "
                f"{segment.events} events, {len(segment.rows)} turns"
            )
            print(format_table(segment.rows))
    if any(r.confidence is None or r.coverage is None for r in result.rows):
        print(
            "conf and cover are '-' where the log cannot give them: it holds no tokens "
            "(record with tokens=True) and no verdict line of the live run for the turn"
        )
    for skip in result.skipped[:20]:
        print(f"replay: {args.file}:{skip.line}: skipped: {skip.reason}", file=sys.stderr)
    if len(result.skipped) > 20:
        print(f"replay: ... and {len(result.skipped) - 20} more lines skipped", file=sys.stderr)
    title = f"kest replay: {os.path.basename(args.file)}"
    outputs: List[Tuple[Optional[str], Callable[..., None], str]] = [
        (args.plot, plot, "timeline written to"),
        (args.html, write_html, "timeline page written to"),
    ]
    for path, draw, written in outputs:
        if not path:
            continue
        for target, rows, caption in _per_segment(path, result, title):
            try:
                draw(rows, target, title=caption)
            except ImportError as exc:
                print(f"replay: {exc}", file=sys.stderr)
                return 2
            except OSError as exc:
                print(_write_failed(target, exc), file=sys.stderr)
                return 2
            print(f"{written} {target}")
    return 1 if result.skipped else 0


def _per_segment(
    path: str, result: ReplayResult, title: str
) -> List[Tuple[str, List[TurnRow], str]]:
    """(file, rows, title) of each picture: one per segment, the first at the
    path given, the others beside it with the segment's number before the
    extension (timeline.png, timeline-2.png, ...)."""
    segments = result.segments
    if len(segments) <= 1:
        return [(path, result.rows, title)]
    stem, ext = os.path.splitext(path)
    return [
        (path if n == 1 else f"{stem}-{n}{ext}", s.rows, f"{title}, segment {n}")
        for n, s in enumerate(segments, start=1)
    ]


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
