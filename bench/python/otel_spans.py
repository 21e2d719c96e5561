"""Cost of kestkit.otel per ended span, against what the span already costs.

Three figures per history length (messages repeated in each chat span's
`gen_ai.input.messages`, as the instrumentation writes them):

- floor: the SDK's own span lifecycle (start, attributes, end) with a
  SimpleSpanProcessor and an in-memory exporter, plus `json.loads` of the
  two message attributes: what any reader of the span pays;
- read: `events_from_span` on the ended span;
- processor: `KestSpanProcessor.on_end` feeding a plain sink, the regulator
  included (each span starts a turn: the regulator's keyword analysis of
  the user message and the answer is part of the figure).

Also the pass-through cost of a span that is not GenAI's. Times are the
minimum of several repeats; ratios are to the floor of the same run.

Usage: python bench/python/otel_spans.py [iterations]   (default 2000)
"""

from __future__ import annotations

import json
import sys
import timeit
import warnings

warnings.simplefilter("ignore")

import kest  # noqa: E402
from kestkit.otel import KestSpanProcessor, events_from_span  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402

ITERATIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
REPEATS = 5


def chat_attributes(history_length: int) -> dict:
    history = [{"role": "user", "parts": [{"type": "text", "content": "Deploy the billing server"}]}]
    for i in range((history_length - 1) // 2):
        history.append({"role": "assistant", "parts": [{"type": "tool_call", "id": f"c{i}",
                                                          "name": "kubectl",
                                                          "arguments": {"cmd": "apply", "i": i}}]})
        history.append({"role": "tool", "parts": [{"type": "tool_call_response", "id": f"c{i}",
                                                     "response": "deployment configured " * 4}]})
    output = [{"role": "assistant", "finish_reason": "stop",
               "parts": [{"type": "text", "content": "The billing server is deployed."}]}]
    return {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai",
            "gen_ai.request.model": "gpt-4o-mini", "gen_ai.usage.input_tokens": 400,
            "gen_ai.usage.output_tokens": 30,
            "gen_ai.input.messages": json.dumps(history, separators=(",", ":")),
            "gen_ai.output.messages": json.dumps(output, separators=(",", ":"))}


def best(fn, n: int) -> float:
    return min(timeit.repeat(fn, number=n, repeat=REPEATS)) / n


def main() -> None:
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("bench")

    plain = tracer.start_span("GET /health", attributes={"http.method": "GET"})
    plain.end()
    processor = KestSpanProcessor(kest.Regulator.for_user("bench"))
    pass_through = best(lambda: processor.on_end(plain), ITERATIONS * 10)
    print(f"span that is not GenAI's: {pass_through * 1e9:8.0f} ns in on_end")

    print(f"{'history':>8} {'bytes':>7} {'floor us':>9} {'read us':>8} {'x floor':>7} "
          f"{'processor us':>12} {'x floor':>7}")
    for length in (1, 11, 101):
        attributes = chat_attributes(length)

        def lifecycle() -> None:
            span = tracer.start_span("chat gpt-4o-mini", attributes=attributes)
            span.end()
            json.loads(span.attributes["gen_ai.input.messages"])
            json.loads(span.attributes["gen_ai.output.messages"])
            exporter.clear()

        span = tracer.start_span("chat gpt-4o-mini", attributes=attributes)
        span.end()
        exporter.clear()
        floor = best(lifecycle, ITERATIONS)
        read = best(lambda: events_from_span(span), ITERATIONS)
        fed = best(lambda: processor.on_end(span), ITERATIONS)
        size = len(attributes["gen_ai.input.messages"])
        print(f"{length:8d} {size:7d} {floor * 1e6:9.1f} {read * 1e6:8.1f} {read / floor:7.2f} "
              f"{fed * 1e6:12.1f} {fed / floor:7.2f}")
    provider.shutdown()


if __name__ == "__main__":
    main()
