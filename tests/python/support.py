"""Helpers shared by the tests of the installed `kest` module."""

from kest import LLMEvent, Regulator


def feed(regulator, *events):
    for event in events:
        regulator.on_event(event)
    return regulator


def turn(regulator, message, response=None, tokens_out=None, quality=None):
    """One turn as an agent loop feeds it: start, response, cost, grade."""
    regulator.on_event(LLMEvent.turn_start(message))
    if response is not None:
        regulator.on_event(LLMEvent.turn_complete(response))
    if tokens_out is not None:
        regulator.on_event(LLMEvent.cost(10, tokens_out, 100))
    if quality is not None:
        regulator.on_event(LLMEvent.quality_feedback(quality))
    return regulator


def correct(regulator, *texts):
    for text in texts:
        regulator.on_event(LLMEvent.user_correction(text, True))
    return regulator


def with_pattern(user="alice", corrections=3):
    """A regulator whose current cluster "deploy+server" has a pattern."""
    r = Regulator.for_user(user)
    turn(r, "deploy server")
    correct(r, *[f"correction {i}" for i in range(1, corrections + 1)])
    return r


# One event of each kind, by kind name.
EVENTS = {
    "turn_start": lambda: LLMEvent.turn_start("hello"),
    "token": lambda: LLMEvent.token("tok", -0.5, 0),
    "turn_complete": lambda: LLMEvent.turn_complete("done"),
    "cost": lambda: LLMEvent.cost(1, 2, 3),
    "user_correction": lambda: LLMEvent.user_correction("no", True),
    "quality_feedback": lambda: LLMEvent.quality_feedback(0.5),
    "tool_call": lambda: LLMEvent.tool_call("search"),
    "tool_result": lambda: LLMEvent.tool_result("search", True, 10),
}

CLASSES = ["LLMEvent", "Decision", "CircuitBreakReason", "CorrectionPattern", "Regulator"]
