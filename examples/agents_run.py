"""An OpenAI Agents SDK run regulated by kest: a fake Model, no network.

The agent keeps calling its search tool with the same query. `KestRunHooks`
feeds kest what the run does; its per-tool guardrail feeds each tool call
before the tool runs and asks for the verdict, so the call that completes
the loop is stopped instead of made: the SDK raises
`ToolInputGuardrailTripwireTriggered` carrying kest's stop.

The same events are then fed by hand to a fresh regulator, deciding where
the run decided, and both columns are printed side by side.

Run with `python examples/agents_run.py` (needs `kest-regulator[agents]`).
"""

from __future__ import annotations

import asyncio
from typing import Any, List, Optional, Tuple, Union

from agents import Agent, ModelResponse, Runner, Usage, function_tool, set_tracing_disabled
from agents.exceptions import ToolInputGuardrailTripwireTriggered
from agents.models.interface import Model
from openai.types.responses import ResponseFunctionToolCall

from kest import Regulator
from kestkit import Event, RegulatorSink, SinkWrapper, Verdict
from kestkit.agents import KestRunHooks

Entry = Union[Event, Tuple[str, str]]


class LoopingModel(Model):
    """A model that always asks for the same search."""

    def __init__(self) -> None:
        self.calls = 0

    async def get_response(self, *args: Any, **kwargs: Any) -> ModelResponse:
        self.calls += 1
        call = ResponseFunctionToolCall(
            id=f"f{self.calls}",
            call_id=f"c{self.calls}",
            type="function_call",
            name="search",
            arguments='{"query": "billing deploy"}',
            status="completed",
        )
        usage = Usage(requests=1, input_tokens=40, output_tokens=7, total_tokens=47)
        return ModelResponse(output=[call], usage=usage, response_id=None)

    def stream_response(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError


class Log(SinkWrapper):
    """Writes down each event and each decision."""

    def __init__(self, inner: Regulator) -> None:
        super().__init__(inner)
        self.entries: List[Entry] = []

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
        self.entries.append(
            ("decide", verdict.stop.kind if verdict.stop else verdict.decision.kind)
        )
        return verdict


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


@function_tool
def search(query: str) -> str:
    """Search the runbooks."""
    return "no results"


async def main() -> None:
    set_tracing_disabled(True)
    log = Log(Regulator.for_user("alice"))
    hooks = KestRunHooks(log)
    agent = Agent(
        name="deployer",
        instructions="You deploy services.",
        model=LoopingModel(),
        tools=hooks.guard_tools([search]),
    )
    try:
        await Runner.run(agent, "Deploy the billing server", hooks=hooks, max_turns=20)
        ending = "the run finished"
    except ToolInputGuardrailTripwireTriggered as stopped:
        ending = f"the run was stopped: {stopped.output.output_info.suggestion}"

    by_hand = RegulatorSink(Regulator.for_user("alice"))
    print(f"{'event kest received':<52} {'run decided':<26} by hand")
    for entry in log.entries:
        if isinstance(entry, Event):
            entry.feed(by_hand)
            print(f"{describe(entry):<52}")
        else:
            hand = by_hand.decide()
            print(f"{'':<52} {entry[1]:<26} {hand.stop.kind if hand.stop else hand.decision.kind}")
    print()
    print(ending)


if __name__ == "__main__":
    asyncio.run(main())
