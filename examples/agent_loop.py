"""A scripted agent loop regulated by kest: no model, no network.

A pretend agent works on one task for a user over several turns. Each turn
feeds the regulator what a real loop would (the user's message, streamed
tokens with log-probabilities, the response, its cost, a quality grade,
corrections, tool calls) and then asks `decide()` what to do. Along the way
every kind of decision shows up: continue, scope drift, a procedural warning
learned from corrections (with the prompt it injects), and the three circuit
breaks: a tool loop, declining quality and the cost cap.

Run with `make demo` (or `python examples/agent_loop.py` once kest is installed).
"""

import textwrap
from typing import Optional

from kest import Decision, LLMEvent, Regulator

USER = "alice"
TASK = "Deploy the billing server to production"
COST_CAP = 3000


def say(text: str = "", indent: int = 0) -> None:
    prefix = " " * indent
    for line in text.splitlines() or [""]:
        print(prefix + line if line else "")


def stream(regulator: Regulator, text: str, logprob: float) -> int:
    """What a streaming client does: one token event per token."""
    words = text.split()
    for i, word in enumerate(words):
        regulator.on_event(LLMEvent.token(word, logprob, i))
    return len(words)


def show_state(regulator: Regulator) -> None:
    say(
        f"confidence {regulator.confidence():.2f}, logprob coverage "
        f"{regulator.logprob_coverage():.0%}, output tokens so far "
        f"{regulator.total_tokens_out()}/{regulator.cost_cap_tokens()}",
        8,
    )


def show_decision(decision: Decision) -> None:
    kind = decision.kind
    if decision.is_continue():
        say("decision: continue — no intervention needed", 8)
    elif decision.is_scope_drift():
        say(f"decision: SCOPE DRIFT (score {decision.drift_score:.2f})", 8)
        say(f"task keywords:     {', '.join(decision.task_tokens or [])}", 10)
        say(f"off-task keywords: {', '.join(decision.drift_tokens or [])}", 10)
    elif decision.is_procedural_warning():
        [pattern] = decision.patterns or []
        say(f"decision: PROCEDURAL WARNING — {pattern.pattern_name}", 8)
        say(
            f"learned from {pattern.learned_from_turns} corrections, confidence "
            f"{pattern.confidence:.2f}; newest first:",
            10,
        )
        for text in pattern.example_corrections:
            say(f"- {text}", 12)
    elif decision.is_circuit_break():
        reason = decision.reason
        assert reason is not None  # a circuit break always carries its reason
        say(f"decision: CIRCUIT BREAK ({reason.kind})", 8)
        if reason.kind == "cost_cap_reached":
            say(
                f"spent {reason.tokens_spent} of {reason.tokens_cap} output tokens, "
                f"recent quality {reason.mean_quality_last_n:.2f}",
                10,
            )
        elif reason.kind == "quality_decline_no_recovery":
            say(f"quality fell by {reason.mean_delta:.2f} over the last {reason.turns} grades", 10)
        elif reason.kind == "repeated_tool_call_loop":
            say(f"{reason.tool_name} called {reason.consecutive_count} times in a row", 10)
        lines = textwrap.wrap(decision.suggestion or "", 64)
        say("suggestion: " + lines[0], 10)
        for line in lines[1:]:
            say(line, 22)
    else:
        say(f"decision: {kind}", 8)


def banner(number: int, title: str, message: Optional[str] = None) -> None:
    say()
    say(f"Turn {number}: {title}")
    if message is not None:
        say(f"user: {message!r}", 8)


def main() -> None:
    regulator = Regulator.for_user(USER).with_cost_cap(COST_CAP)
    say(f"kest agent loop — {regulator!r}, cost cap {COST_CAP} output tokens")

    # 1. A confident, on-topic answer.
    banner(1, "a good answer", TASK)
    regulator.on_event(LLMEvent.turn_start(TASK))
    answer = "Deploy the billing server to production through the release pipeline."
    n = stream(regulator, answer, -0.2)
    regulator.on_event(LLMEvent.turn_complete(answer))
    regulator.on_event(LLMEvent.cost(120, 400, 900, provider="scripted"))
    regulator.on_event(LLMEvent.quality_feedback(0.9))
    say(f"agent streamed {n} tokens with logprob -0.2, graded 0.90", 8)
    show_state(regulator)
    show_decision(regulator.decide())

    # 2. The answer wanders off the task.
    banner(2, "the agent drifts", TASK)
    regulator.on_event(LLMEvent.turn_start(TASK))
    answer = "Kubernetes helm charts and terraform modules are worth comparing first."
    regulator.on_event(LLMEvent.turn_complete(answer))  # this provider gives no logprobs
    regulator.on_event(LLMEvent.cost(120, 300, 800))
    say(f"agent: {answer!r}", 8)
    say("(this provider gives no logprobs: confidence falls back to the text's shape)", 8)
    show_state(regulator)
    show_decision(regulator.decide())
    regulator.on_event(LLMEvent.quality_feedback(0.8))

    # 3. The user keeps correcting the same kind of mistake.
    banner(3, "the user corrects", TASK)
    regulator.on_event(LLMEvent.turn_start(TASK))
    for text in (
        "Use the blue-green deploy script",
        "Never skip the smoke tests",
        "Tag the release before rolling out",
    ):
        regulator.on_event(LLMEvent.user_correction(text, True))
        say(f"correction: {text!r}", 8)
    show_decision(regulator.decide())
    prompt = regulator.inject_corrections("Deploy the billing server again")
    say("next prompt, with the corrections injected:", 8)
    say(prompt, 12)

    # 4. The agent gets stuck calling one tool.
    banner(4, "a tool loop", TASK)
    regulator.on_event(LLMEvent.turn_start(TASK))
    for _ in range(5):
        regulator.on_event(LLMEvent.tool_call("kubectl", '{"cmd": "rollout status"}'))
        regulator.on_event(LLMEvent.tool_result("kubectl", False, 250, "timed out"))
    say(
        f"tools this turn: {regulator.tool_counts_by_name()}, "
        f"{regulator.tool_failure_count()} failures, "
        f"{regulator.tool_total_duration_ms()} ms",
        8,
    )
    show_decision(regulator.decide())
    say(f"corrections prelude while the break stands: {regulator.corrections_prelude()}", 8)

    # 5. Quality declines turn after turn.
    banner(5, "quality declines", TASK)
    regulator.on_event(LLMEvent.turn_start(TASK))
    for grade in (0.5, 0.4, 0.3):
        regulator.on_event(LLMEvent.turn_complete("Retrying the billing server deploy."))
        regulator.on_event(LLMEvent.quality_feedback(grade))
        say(f"response graded {grade:.2f}", 8)
    show_decision(regulator.decide())

    # 6. A long, poor answer pushes the spend past the cap.
    banner(6, "the same turn runs over budget")
    regulator.on_event(LLMEvent.cost(120, 2500, 4000))
    say("agent spent 2500 more output tokens", 8)
    show_state(regulator)
    show_decision(regulator.decide())

    # Recovery: good grades clear the breaks; the learned rule stays.
    say()
    say("Recovery: three good grades")
    for _ in range(3):
        regulator.on_event(LLMEvent.quality_feedback(0.95))
    show_decision(regulator.decide())

    say()
    say("Metrics for the monitoring pipeline:")
    for key, value in sorted(regulator.metrics_snapshot().items()):
        say(f"{key:34s} {value:10.2f}", 2)
    say()
    say(repr(regulator))


if __name__ == "__main__":
    main()
