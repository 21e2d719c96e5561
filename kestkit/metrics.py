"""Regulator metrics for Prometheus and OpenTelemetry, read safely from any thread.

Exporters read on their own threads, and a regulator may be read only on
the thread that owns it: an OpenTelemetry callback or a `prometheus_client`
collector that reads a regulator gets its thread fault. So a `Publisher`
takes the figures on the owner thread and keeps a copy, and the exporters
here read only that copy.

    publisher = Publisher()
    prometheus_client.REGISTRY.register(PrometheusCollector(publisher))
    ...
    sink = publisher.wrap(regulator)        # feed this sink instead
    run_turn(sink)

- Per-turn values (the turn's tool calls, failures and tool time) and the
  confidence and logprob coverage are gauges, per user.
- Counters accumulate across turns, regulators and restores:
  `kest_tool_calls_total`, `kest_tool_failures_total`,
  `kest_tool_duration_seconds_total`, `kest_tokens_out_total`,
  `kest_implicit_corrections_total`.
- Without a user label, exporters give the counters summed over every user
  and leave the per-user gauges out; a user label is opt-in, since it makes
  one series per user.
"""

from __future__ import annotations

import threading
import time
import warnings
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Tuple,
    Union,
)

from kest import Regulator

from ._faults import contained
from ._sink import RegulatorSink, Sink, SinkWrapper, Verdict

__all__ = [
    "CardinalityWarning",
    "Published",
    "Publisher",
    "PrometheusCollector",
    "UserMetrics",
    "register_otel_metrics",
]


class CardinalityWarning(UserWarning):
    """A metric label that makes one series per user was turned on."""


class UserMetrics(NamedTuple):
    """One user's published figures: gauges as last taken, counters so far.

    Gauges are None until a snapshot was taken on the regulator's thread.
    """

    user_id: str
    confidence: Optional[float] = None
    logprob_coverage: Optional[float] = None
    cost_cap_tokens: Optional[float] = None
    turn_tool_calls: Optional[float] = None
    turn_tool_failures: Optional[float] = None
    turn_tool_duration_seconds: Optional[float] = None
    tool_calls_total: float = 0.0
    tool_failures_total: float = 0.0
    tool_duration_seconds_total: float = 0.0
    tokens_out_total: float = 0.0
    implicit_corrections_total: float = 0.0
    updated_at: float = 0.0


COUNTERS: Tuple[str, ...] = (
    "tool_calls_total",
    "tool_failures_total",
    "tool_duration_seconds_total",
    "tokens_out_total",
    "implicit_corrections_total",
)


class Published(NamedTuple):
    """What exporters read: a copy, made under the publisher's lock."""

    users: Mapping[str, UserMetrics]

    def total(self, counter: str) -> float:
        """A counter summed over every user."""
        return float(sum(getattr(u, counter) for u in self.users.values()))


class _Book:
    """The published figures, shared by a publisher and the sinks it wraps.

    Counters are kept in place per user and the gauges as one tuple, so an
    event costs a lock and a few additions; `copy()` builds the records.
    """

    __slots__ = ("lock", "counters", "gauges", "seen")

    def __init__(self) -> None:
        self.lock = threading.Lock()
        # Per user, in the order of COUNTERS, but tool time in whole
        # milliseconds (as kest counts it), so that sums stay exact.
        self.counters: Dict[str, List[float]] = {}
        # Per user: the six gauges of UserMetrics and the time taken.
        self.gauges: Dict[str, Tuple[float, ...]] = {}
        # The last snapshot `publish(reg)` took, per user.
        self.seen: Dict[str, Mapping[str, float]] = {}

    def _counters(self, user_id: str) -> List[float]:
        counters = self.counters.get(user_id)
        if counters is None:
            counters = self.counters[user_id] = [0.0] * len(COUNTERS)
        return counters

    def add(
        self,
        user_id: str,
        calls: float = 0.0,
        failures: float = 0.0,
        millis: float = 0.0,
        tokens: float = 0.0,
        implicit: float = 0.0,
    ) -> None:
        with self.lock:
            c = self._counters(user_id)
            c[0] += calls
            c[1] += failures
            c[2] += millis
            c[3] += tokens
            c[4] += implicit

    def snapshot(self, user_id: str, snap: Mapping[str, float]) -> None:
        gauges = (
            snap["kest.confidence"],
            snap["kest.logprob_coverage"],
            snap["kest.cost_cap_tokens"],
            snap["kest.tool_total_calls"],
            snap["kest.tool_failure_count"],
            snap["kest.tool_total_duration_ms"] / 1000.0,
            time.time(),
        )
        with self.lock:
            self._counters(user_id)
            self.gauges[user_id] = gauges

    def copy(self) -> Published:
        with self.lock:
            counters = {
                user: (c[0], c[1], c[2] / 1000.0, c[3], c[4]) for user, c in self.counters.items()
            }
            gauges = dict(self.gauges)
        users: Dict[str, UserMetrics] = {}
        for user, c in counters.items():
            g = gauges.get(user)
            shown: Tuple[Any, ...] = g if g is not None else (None,) * 6 + (0.0,)
            users[user] = UserMetrics._make((user,) + shown[:6] + c + shown[6:])
        return Published(users)


def _grown(new: float, old: float) -> float:
    """The increase of a value that may start again from 0 (a new turn, a restore)."""
    return new - old if new >= old else new


def _owner_of(sink: Sink) -> int:
    node: Any = sink
    while node is not None:
        if isinstance(node, RegulatorSink):
            return node.owner_thread
        node = getattr(node, "inner", None)
    return threading.get_ident()


class _NoInner(Sink):
    """The inner sink of a publisher made without one: every use is an error."""

    def __getattribute__(self, name: str) -> Any:
        if name in ("wants_tokens", "__class__"):
            return object.__getattribute__(self, name)
        raise RuntimeError(
            "this Publisher wraps no sink; feed publisher.wrap(sink_or_regulator) instead"
        )


class Publisher(SinkWrapper):
    """A sink that publishes its regulator's metrics, and what exporters read.

    As a sink (`Publisher(inner)` or `publisher.wrap(inner)`), it counts the
    tool and cost events as they pass (from any thread; counted once the
    inner sink has taken them), and takes the regulator's gauges on the
    owner thread after each `decide()`. `publish(reg)` publishes a bare
    regulator instead, on the regulator's thread at each turn's end. Every sink made by `wrap` publishes into the same figures, keyed
    by user id, and exporters read `published()`.
    """

    def __init__(self, inner: Union[Sink, Regulator, None] = None) -> None:
        self._book = _Book()
        self._bind(inner)

    def _bind(self, inner: Union[Sink, Regulator, None]) -> None:
        self._user: Optional[str] = None
        self._early: Optional[List[float]] = None
        self._implicit_seen = 0.0
        if inner is None:
            self.inner = _NoInner()
            self._owner = -1
            return
        super().__init__(inner)
        self._owner = _owner_of(self.inner)
        if threading.get_ident() == self._owner:
            self._user = self.inner.regulator.user_id()
            self._snapshot()

    def wrap(self, inner: Union[Sink, Regulator]) -> Publisher:
        """A sink over `inner` that publishes into this publisher's figures."""
        sink = Publisher.__new__(Publisher)
        sink._book = self._book
        sink._bind(inner)
        return sink

    # -- reading -----------------------------------------------------------

    def published(self) -> Published:
        """A copy of every user's figures; safe on any thread."""
        return self._book.copy()

    def publish(self, regulator: Regulator, *, turn_ended: bool = True) -> None:
        """Publish a bare regulator's figures; call it on the regulator's thread.

        Call it once a turn, after the turn's last decide: the turn's tool
        values are then added to the counters (`turn_ended=False` updates the
        gauges alone, for a look in the middle of a turn). Output tokens and
        implicit corrections are cumulative in the regulator, so they count
        by how much they grew since this user's last publish (from 0 again
        after a restore). With a sink, prefer `wrap(regulator)`, which counts
        every event as it passes.
        """
        snap = regulator.metrics_snapshot()
        user_id = regulator.user_id()
        with self._book.lock:
            last: Mapping[str, float] = self._book.seen.get(user_id) or {}
            self._book.seen[user_id] = snap
        tokens = _grown(snap["kest.total_tokens_out"], last.get("kest.total_tokens_out", 0.0))
        implicit = _grown(
            snap["kest.implicit_corrections_count"],
            last.get("kest.implicit_corrections_count", 0.0),
        )
        if turn_ended:
            self._book.add(
                user_id,
                snap["kest.tool_total_calls"],
                snap["kest.tool_failure_count"],
                snap["kest.tool_total_duration_ms"],
                tokens,
                implicit,
            )
        else:
            self._book.add(user_id, tokens=tokens, implicit=implicit)
        self._book.snapshot(user_id, snap)

    # -- the sink ----------------------------------------------------------

    def _snapshot(self) -> None:
        regulator = self.inner.regulator
        user = self._user if self._user is not None else regulator.user_id()
        snap = regulator.metrics_snapshot()
        implicit = snap["kest.implicit_corrections_count"]
        grown = _grown(implicit, self._implicit_seen)
        self._implicit_seen = implicit
        with self._book.lock:
            self._user = user
            early, self._early = self._early, None
        self._book.snapshot(user, snap)
        if early is not None:
            self._book.add(user, *early)
        if grown:
            self._book.add(user, implicit=grown)

    def _count(self, calls: float, failures: float, millis: float, tokens: float) -> None:
        user = self._user
        if user is None:
            with self._book.lock:
                if self._user is None:
                    # Made off the owner thread and not used on it yet: the
                    # user id cannot be read, so the counts wait for the
                    # first decide there.
                    early = self._early if self._early is not None else [0.0] * 4
                    self._early = [a + b for a, b in zip(early, (calls, failures, millis, tokens))]
                    return
                user = self._user
        self._book.add(user, calls, failures, millis, tokens)

    def decide(self) -> Verdict:
        verdict = self.inner.decide()
        if threading.get_ident() == self._owner:
            self._snapshot()
        return verdict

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
        super().cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )
        self._count(0.0, 0.0, 0.0, float(tokens_out))

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        super().tool_call(tool_name, args_json, call_id=call_id)
        self._count(1.0, 0.0, 0.0, 0.0)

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
        super().tool_result(
            tool_name,
            success,
            duration_ms,
            error_summary,
            call_id=call_id,
            output=output,
            output_digest=output_digest,
        )
        self._count(0.0, 0.0 if success else 1.0, float(duration_ms), 0.0)

    def __repr__(self) -> str:
        return f"Publisher(user={self._user!r}, users={len(self._book.counters)})"


# -- Prometheus ----------------------------------------------------------------

# (name, help, UserMetrics field) in exposition order. Counter names are given
# without the _total suffix, which prometheus_client adds.
_PROM_COUNTERS: Tuple[Tuple[str, str, str], ...] = (
    ("kest_tool_calls", "Tool calls fed to kest regulators.", "tool_calls_total"),
    ("kest_tool_failures", "Tool results that reported a failure.", "tool_failures_total"),
    (
        "kest_tool_duration_seconds",
        "Time spent in tools, from the tool results' durations.",
        "tool_duration_seconds_total",
    ),
    ("kest_tokens_out", "Output tokens from the cost events.", "tokens_out_total"),
    (
        "kest_implicit_corrections",
        "Retries that kest recorded as corrections by itself.",
        "implicit_corrections_total",
    ),
)
_PROM_GAUGES: Tuple[Tuple[str, str, str], ...] = (
    ("kest_confidence", "Confidence in the current response, 0 to 1.", "confidence"),
    (
        "kest_logprob_coverage_ratio",
        "Share of the current turn's tokens with usable logprobs.",
        "logprob_coverage",
    ),
    ("kest_cost_cap_tokens", "The regulator's output-token cap.", "cost_cap_tokens"),
    ("kest_turn_tool_calls", "Tool calls in the current turn.", "turn_tool_calls"),
    ("kest_turn_tool_failures", "Failed tool results in the current turn.", "turn_tool_failures"),
    (
        "kest_turn_tool_duration_seconds",
        "Time spent in tools in the current turn.",
        "turn_tool_duration_seconds",
    ),
)

_CARDINALITY = (
    "a per-user label makes one series per user and metric; with many users this "
    "can overload the metrics backend. Leave it off to export counters summed over users."
)


class PrometheusCollector:
    """A `prometheus_client` collector over a publisher's published figures.

    Register it with a `CollectorRegistry`. With `user_label=None` (the
    default) it exports the counters summed over every user and no gauges;
    with `user_label="user"` (any label name) it exports every counter and
    gauge per user, under that label, and warns about label cardinality.
    Scrapes read only the published copy, never a regulator.
    """

    def __init__(self, publisher: Publisher, *, user_label: Optional[str] = None) -> None:
        try:
            import prometheus_client  # noqa: F401
        except ImportError as exc:
            raise ImportError(
                "kestkit.metrics.PrometheusCollector needs prometheus_client: "
                "pip install 'kest-regulator[prometheus]'"
            ) from exc
        if not isinstance(publisher, Publisher):
            raise TypeError(f"expected a kestkit Publisher, got {type(publisher).__name__}")
        if user_label is not None:
            warnings.warn(f"kestkit.metrics: {_CARDINALITY}", CardinalityWarning, stacklevel=2)
        self._publisher = publisher
        self._label = user_label

    def describe(self) -> Iterator[Any]:
        # Names only, so registering does not read the figures.
        return self._families(None)

    def collect(self) -> Iterator[Any]:
        return self._families(self._publisher.published())

    def _families(self, published: Optional[Published]) -> Iterator[Any]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        label = self._label
        labels = [label] if label is not None else None
        for name, doc, field_name in _PROM_COUNTERS:
            unit = "seconds" if name.endswith("_seconds") else ""
            counter = CounterMetricFamily(name, doc, labels=labels, unit=unit)
            if published is not None:
                if label is None:
                    counter.add_metric([], published.total(field_name))
                else:
                    for user in sorted(published.users):
                        counter.add_metric([user], getattr(published.users[user], field_name))
            yield counter
        if label is None:
            return
        for name, doc, field_name in _PROM_GAUGES:
            unit = "seconds" if name.endswith("_seconds") else ""
            gauge = GaugeMetricFamily(name, doc, labels=[label], unit=unit)
            if published is not None:
                for user in sorted(published.users):
                    value = getattr(published.users[user], field_name)
                    if value is not None:
                        gauge.add_metric([user], value)
            yield gauge


# -- OpenTelemetry ---------------------------------------------------------------

# Beside the GenAI client metrics (gen_ai.client.token.usage, ...): dotted
# names, UCUM units, the token counter carrying gen_ai.token.type.
_OTEL_COUNTERS: Tuple[Tuple[str, str, str, str], ...] = (
    ("kest.tool.calls", "{call}", "Tool calls fed to kest regulators.", "tool_calls_total"),
    (
        "kest.tool.failures",
        "{call}",
        "Tool results that reported a failure.",
        "tool_failures_total",
    ),
    ("kest.tool.duration", "s", "Time spent in tools.", "tool_duration_seconds_total"),
    ("kest.token.usage", "{token}", "Output tokens from the cost events.", "tokens_out_total"),
    (
        "kest.implicit_corrections",
        "{correction}",
        "Retries that kest recorded as corrections by itself.",
        "implicit_corrections_total",
    ),
)
_OTEL_GAUGES: Tuple[Tuple[str, str, str, str], ...] = (
    ("kest.confidence", "1", "Confidence in the current response.", "confidence"),
    ("kest.logprob.coverage", "1", "Share of tokens with usable logprobs.", "logprob_coverage"),
    ("kest.cost_cap", "{token}", "The regulator's output-token cap.", "cost_cap_tokens"),
    ("kest.turn.tool.calls", "{call}", "Tool calls in the current turn.", "turn_tool_calls"),
    ("kest.turn.tool.failures", "{call}", "Failed tool results in the turn.", "turn_tool_failures"),
    (
        "kest.turn.tool.duration",
        "s",
        "Time in tools in the current turn.",
        "turn_tool_duration_seconds",
    ),
)


def register_otel_metrics(
    meter: Any, publisher: Publisher, *, user_attribute: Optional[str] = None
) -> List[Any]:
    """Observable instruments on `meter` that read `publisher`'s copy.

    Counters are `ObservableCounter`s, the rest `ObservableGauge`s. Without
    `user_attribute`, counters are summed over users and the gauges report
    nothing; with it (e.g. "user.id"), each observation carries the user id
    under that attribute, which makes one series per user. The callbacks run
    on the SDK's reader thread and never touch a regulator or raise into it.
    Returns the instruments.
    """
    try:
        from opentelemetry.metrics import Observation
    except ImportError as exc:
        raise ImportError(
            "kestkit.metrics.register_otel_metrics needs the OpenTelemetry API: "
            "pip install 'kest-regulator[otel]'"
        ) from exc
    if not isinstance(publisher, Publisher):
        raise TypeError(f"expected a kestkit Publisher, got {type(publisher).__name__}")
    if user_attribute is not None:
        warnings.warn(f"kestkit.metrics: {_CARDINALITY}", CardinalityWarning, stacklevel=2)

    def observe(
        field_name: str, counter: bool, extra: Mapping[str, str]
    ) -> Callable[[Any], Iterable[Any]]:
        def callback(options: Any) -> Iterable[Any]:
            out: List[Any] = []
            with contained("the published kest metrics"):
                published = publisher.published()
                if user_attribute is None:
                    if counter:
                        out.append(Observation(published.total(field_name), dict(extra)))
                    return out
                for user in sorted(published.users):
                    value = getattr(published.users[user], field_name)
                    if value is not None:
                        out.append(Observation(value, {user_attribute: user, **extra}))
            return out

        return callback

    instruments: List[Any] = []
    for name, unit, doc, field_name in _OTEL_COUNTERS:
        extra = {"gen_ai.token.type": "output"} if name == "kest.token.usage" else {}
        instruments.append(
            meter.create_observable_counter(
                name, callbacks=[observe(field_name, True, extra)], unit=unit, description=doc
            )
        )
    for name, unit, doc, field_name in _OTEL_GAUGES:
        instruments.append(
            meter.create_observable_gauge(
                name, callbacks=[observe(field_name, False, {})], unit=unit, description=doc
            )
        )
    return instruments
