"""Hard budgets: limits per run and per user that stop whatever the quality.

kest's own cost cap breaks only when recent quality is poor, so a loop that
nobody grades is never stopped by it. A `Budget` counts what the sink sees
(tokens, model calls, tool calls, time, money) and stops the run once a
spend reaches its limit.
"""

from __future__ import annotations

import math
import operator
import sys
import threading
import time
import weakref
from dataclasses import dataclass, fields
from datetime import datetime, timezone
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

from .._sink import Stop

# The order in which limits are checked, and so which one a stop names when
# several are reached at once: money first, since it is what budgets exist for.
LIMIT_NAMES: Tuple[str, ...] = (
    "max_usd",
    "max_output_tokens",
    "max_input_tokens",
    "max_llm_calls",
    "max_tool_calls",
    "max_wallclock_s",
)

# Which spend each limit reads.
_SPENT_BY_LIMIT: Mapping[str, str] = {
    "max_usd": "usd",
    "max_output_tokens": "output_tokens",
    "max_input_tokens": "input_tokens",
    "max_llm_calls": "llm_calls",
    "max_tool_calls": "tool_calls",
    "max_wallclock_s": "wallclock_s",
}

_INT_LIMITS = frozenset(
    {"max_output_tokens", "max_input_tokens", "max_llm_calls", "max_tool_calls"}
)

ONE_DAY_S = 86400.0

# Bounds of a spend: counts fit a signed 64-bit integer (one call adds at most
# 2**32), amounts stay finite.
_MAX_COUNT = 2**63 - 1
_MAX_AMOUNT = sys.float_info.max


@dataclass(frozen=True)
class Limits:
    """Any of the six limits; None means no limit. A limit fires when the spend reaches it."""

    max_output_tokens: Optional[int] = None
    max_input_tokens: Optional[int] = None
    max_llm_calls: Optional[int] = None
    max_tool_calls: Optional[int] = None
    max_wallclock_s: Optional[float] = None
    max_usd: Optional[float] = None

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            if value is None:
                continue
            if f.name in _INT_LIMITS:
                _check_count(f.name, value)
            else:
                _check_amount(f.name, value)

    def is_empty(self) -> bool:
        return all(getattr(self, name) is None for name in LIMIT_NAMES)


@dataclass(frozen=True)
class Price:
    """A model's prices in USD per million tokens.

    Cached input tokens are part of the input tokens and reasoning tokens
    part of the output tokens, as providers report them; each is charged at
    its own price when one is given, else at the input or output price.
    """

    input: float
    output: float
    cached_input: Optional[float] = None
    reasoning: Optional[float] = None

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            if value is not None:
                _check_amount(f"price {f.name}", value)

    def usd(self, tokens_in: int, tokens_out: int, cached: int, reasoning: int) -> float:
        """The price of a call; at most the largest finite float, however large the counts."""
        tokens_in = min(tokens_in, _MAX_COUNT)
        tokens_out = min(tokens_out, _MAX_COUNT)
        cached = min(cached, tokens_in)
        reasoning = min(reasoning, tokens_out)
        cached_price = self.input if self.cached_input is None else self.cached_input
        reasoning_price = self.output if self.reasoning is None else self.reasoning
        return _finite(
            (
                (tokens_in - cached) * self.input
                + cached * cached_price
                + (tokens_out - reasoning) * self.output
                + reasoning * reasoning_price
            )
            / 1e6
        )


class _Spend:
    __slots__ = ("output_tokens", "input_tokens", "llm_calls", "tool_calls", "wallclock_s", "usd")

    COUNTS = ("output_tokens", "input_tokens", "llm_calls", "tool_calls")
    AMOUNTS = ("wallclock_s", "usd")

    def __init__(self) -> None:
        self.output_tokens = 0
        self.input_tokens = 0
        self.llm_calls = 0
        self.tool_calls = 0
        self.wallclock_s = 0.0
        self.usd = 0.0

    def as_dict(self) -> Dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def add(self, name: str, amount: float) -> None:
        # Amounts saturate at the largest finite float: the state stays JSON,
        # and a limit, being finite, is reached.
        setattr(self, name, _finite(getattr(self, name) + amount))

    @classmethod
    def from_dict(cls, where: str, data: Any) -> _Spend:
        if not isinstance(data, dict):
            raise ValueError(f"guard state: {where} must be an object")
        spend = cls()
        for name in cls.COUNTS:
            setattr(spend, name, _stored_count(f"{where}.{name}", data.get(name, 0)))
        for name in cls.AMOUNTS:
            value = _stored_number(f"{where}.{name}", data.get(name, 0.0))
            if value < 0:
                raise ValueError(f"guard state: {where}.{name} must be a non-negative number")
            setattr(spend, name, value)
        return spend


class Budget:
    """Limits per run and per user; give it to `Guarded(inner, budget=...)`.

    The keyword limits apply to the run; `per_user` (a `Limits` or a mapping
    of the same names) applies to the user over `per_user_period_s` seconds
    (one day by default). Periods are aligned to the Unix epoch, so every
    worker agrees on when a period ends; at its end the user's spend starts
    again from zero. A period rolls over only forward: a wall clock that
    steps back stays in the latest period seen.

    A run lasts from the guard's creation, or from `new_run()`, to the next
    `new_run()`. Its wall-clock time is read from `clock` (monotonic seconds)
    from the run's first event; the period from `wall_clock` (Unix seconds).
    Both are injectable for tests.

    `max_usd` prices each model call from `prices` (model name -> `Price`); a
    model reported with a date suffix ("gpt-4o-2024-08-06") takes the price
    of its longest listed prefix ("gpt-4o"). A call of a model with no price
    and no `default_price` stops the run ("price_unknown") while a `max_usd`
    applies: money it cannot count is not counted as zero.

    A model call whose usage never came (`usage_missing()`) counts as an LLM
    call, never as zero tokens: after `usage_missing_after` such calls in a
    run, the budget stops the run ("usage_not_reported").

    Thread-safe: events may arrive on any thread.
    """

    def __init__(
        self,
        *,
        max_output_tokens: Optional[int] = None,
        max_input_tokens: Optional[int] = None,
        max_llm_calls: Optional[int] = None,
        max_tool_calls: Optional[int] = None,
        max_wallclock_s: Optional[float] = None,
        max_usd: Optional[float] = None,
        per_user: Union[Limits, Mapping[str, Any], None] = None,
        per_user_period_s: float = ONE_DAY_S,
        prices: Optional[Mapping[str, Price]] = None,
        default_price: Optional[Price] = None,
        usage_missing_after: int = 1,
        clock: Callable[[], float] = time.monotonic,
        wall_clock: Callable[[], float] = time.time,
    ) -> None:
        self.run_limits = Limits(
            max_output_tokens=max_output_tokens,
            max_input_tokens=max_input_tokens,
            max_llm_calls=max_llm_calls,
            max_tool_calls=max_tool_calls,
            max_wallclock_s=max_wallclock_s,
            max_usd=max_usd,
        )
        if per_user is None:
            self.user_limits = Limits()
        elif isinstance(per_user, Limits):
            self.user_limits = per_user
        elif isinstance(per_user, Mapping):
            unknown = set(per_user) - set(LIMIT_NAMES)
            if unknown:
                raise ValueError(f"per_user: no limit named {sorted(unknown)[0]!r}")
            self.user_limits = Limits(**per_user)
        else:
            raise TypeError(
                f"per_user: expected Limits or a mapping, got {type(per_user).__name__}"
            )
        _check_amount("per_user_period_s", per_user_period_s)
        if per_user_period_s <= 0:
            raise ValueError("per_user_period_s must be positive")
        self.per_user_period_s = float(per_user_period_s)
        self._prices: Dict[str, Price] = {}
        for model, price in (prices or {}).items():
            if not isinstance(model, str) or not isinstance(price, Price):
                raise TypeError("prices: expected a mapping of model name to Price")
            self._prices[model] = price
        if default_price is not None and not isinstance(default_price, Price):
            raise TypeError("default_price: expected a Price")
        self._default_price = default_price
        _check_count("usage_missing_after", usage_missing_after)
        if usage_missing_after < 1:
            raise ValueError("usage_missing_after must be at least 1")
        self.usage_missing_after = usage_missing_after
        self._clock = clock
        self._wall_clock = wall_clock
        self._counts_usd = (
            self.run_limits.max_usd is not None or self.user_limits.max_usd is not None
        )

        self._owner: Optional["weakref.ref[Any]"] = None  # the Guarded that feeds it
        self._lock = threading.Lock()
        self._run = _Spend()
        self._user = _Spend()
        self._period_start: Optional[float] = None
        self._usage_missing = 0
        self._unpriced: List[str] = []  # models with no price, this run, in order seen
        self._last: Optional[float] = None  # clock at the last event; None before the run's first

    # -- feeding (the guard calls these after its inner sink accepted the event)

    def _event(self) -> None:
        with self._lock:
            self._touch(start=True)

    def _cost(
        self,
        tokens_in: int,
        tokens_out: int,
        model: Optional[str],
        cached_input_tokens: Optional[int],
        reasoning_tokens: Optional[int],
    ) -> None:
        price = self._price(model)
        usd = 0.0
        if price is not None:
            usd = price.usd(tokens_in, tokens_out, cached_input_tokens or 0, reasoning_tokens or 0)
        with self._lock:
            self._touch(start=True)
            for spend in (self._run, self._user):
                spend.output_tokens += tokens_out
                spend.input_tokens += tokens_in
                spend.llm_calls += 1
                spend.add("usd", usd)
            if price is None and self._counts_usd:
                name = "" if model is None else model
                if name not in self._unpriced and len(self._unpriced) < 16:
                    self._unpriced.append(name)

    def _usage_missing_call(self) -> None:
        with self._lock:
            self._touch(start=True)
            self._run.llm_calls += 1
            self._user.llm_calls += 1
            self._usage_missing += 1

    def _tool_call(self) -> None:
        with self._lock:
            self._touch(start=True)
            self._run.tool_calls += 1
            self._user.tool_calls += 1

    def _price(self, model: Optional[str]) -> Optional[Price]:
        if model is not None:
            price = self._prices.get(model)
            if price is not None:
                return price
            best = ""
            for name in self._prices:
                if len(name) > len(best) and model.startswith(name + "-"):
                    best = name
            if best:
                return self._prices[best]
        return self._default_price

    def _touch(self, *, start: bool) -> None:
        # Caller holds the lock. Time is added in steps, so that a run's time
        # and the user's period share one reading of each clock.
        wall = float(self._wall_clock())
        period = wall - math.fmod(wall, self.per_user_period_s) if wall >= 0 else 0.0
        # Only forward: a wall clock stepped back (NTP, a worker whose clock
        # lags the one that saved the state) stays in the latest period seen,
        # so the user's spend in a period never starts again from zero.
        if self._period_start is None or period > self._period_start:
            self._period_start = period
            self._user = _Spend()
        if self._last is None:
            if start:
                self._last = float(self._clock())
            return
        now = float(self._clock())
        step = now - self._last
        if step > 0:
            self._run.add("wallclock_s", step)
            self._user.add("wallclock_s", step)
            self._last = now

    # -- reading -----------------------------------------------------------

    def new_run(self) -> None:
        """End the run and start another: the run's spend starts again from zero."""
        with self._lock:
            self._touch(start=False)
            self._run = _Spend()
            self._usage_missing = 0
            self._unpriced = []
            self._last = None

    def spend(self) -> Dict[str, Dict[str, Any]]:
        """What has been spent: {"run": {...}, "user": {..., "period_start": unix seconds}}."""
        with self._lock:
            self._touch(start=False)
            run = self._run.as_dict()
            run["usage_missing"] = self._usage_missing
            user = self._user.as_dict()
            user["period_start"] = self._period_start
            return {"run": run, "user": user}

    def stop(self) -> Optional[Stop]:
        """The budget's stop, if one applies now (the wall clock is read)."""
        with self._lock:
            self._touch(start=False)
            return self._stop_locked()

    def would_exceed(
        self, estimated_tokens: int, *, input_tokens: int = 0, model: Optional[str] = None
    ) -> bool:
        """The pre-call check: may the next model call be made?

        True when the budget has stopped the run already, or when a call
        producing `estimated_tokens` output tokens (and reading `input_tokens`)
        would take a spend, of the run or of the user, past its limit: the
        token limits always, and `max_usd` too when `model` is given (priced
        at full input price: the estimate counts no cache). A call that would
        land exactly on a limit is allowed; the budget stops after it.
        """
        _check_count("estimated_tokens", estimated_tokens)
        _check_count("input_tokens", input_tokens)
        if model is not None and not isinstance(model, str):
            raise TypeError(f"model: expected str or None, got {type(model).__name__}")
        usd = 0.0
        if model is not None and self._counts_usd:
            price = self._price(model)
            if price is None:
                return True  # its cost could not be counted
            usd = price.usd(input_tokens, estimated_tokens, 0, 0)
        with self._lock:
            self._touch(start=False)
            if self._stop_locked() is not None:
                return True
            for limits, spend in ((self.run_limits, self._run), (self.user_limits, self._user)):
                if (
                    limits.max_output_tokens is not None
                    and spend.output_tokens + estimated_tokens > limits.max_output_tokens
                ):
                    return True
                if (
                    limits.max_input_tokens is not None
                    and spend.input_tokens + input_tokens > limits.max_input_tokens
                ):
                    return True
                if limits.max_usd is not None and usd > 0 and spend.usd + usd > limits.max_usd:
                    return True
            return False

    def _stop_locked(self) -> Optional[Stop]:
        # A user's limit first: a new run does not lift it.
        for scope, limits, spend in (
            ("user", self.user_limits, self._user),
            ("run", self.run_limits, self._run),
        ):
            for name in LIMIT_NAMES:
                limit = getattr(limits, name)
                if limit is None:
                    continue
                spent = getattr(spend, _SPENT_BY_LIMIT[name])
                if spent >= limit:
                    return self._exceeded(scope, name, spent, limit)
        if self._usage_missing >= self.usage_missing_after:
            n = self._usage_missing
            return Stop(
                "usage_not_reported",
                {"calls_without_usage": n, "after": self.usage_missing_after},
                f"Usage not reported: {n} model call{'' if n == 1 else 's'} of this run "
                "ended without reporting token usage, so the budget cannot count the "
                "spend. End the run, and have the provider report usage (with the openai "
                'SDK\'s streams, stream_options={"include_usage": True}).',
            )
        if self._unpriced:
            models = list(self._unpriced)
            shown = ", ".join(repr(m) if m else "(no model name)" for m in models)
            return Stop(
                "price_unknown",
                {"models": models},
                f"Price unknown: the budget has no price for {shown}, so the cost cannot "
                "be counted against max_usd. End the run, and add the model to the "
                "budget's prices (or give a default_price).",
            )
        return None

    def _exceeded(self, scope: str, name: str, spent: Any, limit: Any) -> Stop:
        details: Dict[str, Any] = {"scope": scope, "limit": name, "spent": spent, "max": limit}
        shown = f"{name} {_show(spent)} of {_show(limit)}"
        if scope == "user":
            start = self._period_start or 0.0
            end = start + self.per_user_period_s
            details["period_start"] = start
            details["period_end"] = end
            renews = datetime.fromtimestamp(end, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
            text = (
                f"Budget exceeded: this user's budget for the period is spent ({shown}); "
                f"it renews at {renews}. End the run and tell the user."
            )
        else:
            text = (
                f"Budget exceeded: this run has reached its limit ({shown}). End the run "
                "and report what was done so far."
            )
        return Stop("budget_exceeded", details, text)

    # -- state -------------------------------------------------------------

    def _export(self) -> Dict[str, Any]:
        with self._lock:
            self._touch(start=False)
            return {
                "run": self._run.as_dict(),
                "usage_missing": self._usage_missing,
                "unpriced": list(self._unpriced),
                "user": self._user.as_dict(),
                "period_start": self._period_start,
            }

    def _parse(self, data: Any) -> Callable[[], None]:
        """Check exported budget state; returns the step that applies it."""
        if not isinstance(data, dict):
            raise ValueError("guard state: budget must be an object")
        run = _Spend.from_dict("budget.run", data.get("run", {}))
        user = _Spend.from_dict("budget.user", data.get("user", {}))
        missing = _stored_count("budget.usage_missing", data.get("usage_missing", 0))
        unpriced = data.get("unpriced", [])
        if not isinstance(unpriced, list) or not all(isinstance(m, str) for m in unpriced):
            raise ValueError("guard state: budget.unpriced must be a list of model names")
        period = data.get("period_start")
        if period is not None:
            period = _stored_number("budget.period_start", period, what="a number or null")

        def apply() -> None:
            with self._lock:
                self._run = run
                self._user = user
                self._usage_missing = missing
                self._unpriced = list(unpriced[:16])
                self._period_start = period
                # The time the process was down is not the run's: the clock
                # starts again at the next event.
                self._last = None
                # A period that ended while the state was stored rolls over now.
                self._touch(start=False)

        return apply

    def __repr__(self) -> str:
        run = {n: v for n, v in vars(self.run_limits).items() if v is not None}
        user = {n: v for n, v in vars(self.user_limits).items() if v is not None}
        return f"Budget(run={run}, per_user={user})"


def _finite(value: float) -> float:
    return value if value <= _MAX_AMOUNT else _MAX_AMOUNT


def _stored_count(where: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= _MAX_COUNT:
        raise ValueError(f"guard state: {where} must be an integer from 0 to 2**63 - 1")
    return value


def _stored_number(where: str, value: Any, *, what: str = "a non-negative number") -> float:
    # A JSON integer may have any number of digits: one past the float range
    # is as corrupt as NaN, and must say so as a ValueError.
    if not isinstance(value, bool) and isinstance(value, (int, float)):
        try:
            number = float(value)
        except OverflowError:
            pass
        else:
            if math.isfinite(number):
                return number
    raise ValueError(f"guard state: {where} must be {what}")


def _show(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.4g}" if abs(value) < 1e4 else f"{value:.0f}"
    return str(value)


def _check_count(name: str, value: Any) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected an integer, got bool")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if n < 0:
        raise ValueError(f"{name} must not be negative, got {n}")
    return n


def _check_amount(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite non-negative number, got {value!r}")
    return float(value)
