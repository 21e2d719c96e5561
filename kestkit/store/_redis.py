"""The shared store: records and leases in Redis, for many workers on many machines.

Keys, for a user id u and the prefix p ("kest:" by default):

    p{<u percent-encoded>}:state   a hash: record (the JSON record), fence
    p{<u percent-encoded>}:lease   "<owner> <token>", set NX with a PX expiry
    p{<u percent-encoded>}:fence   the user's grant counter
    p{<u percent-encoded>}:waiter  the worker next in line for the lease

The user id is percent-encoded (everything but letters, digits and "_.-~"),
so no `:`, `*`, brace or lock suffix in an id can reach another user's keys:
a user named "alice:lock" gets `kest:{alice%3Alock}:state`. The braces are a
Redis Cluster hash tag, which keeps one user's keys in one slot so that the
scripts below may touch them together. Expiry is judged by the Redis server's
clock alone.
"""

from __future__ import annotations

import time
import urllib.parse
from typing import Any, Callable, List, Optional, Tuple, Union

from .._config import RegulatorConfig
from ._base import WAITER_SECS, BaseStore, Lease, lease_lost

try:
    import redis
    from redis.exceptions import ResponseError
except ImportError as exc:  # pragma: no cover - exercised where redis is absent
    raise ImportError(
        "kestkit.store.RedisStore needs the redis client: pip install 'kest-regulator[redis]'"
    ) from exc

# Grant: SET NX PX, and a token one above both the grant counter and the
# stored record's fence (so a lost counter key cannot hand out an old token).
# A worker that finds the lease held takes the free place next in line
# (KEYS[4], short-lived, renewed by its polls); a free lease goes to that
# worker first, so one that releases and asks again at once cannot starve it.
_ACQUIRE = """
local cur = redis.call('GET', KEYS[1])
local w = redis.call('GET', KEYS[4])
if cur then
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
return {1, t}
"""

# Save: only while the lease is the caller's, and never over a newer save.
_SAVE = """
local cur = redis.call('GET', KEYS[1])
if cur ~= ARGV[1] then
  if cur then return {0, cur} end
  return {0, ''}
end
local f = tonumber(redis.call('HGET', KEYS[2], 'fence') or '0') or 0
if f > tonumber(ARGV[3]) then return {-1, tostring(f)} end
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


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def _describe(client: Any) -> str:
    """Where the client connects, without credentials."""
    pool = getattr(client, "connection_pool", None)
    kwargs = dict(getattr(pool, "connection_kwargs", {}) or {})
    cls = getattr(pool, "connection_class", None)
    name = getattr(cls, "__name__", "")
    db = kwargs.get("db", 0)
    if "path" in kwargs and "UnixDomain" in name:
        return f"unix://{kwargs['path']}?db={db}"
    scheme = "rediss" if "SSL" in name else "redis"
    host = kwargs.get("host", "?")
    if ":" in str(host):
        host = f"[{host}]"
    return f"{scheme}://{host}:{kwargs.get('port', 6379)}/{db}"


class RedisStore(BaseStore):
    """Regulators, sink state and leases in Redis.

    `url_or_client` is a redis URL (`redis://`, `rediss://` for TLS,
    `unix://`; ACL user and password in the URL) or a ready `redis.Redis`
    client with whatever auth and TLS settings the application uses. The
    store keeps neither the URL nor the credentials: its repr and its errors
    show scheme, host, port and database only.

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
        digest_key: Union[str, bytes, None] = None,
    ) -> None:
        super().__init__(
            config=config, lease_secs=lease_secs, wait_secs=wait_secs, digest_key=digest_key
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
        self._acquire_script = client.register_script(_ACQUIRE)
        self._save_script = client.register_script(_SAVE)
        self._renew_script = client.register_script(_RENEW)
        self._release_script = client.register_script(_RELEASE)

    def __repr__(self) -> str:
        return f"RedisStore({self._where_text}, prefix={self._prefix!r})"

    def _keys(self, user_id: str) -> Tuple[str, str, str]:
        base = self._base(user_id)
        return base + ":state", base + ":lease", base + ":fence"

    def _base(self, user_id: str) -> str:
        return f"{self._prefix}{{{urllib.parse.quote(user_id, safe='')}}}"

    def _call(self, user_id: str, script: Any, keys: List[str], args: List[Any]) -> Any:
        try:
            return script(keys=keys, args=args, client=self._client)
        except ResponseError as exc:
            if "WRONGTYPE" in str(exc) or "not an integer" in str(exc):
                raise self._corrupt(user_id, f"a key holds a foreign value ({exc})") from None
            raise

    # -- backend primitives ------------------------------------------------

    def _read(self, user_id: str) -> Optional[str]:
        state, _, _ = self._keys(user_id)
        try:
            value = self._client.hget(state, "record")
        except ResponseError as exc:
            if "WRONGTYPE" in str(exc):
                raise self._corrupt(user_id, f"{state} holds a foreign value") from None
            raise
        if value is None:
            if self._client.exists(state):
                raise self._corrupt(user_id, f"{state} has no record field")
            return None
        if isinstance(value, bytes):
            try:
                return value.decode("utf-8")
            except UnicodeDecodeError:
                raise self._corrupt(user_id, "the stored record is not UTF-8 text") from None
        return str(value)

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
            return Lease(user_id, owner, int(reply[1]), started + ttl_ms / 1000.0)
        holder = _text(reply[1]).rsplit(" ", 1)[0]
        pttl = int(reply[2])
        return holder, (pttl / 1000.0 if pttl >= 0 else float("inf"))

    def _write(self, lease: Lease, make_record: Callable[[Optional[str]], str]) -> None:
        state, lease_key, _ = self._keys(lease.user_id)
        # Under a current lease nobody else writes this user, so what is read
        # here is still stored when the script checks the lease and writes.
        text = make_record(self._read(lease.user_id))
        reply = self._call(
            lease.user_id,
            self._save_script,
            [lease_key, state],
            [f"{lease.owner} {lease.token}", text, lease.token],
        )
        status = int(reply[0])
        if status == 1:
            return
        if status == -1:
            raise lease_lost(self, lease, f"is older than the last save's ({_text(reply[1])})")
        holder = _text(reply[1])
        if holder:
            owner, _, token = holder.rpartition(" ")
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
        _, lease_key, _ = self._keys(lease.user_id)
        self._call(lease.user_id, self._release_script, [lease_key], [f"{lease.owner} {lease.token}"])
