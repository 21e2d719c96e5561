"""Scores the loop rules on labelled traces: `make bench-loops`.

    python bench/loops/run.py [corpus.jsonl ...] [--details]

For each rule and each file: false stops (a healthy run stopped, or a loop
stopped before `stop_from`), loops caught within [stop_from, stop_by],
calls wasted after the loop became clear (stop - stop_from, over the loops
stopped in time or late), and the score: the share of traces handled right.
Defaults to the project's own corpus beside this file.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from rules import factories  # noqa: E402

KEYS = {"tool": str, "args": dict, "ok": bool, "turn": int}


def load(path: Path) -> List[Dict[str, Any]]:
    traces = []
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip():
            continue
        t = json.loads(line)
        where = f"{path}:{n} ({t.get('name')})"
        if t.get("kind") not in ("loop", "ok") or not isinstance(t.get("calls"), list):
            raise ValueError(f"{where}: needs a kind and calls")
        if t["kind"] == "loop" and not (0 <= t["stop_from"] <= t["stop_by"] < len(t["calls"])):
            raise ValueError(f"{where}: a loop needs 0 <= stop_from <= stop_by < len(calls)")
        for i, c in enumerate(t["calls"]):
            for k, typ in KEYS.items():
                if not isinstance(c.get(k), typ):
                    raise ValueError(f"{where}: call {i}: bad or missing {k!r}")
            if c["ok"] != (c.get("error") is None):
                raise ValueError(f"{where}: call {i}: ok must be true exactly when error is null")
        traces.append(t)
    return traces


def first_stop(factory: Any, trace: Dict[str, Any]) -> Optional[int]:
    rule = factory()
    for i, c in enumerate(trace["calls"]):
        if rule.observe(c):
            return i
    return None


def verdict(trace: Dict[str, Any], stop: Optional[int]) -> str:
    if trace["kind"] == "ok":
        return "ok" if stop is None else "false stop"
    if stop is None:
        return "missed"
    if stop < trace["stop_from"]:
        return "early"
    return "caught" if stop <= trace["stop_by"] else "late"


def score(path: Path, details: bool) -> None:
    traces = load(path)
    loops = sum(t["kind"] == "loop" for t in traces)
    print(
        f"== {path}: {len(traces)} traces ({loops} loop, {len(traces) - loops} ok), "
        f"{sum(len(t['calls']) for t in traces)} calls"
    )
    head = f"{'rule':<36} {'false stops':>11} {'caught':>9} {'wasted':>7} {'score':>7}"
    print(head)
    print("-" * len(head))
    wrong: Dict[str, List[str]] = {}
    for name, factory in factories():
        fp = caught = 0
        wasted: List[int] = []
        wrong[name] = []
        for t in traces:
            stop = first_stop(factory, t)
            v = verdict(t, stop)
            fp += v in ("false stop", "early")
            caught += v == "caught"
            if t["kind"] == "loop" and stop is not None and stop >= t["stop_from"]:
                wasted.append(stop - t["stop_from"])
            if v not in ("ok", "caught"):
                window = "" if t["kind"] == "ok" else f" (window {t['stop_from']}-{t['stop_by']})"
                wrong[name].append(f"   {v:<11} {t['name']}{window}: stop {stop}")
        right = (len(traces) - loops - sum(v.startswith("   false") for v in wrong[name])) + caught
        mean = sum(wasted) / len(wasted) if wasted else 0.0
        print(
            f"{name:<36} {fp:>11} {caught:>5}/{loops:<3} {mean:>7.2f} {100.0 * right / len(traces):>6.1f}%"
        )
    print()
    if details:
        for name, lines in wrong.items():
            print(f"-- {name}: {len(lines)} wrong")
            for line in lines:
                print(line)
        print()


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    paths = [Path(a) for a in args] or [Path(__file__).with_name("corpus.jsonl")]
    for p in paths:
        score(p, "--details" in sys.argv)


if __name__ == "__main__":
    main()
