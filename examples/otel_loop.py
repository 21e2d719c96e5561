"""An agent loop traced by OpenTelemetry and regulated by kest, offline.

The real openai client talks to a scripted model over `httpx2.MockTransport`
(no network). The official instrumentation, `opentelemetry-instrumentation-
openai-v2`, traces every model call; the agent runs its tools in
`execute_tool` spans; `kestkit.otel.KestSpanProcessor` turns what the spans
and log records say into kest events for the sink attached to the
conversation, and the loop stops when the sink's verdict says so.

    python examples/otel_loop.py [span_only|event_only|span_and_event|no_content]

The first turn fetches two pages (one fails) and answers; in the second the
model keeps calling the same search tool, and kest breaks the loop.
"""

from __future__ import annotations

import json
import os
import sys
import warnings
from typing import Any, Dict, List, cast

MODE = (sys.argv[1] if len(sys.argv) > 1 else "span_only").upper()
# The instrumentation reads these when it is instrumented.
os.environ["OTEL_SEMCONV_STABILITY_OPT_IN"] = "gen_ai_latest_experimental"
os.environ["OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"] = MODE
warnings.filterwarnings("ignore", category=DeprecationWarning)

import httpx2  # noqa: E402
import openai  # noqa: E402
from openai.types.chat import ChatCompletionMessageParam, ChatCompletionToolParam  # noqa: E402
from opentelemetry.instrumentation.openai_v2 import OpenAIInstrumentor  # noqa: E402
from opentelemetry.sdk.logs import LoggerProvider  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import BatchSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.util.genai.handler import TelemetryHandler  # noqa: E402

import kest  # noqa: E402
from kestkit import KestkitWarning, Sink, SinkWrapper  # noqa: E402
from kestkit.otel import KestSpanProcessor  # noqa: E402

MODEL = "gpt-4o-mini"
TOOLS: List[ChatCompletionToolParam] = [
    {
        "type": "function",
        "function": {
            "name": name,
            "description": f"{name} the docs",
            "parameters": {"type": "object"},
        },
    }
    for name in ("search", "fetch")
]

# What the model answers, request by request.
SCRIPT: List[Dict[str, Any]] = [
    {
        "tool_calls": [
            ("fetch", {"url": "https://docs.test/retry"}),
            ("fetch", {"url": "https://docs.test/missing"}),
        ]
    },
    {"text": "Retries back off exponentially; the second page does not exist."},
]
SCRIPT += [{"tool_calls": [("search", {"q": f"retry budget {i}"})]} for i in range(6)]
SCRIPT.append({"text": "I could not find it."})


def scripted_model(request: httpx2.Request) -> httpx2.Response:
    reply = SCRIPT.pop(0)
    if "tool_calls" in reply:
        calls = [
            {
                "id": f"call_{len(SCRIPT)}_{i}",
                "type": "function",
                "function": {"name": name, "arguments": json.dumps(args)},
            }
            for i, (name, args) in enumerate(reply["tool_calls"])
        ]
        message: Dict[str, Any] = {"role": "assistant", "content": None, "tool_calls": calls}
    else:
        message = {"role": "assistant", "content": reply["text"]}
    return httpx2.Response(
        200,
        json={
            "id": "chatcmpl-1",
            "object": "chat.completion",
            "created": 1,
            "model": MODEL,
            "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150},
            "choices": [
                {
                    "index": 0,
                    "message": message,
                    "logprobs": None,
                    "finish_reason": "tool_calls" if "tool_calls" in reply else "stop",
                }
            ],
        },
    )


def run_tool(name: str, args: Dict[str, Any]) -> str:
    if "missing" in str(args.get("url", "")):
        raise LookupError(f"no page at {args['url']}")
    return f"{name}: nothing new"


class Printer(SinkWrapper):
    """Shows each event kest receives (any sink chain would do)."""

    def turn_start(self, user_message: str) -> None:
        print(f"  kest <- turn_start({user_message!r})")
        super().turn_start(user_message)

    def turn_complete(self, full_response: str) -> None:
        print(f"  kest <- turn_complete({full_response[:40]!r}...)")
        super().turn_complete(full_response)

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: str | None = None,
        **kw: Any,
    ) -> None:
        print(f"  kest <- cost(in={tokens_in}, out={tokens_out}, provider={provider})")
        super().cost(tokens_in, tokens_out, wallclock_ms, provider, **kw)

    def tool_call(
        self, tool_name: str, args_json: str | None = None, *, call_id: str | None = None
    ) -> None:
        print(f"  kest <- tool_call({tool_name}, {args_json})")
        super().tool_call(tool_name, args_json, call_id=call_id)

    def tool_result(
        self,
        tool_name: str,
        success: bool,
        duration_ms: int,
        error_summary: str | None = None,
        *,
        call_id: str | None = None,
        output: object | None = None,
        output_digest: str | None = None,
    ) -> None:
        print(f"  kest <- tool_result({tool_name}, success={success}, error={error_summary})")
        super().tool_result(
            tool_name,
            success,
            duration_ms,
            error_summary,
            call_id=call_id,
            output=output,
            output_digest=output_digest,
        )


def agent_turn(
    client: openai.OpenAI,
    tools: Any,
    sink: Sink,
    history: List[ChatCompletionMessageParam],
    question: str,
) -> None:
    print(f"user: {question}")
    history.append({"role": "user", "content": question})
    while True:
        response = client.chat.completions.create(model=MODEL, messages=history, tools=TOOLS)
        verdict = sink.decide()
        if verdict.stop is not None:
            print(f"decision: STOP {verdict.stop.kind} {dict(verdict.stop.details)}")
            print(f"  {verdict.stop.suggestion}")
            return
        print(f"decision: {verdict.decision.kind}")
        message = response.choices[0].message
        history.append(cast(ChatCompletionMessageParam, message.model_dump(exclude_none=True)))
        if not message.tool_calls:
            print(f"assistant: {message.content}")
            return
        for tc in message.tool_calls:
            if tc.type != "function":
                continue
            args = json.loads(tc.function.arguments)
            try:
                with tools.tool(tc.function.name, tool_call_id=tc.id) as invocation:
                    invocation.arguments = args
                    content = run_tool(tc.function.name, args)
                    invocation.tool_result = content
            except LookupError as exc:
                content = f"error: {exc}"
            history.append({"role": "tool", "tool_call_id": tc.id, "content": content})


def main() -> None:
    tracer_provider = TracerProvider()
    logger_provider = LoggerProvider()
    # kest beside an ordinary exporter; the batch processor exports on its
    # own thread, kest's processor reads each span as it ends.
    exported = InMemorySpanExporter()
    tracer_provider.add_span_processor(BatchSpanProcessor(exported))
    processor = KestSpanProcessor()
    tracer_provider.add_span_processor(processor)
    logger_provider.add_log_record_processor(processor.log_record_processor())
    instrumentor = OpenAIInstrumentor()  # type: ignore[no-untyped-call]
    instrumentor.instrument(tracer_provider=tracer_provider, logger_provider=logger_provider)

    sink = processor.attach(Printer(kest.Regulator.for_user("alice")))
    client = openai.OpenAI(
        api_key="offline",
        base_url="http://model.test/v1",
        http_client=httpx2.Client(transport=httpx2.MockTransport(scripted_model)),
    )
    tools = TelemetryHandler(tracer_provider=tracer_provider, logger_provider=logger_provider)

    print(f"content mode: {MODE}")
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always", KestkitWarning)
        history: List[ChatCompletionMessageParam] = []
        agent_turn(client, tools, sink, history, "How do retries work? Fetch the docs.")
        agent_turn(client, tools, sink, history, "Find the retry budget setting.")
    for warning in said:
        if issubclass(warning.category, KestkitWarning):
            print(f"kestkit says: {warning.message}")
    tracer_provider.shutdown()
    print(f"spans exported: {len(exported.get_finished_spans())}")
    print(f"output tokens: {sink.regulator.total_tokens_out()}")


if __name__ == "__main__":
    main()
