"""A seeded generator of realistic agent sessions, as lists of LLMEvents.

Each session is one user's agent loop: a few turns, each a user message
(mostly 40 to 220 bytes, now and then a short acknowledgement, a shouted or
frustrated one, a retry of the previous message), a streamed response of
tokens with logprobs (a provider without logprobs sends 0.0), tool calls
with their results, the full response, its cost, usually a grade and
sometimes a correction. Three tokens in four of the stream are tokens, as
in the loops the regulator serves; token and tool-result events together
are about four in five.

The same seed gives the same sessions, so two runs (and two branches) are
measured on the same stream. Not a benchmark by itself: stream.py uses it
(the leading underscore keeps `make bench` from running it).
"""

import random

from kest import LLMEvent

TOPICS = [
    ("refactor", "fetch_user", "retries", "timeouts"),
    ("deploy", "staging", "cluster", "kubernetes"),
    ("billing", "invoice", "database", "migration"),
    ("parser", "json", "schema", "validation"),
    ("cache", "redis", "latency", "eviction"),
    ("frontend", "react", "component", "rendering"),
    ("pipeline", "build", "tests", "artifacts"),
    ("search", "index", "ranking", "queries"),
]

OPENERS = [
    "Can you {a} the {b} so that it handles {c} and {d}?",
    "Please look at the {b} code: the {c} path breaks when {d} are involved.",
    "I need the {a} of {b} finished today, including {c} and proper {d}.",
    "Why does {b} ignore {c}? It should log {d} and {a} cleanly.",
    "Write a short plan to {a} {b}; keep {c} stable and measure {d} before and after.",
    "Summarise what changed in {b} since the last {a}, especially around {c} and {d}.",
]
FOLLOW_UPS = [
    "ok",
    "thanks, that works",
    "Great, now do the same for {c}.",
    "No, I meant the {b} module, not {d}.",
    "This is still broken, nothing works and I've spent hours on {c}...",
    "WHY IS THE {b} STILL FAILING???",
    "Actually wait, keep the {d} part as it was.",
    "Could you explain the {c} change in more detail before we continue?",
]
RESPONSE_SENTENCES = [
    "I updated {b} so that {c} are retried with a capped backoff.",
    "The {d} handling now logs the reason and returns a typed error.",
    "Here is the plan:\n1. Audit {b}.\n2. Add tests for {c}.\n3. Roll out the {a}.",
    "The {a} touches {b}, {c} and the {d} configuration.",
    "```python\ndef handle(x):\n    return x\n```",
    "Do you want me to change the {d} defaults as well?",
    "Measured before and after: {c} improved by about twelve percent.",
]
TOOLS = ["read_file", "search", "run_tests", "edit_file", "shell"]
TOKEN_PIECES = ["The", " update", " to", " fetch", "_user", " retries", ",", " and", " logs", "."]


def _fill(template, topic):
    a, b, c, d = topic
    return template.format(a=a, b=b, c=c, d=d)


def session_events(rng, turns):
    """One session's events."""
    topic = rng.choice(TOPICS)
    has_logprobs = rng.random() < 0.7
    events = []
    previous = None
    for turn in range(turns):
        if turn == 0:
            message = _fill(rng.choice(OPENERS), topic)
        elif previous is not None and rng.random() < 0.1:
            message = previous  # a retry, word for word
        else:
            message = _fill(rng.choice(FOLLOW_UPS + OPENERS), topic)
        previous = message
        events.append(LLMEvent.turn_start(message))
        n_tokens = rng.randint(10, 40)
        tool_pairs = rng.choice([0, 1, 1, 2, 3, 5])
        tool = rng.choice(TOOLS)
        token_at = sorted(rng.sample(range(n_tokens), min(tool_pairs, n_tokens)))
        t = 0
        for i in range(n_tokens):
            lp = -rng.expovariate(2.0) if has_logprobs else 0.0
            events.append(LLMEvent.token(TOKEN_PIECES[i % len(TOKEN_PIECES)], lp, i))
            while t < len(token_at) and token_at[t] == i:
                if rng.random() < 0.3:
                    tool = rng.choice(TOOLS)
                events.append(LLMEvent.tool_call(tool, '{"path": "src/app.py"}'))
                ok = rng.random() < 0.85
                events.append(
                    LLMEvent.tool_result(
                        tool, ok, rng.randint(1, 900), None if ok else "exit status 1"
                    )
                )
                t += 1
        response = " ".join(
            _fill(rng.choice(RESPONSE_SENTENCES), topic) for _ in range(rng.randint(1, 4))
        )
        events.append(LLMEvent.turn_complete(response))
        events.append(
            LLMEvent.cost(
                rng.randint(50, 900),
                n_tokens,
                rng.randint(200, 4000),
                "openai" if rng.random() < 0.5 else None,
            )
        )
        if rng.random() < 0.8:
            events.append(LLMEvent.quality_feedback(round(rng.uniform(0.2, 1.0), 2)))
        if rng.random() < 0.15:
            events.append(
                LLMEvent.user_correction(
                    _fill("Use {c} from the config, not hard-coded values.", topic), True
                )
            )
    return events


def sessions(seed=13, count=60, turns=(4, 10)):
    """`count` sessions (lists of events), the same for the same seed."""
    rng = random.Random(seed)
    return [session_events(rng, rng.randint(*turns)) for _ in range(count)]


def event_mix(all_sessions):
    """{kind: share of all events}."""
    counts = {}
    total = 0
    for events in all_sessions:
        for e in events:
            counts[e.kind] = counts.get(e.kind, 0) + 1
            total += 1
    return total, {k: v / total for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}
