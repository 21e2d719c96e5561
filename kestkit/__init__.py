"""kestkit: plug the kest regulator into the agent stacks people already run.

The core of kestkit is the *sink*: integrations feed a sink, one method per
`kest.LLMEvent` factory, and ask it for a `Verdict`. The plain sink,
`RegulatorSink`, wraps a `kest.Regulator`; other sinks wrap an inner sink
and pass everything on. Every entry point accepts a sink or a bare
`kest.Regulator`.

Integrations live in their own modules and import their SDK lazily:
`kestkit.openai`, `kestkit.otel`, `kestkit.langchain`, `kestkit.agents`.
Importing `kestkit` itself needs only `kest`.
"""

from ._events import EVENT_NAMES, EVENT_PARAMS, Event
from ._faults import KestkitWarning
from ._sink import (
    CERTAIN_LOGPROB,
    Alert,
    RegulatorSink,
    RunStopped,
    Sink,
    SinkWrapper,
    Stop,
    Verdict,
    as_sink,
    provider_logprob,
)
from ._turns import TurnTracker

__all__ = [
    "CERTAIN_LOGPROB",
    "EVENT_NAMES",
    "EVENT_PARAMS",
    "Alert",
    "Event",
    "KestkitWarning",
    "RegulatorSink",
    "RunStopped",
    "Sink",
    "SinkWrapper",
    "Stop",
    "TurnTracker",
    "Verdict",
    "as_sink",
    "provider_logprob",
]
