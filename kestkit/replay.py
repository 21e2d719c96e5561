"""Record a session's events, and replay them turn by turn.

`Recorder` is a sink that writes every event it passes on to a JSON-lines
event log. `python -m kestkit.replay FILE [--plot timeline.png]` feeds an
event log, or a file of OpenTelemetry span JSON lines, through a fresh
regulator (or the log header's snapshot) and prints one row per turn; with
`--plot` it draws the session (the `[plot]` extra).

The log format, one JSON object per line:

    {"kestkit_log": 1, "user_id": "alice", "config": {...}, "snapshot": {...} or null}
    {"event": "turn_start", "args": {"user_message": "Deploy it"}, "t": 81234567890}
    {"event": "token", "args": {"token": " the", "logprob": -0.3, "index": 4}}

The header line is optional. `args` holds the event's arguments by their
parameter names; `t` (monotonic nanoseconds) is optional. Non-finite
numbers are written as the strings "NaN", "Infinity" and "-Infinity".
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
from ._sink import RegulatorSink, Sink, SinkWrapper

__all__ = [
    "LOG_VERSION",
    "Recorder",
    "ReplayResult",
    "TurnRow",
    "format_table",
    "main",
    "plot",
    "read_log",
    "replay",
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
) -> Iterator[Tuple[int, Union[Dict[str, Any], List[Event], Skipped]]]:
    """Parse an event log or span file, line by line.

    Yields (line number, item): the header as a dict (first line only),
    a list of events (one for an event line, those of a span for a span
    line) or a `Skipped` with the reason. Event names and arguments are
    checked against the event vocabulary; nothing in a line selects
    anything else.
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
    """One turn as the replay saw it."""

    turn: int
    user_message: str
    decision: str
    confidence: float
    coverage: float
    tokens_out: int
    quality: Optional[float]
    tool_calls: int
    tool_failures: int


@dataclass
class ReplayResult:
    user_id: str
    rows: List[TurnRow] = field(default_factory=list)
    skipped: List[Skipped] = field(default_factory=list)
    events: int = 0


def _decision_label(sink: Sink) -> str:
    decision = sink.decide().decision
    if decision.is_circuit_break() and decision.reason is not None:
        return f"break:{decision.reason.kind}"
    return str(decision.kind)


class _Turns:
    """Closes a row at each turn start and at the end of the log."""

    def __init__(self, sink: Sink, result: ReplayResult) -> None:
        self.sink = sink
        self.result = result
        self.open = False
        self.started = False  # by a turn start, not by events before any
        self.message = ""
        self.tokens_at_start = 0
        self.quality: Optional[float] = None
        self.confidence: Optional[float] = None

    def before(self, event: Event) -> None:
        if event.name == "turn_start":
            self.close()

    def after(self, event: Event) -> None:
        reg = self.sink.regulator
        if event.name == "turn_start":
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

    def close(self) -> None:
        if not self.open:
            return
        reg = self.sink.regulator
        confidence = reg.confidence() if self.confidence is None else self.confidence
        rows = self.result.rows
        turn = rows[-1].turn + 1 if rows else (1 if self.started else 0)
        rows.append(
            TurnRow(
                turn=turn,
                user_message=self.message,
                decision=_decision_label(self.sink),
                confidence=confidence,
                coverage=reg.logprob_coverage(),
                tokens_out=reg.total_tokens_out() - self.tokens_at_start,
                quality=self.quality,
                tool_calls=reg.tool_total_calls(),
                tool_failures=reg.tool_failure_count(),
            )
        )
        self.open = False
        self.tokens_at_start = reg.total_tokens_out()
        self.quality = None
        self.confidence = None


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
    line number and reason in the result; a bad header is an error.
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
        for event in item:
            turns.before(event)
            try:
                event.feed(sink)
            except (TypeError, ValueError, OverflowError) as exc:
                result.skipped.append(Skipped(number, f"{event.name}: {exc}"))
                continue
            result.events += 1
            turns.after(event)
    if result is None or turns is None:
        reg = sink.regulator if sink is not None else _regulator_for(None)
        return ReplayResult(reg.user_id())
    turns.close()
    return result


# -- showing -------------------------------------------------------------------


def _head(text: str, width: int) -> str:
    # One line of printable text: controls and line breaks become spaces.
    clean = "".join(" " if unicodedata.category(c)[0] in "CZ" else c for c in text)
    clean = " ".join(clean.split())
    return clean if len(clean) <= width else clean[: width - 1] + "…"


def format_table(rows: Sequence[TurnRow], *, message_width: int = 36) -> str:
    """The per-turn table as text."""
    header = ("turn", "user message", "decision", "conf", "cover", "tokens", "quality", "tools")
    body = [
        (
            str(r.turn),
            _head(r.user_message, message_width),
            r.decision,
            f"{r.confidence:.2f}",
            f"{r.coverage:.0%}",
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
    "continue": ("o", "#4c72b0", "continue"),
    "scope_drift_warn": ("^", "#dd8452", "scope drift"),
    "procedural_warning": ("s", "#8172b3", "procedural warning"),
    "break": ("X", "#c44e52", "circuit break"),
}


def plot(rows: Sequence[TurnRow], path: Union[str, "os.PathLike[str]"], *, title: str = "") -> None:
    """Draw the session as a PNG: confidence and quality over turns, tokens as bars,
    one marker per decision kind. Needs matplotlib (the `[plot]` extra)."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise ImportError(
            "kestkit.replay --plot needs matplotlib: pip install 'kest-regulator[plot]'"
        ) from exc

    # A Figure with the Agg canvas, not pyplot: no global backend is chosen
    # for the process that calls this.
    fig = Figure(figsize=(10, 6.2), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[2.2, 1])
    turns = [r.turn for r in rows]

    top.plot(turns, [r.confidence for r in rows], color="#4c72b0", lw=2, label="confidence", zorder=2)
    graded = [(r.turn, r.quality) for r in rows if r.quality is not None]
    if graded:
        top.plot(
            [t for t, _ in graded],
            [q for _, q in graded],
            color="#55a868",
            lw=2,
            ls="--",
            marker=".",
            label="quality",
            zorder=2,
        )
    shown = set()
    for r in rows:
        kind = "break" if r.decision.startswith("break:") else r.decision
        marker, color, label = _MARKERS.get(kind, ("D", "#777777", kind))
        top.scatter(
            [r.turn],
            [r.confidence],
            marker=marker,
            s=110 if kind != "continue" else 40,
            color=color,
            edgecolor="black",
            linewidth=0.6,
            zorder=3,
            label=None if label in shown else label,
        )
        shown.add(label)
        if kind == "break":
            top.annotate(
                r.decision[len("break:"):].replace("_", " "),
                (r.turn, r.confidence),
                textcoords="offset points",
                xytext=(0, -18),
                ha="center",
                fontsize=7.5,
                color=color,
            )
    top.set_ylim(-0.08, 1.08)
    top.set_ylabel("confidence / quality")
    top.grid(True, alpha=0.3)
    top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    top.set_title(title or "kest session replay")

    bottom.bar(turns, [r.tokens_out for r in rows], color="#8c8c8c", width=0.6)
    bottom.set_ylabel("output tokens")
    bottom.set_xlabel("turn")
    bottom.grid(True, axis="y", alpha=0.3)
    if turns:
        bottom.set_xticks(turns)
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kestkit.replay",
        description="Replay a kestkit event log or a file of OpenTelemetry span JSON lines "
        "through a fresh regulator and show the session turn by turn.",
    )
    parser.add_argument("file", help="the event log or span file (JSON lines)")
    parser.add_argument("--plot", metavar="PNG", help="draw the session to this PNG file")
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
    for skip in result.skipped[:20]:
        print(f"replay: {args.file}:{skip.line}: skipped: {skip.reason}", file=sys.stderr)
    if len(result.skipped) > 20:
        print(f"replay: ... and {len(result.skipped) - 20} more lines skipped", file=sys.stderr)
    if args.plot:
        try:
            plot(result.rows, args.plot, title=f"kest replay: {os.path.basename(args.file)}")
        except ImportError as exc:
            print(f"replay: {exc}", file=sys.stderr)
            return 2
        print(f"timeline written to {args.plot}")
    return 1 if result.skipped else 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
