"""The guard's state in real stores: what it keeps always saves, corrupt state is a
CorruptRecord, and workers whose clocks disagree share one user's spend."""

from __future__ import annotations

import contextlib
import json
import sqlite3

import pytest
from store_support import REDIS_SERVER, RedisServer, make_store

from kestkit.guard import Budget, Guarded, LoopGuard, Price
from kestkit.store import CorruptRecord, SqliteStore


class Clock:
    def __init__(self, wall: float) -> None:
        self.mono = 0.0
        self.wall = wall

    def monotonic(self) -> float:
        return self.mono

    def time(self) -> float:
        return self.wall


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    if REDIS_SERVER is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    server = RedisServer(str(tmp_path_factory.mktemp("redis"))).start()
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "redis"])
def store(request, tmp_path):
    if request.param == "sqlite":
        return make_store("sqlite", str(tmp_path / "kest.db"))
    import redis

    url = request.getfixturevalue("redis_server").url
    client = redis.Redis.from_url(url)
    client.flushall()
    client.close()
    return make_store("redis", url)


PRICES = {"gpt-4o": Price(2.5, 10.0), "absurd": Price(1e308, 1e308)}


def guarded(clock: Clock):
    def chain(reg):
        budget = Budget(
            max_usd=1e308,
            prices=PRICES,
            per_user={"max_llm_calls": 10**6},
            clock=clock.monotonic,
            wall_clock=clock.time,
        )
        return Guarded(reg, budget=budget, loops=LoopGuard())

    return chain


# Each row feeds one path of the guard what a hostile provider or caller might:
# lone surrogates and huge integers. Whatever the guard accepted must save, and
# load back as it was.
HOSTILE = [
    ("a model name with a lone surrogate", lambda g: g.cost(10, 10, 1, model="gpt-4o-\ud800")),
    (
        "a model name with a lone surrogate and no price",
        lambda g: g.cost(10, 10, 1, model="\udfff"),
    ),
    (
        "tool names, arguments, call ids and errors with lone surrogates",
        lambda g: (
            g.tool_call("read\ud800", "{}"),
            g.tool_call("read", '{"p": "\udc00"}'),
            g.tool_call("read", "{}", call_id="\ud800"),
            g.tool_result("read", False, 1, "denied \udfff"),
        ),
    ),
    (
        "counts at the top of the regulator's 32 bits",
        lambda g: [
            g.cost(
                2**32 - 1,
                2**32 - 1,
                1,
                model="gpt-4o",
                cached_input_tokens=2**32 - 1,
                reasoning_tokens=2**32 - 1,
            )
            for _ in range(3)
        ],
    ),
    ("counts past them", lambda g: (g.cost(2**32, 1, 1), g.cost(1, 10**400, 1))),
    (
        "a price whose cost is past the largest float",
        lambda g: [g.cost(2**32 - 1, 2**32 - 1, 1, model="absurd") for _ in range(2)],
    ),
]


@pytest.mark.parametrize("feed", [f for _, f in HOSTILE], ids=[n for n, _ in HOSTILE])
def test_whatever_the_guard_accepted_saves_and_loads_back(store, feed):
    clock = Clock(wall=1_000_000.0)
    with store.session("alice", sink=guarded(clock)) as guard:
        guard.turn_start("Summarise the invoices")
        guard.cost(5, 5, 1, model="gpt-4o")
        with contextlib.suppress(ValueError, OverflowError):  # refused: named, nothing kept
            feed(guard)
        guard.tool_call("read_file", '{"path": "a.py"}')
        kept = guard.export_state()
    with store.session("alice", sink=guarded(clock)) as guard:
        assert guard.export_state() == kept
        assert guard.budget.spend()["user"]["llm_calls"] >= 1


def _stored_guard_state(path, edit):
    conn = sqlite3.connect(path)
    (text,) = conn.execute("SELECT record FROM kest_state WHERE user_id = 'alice'").fetchone()
    record = json.loads(text)
    edit(record["sink_state"]["guard"])
    # As a worker of another build (or a hand edit) might have written it:
    # JSON's escapes for what Python cannot write as UTF-8.
    conn.execute("UPDATE kest_state SET record = ? WHERE user_id = 'alice'", (json.dumps(record),))
    conn.commit()
    conn.close()


def _set(*path_and_value):
    *path, value = path_and_value

    def edit(state):
        for step in path[:-1]:
            state = state[step]
        state[path[-1]] = value

    return edit


@pytest.mark.parametrize(
    "edit",
    [
        _set("budget", "run", "usd", 10**400),
        _set("budget", "user", "wallclock_s", 10**400),
        _set("budget", "period_start", -(10**400)),
        _set("budget", "user", "llm_calls", 10**400),
        _set("budget", "unpriced", ["gpt-4o-\ud800"]),
        _set("loops", "history", [["read\udfff", "k", ""]]),
    ],
    ids=[
        "a 400-digit amount",
        "a 400-digit time",
        "a 400-digit period",
        "a 400-digit count",
        "a lone surrogate in a model name",
        "a lone surrogate in a tool name",
    ],
)
def test_corrupt_guard_state_in_a_record_is_a_corrupt_record(tmp_path, edit):
    path = str(tmp_path / "kest.db")
    store = SqliteStore(path)
    clock = Clock(wall=1_000_000.0)
    with store.session("alice", sink=guarded(clock)) as guard:
        guard.cost(10, 10, 1, model="mystery-1")
        guard.tool_call("read_file", "{}")
    _stored_guard_state(path, edit)
    with pytest.raises(CorruptRecord, match="sink 'guard' does not restore"):
        with store.session("alice", sink=guarded(clock)):
            pass


def test_two_workers_whose_clocks_differ_share_the_users_spend_across_a_period_end(tmp_path):
    # Two workers one second apart, each with its own store object on one
    # file, serve one user's calls in turn while the hour ends.
    path = str(tmp_path / "kest.db")
    end = 3600.0 * 400
    workers = [(SqliteStore(path), Clock(0.0), 0.0), (SqliteStore(path), Clock(0.0), -1.0)]

    def chain(clock):
        def make(reg):
            return Guarded(
                reg,
                budget=Budget(
                    per_user={"max_llm_calls": 3},
                    per_user_period_s=3600,
                    clock=clock.monotonic,
                    wall_clock=clock.time,
                ),
            )

        return make

    made = []
    t = end - 2.0
    for n in range(20):
        store, clock, skew = workers[n % 2]
        clock.wall = t + skew
        with store.session("alice", sink=chain(clock)) as guard:
            if guard.decide().stop is None:
                guard.cost(1, 1, 1)
                made.append(guard.budget.spend()["user"]["period_start"])
        t += 0.25
    # Three calls in the hour that ended, three in the next; none while the
    # lagging clock still read the old hour.
    assert made == [end - 3600] * 3 + [end] * 3
