"""A real redis-server for the store tests, and the workers they run in other processes."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import time
from typing import Dict, List, Optional

from kest import Regulator
from kestkit import SinkWrapper

REDIS_SERVER = shutil.which("redis-server")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """redis-server on a free loopback port, its data in `directory`, AOF on."""

    def __init__(self, directory: str, *, extra: Optional[List[str]] = None) -> None:
        self.directory = directory
        self.port = free_port()
        self.extra = list(extra or [])
        self.proc: Optional[subprocess.Popen] = None

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self) -> "RedisServer":
        log = open(os.path.join(self.directory, "redis.log"), "ab")
        self.proc = subprocess.Popen(
            [
                REDIS_SERVER,
                "--bind", "127.0.0.1",
                "--port", str(self.port),
                "--dir", self.directory,
                "--appendonly", "yes",
                "--appendfsync", "always",
                "--save", "",
                "--daemonize", "no",
                *self.extra,
            ],
            stdout=log,
            stderr=subprocess.STDOUT,
        )
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server exited: see {self.directory}/redis.log")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                    s.sendall(b"PING\r\n")
                    reply = s.recv(64)
                    if reply.startswith(b"+PONG") or reply.startswith(b"-NOAUTH"):
                        return self
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("redis-server did not come up")

    def stop(self) -> None:
        """A clean shutdown (SIGTERM): the AOF is flushed."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


# -- sessions shared by the workers and the serial replay -------------------

MESSAGES = [
    "Deploy the billing server to staging",
    "Refactor the billing invoice parser",
    "Write tests for the deploy script",
    "Explain why the billing server is slow",
]


class TurnCounter(SinkWrapper):
    """A stateful sink: counts the turns it saw, across sessions."""

    state_key = "turn_counter"

    def __init__(self, inner) -> None:
        super().__init__(inner)
        self.turns = 0

    def turn_start(self, user_message: str) -> None:
        self.turns += 1
        super().turn_start(user_message)

    def export_state(self) -> Dict[str, int]:
        return {"version": 1, "turns": self.turns}

    def restore_state(self, state) -> None:
        if state.get("version") != 1:
            raise ValueError(f"unknown turn_counter state version {state.get('version')!r}")
        self.turns = int(state["turns"])


def feed_session(sink, worker: int, i: int) -> None:
    """One worker's i-th session: a graded turn, now and then a correction."""
    message = MESSAGES[(worker + i) % len(MESSAGES)]
    sink.turn_start(message)
    sink.turn_complete(f"Step by step: first {worker}, then {i}.")
    sink.cost(40, 120 + i, 300)
    sink.quality_feedback(((worker * 7 + i * 3) % 10) / 10.0)
    if i % 4 == 0:
        sink.user_correction(f"No, check the {('logs', 'tests', 'config')[i % 3]} first", True)


def serial_replay(order, cost_cap: int) -> str:
    """The snapshot text that running the sessions one after another gives."""
    from kestkit import as_sink

    text = Regulator.for_user("alice").export_json()
    for worker, i in order:
        reg = Regulator.from_json(text).with_cost_cap(cost_cap)
        feed_session(as_sink(reg), worker, i)
        text = reg.export_json()
    return text


def make_store(kind: str, where: str, **kwargs):
    from kestkit.store import RegulatorConfig, SqliteStore

    config = RegulatorConfig(cost_cap_tokens=50_000)
    if kind == "sqlite":
        return SqliteStore(where, config=config, **kwargs)
    from kestkit.store import RedisStore

    return RedisStore(where, config=config, **kwargs)


def hammer(kind: str, where: str, worker: int, sessions: int, out_path: str, go) -> None:
    """Run `sessions` sessions on user alice; write (token, worker, i) per session."""
    import random

    store = make_store(kind, where, wait_secs=60.0)
    go.wait(60)  # all workers start together
    done = []
    for i in range(sessions):
        with store.session("alice", sink=TurnCounter) as sink:
            token = store.current_lease("alice").token
            feed_session(sink, worker, i)
            time.sleep(random.random() * 0.002)
        done.append((token, worker, i))
        time.sleep(random.random() * 0.004)  # the worker's other requests
    with open(out_path, "w") as f:
        json.dump(done, f)


def hold_lease_forever(kind: str, where: str, ready_path: str) -> None:
    """Take alice's lease, learn something, say so, then hang until killed."""
    store = make_store(kind, where, lease_secs=1.0)
    with store.session("alice") as reg:
        from kest import LLMEvent

        reg.on_event(LLMEvent.turn_start("Deploy the billing server"))
        reg.on_event(LLMEvent.turn_complete("Done."))
        reg.on_event(LLMEvent.quality_feedback(0.0))
        # Written aside and renamed, so the test never reads a half-written token.
        with open(ready_path + ".tmp", "w") as f:
            f.write(str(store.current_lease("alice").token))
        os.replace(ready_path + ".tmp", ready_path)
        while True:
            time.sleep(1)
