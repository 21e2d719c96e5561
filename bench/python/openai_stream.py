"""Cost of `kestkit.openai.regulate` per streamed token.

Two measurements, each timed in one run (several repeats, minimum taken):

1. End to end: the real openai client parsing a streamed chat completion
   (served from memory through httpx2.MockTransport, one logprob entry per
   chunk as the API sends them), iterated raw (reading the text), with the
   feeding written by hand, and through `regulate`, each pair timed in
   turns. The ratios are what a user sees; the target is 1.10 or less. The
   client's own parsing (over 100 µs a chunk) dominates, so on a busy
   machine these ratios wander by a few per cent either way.
2. kestkit alone, on chunks parsed beforehand: a loop that only reads each
   chunk's text (the floor), the same loop with the feeding written by hand
   (bound `on_event` and `LLMEvent.token` per logprob entry, the text kept),
   and `regulate` on its token fast path and with a sink that wants tokens.
   The figures are nanoseconds per token; the difference to the hand-written
   glue is what kestkit adds.

Usage: python bench/python/openai_stream.py [tokens]   (default 1000)
"""

from __future__ import annotations

import json
import sys
import timeit
from typing import Any, Callable, Dict, List, Tuple

try:
    import httpx2
    import openai
    from openai.types.chat import ChatCompletionChunk
except ImportError:
    print("openai_stream: skipped, the openai client is not installed")
    sys.exit(0)

import kest
from kestkit import CERTAIN_LOGPROB, RegulatorSink, SinkWrapper
from kestkit.openai import regulate

TOKENS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000
REPEATS = 25


def wire_chunks(n: int, per_chunk: int) -> List[Dict[str, Any]]:
    chunks = []
    for i in range(n // per_chunk):
        entries = [
            {"token": f" w{i}", "logprob": -0.25, "bytes": None, "top_logprobs": []}
            for _ in range(per_chunk)
        ]
        chunks.append(
            {
                "id": "c",
                "object": "chat.completion.chunk",
                "created": 0,
                "model": "m",
                "choices": [
                    {
                        "index": 0,
                        "delta": {"content": f" w{i}" * per_chunk},
                        "finish_reason": None,
                        "logprobs": {"content": entries},
                    }
                ],
            }
        )
    chunks.append(
        {
            "id": "c",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": "m",
            "choices": [],
            "usage": {"prompt_tokens": 10, "completion_tokens": n, "total_tokens": n + 10},
        }
    )
    return chunks


def read_text(stream: Any) -> None:
    text = []
    for chunk in stream:
        for choice in chunk.choices:
            if choice.delta.content:
                text.append(choice.delta.content)


def by_hand(chunks: Any) -> None:
    reg = kest.Regulator.for_user("bench")
    on_event, token = reg.on_event, kest.LLMEvent.token
    reg.on_event(kest.LLMEvent.turn_start("go"))
    text, i = [], 0
    for chunk in chunks:
        for choice in chunk.choices:
            if choice.delta.content:
                text.append(choice.delta.content)
            if choice.logprobs is not None and choice.logprobs.content:
                for entry in choice.logprobs.content:
                    lp = entry.logprob
                    on_event(token(entry.token, CERTAIN_LOGPROB if lp == 0.0 else lp, i))
                    i += 1
        if chunk.usage is not None:
            usage = chunk.usage
    reg.on_event(kest.LLMEvent.turn_complete("".join(text)))
    reg.on_event(kest.LLMEvent.cost(usage.prompt_tokens, usage.completion_tokens, 0, "openai"))


class WantsTokens(SinkWrapper):
    wants_tokens = True  # type: ignore[assignment]


def best(fn: Callable[[], None], per: int) -> float:
    return min(timeit.repeat(fn, number=1, repeat=REPEATS)) / per * 1e9


def best_pair(a: Callable[[], None], b: Callable[[], None], per: int) -> Tuple[float, float]:
    """Both timed in turns, so that a drift of the machine's speed hits both alike."""
    ta, tb = [], []
    for _ in range(REPEATS):
        ta.append(timeit.timeit(a, number=1))
        tb.append(timeit.timeit(b, number=1))
    return min(ta) / per * 1e9, min(tb) / per * 1e9


def end_to_end(per_chunk: int) -> None:
    body = "".join("data: " + json.dumps(c) + "\n\n" for c in wire_chunks(TOKENS, per_chunk))
    body_bytes = (body + "data: [DONE]\n\n").encode()

    def handler(request: httpx2.Request) -> httpx2.Response:
        return httpx2.Response(
            200, headers={"content-type": "text/event-stream"}, content=body_bytes
        )

    client = openai.OpenAI(
        api_key="k",
        base_url="http://bench.invalid/v1",
        max_retries=0,
        http_client=httpx2.Client(transport=httpx2.MockTransport(handler)),
    )

    def stream() -> Any:
        return client.chat.completions.create(model="m", messages=[], stream=True)

    reg = kest.Regulator.for_user("bench")
    raw, ours = best_pair(
        lambda: read_text(stream()),
        lambda: read_text(regulate(reg, stream(), user_message="go")),
        TOKENS,
    )
    hand, ours2 = best_pair(
        lambda: by_hand(stream()),
        lambda: read_text(regulate(reg, stream(), user_message="go")),
        TOKENS,
    )
    print(
        f"  real client, {per_chunk} token(s)/chunk: raw {raw:7.0f}   regulate {ours:7.0f} "
        f"ns/token, ratio {ours / raw:.3f};   by hand {hand:7.0f}   regulate {ours2:7.0f} "
        f"ns/token, ratio {ours2 / hand:.3f}"
    )


def kestkit_alone(per_chunk: int) -> None:
    chunks = [ChatCompletionChunk.model_validate(c) for c in wire_chunks(TOKENS, per_chunk)]
    floor = best(lambda: read_text(chunks), TOKENS)
    hand = best(lambda: by_hand(chunks), TOKENS)
    reg = kest.Regulator.for_user("bench")
    fast = best(lambda: read_text(regulate(reg, chunks, user_message="go")), TOKENS)
    slow = best(
        lambda: read_text(regulate(WantsTokens(RegulatorSink(reg)), chunks, user_message="go")),
        TOKENS,
    )
    print(
        f"  parsed chunks, {per_chunk} token(s)/chunk: read only {floor:6.0f}   "
        f"by hand {hand:6.0f}   regulate {fast:6.0f} (+{fast - hand:.0f} over by hand)   "
        f"wants_tokens {slow:6.0f} ns/token"
    )


def main() -> None:
    print(
        f"Python {sys.version.split()[0]}, openai {openai.__version__}, {TOKENS} tokens, "
        f"best of {REPEATS}"
    )
    for per_chunk in (1, 4):
        end_to_end(per_chunk)
    for per_chunk in (1, 4):
        kestkit_alone(per_chunk)


if __name__ == "__main__":
    main()
