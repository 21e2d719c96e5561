"""kestkit.agents: kest in the OpenAI Agents SDK.

`KestRunHooks` is a `RunHooks` for `Runner.run(..., hooks=...)`. It feeds the
sink what a run does: a turn start when a new user message appears in the
items sent to the model, the response's text (and its tokens, when the
output carries logprobs) and its cost from the response's usage, and every
tool call and result with its call id and duration. Before each model call
it applies the turn rule and asks for the verdict: on a stop it raises
`kestkit.RunStopped`, which ends the run.

Input guardrails run only at the start of a run, so the stop inside a run
comes from the hooks and from a per-tool guardrail: `hooks.tool_guardrail`
(a `ToolInputGuardrail`; `hooks.guard_tools(tools)` adds it to every function
tool) feeds the tool call and asks for the verdict before the tool runs. On
a stop the SDK raises `ToolInputGuardrailTripwireTriggered`, whose
`output.output_info` is the `kestkit.Stop`, and the tool does not run.

The hooks take a kestkit sink or a bare `kest.Regulator`. One hooks object
serves one conversation, as a regulator does.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

try:
    from agents import Agent, FunctionTool, ModelResponse, RunContextWrapper, RunHooks, Tool
    from agents.tool_context import ToolContext
    from agents.tool_guardrails import (
        ToolGuardrailFunctionOutput,
        ToolInputGuardrail,
        ToolInputGuardrailData,
    )
except ImportError as exc:  # pragma: no cover - exercised only without the SDK
    raise ImportError(
        "kestkit.agents needs the OpenAI Agents SDK: pip install 'kest-regulator[agents]'"
    ) from exc

from kest import LLMEvent, Regulator

from ._faults import contained, warn_once
from ._sink import RunStopped, Sink, Stop, as_sink, provider_logprob
from ._turns import TurnTracker

__all__ = ["KestRunHooks"]

_U32_MAX = 0xFFFFFFFF
_SKIPPED_ROLES = frozenset({"system", "developer"})


def _content_text(content: Any) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for part in content:
            if isinstance(part, dict):
                text = part.get("text")
            else:
                text = getattr(part, "text", None)
            if isinstance(text, str):
                parts.append(text)
        return "".join(parts)
    return ""


def _history(items: Sequence[Any]) -> List[Tuple[str, str]]:
    """Responses-format input items as (role, text), system items left out."""
    history = []
    for item in items:
        if not isinstance(item, dict):
            item = item.model_dump() if hasattr(item, "model_dump") else {}
        role = item.get("role")
        if isinstance(role, str):
            if role not in _SKIPPED_ROLES:
                history.append((role, _content_text(item.get("content"))))
            continue
        kind = item.get("type")
        if kind == "function_call_output":
            output = item.get("output")
            history.append(("tool", output if isinstance(output, str) else ""))
        elif isinstance(kind, str):
            history.append((kind, ""))
    return history


def _count(value: Any) -> Optional[int]:
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return min(max(value, 0), _U32_MAX)


@dataclass
class _Output:
    text: str
    logprobs: List[Tuple[str, Optional[float]]]
    has_tool_calls: bool


def _read_output(response: Any) -> _Output:
    texts: List[str] = []
    logprobs: List[Tuple[str, Optional[float]]] = []
    has_tool_calls = False
    for item in response.output or []:
        kind = getattr(item, "type", None)
        if kind == "message":
            for part in getattr(item, "content", None) or []:
                if getattr(part, "type", None) != "output_text":
                    continue
                text = getattr(part, "text", "")
                texts.append(text if isinstance(text, str) else "")
                for entry in getattr(part, "logprobs", None) or []:
                    token, logprob = getattr(entry, "token", None), getattr(entry, "logprob", None)
                    if not isinstance(token, str):
                        continue
                    if isinstance(logprob, (int, float)) and not isinstance(logprob, bool):
                        logprobs.append((token, float(logprob)))
                    else:
                        logprobs.append((token, None))
        elif isinstance(kind, str) and kind.endswith("_call"):
            has_tool_calls = True
    return _Output("".join(texts), logprobs, has_tool_calls)


@dataclass
class _Usage:
    tokens_in: int
    tokens_out: int
    cached: Optional[int]
    reasoning: Optional[int]


def _read_usage(response: Any) -> Optional[_Usage]:
    usage = getattr(response, "usage", None)
    if usage is None:
        return None
    tokens_in, tokens_out = _count(usage.input_tokens), _count(usage.output_tokens)
    # The SDK fills a usage the provider never sent with zeros and no
    # request: that is a missing usage, not a free call.
    if tokens_in is None or tokens_out is None:
        return None
    if getattr(usage, "requests", 0) == 0 and tokens_in == 0 and tokens_out == 0:
        return None
    details = getattr(usage, "input_tokens_details", None)
    cached = _count(getattr(details, "cached_tokens", None))
    details = getattr(usage, "output_tokens_details", None)
    reasoning = _count(getattr(details, "reasoning_tokens", None))
    return _Usage(tokens_in, tokens_out, cached, reasoning)


def _model_name(agent: Any) -> Optional[str]:
    model = getattr(agent, "model", None)
    if isinstance(model, str):
        return model
    name = getattr(model, "model", None)
    return name if isinstance(name, str) else None


class KestRunHooks(RunHooks[Any]):
    """Run hooks that feed a kestkit sink and stop the run on a stop.

    `stop_runs=False` only feeds: the run then goes on whatever the verdict,
    and the caller reads `sink.decide()` itself.
    """

    def __init__(self, target: Union[Sink, Regulator], *, stop_runs: bool = True) -> None:
        self.sink: Sink = as_sink(target)
        self.stop_runs = stop_runs
        self.stopped: Optional[Stop] = None
        self._turns = TurnTracker()
        self._lock = threading.Lock()
        self._model_started: Optional[float] = None
        # Tool calls by call id: when each started, and which ones the
        # guardrail already fed.
        self._tool_started: Dict[str, float] = {}
        self._fed_by_guardrail: Set[str] = set()
        self.tool_guardrail: ToolInputGuardrail[Any] = ToolInputGuardrail(
            guardrail_function=self._guard, name="kest"
        )

    # -- stopping ----------------------------------------------------------

    def _raise_on_stop(self) -> None:
        if not self.stop_runs:
            return
        stop = self.sink.decide().stop
        if stop is not None:
            self.stopped = stop
            raise RunStopped(stop)

    def guard_tools(self, tools: Iterable[Tool]) -> List[Tool]:
        """The tools, each function tool with `tool_guardrail` added (once)."""
        tools = list(tools)
        for tool in tools:
            if isinstance(tool, FunctionTool):
                guardrails = list(tool.tool_input_guardrails or [])
                if self.tool_guardrail not in guardrails:
                    guardrails.append(self.tool_guardrail)
                tool.tool_input_guardrails = guardrails
        return tools

    def _guard(self, data: ToolInputGuardrailData) -> ToolGuardrailFunctionOutput:
        context = data.context
        call_id, name, arguments = context.tool_call_id, context.tool_name, context.tool_arguments
        with self._lock:
            first = call_id not in self._fed_by_guardrail
            self._fed_by_guardrail.add(call_id)
        if first:
            # Fed here, before the tool runs, so that the call which
            # completes a loop is stopped rather than made.
            self.sink.tool_call(name, arguments, call_id=call_id)
        stop = self.sink.decide().stop
        if stop is None:
            return ToolGuardrailFunctionOutput.allow()
        self.stopped = stop
        with self._lock:
            self._fed_by_guardrail.discard(call_id)
        return ToolGuardrailFunctionOutput.raise_exception(output_info=stop)

    # -- model calls -------------------------------------------------------

    async def on_llm_start(
        self,
        context: RunContextWrapper[Any],
        agent: Agent[Any],
        system_prompt: Optional[str],
        input_items: List[Any],
    ) -> None:
        user_message: Optional[str] = None
        with contained("agents input items"):
            user_message = self._turns.observe(_history(input_items))
        if user_message is not None:
            self.sink.turn_start(user_message)
        self._raise_on_stop()
        self._model_started = time.monotonic()

    async def on_llm_end(
        self, context: RunContextWrapper[Any], agent: Agent[Any], response: ModelResponse
    ) -> None:
        started, self._model_started = self._model_started, None
        wallclock_ms = (
            0 if started is None else min(int((time.monotonic() - started) * 1000), _U32_MAX)
        )
        output: Optional[_Output] = None
        usage: Optional[_Usage] = None
        read = False
        with contained("agents model response"):
            output = _read_output(response)
            usage = _read_usage(response)
            read = True
        if not read or output is None:
            return
        if output.logprobs:
            fast = self.sink.token_fast_path()
            make = LLMEvent.token
            for index, (token, logprob) in enumerate(output.logprobs):
                if fast is not None:
                    fast(make(token, provider_logprob(logprob), index))
                else:
                    self.sink.token(token, provider_logprob(logprob), index)
        self.sink.turn_complete(output.text)
        if usage is None:
            self.sink.usage_missing()
            warn_once(
                "agents usage",
                "a model response carried no usage, so no cost was counted for it",
            )
        else:
            self.sink.cost(
                usage.tokens_in,
                usage.tokens_out,
                wallclock_ms,
                None,
                model=_model_name(agent),
                cached_input_tokens=usage.cached,
                reasoning_tokens=usage.reasoning,
            )
        # A response that asks for tools continues the run: a stop it caused
        # (its cost) ends the run before they run. A final answer is left to
        # reach the caller.
        if output.has_tool_calls:
            self._raise_on_stop()

    # -- tool calls --------------------------------------------------------

    @staticmethod
    def _call(context: Any, tool: Any) -> Tuple[str, Optional[str], Optional[str]]:
        name = getattr(tool, "name", None)
        call_id = (
            getattr(context, "tool_call_id", None) if isinstance(context, ToolContext) else None
        )
        arguments = (
            getattr(context, "tool_arguments", None) if isinstance(context, ToolContext) else None
        )
        return (
            name if isinstance(name, str) else "tool",
            call_id if isinstance(call_id, str) else None,
            arguments if isinstance(arguments, str) else None,
        )

    async def on_tool_start(
        self, context: RunContextWrapper[Any], agent: Agent[Any], tool: Tool
    ) -> None:
        name, call_id, arguments = self._call(context, tool)
        key = call_id or f"tool:{id(context)}"
        with self._lock:
            self._tool_started[key] = time.monotonic()
            fed = call_id is not None and call_id in self._fed_by_guardrail
        if not fed:
            self.sink.tool_call(name, arguments, call_id=call_id)

    async def on_tool_end(
        self, context: RunContextWrapper[Any], agent: Agent[Any], tool: Tool, result: object
    ) -> None:
        name, call_id, _ = self._call(context, tool)
        key = call_id or f"tool:{id(context)}"
        with self._lock:
            started = self._tool_started.pop(key, None)
            if call_id is not None:
                self._fed_by_guardrail.discard(call_id)
        duration_ms = 0 if started is None else int((time.monotonic() - started) * 1000)
        # The SDK hands a tool's exception to the model as text and reports
        # that text here as the result: the hooks cannot tell it from one.
        self.sink.tool_result(name, True, duration_ms, None, call_id=call_id)
