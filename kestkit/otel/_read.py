"""GenAI telemetry read into one neutral record per model or tool call.

A span arrives in one of four shapes: an SDK `ReadableSpan`, its `to_json()`
text (ISO-8601 times), an OTLP/JSON span (camelCase keys, 64-bit integers as
decimal strings, attributes as `{key, value}` lists), or the dictionary form
kest's own span reader takes (attributes as a map, integer-nanosecond
times). Its messages sit in one of four places: the `gen_ai.input.messages`
/ `gen_ai.output.messages` attributes, the flattened `gen_ai.prompt.N.*` /
`gen_ai.completion.N.*` attributes of older emitters, message span events,
or log records. Everything here turns them into a `Call`; which of a call's
messages are new is decided in `_conversation.py`. Nothing here imports the
OpenTelemetry SDK, so the replay tool can read span JSON lines without it.

A call's input messages are read when they are first needed, not with the
rest of its span: each chat span repeats the whole conversation, and a
`History` that read the span before reads only what follows it.
"""

from __future__ import annotations

import json
import re
from collections import abc
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
)

if TYPE_CHECKING:
    from typing_extensions import TypeGuard

U32_MAX = 2**32 - 1
_U64_LIMIT = 2**64

# Operations whose span is one call to a model; their usage is a cost, and a
# missing usage is worth saying. Agent and workflow spans may carry the sum
# of their children's usage, so they are never costed.
MODEL_CALLS = frozenset({"chat", "text_completion", "generate_content"})
_COSTED = MODEL_CALLS | {"embeddings", ""}

# Legacy message events and log records, by name, and the role they carry.
_LEGACY_ROLES = {
    "gen_ai.system.message": "system",
    "gen_ai.user.message": "user",
    "gen_ai.assistant.message": "assistant",
    "gen_ai.tool.message": "tool",
}
LOG_EVENT_NAMES = frozenset(_LEGACY_ROLES) | {
    "gen_ai.choice",
    "gen_ai.client.inference.operation.details",
}

_FLATTENED = re.compile(r"gen_ai\.(prompt|completion)\.(\d{1,6})\.(.+)\Z")
_FLATTENED_TOOL = re.compile(r"tool_calls\.(\d{1,6})\.(id|name|arguments)\Z")


class Part(NamedTuple):
    """One part of a message: "text", "tool_call" or "tool_call_response".

    A call's arguments stay as the emitter gave them (an object, or text):
    a history repeats every earlier call, and only new ones are written out.
    """

    kind: str
    text: str = ""
    call_id: Optional[str] = None
    name: str = ""
    args: Any = None

    @property
    def args_json(self) -> Optional[str]:
        return json_text(self.args)


class Message(NamedTuple):
    role: str
    parts: Tuple[Part, ...]

    @property
    def has_text(self) -> bool:
        for p in self.parts:
            if p.kind == "text":
                return True
        return False

    @property
    def text(self) -> str:
        parts = self.parts
        if len(parts) == 1:  # most messages
            return parts[0].text if parts[0].kind == "text" else ""
        return "\n".join([p.text for p in parts if p.kind == "text"])


class ToolRun(NamedTuple):
    """One tool execution: an `execute_tool` span or a legacy tool message event.

    `call` says whether it shows the call (a legacy tool message without
    arguments shows only its result); `duration_ms` None means no result is
    known (a legacy tool message without a duration).
    """

    name: str
    call_id: Optional[str]
    call: bool
    args_json: Optional[str]
    duration_ms: Optional[int]
    error: Optional[str]


@dataclass
class Call:
    """What one span (with its log records) says about one call."""

    operation: str = ""
    trace_id: Optional[str] = None
    span_id: Optional[str] = None
    conversation_id: Optional[str] = None
    start_ns: Optional[int] = None
    end_ns: Optional[int] = None
    failed: bool = False
    provider: Optional[str] = None
    model: Optional[str] = None
    tokens_in: Optional[int] = None
    tokens_out: Optional[int] = None
    cached_input_tokens: Optional[int] = None
    reasoning_tokens: Optional[int] = None
    # None: the emitter did not capture them (content capture off).
    outputs: Optional[List[Message]] = None
    tools: List[ToolRun] = field(default_factory=list)
    genai: bool = False
    # False for log records whose span was counted already.
    count_usage: bool = True
    # The input messages as given, best first, until they are read: the raw
    # value of a `gen_ai.input.messages` (JSON text, or a log record's
    # sequence of maps), or messages read already (`_Read`). The first
    # that reads is the call's inputs; the span's own come first.
    input_sources: List[Any] = field(default_factory=list, repr=False)
    _inputs: Optional[List[Message]] = field(default=None, repr=False)

    @property
    def inputs(self) -> Optional[List[Message]]:
        """The input messages; None when the emitter did not capture them."""
        return self.read_inputs()

    def read_inputs(self, history: Optional[History] = None) -> Optional[List[Message]]:
        """Reads the input messages (through `history`, when given) and returns them."""
        sources = self.input_sources
        if sources:
            self.input_sources = []
            if self._inputs is None:
                self._inputs = _first_read(sources, history)
        return self._inputs

    def offer_inputs(self, messages: List[Message]) -> None:
        """Input messages from elsewhere, for when none given before read."""
        self.input_sources.append(_Read(messages))

    @property
    def is_model_call(self) -> bool:
        return self.operation in MODEL_CALLS

    @property
    def has_content(self) -> bool:
        return self.outputs is not None or self.read_inputs() is not None

    @property
    def has_usage(self) -> bool:
        return self.tokens_in is not None or self.tokens_out is not None

    @property
    def costed(self) -> bool:
        return self.count_usage and self.operation in _COSTED

    @property
    def wallclock_ms(self) -> int:
        if self.start_ns is None or self.end_ns is None or self.end_ns < self.start_ns:
            return 0
        return min((self.end_ns - self.start_ns) // 1_000_000, U32_MAX)


# -- values --------------------------------------------------------------


def _is_map(value: Any) -> TypeGuard[Mapping[str, Any]]:
    # typing.Mapping's isinstance is slow, and this runs per message part.
    return type(value) is dict or isinstance(value, abc.Mapping)


def uint(value: Any) -> Optional[int]:
    """A non-negative integer below 2**64, as kest's reader takes them; else None."""
    if type(value) is int or (isinstance(value, int) and not isinstance(value, bool)):
        return value if 0 <= value < _U64_LIMIT else None
    return None


def _u32(value: Any) -> Optional[int]:
    if value is None:
        return None
    n = uint(value)
    return None if n is None else n if n <= U32_MAX else U32_MAX


def _str(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def json_text(value: Any) -> Optional[str]:
    """Arguments as kest's reader writes them: a string verbatim, None absent,
    anything else as compact JSON with sorted keys."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    try:
        return json.dumps(
            _plain(value),
            sort_keys=True,
            separators=(",", ":"),
            ensure_ascii=False,
            allow_nan=False,
        )
    except (TypeError, ValueError):  # NaN, or a value JSON has no form for
        return str(value)
    except RecursionError:  # nesting deeper than the interpreter's stack
        return None


def _plain(value: Any) -> Any:
    # Log-record attributes hold tuples and read-only mappings.
    if _is_map(value):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _time_ns(value: Any) -> Optional[int]:
    """Integer nanoseconds, a decimal string of them (OTLP), or ISO-8601 (to_json)."""
    n = uint(value)
    if n is not None:
        return n
    if not isinstance(value, str) or not value:
        return None
    if value.isdigit():
        try:
            return uint(int(value)) if len(value) <= 20 else None
        except ValueError:  # digits int() does not take, such as "²"
            return None
    text = value.strip()
    if len(text) > 40:  # longer than any ISO-8601 time
        return None
    if text.endswith(("Z", "z")):
        text = text[:-1] + "+00:00"
    # Python before 3.11 takes at most six fraction digits.
    match = re.match(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(.*)\Z", text)
    if match is None:
        return None
    head, fraction, zone = match.groups()
    try:
        moment = datetime.fromisoformat(head + (zone or ""))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    seconds = int((moment - datetime(1970, 1, 1, tzinfo=timezone.utc)).total_seconds())
    nanos = int((fraction or "0")[:9].ljust(9, "0"))
    return uint(seconds * 1_000_000_000 + nanos)


def hex_id(value: Any, width: int) -> Optional[str]:
    if type(value) is int or (isinstance(value, int) and not isinstance(value, bool)):
        return ("%0*x" % (width, value)) if value else None
    if isinstance(value, str) and value:
        text = value[2:] if value.startswith(("0x", "0X")) else value
        return text.lower().rjust(width, "0")
    return None


# -- OTLP/JSON -----------------------------------------------------------


def _otlp_value(value: Any) -> Any:
    if not _is_map(value):
        return None
    if "stringValue" in value:
        return _str(value["stringValue"])
    if "intValue" in value:
        raw = value["intValue"]
        if isinstance(raw, str):
            try:
                return int(raw)
            except ValueError:
                return None
        return raw if isinstance(raw, int) and not isinstance(raw, bool) else None
    if "boolValue" in value:
        raw = value["boolValue"]
        return raw if isinstance(raw, bool) else None
    if "doubleValue" in value:
        raw = value["doubleValue"]
        if isinstance(raw, (int, float, str)) and not isinstance(raw, bool):
            try:
                return float(raw)  # OTLP/JSON writes "NaN" and "Infinity" as strings
            except ValueError:
                return None
        return None
    if "arrayValue" in value:
        inner = value["arrayValue"]
        values = inner.get("values") if _is_map(inner) else None
        return [_otlp_value(v) for v in values] if isinstance(values, list) else []
    if "kvlistValue" in value:
        inner = value["kvlistValue"]
        values = inner.get("values") if _is_map(inner) else None
        return _otlp_attributes(values)
    if "bytesValue" in value:
        return _str(value["bytesValue"])
    return None


def _otlp_attributes(items: Any) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    if isinstance(items, list):
        for item in items:
            if _is_map(item) and isinstance(item.get("key"), str):
                out[item["key"]] = _otlp_value(item.get("value"))
    return out


def _attributes(value: Any) -> Dict[str, Any]:
    if _is_map(value):
        return dict(value)
    if isinstance(value, list):  # OTLP/JSON
        return _otlp_attributes(value)
    return {}


# -- the span, whatever its shape ----------------------------------------


class _SpanView(NamedTuple):
    name: str
    attributes: Dict[str, Any]
    events: List[Tuple[str, Dict[str, Any]]]
    start_ns: Optional[int]
    end_ns: Optional[int]
    failed: bool
    status_message: Optional[str]
    trace_id: Optional[str]
    span_id: Optional[str]


# Classes whose instances were read as SDK spans, so that the next one is
# known at once; a few at most in a process.
_SPAN_CLASSES: Set[type] = set()


def _view_of_sdk_span(span: Any) -> _SpanView:
    attributes = span.attributes
    raw_events = span.events
    events = [(str(e.name), dict(e.attributes or {})) for e in raw_events] if raw_events else []
    status = getattr(span, "status", None)
    failed = getattr(getattr(status, "status_code", None), "name", "") == "ERROR"
    context = getattr(span, "context", None)
    return _new(
        _SpanView,
        (
            str(span.name or ""),
            dict(attributes) if attributes is not None else {},
            events,
            uint(span.start_time),
            uint(span.end_time),
            failed,
            (_str(getattr(status, "description", None)) or None) if failed else None,
            hex_id(getattr(context, "trace_id", None), 32),
            hex_id(getattr(context, "span_id", None), 16),
        ),
    )


def _view_of_mapping(span: Mapping[str, Any]) -> _SpanView:
    events: List[Tuple[str, Dict[str, Any]]] = []
    raw_events = span.get("events")
    if isinstance(raw_events, list):
        for e in raw_events:
            if _is_map(e) and isinstance(e.get("name"), str):
                attrs = e.get("attributes")
                # kest's reader ignores an event whose attributes are not an
                # object; an OTLP list is decoded.
                if isinstance(attrs, (Mapping, list)):
                    events.append((e["name"], _attributes(attrs)))
    start: Optional[int] = None
    end: Optional[int] = None
    for s_key, e_key in (
        ("start_time_unix_nano", "end_time_unix_nano"),
        ("startTimeUnixNano", "endTimeUnixNano"),
        ("start_time", "end_time"),
    ):
        if s_key in span or e_key in span:
            if s_key == "start_time_unix_nano":  # kest's own form: integers only
                start, end = uint(span.get(s_key)), uint(span.get(e_key))
            else:
                start, end = _time_ns(span.get(s_key)), _time_ns(span.get(e_key))
            break
    status = span.get("status")
    failed = False
    status_message: Optional[str] = None
    if _is_map(status):
        code = status.get("status_code", status.get("code"))
        failed = code in ("ERROR", "STATUS_CODE_ERROR", 2, "StatusCode.ERROR")
        status_message = _str(status.get("description", status.get("message"))) or None
    context = span.get("context")
    trace_id = span.get("traceId", span.get("trace_id"))
    span_id = span.get("spanId", span.get("span_id"))
    if _is_map(context):
        trace_id = context.get("trace_id", trace_id)
        span_id = context.get("span_id", span_id)
    name = span.get("name")
    return _SpanView(
        name=name if isinstance(name, str) else "",
        attributes=_attributes(span.get("attributes")),
        events=events,
        start_ns=start,
        end_ns=end,
        failed=failed,
        status_message=status_message,
        trace_id=hex_id(trace_id, 32),
        span_id=hex_id(span_id, 16),
    )


def span_view(span: Any) -> Optional[_SpanView]:
    """The span in one shape, or None for JSON that is not an object.

    Raises ValueError for text that is not JSON and TypeError for an object
    that is no span at all.
    """
    if type(span) in _SPAN_CLASSES:
        return _view_of_sdk_span(span)
    if isinstance(span, (bytes, bytearray)):
        try:
            span = bytes(span).decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError(f"kestkit.otel: span JSON parse failed: {exc}") from None
    if isinstance(span, str):
        try:
            span = _loads(span)
        except (ValueError, RecursionError) as exc:
            raise ValueError(f"kestkit.otel: span JSON parse failed: {exc}") from None
        if not _is_map(span):
            return None
    if _is_map(span):
        return _view_of_mapping(span)
    if hasattr(span, "attributes") and hasattr(span, "start_time") and hasattr(span, "name"):
        if len(_SPAN_CLASSES) < 16:
            _SPAN_CLASSES.add(type(span))
        return _view_of_sdk_span(span)
    raise TypeError(
        "kestkit.otel: expected a ReadableSpan, its JSON text, an OTLP/JSON span "
        f"or a span dictionary, got {type(span).__name__}"
    )


def call_from_span(span: Any) -> Optional[Call]:
    view = span_view(span)
    if view is None:
        return None
    return call_from_view(view)


def call_from_view(view: _SpanView) -> Call:
    attrs = view.attributes
    call = Call(
        trace_id=view.trace_id,
        span_id=view.span_id,
        start_ns=view.start_ns,
        end_ns=view.end_ns,
        failed=view.failed or _str(attrs.get("error.type")) is not None,
    )
    _read_attributes(call, attrs)
    if not call.operation and view.name.startswith("execute_tool"):
        call.operation = "execute_tool"
    if call.operation == "execute_tool":
        call.genai = True
        call.tools.append(_tool_span(view, attrs))
    if view.events:
        _read_span_events(call, view.events)
    return call


def _read_attributes(call: Call, attrs: Mapping[str, Any]) -> None:
    """The attributes a span and an operation-details log record share."""
    get = attrs.get
    operation = get("gen_ai.operation.name")
    call.genai = call.genai or operation is not None or any(k.startswith("gen_ai.") for k in attrs)
    call.operation = _str(operation) or call.operation
    call.conversation_id = _str(get("gen_ai.conversation.id")) or call.conversation_id
    call.provider = _str(get("gen_ai.provider.name")) or _str(get("gen_ai.system"))
    call.model = _str(get("gen_ai.response.model")) or _str(get("gen_ai.request.model"))
    call.tokens_in = _first_count(get, "gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens")
    call.tokens_out = _first_count(
        get, "gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens"
    )
    call.cached_input_tokens = _first_count(
        get, "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_read_input_tokens"
    )
    call.reasoning_tokens = _first_count(
        get, "gen_ai.usage.reasoning.output_tokens", "gen_ai.usage.reasoning_tokens"
    )
    raw = get("gen_ai.input.messages")
    outputs = _messages(get("gen_ai.output.messages"))
    if outputs is None:
        # The older flattened attributes count when neither message
        # attribute reads; only then are the inputs read here.
        flattened = _flattened(attrs)
        if flattened != (None, None):
            inputs = _messages(raw)
            if inputs is None:
                inputs, outputs = flattened
            if inputs is not None:
                call.offer_inputs(inputs)
            raw = None
    if isinstance(raw, (str, list, tuple)):
        call.input_sources.append(raw)
    call.outputs = outputs if outputs is not None else call.outputs


def _first_count(get: Callable[[str], Any], first: str, second: str) -> Optional[int]:
    value = get(first)
    if type(value) is int and 0 <= value <= U32_MAX:
        return value
    n = _u32(value)
    return n if n is not None else _u32(get(second))


def _tool_span(view: _SpanView, attrs: Mapping[str, Any]) -> ToolRun:
    name = _str(attrs.get("gen_ai.tool.name"))
    if not name:
        name = view.name[len("execute_tool") :].strip()
    error = _str(attrs.get("error.type"))
    if error is None and view.failed:
        error = view.status_message or "error"
    duration = 0
    if view.start_ns is not None and view.end_ns is not None and view.end_ns >= view.start_ns:
        duration = (view.end_ns - view.start_ns) // 1_000_000
    return ToolRun(
        name=name,
        call_id=_str(attrs.get("gen_ai.tool.call.id")),
        call=True,
        args_json=json_text(attrs.get("gen_ai.tool.call.arguments")),
        duration_ms=duration,
        error=error,
    )


# -- messages ------------------------------------------------------------


_JSON_SPACE = " \t\n\r"
# A named tuple from all its fields, without its Python-level constructor.
_new = tuple.__new__
# The C scanner behind json.loads, without its wrapper: message attributes
# are read on every span.
_scan: Callable[[str, int], Tuple[Any, int]] = json.JSONDecoder().scan_once  # type: ignore[attr-defined]


def _loads(text: str) -> Any:
    """`json.loads(text)`, quicker for text that opens with its value."""
    if text[:1] in ("[", "{"):
        try:
            value, end = _scan(text, 0)
        except StopIteration:  # not JSON: json.loads says why
            pass
        else:
            if end == len(text) or not text[end:].strip(_JSON_SPACE):
                return value
    return json.loads(text)


def _messages(value: Any) -> Optional[List[Message]]:
    """`gen_ai.input.messages` / `gen_ai.output.messages`: JSON text on spans,
    a sequence of maps on log records."""
    if isinstance(value, str):
        try:
            value = _loads(value)
        except (ValueError, RecursionError):
            return None
    if not isinstance(value, (list, tuple)):
        return None
    return _messages_of(value)


def _messages_of(items: Iterable[Any]) -> List[Message]:
    # Every message of every history passes here: the parts are read in
    # line, and the named tuples made without their constructors.
    out: List[Message] = []
    for item in items:
        if type(item) is not dict and not _is_map(item):
            continue
        raw_parts = item.get("parts")
        parts: Tuple[Part, ...] = ()
        if type(raw_parts) is list or isinstance(raw_parts, (list, tuple)):
            read: List[Part] = []
            for raw in raw_parts:
                if type(raw) is not dict and not _is_map(raw):
                    continue
                kind = raw.get("type")
                if kind == "text":
                    content = raw.get("content")
                    read.append(
                        _new(
                            Part,
                            (
                                "text",
                                content if type(content) is str or isinstance(content, str) else "",
                                None,
                                "",
                                None,
                            ),
                        )
                    )
                elif kind == "tool_call":
                    name = raw.get("name")
                    read.append(
                        _new(
                            Part,
                            (
                                "tool_call",
                                "",
                                _str(raw.get("id")),
                                name if isinstance(name, str) and name else "",
                                raw.get("arguments"),
                            ),
                        )
                    )
                elif kind == "tool_call_response":
                    read.append(
                        _new(Part, ("tool_call_response", "", _str(raw.get("id")), "", None))
                    )
            parts = tuple(read)
        role = item.get("role")
        out.append(_new(Message, (role if type(role) is str else _str(role) or "", parts)))
    return out


class _Read(NamedTuple):
    """Input messages read already, among a call's raw input sources."""

    messages: List[Message]


def _first_read(sources: Iterable[Any], history: Optional[History]) -> Optional[List[Message]]:
    for source in sources:
        if type(source) is _Read:
            messages: Optional[List[Message]] = source.messages
        elif history is not None:
            messages = history.read(source)
        else:
            messages = _messages(source)
        if messages is not None:
            return messages
    return None


def _add_call_names(names: Dict[str, str], messages: Iterable[Message]) -> None:
    # A later message wins; within a message, its first call of an id.
    for message in messages:
        for part in reversed(message.parts):
            if part.kind == "tool_call" and part.call_id is not None:
                names[part.call_id] = part.name


def call_names(messages: Sequence[Message]) -> Dict[str, str]:
    """The name of each tool call by its id, as the history tells it."""
    names: Dict[str, str] = {}
    _add_call_names(names, messages)
    return names


class History:
    """The input messages of a conversation as its last span gave them.

    Each chat span repeats the conversation so far, so a span's input text
    normally starts with the last one's, up to its closing bracket: then
    only the messages that follow are parsed, and the ones read before are
    kept. Any other input (the application edited or cut its history, or
    the span is another conversation's) is read whole. A log record's
    sequence of maps is kept when it starts with the last one's items.

    It keeps the last history read (its messages and its text), and tells
    where its newest user message stands and the name of a call by its id
    (a map built once, and extended as the history grows).
    """

    __slots__ = ("messages", "user_index", "_head", "_items", "_names", "_named")

    def __init__(self) -> None:
        self.messages: List[Message] = []
        self.user_index = -1  # the newest user message, -1 for none
        self._head: Optional[str] = None  # the last text, without its closing bracket
        self._items: Optional[Tuple[Any, ...]] = None  # the last sequence of maps
        self._names: Dict[str, str] = {}
        self._named = 0  # messages whose calls are in _names

    def read(self, raw: Any) -> Optional[List[Message]]:
        """The messages of `raw` (as `gen_ai.input.messages` holds them), or None
        when it does not read; once read, they are this history."""
        if isinstance(raw, str):
            added = self._added_text(raw)
            if added is not None:
                self._extend(added)
            else:
                try:
                    value = _loads(raw)
                except (ValueError, RecursionError):
                    return None
                if not isinstance(value, list):
                    return None
                self._adopt(_messages_of(value), 0)
                if not value:  # "[]": nothing to follow
                    return self.messages
            self._head = raw.rstrip(_JSON_SPACE)[:-1]
        elif isinstance(raw, (list, tuple)):
            items = tuple(raw)
            added_items = self._added_items(items)
            if added_items is not None:
                self._extend(added_items)
            else:
                self._adopt(_messages_of(items), 0)
            self._items = items
        else:
            return None
        return self.messages

    def adopt(self, messages: List[Message]) -> None:
        """Messages read elsewhere become this history (nothing kept)."""
        self._adopt(messages, 0)

    def name_of(self, call_id: Optional[str]) -> Optional[str]:
        """The name of the call with this id in the history, if any."""
        if call_id is None:
            return None
        if self._named < len(self.messages):
            _add_call_names(self._names, self.messages[self._named :])
            self._named = len(self.messages)
        return self._names.get(call_id)

    def _extend(self, added: Sequence[Any]) -> None:
        kept = len(self.messages)
        if added:
            self._adopt(self.messages + _messages_of(added), kept)
        else:
            self._head = self._items = None

    def _adopt(self, messages: List[Message], kept: int) -> None:
        # `kept`: how many leading messages are the ones read before.
        self.messages = messages
        self._head = self._items = None
        user_index = -1
        for i in range(len(messages) - 1, kept - 1, -1):
            if messages[i].role == "user":
                user_index = i
                break
        if user_index >= 0 or kept == 0:
            self.user_index = user_index
        if self._named > kept:
            self._names = {}
            self._named = 0

    def _added_text(self, text: str) -> Optional[List[Any]]:
        # The items that follow the last text's, when `text` is that text
        # with items added before its closing bracket; else None. The last
        # text was a JSON list of at least one item, so the whole is JSON
        # exactly when the added items are.
        head = self._head
        if head is None or not text.startswith(head):
            return None
        rest = text[len(head) :].lstrip(_JSON_SPACE)
        if rest[:1] == "]":
            return [] if not rest[1:].strip(_JSON_SPACE) else None
        if rest[:1] != ",":
            return None
        tail = "[" + rest[1:]
        try:
            added, end = _scan(tail, 0)
        except (StopIteration, RecursionError):
            return None
        if not added or (end != len(tail) and tail[end:].strip(_JSON_SPACE)):
            return None  # "[a, ]" or text after the list: not JSON, read whole
        return added  # type: ignore[no-any-return]

    def _added_items(self, items: Tuple[Any, ...]) -> Optional[Tuple[Any, ...]]:
        known = self._items
        if known is None or len(items) < len(known) or items[: len(known)] != known:
            return None
        return items[len(known) :]


def _flattened(attrs: Mapping[str, Any]) -> Tuple[Optional[List[Message]], Optional[List[Message]]]:
    """The older `gen_ai.prompt.N.*` / `gen_ai.completion.N.*` attributes."""
    found: Dict[str, Dict[int, Dict[str, Any]]] = {"prompt": {}, "completion": {}}
    for key, value in attrs.items():
        if not key.startswith(("gen_ai.prompt.", "gen_ai.completion.")):
            continue
        match = _FLATTENED.match(key)
        if match is not None:
            side, index, rest = match.groups()
            found[side].setdefault(int(index), {})[rest] = value
    return (
        _flattened_side(found["prompt"]) if found["prompt"] else None,
        _flattened_side(found["completion"]) if found["completion"] else None,
    )


def _flattened_side(entries: Dict[int, Dict[str, Any]]) -> List[Message]:
    out: List[Message] = []
    for index in sorted(entries):
        fields = entries[index]
        role = _str(fields.get("role")) or ""
        parts: List[Part] = []
        calls: Dict[int, Dict[str, Any]] = {}
        for rest, value in fields.items():
            match = _FLATTENED_TOOL.match(rest)
            if match is not None:
                calls.setdefault(int(match.group(1)), {})[match.group(2)] = value
        for j in sorted(calls):
            c = calls[j]
            parts.append(
                Part(
                    "tool_call",
                    call_id=_str(c.get("id")),
                    name=_str(c.get("name")) or "",
                    args=c.get("arguments"),
                )
            )
        tool_call_id = _str(fields.get("tool_call_id"))
        if role == "tool" and tool_call_id is not None:
            parts.append(Part("tool_call_response", call_id=tool_call_id))
        elif isinstance(fields.get("content"), str):
            parts.append(Part("text", fields["content"]))
        out.append(Message(role, tuple(parts)))
    return out


def _read_span_events(call: Call, events: Sequence[Tuple[str, Dict[str, Any]]]) -> None:
    """Message events in span events, the way kest's own reader takes them:
    the first user and the first assistant message with a string content,
    and every tool message; `gen_ai.choice` answers when no assistant
    message does."""
    user: Optional[str] = None
    answer: Optional[Message] = None
    choice: Optional[Message] = None
    for name, attrs in events:
        if name == "gen_ai.user.message" and user is None:
            user = _str(attrs.get("content"))
        elif name == "gen_ai.assistant.message" and answer is None:
            content = _str(attrs.get("content"))
            if content is not None:
                answer = Message("assistant", (Part("text", content),))
        elif name == "gen_ai.choice" and choice is None:
            choice = _choice_message(attrs)
        elif name == "gen_ai.tool.message":
            run = _legacy_tool(attrs)
            if run is not None:
                call.tools.append(run)
        else:
            continue
        call.genai = True
    if user is not None:
        call.offer_inputs([Message("user", (Part("text", user),))])
    output = answer or choice
    if output is not None and call.outputs is None:
        call.outputs = [output]


def _legacy_tool(attrs: Mapping[str, Any]) -> Optional[ToolRun]:
    name = _str(attrs.get("gen_ai.tool.name"))
    if name is None:
        return None
    if "error.type" in attrs:
        error = _str(attrs["error.type"])
    else:
        error = _str(attrs.get("gen_ai.tool.error"))
    return ToolRun(
        name=name,
        call_id=None,
        call="gen_ai.tool.arguments" in attrs,
        args_json=json_text(attrs.get("gen_ai.tool.arguments")),
        duration_ms=uint(attrs.get("gen_ai.tool.duration_ms")),
        error=error,
    )


def _choice_message(body: Any) -> Optional[Message]:
    if isinstance(body, str):
        try:
            body = json.loads(body)
        except (ValueError, RecursionError):
            return None
    if not _is_map(body):
        return None
    message = body.get("message")
    if isinstance(message, str):
        try:
            message = json.loads(message)
        except (ValueError, RecursionError):
            return None
    if not _is_map(message):
        return None
    return _legacy_message("assistant", message)


def _legacy_message(role: str, body: Mapping[str, Any]) -> Optional[Message]:
    """A legacy message body ({content, tool_calls, id}); None without content."""
    parts: List[Part] = []
    tool_calls = body.get("tool_calls")
    for tc in tool_calls if isinstance(tool_calls, (list, tuple)) else ():
        if not _is_map(tc):
            continue
        function = tc.get("function")
        function = function if _is_map(function) else {}
        parts.append(
            Part(
                "tool_call",
                call_id=_str(tc.get("id")),
                name=_str(function.get("name")) or "",
                args=function.get("arguments"),
            )
        )
    content = body.get("content")
    if role == "tool":
        if not isinstance(body.get("id"), str):
            return None
        parts.append(Part("tool_call_response", call_id=body["id"]))
    elif isinstance(content, str):
        parts.append(Part("text", content))
    elif not parts:
        return None
    return Message(_str(body.get("role")) or role, tuple(parts))


# -- log records ---------------------------------------------------------


class RecordView(NamedTuple):
    event_name: str
    body: Any
    attributes: Dict[str, Any]
    trace_id: Optional[str]
    span_id: Optional[str]


def record_view(record: Any) -> Optional[RecordView]:
    """A log record (SDK `ReadWriteLogRecord`, its `LogRecord`, or older
    `LogData`) when it is a GenAI message record, else None."""
    inner = getattr(record, "log_record", record)
    attrs = dict(getattr(inner, "attributes", None) or {})
    name = getattr(inner, "event_name", None) or attrs.get("event.name")
    if name not in LOG_EVENT_NAMES:
        return None
    return RecordView(
        event_name=str(name),
        body=getattr(inner, "body", None),
        attributes=attrs,
        trace_id=hex_id(getattr(inner, "trace_id", None), 32),
        span_id=hex_id(getattr(inner, "span_id", None), 16),
    )


def merge_records(call: Call, records: Sequence[RecordView], *, with_usage: bool) -> None:
    """Adds the messages of a call's log records to what its span says.

    The span's own content wins (with both span and event capture on, both
    carry the same messages); usage comes from the records only when
    `with_usage` (the span was never seen).
    """
    inputs: List[Message] = []
    choices: List[Tuple[int, Message]] = []
    details: Optional[Call] = None
    legacy_content = False
    for record in records:
        call.genai = True
        if record.event_name == "gen_ai.client.inference.operation.details":
            details = Call()
            _read_attributes(details, record.attributes)
            continue
        body = record.body
        if isinstance(body, str):
            try:
                body = json.loads(body)
            except (ValueError, RecursionError):
                body = None
        if not _is_map(body):
            body = {}
        if record.event_name == "gen_ai.choice":
            message = _choice_message(body)
            if message is not None:
                index = body.get("index")
                choices.append((index if isinstance(index, int) else len(choices), message))
                legacy_content = True
            continue
        role = _LEGACY_ROLES[record.event_name]
        message = _legacy_message(role, body)
        if message is None:
            message = Message(role, ())
        else:
            legacy_content = True
        inputs.append(message)
        if call.provider is None:
            call.provider = _str(record.attributes.get("gen_ai.system"))
    if details is not None:
        call.input_sources.extend(details.input_sources)
        if call.outputs is None:
            call.outputs = details.outputs
        call.operation = call.operation or details.operation
        call.conversation_id = call.conversation_id or details.conversation_id
        call.provider = call.provider or details.provider
        call.model = call.model or details.model
        if with_usage and not call.has_usage:
            call.tokens_in, call.tokens_out = details.tokens_in, details.tokens_out
            call.cached_input_tokens = details.cached_input_tokens
            call.reasoning_tokens = details.reasoning_tokens
    if legacy_content:
        if inputs:
            call.offer_inputs(inputs)
        if call.outputs is None and choices:
            call.outputs = [m for _, m in sorted(choices, key=lambda c: c[0])]
    for record in records:
        if call.trace_id is None:
            call.trace_id = record.trace_id
        if call.span_id is None:
            call.span_id = record.span_id
