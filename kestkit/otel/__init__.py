"""kestkit.otel: feed kest from OpenTelemetry GenAI telemetry.

It plugs into the OpenTelemetry Python SDK: `KestSpanProcessor` is a span
processor for a `TracerProvider`, and its `log_record_processor()` a
log-record processor for a `LoggerProvider`. Together they read what GenAI
instrumentations (such as `opentelemetry-instrumentation-openai-v2`) emit in
every content mode, and feed the sink attached for each conversation.

`events_from_span(span)` reads one span on its own, with no SDK needed when
the span is JSON text or a dictionary; `SpanConversation` reads the spans of
one conversation in turn, counting only what each adds.

    pip install 'kest-regulator[otel]'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Mapping, Union

from .._events import Event
from ._conversation import NO_CONTENT_MESSAGE, SpanConversation, events_of_call
from ._read import call_from_span

if TYPE_CHECKING:
    from opentelemetry.sdk.trace import ReadableSpan

    from ._processor import KestLogRecordProcessor, KestSpanProcessor, KeyFunction

    SpanLike = Union[str, bytes, Mapping[str, Any], ReadableSpan]


def events_from_span(span: SpanLike) -> List[Event]:
    """The kestkit events one GenAI span carries, in the order to feed them.

    `span` is an SDK `ReadableSpan`, its `to_json()` text, an OTLP/JSON
    span (text or parsed), or the dictionary form
    `kest.LLMEvent.from_otel_span_json` reads. Read on its own, a chat span
    opens a turn when its newest input message is the user's, and the tool
    responses after the last assistant message are results of the calls the
    model made before (duration unknown: 0). For a sequence of spans of one
    conversation use `SpanConversation`, which counts each message once.

    Raises ValueError for text that is not JSON and TypeError for an object
    that is no span; JSON that is not an object, or a span without GenAI
    signals, gives an empty list.
    """
    call = call_from_span(span)
    if call is None or not call.genai:
        return []
    return events_of_call(call)


def __getattr__(name: str) -> Any:
    # The processors subclass the SDK's classes, so they load with it.
    if name in ("KestSpanProcessor", "KestLogRecordProcessor", "KeyFunction"):
        from . import _processor

        return getattr(_processor, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "NO_CONTENT_MESSAGE",
    "KestLogRecordProcessor",
    "KestSpanProcessor",
    "KeyFunction",
    "SpanConversation",
    "events_from_span",
]
