"""Sinks: what kestkit's integrations feed instead of a bare regulator.

A `kest.LLMEvent` shows only its kind, so nothing beside the regulator can
read an event back. Integrations therefore call a sink, one method per event
factory with the factory's parameters, and a chain of sinks can each look at
the arguments on the way in: the guard watches tool arguments and spend, the
recorder writes an event log, the metrics publisher snapshots after decide.

The innermost sink, `RegulatorSink`, feeds a `kest.Regulator` and owns the
thread rule: a regulator belongs to the thread that created it, and calls
from any other thread are queued and applied, in order, at the sink's next
call on the owner thread (or at `apply_pending()`). The queue is bounded
(`RegulatorSink.MAX_PENDING` events by default); when it is full, tokens
are dropped first. Wrapping sinks derive from `SinkWrapper`, which passes
everything on.
"""

from __future__ import annotations

import collections
import math
import threading
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, Mapping, Optional, Sequence, Tuple, Union

import kest
from kest import Decision, LLMEvent, Regulator

from ._faults import KestkitWarning

# The module reads a logprob of 0.0 as "the provider gave none". A provider's
# 0.0 is a certain token, so integrations pass the nearest negative double.
CERTAIN_LOGPROB: float = -math.ulp(0.0)


def provider_logprob(logprob: Optional[float]) -> float:
    """The logprob to feed for a provider's value; None means unavailable.

    A provider's exact 0.0 (a certain token) becomes `CERTAIN_LOGPROB`, since
    the module reads 0.0 as "no logprob".
    """
    if logprob is None:
        return 0.0
    if logprob == 0.0:
        return CERTAIN_LOGPROB
    return float(logprob)


@dataclass(frozen=True)
class Stop:
    """The one thing a loop must obey: stop this run.

    `kind` is machine-readable ("cost_cap_reached", "budget_exceeded", ...),
    `details` holds the figures behind it, `suggestion` is a sentence for a
    person or for the next prompt.
    """

    kind: str
    details: Mapping[str, Any] = field(default_factory=dict)
    suggestion: str = ""


@dataclass(frozen=True)
class Alert:
    """A warning that has not escalated to a stop: the loop may go on."""

    kind: str
    details: Mapping[str, Any] = field(default_factory=dict)
    suggestion: str = ""


@dataclass(frozen=True)
class Verdict:
    """What a sink's `decide()` answers.

    `decision` is kest's own `Decision`, unchanged. `stop` is set when the
    run must end; `warning` when something is worth acting on but does not
    yet stop the run. At most one of each, chosen by the sink chain's
    precedence.
    """

    decision: Decision
    stop: Optional[Stop] = None
    warning: Optional[Alert] = None

    @property
    def should_stop(self) -> bool:
        return self.stop is not None


class RunStopped(Exception):
    """Raised by integrations whose SDK ends runs with an exception."""

    def __init__(self, stop: Stop) -> None:
        super().__init__(f"{stop.kind}: {stop.suggestion}" if stop.suggestion else stop.kind)
        self.stop = stop


def verdict_from_decision(decision: Decision, prelude: Optional[str]) -> Verdict:
    """kest's decision as a verdict: a circuit break stops, the rest warn."""
    if decision.is_circuit_break():
        reason = decision.reason
        assert reason is not None
        details: Dict[str, Any] = {}
        for name in (
            "tokens_spent",
            "tokens_cap",
            "mean_quality_last_n",
            "turns",
            "mean_delta",
            "cluster",
            "failure_count",
            "tool_name",
            "consecutive_count",
        ):
            value = getattr(reason, name)
            if value is not None:
                details[name] = value
        return Verdict(decision, stop=Stop(reason.kind, details, decision.suggestion or ""))
    if decision.is_scope_drift():
        task = list(decision.task_tokens or [])
        drift = list(decision.drift_tokens or [])
        return Verdict(
            decision,
            warning=Alert(
                "scope_drift_warn",
                {"drift_score": decision.drift_score, "task_tokens": task, "drift_tokens": drift},
                "The response drifted from the task; steer back to: " + ", ".join(task) + ".",
            ),
        )
    if decision.is_procedural_warning():
        patterns = list(decision.patterns or [])
        return Verdict(
            decision,
            warning=Alert(
                "procedural_warning",
                {
                    "clusters": [p.topic_cluster for p in patterns],
                    "corrections": [c for p in patterns for c in p.example_corrections],
                },
                prelude or "",
            ),
        )
    return Verdict(decision)


class Sink:
    """The interface every sink offers; `SinkWrapper` and `RegulatorSink` implement it.

    Event methods carry the names and parameters of `kest.LLMEvent`'s
    factories, with a few kestkit-only keywords. None of them returns
    anything; none raises for being called on the wrong thread.
    """

    #: True when some sink in the chain must see every token; integrations
    #: then call `token()` instead of the module's fast path.
    wants_tokens: bool = False

    @property
    def regulator(self) -> Regulator:
        raise NotImplementedError

    def turn_start(self, user_message: str) -> None:
        raise NotImplementedError

    def token(self, token: str, logprob: float, index: int) -> None:
        raise NotImplementedError

    def turn_complete(self, full_response: str) -> None:
        raise NotImplementedError

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        *,
        model: Optional[str] = None,
        cached_input_tokens: Optional[int] = None,
        reasoning_tokens: Optional[int] = None,
    ) -> None:
        raise NotImplementedError

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        raise NotImplementedError

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        raise NotImplementedError

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        raise NotImplementedError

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
        raise NotImplementedError

    def usage_missing(self) -> None:
        """A model call ended without reporting its usage."""
        raise NotImplementedError

    def decide(self) -> Verdict:
        raise NotImplementedError

    def corrections_prelude(self) -> Optional[str]:
        raise NotImplementedError

    def inject_corrections(self, prompt: str) -> str:
        raise NotImplementedError

    def apply_pending(self) -> int:
        """Apply events queued from other threads; returns how many (0 off the owner thread)."""
        raise NotImplementedError

    def token_fast_path(self) -> Optional[Callable[[LLMEvent], None]]:
        """The regulator's bound `on_event`, when tokens may bypass the chain.

        Returns None when a sink wants tokens or the caller is not on the
        owner thread; the caller then feeds `token()`. Integrations ask once
        per stream and pair it with the bound `LLMEvent.token`, so a token
        costs one factory call and one `on_event`, and no kestkit object.
        """
        raise NotImplementedError


class RegulatorSink(Sink):
    """The plain sink: feeds one `kest.Regulator`.

    Create it on the regulator's owner thread (the thread that created the
    regulator), or name that thread with `owner_thread` (a
    `threading.get_ident()` value). Events from other threads are turned into
    `LLMEvent`s at once (so a bad argument still raises where it was given)
    and queued; `decide()` off the owner thread returns the verdict as of the
    last event applied on it.

    The cached verdict that other threads read is kept up to date only once
    another thread has used the sink: a single-threaded loop pays for a
    decision only when it asks for one.

    The queue holds at most `max_pending` events (`MAX_PENDING`, 10,000, by
    default: a little over 1 MiB), so an owner thread that stops calling
    costs bounded memory. When it is full, tokens go first: an arriving
    token is dropped, and an arriving tool, cost, turn or feedback event
    clears the queued tokens to make room (tokens are then dropped on
    arrival until the owner applies the queue). Only a queue full of such
    events drops one, with a `KestkitWarning` once per overflow. Both
    counts are kept (`dropped_tokens`, `dropped_events`). A thread that
    feeds the sink never waits for its owner: the owner may be the one
    that is stuck.
    """

    #: The default bound of the queue of events from other threads.
    MAX_PENDING = 10_000

    def __init__(
        self,
        regulator: Regulator,
        *,
        owner_thread: Optional[int] = None,
        max_pending: int = MAX_PENDING,
    ) -> None:
        if not isinstance(regulator, Regulator):
            raise TypeError(f"expected a kest.Regulator, got {type(regulator).__name__}")
        if isinstance(max_pending, bool) or not isinstance(max_pending, int) or max_pending < 1:
            raise ValueError(f"max_pending must be a positive integer, got {max_pending!r}")
        self._regulator = regulator
        self._owner = threading.get_ident() if owner_thread is None else owner_thread
        # Events from other threads; replaced, not emptied, when the owner
        # takes them, so that producers append under the lock only.
        self._pending: Deque[LLMEvent] = collections.deque()
        self._pending_lock = threading.Lock()
        self._max_pending = max_pending
        self._queued_tokens = 0  # tokens in _pending
        self._tokens_refused = False  # tokens were cleared: refuse them until applied
        self._overflow_warned = False
        self._dropped_tokens = 0
        self._dropped_events = 0
        # For messages from other threads, where the regulator is not to be used.
        self._user_id: Optional[str] = regulator.user_id() if self._on_owner() else None
        self._on_event = regulator.on_event
        self._verdict: Optional[Verdict] = None
        self._verdict_lock = threading.Lock()
        self._shared = False  # another thread has used this sink
        self.usage_missing_count = 0
        if self._on_owner():
            self._refresh()

    # -- the thread rule ---------------------------------------------------

    @property
    def owner_thread(self) -> int:
        return self._owner

    def _on_owner(self) -> bool:
        return threading.get_ident() == self._owner

    def apply_pending(self) -> int:
        if not self._on_owner():
            return 0
        return self._drain()

    @property
    def max_pending(self) -> int:
        """The most events queued from other threads at once."""
        return self._max_pending

    @property
    def dropped_tokens(self) -> int:
        """Tokens from other threads dropped because the queue was full."""
        return self._dropped_tokens

    @property
    def dropped_events(self) -> int:
        """Events other than tokens dropped because the queue was full of them."""
        return self._dropped_events

    def _drain(self) -> int:
        applied = 0
        while self._pending:
            with self._pending_lock:
                pending = self._pending
                self._pending = collections.deque()
                self._queued_tokens = 0
                self._tokens_refused = False
                self._overflow_warned = False
            try:
                while pending:
                    self._on_event(pending.popleft())
                    applied += 1
            except BaseException:
                with self._pending_lock:  # what was not applied stays first
                    pending.extend(self._pending)
                    self._pending = pending
                    self._queued_tokens = sum(1 for e in pending if e.kind == "token")
                raise
        if applied:
            self._refresh()
        return applied

    def _enqueue(self, event: LLMEvent) -> None:
        # From a thread other than the owner's: never waits for the owner.
        self._shared = True
        with self._pending_lock:
            pending = self._pending
            if len(pending) < self._max_pending:
                pending.append(event)
                return
            if self._queued_tokens:
                # Full: the queued tokens make room for this event.
                self._pending = collections.deque(e for e in pending if e.kind != "token")
                self._dropped_tokens += self._queued_tokens
                self._queued_tokens = 0
                self._tokens_refused = True
                self._pending.append(event)
                return
            self._dropped_events += 1
            warn = not self._overflow_warned
            self._overflow_warned = True
        if warn:
            warnings.warn(
                f"kestkit: the RegulatorSink of user {self._user_id!r} dropped a {event.kind} "
                f"event from another thread: {self._max_pending} events wait for its owner "
                "thread, which applies them at its next call on the sink (decide(), "
                "apply_pending())",
                KestkitWarning,
                stacklevel=4,
            )

    def _enqueue_token(self, event: LLMEvent) -> None:
        self._shared = True
        with self._pending_lock:
            if len(self._pending) < self._max_pending and not self._tokens_refused:
                self._pending.append(event)
                self._queued_tokens += 1
            else:
                self._dropped_tokens += 1

    def _feed(self, event: LLMEvent) -> None:
        if self._on_owner():
            if self._pending:
                self._drain()
            self._on_event(event)
            if self._shared:
                self._refresh()
        else:
            self._enqueue(event)

    def _refresh(self) -> Verdict:
        decision = self._regulator.decide()
        prelude = (
            self._regulator.corrections_prelude() if decision.is_procedural_warning() else None
        )
        verdict = verdict_from_decision(decision, prelude)
        with self._verdict_lock:
            self._verdict = verdict
        return verdict

    # -- events ------------------------------------------------------------

    @property
    def regulator(self) -> Regulator:
        return self._regulator

    def turn_start(self, user_message: str) -> None:
        self._feed(LLMEvent.turn_start(user_message))

    def token(self, token: str, logprob: float, index: int) -> None:
        event = LLMEvent.token(token, logprob, index)
        if self._on_owner():
            if self._pending:
                self._drain()
            # Tokens change nothing that a decision reads, so the cached
            # verdict stays valid.
            self._on_event(event)
        else:
            self._enqueue_token(event)

    def turn_complete(self, full_response: str) -> None:
        self._feed(LLMEvent.turn_complete(full_response))

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        *,
        model: Optional[str] = None,
        cached_input_tokens: Optional[int] = None,
        reasoning_tokens: Optional[int] = None,
    ) -> None:
        self._feed(LLMEvent.cost(tokens_in, tokens_out, wallclock_ms, provider))

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        self._feed(LLMEvent.quality_feedback(quality, fragment_spans))

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        self._feed(LLMEvent.user_correction(correction_message, corrects_last))

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        self._feed(LLMEvent.tool_call(tool_name, args_json))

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
        self._feed(LLMEvent.tool_result(tool_name, success, duration_ms, error_summary))

    def usage_missing(self) -> None:
        # kest has no event for it; the count is there for callers, and
        # the guard turns it into a stop.
        self.usage_missing_count += 1

    # -- reading -----------------------------------------------------------

    def decide(self) -> Verdict:
        if self._on_owner():
            if self._pending:
                self._drain()
            return self._refresh()
        self._shared = True
        with self._verdict_lock:
            verdict = self._verdict
        if verdict is None:
            raise RuntimeError(
                "kestkit: decide() was called off the regulator's thread before any "
                "call on it; create the sink on the thread that owns the regulator"
            )
        return verdict

    def corrections_prelude(self) -> Optional[str]:
        if self._on_owner():
            if self._pending:
                self._drain()
            return self._regulator.corrections_prelude()
        warning = self.decide().warning
        if warning is not None and warning.kind == "procedural_warning":
            return warning.suggestion or None
        return None

    def inject_corrections(self, prompt: str) -> str:
        if self._on_owner():
            if self._pending:
                self._drain()
            return self._regulator.inject_corrections(prompt)
        # Off the owner thread: the same text the regulator builds, from the
        # prelude as of the last applied event.
        prelude = self.corrections_prelude()
        return prompt if prelude is None else prelude + "\n\nCurrent request: " + prompt

    def token_fast_path(self) -> Optional[Callable[[LLMEvent], None]]:
        if self.wants_tokens or not self._on_owner():
            return None
        if self._pending:
            self._drain()
        return self._on_event

    def __repr__(self) -> str:
        user = self._regulator.user_id() if self._on_owner() else self._user_id
        dropped = self._dropped_tokens + self._dropped_events
        return f"RegulatorSink(user={user!r}, pending={len(self._pending)}" + (
            f", dropped={dropped})" if dropped else ")"
        )


class SinkWrapper(Sink):
    """A sink that passes every call on to an inner sink.

    Subclasses override the events they watch (calling `super()`), and
    `decide()` to merge their own verdict into the inner one.
    """

    def __init__(self, inner: Union[Sink, Regulator]) -> None:
        self.inner: Sink = as_sink(inner)

    @property
    def wants_tokens(self) -> bool:  # type: ignore[override]
        return self.inner.wants_tokens

    @property
    def regulator(self) -> Regulator:
        return self.inner.regulator

    def turn_start(self, user_message: str) -> None:
        self.inner.turn_start(user_message)

    def token(self, token: str, logprob: float, index: int) -> None:
        self.inner.token(token, logprob, index)

    def turn_complete(self, full_response: str) -> None:
        self.inner.turn_complete(full_response)

    def cost(
        self,
        tokens_in: int,
        tokens_out: int,
        wallclock_ms: int,
        provider: Optional[str] = None,
        *,
        model: Optional[str] = None,
        cached_input_tokens: Optional[int] = None,
        reasoning_tokens: Optional[int] = None,
    ) -> None:
        self.inner.cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        self.inner.quality_feedback(quality, fragment_spans)

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        self.inner.user_correction(correction_message, corrects_last)

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        self.inner.tool_call(tool_name, args_json, call_id=call_id)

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
        if output is None and output_digest is None:  # sinks written before output= take none
            self.inner.tool_result(tool_name, success, duration_ms, error_summary, call_id=call_id)
        else:
            self.inner.tool_result(
                tool_name,
                success,
                duration_ms,
                error_summary,
                call_id=call_id,
                output=output,
                output_digest=output_digest,
            )

    def usage_missing(self) -> None:
        self.inner.usage_missing()

    def decide(self) -> Verdict:
        return self.inner.decide()

    def corrections_prelude(self) -> Optional[str]:
        return self.inner.corrections_prelude()

    def inject_corrections(self, prompt: str) -> str:
        return self.inner.inject_corrections(prompt)

    def apply_pending(self) -> int:
        return self.inner.apply_pending()

    def token_fast_path(self) -> Optional[Callable[[LLMEvent], None]]:
        if self.wants_tokens:
            return None
        return self.inner.token_fast_path()

    def find(self, kind: type) -> Optional[Sink]:
        """The first sink of type `kind` in this chain, this one included."""
        sink: Optional[Sink] = self
        while sink is not None:
            if isinstance(sink, kind):
                return sink
            sink = getattr(sink, "inner", None)
        return None


def as_sink(target: Union[Sink, Regulator]) -> Sink:
    """A sink for `target`: itself if it is one, the plain sink for a bare regulator."""
    if isinstance(target, Sink):
        return target
    if isinstance(target, kest.Regulator):
        return RegulatorSink(target)
    raise TypeError(f"expected a kestkit sink or a kest.Regulator, got {type(target).__name__}")
