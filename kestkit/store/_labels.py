"""Pruning a stored snapshot to its most-used topic labels (`max_labels=`).

The learned state keeps one success record per topic cluster label, and the
module bounds everything in it except the number of labels, so a user who
touches unbounded topics grows a snapshot without end. A store made with
`max_labels=n` keeps, in the snapshot it stores, the n labels with the
highest counts in `learned.response_success` (their `response_strategies`
with them) and drops the rest. Correction patterns are the user's own words
and are never pruned. The live regulator keeps everything it learned.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Optional


def check_max_labels(value: object) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"max_labels must be a positive int or None, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"max_labels must be a positive int or None, got {value!r}")
    return value


def _count(entry: Any) -> int:
    count = entry.get("count") if isinstance(entry, dict) else None
    return count if isinstance(count, int) and not isinstance(count, bool) else 0


def prune_labels(snapshot: str, max_labels: int) -> str:
    """`snapshot` with at most `max_labels` topic labels; unchanged when it has fewer.

    A label's weight is its `response_success` count (or, for a label known
    only to `response_strategies`, the sum of its strategies' counts); the
    lowest go first, and among equal counts the labels that sort last.
    """
    doc = json.loads(snapshot)
    learned = doc.get("learned") if isinstance(doc, dict) else None
    if not isinstance(learned, dict):
        return snapshot
    success = learned.get("response_success")
    strategies = learned.get("response_strategies")
    if not isinstance(success, dict) or not isinstance(strategies, dict):
        return snapshot
    weight: Dict[str, int] = {label: _count(entry) for label, entry in success.items()}
    for label, inner in strategies.items():
        if label not in weight and isinstance(inner, dict):
            weight[label] = sum(_count(entry) for entry in inner.values())
    if len(weight) <= max_labels:
        return snapshot
    keep = set(sorted(weight, key=lambda label: (-weight[label], label))[:max_labels])
    learned["response_success"] = {k: v for k, v in success.items() if k in keep}
    learned["response_strategies"] = {k: v for k, v in strategies.items() if k in keep}
    # The module writes the same compact form; floats keep their exact value
    # (Python writes the shortest text that reads back to the same double).
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
