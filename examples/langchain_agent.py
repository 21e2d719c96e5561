"""A LangChain v1 agent regulated by kest: a fake chat model, no network.

The agent keeps calling its search tool with the same query. LangChain runs
the tool on worker threads; the callback handler feeds kest through the
sink, which queues those calls and applies them on the regulator's thread.
The middleware applies them before each model call and, once kest sees the
loop, ends the run with the stop's suggestion.

The same events are then fed by hand to a fresh regulator, deciding where
the agent decided, and both columns are printed side by side.

Run with `python examples/langchain_agent.py` (needs `kest-regulator[langchain]`).
"""

from __future__ import annotations

import threading
from typing import Any, List, Optional, Tuple, Union

from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.tools import tool

from kest import Regulator
from kestkit import Event, RegulatorSink, SinkWrapper, Verdict
from kestkit.langchain import KestCallbackHandler, KestMiddleware

Entry = Union[Event, Tuple[str, str]]


class ToolCallingFake(GenericFakeChatModel):
    """The fake chat model, able to stand in an agent that has tools."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ToolCallingFake":
        return self


class Log(SinkWrapper):
    """Writes down each tool event and each decision taken on this thread."""

    def __init__(self, inner: Union[RegulatorSink, Regulator]) -> None:
        super().__init__(inner)
        self.entries: List[Entry] = []
        self._owner = threading.get_ident()

    def turn_start(self, user_message: str) -> None:
        self.entries.append(Event("turn_start", {"user_message": user_message}))
        super().turn_start(user_message)

    def turn_complete(self, full_response: str) -> None:
        self.entries.append(Event("turn_complete", {"full_response": full_response}))
        super().turn_complete(full_response)

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        self.entries.append(
            Event(
                "cost",
                {
                    "tokens_in": tokens_in,
                    "tokens_out": tokens_out,
                    "wallclock_ms": wallclock_ms,
                    "provider": provider,
                },
            )
        )
        super().cost(tokens_in, tokens_out, wallclock_ms, provider, **kwargs)

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        self.entries.append(
            Event("tool_call", {"tool_name": tool_name, "args_json": args_json, "call_id": call_id})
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
        output: Optional[object] = None,
        output_digest: Optional[str] = None,
    ) -> None:
        self.entries.append(
            Event(
                "tool_result",
                {
                    "tool_name": tool_name,
                    "success": success,
                    "duration_ms": duration_ms,
                    "call_id": call_id,
                },
            )
        )
        super().tool_result(
            tool_name,
            success,
            duration_ms,
            error_summary,
            call_id=call_id,
            output=output,
            output_digest=output_digest,
        )

    def decide(self) -> Verdict:
        verdict = super().decide()
        if threading.get_ident() == self._owner:
            self.entries.append(
                ("decide", verdict.stop.kind if verdict.stop else verdict.decision.kind)
            )
        return verdict


@tool
def search(query: str) -> str:
    """Search the runbooks."""
    return "no results"


def describe(event: Event) -> str:
    args = event.args
    if event.name == "turn_start":
        return f"turn_start {args['user_message']!r}"
    if event.name == "turn_complete":
        return f"turn_complete {args['full_response']!r}"
    if event.name == "cost":
        return f"cost in={args['tokens_in']} out={args['tokens_out']}"
    if event.name == "tool_call":
        return f"tool_call {args['tool_name']} {args['args_json']} [{args['call_id']}]"
    return f"tool_result {args['tool_name']} ok={args['success']} [{args['call_id']}]"


def main() -> None:
    loop = [
        AIMessage(
            content="",
            tool_calls=[{"name": "search", "args": {"query": "billing deploy"}, "id": f"c{i}"}],
            usage_metadata={"input_tokens": 40, "output_tokens": 7, "total_tokens": 47},
        )
        for i in range(8)
    ]
    model = ToolCallingFake(messages=iter(loop))
    log = Log(Regulator.for_user("alice"))
    handler = KestCallbackHandler(log)
    agent = create_agent(model, tools=[search], middleware=[KestMiddleware(handler)])

    result = agent.invoke(
        {"messages": [HumanMessage("Deploy the billing server")]}, {"callbacks": [handler]}
    )

    by_hand = RegulatorSink(Regulator.for_user("alice"))
    print(f"{'event kest received':<52} {'agent decided':<26} by hand")
    for entry in log.entries:
        if isinstance(entry, Event):
            entry.feed(by_hand)
            print(f"{describe(entry):<52}")
        else:
            hand = by_hand.decide()
            print(f"{'':<52} {entry[1]:<26} {hand.stop.kind if hand.stop else hand.decision.kind}")
    print()
    print("the run ended with:", result["messages"][-1].content)


if __name__ == "__main__":
    main()
