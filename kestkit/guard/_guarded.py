"""The guarded sink: passes everything on and merges the guard's stops."""

from __future__ import annotations

import json
import operator
import weakref
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

from kest import LLMEvent, Regulator

from .._sink import Sink, SinkWrapper, Stop, Verdict
from ._budget import Budget
from ._loops import LoopGuard
from ._merge import merge_guard_state

# When several stops apply, the verdict carries the first of these kinds
# present; kest's own circuit breaks come after all of them.
PRECEDENCE: Tuple[str, ...] = (
    "budget_exceeded",
    "usage_not_reported",
    "price_unknown",
    "tool_limit_reached",
    "repeated_failure",
    "repeated_call",
    "stuck_poll",
    "tool_cycle",
    "near_duplicate_call",
    "repeated_result",
    "paged_reread",
    "futile_search",
)

#: What each of the guard's stop kinds means, in a few words.
STOP_KINDS: Mapping[str, str] = {
    "budget_exceeded": "budget exceeded",
    "usage_not_reported": "usage not reported",
    "price_unknown": "price unknown",
    "tool_limit_reached": "a tool called more often than its limit",
    "repeated_failure": "the same failing call again",
    "repeated_call": "the same call again and again",
    "stuck_poll": "polling again after a final state",
    "tool_cycle": "a short cycle of calls repeated",
    "near_duplicate_call": "the same call with slightly different arguments",
    "repeated_result": "different calls, the same result",
    "paged_reread": "pages already read, read again",
    "futile_search": "searches that keep finding nothing",
}

# kest's loop check counts tool names only; with a LoopGuard the guard
# judges loops, and this break stays visible in verdict.decision alone.
_NAME_ONLY_LOOP = "repeated_tool_call_loop"

_STATE_VERSION = 1

_U32_MAX = 0xFFFFFFFF


class Guarded(SinkWrapper):
    """A sink with hard budgets and argument-aware loop detection.

    `Guarded(inner, budget=Budget(...), loops=LoopGuard(...))` wraps a sink
    or a bare `kest.Regulator`, passes every event on unchanged, and merges
    its own stops into the inner verdict. Precedence, when several stops
    apply: budget, then repeated failure, then repeated call, then cycle,
    then kest's own circuit breaks. With a `LoopGuard`, kest's name-only
    `repeated_tool_call_loop` no longer becomes `verdict.stop` (it is still
    `verdict.decision`). The guard's warning, if any, takes the verdict's
    `warning` before the inner one.

    The guard needs no tokens, so the token fast path stays on. Tool events
    may come from worker threads, and `decide()` works on any thread (off
    the owner thread it merges into the inner sink's cached verdict).

    Stateful sink: `state_key` is "guard"; `export_state()` returns the
    budget's spend and the loop history as a versioned JSON-ready dict, and
    `restore_state()` takes it back (a restart in the middle of a run keeps
    its budget). Stored tool arguments appear only as digests keyed with
    the `LoopGuard`'s (or the store's) `digest_key`; without a key, none.
    """

    state_key = "guard"

    def __init__(
        self,
        inner: Union[Sink, Regulator],
        *,
        budget: Optional[Budget] = None,
        loops: Optional[LoopGuard] = None,
    ) -> None:
        if budget is not None and not isinstance(budget, Budget):
            raise TypeError(f"budget: expected a Budget, got {type(budget).__name__}")
        if loops is not None and not isinstance(loops, LoopGuard):
            raise TypeError(f"loops: expected a LoopGuard, got {type(loops).__name__}")
        for part in (budget, loops):
            if part is not None:
                _claim(part, self)
        super().__init__(inner)
        self.budget = budget
        self.loops = loops

    def new_run(self) -> None:
        """Start a new run: the run's spend, the loop history and any stop of the guard's go."""
        if self.budget is not None:
            self.budget.new_run()
        if self.loops is not None:
            self.loops.reset()

    # -- events ------------------------------------------------------------
    # The guard checks the arguments it reads, then the inner sink takes the
    # event, then the guard counts it: a refused argument leaves the guard's
    # state as it was.

    def _started(self) -> None:
        if self.budget is not None:
            self.budget._event()

    def turn_start(self, user_message: str) -> None:
        self.inner.turn_start(user_message)
        self._started()
        if self.loops is not None:
            self.loops._response(model_call=False)

    def token(self, token: str, logprob: float, index: int) -> None:
        self.inner.token(token, logprob, index)
        budget = self.budget
        if budget is not None and budget._last is None:
            budget._event()

    def token_fast_path(self) -> Optional[Callable[[LLMEvent], None]]:
        # Integrations ask once per stream, as the stream starts: the run's
        # clock starts then, though the tokens themselves bypass the guard.
        self._started()
        return super().token_fast_path()

    def turn_complete(self, full_response: str) -> None:
        self.inner.turn_complete(full_response)
        self._started()
        if self.loops is not None:
            self.loops._response()  # one model response ends: its tool calls are one attempt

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
        counts = (
            _count("tokens_in", tokens_in),
            _count("tokens_out", tokens_out),
            None
            if cached_input_tokens is None
            else _count("cached_input_tokens", cached_input_tokens),
            None if reasoning_tokens is None else _count("reasoning_tokens", reasoning_tokens),
        )
        _text_or_none("model", model)
        self.inner.cost(
            tokens_in,
            tokens_out,
            wallclock_ms,
            provider,
            model=model,
            cached_input_tokens=cached_input_tokens,
            reasoning_tokens=reasoning_tokens,
        )
        if self.budget is not None:
            self.budget._cost(counts[0], counts[1], model, counts[2], counts[3])
        if self.loops is not None:
            self.loops._response()

    def quality_feedback(
        self, quality: float, fragment_spans: Optional[Sequence[Tuple[int, int]]] = None
    ) -> None:
        self.inner.quality_feedback(quality, fragment_spans)
        self._started()

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        self.inner.user_correction(correction_message, corrects_last)
        self._started()

    def tool_call(
        self, tool_name: str, args_json: Optional[str] = None, *, call_id: Optional[str] = None
    ) -> None:
        _text("tool_name", tool_name)
        _text_or_none("args_json", args_json)
        _text_or_none("call_id", call_id)
        self.inner.tool_call(tool_name, args_json, call_id=call_id)
        if self.budget is not None:
            self.budget._tool_call()
        if self.loops is not None:
            self.loops._call(tool_name, args_json, call_id)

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
        _text("tool_name", tool_name)
        _text_or_none("error_summary", error_summary)
        _text_or_none("call_id", call_id)
        _text_or_none("output_digest", output_digest)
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
        self._started()
        if self.loops is not None:
            self.loops._result(
                tool_name, bool(success), duration_ms, error_summary, call_id, output, output_digest
            )

    def usage_missing(self) -> None:
        self.inner.usage_missing()
        if self.budget is not None:
            self.budget._usage_missing_call()

    # -- reading -----------------------------------------------------------

    def decide(self) -> Verdict:
        verdict = self.inner.decide()
        stop: Optional[Stop] = None
        if self.budget is not None:
            stop = self.budget.stop()
        warning = None
        if self.loops is not None:
            if stop is None:
                stop = self.loops.stop
            warning = self.loops.warning
        inner_stop = verdict.stop
        if self.loops is not None and inner_stop is not None and inner_stop.kind == _NAME_ONLY_LOOP:
            inner_stop = None
        if stop is None:
            stop = inner_stop
        if warning is None:
            warning = verdict.warning
        if stop is verdict.stop and warning is verdict.warning:
            return verdict
        return Verdict(verdict.decision, stop=stop, warning=warning)

    # -- state -------------------------------------------------------------

    def export_state(self) -> Dict[str, Any]:
        """The guard's state as a JSON-ready dict carrying its "version"."""
        return {
            "version": _STATE_VERSION,
            "budget": None if self.budget is None else self.budget._export(),
            "loops": None if self.loops is None else self.loops._export(),
        }

    def merge_state(
        self, base: Optional[Dict[str, Any]], mine: Dict[str, Any], theirs: Optional[Dict[str, Any]]
    ) -> Dict[str, Any]:
        """The state to store when other sessions of the user saved while this one ran.

        `base` is what this guard restored, `mine` what it exports now,
        `theirs` what is stored now: spends and counts add up.
        """
        return merge_guard_state(base, mine, theirs)

    def _use_digest_key(self, digest_key: Union[str, bytes]) -> None:
        # A store's digest_key, handed to the stateful sinks it restores.
        if self.loops is not None:
            self.loops._use_digest_key(digest_key)

    def restore_state(self, state: Dict[str, Any]) -> None:
        """Take back what `export_state()` gave; ValueError for an unknown version or shape.

        Nothing changes unless the whole state is valid. A part the state has
        and this guard lacks (a budget, say) is ignored; the limits and
        thresholds are this guard's own, never the state's.
        """
        if not isinstance(state, dict):
            raise ValueError(f"guard state: expected a dict, got {type(state).__name__}")
        version = state.get("version")
        if version != _STATE_VERSION:
            raise ValueError(
                f"guard state: unknown version {version!r} (this kestkit reads {_STATE_VERSION})"
            )
        steps = []
        if self.budget is not None and state.get("budget") is not None:
            steps.append(self.budget._parse(state["budget"]))
        if self.loops is not None and state.get("loops") is not None:
            steps.append(self.loops._parse(state["loops"]))
        try:
            # A store writes UTF-8 JSON: state that could not be written back
            # (a lone surrogate in a tool name, say) is refused as it comes in.
            json.dumps(state, ensure_ascii=False, allow_nan=False).encode("utf-8")
        except (TypeError, ValueError, RecursionError) as exc:
            raise ValueError(f"guard state: not storable as JSON ({_cut(exc)})") from None
        for step in steps:
            step()

    def __repr__(self) -> str:
        return f"Guarded({self.inner!r}, budget={self.budget!r}, loops={self.loops!r})"


def _claim(part: Union[Budget, LoopGuard], guard: Guarded) -> None:
    # A budget or loop guard keeps one guard's spend and history. Shared by
    # two live guards (one Budget at module level, a guard per request on
    # several threads), one user's spend would stop another's run.
    owner = part._owner() if part._owner is not None else None
    if owner is not None and owner is not guard:
        kind = type(part).__name__
        raise ValueError(
            f"this {kind} already belongs to another live Guarded; give each guard its own "
            f"{kind} (they are cheap to build with the same settings)"
        )
    part._owner = weakref.ref(guard)


def _count(name: str, value: Any) -> int:
    if isinstance(value, bool):
        return int(value)
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(
            f"argument '{name}': '{type(value).__name__}' object cannot be interpreted as an integer"
        ) from None
    if n < 0:
        raise OverflowError(f"argument '{name}': must not be negative, got {n}")
    if n > _U32_MAX:
        # The regulator's field is 32 bits; the guard takes no more, whatever the inner sink.
        raise OverflowError(f"argument '{name}': must be at most {_U32_MAX}, got {n}")
    return n


def _text(name: str, value: Any) -> None:
    if not isinstance(value, str):
        raise TypeError(f"argument '{name}': expected str, got {type(value).__name__}")
    _storable(name, value)


def _text_or_none(name: str, value: Any) -> None:
    if value is not None:
        if not isinstance(value, str):
            raise TypeError(f"argument '{name}': expected str or None, got {type(value).__name__}")
        _storable(name, value)


def _storable(name: str, value: str) -> None:
    # What the guard keeps must be UTF-8 text, or no store can save it: a
    # lone surrogate (from JSON's "\\ud800", say) is refused here, before any
    # state changes.
    if not value.isascii():
        try:
            value.encode("utf-8")
        except UnicodeEncodeError as exc:
            raise ValueError(
                f"argument '{name}': not valid Unicode text (a lone surrogate at index "
                f"{exc.start}), so it could not be stored"
            ) from None


def _cut(exc: BaseException) -> str:
    text = str(exc)
    return text if len(text) <= 120 else text[:117] + "..."
