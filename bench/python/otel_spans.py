"""Cost of kestkit.otel per ended span, against what the span already costs.

1. One span on its own, per history length (the messages repeated in each
   chat span's `gen_ai.input.messages`, as the instrumentation writes them):
   - floor: the SDK's own span lifecycle (start, attributes, end) with a
     SimpleSpanProcessor and an in-memory exporter, plus `json.loads` of the
     two message attributes: what any reader of the span pays;
   - loads: `json.loads` of the two message attributes alone;
   - read: `events_from_span` on the ended span, against both.
2. A conversation: `KestSpanProcessor.on_end` feeding a plain sink (the
   regulator included) for the span whose history holds N messages, the
   span before it already read. Per span, and against the conversation's
   first span. Two conversations: questions and answers (each span a new
   turn), and one agent turn's tool loop (each span a tool result and a
   new call).
3. One span with many `tool_call_response` parts of unknown id, read on its
   own and as a conversation's span: twice the parts should cost twice.

Also the pass-through cost of a span that is not GenAI's. Times are the
minimum of several repeats; every ratio is of figures from the same run.

Usage: python bench/python/otel_spans.py [iterations]   (default 2000)
"""

from __future__ import annotations

import gc
import json
import sys
import time
import timeit
import warnings

warnings.simplefilter("ignore")

from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402

import kest  # noqa: E402
from kestkit.otel import KestSpanProcessor, SpanConversation, events_from_span  # noqa: E402

ITERATIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
REPEATS = 5
USER = {"role": "user", "parts": [{"type": "text", "content": "Deploy the billing server"}]}
ANSWER = {
    "role": "assistant",
    "finish_reason": "stop",
    "parts": [{"type": "text", "content": "The billing server is deployed."}],
}


def compact(value: object) -> str:
    return json.dumps(value, separators=(",", ":"))


def chat_attributes(history: list, output: dict) -> dict:
    return {
        "gen_ai.operation.name": "chat",
        "gen_ai.provider.name": "openai",
        "gen_ai.request.model": "gpt-4o-mini",
        "gen_ai.usage.input_tokens": 400,
        "gen_ai.usage.output_tokens": 30,
        "gen_ai.input.messages": compact(history),
        "gen_ai.output.messages": compact([output]),
    }


def tool_call(i: int) -> dict:
    return {
        "role": "assistant",
        "parts": [
            {
                "type": "tool_call",
                "id": f"c{i}",
                "name": "kubectl",
                "arguments": {"cmd": "apply", "i": i},
            }
        ],
    }


def tool_response(i: int) -> dict:
    return {
        "role": "tool",
        "parts": [
            {"type": "tool_call_response", "id": f"c{i}", "response": "deployment configured " * 4}
        ],
    }


def tool_history(length: int) -> list:
    history = [USER]
    for i in range((length - 1) // 2):
        history += [tool_call(i), tool_response(i)]
    return history


def questions(spans: int) -> list:
    """Each span a new question after the answers so far."""
    out, history = [], [USER]
    for i in range(spans):
        out.append(chat_attributes(history, ANSWER))
        question = {
            "role": "user",
            "parts": [{"type": "text", "content": f"Now deploy server {i} the same way"}],
        }
        history = history + [ANSWER, question]
    return out


def tool_loop(spans: int) -> list:
    """One agent turn: each span asks for the next call after the last one's result."""
    return [chat_attributes(tool_history(1 + 2 * i), tool_call(i)) for i in range(spans)]


def best(fn, n: int) -> float:
    return min(timeit.repeat(fn, number=n, repeat=REPEATS)) / n


def ended(tracer, attributes: dict):
    span = tracer.start_span("chat gpt-4o-mini", attributes=attributes)
    span.end()
    return span


def span_in_conversation(spans: list, index: int, n: int) -> float:
    """on_end of spans[index] in a fresh processor that read spans[index - 1]."""
    fastest = float("inf")
    gc.disable()  # as timeit does
    try:
        for _ in range(REPEATS):
            total = 0.0
            for _ in range(n):
                processor = KestSpanProcessor(kest.Regulator.for_user("bench"))
                if index:
                    processor.on_end(spans[index - 1])
                start = time.perf_counter()
                processor.on_end(spans[index])
                total += time.perf_counter() - start
            fastest = min(fastest, total / n)
    finally:
        gc.enable()
    return fastest


def unknown_responses(parts: int) -> dict:
    history = [
        USER,
        tool_call(0),
        {
            "role": "tool",
            "parts": [
                {"type": "tool_call_response", "id": f"u{i}", "response": "ok"}
                for i in range(parts)
            ],
        },
    ]
    return chat_attributes(history, ANSWER)


def once(fn) -> float:
    return min(timeit.repeat(fn, number=1, repeat=3))  # without the collector, as timeit runs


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

    print("\none span on its own")
    print(
        f"{'history':>8} {'bytes':>7} {'floor us':>9} {'loads us':>9} {'read us':>8} "
        f"{'x floor':>7} {'x loads':>7}"
    )
    for length in (1, 11, 101):
        attributes = chat_attributes(tool_history(length), ANSWER)
        inputs, outputs = attributes["gen_ai.input.messages"], attributes["gen_ai.output.messages"]

        def lifecycle() -> None:
            span = tracer.start_span("chat gpt-4o-mini", attributes=attributes)
            span.end()
            json.loads(span.attributes["gen_ai.input.messages"])
            json.loads(span.attributes["gen_ai.output.messages"])
            exporter.clear()

        span = ended(tracer, attributes)
        exporter.clear()
        floor = best(lifecycle, ITERATIONS)
        loads = best(lambda: (json.loads(inputs), json.loads(outputs)), ITERATIONS)
        read = best(lambda: events_from_span(span), ITERATIONS)
        print(
            f"{length:8d} {len(inputs):7d} {floor * 1e6:9.1f} {loads * 1e6:9.1f} "
            f"{read * 1e6:8.1f} {read / floor:7.2f} {read / loads:7.2f}"
        )

    print("\na conversation through KestSpanProcessor.on_end, per span")
    print(f"{'conversation':>13} {'history':>8} {'us':>8} {'x first':>8}")
    for name, make in (("questions", questions), ("tool loop", tool_loop)):
        spans = [ended(tracer, attributes) for attributes in make(51)]
        exporter.clear()
        first = None
        for index in (0, 5, 50):
            cost = span_in_conversation(spans, index, max(ITERATIONS // 4, 50))
            first = first or cost
            print(f"{name:>13} {1 + 2 * index:8d} {cost * 1e6:8.1f} {cost / first:8.2f}")

    print("\none span of many tool responses of unknown id")
    print(f"{'parts':>8} {'alone ms':>9} {'in conversation ms':>19}")
    figures = {}
    for parts in (5_000, 10_000):
        span = ended(tracer, unknown_responses(parts))
        exporter.clear()
        alone = once(lambda: events_from_span(span))
        within = once(lambda: SpanConversation().events(span))
        figures[parts] = (alone, within)
        print(f"{parts:8d} {alone * 1e3:9.1f} {within * 1e3:19.1f}")
    print(
        f"{'x2 parts':>8} {figures[10_000][0] / figures[5_000][0]:9.2f} "
        f"{figures[10_000][1] / figures[5_000][1]:19.2f}"
    )
    provider.shutdown()


if __name__ == "__main__":
    main()
