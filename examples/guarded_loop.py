"""A guarded agent loop: hard budgets and loop stops, with no grades at all.

The "model" here is scripted, so the example runs anywhere; with a real
client, feed the sink from its responses (kestkit.openai does that) and keep
the loop as it is. Run 1 keeps retrying a query that fails; run 2 reads many
different files, which is not a loop, until the money runs out.
"""

from __future__ import annotations

import json
from typing import Iterator, Optional, Tuple

import kest
from kestkit.guard import Budget, Guarded, LoopGuard, Price

PRICES = {"gpt-4o": Price(input=2.5, output=10.0, cached_input=1.25)}  # USD per 1M tokens

sink = Guarded(
    kest.Regulator.for_user("alice"),
    budget=Budget(max_usd=0.05, max_llm_calls=40, per_user={"max_usd": 2.0}, prices=PRICES),
    loops=LoopGuard(exempt={"wait_for_export"}),
)


def scripted_model(run: int) -> Iterator[Tuple[str, str]]:
    """The tool call a model would ask for at each step of the run."""
    if run == 1:
        yield "list_tables", "{}"
        while True:
            yield "run_sql", json.dumps({"query": "SELECT * FROM orders WHERE month = '2026-11'"})
    else:
        for day in range(1, 1000):
            yield "read_file", json.dumps({"path": f"exports/orders-2026-11-{day:02d}.csv"})


def run_tool(name: str, args: str) -> Tuple[bool, Optional[str]]:
    if name == "run_sql":
        return False, "permission denied for table orders"
    return True, None


def agent_run(run: int, task: str) -> None:
    sink.turn_start(task)
    calls = scripted_model(run)
    for step in range(1, 1000):
        assert sink.budget is not None
        # This call's max_tokens and prompt size, priced at the model's rates.
        if sink.budget.would_exceed(800, input_tokens=1200, model="gpt-4o"):
            print(f"  step {step}: the next call could pass the budget; not made")
            break
        name, args = next(calls)
        # One model call: its usage as the provider reports it, then the tool
        # call it asks for. The guard judges the call before the tool runs.
        sink.cost(1200, 60, 900, "openai", model="gpt-4o-2024-08-06", cached_input_tokens=1024)
        call_id = f"call_{run}_{step}"
        sink.tool_call(name, args, call_id=call_id)
        if stopped(step, name):
            break
        ok, error = run_tool(name, args)
        sink.tool_result(name, ok, 12, error, call_id=call_id)
        if stopped(step, name):
            break


def stopped(step: int, name: str) -> bool:
    verdict = sink.decide()
    if verdict.warning is not None:
        # A real loop would put this in the next prompt.
        print(f"  step {step}: {name}: warning {verdict.warning.kind}")
    if verdict.stop is None:
        return False
    print(f"  step {step}: {name}: stop {verdict.stop.kind} {dict(verdict.stop.details)}")
    print(f"    {verdict.stop.suggestion}")
    print(f"    kest's own decision: {verdict.decision.kind}")
    return True


print("run 1")
agent_run(1, "Export last month's orders to CSV")
sink.new_run()
print("run 2")
agent_run(2, "Sum last month's orders from the daily exports")
spend = sink.budget.spend() if sink.budget else {}
print(f"user spend today: ${spend['user']['usd']:.4f} over {spend['user']['llm_calls']} calls")
