"""The event vocabulary every kestkit sink speaks.

One name per event factory of `kest.LLMEvent`, plus `usage_missing`, with the
factory's parameter names. Replay logs, span readers and recorders carry
events in this form (`Event(name, args)`), so that a sink can be fed from any
of them without knowing where the event came from.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Mapping, NamedTuple, Tuple

if TYPE_CHECKING:
    from ._sink import Sink

# Parameter names by event, in the factories' order. kestkit-only keywords
# (the cost's model and token breakdown, tool call ids, a tool's output or its
# digest) follow the module's.
EVENT_PARAMS: Mapping[str, Tuple[str, ...]] = {
    "turn_start": ("user_message",),
    "token": ("token", "logprob", "index"),
    "turn_complete": ("full_response",),
    "cost": (
        "tokens_in",
        "tokens_out",
        "wallclock_ms",
        "provider",
        "model",
        "cached_input_tokens",
        "reasoning_tokens",
    ),
    "quality_feedback": ("quality", "fragment_spans"),
    "user_correction": ("correction_message", "corrects_last"),
    "tool_call": ("tool_name", "args_json", "call_id"),
    "tool_result": (
        "tool_name",
        "success",
        "duration_ms",
        "error_summary",
        "call_id",
        "output",
        "output_digest",
    ),
    "usage_missing": (),
}

EVENT_NAMES: Tuple[str, ...] = tuple(EVENT_PARAMS)


class Event(NamedTuple):
    """One event by name, with its arguments by parameter name.

    `Event("token", {"token": " the", "logprob": -0.3, "index": 4})` is what
    `sink.token(" the", -0.3, 4)` feeds.
    """

    name: str
    args: Dict[str, Any]

    def feed(self, sink: Sink) -> None:
        """Call the sink's method of this event's name with its arguments.

        Raises ValueError for a name outside the vocabulary or an argument the
        event does not take: the name may come from a file or a span, so it
        never selects anything but an event method.
        """
        params = EVENT_PARAMS.get(self.name)
        if params is None:
            raise ValueError(f"unknown event {self.name!r}")
        unknown = set(self.args) - set(params)
        if unknown:
            raise ValueError(f"event {self.name!r} takes no argument {sorted(unknown)[0]!r}")
        getattr(sink, self.name)(**self.args)
