"""Three-way merge of learned state: a session's learning on top of a newer record.

In merge mode a session loads the record (its base), learns, and saves
with a compare-and-set on the record's version. When another session of
the user saved in between, the save builds on the newer record (theirs)
instead, adding this session's learning (mine, against base):

- success counts and the gain tick: theirs plus this session's growth
  (both wrap at 2**32, as in the regulator);
- success rates: a rate is a moving average, r := (1 - a) r + a q per
  graded response, with a step a of 0.15 while the user's arousal is
  steady (always so for a session's first response), 0.25 or 0.375 when it
  swings. After k responses of this session its rate is
  r_mine = P r_base + B, with P the product of the k factors (1 - a) and B
  what the qualities added. Run after the other sessions, the same
  responses would have given P r_theirs + B = r_mine + P (r_theirs - r_base).
  P is not exported; the merge takes 0.85**k, the steady step's. So the
  merged rate is that of the serial run when every response of the session
  took the steady step (a session of one graded turn always does), and is
  otherwise off from it by |P - 0.85**k| |r_theirs - r_base|, under
  0.4 |r_theirs - r_base|;
- the gain mode: this session's if it changed it, else theirs;
- corrections: merged by the store's correction memory (`_corrections`),
  this session's texts after theirs, exactly as a serial run records them.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

_U32 = 2**32
STEADY_FACTOR = 0.85


def _entry(value: Any) -> Optional[Dict[str, Any]]:
    if (
        isinstance(value, dict)
        and isinstance(value.get("count"), int)
        and isinstance(value.get("success_rate"), (int, float))
    ):
        return value
    return None


def merge_entry(base: Any, mine: Any, theirs: Any) -> Optional[Dict[str, Any]]:
    b, m, t = _entry(base), _entry(mine), _entry(theirs)
    if m == b:
        return t  # untouched by this session
    if m is None:
        return t
    b_rate, b_count = (float(b["success_rate"]), b["count"]) if b else (0.5, 0)
    t_rate, t_count = (float(t["success_rate"]), t["count"]) if t else (0.5, 0)
    grown = (m["count"] - b_count) % _U32
    factor = STEADY_FACTOR**grown if grown else 1.0
    rate = float(m["success_rate"]) + factor * (t_rate - b_rate)
    return {"success_rate": rate, "count": (t_count + grown) % _U32}


def _table(value: Any) -> Dict[str, Any]:
    return value if isinstance(value, dict) else {}


def merge_table(base: Any, mine: Any, theirs: Any) -> Dict[str, Any]:
    b, m, t = _table(base), _table(mine), _table(theirs)
    out = dict(t)
    for label in m:
        if m[label] == b.get(label):
            continue
        merged = merge_entry(b.get(label), m[label], t.get(label))
        if merged is not None:
            out[label] = merged
    return out


def merge_learned(base: Any, mine: Dict[str, Any], theirs: Any) -> Dict[str, Any]:
    b, t = _table(base), _table(theirs)
    if not t:
        return mine
    out = dict(t)
    out["response_success"] = merge_table(
        b.get("response_success"), mine.get("response_success"), t.get("response_success")
    )
    strategies = dict(_table(t.get("response_strategies")))
    b_strategies = _table(b.get("response_strategies"))
    for label, inner in _table(mine.get("response_strategies")).items():
        if inner == b_strategies.get(label):
            continue
        strategies[label] = merge_table(b_strategies.get(label), inner, strategies.get(label))
    out["response_strategies"] = strategies
    tick_b, tick_m, tick_t = (_tick(x) for x in (b, mine, t))
    out["tick"] = (tick_t + (tick_m - tick_b)) % _U32
    if mine.get("gain_mode") != b.get("gain_mode"):
        out["gain_mode"] = mine.get("gain_mode")
    return out


def _tick(learned: Dict[str, Any]) -> int:
    tick = learned.get("tick")
    return tick if isinstance(tick, int) and not isinstance(tick, bool) else 0
