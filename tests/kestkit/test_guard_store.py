"""The guard's state in real stores: workers whose clocks disagree share one user's spend."""

from __future__ import annotations

from kestkit.guard import Budget, Guarded
from kestkit.store import SqliteStore


class Clock:
    def __init__(self, wall: float) -> None:
        self.mono = 0.0
        self.wall = wall

    def monotonic(self) -> float:
        return self.mono

    def time(self) -> float:
        return self.wall


def test_two_workers_whose_clocks_differ_share_the_users_spend_across_a_period_end(tmp_path):
    # Two workers one second apart, each with its own store object on one
    # file, serve one user's calls in turn while the hour ends.
    path = str(tmp_path / "kest.db")
    end = 3600.0 * 400
    workers = [(SqliteStore(path), Clock(0.0), 0.0), (SqliteStore(path), Clock(0.0), -1.0)]

    def chain(clock):
        def make(reg):
            return Guarded(reg, budget=Budget(per_user={"max_llm_calls": 3}, per_user_period_s=3600,
                                              clock=clock.monotonic, wall_clock=clock.time))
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
