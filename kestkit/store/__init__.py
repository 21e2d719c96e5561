"""Stores that keep each user's regulator, and lose nothing under concurrency.

`SqliteStore` is the embedded default (one file, stdlib `sqlite3`);
`RedisStore` serves many workers on many machines (the `[redis]` extra).
Both keep, per user, the regulator's snapshot, the exported state of the
stateful sinks around it (a guard's spend, ...) and a lease, and both apply
the application's `RegulatorConfig` to every regulator they load, since a
snapshot does not carry the cost cap or the implicit-correction window.

    store = SqliteStore("kest.db", config=RegulatorConfig(cost_cap_tokens=20_000))
    with store.session(user_id) as reg:      # lease, load ... save, release
        run_turn(reg)

A session holds the user's lease, so two workers serving one user take
turns, and both workers' learning ends up in the stored state.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .._config import RegulatorConfig
from ._base import CorruptRecord, Lease, LeaseLost, LeaseTimeout, StoreError, StoreUnavailable
from ._sqlite import SqliteStore

if TYPE_CHECKING:
    from ._redis import RedisStore


def __getattr__(name: str) -> Any:
    # The redis client is imported only when a RedisStore is asked for.
    if name == "RedisStore":
        from ._redis import RedisStore

        return RedisStore
    raise AttributeError(f"module 'kestkit.store' has no attribute {name!r}")


__all__ = [
    "CorruptRecord",
    "Lease",
    "LeaseLost",
    "LeaseTimeout",
    "RedisStore",
    "RegulatorConfig",
    "SqliteStore",
    "StoreError",
    "StoreUnavailable",
]
