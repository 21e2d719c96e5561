"""Real redis-servers for the store tests (standalone, a local cluster, a fault
proxy in front of them), and the workers they run in other processes."""

from __future__ import annotations

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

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
                "--bind",
                "127.0.0.1",
                "--port",
                str(self.port),
                "--dir",
                self.directory,
                "--appendonly",
                "yes",
                "--appendfsync",
                "always",
                "--save",
                "",
                "--daemonize",
                "no",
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

    def command(self, *args: Any) -> Any:
        """One command straight to this server (not through any proxy)."""
        import redis

        client = redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=5)
        try:
            return client.execute_command(*args)
        finally:
            client.close()


# -- a fault-injecting proxy -------------------------------------------------


class _Link:
    """One client connection through the proxy and its connection upstream."""

    def __init__(self, client: socket.socket, server: socket.socket) -> None:
        self.client = client
        self.server = server
        self.replica = False  # the peer is a replica reading the replication stream
        self.hold_reply = 0.0  # how long to hold the next reply back
        self.poisoned = False  # bytes were swallowed: close once the blackhole ends
        self.closed = False
        self.lock = threading.Lock()

    def close(self) -> None:
        with self.lock:
            if self.closed:
                return
            self.closed = True
        for s in (self.client, self.server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class FaultProxy:
    """A TCP proxy in front of one server, with faults to switch on.

    - `replication_delay`: seconds by which the server's bytes reach a replica
      (a connection that sent REPLCONF or PSYNC) late, in order.
    - `late_reply(match, secs)`: the server runs the next request containing
      `match`, and its reply is held back for `secs`.
    - `drop(match)`: the next request containing `match` is not forwarded and
      its connection is closed.
    - `blackhole(secs)`: for `secs`, clients' bytes vanish both ways (replicas
      are left alone); the connections that lost bytes are closed after.

    `fired` counts the faults that took effect, by kind.
    """

    def __init__(self, upstream_port: int) -> None:
        self.upstream_port = upstream_port
        self.replication_delay = 0.0
        self.fired: Dict[str, int] = {}
        self._rules: List[List[Any]] = []  # [kind, match, secs, times left]
        self._blackhole_until = 0.0
        self._links: List[_Link] = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.port: int = self._listener.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    # -- faults --------------------------------------------------------------

    def late_reply(self, match: bytes, secs: float, times: int = 1) -> None:
        with self._lock:
            self._rules.append(["late reply", match, secs, times])

    def drop(self, match: bytes, times: int = 1) -> None:
        with self._lock:
            self._rules.append(["drop", match, 0.0, times])

    def blackhole(self, secs: float) -> None:
        with self._lock:
            self._blackhole_until = time.monotonic() + secs
            self.fired["blackhole"] = self.fired.get("blackhole", 0) + 1
        timer = threading.Timer(secs + 0.01, self._close_poisoned)
        timer.daemon = True
        timer.start()

    def clear(self) -> None:
        with self._lock:
            self._rules.clear()
            self._blackhole_until = 0.0
        self.replication_delay = 0.0

    def stop(self) -> None:
        self._stopped = True
        self._listener.close()
        with self._lock:
            links = list(self._links)
        for link in links:
            link.close()

    # -- the pumps -------------------------------------------------------------

    def _blackholed(self) -> bool:
        return time.monotonic() < self._blackhole_until

    def _close_poisoned(self) -> None:
        with self._lock:
            poisoned = [link for link in self._links if link.poisoned]
        for link in poisoned:
            link.close()

    def _rule_for(self, data: bytes) -> Optional[Tuple[str, float]]:
        with self._lock:
            for rule in self._rules:
                kind, match, secs, times = rule
                if match in data:
                    rule[3] = times - 1
                    if rule[3] <= 0:
                        self._rules.remove(rule)
                    self.fired[kind] = self.fired.get(kind, 0) + 1
                    return kind, secs
        return None

    def _accept(self) -> None:
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            link = _Link(client, server)
            with self._lock:
                self._links = [x for x in self._links if not x.closed]
                self._links.append(link)
            threading.Thread(target=self._up, args=(link,), daemon=True).start()
            threading.Thread(target=self._down, args=(link,), daemon=True).start()

    def _up(self, link: _Link) -> None:
        try:
            while True:
                data = link.client.recv(65536)
                if not data:
                    break
                if b"REPLCONF" in data or b"PSYNC" in data:
                    link.replica = True
                if not link.replica and (link.poisoned or self._blackholed()):
                    link.poisoned = True
                    continue
                rule = None if link.replica else self._rule_for(data)
                if rule is not None and rule[0] == "drop":
                    break
                if rule is not None:
                    link.hold_reply = rule[1]
                link.server.sendall(data)
        except OSError:
            pass
        link.close()

    def _down(self, link: _Link) -> None:
        late: "queue.Queue[Optional[Tuple[float, bytes]]]" = queue.Queue()
        sender: Optional[threading.Thread] = None
        try:
            while True:
                data = link.server.recv(65536)
                if not data:
                    break
                if link.replica:
                    if sender is None:
                        sender = threading.Thread(
                            target=self._late_sender, args=(link, late), daemon=True
                        )
                        sender.start()
                    late.put((time.monotonic() + self.replication_delay, data))
                    continue
                if link.poisoned or self._blackholed():
                    link.poisoned = True
                    continue
                if link.hold_reply:
                    time.sleep(link.hold_reply)
                    link.hold_reply = 0.0
                link.client.sendall(data)
        except OSError:
            pass
        late.put(None)
        link.close()

    @staticmethod
    def _late_sender(link: _Link, late: "queue.Queue[Optional[Tuple[float, bytes]]]") -> None:
        try:
            while True:
                item = late.get()
                if item is None:
                    return
                due, data = item
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                link.client.sendall(data)
        except OSError:
            link.close()


# -- a local Redis Cluster ---------------------------------------------------


class LocalCluster:
    """Three primaries with one replica each, on loopback, data in `directory`.

    Each primary announces the port of a FaultProxy in front of it, so that
    clients and its replica both reach it through the proxy: the tests can
    delay its replication stream, hold its replies or swallow its bytes.
    Replicas are reached directly. No AOF: nothing here outlives the tests.
    """

    SLOTS = ((0, 5460), (5461, 10922), (10923, 16383))

    def __init__(self, directory: str) -> None:
        self.directory = directory
        self.primaries: List[RedisServer] = []
        self.replicas: List[RedisServer] = []
        self.proxies: List[FaultProxy] = []

    def _server(self, name: str, announce: Optional[int]) -> RedisServer:
        directory = os.path.join(self.directory, name)
        os.makedirs(directory, exist_ok=True)
        server = RedisServer(directory)
        server.extra = [
            "--appendonly",
            "no",
            "--cluster-enabled",
            "yes",
            "--cluster-config-file",
            "nodes.conf",
            "--cluster-port",
            str(free_port()),
            "--cluster-node-timeout",
            "5000",
            "--repl-ping-replica-period",
            "1",
            "--repl-diskless-sync-delay",
            "0",
        ]
        if announce is not None:
            server.extra += ["--cluster-announce-port", str(announce)]
        return server

    def start(self) -> "LocalCluster":
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self) -> "LocalCluster":
        for i in range(3):
            port = free_port()
            proxy = FaultProxy(port)
            primary = self._server(f"primary{i}", proxy.port)
            primary.port = port
            self.proxies.append(proxy)
            self.primaries.append(primary.start())
            self.replicas.append(self._server(f"replica{i}", None).start())
        for primary, (low, high) in zip(self.primaries, self.SLOTS):
            primary.command("CLUSTER", "ADDSLOTSRANGE", low, high)
        first = self.primaries[0]
        bus = lambda s: int(s.extra[s.extra.index("--cluster-port") + 1])  # noqa: E731
        for node in self.primaries[1:] + self.replicas:
            node.command("CLUSTER", "MEET", "127.0.0.1", first.port, bus(first))
        ids = [_text(p.command("CLUSTER", "MYID")) for p in self.primaries]
        deadline = time.monotonic() + 30
        for replica, primary_id in zip(self.replicas, ids):
            while primary_id not in _text(replica.command("CLUSTER", "NODES")):
                _wait(deadline, "the replicas to learn of their primaries")
            replica.command("CLUSTER", "REPLICATE", primary_id)
        for node in self.primaries + self.replicas:
            while b"cluster_state:ok" not in node.command("CLUSTER", "INFO"):
                _wait(deadline, "cluster_state:ok")
        # A replica is listed in CLUSTER SLOTS once its replication offset has
        # moved: one write to each primary moves it now, not at the next ping.
        from redis.crc import key_slot

        for primary, (low, high) in zip(self.primaries, self.SLOTS):
            key = next(
                k
                for k in (f"cluster-up-{n}" for n in range(100_000))
                if low <= key_slot(k.encode()) <= high
            )
            while primary.command("SET", key, "1") is not True:
                _wait(deadline, "the primaries to take writes")
        for node in self.primaries + self.replicas:
            while len(node.command("CLUSTER", "SHARDS")) != 3 or not self._replicated(node):
                _wait(deadline, "every node to see three shards of two nodes")
        for replica in self.replicas:
            while replica.command("INFO", "replication").get("master_link_status") != "up":
                _wait(deadline, "the replicas to sync")
        return self

    @staticmethod
    def _replicated(node: RedisServer) -> bool:
        slots = node.command("CLUSTER", "SLOTS")
        return len(slots) == 3 and all(len(entry) >= 4 for entry in slots)

    @property
    def startup(self) -> Tuple[str, int]:
        """Where a cluster client starts: the first primary, through its proxy."""
        return "127.0.0.1", self.proxies[0].port

    def client(self, *, replicas: bool = False, **kwargs: Any) -> Any:
        """A RedisCluster client; with `replicas=True`, one that reads from replicas."""
        from redis.cluster import LoadBalancingStrategy, RedisCluster

        if replicas:
            kwargs["load_balancing_strategy"] = LoadBalancingStrategy.ROUND_ROBIN_REPLICAS
        host, port = self.startup
        return RedisCluster(host=host, port=port, **kwargs)

    def proxy_for(self, key: str) -> FaultProxy:
        """The proxy in front of the primary that holds `key`."""
        from redis.crc import key_slot

        slot = key_slot(key.encode("utf-8"))
        for proxy, (low, high) in zip(self.proxies, self.SLOTS):
            if low <= slot <= high:
                return proxy
        raise AssertionError(slot)

    def wait_replicated(self) -> None:
        """Every replica has caught up with its primary's writes so far."""
        for primary in self.primaries:
            primary.command("WAIT", 1, 20_000)

    def clear_faults(self) -> None:
        for proxy in self.proxies:
            proxy.clear()
        self.wait_replicated()

    def stop(self) -> None:
        for proxy in self.proxies:
            proxy.stop()
        for node in self.replicas + self.primaries:
            node.stop()


def _text(value: Any) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


def _wait(deadline: float, what: str) -> None:
    if time.monotonic() > deadline:
        raise RuntimeError(f"the local cluster did not come up: waiting for {what}")
    time.sleep(0.05)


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
        sink.user_correction(correction_text(i), True)


def correction_text(i: int) -> str:
    return f"No, check the {('logs', 'tests', 'config')[i % 3]} first"


def serial_replay(order, cost_cap: int) -> str:
    """The snapshot text that running the sessions one after another gives.

    Between sessions only the snapshot and the whole correction memory
    survive: the memory is kept here apart from the snapshot (topic label
    to texts, as each session's corrections land) and given back whole to
    the next session, as the store does.
    """
    from kestkit import as_sink
    from kestkit.store import _corrections

    text = Regulator.for_user("alice").export_json()
    memory: Dict[str, List[str]] = {}
    for worker, i in order:
        restored = _corrections.extended(text, "alice", memory) if memory else text
        reg = Regulator.from_json(restored).with_cost_cap(cost_cap)
        feed_session(as_sink(reg), worker, i)
        if i % 4 == 0:  # feed_session's correction, on its turn's topic
            label = _corrections.topic_label(MESSAGES[(worker + i) % len(MESSAGES)])
            memory[label] = (memory.get(label, []) + [correction_text(i)])[-20:]
        text = reg.export_json()
    return text


def make_store(kind: str, where: Any, **kwargs):
    """A store of `kind` ("sqlite", "redis" or "cluster") on `where` (a path, a
    URL, a client, or for a cluster "host:port" of a node to start from)."""
    from kestkit.store import RegulatorConfig, SqliteStore

    config = RegulatorConfig(cost_cap_tokens=50_000)
    if kind == "sqlite":
        return SqliteStore(where, config=config, **kwargs)
    from kestkit.store import RedisStore

    if kind == "cluster":
        where = cluster_client(where)
    return RedisStore(where, config=config, **kwargs)


def cluster_client(where: str, **kwargs: Any) -> Any:
    from redis.cluster import RedisCluster

    host, port = where.rsplit(":", 1)
    return RedisCluster(host=host, port=int(port), **kwargs)


def redis_client(kind: str, where: Any) -> Any:
    """A client that reads and writes the primaries of `where`."""
    import redis

    if kind == "cluster":
        return cluster_client(where)
    return where if not isinstance(where, str) else redis.Redis.from_url(where)


_shared_cluster: Optional["LocalCluster"] = None


def shared_cluster(directory: str) -> "LocalCluster":
    """One local cluster for the whole test run, stopped when the run ends."""
    global _shared_cluster
    if _shared_cluster is None:
        import atexit

        _shared_cluster = LocalCluster(directory).start()
        atexit.register(_shared_cluster.stop)
    return _shared_cluster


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


class SessionLog(SinkWrapper):
    """A stateful sink: the ids of the sessions whose learning reached it."""

    state_key = "session_log"

    def __init__(self, inner) -> None:
        super().__init__(inner)
        self.ids: List[str] = []

    def export_state(self) -> Dict[str, Any]:
        return {"version": 1, "ids": list(self.ids)}

    def restore_state(self, state) -> None:
        self.ids = [str(x) for x in state["ids"]]

    def merge_state(self, base, mine, theirs) -> Dict[str, Any]:
        """Merge mode: the ids stored since, then this session's new ones."""
        seen = set(base["ids"]) if base else set()
        return {"version": 1, "ids": theirs["ids"] + [i for i in mine["ids"] if i not in seen]}


def logged_chain(reg):
    return SessionLog(TurnCounter(reg))


def logged_session(store, user: str, session_id: str) -> None:
    """One session that leaves `session_id` in the user's log, with a graded turn."""
    with store.session(user, sink=logged_chain) as sink:
        sink.ids.append(session_id)
        feed_session(sink, len(sink.ids), len(session_id))


def run_logged_sessions(
    url: str, prefix: str, user: str, name: str, sessions: int, out_path: str
) -> None:
    """A worker (of whichever kestkit is first on sys.path): its sessions'
    ids, each written to `out_path` once the session returned."""
    from kestkit.store import RedisStore

    store = RedisStore(url, prefix=prefix, wait_secs=30.0)
    with open(out_path, "w") as out:
        for i in range(sessions):
            logged_session(store, user, f"{name}-{i}")
            out.write(f"{name}-{i}\n")
            out.flush()
