"""Merging the guard's stored state when sessions of one user ran at once.

A store in merge mode calls `Guarded.merge_state(base, mine, theirs)` when
the record changed while a session ran: `base` is the state the session
restored, `mine` what it exports now, `theirs` what the other sessions
saved meanwhile. The result is what running the sessions one after the
other would have stored: spends and counts add up (this session's growth
since `base` on top of `theirs`), and the user's spend of a period that
has ended is not carried into the next.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from ._budget import _MAX_AMOUNT, _MAX_COUNT, _Spend

_COUNTS = _Spend.COUNTS
_AMOUNTS = _Spend.AMOUNTS


def merge_guard_state(
    base: Optional[Dict[str, Any]], mine: Dict[str, Any], theirs: Optional[Dict[str, Any]]
) -> Dict[str, Any]:
    """The guard state to store: `mine`'s growth since `base`, added to `theirs`."""
    if theirs is None or theirs.get("version") != mine.get("version"):
        return mine
    base = base if base is not None and base.get("version") == mine.get("version") else {}
    merged = dict(theirs)
    merged["budget"] = _merge_part(merge_budget, base.get("budget"), mine, theirs, "budget")
    merged["loops"] = _merge_part(merge_loops, base.get("loops"), mine, theirs, "loops")
    return merged


def _merge_part(
    merge: Any, base: Any, mine: Dict[str, Any], theirs: Dict[str, Any], name: str
) -> Any:
    ours, other = mine.get(name), theirs.get(name)
    if ours is None or ours == base:
        return other  # this session left it as it found it
    if other is None:
        return ours
    return merge(base if isinstance(base, dict) else {}, ours, other)


def _delta_spend(
    base: Dict[str, Any], mine: Dict[str, Any], theirs: Dict[str, Any]
) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for name in _COUNTS:
        grown = max(_int(mine.get(name)) - _int(base.get(name)), 0)
        out[name] = min(_int(theirs.get(name)) + grown, _MAX_COUNT)
    for name in _AMOUNTS:
        amount = max(_num(mine.get(name)) - _num(base.get(name)), 0.0)
        out[name] = min(_num(theirs.get(name)) + amount, _MAX_AMOUNT)
    return out


def merge_budget(
    base: Dict[str, Any], mine: Dict[str, Any], theirs: Dict[str, Any]
) -> Dict[str, Any]:
    """Budget state: the run's and the user's spend add up, within the latest period."""
    merged = dict(theirs)
    merged["run"] = _delta_spend(
        _obj(base.get("run")), _obj(mine.get("run")), _obj(theirs.get("run"))
    )
    merged["usage_missing"] = min(
        _int(theirs.get("usage_missing"))
        + max(_int(mine.get("usage_missing")) - _int(base.get("usage_missing")), 0),
        _MAX_COUNT,
    )
    unpriced: List[str] = [m for m in _strs(theirs.get("unpriced"))]
    for model in _strs(mine.get("unpriced")):
        if model not in unpriced and len(unpriced) < 16:
            unpriced.append(model)
    merged["unpriced"] = unpriced
    p_base, p_mine, p_theirs = (_period(s) for s in (base, mine, theirs))
    latest = max(p_mine, p_theirs)
    user_theirs = _obj(theirs.get("user")) if p_theirs == latest else {}
    if p_mine != latest:
        user = _delta_spend({}, {}, user_theirs)  # this session's period has ended
    elif p_base == p_mine:
        user = _delta_spend(_obj(base.get("user")), _obj(mine.get("user")), user_theirs)
    else:  # this session started the period: all it spent is in it
        user = _delta_spend({}, _obj(mine.get("user")), user_theirs)
    merged["user"] = user
    merged["period_start"] = (
        mine.get("period_start") if p_mine == latest else theirs.get("period_start")
    )
    return merged


def merge_loops(
    base: Dict[str, Any], mine: Dict[str, Any], theirs: Dict[str, Any]
) -> Dict[str, Any]:
    """Loop state: per-tool counts add up; this session's new or changed tracks win."""
    merged = dict(theirs)
    counts: Dict[str, int] = {}
    for name, n in _pairs(theirs.get("counts")):
        counts[name] = n
    base_counts = dict(_pairs(base.get("counts")))
    for name, n in _pairs(mine.get("counts")):
        grown = max(n - base_counts.get(name, 0), 0)
        counts[name] = min(counts.get(name, 0) + grown, _MAX_COUNT)
    merged["counts"] = [[k, n] for k, n in counts.items()]
    if mine.get("key_id") == theirs.get("key_id"):
        base_tracks = {t[0]: t for t in _tracks(base.get("tracks"))}
        tracks = {t[0]: t for t in _tracks(theirs.get("tracks"))}
        for t in _tracks(mine.get("tracks")):
            if base_tracks.get(t[0]) != t:
                tracks.pop(t[0], None)
                tracks[t[0]] = t
        limit = max(len(_tracks(theirs.get("tracks"))), len(_tracks(mine.get("tracks"))))
        merged["tracks"] = list(tracks.values())[-limit:] if limit else []
    else:
        merged["key_id"], merged["tracks"] = mine.get("key_id"), mine.get("tracks", [])
    if mine.get("stop") != base.get("stop"):
        merged["stop"] = mine.get("stop")
    return merged


def _period(state: Dict[str, Any]) -> float:
    value = state.get("period_start")
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else -1.0


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else 0


def _num(value: Any) -> float:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0:
        return float(min(value, _MAX_AMOUNT))
    return 0.0


def _obj(value: Any) -> Dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _strs(value: Any) -> List[str]:
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


def _pairs(value: Any) -> List[Any]:
    if not isinstance(value, list):
        return []
    return [
        (item[0], _int(item[1]))
        for item in value
        if isinstance(item, list) and len(item) == 2 and isinstance(item[0], str)
    ]


def _tracks(value: Any) -> List[List[Any]]:
    if not isinstance(value, list):
        return []
    return [t for t in value if isinstance(t, list) and t and isinstance(t[0], str)]
