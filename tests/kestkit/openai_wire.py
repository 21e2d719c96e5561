"""What the OpenAI API sends, built as JSON, served through httpx2.MockTransport.

The real `openai` client parses every body here exactly as it would a live
response; nothing leaves the process.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import httpx2
import openai

MODEL = "gpt-4o-mini-2024-07-18"

Body = Union[List[Dict[str, Any]], Dict[str, Any]]  # a stream's items, or one JSON object


def lp(token: str, logprob: float) -> Dict[str, Any]:
    return {"token": token, "logprob": logprob, "bytes": list(token.encode()), "top_logprobs": []}


def chunk(
    content: Optional[str] = None,
    *,
    logprobs: Optional[Sequence[Tuple[str, float]]] = None,
    tool_calls: Optional[List[Dict[str, Any]]] = None,
    finish: Optional[str] = None,
    role: Optional[str] = None,
    choice_index: int = 0,
) -> Dict[str, Any]:
    delta: Dict[str, Any] = {}
    if role is not None:
        delta["role"] = role
    if content is not None:
        delta["content"] = content
    if tool_calls is not None:
        delta["tool_calls"] = tool_calls
    choice = {
        "index": choice_index,
        "delta": delta,
        "finish_reason": finish,
        "logprobs": None
        if logprobs is None
        else {"content": [lp(t, v) for t, v in logprobs], "refusal": None},
    }
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": MODEL,
        "choices": [choice],
        "usage": None,
    }


def tool_fragment(
    index: int, *, call_id: Optional[str] = None, name: Optional[str] = None, args: str = ""
) -> Dict[str, Any]:
    fragment: Dict[str, Any] = {"index": index, "function": {"arguments": args}}
    if call_id is not None:
        fragment["id"] = call_id
        fragment["type"] = "function"
        fragment["function"]["name"] = name
    return fragment


def usage(prompt: int, completion: int, *, cached: int = 0, reasoning: int = 0) -> Dict[str, Any]:
    return {
        "prompt_tokens": prompt,
        "completion_tokens": completion,
        "total_tokens": prompt + completion,
        "prompt_tokens_details": {"cached_tokens": cached, "audio_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": reasoning, "audio_tokens": 0},
    }


def usage_chunk(prompt: int, completion: int, **details: int) -> Dict[str, Any]:
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": MODEL,
        "choices": [],
        "usage": usage(prompt, completion, **details),
    }


def completion(
    content: Optional[str],
    *,
    logprobs: Optional[Sequence[Tuple[str, float]]] = None,
    tool_calls: Sequence[Tuple[str, str, str]] = (),
    usage_: Optional[Dict[str, Any]] = None,
) -> Dict[str, Any]:
    """A non-streamed ChatCompletion; tool_calls as (call_id, name, arguments)."""
    message: Dict[str, Any] = {"role": "assistant", "content": content, "refusal": None}
    if tool_calls:
        message["tool_calls"] = [
            {"id": cid, "type": "function", "function": {"name": name, "arguments": args}}
            for cid, name, args in tool_calls
        ]
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1700000000,
        "model": MODEL,
        "choices": [
            {
                "index": 0,
                "message": message,
                "finish_reason": "tool_calls" if tool_calls else "stop",
                "logprobs": None
                if logprobs is None
                else {"content": [lp(t, v) for t, v in logprobs], "refusal": None},
            }
        ],
        "usage": usage_,
    }


# -- the Responses API ---------------------------------------------------------


def response_object(
    output: List[Dict[str, Any]],
    *,
    usage_: Optional[Dict[str, Any]] = None,
    status: str = "completed",
) -> Dict[str, Any]:
    return {
        "id": "resp_1",
        "object": "response",
        "created_at": 1700000000,
        "model": MODEL,
        "status": status,
        "output": output,
        "parallel_tool_calls": True,
        "tool_choice": "auto",
        "tools": [],
        "usage": usage_,
    }


def response_usage(inp: int, out: int, *, cached: int = 0, reasoning: int = 0) -> Dict[str, Any]:
    return {
        "input_tokens": inp,
        "input_tokens_details": {"cached_tokens": cached, "cache_write_tokens": 0},
        "output_tokens": out,
        "output_tokens_details": {"reasoning_tokens": reasoning},
        "total_tokens": inp + out,
    }


def message_item(text: str, logprobs: Sequence[Tuple[str, float]] = ()) -> Dict[str, Any]:
    return {
        "id": "msg_1",
        "type": "message",
        "role": "assistant",
        "status": "completed",
        "content": [
            {
                "type": "output_text",
                "text": text,
                "annotations": [],
                "logprobs": [lp(t, v) for t, v in logprobs],
            }
        ],
    }


def function_item(item_id: str, call_id: str, name: str, arguments: str) -> Dict[str, Any]:
    return {
        "id": item_id,
        "type": "function_call",
        "call_id": call_id,
        "name": name,
        "arguments": arguments,
        "status": "completed",
    }


def response_events(
    text_pieces: Sequence[Sequence[Tuple[str, float]]],
    calls: Sequence[Tuple[str, str, str, Sequence[str]]] = (),
    *,
    usage_: Optional[Dict[str, Any]] = None,
) -> List[Dict[str, Any]]:
    """A streamed Response: text deltas (each a list of (token, logprob)), then
    function calls as (item_id, call_id, name, argument fragments)."""
    seq = iter(range(10_000))
    events: List[Dict[str, Any]] = [
        {
            "type": "response.created",
            "sequence_number": next(seq),
            "response": response_object([], status="in_progress"),
        },
    ]
    output: List[Dict[str, Any]] = []
    if text_pieces:
        events.append(
            {
                "type": "response.output_item.added",
                "sequence_number": next(seq),
                "output_index": 0,
                "item": {**message_item(""), "status": "in_progress", "content": []},
            }
        )
        events.append(
            {
                "type": "response.content_part.added",
                "sequence_number": next(seq),
                "item_id": "msg_1",
                "output_index": 0,
                "content_index": 0,
                "part": {"type": "output_text", "text": "", "annotations": [], "logprobs": []},
            }
        )
        for piece in text_pieces:
            events.append(
                {
                    "type": "response.output_text.delta",
                    "sequence_number": next(seq),
                    "item_id": "msg_1",
                    "output_index": 0,
                    "content_index": 0,
                    "delta": "".join(t for t, _ in piece),
                    "logprobs": [lp(t, v) for t, v in piece],
                }
            )
        all_lps = [x for piece in text_pieces for x in piece]
        item = message_item("".join(t for t, _ in all_lps), all_lps)
        events.append(
            {
                "type": "response.output_text.done",
                "sequence_number": next(seq),
                "item_id": "msg_1",
                "output_index": 0,
                "content_index": 0,
                "text": item["content"][0]["text"],
                "logprobs": item["content"][0]["logprobs"],
            }
        )
        events.append(
            {
                "type": "response.content_part.done",
                "sequence_number": next(seq),
                "item_id": "msg_1",
                "output_index": 0,
                "content_index": 0,
                "part": item["content"][0],
            }
        )
        events.append(
            {
                "type": "response.output_item.done",
                "sequence_number": next(seq),
                "output_index": 0,
                "item": item,
            }
        )
        output.append(item)
    for n, (item_id, call_id, name, fragments) in enumerate(calls, start=len(output)):
        events.append(
            {
                "type": "response.output_item.added",
                "sequence_number": next(seq),
                "output_index": n,
                "item": {**function_item(item_id, call_id, name, ""), "status": "in_progress"},
            }
        )
        for fragment in fragments:
            events.append(
                {
                    "type": "response.function_call_arguments.delta",
                    "sequence_number": next(seq),
                    "item_id": item_id,
                    "output_index": n,
                    "delta": fragment,
                }
            )
        args = "".join(fragments)
        events.append(
            {
                "type": "response.function_call_arguments.done",
                "sequence_number": next(seq),
                "item_id": item_id,
                "output_index": n,
                "arguments": args,
            }
        )
        item = function_item(item_id, call_id, name, args)
        events.append(
            {
                "type": "response.output_item.done",
                "sequence_number": next(seq),
                "output_index": n,
                "item": item,
            }
        )
        output.append(item)
    events.append(
        {
            "type": "response.completed",
            "sequence_number": next(seq),
            "response": response_object(output, usage_=usage_),
        }
    )
    return events


# -- the transport ---------------------------------------------------------------


class Literal(str):
    """A value written into the body as it is: JSON that `json.dumps` never writes (1e400)."""


def dumps(value: Any) -> str:
    """JSON text of `value`, with each `Literal` in it written bare."""
    literals: List[str] = []

    def mark(v: Any) -> Any:
        if isinstance(v, Literal):
            literals.append(str(v))
            return f"@literal{len(literals) - 1}@"
        if isinstance(v, dict):
            return {k: mark(x) for k, x in v.items()}
        if isinstance(v, list):
            return [mark(x) for x in v]
        return v

    text = json.dumps(mark(value))
    for n, literal in enumerate(literals):
        text = text.replace(f'"@literal{n}@"', literal)
    return text


def sse(items: Iterable[Dict[str, Any]], *, named: bool = False) -> bytes:
    out = []
    for item in items:
        if named:
            out.append(f"event: {item['type']}\n")
        out.append("data: " + dumps(item) + "\n\n")
    if not named:
        out.append("data: [DONE]\n\n")
    return "".join(out).encode()


class Server:
    """Answers each request with the next scripted body; keeps the requests."""

    def __init__(self, bodies: Iterable[Body]) -> None:
        self.bodies = list(bodies)
        self.requests: List[Dict[str, Any]] = []

    def __call__(self, request: httpx2.Request) -> httpx2.Response:
        sent = json.loads(request.content)
        self.requests.append(sent)
        body = self.bodies.pop(0)
        if sent.get("stream"):
            assert isinstance(body, list), "a streamed call needs a list of items"
            named = request.url.path.endswith("/responses")
            return httpx2.Response(
                200, headers={"content-type": "text/event-stream"}, content=sse(body, named=named)
            )
        return httpx2.Response(
            200, headers={"content-type": "application/json"}, content=dumps(body).encode()
        )

    async def handle_async(self, request: httpx2.Request) -> httpx2.Response:
        return self(request)


def client(server: Server) -> openai.OpenAI:
    return openai.OpenAI(
        api_key="test-key",
        base_url="http://api.test/v1",
        max_retries=0,
        http_client=httpx2.Client(transport=httpx2.MockTransport(server)),
    )


def async_client(server: Server) -> openai.AsyncOpenAI:
    return openai.AsyncOpenAI(
        api_key="test-key",
        base_url="http://api.test/v1",
        max_retries=0,
        http_client=httpx2.AsyncClient(transport=httpx2.MockTransport(server.handle_async)),
    )
