"""Feed finished OpenTelemetry spans to a kest regulator.

`LLMEvent.from_otel_span_json` reads a span in the SDK's dictionary form:
attributes as a map, events as a list of ``{name, attributes}`` objects and
the start and end times as integer Unix nanoseconds. ``ReadableSpan.to_json()``
is close but writes the times as ISO-8601 strings, so this module builds the
dictionary from the span's own fields instead.

Run it to see one GenAI span recorded with the SDK's in-memory exporter turn
into events:

    python examples/otel_span_dict.py
"""

import json
import math

from kest import LLMEvent


def _json_value(value):
    # NaN and the infinities have no JSON form (json.dumps would write NaN or
    # Infinity, which no JSON reader accepts): they become null, as in the
    # regulator's own writer, so one such attribute cannot spoil the span.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (tuple, list)):
        return [_json_value(v) for v in value]
    return value


def _attributes(attributes):
    return {key: _json_value(value) for key, value in (attributes or {}).items()}


def span_to_dict(span):
    """The dictionary form of a finished ``ReadableSpan``.

    Attribute values are the SDK's (sequences become lists, non-finite floats
    None); the times are left out while the span has none (it has not started
    or ended).
    """
    out = {
        "name": span.name,
        "attributes": _attributes(span.attributes),
        "events": [
            {
                "name": event.name,
                "timestamp": event.timestamp,
                "attributes": _attributes(event.attributes),
            }
            for event in span.events
        ],
    }
    if span.start_time is not None:
        out["start_time_unix_nano"] = span.start_time
    if span.end_time is not None:
        out["end_time_unix_nano"] = span.end_time
    return out


def span_to_json(span):
    """``span_to_dict`` as compact JSON text, ready for ``from_otel_span_json``."""
    return json.dumps(span_to_dict(span), separators=(",", ":"), allow_nan=False)


def events_from_span(span):
    """The regulator events a finished span carries, in the order to feed them."""
    return LLMEvent.from_otel_span_json(span_to_json(span))


def _demo():
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import (
        InMemorySpanExporter,
    )

    from kest import Regulator

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("otel_span_dict demo")

    with tracer.start_as_current_span("chat gpt-4o") as span:
        span.set_attribute("gen_ai.system", "openai")
        span.add_event("gen_ai.user.message", {"content": "Refactor fetch_user"})
        span.add_event(
            "gen_ai.tool.message",
            {
                "gen_ai.tool.name": "read_file",
                "gen_ai.tool.arguments": json.dumps({"path": "users.py"}),
                "gen_ai.tool.duration_ms": 12,
            },
        )
        span.add_event("gen_ai.assistant.message", {"content": "async def fetch_user..."})
        span.set_attribute("gen_ai.usage.input_tokens", 25)
        span.set_attribute("gen_ai.usage.output_tokens", 800)

    (finished,) = exporter.get_finished_spans()
    regulator = Regulator.for_user("demo")
    for event in events_from_span(finished):
        print(event)
        regulator.on_event(event)
    print("output tokens:", regulator.total_tokens_out())
    print("tool calls:", regulator.tool_counts_by_name())
    print("decision:", regulator.decide())


if __name__ == "__main__":
    _demo()
