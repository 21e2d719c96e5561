"""Record a session's events, and replay them turn by turn.

`Recorder` is a sink that writes every event it passes on to a JSON-lines
event log. `python -m kestkit.replay FILE [--plot timeline.png] [--html
timeline.html]` feeds an event log, or a file of OpenTelemetry span JSON
lines, through a fresh regulator (or the log header's snapshot) and prints
one row per turn; `--plot` draws the session as a PNG (the `[plot]` extra),
`--html` as one self-contained page to zoom and pan.

The log format, one JSON object per line:

    {"kestkit_log": 1, "user_id": "alice", "config": {...}, "snapshot": {...} or null}
    {"event": "turn_start", "args": {"user_message": "Deploy it"}, "t": 81234567890}
    {"event": "token", "args": {"token": " the", "logprob": -0.3, "index": 4}}
    {"verdict": {"decision": "continue", "confidence": 0.93, "coverage": 1.0}, "t": 81234567990}

The header line is optional. `args` holds the event's arguments by their
parameter names; `t` (monotonic nanoseconds) is optional. Non-finite
numbers are written as the strings "NaN", "Infinity" and "-Infinity". A
verdict line is what the loop's `decide()` answered live, with the
regulator's confidence and logprob coverage at that call (`encode_verdict`
writes it); the replay shows those for the turn the line ends.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import operator
import os
import sys
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from typing import (
    IO,
    Any,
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
from ._faults import contained
from ._sink import RegulatorSink, Sink, SinkWrapper, Verdict
from ._timeline_html import write_html

__all__ = [
    "LOG_VERSION",
    "LiveVerdict",
    "Recorder",
    "ReplayResult",
    "TurnRow",
    "encode_verdict",
    "format_table",
    "main",
    "plot",
    "read_log",
    "replay",
    "write_html",
]

LOG_VERSION = 1

# A line longer than this is skipped unread: no event needs it, and a
# corrupt file must not make the reader hold gigabytes.
MAX_LINE_BYTES = 16 * 1024 * 1024

_NONFINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
# The parameters that take a float, where the strings above stand for numbers.
_FLOAT_PARAMS = {("token", "logprob"), ("quality_feedback", "quality")}


def _encode(value: Any) -> Any:
    if isinstance(value, float):
        if math.isfinite(value):
            return float(value)
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, (str, bool)) or value is None:
        return value
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if type(value).__name__ in ("bool", "bool_"):  # numpy's boolean, as kest takes it
        return bool(value)
    if hasattr(value, "__index__"):  # numpy integers and the like, as kest took them
        return operator.index(value)
    if hasattr(value, "__float__"):
        return _encode(float(value))
    return value


def encode_event(name: str, args: Mapping[str, Any], t: Optional[int] = None) -> str:
    """One log line (without its newline) for an event."""
    line: Dict[str, Any] = {
        "event": name,
        "args": {k: _encode(v) for k, v in args.items() if v is not None},
    }
    if t is not None:
        line["t"] = t
    return json.dumps(line, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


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
        if (name, key) in _FLOAT_PARAMS and isinstance(value, str) and value in _NONFINITE:
            value = _NONFINITE[value]
        elif key == "fragment_spans" and isinstance(value, list):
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
        figures = ", ".join(f"{k} {_figure(v)}" for k, v in stop.details.items())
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


def encode_verdict(
    verdict: Verdict,
    *,
    confidence: Optional[float] = None,
    coverage: Optional[float] = None,
    t: Optional[int] = None,
) -> str:
    """The log line (without its newline) for a verdict the loop saw at decide().

    Give the regulator's `confidence()` and `logprob_coverage()` read at the
    same call, on the regulator's thread; leave them None elsewhere.
    """
    body: Dict[str, Any] = {"decision": verdict_label(verdict)[:_MAX_DECISION_CHARS]}
    reason = verdict_reason(verdict)[:_MAX_REASON_CHARS]
    if reason:
        body["reason"] = reason
    for key, value in (("confidence", _unit(confidence)), ("coverage", _unit(coverage))):
        if value is not None:
            body[key] = value
    line: Dict[str, Any] = {"verdict": body}
    if t is not None:
        line["t"] = t
    return json.dumps(line, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def decode_verdict(data: Mapping[str, Any]) -> LiveVerdict:
    """The `LiveVerdict` of a parsed verdict line; ValueError for anything else."""
    body = data.get("verdict")
    if not isinstance(body, dict):
        raise ValueError("'verdict' is not an object")
    unknown = sorted(set(body) - set(_VERDICT_FIELDS))
    if unknown:
        raise ValueError(f"verdict has no field {unknown[0]!r}")
    decision = body.get("decision")
    if not isinstance(decision, str) or not decision.strip():
        raise ValueError("verdict: 'decision' must be a non-empty string")
    if len(decision) > _MAX_DECISION_CHARS:
        raise ValueError(f"verdict: 'decision' is longer than {_MAX_DECISION_CHARS} characters")
    reason = body.get("reason", "")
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


def _owner_thread(sink: Sink) -> Optional[int]:
    node: Any = sink
    while node is not None:
        if isinstance(node, RegulatorSink):
            return node.owner_thread
        node = getattr(node, "inner", None)
    return None


class Recorder(SinkWrapper):
    """A sink that writes every event it passes on to a JSON-lines log.

    Made on the regulator's thread, it starts the log with a header holding
    the user id, `config` (or the regulator's cost cap: the window cannot
    be read from a regulator) and the regulator's snapshot, so a replay
    starts where the session did. Events are written after the inner sink
    took them, from any thread, one line each, flushed at once. Tokens are
    recorded only with `tokens=True`, which turns off the token fast path
    for the whole chain. A failing write is reported once as a warning and
    never reaches the loop.
    """

    def __init__(
        self,
        inner: Union[Sink, Regulator],
        path: Union[str, "os.PathLike[str]"],
        *,
        tokens: bool = False,
        config: Optional[RegulatorConfig] = None,
    ) -> None:
        super().__init__(inner)
        self._tokens = bool(tokens)
        self._lock = threading.Lock()
        self._file: Optional[TextIO] = open(
            path, "w", encoding="utf-8", buffering=1, newline="\n"
        )
        header: Dict[str, Any] = {"kestkit_log": LOG_VERSION}
        owner = _owner_thread(self.inner)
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
        self._write(json.dumps(header, ensure_ascii=False, allow_nan=False))

    @property
    def wants_tokens(self) -> bool:  # type: ignore[override]
        return self._tokens or self.inner.wants_tokens

    def _write(self, line: str) -> None:
        with self._lock:
            if self._file is None:
                return
            with contained("the event log"):
                self._file.write(line + "\n")

    def _record(self, name: str, **args: Any) -> None:
        with contained("the event log"):
            self._write(encode_event(name, args, time.monotonic_ns()))

    def close(self) -> None:
        """Close the log; events after this are passed on but not written."""
        with self._lock:
            if self._file is not None:
                with contained("the event log"):
                    self._file.close()
                self._file = None

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- events ------------------------------------------------------------

    def turn_start(self, user_message: str) -> None:
        super().turn_start(user_message)
        self._record("turn_start", user_message=user_message)

    def token(self, token: str, logprob: float, index: int) -> None:
        super().token(token, logprob, index)
        if self._tokens:
            self._record("token", token=token, logprob=logprob, index=index)

    def turn_complete(self, full_response: str) -> None:
        super().turn_complete(full_response)
        self._record("turn_complete", full_response=full_response)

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
        super().cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )
        self._record(
            "cost",
            tokens_in=tokens_in,
            tokens_out=tokens_out,
            wallclock_ms=wallclock_ms,
            provider=provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        super().quality_feedback(quality, fragment_spans)
        spans = [list(s) for s in fragment_spans] if fragment_spans is not None else None
        self._record("quality_feedback", quality=quality, fragment_spans=spans)

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        super().user_correction(correction_message, corrects_last)
        self._record(
            "user_correction", correction_message=correction_message, corrects_last=corrects_last
        )

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        super().tool_call(tool_name, args_json, call_id=call_id)
        self._record("tool_call", tool_name=tool_name, args_json=args_json, call_id=call_id)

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
        super().tool_result(tool_name, success, duration_ms, error_summary, call_id=call_id,
                            output=output, output_digest=output_digest)
        self._record(
            "tool_result",
            tool_name=tool_name,
            success=bool(success),
            duration_ms=duration_ms,
            error_summary=error_summary,
            call_id=call_id,
        )

    def usage_missing(self) -> None:
        super().usage_missing()
        self._record("usage_missing")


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


def read_log(
    stream: IO[bytes], *, on_progress: Optional[Any] = None
) -> Iterator[Tuple[int, Union[Dict[str, Any], List[Event], LiveVerdict, Skipped]]]:
    """Parse an event log or span file, line by line.

    Yields (line number, item): the header as a dict (first line only),
    a list of events (one for an event line, those of a span for a span
    line), a `LiveVerdict` for a verdict line or a `Skipped` with the
    reason. Event names and arguments are checked against the event
    vocabulary; nothing in a line selects anything else.
    """
    spans: Any = None
    for number, raw, done in _lines(stream):
        if on_progress is not None:
            on_progress(done)
        if raw is None:
            yield number, Skipped(number, f"line longer than {MAX_LINE_BYTES} bytes")
            continue
        if not raw.strip():
            continue
        try:
            text = raw.decode("utf-8")
            data = json.loads(text)
        except (UnicodeDecodeError, ValueError, RecursionError) as exc:
            yield number, Skipped(number, f"not JSON: {exc}")
            continue
        if not isinstance(data, dict):
            yield number, Skipped(number, "not a JSON object")
            continue
        if "kestkit_log" in data:
            if number != 1:
                yield number, Skipped(number, "a header line after the first line")
            elif data.get("kestkit_log") != LOG_VERSION:
                yield number, Skipped(number, f"log version {data.get('kestkit_log')!r} unknown")
            else:
                yield number, data
            continue
        if "event" in data:
            try:
                yield number, [decode_event(data)]
            except ValueError as exc:
                yield number, Skipped(number, str(exc))
            continue
        if "verdict" in data:
            try:
                yield number, decode_verdict(data)
            except ValueError as exc:
                yield number, Skipped(number, str(exc))
            continue
        try:
            if spans is None:
                spans = _span_reader()
            events = list(spans(text))
        except ImportError as exc:
            yield number, Skipped(number, str(exc))
            continue
        except Exception as exc:  # a span the reader cannot read
            yield number, Skipped(number, f"span not read: {exc}")
            continue
        yield number, events


# -- replaying -----------------------------------------------------------------


@dataclass
class TurnRow:
    """One turn as the replay saw it.

    `decision` is the live one when the log holds a verdict line for the
    turn (`live`), else the replay's own; `replayed` is always the replay's
    own, at the end of the turn. `confidence` and `coverage` are None where
    the log cannot give them: no verdict line carried them and the log holds
    no tokens. `tokens_total` is the session's output tokens so far, against
    `cost_cap`.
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
class ReplayResult:
    user_id: str
    rows: List[TurnRow] = field(default_factory=list)
    skipped: List[Skipped] = field(default_factory=list)
    events: int = 0
    # Token events in the log: without any, the confidence and coverage of a
    # turn are the log's only where a verdict line carried them.
    tokens: int = 0
    verdicts: int = 0


class _Turns:
    """Closes a row at each turn start and at the end of the log.

    A turn start's row is read before the event is fed (feeding it resets
    the turn's figures) and kept only once the event took: a turn start the
    regulator refused starts no turn.
    """

    def __init__(self, sink: Sink, result: ReplayResult) -> None:
        self.sink = sink
        self.result = result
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
        rows = self.result.rows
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
        self.result.rows.append(row)
        self.given.append(given)
        self.open = False
        self.tokens_at_start = row.tokens_total
        self.quality = None
        self.confidence = None
        self.live = None

    def finish(self) -> None:
        """Close the last turn; blank what a log without tokens cannot give.

        Without tokens the replay's confidence is the text-shape guess and
        its coverage 0: what the log could not give is not made up.
        """
        last = self._row()
        if last is not None:
            self._commit(*last)
        if self.result.tokens:
            return
        for row, (confidence, coverage) in zip(self.result.rows, self.given):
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


def replay(
    stream: IO[bytes],
    *,
    on_progress: Optional[Any] = None,
) -> ReplayResult:
    """Feed a log's events through a fresh regulator; one row per turn.

    The regulator is restored from the header's snapshot with its config,
    or fresh when the log has no header. A bad line is skipped, with its
    line number and reason in the result; a bad header is an error. The
    verdict lines, if any, give each turn the decision, confidence and
    coverage the live run saw.
    """
    items = read_log(stream, on_progress=on_progress)
    sink: Optional[RegulatorSink] = None
    result: Optional[ReplayResult] = None
    turns: Optional[_Turns] = None
    for number, item in items:
        if isinstance(item, dict):
            try:
                sink = RegulatorSink(_regulator_for(item))
            except (TypeError, ValueError, OverflowError) as exc:
                raise ValueError(f"line {number}: the header does not restore: {exc}") from None
            continue
        if sink is None:
            sink = RegulatorSink(_regulator_for(None))
        if result is None or turns is None:
            result = ReplayResult(sink.regulator.user_id())
            turns = _Turns(sink, result)
        if isinstance(item, Skipped):
            result.skipped.append(item)
            continue
        if isinstance(item, LiveVerdict):
            result.verdicts += 1
            turns.verdict(item)
            continue
        for event in item:
            turns.before(event)
            try:
                event.feed(sink)
            except (TypeError, ValueError, OverflowError) as exc:
                result.skipped.append(Skipped(number, f"{event.name}: {exc}"))
                turns.refused(event)
                continue
            result.events += 1
            if event.name == "token":
                result.tokens += 1
            turns.after(event)
    if result is None or turns is None:
        reg = sink.regulator if sink is not None else _regulator_for(None)
        return ReplayResult(reg.user_id())
    turns.finish()
    return result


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
    widths = [max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(header)]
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


def _bars(ax: Any, xs: Sequence[int], heights: Sequence[int], *, width: float, color: str,
          label: str, bottoms: Optional[Sequence[int]] = None) -> Any:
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
    _bars(per_turn, turns, [r.tokens_out for r in rows], width=width, color="#d5d5d5",
          label="per turn (right)")
    per_turn.set_ylim(0, max([r.tokens_out for r in rows] + [1]) * 3.2)
    per_turn.yaxis.set_major_locator(MaxNLocator(nbins=3, integer=True))
    per_turn.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    per_turn.set_ylabel("tokens per turn", color="#888888")
    per_turn.tick_params(axis="y", colors="#888888", labelsize=8)
    spend.set_zorder(per_turn.get_zorder() + 1)
    spend.patch.set_visible(False)
    spend.plot(turns, [r.tokens_total for r in rows], color="#4c72b0", lw=2,
               label="session so far", zorder=3)
    caps = {r.cost_cap for r in rows if r.cost_cap}
    for cap in sorted(caps):
        spend.axhline(cap, color="#c44e52", lw=1.2, ls="--", zorder=2,
                      label=f"cost cap {cap:,}" if len(caps) == 1 else "cost cap")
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
            runs.append(spend.annotate(
                r.decision[len("break:"):].replace("_", " "),
                (r.turn, r.tokens_total),
                textcoords="offset points",
                xytext=(0, 9),
                ha="left" if where < 0.12 else ("right" if where > 0.88 else "center"),
                fontsize=7.5,
                color=color,
                zorder=5,
                annotation_clip=False,
                bbox={"boxstyle": "round,pad=0.1", "fc": "white", "ec": "none", "alpha": 0.8},
            ))
        previous = r.decision
    for kind, where_drawn in points.items():
        marker, color, label = _MARKERS.get(kind, ("D", "#777777", kind))
        spend.scatter([t for t, _ in where_drawn], [y for _, y in where_drawn], marker=marker,
                      s=70 if len(rows) < 60 else 36, color=color, edgecolor="black",
                      linewidth=0.5, zorder=4, label=label)
    top = max([r.tokens_total for r in rows] + list(caps) + [1])
    spend.set_ylim(0, top * 1.18)
    spend.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    spend.set_ylabel("output tokens, session so far")
    spend.grid(True, axis="y", alpha=0.3)
    handles, labels = spend.get_legend_handles_labels()
    more, more_labels = per_turn.get_legend_handles_labels()
    spend.legend(handles + more, labels + more_labels, loc="upper left",
                 bbox_to_anchor=(1.07, 1.0), fontsize=8, frameon=False)
    spend.set_title(title or "kest session replay")

    # -- confidence and quality; what the log cannot give stays out
    nan = float("nan")
    known = [r.confidence for r in rows if r.confidence is not None]
    if known:
        sure.plot(turns, [nan if r.confidence is None else r.confidence for r in rows],
                  color="#4c72b0", lw=1.6, marker="." if len(rows) < 60 else None,
                  label="confidence")
    graded = [(r.turn, r.quality) for r in rows if r.quality is not None]
    if graded:
        sure.plot([t for t, _ in graded], [q for _, q in graded], color="#55a868", lw=1.6,
                  ls="--", marker="." if len(rows) < 60 else None, label="quality")
    if len(known) < len(rows):
        sure.text(0.99, 0.04, "confidence not in the log: left out" if not known
                  else "confidence left out where the log has none",
                  transform=sure.transAxes, ha="right", va="bottom", fontsize=7.5, color="#777777")
    sure.set_ylim(-0.05, 1.05)
    sure.set_ylabel("confidence / quality")
    sure.grid(True, alpha=0.3)
    if known or graded:
        sure.legend(loc="upper left", bbox_to_anchor=(1.07, 1.0), fontsize=8, frameon=False)

    # -- tool calls and failures
    ok = [r.tool_calls - r.tool_failures for r in rows]
    _bars(tools, turns, ok, width=width, color="#8da0cb", label="tool calls")
    _bars(tools, turns, [r.tool_failures for r in rows], bottoms=ok, width=width,
          color="#c44e52", label="failed")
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

    print(f"{args.file}: user {result.user_id!r}, {result.events} events, {len(result.rows)} turns")
    print(format_table(result.rows))
    if any(r.confidence is None or r.coverage is None for r in result.rows):
        print("conf and cover are '-' where the log cannot give them: it holds no tokens "
              "(record with tokens=True) and no verdict line of the live run for the turn")
    for skip in result.skipped[:20]:
        print(f"replay: {args.file}:{skip.line}: skipped: {skip.reason}", file=sys.stderr)
    if len(result.skipped) > 20:
        print(f"replay: ... and {len(result.skipped) - 20} more lines skipped", file=sys.stderr)
    title = f"kest replay: {os.path.basename(args.file)}"
    if args.plot:
        try:
            plot(result.rows, args.plot, title=title)
        except ImportError as exc:
            print(f"replay: {exc}", file=sys.stderr)
            return 2
        except OSError as exc:
            print(_write_failed(args.plot, exc), file=sys.stderr)
            return 2
        print(f"timeline written to {args.plot}")
    if args.html:
        try:
            write_html(result.rows, args.html, title=title)
        except OSError as exc:
            print(_write_failed(args.html, exc), file=sys.stderr)
            return 2
        print(f"timeline page written to {args.html}")
    return 1 if result.skipped else 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
