"""Cost of `kestkit.langchain.KestCallbackHandler` per streamed token.

Two measurements, each timed in one run (several repeats, minimum taken):

1. End to end: a LangChain fake chat model streaming chunks that carry one
   logprob entry each, as OpenAI-style integrations send them, with no
   callbacks, with a handler that does nothing (what LangChain's callback
   dispatch costs by itself), and with the kest handler. The ratios are
   what a user sees.
2. The handler alone, on chunks built beforehand: `on_llm_new_token` on its
   token fast path and with a sink that wants tokens, against the feeding
   written by hand (bound `on_event` and `LLMEvent.token` per entry) plus
   the cost of calling a callback method that does nothing (which LangChain
   pays for any handler). The figures are nanoseconds per token.

Usage: python bench/python/langchain_tokens.py [tokens]   (default 1000)
"""

from __future__ import annotations

import sys
import timeit
import uuid
from typing import Any, Iterator, List

try:
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
    from langchain_core.messages import AIMessageChunk, HumanMessage
    from langchain_core.outputs import ChatGenerationChunk
except ImportError:
    print("langchain_tokens: skipped, LangChain is not installed")
    sys.exit(0)

import kest
from kestkit import RegulatorSink, SinkWrapper
from kestkit.langchain import KestCallbackHandler

TOKENS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000
REPEATS = 15


def chunks(n: int) -> List[ChatGenerationChunk]:
    return [
        ChatGenerationChunk(
            message=AIMessageChunk(content=f" w{i}"),
            generation_info={"logprobs": {"content": [{"token": f" w{i}", "logprob": -0.25}]}},
        )
        for i in range(n)
    ]


PREBUILT = chunks(TOKENS)


class Streaming(GenericFakeChatModel):
    def _stream(
        self, messages: Any, stop: Any = None, run_manager: Any = None, **kwargs: Any
    ) -> Iterator[ChatGenerationChunk]:
        for chunk in PREBUILT:
            if run_manager:
                run_manager.on_llm_new_token(chunk.text, chunk=chunk)
            yield chunk


class Nothing(BaseCallbackHandler):
    run_inline = True


class Watching(SinkWrapper):
    wants_tokens = True


def stream_with(callbacks: List[Any]) -> None:
    model = Streaming(messages=iter([""]))
    for _ in model.stream([HumanMessage("go")], config={"callbacks": callbacks}):
        pass


def best(fn: Any) -> float:
    return min(timeit.repeat(fn, number=1, repeat=REPEATS))


def end_to_end() -> None:
    raw = best(lambda: stream_with([]))
    nothing = best(lambda: stream_with([Nothing()]))
    kest_handler = best(
        lambda: stream_with([KestCallbackHandler(kest.Regulator.for_user("bench"))])
    )
    print(
        f"end to end, {TOKENS} tokens: raw {raw * 1e3:.2f} ms, "
        f"no-op handler {nothing * 1e3:.2f} ms, kest handler {kest_handler * 1e3:.2f} ms"
    )
    print(
        f"  kest handler / no-op handler: {kest_handler / nothing:.3f}; / raw: {kest_handler / raw:.3f}"
    )


def by_hand() -> None:
    reg = kest.Regulator.for_user("bench")
    on_event, token = reg.on_event, kest.LLMEvent.token
    i = 0
    for chunk in PREBUILT:
        info: Any = chunk.generation_info
        for entry in info["logprobs"]["content"]:
            on_event(token(entry["token"], entry["logprob"], i))
            i += 1


def handler_alone(wants_tokens: bool) -> Any:
    def run() -> None:
        reg = kest.Regulator.for_user("bench")
        sink = Watching(reg) if wants_tokens else RegulatorSink(reg)
        handler = KestCallbackHandler(sink)
        run_id = uuid.uuid4()
        handler.on_chat_model_start({}, [[HumanMessage("go")]], run_id=run_id)
        on_token = handler.on_llm_new_token
        for chunk in PREBUILT:
            on_token(chunk.text, chunk=chunk, run_id=run_id)

    return run


class Floor:
    """A callback method of the same signature that does nothing."""

    def on_llm_new_token(
        self, token: Any, *, chunk: Any = None, run_id: Any, **kwargs: Any
    ) -> None:
        return None


def floor() -> None:
    on_token = Floor().on_llm_new_token
    run_id = uuid.uuid4()
    for chunk in PREBUILT:
        on_token(chunk.text, chunk=chunk, run_id=run_id)


def alone() -> None:
    hand = best(by_hand)
    call = best(floor)
    fast = best(handler_alone(False))
    slow = best(handler_alone(True))
    per = 1e9 / TOKENS
    print(
        f"handler alone, ns per token: by hand {hand * per:.0f}, a callback that does "
        f"nothing {call * per:.0f}, fast path {fast * per:.0f}, sink wants tokens {slow * per:.0f}"
    )
    print(f"  fast path / (by hand + the callback's own call): {fast / (hand + call):.2f}")


if __name__ == "__main__":
    end_to_end()
    alone()
