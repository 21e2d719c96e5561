"""A scripted chat model over httpx2.MockTransport, a user-shaped agent loop
run through the real openai client, and a sink that records what it gets."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

from kestkit import SinkWrapper

MODEL = "gpt-4o-mini"
USAGE = {"prompt_tokens": 40, "completion_tokens": 12, "total_tokens": 52}
TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "search",
            "description": "Search the docs",
            "parameters": {"type": "object", "properties": {"q": {"type": "string"}}},
        },
    },
    {
        "type": "function",
        "function": {
            "name": "fetch",
            "description": "Fetch a page",
            "parameters": {"type": "object", "properties": {"url": {"type": "string"}}},
        },
    },
]


def tool_reply(*calls: Tuple[str, Dict[str, Any]]) -> Dict[str, Any]:
    """A model reply asking for tools: (name, arguments) pairs."""
    return {"tool_calls": list(calls)}


def text_reply(text: str) -> Dict[str, Any]:
    return {"text": text}


class ScriptedModel:
    """Answers each chat request with the next reply of its script."""

    def __init__(self, script: Sequence[Dict[str, Any]]) -> None:
        self.script = list(script)
        self.requests: List[Dict[str, Any]] = []
        self._ids = 0

    def __call__(self, request: Any) -> Any:
        import httpx2

        self.requests.append(json.loads(request.content))
        reply = self.script.pop(0)
        if "tool_calls" in reply:
            calls = []
            for name, args in reply["tool_calls"]:
                self._ids += 1
                calls.append(
                    {
                        "id": f"call_{self._ids}",
                        "type": "function",
                        "function": {"name": name, "arguments": json.dumps(args)},
                    }
                )
            message = {"role": "assistant", "content": None, "tool_calls": calls}
            finish = "tool_calls"
        else:
            message = {"role": "assistant", "content": reply["text"]}
            finish = "stop"
        return httpx2.Response(
            200,
            json={
                "id": f"chatcmpl-{len(self.requests)}",
                "object": "chat.completion",
                "created": 1,
                "model": MODEL,
                "usage": USAGE,
                "choices": [
                    {"index": 0, "message": message, "finish_reason": finish, "logprobs": None}
                ],
            },
        )


def client_for(model: ScriptedModel) -> Any:
    import httpx2
    import openai

    return openai.OpenAI(
        api_key="test-key",
        base_url="http://model.test/v1",
        max_retries=0,
        http_client=httpx2.Client(transport=httpx2.MockTransport(model)),
    )


def run_tool(name: str, args: Dict[str, Any]) -> str:
    if name == "fetch" and "missing" in args.get("url", ""):
        raise LookupError(f"no page at {args['url']}")
    return f"{name} result for {json.dumps(args, sort_keys=True)}"


def agent_turn(
    client: Any, telemetry: Any, sink: Any, history: List[Dict[str, Any]], user_message: str
) -> List[str]:
    """One agent turn as a user writes it: call the model, run the tools it
    asks for (each in an execute_tool span), stop when kest says so.
    Returns the decision after each model call ("continue", or a stop's kind)."""
    history.append({"role": "user", "content": user_message})
    decisions = []
    while True:
        response = client.chat.completions.create(model=MODEL, messages=history, tools=TOOLS)
        verdict = sink.decide()
        decisions.append(verdict.stop.kind if verdict.stop else verdict.decision.kind)
        if verdict.stop is not None:
            return decisions
        message = response.choices[0].message
        history.append(message.model_dump(exclude_none=True))
        if not message.tool_calls:
            return decisions
        for tc in message.tool_calls:
            args = json.loads(tc.function.arguments)
            try:
                with telemetry.tool(tc.function.name, tool_call_id=tc.id) as invocation:
                    invocation.arguments = args
                    content = run_tool(tc.function.name, args)
                    invocation.tool_result = content
            except LookupError as exc:
                content = f"error: {exc}"
            history.append({"role": "tool", "tool_call_id": tc.id, "content": content})


def by_hand(
    sink: Any, user_message: str, script: Sequence[Dict[str, Any]], first_call_id: int = 0
) -> List[str]:
    """The same turn fed by hand, in the order the calls happen."""
    sink.turn_start(user_message)
    decisions = []
    ids = first_call_id
    for reply in script:
        calls = []
        for name, args in reply.get("tool_calls", ()):
            ids += 1
            calls.append((f"call_{ids}", name, args))
            sink.tool_call(
                name, json.dumps(args, sort_keys=True, separators=(",", ":")), call_id=f"call_{ids}"
            )
        if "text" in reply:
            sink.turn_complete(reply["text"])
        sink.cost(USAGE["prompt_tokens"], USAGE["completion_tokens"], 0, "openai", model=MODEL)
        verdict = sink.decide()
        decisions.append(verdict.stop.kind if verdict.stop else verdict.decision.kind)
        if verdict.stop is not None or not calls:
            return decisions
        for call_id, name, args in calls:
            failed = name == "fetch" and "missing" in args.get("url", "")
            sink.tool_result(
                name, not failed, 0, "LookupError" if failed else None, call_id=call_id
            )
    return decisions


class Recorder(SinkWrapper):
    """Passes everything on and keeps (event, arguments) in order."""

    def __init__(self, inner: Any) -> None:
        super().__init__(inner)
        self.events: List[Tuple[str, Dict[str, Any]]] = []

    def turn_start(self, user_message: str) -> None:
        self.events.append(("turn_start", {"user_message": user_message}))
        super().turn_start(user_message)

    def turn_complete(self, full_response: str) -> None:
        self.events.append(("turn_complete", {"full_response": full_response}))
        super().turn_complete(full_response)

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        **kw: Any,
    ) -> None:
        self.events.append(
            ("cost", {"tokens_in": tokens_in, "tokens_out": tokens_out, "provider": provider, **kw})
        )
        super().cost(tokens_in, tokens_out, wallclock_ms, provider, **kw)

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        self.events.append(
            ("tool_call", {"tool_name": tool_name, "args_json": args_json, "call_id": call_id})
        )
        super().tool_call(tool_name, args_json, call_id=call_id)

    def tool_result(
        self,
        tool_name: str,
        success: bool,
        duration_ms: int,
        error_summary: Optional[str] = None,
        *,
        call_id: Optional[str] = None,
    ) -> None:
        self.events.append(
            (
                "tool_result",
                {
                    "tool_name": tool_name,
                    "success": success,
                    "error_summary": error_summary,
                    "call_id": call_id,
                },
            )
        )
        super().tool_result(tool_name, success, duration_ms, error_summary, call_id=call_id)

    def usage_missing(self) -> None:
        self.events.append(("usage_missing", {}))
        super().usage_missing()
