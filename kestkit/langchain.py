"""kestkit.langchain: kest in LangChain and LangGraph agents.

Two pieces that plug into LangChain's own extension points:

- `KestCallbackHandler`, a LangChain callback handler. Pass it in a run's
  `config={"callbacks": [handler]}` (or to a model). It feeds the sink what a
  run does: a turn start when a new user message appears in the history sent
  to the chat model, the streamed tokens (with their logprobs when the chunk
  carries them), the finished response and its cost from the usage metadata,
  and every tool call and result. LangChain runs tool callbacks on worker
  threads; the plain sink queues those calls and applies them on the
  regulator's own thread.
- `KestMiddleware`, an agent middleware for LangChain v1's `create_agent`. It
  acts on the verdict: on a stop it ends the run with an `AIMessage` carrying
  the stop's suggestion (a tool call not yet run is answered as not run), and
  on a procedural warning it adds the corrections prelude to the system
  message of the model request.

Both take a kestkit sink or a bare `kest.Regulator`. Used together, give the
middleware the handler (`KestMiddleware(handler)`), so the turn rule is
applied once, by the middleware, before each model call.
"""

from __future__ import annotations

import contextvars
import json
import queue
import threading
import time
from dataclasses import dataclass, field
from typing import (
    TYPE_CHECKING,
    Any,
    Awaitable,
    Callable,
    Dict,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    Union,
)
from uuid import UUID

try:
    from langchain.agents.middleware import AgentMiddleware, AgentState, hook_config
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.messages import AIMessage, BaseMessage, SystemMessage, ToolMessage
except ImportError as exc:  # pragma: no cover - exercised only without the SDK
    raise ImportError(
        "kestkit.langchain needs LangChain v1: pip install 'kest-regulator[langchain]'"
    ) from exc

from kest import LLMEvent, Regulator

from ._faults import contained, warn_once
from ._sink import RegulatorSink, Sink, Stop, as_sink, provider_logprob
from ._turns import TurnTracker

if TYPE_CHECKING:
    from langchain.agents.middleware import ModelRequest, ModelResponse
    from langchain.agents.middleware.types import ModelCallResult
    from langchain_core.outputs import ChatGenerationChunk, GenerationChunk, LLMResult
    from langgraph.prebuilt.tool_node import ToolCallRequest
    from langgraph.runtime import Runtime
    from langgraph.types import Command

__all__ = ["KestCallbackHandler", "KestMiddleware"]

_U32_MAX = 0xFFFFFFFF
_ERROR_SUMMARY_CHARS = 200
# What KestMiddleware.stream's queue carries.
_APPLY, _PART, _ERROR, _END = "apply", "part", "error", "end"


class _Pump:
    """The queue a stream's consumer serves from the regulator's thread."""

    __slots__ = ("queue", "open")

    def __init__(self) -> None:
        self.queue: queue.Queue[Tuple[str, Any]] = queue.Queue()
        self.open = True


# Set in the context the streamed run starts from; LangGraph copies it into
# the threads that run the agent's nodes and tools.
_STREAM: contextvars.ContextVar[Optional[_Pump]] = contextvars.ContextVar(
    "kestkit_langchain_stream", default=None
)

# LangChain's message types as the roles of the turn rule. System messages
# are left out of the history: a middleware may add or drop one between two
# calls of the same turn, and that must not move the user message's position.
_ROLES = {"human": "user", "ai": "assistant", "tool": "tool", "function": "tool"}
_SKIPPED_TYPES = frozenset({"system", "developer"})


_CHUNK_FAULT = "langchain chunk logprobs"


def _text_of(content: Any) -> str:
    """The text of a message's content: a string, or text blocks joined."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for block in content:
            if isinstance(block, str):
                parts.append(block)
            elif isinstance(block, dict) and block.get("type") == "text":
                text = block.get("text")
                if isinstance(text, str):
                    parts.append(text)
        return "".join(parts)
    return ""


def _history(messages: Sequence[Any]) -> List[Tuple[str, str]]:
    history = []
    for message in messages:
        kind = getattr(message, "type", None)
        if not isinstance(kind, str) or kind in _SKIPPED_TYPES:
            continue
        history.append((_ROLES.get(kind, kind), _text_of(getattr(message, "content", ""))))
    return history


def _count(value: Any) -> Optional[int]:
    """A token count from usage data, clamped to what kest's cost event holds."""
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return min(max(value, 0), _U32_MAX)


def _summary(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= _ERROR_SUMMARY_CHARS else text[: _ERROR_SUMMARY_CHARS - 1] + "…"


def _plain_sink(sink: Sink) -> Optional[RegulatorSink]:
    current: Optional[Sink] = sink
    while current is not None:
        if isinstance(current, RegulatorSink):
            return current
        current = getattr(current, "inner", None)
    return None


@dataclass
class _ModelRun:
    started: float
    provider: Optional[str]
    model: Optional[str]
    # The token fast path is the regulator's own on_event, valid only on the
    # thread that asked for it.
    fast: Optional[Callable[[LLMEvent], None]]
    thread: int
    index: int = 0


@dataclass
class _ToolRun:
    name: str
    call_id: Optional[str]
    started: float = field(default_factory=time.monotonic)


class KestCallbackHandler(BaseCallbackHandler):
    """Feeds a kestkit sink from LangChain's callbacks.

    One handler serves one conversation (one agent loop for one user), as a
    regulator does. Model and tool runs nested inside a tool run (a tool that
    calls a model, a sub-agent used as a tool) are not this conversation's
    and are left out.

    The handler never raises into LangChain for what it reads: a fault in its
    reading of a message, chunk or result is reported once as a
    `KestkitWarning` and that piece is skipped.
    """

    # Called on the thread that runs the callback, also under asyncio: the
    # plain sink decides itself what to feed and what to queue, and tokens keep
    # their order.
    run_inline = True

    def __init__(self, target: Union[Sink, Regulator]) -> None:
        super().__init__()
        self.sink: Sink = as_sink(target)
        self._turns = TurnTracker()
        self._lock = threading.Lock()
        # Active runs by id: the parent of each (to find runs nested in a
        # tool), and the model and tool runs being fed.
        self._parents: Dict[UUID, Optional[UUID]] = {}
        self._tool_runs: Dict[UUID, _ToolRun] = {}
        self._model_runs: Dict[UUID, _ModelRun] = {}
        self._ignored: set[UUID] = set()
        self._last_model_run: Optional[Tuple[UUID, _ModelRun]] = None
        # Set by KestMiddleware, which then applies the turn rule before
        # each model call (so the decision it acts on sees the new turn).
        self._turns_from_middleware = False
        self.model_calls = 0

    # -- run bookkeeping ---------------------------------------------------

    def _enter(self, run_id: UUID, parent_run_id: Optional[UUID]) -> bool:
        """Record a run; False when it is nested in a tool run (not ours)."""
        with self._lock:
            self._parents[run_id] = parent_run_id
            parent = parent_run_id
            depth = 0
            while parent is not None and depth < 1000:
                if parent in self._tool_runs or parent in self._ignored:
                    self._ignored.add(run_id)
                    return False
                parent = self._parents.get(parent)
                depth += 1
        return True

    def _leave(self, run_id: UUID) -> None:
        with self._lock:
            self._parents.pop(run_id, None)
            self._ignored.discard(run_id)

    def on_chain_start(
        self,
        serialized: Dict[str, Any],
        inputs: Dict[str, Any],
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> None:
        self._enter(run_id, parent_run_id)

    def on_chain_end(self, outputs: Dict[str, Any], *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)

    def on_chain_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)

    # -- the turn rule -----------------------------------------------------

    def observe_turn(self, messages: Sequence[Any]) -> Optional[str]:
        """Apply the turn rule to the messages about to be sent to the model.

        Feeds `turn_start` and returns the user message when a new one
        appeared; returns None otherwise. `KestMiddleware` calls it before
        each model call.
        """
        user_message: Optional[str] = None
        with contained("langchain messages"):
            user_message = self._turns.observe(_history(messages))
        if user_message is not None:
            self.sink.turn_start(user_message)
        return user_message

    # -- model runs --------------------------------------------------------

    def on_chat_model_start(
        self,
        serialized: Dict[str, Any],
        messages: List[List[BaseMessage]],
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        metadata: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ) -> None:
        if not self._enter(run_id, parent_run_id):
            return
        self.model_calls += 1
        if not self._turns_from_middleware and messages:
            self.observe_turn(messages[0])
        provider = model = None
        with contained("langchain model metadata"):
            if metadata:
                value = metadata.get("ls_provider")
                provider = value if isinstance(value, str) else None
                value = metadata.get("ls_model_name")
                model = value if isinstance(value, str) else None
        self._model_runs[run_id] = _ModelRun(
            started=time.monotonic(),
            provider=provider,
            model=model,
            fast=self.sink.token_fast_path(),
            thread=threading.get_ident(),
        )

    def on_llm_new_token(
        self,
        token: Union[str, List[Union[str, Dict[str, Any]]]],
        *,
        chunk: Optional[Union[GenerationChunk, ChatGenerationChunk]] = None,
        run_id: UUID,
        **kwargs: Any,
    ) -> None:
        # LangChain passes its run's id object with every token: an identity
        # check spares hashing the UUID per token.
        last = self._last_model_run
        if last is not None and last[0] is run_id:
            run: Optional[_ModelRun] = last[1]
        else:
            run = self._model_runs.get(run_id)
            if run is None:
                return
            self._last_model_run = (run_id, run)
        entries: Any = None
        if chunk is not None:
            try:
                info = chunk.generation_info
                if type(info) is dict and type(entries := info.get("logprobs")) is dict:
                    entries = entries.get("content")  # the usual shape, read inline
                else:
                    entries = _chunk_logprobs(chunk)
                if type(entries) is not list:
                    entries = None
            except Exception as exc:  # a chunk of another shape: skip its logprobs
                entries = None
                warn_once(_CHUNK_FAULT, f"reading {_CHUNK_FAULT} failed and was skipped: {exc!r}")
        assert run is not None
        fast = run.fast if run.thread == threading.get_ident() else None
        if entries:
            make = LLMEvent.token
            index = run.index
            for entry in entries:
                # The usual entry, a dict with a str token and a float
                # logprob, is read inline; anything else goes the long way.
                if type(entry) is dict:
                    text, logprob = entry.get("token"), entry.get("logprob")
                    if type(text) is not str or type(logprob) is not float:
                        text, logprob = _logprob_entry(entry)
                else:
                    text, logprob = _logprob_entry(entry)
                if text is None:
                    continue
                lp = provider_logprob(logprob) if logprob is None or logprob == 0.0 else logprob
                if fast is not None:
                    fast(make(text, lp, index))
                else:
                    self.sink.token(text, lp, index)
                index += 1
            run.index = index
            return
        text = token if isinstance(token, str) else _text_of(token)
        if not text:
            return  # a tool-call fragment or an empty delta: no token
        if fast is not None:
            fast(LLMEvent.token(text, 0.0, run.index))
        else:
            self.sink.token(text, 0.0, run.index)
        run.index += 1

    def on_llm_end(self, response: LLMResult, *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)
        self._last_model_run = None
        run = self._model_runs.pop(run_id, None)
        if run is None:
            return
        wallclock_ms = min(int((time.monotonic() - run.started) * 1000), _U32_MAX)
        read: Optional[_Response] = None
        with contained("langchain model result"):
            read = _read_result(response)
        if read is None:
            return
        self.sink.turn_complete(read.text)
        if read.tokens_in is None or read.tokens_out is None:
            self.sink.usage_missing()
            warn_once(
                "langchain usage",
                "a chat model call ended without usage metadata, so no cost was counted "
                "for it (for ChatOpenAI streaming, pass stream_usage=True)",
            )
            return
        self.sink.cost(
            read.tokens_in,
            read.tokens_out,
            wallclock_ms,
            read.provider or run.provider,
            model=read.model or run.model,
            cached_input_tokens=read.cached,
            reasoning_tokens=read.reasoning,
        )

    def on_llm_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        # A failed call has no response to complete; its spend is unknown and
        # not guessed.
        self._leave(run_id)
        self._last_model_run = None
        self._model_runs.pop(run_id, None)

    # -- tool runs ---------------------------------------------------------

    def on_tool_start(
        self,
        serialized: Dict[str, Any],
        input_str: str,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        inputs: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ) -> None:
        if not self._enter(run_id, parent_run_id):
            return
        name: Optional[str] = None
        args_json: Optional[str] = None
        call_id: Optional[str] = None
        with contained("langchain tool start"):
            value = (serialized or {}).get("name") or kwargs.get("name")
            name = value if isinstance(value, str) else None
            value = kwargs.get("tool_call_id")
            call_id = value if isinstance(value, str) else None
            if inputs is not None:
                args_json = json.dumps(inputs, sort_keys=True, default=str)
            elif isinstance(input_str, str):
                args_json = input_str
        if name is None:
            name = "tool"
        with self._lock:
            self._tool_runs[run_id] = _ToolRun(name, call_id)
        self.sink.tool_call(name, args_json, call_id=call_id)

    def on_tool_end(self, output: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)
        with self._lock:
            run = self._tool_runs.pop(run_id, None)
        if run is None:
            return
        duration_ms = int((time.monotonic() - run.started) * 1000)
        success, summary = True, None
        with contained("langchain tool result"):
            # A tool may report failure in its message rather than raise.
            if getattr(output, "status", None) == "error":
                success, summary = False, _summary(_text_of(getattr(output, "content", "")))
        self.sink.tool_result(run.name, success, duration_ms, summary, call_id=run.call_id)

    def on_tool_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)
        with self._lock:
            run = self._tool_runs.pop(run_id, None)
        if run is None:
            return
        duration_ms = int((time.monotonic() - run.started) * 1000)
        summary = _summary(f"{type(error).__name__}: {error}")
        self.sink.tool_result(run.name, False, duration_ms, summary, call_id=run.call_id)


@dataclass
class _Response:
    text: str
    tokens_in: Optional[int]
    tokens_out: Optional[int]
    cached: Optional[int]
    reasoning: Optional[int]
    provider: Optional[str]
    model: Optional[str]


def _chunk_logprobs(chunk: Any) -> Any:
    """The logprob entries a streamed chunk carries, or None.

    OpenAI-style integrations put them in the chunk's generation info (or
    the message's response metadata) as {"content": [{"token", "logprob"}]}.
    """
    logprobs = None
    info = getattr(chunk, "generation_info", None)
    if isinstance(info, dict):
        logprobs = info.get("logprobs")
    if logprobs is None:
        message = getattr(chunk, "message", None)
        metadata = getattr(message, "response_metadata", None)
        if isinstance(metadata, dict):
            logprobs = metadata.get("logprobs")
    if isinstance(logprobs, dict):
        logprobs = logprobs.get("content")
    return logprobs if isinstance(logprobs, list) else None


def _logprob_entry(entry: Any) -> Tuple[Optional[str], Optional[float]]:
    if isinstance(entry, dict):
        token, logprob = entry.get("token"), entry.get("logprob")
    else:
        token, logprob = getattr(entry, "token", None), getattr(entry, "logprob", None)
    if not isinstance(token, str):
        return None, None
    if isinstance(logprob, bool) or not isinstance(logprob, (int, float)):
        return token, None
    return token, float(logprob)


def _read_result(response: Any) -> _Response:
    generation = response.generations[0][0]
    message = getattr(generation, "message", None)
    text = generation.text if isinstance(generation.text, str) else ""
    tokens_in = tokens_out = cached = reasoning = None
    usage = getattr(message, "usage_metadata", None)
    if isinstance(usage, dict):
        tokens_in, tokens_out = (
            _count(usage.get("input_tokens")),
            _count(usage.get("output_tokens")),
        )
        details = usage.get("input_token_details")
        if isinstance(details, dict):
            cached = _count(details.get("cache_read"))
        details = usage.get("output_token_details")
        if isinstance(details, dict):
            reasoning = _count(details.get("reasoning"))
    if tokens_in is None or tokens_out is None:
        # Older integrations report usage only in the result's llm_output.
        llm_output = getattr(response, "llm_output", None)
        usage = llm_output.get("token_usage") if isinstance(llm_output, dict) else None
        if isinstance(usage, dict):
            tokens_in = _count(usage.get("prompt_tokens"))
            tokens_out = _count(usage.get("completion_tokens"))
    provider = model = None
    metadata = getattr(message, "response_metadata", None)
    if isinstance(metadata, dict):
        value = metadata.get("model_provider")
        provider = value if isinstance(value, str) else None
        value = metadata.get("model_name") or metadata.get("model")
        model = value if isinstance(value, str) else None
    return _Response(text, tokens_in, tokens_out, cached, reasoning, provider, model)


class KestMiddleware(AgentMiddleware[AgentState[Any], Any, Any]):
    """Acts on kest's verdict inside a LangChain v1 agent (`create_agent`).

    - Before each model call it applies the turn rule to the agent's messages
      (when it holds a handler), applies the events queued from tool threads,
      and, on a stop, ends the run with an `AIMessage` whose text is the
      stop's suggestion (`response_metadata["kest_stop"]` holds its kind and
      details).
    - After each model call it asks again, so a stop that the response itself
      caused (its cost) ends the run before the requested tools run; each of
      those tool calls is answered with a tool message saying it was not run,
      which keeps the history valid for the next turn.
    - Around each tool call (on LangChain's worker threads) it reads the
      verdict as of the last event applied; a stop there answers the call as
      not run instead of running the tool. A stop caused by the tools of one
      model step is acted on at the next model call at the latest.
    - On a procedural warning, each model request gets the corrections
      prelude appended to its system message (the agent's state is not
      changed).

    The agent must run on the regulator's thread: `invoke`, `ainvoke`,
    `astream`, and `stream` in the "values" and "updates" modes do. For
    `stream_mode="messages"` LangGraph runs the nodes on worker threads:
    iterate `middleware.stream(agent, input, config, stream_mode=...)`
    instead, which serves the regulator from the calling thread.

    `target` is a `KestCallbackHandler` (recommended: attach the same handler
    to the run's callbacks), or a sink or regulator, in which case the
    middleware makes its own handler, `middleware.handler`, to attach.
    """

    def __init__(self, target: Union[KestCallbackHandler, Sink, Regulator]) -> None:
        super().__init__()
        self.handler = (
            target if isinstance(target, KestCallbackHandler) else KestCallbackHandler(target)
        )
        self.handler._turns_from_middleware = True
        self.sink: Sink = self.handler.sink
        self.stopped: Optional[Stop] = None
        # The pump of the run `stream()` is serving, if any.
        self._pump: Optional[_Pump] = None

    # -- the regulator's thread ---------------------------------------------

    def _sync_with_owner(self) -> None:
        """Off the regulator's thread, have it apply the queued events first.

        Only while `stream()` serves the regulator's thread; otherwise warn
        once when a model call runs elsewhere (its events would never be
        applied in time).
        """
        plain = _plain_sink(self.sink)
        if plain is None or plain.owner_thread == threading.get_ident():
            return
        pump = _STREAM.get()
        if pump is None:
            warn_once(
                "langchain owner thread",
                "the agent's model calls run on another thread than its regulator's, so "
                "their events are only queued and no stop is seen in time; invoke the "
                "agent on the regulator's thread, or stream it with middleware.stream(...) "
                "(LangGraph runs nodes on worker threads for stream_mode='messages')",
            )
            return
        done = threading.Event()
        pump.queue.put((_APPLY, (self.sink, done)))
        while pump.open and not done.wait(0.05):
            pass  # until served, or the stream's consumer has gone

    def stream(
        self, agent: Any, input: Any, config: Optional[Dict[str, Any]] = None, **kwargs: Any
    ) -> Iterator[Any]:
        """`agent.stream(input, config, **kwargs)`, regulated from this thread.

        For `stream_mode="messages"` LangGraph runs the agent's nodes on worker
        threads, where the regulator cannot be used. This runs the stream on a
        thread of its own and serves the regulator from the calling thread
        (which must be the regulator's) while yielding each part as it came:
        before each model call and each tool call, the queued events are
        applied here first, so the verdict acted on is current.
        """
        if self._pump is not None:
            raise RuntimeError("KestMiddleware.stream: this middleware is already streaming a run")
        pump = self._pump = _Pump()
        closing = threading.Event()

        def produce() -> None:
            _STREAM.set(pump)
            try:
                for part in agent.stream(input, config, **kwargs):
                    pump.queue.put((_PART, part))
                    if closing.is_set():
                        break
            except BaseException as exc:  # handed to the consumer, raised there
                pump.queue.put((_ERROR, exc))
            else:
                pump.queue.put((_END, None))

        context = contextvars.copy_context()
        threading.Thread(
            target=context.run, args=(produce,), name="kestkit-agent-stream", daemon=True
        ).start()
        try:
            while True:
                kind, value = pump.queue.get()
                if kind == _APPLY:
                    sink, done = value
                    try:
                        sink.decide()  # applies the queue, refreshes the verdict
                    finally:
                        done.set()
                elif kind == _PART:
                    yield value
                elif kind == _ERROR:
                    raise value
                else:
                    return
        finally:
            # A consumer that leaves early leaves the run to finish its step on
            # its own: nothing waits for this thread any more.
            pump.open = False
            closing.set()
            self._pump = None

    # -- before and after each model call ------------------------------------

    def _stop_message(self, stop: Stop) -> AIMessage:
        self.stopped = stop
        return AIMessage(
            content=stop.suggestion or f"Stopped by kest: {stop.kind}.",
            response_metadata={"kest_stop": {"kind": stop.kind, "details": dict(stop.details)}},
        )

    @hook_config(can_jump_to=["end"])
    def before_model(
        self, state: AgentState[Any], runtime: Runtime[Any]
    ) -> Optional[Dict[str, Any]]:
        self.handler.observe_turn(state.get("messages", []))
        self._sync_with_owner()
        stop = self.sink.decide().stop
        if stop is None:
            self.stopped = None
            return None
        return {"jump_to": "end", "messages": [self._stop_message(stop)]}

    @hook_config(can_jump_to=["end"])
    async def abefore_model(
        self, state: AgentState[Any], runtime: Runtime[Any]
    ) -> Optional[Dict[str, Any]]:
        return self.before_model(state, runtime)

    @hook_config(can_jump_to=["end"])
    def after_model(
        self, state: AgentState[Any], runtime: Runtime[Any]
    ) -> Optional[Dict[str, Any]]:
        # Only a handler that never saw a model call is missing: a middleware
        # that answers from a cache skips the model legitimately.
        if self.handler.model_calls == 0:
            warn_once(
                "langchain handler",
                "KestMiddleware's callback handler saw no model call: attach it to the run "
                "with config={'callbacks': [handler]}, or tokens, responses, costs and tools "
                "are not fed",
            )
        self._sync_with_owner()
        stop = self.sink.decide().stop
        if stop is None:
            return None
        history = state.get("messages", [])
        pending = (getattr(history[-1], "tool_calls", None) or []) if history else []
        messages: List[Any] = [self._not_run(call, stop) for call in pending]
        messages.append(self._stop_message(stop))
        return {"jump_to": "end", "messages": messages}

    @hook_config(can_jump_to=["end"])
    async def aafter_model(
        self, state: AgentState[Any], runtime: Runtime[Any]
    ) -> Optional[Dict[str, Any]]:
        return self.after_model(state, runtime)

    # -- the model request --------------------------------------------------

    def _with_corrections(self, request: ModelRequest[Any]) -> ModelRequest[Any]:
        warning = self.sink.decide().warning
        if warning is None or warning.kind != "procedural_warning":
            return request
        prelude = self.sink.corrections_prelude()
        if not prelude:
            return request
        system = request.system_message
        content: Any
        if system is None:
            content = prelude
        elif isinstance(system.content, str):
            content = system.content + "\n\n" + prelude if system.content else prelude
        else:
            content = [*system.content, {"type": "text", "text": prelude}]
        return request.override(system_message=SystemMessage(content=content))

    def wrap_model_call(
        self,
        request: ModelRequest[Any],
        handler: Callable[[ModelRequest[Any]], ModelResponse[Any]],
    ) -> ModelCallResult[Any]:
        return handler(self._with_corrections(request))

    async def awrap_model_call(
        self,
        request: ModelRequest[Any],
        handler: Callable[[ModelRequest[Any]], Awaitable[ModelResponse[Any]]],
    ) -> ModelCallResult[Any]:
        return await handler(self._with_corrections(request))

    # -- tool calls (LangChain's worker threads) ----------------------------

    @staticmethod
    def _not_run(call: Any, stop: Stop) -> ToolMessage:
        name = call.get("name") if isinstance(call, dict) else None
        call_id = call.get("id") if isinstance(call, dict) else None
        return ToolMessage(
            content=f"Not run: {stop.suggestion or stop.kind}",
            tool_call_id=call_id or "",
            name=name if isinstance(name, str) else None,
            status="error",
        )

    def wrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Union[ToolMessage, Command[Any]]],
    ) -> Union[ToolMessage, Command[Any]]:
        # Off the owner thread decide() is the verdict as of the last applied
        # event: it never feeds the regulator from here.
        if _STREAM.get() is not None:
            self._sync_with_owner()
        stop = self.sink.decide().stop
        if stop is not None:
            return self._not_run(request.tool_call, stop)
        return handler(request)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[Union[ToolMessage, Command[Any]]]],
    ) -> Union[ToolMessage, Command[Any]]:
        stop = self.sink.decide().stop
        if stop is not None:
            return self._not_run(request.tool_call, stop)
        return await handler(request)
