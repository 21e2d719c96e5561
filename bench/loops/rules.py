"""The loop rules the benchmark compares: kestkit's LoopGuard and three common ones.

Each rule sees the calls of one trace in order through `observe(call)`, and
returns True when it would stop the run on seeing that call (its arguments,
and for the rules that read them, its result).

The three reference rules are written from their one-line descriptions:

- `SameName`: the same tool name 5 times in a row within a user turn,
  arguments ignored (kest's own check);
- `IdenticalInRow`: the 3rd identical call in a row (tool name and
  canonical JSON arguments), across turns (the coding CLIs' check);
- `EqualActionsObservations`: 4 equal actions with 4 equal observations
  (result or error), or an A/B/A/B alternation of actions and observations
  over the last 6 calls.

`Guard` feeds a real `Guarded(kest.Regulator, loops=LoopGuard())` as an
integration does: a `turn_start` per user turn, a `turn_complete` and a
`cost` per model response (a call alone, or the first of a parallel group),
then `tool_call` and `tool_result`, checking `decide().stop` after each.
"""

from __future__ import annotations

import json
from collections import deque
from typing import Any, Deque, Dict, List, Optional, Tuple

Call = Dict[str, Any]


def action(call: Call) -> str:
    return (
        call["tool"]
        + "\x00"
        + json.dumps(call["args"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    )


def observation(call: Call) -> Tuple[bool, Optional[str], Optional[str]]:
    return (call["ok"], call["result"], call["error"])


class SameName:
    name = "same name 5 in a row"

    def __init__(self) -> None:
        self.last: Optional[str] = None
        self.run = 0
        self.turn: Optional[int] = None

    def observe(self, call: Call) -> bool:
        if call["turn"] != self.turn:
            self.turn, self.last, self.run = call["turn"], None, 0
        self.run = self.run + 1 if call["tool"] == self.last else 1
        self.last = call["tool"]
        return self.run >= 5


class IdenticalInRow:
    name = "identical call 3 in a row"

    def __init__(self) -> None:
        self.last: Optional[str] = None
        self.run = 0

    def observe(self, call: Call) -> bool:
        key = action(call)
        self.run = self.run + 1 if key == self.last else 1
        self.last = key
        return self.run >= 3


class EqualActionsObservations:
    name = "4 equal actions+observations, A/B"

    def __init__(self) -> None:
        self.events: Deque[Tuple[str, Any]] = deque(maxlen=6)

    def observe(self, call: Call) -> bool:
        self.events.append((action(call), observation(call)))
        ev = list(self.events)
        if len(ev) >= 4 and len(set(ev[-4:])) == 1:
            return True
        return len(ev) == 6 and all(ev[i] == ev[i - 2] for i in range(2, 6)) and ev[0] != ev[1]


class Guard:
    """kestkit's guard at its defaults, with or without the tools' outputs."""

    def __init__(self, outputs: bool = True, **loop_args: Any) -> None:
        import kest
        from kestkit.guard import Guarded, LoopGuard

        self.sink = Guarded(kest.Regulator.for_user("bench"), loops=LoopGuard(**loop_args))
        self.outputs = outputs
        self.turn: Optional[int] = None
        self.group: Optional[int] = None
        self.i = 0
        self.kind: Optional[str] = None
        self.name = "LoopGuard()" + (" with outputs" if outputs else " without outputs")

    def _stopped(self) -> bool:
        stop = self.sink.decide().stop
        if stop is not None:
            self.kind = stop.kind
            return True
        return False

    def observe(self, call: Call) -> bool:
        if call["turn"] != self.turn:
            self.turn = call["turn"]
            self.sink.turn_start(f"(turn {self.turn})")
            self.group = None
        group = call.get("parallel_group")
        if group is None or group != self.group:
            self.sink.turn_complete("")
            self.sink.cost(400, 40, 300)
        self.group = group
        cid = f"call_{self.i}"
        self.i += 1
        args = call["args"]
        self.sink.tool_call(call["tool"], json.dumps(args, ensure_ascii=False), call_id=cid)
        if self._stopped():
            return True
        # Durations as a live integration would measure them: a pause lasts
        # what it asked for, a blocking poll its wait.
        if call["tool"] in ("sleep", "wait") and isinstance(args.get("seconds"), (int, float)):
            duration_ms = int(args["seconds"] * 1000)
        elif isinstance(args.get("yield_time_ms"), int):
            duration_ms = args["yield_time_ms"]
        else:
            duration_ms = 120
        kw: Dict[str, Any] = {"call_id": cid}
        if self.outputs and call["result"] is not None:
            kw["output"] = call["result"]
        self.sink.tool_result(call["tool"], call["ok"], duration_ms, call["error"], **kw)
        return self._stopped()


def factories() -> List[Tuple[str, Any]]:
    return [
        ("LoopGuard() with outputs", lambda: Guard(True)),
        ("LoopGuard() without outputs", lambda: Guard(False)),
        (SameName.name, SameName),
        (IdenticalInRow.name, IdenticalInRow),
        (EqualActionsObservations.name, EqualActionsObservations),
    ]
