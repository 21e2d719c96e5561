"""Regulate calls made with the official `openai` Python client.

Plugs into the client's own return values, so no call changes shape:

- `regulate(sink, stream)` wraps a streamed Chat Completions call
  (`client.chat.completions.create(..., stream=True)`), a streamed Responses
  call (`client.responses.create(..., stream=True)`), or the events of the
  client's `.stream()` helpers, and yields every item unchanged;
- `aregulate(sink, stream)` does the same for the async client;
- `record(sink, response)` feeds a finished, non-streamed `ChatCompletion`
  or `Response`.

Each feeds the sink what the call carried: `turn_start(user_message)` when a
user message is given; one `token` per log-probability entry, with a running
index; a `tool_call` for each completed function call, with its call id;
`turn_complete` with the full text; and `cost` from the usage, with the
model, cached input tokens and reasoning tokens. Each model call ends in
exactly one of `cost` and `usage_missing()`: a call that never reports its
usage, or reports a count that is not a non-negative integer, feeds
`usage_missing()` instead of a silent zero.

Tool-call fragments are assembled by their index, failing that by their id,
in whatever order they come; a fragment that fits no call is reported.
Provider text that no UTF-8 consumer takes (a lone surrogate from JSON's
escapes) is fed escaped, so the event still counts and a store can keep it.

Log-probabilities: an entry of exactly 0.0 is a certain token, which the
regulator would read as "no logprob", so it is fed as the nearest negative
double (`kestkit.CERTAIN_LOGPROB`). Text that arrives without logprobs (the
call did not ask for them) is fed as one token per delta with logprob 0.0,
"unavailable": the regulator's `logprob_coverage()` then shows what share of
the response carried logprobs, and its confidence falls back to the shape of
the text.

Faults in kestkit's reading of an item are reported once as a
`kestkit.KestkitWarning` and skipped; the host's stream goes on unchanged,
and exceptions raised by the stream itself reach the host as they are.
"""

from __future__ import annotations

import json
import threading
import time
from typing import (
    Any,
    AsyncIterable,
    AsyncIterator,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Set,
    TypeVar,
    Union,
)

try:
    from openai.types.chat import ChatCompletionChunk as _ChatCompletionChunk
except ImportError as exc:  # pragma: no cover - exercised where the SDK is absent
    raise ImportError(
        "kestkit.openai needs the openai SDK: pip install 'kest-regulator[openai]'"
    ) from exc

from kest import LLMEvent, Regulator

from ._faults import contained, warn_once
from ._sink import CERTAIN_LOGPROB, Sink, as_sink

__all__ = ["aregulate", "record", "regulate"]

_T = TypeVar("_T")
_get_ident = threading.get_ident

_PROVIDER = "openai"
_U32_MAX = 0xFFFFFFFF
_NO_INDEX = 1 << 62  # ranks a call that came without a stream index after those with one

# One instance each, made once.
_READING_ITEM = contained("openai stream item")
_FINISHING = contained("openai stream end")
_RECORDING = contained("openai response")

_NO_USAGE_STREAMED = (
    "a streamed call ended without reporting its usage, so its cost was fed as "
    'usage_missing(); pass stream_options={"include_usage": True} to '
    "chat.completions.create(..., stream=True) to have it counted"
)
_NO_USAGE_RESPONSES = (
    "a Responses stream ended without its response.completed event, so its cost "
    "was fed as usage_missing()"
)
_CLOSED_EARLY = (
    "a stream was closed before it finished; its text so far was fed as the "
    "response and its cost as usage_missing()"
)
_NO_USAGE_RECORDED = "a response carried no usage; its cost was fed as usage_missing()"


def _u32(value: Any) -> int:
    """A count of ours (a duration) as the regulator's unsigned 32-bit field (saturating)."""
    n = int(value)
    return 0 if n < 0 else (_U32_MAX if n > _U32_MAX else n)


def _count(value: Any) -> Optional[int]:
    """A provider's token count, or None when it is not a non-negative number of tokens.

    JSON gives an int (or a float such as 12.0 from some servers); anything
    else (a string, an object, a bool, 1e400, a negative count) is not a count.
    Counts past the regulator's unsigned 32-bit field saturate there.
    """
    kind = type(value)
    if kind is int:
        n: int = value
    elif kind is float and value.is_integer():  # False for inf and nan
        n = int(value)
    else:
        return None
    if n < 0:
        return None
    return _U32_MAX if n > _U32_MAX else n


class _Unreadable(Exception):
    """A usage field that is not a count; carries its name and value for the warning."""


def _required(usage: Any, name: str) -> int:
    value = getattr(usage, name, None)
    n = _count(value)
    if n is None:
        raise _Unreadable(f"{name}={_shown(value)}")
    return n


def _optional(details: Any, name: str) -> Optional[int]:
    # A detail the provider left out is absent; one it sent must be a count.
    value = getattr(details, name, None)
    if value is None:
        return None
    n = _count(value)
    if n is None:
        raise _Unreadable(f"{name}={_shown(value)}")
    return n


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:36] + "...'"


def _text(value: str) -> str:
    """Text from the provider's JSON, made storable: a lone surrogate becomes its escape.

    JSON may carry "\\ud800", which Python reads as a str that no UTF-8
    consumer (the regulator, a store) takes. Escaped, the event it came
    with is still fed, and a store can keep it.
    """
    if value.isascii():
        return value
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        return value.encode("utf-8", "backslashreplace").decode("utf-8")


def _name(value: Any) -> Optional[str]:
    """A model name, tool name or call id from the provider: storable text, or None."""
    return _text(value) if isinstance(value, str) and value else None


def _check_user_message(user_message: Optional[str]) -> None:
    if user_message is not None and not isinstance(user_message, str):
        raise TypeError(f"user_message must be a str or None, got {type(user_message).__name__}")


class _ToolCall:
    __slots__ = ("call_id", "name", "arguments", "rank")

    def __init__(self, call_id: Optional[str], name: Optional[str], rank: int) -> None:
        self.call_id = call_id
        self.name = name
        self.arguments: List[str] = []
        self.rank = rank  # calls are fed by stream index, those of one index as first seen


class _Call:
    """What one model call has carried so far, and what has been fed of it.

    Shared by the streamed readers (chat chunks, Responses events) and by
    `record`. Tokens go through the regulator's bound `on_event` when the
    sink chain allows it and the caller is still on the thread that asked;
    otherwise through `sink.token`, which queues off the owner thread.
    """

    __slots__ = (
        "sink",
        "fast",
        "fast_thread",
        "index",
        "text",
        "refusal",
        "calls",
        "done_calls",
        "usage",
        "usage_kind",
        "model",
        "started",
        "finished",
        "responses_stream",
        "ids",
        "at_index",
    )

    def __init__(self, sink: Sink) -> None:
        self.sink = sink
        self.fast = sink.token_fast_path()
        self.fast_thread = threading.get_ident()
        self.index = 0
        self.text: List[str] = []
        self.refusal: List[str] = []
        # Function calls being assembled, by stream index, call id or item id.
        self.calls: Dict[Any, _ToolCall] = {}
        self.done_calls: Set[Any] = set()
        self.ids: Dict[str, Any] = {}  # a chat call's id -> its key
        self.at_index: Dict[int, Any] = {}  # a chat index -> the key of its latest call
        self.usage: Any = None
        self.usage_kind = ""  # "chat" or "responses": the field names differ
        self.model: Optional[str] = None
        self.started = time.perf_counter_ns()
        self.finished = False
        self.responses_stream = False

    # -- tokens ------------------------------------------------------------

    def _fast(self) -> Optional[Callable[[LLMEvent], None]]:
        # A sync stream may be resumed on another thread (a server that runs
        # each next() in a worker pool): the bound on_event is for the thread
        # that asked for it only.
        fast = self.fast
        if fast is not None and _get_ident() == self.fast_thread:
            return fast
        return None

    def tokens(self, entries: Iterable[Any]) -> None:
        """One token per logprob entry (`.token`, `.logprob`)."""
        i = self.index
        fast = self._fast()
        try:
            if fast is not None:
                make = LLMEvent.token
                for entry in entries:
                    lp = entry.logprob
                    if lp is None:
                        lp = 0.0
                    elif lp == 0.0:
                        lp = CERTAIN_LOGPROB
                    fast(make(entry.token, lp, i))
                    i += 1
            else:
                feed = self.sink.token
                for entry in entries:
                    lp = entry.logprob
                    if lp is None:
                        lp = 0.0
                    elif lp == 0.0:
                        lp = CERTAIN_LOGPROB
                    feed(entry.token, lp, i)
                    i += 1
        finally:
            self.index = i

    def unrated(self, text: str) -> None:
        """A piece of text that came without logprobs: one unavailable token."""
        fast = self._fast()
        if fast is not None:
            fast(LLMEvent.token(text, 0.0, self.index))
        else:
            self.sink.token(text, 0.0, self.index)
        self.index += 1

    # -- tool calls --------------------------------------------------------
    # A call is keyed by its stream index (chat), its item id (Responses) or
    # its place in a finished response. Parallel calls' fragments may come
    # interleaved, so calls are fed only once the choice has finished or the
    # stream has ended, in the order of their index.

    def chat_fragment(self, fragment: Any) -> None:
        """One entry of a chat delta's `tool_calls`: placed by index, failing that by id."""
        index = fragment.index
        if type(index) is not int:
            index = None
        call_id = fragment.id
        if not isinstance(call_id, str) or not call_id:
            call_id = None
        function = fragment.function
        name = arguments = None
        if function is not None:
            name, arguments = function.name, function.arguments
        if index is not None:
            key = self.at_index.get(index, index)
            held = self.calls.get(key)
            if (
                call_id is not None
                and held is not None
                and held.call_id is not None
                and held.call_id != call_id
            ):
                # Another call under an index already in use (servers that
                # number every parallel call 0): its id tells them apart.
                key = self.ids.get(call_id, ("id", call_id))
                self.at_index[index] = key
        elif call_id is not None:
            key = self.ids.get(call_id, ("id", call_id))
        else:
            if name or arguments:
                self.unplaced("has neither an index nor an id")
            return
        if call_id is not None:
            self.ids.setdefault(call_id, key)
        self.call_fragment(key, call_id, name, arguments, index)

    def call_fragment(
        self,
        key: Any,
        call_id: Optional[str],
        name: Optional[str],
        arguments: Optional[str],
        index: Optional[int] = None,
    ) -> None:
        if key in self.done_calls:
            if name or arguments:
                self.unplaced("came after its call was fed")
            return
        call = self.calls.get(key)
        if call is None:
            rank = _NO_INDEX if index is None else index
            call = self.calls[key] = _ToolCall(call_id, name, rank)
        else:
            if call_id and not call.call_id:
                call.call_id = call_id
            # Some servers repeat the name on every fragment: the first one counts.
            if name and not call.name:
                call.name = name
        if arguments:
            call.arguments.append(arguments)

    def unplaced(self, why: str) -> None:
        warn_once(
            "openai tool call fragment",
            f"a tool-call fragment {why}, so it fits no call; the calls were fed without it",
        )

    def complete_call(self, key: Any, arguments: Optional[str] = None) -> None:
        """Feed the call under `key`; `arguments`, when given, are its whole text."""
        call = self.calls.pop(key, None)
        if call is None or key in self.done_calls:
            return
        self.done_calls.add(key)
        args = arguments if arguments is not None else "".join(call.arguments)
        self.sink.tool_call(
            _name(call.name) or "", _text(args) if args else None, call_id=_name(call.call_id)
        )

    def complete_all_calls(self) -> None:
        calls = self.calls
        # A stable sort: calls of one rank keep the order they were first seen in.
        for key in sorted(calls, key=lambda k: calls[k].rank):
            self.complete_call(key)

    # -- the end -------------------------------------------------------------

    def wallclock_ms(self) -> int:
        return _u32((time.perf_counter_ns() - self.started) // 1_000_000)

    def missing_usage_warning(self) -> str:
        """Why a stream that ran to its end had no usage."""
        return _NO_USAGE_RESPONSES if self.responses_stream else _NO_USAGE_STREAMED

    def finish(self, wallclock_ms: int, *, missing_usage_warning: Optional[str]) -> None:
        """Feed the remaining calls, the response and the cost, once.

        The call ends in exactly one of `cost` and `usage_missing`, whatever
        the usage holds and whatever the sink did with the events before.
        """
        if self.finished:
            return
        self.finished = True
        try:
            self.complete_all_calls()
            self.sink.turn_complete(_text("".join(self.text) or "".join(self.refusal)))
        finally:
            self.feed_usage(wallclock_ms, missing_usage_warning)

    def feed_usage(self, wallclock_ms: int, missing_usage_warning: Optional[str]) -> None:
        usage = self.usage
        if usage is None:
            self.sink.usage_missing()
            if missing_usage_warning is not None:
                warn_once(missing_usage_warning, missing_usage_warning)
            return
        try:
            if self.usage_kind == "responses":
                tokens_in = _required(usage, "input_tokens")
                tokens_out = _required(usage, "output_tokens")
                details_in = getattr(usage, "input_tokens_details", None)
                details_out = getattr(usage, "output_tokens_details", None)
            else:
                tokens_in = _required(usage, "prompt_tokens")
                tokens_out = _required(usage, "completion_tokens")
                details_in = getattr(usage, "prompt_tokens_details", None)
                details_out = getattr(usage, "completion_tokens_details", None)
            cached = _optional(details_in, "cached_tokens")
            reasoning = _optional(details_out, "reasoning_tokens")
        except Exception as exc:  # whatever the usage holds, the call is still counted
            held = str(exc) if isinstance(exc, _Unreadable) else f"a field that fails ({exc!r})"
            self.sink.usage_missing()
            warn_once(
                "openai usage",
                f"a call's usage held {held}, which is not a count of tokens, so its cost "
                "was fed as usage_missing()",
            )
            return
        self.sink.cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            _PROVIDER,
            model=_name(self.model),
            cached_input_tokens=cached,
            reasoning_tokens=reasoning,
        )

    # -- Chat Completions ------------------------------------------------------

    def chat_chunk(self, chunk: Any) -> None:
        usage = chunk.usage
        if usage is not None:
            self.usage = usage
            self.usage_kind = "chat"
            self.model = chunk.model
        elif self.model is None:
            self.model = chunk.model
        choices = chunk.choices
        if not choices:
            return  # the usage chunk
        choice = choices[0]
        if choice.index != 0:  # n > 1: only the first choice is the answer
            for choice in choices:
                if choice.index == 0:
                    break
            else:
                return
        delta = choice.delta
        content = delta.content
        logprobs = choice.logprobs
        if content:
            self.text.append(content)
            entries = logprobs.content if logprobs is not None else None
            if entries:
                self.tokens(entries)
            else:
                self.unrated(content)
        elif logprobs is not None and logprobs.content:
            self.tokens(logprobs.content)
        refusal = delta.refusal
        if refusal:
            self.refusal.append(refusal)
            entries = logprobs.refusal if logprobs is not None else None
            if entries:
                self.tokens(entries)
            else:
                self.unrated(refusal)
        tool_calls = delta.tool_calls
        if tool_calls:
            for fragment in tool_calls:
                self.chat_fragment(fragment)
        function_call = delta.function_call  # the deprecated single-function form
        if function_call is not None:
            self.call_fragment(-1, None, function_call.name, function_call.arguments, -1)
        if choice.finish_reason is not None:
            self.complete_all_calls()

    # -- Responses -------------------------------------------------------------

    def response_event(self, event: Any) -> None:
        self.responses_stream = True
        kind = event.type
        if kind == "response.output_text.delta":
            delta = event.delta
            self.text.append(delta)
            if event.logprobs:
                self.tokens(event.logprobs)
            elif delta:
                self.unrated(delta)
        elif kind == "response.function_call_arguments.delta":
            self.call_fragment(event.item_id, None, None, event.delta)
        elif kind == "response.output_item.added":
            item = event.item
            if item.type == "function_call":
                self.call_fragment(
                    item.id or ("#", event.output_index), item.call_id, item.name, item.arguments
                )
        elif kind == "response.function_call_arguments.done":
            self.complete_call(event.item_id, event.arguments)
        elif kind == "response.output_item.done":
            item = event.item
            if item.type == "function_call":
                key = item.id or ("#", event.output_index)
                if key not in self.done_calls:
                    self.calls.pop(key, None)
                    self.calls[key] = _ToolCall(item.call_id, item.name, _NO_INDEX)
                    self.complete_call(key, item.arguments)
        elif kind == "response.refusal.delta":
            self.refusal.append(event.delta)
        elif kind in ("response.completed", "response.incomplete", "response.failed"):
            response = event.response
            self.model = response.model
            if response.usage is not None:
                self.usage = response.usage
                self.usage_kind = "responses"
            if not self.text and not self.refusal:
                text = response.output_text
                if text:
                    self.text.append(text)
        elif kind == "response.created" and self.model is None:
            self.model = event.response.model

    # -- any streamed item -------------------------------------------------------

    def item(self, item: Any) -> None:
        if getattr(item, "object", None) == "chat.completion.chunk":
            self.chat_chunk(item)
            return
        kind = getattr(item, "type", None)
        if kind == "chunk":  # chat.completions.stream(): the raw chunk rides along
            self.chat_chunk(item.chunk)
        elif isinstance(kind, str) and kind.startswith("response."):
            self.response_event(item)


def _start(sink: Sink, user_message: Optional[str]) -> _Call:
    if user_message is not None:
        sink.turn_start(user_message)
    return _Call(sink)


def regulate(
    sink: Union[Sink, Regulator], stream: Iterable[_T], *, user_message: Optional[str] = None
) -> Iterator[_T]:
    """Yield every item of `stream` unchanged while feeding `sink` what it carries.

    `stream` is what `client.chat.completions.create(..., stream=True)` or
    `client.responses.create(..., stream=True)` returns, or the event stream
    of their `.stream()` helpers. `user_message`, when given, is fed as
    `turn_start` before anything else: give it on the call that starts a
    turn, not on the further calls an agent makes within the same turn.

    At the end of the stream the sink gets any remaining tool calls,
    `turn_complete(full text)` and `cost(...)`, with `wallclock_ms` measured
    from the first item asked for to the last. Without usage in the stream
    it gets `usage_missing()` and kestkit warns once. A stream closed early
    is finished with what it carried; a stream that raises feeds
    `usage_missing()` and the exception reaches the caller unchanged.

    Bad arguments raise here, before the stream is touched.
    """
    target = as_sink(sink)
    _check_user_message(user_message)
    return _regulated(target, stream, user_message)


def _regulated(sink: Sink, stream: Iterable[_T], user_message: Optional[str]) -> Iterator[_T]:
    call = _start(sink, user_message)
    read, read_chunk = call.item, call.chat_chunk
    completed = False
    try:
        for item in stream:
            # `contained` spelt out: a try costs nothing until it catches,
            # where a with block costs two calls per chunk.
            try:
                if type(item) is _ChatCompletionChunk:
                    read_chunk(item)
                else:
                    read(item)
            except Exception as exc:
                _READING_ITEM.__exit__(type(exc), exc, exc.__traceback__)
            yield item
        completed = True
    except GeneratorExit:
        with _FINISHING:
            call.finish(call.wallclock_ms(), missing_usage_warning=_CLOSED_EARLY)
        raise
    finally:
        if not call.finished:
            with _FINISHING:
                if completed:
                    why = call.missing_usage_warning()
                    call.finish(call.wallclock_ms(), missing_usage_warning=why)
                else:  # the stream raised: the host sees its exception, kest a call without usage
                    call.finished = True
                    sink.usage_missing()


def aregulate(
    sink: Union[Sink, Regulator],
    stream: AsyncIterable[_T],
    *,
    user_message: Optional[str] = None,
) -> AsyncIterator[_T]:
    """`regulate` for the async client: `async for chunk in aregulate(sink, stream)`.

    Run it on the thread that owns the regulator (the event loop's thread);
    from any other thread the plain sink queues the events until its owner
    calls it again.
    """
    target = as_sink(sink)
    _check_user_message(user_message)
    return _aregulated(target, stream, user_message)


async def _aregulated(
    sink: Sink, stream: AsyncIterable[_T], user_message: Optional[str]
) -> AsyncIterator[_T]:
    call = _start(sink, user_message)
    read, read_chunk = call.item, call.chat_chunk
    completed = False
    try:
        async for item in stream:
            # `contained` spelt out: a try costs nothing until it catches,
            # where a with block costs two calls per chunk.
            try:
                if type(item) is _ChatCompletionChunk:
                    read_chunk(item)
                else:
                    read(item)
            except Exception as exc:
                _READING_ITEM.__exit__(type(exc), exc, exc.__traceback__)
            yield item
        completed = True
    except GeneratorExit:
        with _FINISHING:
            call.finish(call.wallclock_ms(), missing_usage_warning=_CLOSED_EARLY)
        raise
    finally:
        if not call.finished:
            with _FINISHING:
                if completed:
                    why = call.missing_usage_warning()
                    call.finish(call.wallclock_ms(), missing_usage_warning=why)
                else:
                    call.finished = True
                    sink.usage_missing()


def _record_chat(call: _Call, completion: Any) -> None:
    call.model = completion.model
    if completion.usage is not None:
        call.usage = completion.usage
        call.usage_kind = "chat"
    for choice in completion.choices:
        if choice.index == 0:
            break
    else:
        return
    message = choice.message
    logprobs = choice.logprobs
    if message.content:
        call.text.append(message.content)
        if logprobs is not None and logprobs.content:
            call.tokens(logprobs.content)
        else:
            call.unrated(message.content)
    if message.refusal:
        call.refusal.append(message.refusal)
        if logprobs is not None and logprobs.refusal:
            call.tokens(logprobs.refusal)
        else:
            call.unrated(message.refusal)
    for n, tool_call in enumerate(message.tool_calls or ()):
        function = getattr(tool_call, "function", None)
        if function is not None:
            call.call_fragment(n, tool_call.id, function.name, None)
            call.complete_call(n, function.arguments)
        else:  # a custom tool: free-form input, carried as a JSON string
            custom = tool_call.custom
            call.call_fragment(n, tool_call.id, custom.name, None)
            call.complete_call(n, json.dumps(custom.input))
    function_call = getattr(message, "function_call", None)
    if function_call is not None:
        call.call_fragment(-1, None, function_call.name, None)
        call.complete_call(-1, function_call.arguments)


def _record_response(call: _Call, response: Any) -> None:
    call.model = response.model
    if response.usage is not None:
        call.usage = response.usage
        call.usage_kind = "responses"
    for n, item in enumerate(response.output):
        kind = item.type
        if kind == "message":
            for part in item.content:
                if part.type == "output_text":
                    call.text.append(part.text)
                    if part.logprobs:
                        call.tokens(part.logprobs)
                    elif part.text:
                        call.unrated(part.text)
                elif part.type == "refusal":
                    call.refusal.append(part.refusal)
                    if part.refusal:
                        call.unrated(part.refusal)
        elif kind == "function_call":
            call.call_fragment(n, item.call_id, item.name, None)
            call.complete_call(n, item.arguments)


def record(
    sink: Union[Sink, Regulator],
    response: Any,
    *,
    user_message: Optional[str] = None,
    wallclock_ms: Optional[int] = None,
) -> None:
    """Feed a finished, non-streamed call: a `ChatCompletion` or a Responses `Response`.

    The same events as `regulate` feeds for the same call, in the same
    order: `turn_start` (when `user_message` is given), the tokens, the tool
    calls, `turn_complete` and `cost`. `wallclock_ms` is the time the call
    took as you measured it (kest itself does not read it); 0 when not given.
    """
    target = as_sink(sink)
    _check_user_message(user_message)
    if wallclock_ms is not None and (
        isinstance(wallclock_ms, bool) or not isinstance(wallclock_ms, int) or wallclock_ms < 0
    ):
        raise ValueError(f"wallclock_ms must be a non-negative int or None, got {wallclock_ms!r}")
    kind = getattr(response, "object", None)
    if kind not in ("chat.completion", "response"):
        raise TypeError(f"expected a ChatCompletion or a Response, got {type(response).__name__}")
    call = _start(target, user_message)
    with _RECORDING:
        if kind == "chat.completion":
            _record_chat(call, response)
        else:
            _record_response(call, response)
    with _RECORDING:
        call.finish(_u32(wallclock_ms or 0), missing_usage_warning=_NO_USAGE_RECORDED)
