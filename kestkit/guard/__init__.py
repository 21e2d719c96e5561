"""kestkit.guard: hard budgets and loop detection that judges progress.

`Guarded` is a sink that plugs in wherever kestkit takes a sink (the openai,
LangChain, Agents SDK and OpenTelemetry integrations): it wraps an inner sink
or a bare `kest.Regulator`, passes every event on, and merges its own stops
into the verdict. LLM-free and in-process; it reads no tokens.

    from kestkit.guard import Budget, Guarded, LoopGuard, Price

    sink = Guarded(
        kest.Regulator.for_user("alice"),
        budget=Budget(max_usd=0.50, prices={"gpt-4o": Price(2.5, 10.0, cached_input=1.25)},
                      per_user={"max_usd": 5.0}),
        loops=LoopGuard(exempt={"wait_for_job"}),
    )
    ...
    verdict = sink.decide()
    if verdict.stop:
        ...  # end the run with verdict.stop.suggestion

Feed it each tool's output (`sink.tool_result(..., output=result)`) and the
loop rules tell a poll that moves on from one that is stuck.

Stop kinds, in order of precedence: "budget_exceeded", "usage_not_reported",
"price_unknown", "tool_limit_reached", "repeated_failure", "repeated_call",
"stuck_poll", "tool_cycle", "near_duplicate_call", "repeated_result",
"paged_reread", "futile_search"; then kest's own circuit breaks.
"""

from ._budget import Budget, Limits, Price
from ._guarded import PRECEDENCE, STOP_KINDS, Guarded
from ._loops import LoopGuard
from ._signature import canonical_args

__all__ = [
    "PRECEDENCE",
    "STOP_KINDS",
    "Budget",
    "Guarded",
    "Limits",
    "LoopGuard",
    "Price",
    "canonical_args",
]
