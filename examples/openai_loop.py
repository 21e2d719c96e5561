"""An agent loop over the real openai client, regulated by kestkit: no network.

The loop below is written as it would be against the live API: it streams
chat completions with logprobs and usage, runs the tools the model asks for,
and after every step asks the sink for a verdict. It obeys `verdict.stop`,
and on a procedural warning it injects the user's earlier corrections into
its next prompt. `kestkit.openai.regulate` feeds the regulator everything
the stream carries: the turn start, the tokens with their logprobs, the tool
calls, the response and its cost.

The model is pretend: a scripted endpoint served through
`httpx2.MockTransport`, so the real client parses real wire data. Over four
turns the verdicts show a tool loop stopped, the cost cap passed without a
stop while quality is good, a procedural warning learned from corrections,
scope drift, and finally the cost cap's stop once quality turns poor.

Run it with `python examples/openai_loop.py` once kest-regulator[openai] is
installed.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Iterator, List, Optional, Tuple

import httpx2
import openai
from openai.types.chat import ChatCompletionMessageParam, ChatCompletionToolParam

from kest import Regulator
from kestkit import RegulatorSink, Sink, Verdict
from kestkit.openai import regulate

USER = "alice"
TASK = "Deploy the billing server to production"
MODEL = "gpt-4o-mini"
COST_CAP = 120

TOOLS: List[ChatCompletionToolParam] = [
    {
        "type": "function",
        "function": {
            "name": "kubectl",
            "description": "Run a kubectl command against the production cluster.",
            "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}},
        },
    }
]


# -- the pretend endpoint ----------------------------------------------------------
# Each answer is a tool call (name, arguments) or a text with its per-word
# logprob, and its completion-token count. The stream sends two tokens per
# chunk, the tool call's arguments in two fragments, and the usage chunk last.

Answer = Tuple[str, str, float, int]  # (kind, text or tool name, logprob or 0, tokens out)

SCRIPT: List[Answer] = [("tool", "kubectl", 0.0, 20)] * 5 + [
    ("text", "The billing server deploy to production finished cleanly.", -0.2, 30),
    ("text", "Kubernetes helm charts and terraform modules are worth comparing first.", -2.5, 25),
    ("text", "Retrying the billing server deploy.", -3.5, 15),
]


def _chunk(
    delta: Dict[str, Any],
    logprobs: Optional[List[Tuple[str, float]]] = None,
    finish: Optional[str] = None,
) -> Dict[str, Any]:
    content: Optional[List[Dict[str, Any]]] = (
        None
        if logprobs is None
        else [{"token": t, "logprob": lp, "bytes": None, "top_logprobs": []} for t, lp in logprobs]
    )
    return {
        "id": "chatcmpl-demo",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": MODEL,
        "choices": [
            {
                "index": 0,
                "delta": delta,
                "finish_reason": finish,
                "logprobs": None if content is None else {"content": content},
            }
        ],
    }


def _stream_of(answer: Answer, call_number: int) -> Iterator[Dict[str, Any]]:
    kind, text, logprob, tokens_out = answer
    yield _chunk({"role": "assistant", "content": ""}, [])
    if kind == "tool":
        call_id = f"call_{call_number}"
        yield _chunk(
            {
                "tool_calls": [
                    {
                        "index": 0,
                        "id": call_id,
                        "type": "function",
                        "function": {"name": text, "arguments": '{"cmd": '},
                    }
                ]
            }
        )
        yield _chunk({"tool_calls": [{"index": 0, "function": {"arguments": '"rollout status"}'}}]})
        yield _chunk({}, finish="tool_calls")
    else:
        words = text.split(" ")
        tokens = [w if i == 0 else " " + w for i, w in enumerate(words)]
        for i in range(0, len(tokens), 2):
            pair = tokens[i : i + 2]
            yield _chunk({"content": "".join(pair)}, [(t, logprob) for t in pair])
        yield _chunk({}, finish="stop")
    yield {
        "id": "chatcmpl-demo",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": MODEL,
        "choices": [],
        "usage": {
            "prompt_tokens": 100,
            "completion_tokens": tokens_out,
            "total_tokens": 100 + tokens_out,
        },
    }


class ScriptedModel:
    """Answers each chat completion with the next scripted answer, as SSE."""

    def __init__(self, script: List[Answer]) -> None:
        self.script = list(script)
        self.prompts: List[str] = []  # the last user message of every request

    def __call__(self, request: httpx2.Request) -> httpx2.Response:
        sent = json.loads(request.content)
        self.prompts.append(
            next(m["content"] for m in reversed(sent["messages"]) if m["role"] == "user")
        )
        answer = self.script.pop(0)
        body = "".join(
            "data: " + json.dumps(c) + "\n\n" for c in _stream_of(answer, len(self.prompts))
        )
        return httpx2.Response(
            200,
            headers={"content-type": "text/event-stream"},
            content=(body + "data: [DONE]\n\n").encode(),
        )


# -- the agent loop --------------------------------------------------------------------

Step = Tuple[str, Verdict]


def run_tool(name: str, arguments: str) -> Tuple[bool, str]:
    """The pretend cluster never finishes its rollout."""
    return False, "timed out waiting for rollout"


def agent_turn(
    client: openai.OpenAI,
    sink: Sink,
    history: List[ChatCompletionMessageParam],
    user_message: str,
    steps: List[Step],
) -> Verdict:
    """One user turn: model calls and tool runs until an answer or a stop."""
    prompt = user_message
    warning = sink.decide().warning
    if warning is not None and warning.kind == "procedural_warning":
        prompt = sink.inject_corrections(user_message)
    history.append({"role": "user", "content": prompt})
    first_call = True
    while True:
        stream = client.chat.completions.create(
            model=MODEL,
            messages=history,
            tools=TOOLS,
            stream=True,
            logprobs=True,
            stream_options={"include_usage": True},
        )
        text: List[str] = []
        calls: Dict[int, Dict[str, str]] = {}
        # The turn starts with the user's own words, not the injected prompt,
        # and only on the turn's first model call.
        for chunk in regulate(sink, stream, user_message=user_message if first_call else None):
            for choice in chunk.choices:
                if choice.delta.content:
                    text.append(choice.delta.content)
                for fragment in choice.delta.tool_calls or ():
                    call = calls.setdefault(fragment.index, {"id": "", "name": "", "args": ""})
                    call["id"] = fragment.id or call["id"]
                    if fragment.function is not None:
                        call["name"] = fragment.function.name or call["name"]
                        call["args"] += fragment.function.arguments or ""
        first_call = False
        verdict = sink.decide()
        steps.append(("model call" + (" → tool call" if calls else " → answer"), verdict))
        if verdict.stop is not None:
            return verdict
        if not calls:
            history.append({"role": "assistant", "content": "".join(text)})
            return verdict
        history.append(
            {
                "role": "assistant",
                "tool_calls": [
                    {
                        "id": c["id"],
                        "type": "function",
                        "function": {"name": c["name"], "arguments": c["args"]},
                    }
                    for c in calls.values()
                ],
            }
        )
        for call in calls.values():
            ok, output = run_tool(call["name"], call["args"])
            sink.tool_result(call["name"], ok, 250, None if ok else output, call_id=call["id"])
            history.append({"role": "tool", "tool_call_id": call["id"], "content": output})
        verdict = sink.decide()
        steps.append(("tool result", verdict))
        if verdict.stop is not None:
            return verdict


def show(label: str, verdict: Verdict) -> None:
    if verdict.stop is not None:
        line = f"STOP {verdict.stop.kind} {dict(verdict.stop.details)}"
    elif verdict.warning is not None:
        line = f"warning {verdict.warning.kind}"
    else:
        line = "continue"
    print(f"    {label:28s} {line}")


def main(model: Optional[ScriptedModel] = None) -> List[Step]:
    model = model or ScriptedModel(SCRIPT)
    client = openai.OpenAI(
        api_key="demo",
        base_url="http://model.invalid/v1",
        max_retries=0,
        http_client=httpx2.Client(transport=httpx2.MockTransport(model)),
    )
    regulator = Regulator.for_user(USER).with_cost_cap(COST_CAP)
    sink = RegulatorSink(regulator)
    history: List[ChatCompletionMessageParam] = []
    steps: List[Step] = []

    def turn(title: str, grade: Optional[float] = None) -> None:
        print(f"{title}\n    user: {TASK!r}")
        start = len(steps)
        verdict = agent_turn(client, sink, history, TASK, steps)
        for label, v in steps[start:]:
            show(label, v)
        if verdict.stop is not None:
            print(f"    the loop stops: {verdict.stop.suggestion}")
        if grade is not None:
            sink.quality_feedback(grade)
            steps.append((f"graded {grade}", sink.decide()))
            show(f"graded {grade}", steps[-1][1])

    turn("Turn 1: the agent keeps calling one tool")
    turn("Turn 2: a good answer, past the cost cap", grade=0.9)
    for text in (
        "Use the blue-green deploy script",
        "Never skip the smoke tests",
        "Tag the release before rolling out",
    ):
        sink.user_correction(text, True)
    steps.append(("three corrections", sink.decide()))
    show("three corrections", steps[-1][1])
    turn("Turn 3: corrections injected; the answer drifts", grade=0.3)
    print(f"    prompt sent: {model.prompts[-1].splitlines()[0]!r} ...")
    turn("Turn 4: a poor answer, past the cost cap", grade=0.2)
    print(
        f"\nspent {regulator.total_tokens_out()} output tokens of a {COST_CAP} cap; {regulator!r}"
    )
    return steps


if __name__ == "__main__":
    main()
