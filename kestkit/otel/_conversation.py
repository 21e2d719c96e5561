"""From calls to events: one span on its own, or a conversation's spans in turn.

Each chat span of a conversation repeats the whole history in its input, so
read one by one every span would start a turn and count every earlier tool
call again, and a tool loop inside one agent turn would never be caught. A
`SpanConversation` remembers what it has counted: a turn starts when a new
user message appears, judged by position (`TurnTracker`); a tool call
counts once, by its id, whether it first shows in a model's output, in the
history or in its own `execute_tool` span; a tool response that first
appears in a later input is the result of the call with its id, unless the
call's `execute_tool` span already gave that result (with the real outcome
and duration).

A span costs what it adds, not the history it repeats: the conversation's
`History` reads only the messages that follow the ones it read last time,
and knows where the newest user message stands and each call's name by
its id, so nothing here walks the whole history again.
"""

from __future__ import annotations

import collections
from typing import Any, Dict, List, Optional, Sequence

from .._events import Event
from .._faults import warn_once
from .._turns import TurnTracker
from ._read import U32_MAX, Call, History, Message, ToolRun, call_from_span, call_names

# Tool call ids remembered per conversation; the oldest are forgotten first.
_MAX_CALL_IDS = 4096

NO_CONTENT_MESSAGE = (
    "GenAI spans arrive without message content, so kest gets costs and tool spans but "
    "no turn starts, responses or model tool calls. Capture content with "
    "OTEL_SEMCONV_STABILITY_OPT_IN=gen_ai_latest_experimental and "
    "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT=span_only (or event_only with "
    "kestkit.otel's log-record processor), or feed sink.turn_start() yourself"
)


def _say_if_no_content(call: Call) -> None:
    if call.outputs is None and call.is_model_call and not call.has_content:
        warn_once("kestkit.otel content", NO_CONTENT_MESSAGE)


# An event from its name and arguments, without the named tuple's
# Python-level constructor: a span gives several.
_new = tuple.__new__


def _cost_events(call: Call) -> List[Event]:
    if not call.costed:
        return []
    tokens_in, tokens_out = call.tokens_in, call.tokens_out
    if tokens_in is not None or tokens_out is not None:
        return [
            _new(
                Event,
                (
                    "cost",
                    {
                        "tokens_in": tokens_in or 0,
                        "tokens_out": tokens_out or 0,
                        "wallclock_ms": call.wallclock_ms,
                        "provider": call.provider,
                        "model": call.model,
                        "cached_input_tokens": call.cached_input_tokens,
                        "reasoning_tokens": call.reasoning_tokens,
                    },
                ),
            )
        ]
    if call.is_model_call and not call.failed:
        return [Event("usage_missing", {})]
    return []


def _tool_call(name: str, args_json: Optional[str], call_id: Optional[str]) -> Event:
    return _new(
        Event, ("tool_call", {"tool_name": name, "args_json": args_json, "call_id": call_id})
    )


def _tool_result(
    name: str, error: Optional[str], duration_ms: int, call_id: Optional[str]
) -> Event:
    return _new(
        Event,
        (
            "tool_result",
            {
                "tool_name": name,
                "success": error is None,
                "duration_ms": duration_ms,
                "error_summary": error,
                "call_id": call_id,
            },
        ),
    )


def _answered_from(messages: Sequence[Message]) -> int:
    # Past the last assistant or user message: the tool responses there
    # answer the model call before.
    for i in range(len(messages) - 1, -1, -1):
        if messages[i].role in ("assistant", "user"):
            return i + 1
    return 0


def events_of_call(call: Call) -> List[Event]:
    """The events one call carries when read on its own.

    Its request opens a turn when the newest input message is the user's;
    the tool responses after the last assistant message answer the calls of
    the model call before it (their duration is unknown here: 0).
    """
    inputs = call.read_inputs() or []
    _say_if_no_content(call)
    events: List[Event] = []
    if inputs and inputs[-1].role == "user":
        events.append(_new(Event, ("turn_start", {"user_message": inputs[-1].text})))
    names: Optional[Dict[str, str]] = None  # built once, when a response needs it
    for message in inputs[_answered_from(inputs) :]:
        for part in message.parts:
            if part.kind == "tool_call_response" and part.call_id is not None:
                if names is None:
                    names = call_names(inputs)
                name = names.get(part.call_id)
                if name is not None:
                    events.append(_tool_result(name, None, 0, part.call_id))
    events.extend(_output_events(call, None))
    events.extend(_cost_events(call))
    for run in call.tools:
        if run.call:
            events.append(_tool_call(run.name, run.args_json, run.call_id))
        if run.duration_ms is not None:
            events.append(_tool_result(run.name, run.error, run.duration_ms, run.call_id))
    return events


def _output_events(call: Call, conversation: Optional["SpanConversation"]) -> List[Event]:
    events: List[Event] = []
    if not call.outputs:
        return events
    answer = call.outputs[0]  # the first choice is the one an agent follows
    texts: List[str] = []
    for part in answer.parts:
        if part.kind == "text":
            texts.append(part.text)
        elif part.kind == "tool_call" and (
            conversation is None or conversation._first_call(part.call_id, part.name, call.end_ns)
        ):
            events.append(_tool_call(part.name, part.args_json, part.call_id))
    if texts:
        events.append(_new(Event, ("turn_complete", {"full_response": "\n".join(texts)})))
    return events


class _CallState:
    __slots__ = ("name", "requested_ns", "called", "resulted")

    def __init__(self, name: str, requested_ns: Optional[int]) -> None:
        self.name = name
        self.requested_ns = requested_ns
        self.called = False
        self.resulted = False


class SpanConversation:
    """The events that are new in each span of one conversation.

    Feed it the conversation's spans (any shape `events_from_span` takes) in
    the order they ended; each call of `events` returns only what that span
    adds. Not thread-safe: `KestSpanProcessor` keeps one per attached sink
    and serialises its use.
    """

    def __init__(self) -> None:
        self._turns = TurnTracker()
        self._history = History()
        self._seen = 0  # history positions already counted
        self._calls: "collections.OrderedDict[str, _CallState]" = collections.OrderedDict()

    def events(self, span: Any) -> List[Event]:
        """The new events of one span, in the order to feed them."""
        call = call_from_span(span)
        return [] if call is None or not call.genai else self.events_of(call)

    # -- internals shared with the processor ------------------------------

    def events_of(self, call: Call) -> List[Event]:
        history = self._history
        inputs = call.read_inputs(history)
        if inputs is not None and inputs is not history.messages:
            history.adopt(inputs)  # read before it reached this conversation
        _say_if_no_content(call)
        events: List[Event] = []
        if inputs is not None:
            events.extend(self._input_events(call, inputs))
        events.extend(_output_events(call, self))
        if inputs is not None:
            self._seen = len(inputs) + (1 if call.outputs else 0)
        events.extend(_cost_events(call))
        for run in call.tools:
            events.extend(self._tool_run_events(run))
        return events

    def _input_events(self, call: Call, inputs: List[Message]) -> List[Event]:
        events: List[Event] = []
        history = self._history
        user_index = history.user_index
        if self._turns.observe_at(user_index, len(inputs)):
            events.append(Event("turn_start", {"user_message": inputs[user_index].text}))
            new_from = user_index + 1
        else:
            new_from = min(self._seen, len(inputs))
        for message in inputs[new_from:]:
            for part in message.parts:
                if part.kind == "tool_call":
                    # A call made before this conversation was watched, or
                    # in an output that was not captured.
                    if self._first_call(part.call_id, part.name, None):
                        events.append(_tool_call(part.name, part.args_json, part.call_id))
                elif part.kind == "tool_call_response":
                    state = self._state(part.call_id)
                    name = state.name if state is not None else history.name_of(part.call_id)
                    if name is None or (state is not None and state.resulted):
                        continue
                    if state is None:
                        state = self._remember(part.call_id, name, None)
                    if state is not None:
                        state.resulted = True
                    events.append(_tool_result(name, None, self._gap_ms(state, call), part.call_id))
        return events

    def _tool_run_events(self, run: ToolRun) -> List[Event]:
        events: List[Event] = []
        call_id = run.call_id
        if call_id is None and run.duration_ms is not None and run.call:
            call_id = self._unanswered(run.name)
        state = self._state(call_id)
        if run.call and (state is None or not state.called):
            events.append(_tool_call(run.name, run.args_json, call_id))
            state = self._remember(call_id, run.name, None)
            if state is not None:
                state.called = True
        if run.duration_ms is not None and (state is None or not state.resulted):
            events.append(_tool_result(run.name, run.error, run.duration_ms, call_id))
            if state is not None:
                state.resulted = True
        return events

    # -- call ids -----------------------------------------------------------

    def _state(self, call_id: Optional[str]) -> Optional[_CallState]:
        return None if call_id is None else self._calls.get(call_id)

    def _remember(
        self, call_id: Optional[str], name: str, requested_ns: Optional[int]
    ) -> Optional[_CallState]:
        if call_id is None:
            return None
        state = self._calls.get(call_id)
        if state is None:
            state = self._calls[call_id] = _CallState(name, requested_ns)
            while len(self._calls) > _MAX_CALL_IDS:
                self._calls.popitem(last=False)
        return state

    def _first_call(self, call_id: Optional[str], name: str, requested_ns: Optional[int]) -> bool:
        """Marks a call as counted; False when its id was counted before."""
        state = self._remember(call_id, name, requested_ns)
        if state is None:
            return True
        if state.called:
            return False
        state.called = True
        if state.requested_ns is None:
            state.requested_ns = requested_ns
        return True

    def _unanswered(self, name: str) -> Optional[str]:
        # An execute_tool span without a call id answers the oldest open
        # call of its tool.
        for call_id, state in self._calls.items():
            if state.called and not state.resulted and state.name == name:
                return call_id
        return None

    @staticmethod
    def _gap_ms(state: Optional[_CallState], call: Call) -> int:
        # Without an execute_tool span the tool ran somewhere between the
        # model call that asked for it and the one that got its answer.
        if state is None or state.requested_ns is None or call.start_ns is None:
            return 0
        return max(0, min((call.start_ns - state.requested_ns) // 1_000_000, U32_MAX))
