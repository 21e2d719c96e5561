"""The shared store: records and leases in Redis, for many workers on many machines.

Keys, for a user id u and the prefix p ("kest:" by default):

    p{<tag>}:state   a hash: record (the JSON record), fence
    p{<tag>}:lease   "<owner> <token>", set NX with a PX expiry
    p{<tag>}:fence   the user's grant counter
    p{<tag>}:waiter  the worker next in line for the lease

The tag is the user id percent-encoded (everything but letters, digits and
"_.-~"), so no `:`, `*`, brace or lock suffix in an id can reach another
user's keys: a user named "alice:lock" gets `kest:{alice%3Alock}:state`. The
empty id's tag is a lone `%`, which no encoded id can be: Redis Cluster
ignores an empty hash tag `{}`. The braces are a Redis Cluster hash tag,
which keeps one user's keys in one slot so that the scripts below may touch
them together. Expiry is judged by the Redis server's clock alone.

Everything a save depends on is read inside a script, so on the primary that
holds the user's slot, whatever the client's read routing: the grant returns
the stored record with the lease, and the save writes only while the record
still carries the fence that the grant returned (or this lease's own).
"""

from __future__ import annotations

import threading
import time
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from .._config import RegulatorConfig
from ._base import (
    WAITER_SECS,
    BaseStore,
    Lease,
    StoreError,
    StoreUnavailable,
    lease_lost,
)

try:
    import redis
    from redis import exceptions as redis_errors
except ImportError as exc:  # pragma: no cover - exercised where redis is absent
    raise ImportError(
        "kestkit.store.RedisStore needs the redis client: pip install 'kest-regulator[redis]'"
    ) from exc

# The stored record, read in a script: {1, fence, record}, {0, '', ''} when
# there is none, {2, '', ''} for a state hash without a record field.
_STORED = """
local function stored(key)
  local v = redis.call('HMGET', key, 'fence', 'record')
  if v[2] then return {1, v[1] or '', v[2]} end
  if redis.call('EXISTS', key) == 1 then return {2, '', ''} end
  return {0, '', ''}
end
"""

_LOAD = (
    _STORED
    + """
return stored(KEYS[1])
"""
)

# Grant: SET NX PX, and a token one above both the grant counter and the
# stored record's fence (so a lost counter key cannot hand out an old token).
# A worker that finds the lease held takes the free place next in line
# (KEYS[4], short-lived, renewed by its polls); a free lease goes to that
# worker first, so one that releases and asks again at once cannot starve it.
# Owners are unique to one acquisition, so a lease held by the caller's own
# owner was granted by an earlier run of this very call (a reply lost to a
# timeout, the call retried): it is returned again, not waited on. A grant
# returns {1, token, <stored record>}.
_ACQUIRE = (
    _STORED
    + """
local cur = redis.call('GET', KEYS[1])
local w = redis.call('GET', KEYS[4])
if cur then
  local owner, token = string.match(cur, '^(.*) (%d+)$')
  if owner == ARGV[1] then
    local s = stored(KEYS[3])
    return {1, tonumber(token), s[1], s[2], s[3]}
  end
  if (not w) or w == ARGV[1] then redis.call('SET', KEYS[4], ARGV[1], 'PX', ARGV[3]) end
  return {0, cur, redis.call('PTTL', KEYS[1])}
end
if w and w ~= ARGV[1] then return {0, w .. ' (next in line) 0', redis.call('PTTL', KEYS[4])} end
if w then redis.call('DEL', KEYS[4]) end
local t = redis.call('INCR', KEYS[2])
local f = tonumber(redis.call('HGET', KEYS[3], 'fence') or '0') or 0
if t <= f then t = f + 1; redis.call('SET', KEYS[2], t) end
if not redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. t, 'NX', 'PX', ARGV[2]) then
  return {0, '?', 0}
end
local s = stored(KEYS[3])
return {1, t, s[1], s[2], s[3]}
"""
)

# Save: only while the lease is the caller's, and only over the record its
# grant read (ARGV[4], its fence) or one this lease saved itself (ARGV[3]: a
# second save, or this save run again after a lost reply).
_SAVE = """
local cur = redis.call('GET', KEYS[1])
if cur ~= ARGV[1] then
  if cur then return {0, cur} end
  return {0, ''}
end
local f = redis.call('HGET', KEYS[2], 'fence') or ''
if f ~= ARGV[4] and f ~= ARGV[3] then
  if (tonumber(f) or 0) > tonumber(ARGV[3]) then return {-1, f} end
  return {-2, f}
end
redis.call('HSET', KEYS[2], 'record', ARGV[2], 'fence', ARGV[3])
return {1, ''}
"""

_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
"""

_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
"""

# A release that fails is tried this many times in all, a short pause apart,
# while the lease lasts; after that the lease is left to expire.
RELEASE_TRIES = 3

# Failures that mean the server (or the slot's primary) could not be reached
# or could not serve for now, as opposed to a refusal.
_UNREACHABLE = tuple(
    cls
    for cls in (
        getattr(redis_errors, name, None)
        for name in (
            "ConnectionError",
            "TimeoutError",
            "BusyLoadingError",
            "ClusterDownError",
            "TryAgainError",
            "RedisClusterUnreachableError",
            "SlotNotCoveredError",
        )
    )
    if isinstance(cls, type)
) + (OSError,)
_REFUSED_CREDENTIALS = tuple(
    cls
    for cls in (
        getattr(redis_errors, n, None) for n in ("AuthenticationError", "AuthorizationError")
    )
    if isinstance(cls, type)
)
_CLIENT_ERRORS = (redis_errors.RedisError, redis_errors.RedisClusterException)


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def _address(host: Any, port: Any) -> str:
    host = str(host)
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _describe(client: Any) -> str:
    """Where the client connects, without credentials."""
    primaries = getattr(client, "get_primaries", None)
    if callable(primaries) and hasattr(client, "nodes_manager"):
        return _describe_cluster(client, primaries())
    pool = getattr(client, "connection_pool", None)
    kwargs = dict(getattr(pool, "connection_kwargs", {}) or {})
    cls = getattr(pool, "connection_class", None)
    name = getattr(cls, "__name__", "")
    db = kwargs.get("db", 0)
    if "path" in kwargs and "UnixDomain" in name:
        return f"unix://{kwargs['path']}?db={db}"
    service = getattr(pool, "service_name", None)
    if isinstance(service, str):
        return f"redis+sentinel://{service}/{db}"
    scheme = "rediss" if "SSL" in name else "redis"
    return f"{scheme}://{_address(kwargs.get('host', '?'), kwargs.get('port', 6379))}/{db}"


def _describe_cluster(client: Any, nodes: Sequence[Any]) -> str:
    names = sorted(_address(n.host, n.port) for n in nodes)
    if not names:
        names = sorted(
            _address(n.host, n.port)
            for n in getattr(client.nodes_manager, "startup_nodes", {}).values()
        )
    shown = ",".join(names[:3]) + (f",+{len(names) - 3} more" if len(names) > 3 else "")
    kwargs = getattr(client.nodes_manager, "connection_kwargs", {}) or {}
    cls = kwargs.get("connection_class")
    tls = kwargs.get("ssl") or "SSL" in getattr(cls, "__name__", "")
    return f"{'rediss' if tls else 'redis'}://{shown} (cluster)"


def _secrets(client: Any) -> List[str]:
    """The client's password, so that no error text can carry it."""
    found = []
    for holder in (
        getattr(client, "connection_pool", None),
        getattr(client, "nodes_manager", None),
    ):
        kwargs = getattr(holder, "connection_kwargs", None) or {}
        password = kwargs.get("password")
        if isinstance(password, str) and password:
            found.append(password)
    return found


class _Granted:
    """What a lease's grant read on the primary, and then what it saved.

    `fence` is the stored record's fence ("" for none), which the lease's
    next save compares. The script's reply is decoded when the session
    loads (inside the session, so that a corrupt record still releases the
    lease); `loaded` says whether that load has taken `text` yet (later
    loads read the server again).
    """

    __slots__ = ("reply", "fence", "text", "loaded")

    def __init__(
        self, reply: Optional[Sequence[Any]], fence: str = "", text: Optional[str] = None
    ) -> None:
        self.reply = reply
        self.fence = fence
        self.text = text
        self.loaded = False


class RedisStore(BaseStore):
    """Regulators, sink state and leases in Redis.

    `url_or_client` is a redis URL (`redis://`, `rediss://` for TLS,
    `unix://`; ACL user and password in the URL) or a ready `redis.Redis`
    or `redis.RedisCluster` client with whatever auth, TLS and read routing
    settings the application uses. The store keeps neither the URL nor the
    credentials: its repr and its errors show scheme, host, port and
    database only (the nodes, for a cluster).

    `digest_key` (bytes or text of at least 16 bytes, the same for every
    worker) is handed to the stateful sinks a session restores: the guard
    keys the digests it stores with it. It is never stored.
    """

    def __init__(
        self,
        url_or_client: Union[str, Any],
        *,
        prefix: str = "kest:",
        config: Optional[RegulatorConfig] = None,
        lease_secs: float = 30.0,
        wait_secs: float = 10.0,
        max_labels: Optional[int] = None,
        digest_key: Union[str, bytes, None] = None,
    ) -> None:
        super().__init__(
            config=config,
            lease_secs=lease_secs,
            wait_secs=wait_secs,
            max_labels=max_labels,
            digest_key=digest_key,
        )
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be a str, got {type(prefix).__name__}")
        if isinstance(url_or_client, str):
            client: Any = redis.Redis.from_url(url_or_client)
        elif hasattr(url_or_client, "register_script"):
            client = url_or_client
        else:
            raise TypeError(
                f"expected a redis URL or a redis.Redis client, got {type(url_or_client).__name__}"
            )
        self._client = client
        self._prefix = prefix
        self._where_text = _describe(client)
        self._load_script = client.register_script(_LOAD)
        self._acquire_script = client.register_script(_ACQUIRE)
        self._save_script = client.register_script(_SAVE)
        self._renew_script = client.register_script(_RENEW)
        self._release_script = client.register_script(_RELEASE)
        # What each lease's grant read, by (user, owner, token), until release.
        self._granted: Dict[Tuple[str, str, int], _Granted] = {}
        self._granted_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"RedisStore({self._where_text}, prefix={self._prefix!r})"

    def _keys(self, user_id: str) -> Tuple[str, str, str]:
        base = self._base(user_id)
        return base + ":state", base + ":lease", base + ":fence"

    def _base(self, user_id: str) -> str:
        # An empty hash tag would spread one user's keys over the cluster.
        return f"{self._prefix}{{{urllib.parse.quote(user_id, safe='') or '%'}}}"

    def _call(self, user_id: str, script: Any, keys: List[str], args: List[Any]) -> Any:
        try:
            return script(keys=keys, args=args, client=self._client)
        except (redis_errors.ResponseError, UnicodeDecodeError) as exc:
            if isinstance(exc, UnicodeDecodeError):
                raise self._corrupt(user_id, "a stored value is not UTF-8 text") from None
            if "WRONGTYPE" in str(exc) or "not an integer" in str(exc):
                raise self._corrupt(user_id, f"a key holds a foreign value ({exc})") from None
            raise self._failure(user_id, exc) from exc
        except _CLIENT_ERRORS + (OSError,) as exc:
            raise self._failure(user_id, exc) from exc

    def _failure(self, user_id: str, exc: BaseException) -> StoreError:
        """The StoreError for what the client raised, in one line."""
        cause = " ".join(f"{type(exc).__name__}: {exc}".split())
        for secret in _secrets(self._client):
            cause = cause.replace(secret, "***")
        where = self._where(user_id)
        if _REFUSED_CREDENTIALS and isinstance(exc, _REFUSED_CREDENTIALS):
            return StoreError(
                f"{where}: the Redis server refused the client's credentials ({cause})"
            )
        if isinstance(exc, _UNREACHABLE):
            return StoreUnavailable(f"{where}: the Redis server cannot be reached ({cause})")
        return StoreError(f"{where}: the Redis server refused the command ({cause})")

    # -- what each grant read ----------------------------------------------

    def _stored(self, user_id: str, reply: Sequence[Any]) -> Tuple[str, Optional[str]]:
        """(fence, record text) from a script's reading of the state hash."""
        state = self._keys(user_id)[0]
        code = int(reply[0])
        if code == 0:
            return "", None
        if code != 1:
            raise self._corrupt(user_id, f"{state} has no record field")
        value = reply[2]
        if isinstance(value, bytes):
            try:
                value = value.decode("utf-8")
            except UnicodeDecodeError:
                raise self._corrupt(user_id, "the stored record is not UTF-8 text") from None
        return _text(reply[1]), str(value)

    @staticmethod
    def _lease_key(lease: Lease) -> Tuple[str, str, int]:
        return lease.user_id, lease.owner, lease.token

    def _granted_entry(self, lease: Lease) -> Optional[_Granted]:
        with self._granted_lock:
            granted = self._granted.get(self._lease_key(lease))
        if granted is not None and granted.reply is not None:
            granted.fence, granted.text = self._stored(lease.user_id, granted.reply)
            granted.reply = None
        return granted

    # -- backend primitives ------------------------------------------------

    def _read(self, user_id: str) -> Optional[str]:
        return self._load(user_id)[1]

    def _read_versioned(self, lease: Lease) -> Tuple[Optional[str], Any]:
        # What the grant read on the primary, the first time a lease asks;
        # the version is the fence the record was saved under ("" for none).
        granted = self._granted_entry(lease)
        if granted is not None and not granted.loaded:
            granted.loaded = True
            return granted.text, granted.fence
        fence, text = self._load(lease.user_id)
        return text, fence

    def _try_acquire(self, user_id: str, owner: str) -> Union[Lease, Tuple[str, float]]:
        state, lease_key, fence = self._keys(user_id)
        ttl_ms = max(1, int(self.lease_secs * 1000))
        started = time.time()
        waiter = self._base(user_id) + ":waiter"
        reply = self._call(
            user_id,
            self._acquire_script,
            [lease_key, fence, state, waiter],
            [owner, ttl_ms, int(WAITER_SECS * 1000)],
        )
        if int(reply[0]) == 1:
            lease = Lease(user_id, owner, int(reply[1]), started + ttl_ms / 1000.0)
            granted = _Granted(reply[2:5])
            with self._granted_lock:
                self._granted[self._lease_key(lease)] = granted
            return lease
        holder = _text(reply[1]).rsplit(" ", 1)[0]
        pttl = int(reply[2])
        return holder, (pttl / 1000.0 if pttl >= 0 else float("inf"))

    def _write(self, lease: Lease, text: str, version: Any) -> Any:
        return self._save_text(lease, text, version if isinstance(version, str) else "")

    def _load(self, user_id: str) -> Tuple[str, Optional[str]]:
        """(fence, record text) as stored now, read on the primary."""
        state = self._keys(user_id)[0]
        return self._stored(user_id, self._call(user_id, self._load_script, [state], []))

    def _save_text(self, lease: Lease, text: str, fence: str) -> str:
        """Store `text` under `lease` over the record saved with `fence`.

        Returns the fence the record has now; raises LeaseLost, writing
        nothing, when the lease is not current or the stored record is
        neither the one read with `fence` nor one this lease saved.
        """
        state, lease_key, _ = self._keys(lease.user_id)
        reply = self._call(
            lease.user_id,
            self._save_script,
            [lease_key, state],
            [f"{lease.owner} {lease.token}", text, lease.token, fence],
        )
        status = int(reply[0])
        if status == 1:
            return str(lease.token)
        found = _text(reply[1])
        if status == -1:
            raise lease_lost(self, lease, f"is older than the last save's ({found})")
        if status == -2:
            read = f"lease {fence}" if fence else "no record"
            raise lease_lost(
                self,
                lease,
                f"was granted over the record saved under {read}, but the stored one was "
                f"saved under lease {found or '?'} since",
            )
        if found:
            owner, _, token = found.rpartition(" ")
            raise lease_lost(
                self, lease, f"expired and was granted again (lease {token}, now held by {owner})"
            )
        raise lease_lost(self, lease, "expired")

    def _renew(self, lease: Lease) -> bool:
        _, lease_key, _ = self._keys(lease.user_id)
        ttl_ms = max(1, int(self.lease_secs * 1000))
        reply = self._call(
            lease.user_id, self._renew_script, [lease_key], [f"{lease.owner} {lease.token}", ttl_ms]
        )
        return int(reply) == 1

    def _release(self, lease: Lease) -> None:
        """Free the lease, trying again a few times while it lasts.

        A dropped connection, a failover or a write refused for a moment
        should not leave the user locked until expiry, since a released
        lease lets the user's next session start at once. What still fails
        is raised; the session then leaves the lease to expire (or to this
        store's next session to release) and says so.
        """
        with self._granted_lock:
            self._granted.pop(self._lease_key(lease), None)
        _, lease_key, _ = self._keys(lease.user_id)
        pause = 0.05
        for attempt in range(1, RELEASE_TRIES + 1):
            try:
                self._call(
                    lease.user_id,
                    self._release_script,
                    [lease_key],
                    [f"{lease.owner} {lease.token}"],
                )
                return
            except StoreError:
                if attempt == RELEASE_TRIES or lease.remaining_secs <= pause:
                    raise
            time.sleep(pause)
            pause *= 2
