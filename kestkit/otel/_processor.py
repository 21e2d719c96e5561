"""The span and log-record processors: ended GenAI spans go to the sinks.

Processors run on whatever thread ends a span or emits a record (the
application's, a worker pool's, an exporter's). They never raise into it:
every fault in kestkit's reading is contained and reported once. The plain
sink queues calls from threads other than its owner's, so nothing is lost
when a span ends elsewhere; the queue is applied at the sink's next call on
the owner thread.
"""

from __future__ import annotations

import collections
import threading
from typing import Any, Callable, Dict, List, Optional, Union

from kest import Regulator

from .._faults import contained
from .._sink import Sink, as_sink
from ._conversation import SpanConversation
from ._read import Call, RecordView, call_from_span, hex_id, merge_records, record_view

try:
    from opentelemetry.context import Context
    from opentelemetry.sdk.trace import ReadableSpan, Span, SpanProcessor
except ImportError as exc:  # pragma: no cover - exercised where the SDK is missing
    raise ImportError(
        "kestkit.otel's processors need the OpenTelemetry SDK: pip install 'kest-regulator[otel]'"
    ) from exc
try:
    from opentelemetry.sdk.logs import LogRecordProcessor
except ImportError:  # pragma: no cover - SDKs before 1.46
    from opentelemetry.sdk._logs import LogRecordProcessor  # type: ignore[no-redef,attr-defined,unused-ignore]

#: A span's conversation key, or None to leave it to the sink attached without one.
KeyFunction = Callable[[ReadableSpan], Optional[str]]

# Spans still open that log records may belong to, and spans that ended
# recently (a record that comes after its span); both bounded.
_MAX_OPEN = 4096
_MAX_ENDED = 4096


def _is_genai(span: ReadableSpan) -> bool:
    for key in span.attributes or ():
        if key.startswith("gen_ai."):
            return True
    for event in span.events or ():
        if event.name.startswith("gen_ai."):
            return True
    return False


# `contained` keeps no state between uses: one instance per place.
_SPAN_START = contained("kestkit.otel span start")
_SPAN_END = contained("kestkit.otel span")
_LOG_RECORD = contained("kestkit.otel log record")


class _Route:
    __slots__ = ("sink", "conversation", "lock")

    def __init__(self, sink: Sink) -> None:
        self.sink = sink
        self.conversation = SpanConversation()
        # Re-entrant: a sink that ends a span of its own must not deadlock.
        self.lock = threading.RLock()


class KestSpanProcessor(SpanProcessor):
    """An OpenTelemetry `SpanProcessor` that feeds ended GenAI spans to sinks.

    Add it to the `TracerProvider` beside your exporters, and attach a sink
    (or a bare `kest.Regulator`) per conversation::

        processor = KestSpanProcessor()
        provider.add_span_processor(processor)
        sink = processor.attach(kest.Regulator.for_user("alice"))

    A span's key is its `gen_ai.conversation.id`, else its trace id (32
    lowercase hex digits); `key=` replaces that rule with a function of the
    span (returning None sends the span to the sink attached without a
    key). A sink attached with a key gets the spans of that key; the sink
    attached without one gets every span no keyed sink claims. Each sink
    reads its spans as one conversation (`SpanConversation`), so only what
    is new in each span counts.

    When message content travels in log records (the `EVENT_ONLY` capture
    mode), add `log_record_processor()` to the `LoggerProvider` as well: a
    record is joined to its span, and the span's own content wins when both
    carry it.
    """

    def __init__(
        self,
        sink: Union[Sink, Regulator, None] = None,
        *,
        key: Optional[KeyFunction] = None,
    ) -> None:
        self._key = key
        self._lock = threading.Lock()
        self._default: Optional[_Route] = None
        self._routes: Dict[str, _Route] = {}
        self._open: "collections.OrderedDict[str, List[RecordView]]" = collections.OrderedDict()
        self._ended: "collections.OrderedDict[str, bool]" = collections.OrderedDict()
        if sink is not None:
            self.attach(sink)

    # -- sinks ---------------------------------------------------------------

    def attach(self, sink: Union[Sink, Regulator], key: Optional[str] = None) -> Sink:
        """Feed the spans of `key` (or, with no key, every unclaimed span) to `sink`.

        Returns the sink fed (the plain sink for a bare regulator); call it
        on the thread that owns the regulator. Attaching again under the
        same key replaces the sink and starts a new conversation.
        """
        route = _Route(as_sink(sink))
        with self._lock:
            if key is None:
                self._default = route
            else:
                self._routes[key] = route
        return route.sink

    def detach(self, key: Optional[str] = None) -> Optional[Sink]:
        """Stop feeding the sink attached under `key`; returns it, if any."""
        with self._lock:
            route = self._default if key is None else self._routes.pop(key, None)
            if key is None:
                self._default = None
        return None if route is None else route.sink

    def log_record_processor(self) -> KestLogRecordProcessor:
        """A log-record processor that feeds this processor's sinks."""
        # Not cached: a reference back from this processor would make a
        # cycle, and a regulator collected with it by the cyclic collector
        # may be freed on whatever thread the collector runs.
        return KestLogRecordProcessor(self)

    # -- the SDK's calls -------------------------------------------------------

    def on_start(self, span: Span, parent_context: Optional[Context] = None) -> None:
        with _SPAN_START:
            attributes = span.attributes or {}
            if not any(k.startswith("gen_ai.") for k in attributes):
                return
            span_id = hex_id(span.get_span_context().span_id, 16)
            if span_id is None:
                return
            with self._lock:
                self._open[span_id] = []
                evicted = self._open.popitem(last=False) if len(self._open) > _MAX_OPEN else None
            if evicted is not None and evicted[1]:
                self._deliver_records(evicted[1], ended=None)

    def on_end(self, span: ReadableSpan) -> None:
        with _SPAN_END:
            # Most spans of an application are not GenAI's: let them pass
            # before copying anything.
            if not _is_genai(span):
                return
            call = call_from_span(span)
            if call is None:
                return
            held: Optional[List[RecordView]] = None
            if call.span_id is not None:
                with self._lock:
                    held = self._open.pop(call.span_id, None)
            if held:
                merge_records(call, held, with_usage=False)
            if not call.genai:
                return
            if call.span_id is not None:
                with self._lock:
                    self._ended[call.span_id] = call.has_content
                    if len(self._ended) > _MAX_ENDED:
                        self._ended.popitem(last=False)
            self._deliver(call, self._key_of(span, call))

    def shutdown(self) -> None:
        with contained("kestkit.otel shutdown"):
            with self._lock:
                held = [records for records in self._open.values() if records]
                self._open.clear()
            for records in held:
                self._deliver_records(records, ended=None)

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True

    # -- log records -----------------------------------------------------------

    def _on_log(self, record: Any) -> None:
        view = record_view(record)
        if view is None:
            return
        ended: Optional[bool] = None
        if view.span_id is not None:
            with self._lock:
                held = self._open.get(view.span_id)
                if held is not None:
                    held.append(view)  # joined to its span when it ends
                    return
                ended = self._ended.get(view.span_id)
        self._deliver_records([view], ended=ended)

    def _deliver_records(self, records: List[RecordView], *, ended: Optional[bool]) -> None:
        # `ended` is None for records whose span was never seen (only the
        # records tell the usage), else whether that span carried content.
        if ended:
            return
        call = Call(count_usage=ended is None)
        merge_records(call, records, with_usage=ended is None)
        self._deliver(call, call.conversation_id or call.trace_id)

    # -- routing ---------------------------------------------------------------

    def _key_of(self, span: ReadableSpan, call: Call) -> Optional[str]:
        if self._key is not None:
            with contained("kestkit.otel key function"):
                return self._key(span)
            # A faulty key function: the default rule, so the span still arrives.
        return call.conversation_id or call.trace_id

    def _deliver(self, call: Call, key: Optional[str]) -> None:
        with self._lock:
            route = self._routes.get(key) if key is not None else None
            if route is None:
                route = self._default
        if route is None:
            return
        with route.lock:
            events = route.conversation.events_of(call)
            for event in events:
                with contained("kestkit.otel sink"):
                    event.feed(route.sink)


class KestLogRecordProcessor(LogRecordProcessor):
    """An OpenTelemetry `LogRecordProcessor` reading GenAI message records.

    It reads `gen_ai.client.inference.operation.details` records and the
    older per-message records (`gen_ai.system.message`, `gen_ai.user.message`,
    `gen_ai.assistant.message`, `gen_ai.tool.message`, `gen_ai.choice`), and
    feeds them through its `KestSpanProcessor`: a record is joined to the
    span it was emitted in, so one model call counts once.
    """

    def __init__(self, spans: KestSpanProcessor) -> None:
        self._spans = spans

    def on_emit(self, log_record: Any) -> None:
        with _LOG_RECORD:
            self._spans._on_log(log_record)

    # SDKs before 1.46 call `emit`.
    emit = on_emit

    def shutdown(self, timeout_millis: float = 30000, **_kwargs: Any) -> None:
        return None

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
