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

import asyncio
import time
import urllib.parse
import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from .._config import RegulatorConfig
from ._base import (
    BaseStore,
    Busy,
    Conflict,
    CorruptRecord,
    Lease,
    Loaded,
    Outcome,
    Saved,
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

# Every script takes the user's keys in one order:
# KEYS = lease, grant counter, state, waiter (the previous kestkit's next in
# line), queue (owners waiting, in order), waiting (owner -> until, ms).
_COMMON = """
local clock
local function now()
  if not clock then
    local t = redis.call('TIME')
    clock = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  end
  return clock
end
local function stored(key)
  local v = redis.call('HMGET', key, 'fence', 'record', 'rev')
  if v[2] then return {1, v[1] or '', v[2], v[3] or ''} end
  if redis.call('EXISTS', key) == 1 then return {2, '', '', ''} end
  return {0, '', '', ''}
end
local function next_token()
  local tk = redis.call('INCR', KEYS[2])
  local f = tonumber(redis.call('HGET', KEYS[3], 'fence') or '0') or 0
  if tk <= f then tk = f + 1; redis.call('SET', KEYS[2], tk) end
  return tk
end
local function live_head()
  while true do
    local h = redis.call('LINDEX', KEYS[5], 0)
    if not h then return nil end
    if (tonumber(redis.call('HGET', KEYS[6], h) or '0') or 0) > now() then return h end
    redis.call('LPOP', KEYS[5])
    redis.call('HDEL', KEYS[6], h)
  end
end
local function handoff(o, ms)
  redis.call('LPOP', KEYS[5])
  redis.call('HDEL', KEYS[6], o)
  local tk = next_token()
  redis.call('SET', KEYS[1], o .. ' ' .. tk, 'PX', ms)
  local wake = string.sub(KEYS[3], 1, -7) .. ':wake:' .. o
  redis.call('RPUSH', wake, tk)
  redis.call('PEXPIRE', wake, ms)
  return tk
end
local function release(ms)
  redis.call('DEL', KEYS[1])
  if redis.call('EXISTS', KEYS[5]) == 1 then
    local h = live_head()
    if h then handoff(h, ms) end
  end
end
"""

_LOAD = (
    _COMMON
    + """
return stored(KEYS[3])
"""
)

# Grant and load in one: SET NX PX with a token one above both the grant
# counter and the stored record's fence (so a lost counter key cannot hand
# out an old token), and the stored record. A worker that finds the lease
# held joins the queue (its place lasts ARGV[3] ms, renewed by each call)
# and waits to be handed the lease by its holder's release: the release
# grants it to the first live waiter for ARGV[4] ms and pushes the token to
# that waiter's wake list, and the waiter's next call here takes it for the
# full lease. A free lease with live waiters goes to the first of them.
# Owners are unique to one acquisition, so a lease held by the caller's own
# owner was granted to it (handed on, or by an earlier run of this very
# call whose reply was lost): it is returned, not waited on.
_ACQUIRE = (
    _COMMON
    + """
local function enqueue(o)
  if redis.call('HEXISTS', KEYS[6], o) == 0 then redis.call('RPUSH', KEYS[5], o) end
  redis.call('HSET', KEYS[6], o, now() + tonumber(ARGV[3]))
  redis.call('PEXPIRE', KEYS[5], tonumber(ARGV[2]) + tonumber(ARGV[3]))
  redis.call('PEXPIRE', KEYS[6], tonumber(ARGV[2]) + tonumber(ARGV[3]))
end
local cur = redis.call('GET', KEYS[1])
if cur then
  local owner, token = string.match(cur, '^(.*) (%d+)$')
  if owner == ARGV[1] then
    redis.call('PEXPIRE', KEYS[1], ARGV[2])
    redis.call('HDEL', KEYS[6], ARGV[1])
    redis.call('LREM', KEYS[5], 0, ARGV[1])
    local s = stored(KEYS[3])
    return {1, tonumber(token), s[1], s[2], s[3], s[4]}
  end
  enqueue(ARGV[1])
  return {0, cur, redis.call('PTTL', KEYS[1])}
end
local w = redis.call('GET', KEYS[4])
if w and w ~= ARGV[1] then
  enqueue(ARGV[1])
  return {0, w .. ' (next in line) 0', redis.call('PTTL', KEYS[4])}
end
if w then redis.call('DEL', KEYS[4]) end
local h = live_head()
if h and h ~= ARGV[1] then
  local tk = handoff(h, ARGV[4])
  enqueue(ARGV[1])
  return {0, h .. ' ' .. tk, tonumber(ARGV[4])}
end
if h then
  redis.call('LPOP', KEYS[5])
  redis.call('HDEL', KEYS[6], h)
end
local tk = next_token()
if not redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. tk, 'NX', 'PX', ARGV[2]) then
  return {0, '?', 0}
end
local s = stored(KEYS[3])
return {1, tk, s[1], s[2], s[3], s[4]}
"""
)

# Save, and with ARGV[6] = '1' release, in one. With a lease (ARGV[1] its
# "owner token"): only while the lease is the caller's, and only over the
# record its grant read (fence ARGV[4]) or one this lease saved itself
# (ARGV[3]). In both modes only over the revision read (ARGV[5]); a newer
# one is returned for the caller to merge into. ARGV[7] names this save,
# and the hash keeps the names of its last saves (about 40, in 1.5 KiB)
# with the version each left: the same save run again (a reply lost, the call
# retried, maybe after other sessions saved) finds itself done, with the
# version it wrote, and changes nothing. A merge save (no lease) refuses
# while a merge holds the user's save turn (a lease whose owner starts with
# "merge/", taken by a save that kept meeting newer records).
_SAVE = (
    _COMMON
    + """
local v = redis.call('HMGET', KEYS[3], 'saves', 'fence', 'rev')
local saves, f, r = v[1] or '', v[2] or '', v[3] or ''
local at = string.find(saves, ARGV[7] .. '=', 1, true)
if at then
  local df, dr = string.match(saves, '^[^=]*=([^/]*)/([^;]*);', at)
  return {1, df, dr}
end
if ARGV[1] == '' then
  local cur = redis.call('GET', KEYS[1])
  if cur and string.sub(cur, 1, 6) == 'merge/' then return {3, cur} end
else
  local cur = redis.call('GET', KEYS[1])
  if cur ~= ARGV[1] then
    if cur then return {0, cur} end
    return {0, ''}
  end
  if f ~= ARGV[4] and f ~= ARGV[3] then
    if (tonumber(f) or 0) > tonumber(ARGV[3]) then return {-1, f} end
    return {-2, f}
  end
end
if r ~= ARGV[5] then
  local s = stored(KEYS[3])
  return {2, s[1], s[2], s[3], s[4]}
end
local nr = tostring((tonumber(r) or 0) + 1)
if ARGV[1] ~= '' then f = ARGV[3] end
saves = ARGV[7] .. '=' .. f .. '/' .. nr .. ';' .. saves
if #saves > 1536 then saves = string.match(string.sub(saves, 1, 1536), '^(.*;)') or '' end
if ARGV[1] ~= '' then
  redis.call('HSET', KEYS[3], 'record', ARGV[2], 'fence', f, 'rev', nr, 'saves', saves)
  if ARGV[6] == '1' then release(ARGV[8]) end
else
  redis.call('HSET', KEYS[3], 'record', ARGV[2], 'rev', nr, 'saves', saves)
end
return {1, f, nr}
"""
)

_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
"""

_RELEASE = (
    _COMMON
    + """
if redis.call('GET', KEYS[1]) == ARGV[1] then release(ARGV[2]) return 1 end
return 0
"""
)

# A waiter that gives up leaves the queue.
_LEAVE = """
redis.call('HDEL', KEYS[6], ARGV[1])
redis.call('LREM', KEYS[5], 0, ARGV[1])
return 1
"""

_SCRIPTS = {
    "load": _LOAD,
    "acquire": _ACQUIRE,
    "save": _SAVE,
    "release": _RELEASE,
    "leave": _LEAVE,
}

# How long a waiter blocks on its wake list at most before it looks again
# (for a holder that died, or a waiter handed the lease that died): far
# longer than a handoff takes, short against a lease.
WAIT_SLICE_SECS = 1.0

# A lease handed to a waiter is its for this long until the waiter's next
# grant call takes it for the full lease_secs.
HANDOFF_SECS = 2.0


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
        mode: str = "lease",
        async_client: Any = None,
    ) -> None:
        super().__init__(
            config=config,
            lease_secs=lease_secs,
            wait_secs=wait_secs,
            max_labels=max_labels,
            digest_key=digest_key,
            mode=mode,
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
        self._leave_script = client.register_script(_LEAVE)
        if async_client is not None and not hasattr(async_client, "register_script"):
            raise TypeError(
                "async_client: expected a redis.asyncio.Redis or RedisCluster client, got "
                f"{type(async_client).__name__}"
            )
        # asession's client (the same server, its own connections); without
        # one, asession runs this store's client in the loop's executor.
        self._aclient = async_client
        self._ascripts: Dict[str, Any] = {}
        # A waiter blocks no longer than the client's socket timeout allows.
        timeout = _socket_timeout(client)
        self._slice = WAIT_SLICE_SECS if timeout is None else min(WAIT_SLICE_SECS, 0.8 * timeout)

    def __repr__(self) -> str:
        return f"RedisStore({self._where_text}, prefix={self._prefix!r})"

    def _keys(self, user_id: str) -> List[str]:
        base = self._base(user_id)
        return [base + s for s in (":lease", ":fence", ":state", ":waiter", ":queue", ":waiting")]

    def _base(self, user_id: str) -> str:
        # An empty hash tag would spread one user's keys over the cluster.
        return f"{self._prefix}{{{urllib.parse.quote(user_id, safe='') or '%'}}}"

    def _call(self, user_id: str, script: Any, keys: List[str], args: List[Any]) -> Any:
        try:
            return script(keys=keys, args=args, client=self._client)
        except (UnicodeDecodeError, *_CLIENT_ERRORS, OSError) as exc:
            err = self._mapped(user_id, exc)
            raise err from (None if isinstance(err, CorruptRecord) else exc)

    async def _acall(self, user_id: str, name: str, keys: List[str], args: List[Any]) -> Any:
        """A script run on the asyncio client (registered on it at first use)."""
        script = self._ascripts.get(name)
        if script is None:
            script = self._ascripts[name] = self._aclient.register_script(_SCRIPTS[name])
        try:
            return await script(keys=keys, args=args, client=self._aclient)
        except (UnicodeDecodeError, *_CLIENT_ERRORS, OSError) as exc:
            err = self._mapped(user_id, exc)
            raise err from (None if isinstance(err, CorruptRecord) else exc)

    def _mapped(self, user_id: str, exc: BaseException) -> StoreError:
        if isinstance(exc, UnicodeDecodeError):
            return self._corrupt(user_id, "a stored value is not UTF-8 text")
        if isinstance(exc, redis_errors.ResponseError) and (
            "WRONGTYPE" in str(exc) or "not an integer" in str(exc)
        ):
            return self._corrupt(user_id, f"a key holds a foreign value ({exc})")
        return self._failure(user_id, exc)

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

    # -- backend primitives ------------------------------------------------

    def _loaded(self, user_id: str, reply: Sequence[Any]) -> Loaded:
        """The record and its version from a script's reading of the state hash."""
        code = int(reply[0])
        if code == 0:
            return Loaded(None, None)
        if code != 1:
            raise self._corrupt(user_id, f"{self._keys(user_id)[2]} has no record field")
        value = reply[2]
        if isinstance(value, bytes):
            try:
                value = value.decode("utf-8")
            except UnicodeDecodeError:
                raise self._corrupt(user_id, "the stored record is not UTF-8 text") from None
        # The version is the fence field (set by lease saves) and the
        # revision (raised by every save of this kestkit), as text.
        return Loaded(str(value), (_text(reply[1]), _text(reply[3])))

    def _read(self, user_id: str) -> Loaded:
        keys = self._keys(user_id)
        return self._loaded(user_id, self._call(user_id, self._load_script, keys, []))

    def _try_grant(
        self, user_id: str, owner: str
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        started = time.time()
        reply = self._call(
            user_id, self._acquire_script, self._keys(user_id), self._grant_args(owner)
        )
        try:
            return self._granted(user_id, owner, started, reply)
        except StoreError:
            # A corrupt record frees the lease it was granted with.
            self._end_lease(self._lease_of(user_id, owner, started, reply), True, stacklevel=2)
            raise

    def _lease_of(self, user_id: str, owner: str, started: float, reply: Sequence[Any]) -> Lease:
        return Lease(user_id, owner, int(reply[1]), started + self.lease_secs)

    def _grant_args(self, owner: str) -> List[Any]:
        ttl_ms = max(1, int(self.lease_secs * 1000))
        return [owner, ttl_ms, int((self._slice + 1.0) * 1000), int(HANDOFF_SECS * 1000)]

    def _granted(
        self, user_id: str, owner: str, started: float, reply: Sequence[Any]
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        ttl_ms = max(1, int(self.lease_secs * 1000))
        if int(reply[0]) == 1:
            lease = Lease(user_id, owner, int(reply[1]), started + ttl_ms / 1000.0)
            return lease, self._loaded(user_id, reply[2:6])
        holder = _text(reply[1]).rsplit(" ", 1)[0]
        pttl = int(reply[2])
        return holder, (pttl / 1000.0 if pttl >= 0 else float("inf"))

    def _wait_turn(self, user_id: str, owner: str, secs: float, attempt: int) -> None:
        # Woken by the holder's release, which hands this worker the lease.
        timeout = min(secs, self._slice)
        if timeout < 0.001:
            return
        wake = self._base(user_id) + ":wake:" + owner
        try:
            self._client.blpop([wake], timeout=timeout)
        except (redis_errors.ResponseError, *_CLIENT_ERRORS, OSError) as exc:
            raise self._failure(user_id, exc) from exc

    def _gave_up(self, user_id: str, owner: str) -> None:
        try:
            self._call(user_id, self._leave_script, self._keys(user_id), [owner])
        except StoreError:
            pass  # its place in the queue lapses by itself

    def _put(
        self,
        user_id: str,
        lease: Optional[Lease],
        text: str,
        version: Any,
        *,
        release: bool,
        rebuild: Optional[Callable[[Loaded], str]] = None,
    ) -> Outcome:
        args = self._save_args(lease, text, version, release)
        reply = self._call(user_id, self._save_script, self._keys(user_id), args)
        return self._saved_outcome(user_id, lease, version, reply)

    @staticmethod
    def _save_args(lease: Optional[Lease], text: str, version: Any, release: bool) -> List[Any]:
        fence, rev = version if version is not None else ("", "")
        return [
            f"{lease.owner} {lease.token}" if lease is not None else "",
            text,
            lease.token if lease is not None else "",
            fence,
            rev,
            "1" if release else "0",
            uuid.uuid4().hex[:16],
            int(HANDOFF_SECS * 1000),
        ]

    def _saved_outcome(
        self, user_id: str, lease: Optional[Lease], version: Any, reply: Sequence[Any]
    ) -> Outcome:
        fence = version[0] if version is not None else ""
        status = int(reply[0])
        if status == 1:
            return Saved((_text(reply[1]), _text(reply[2])))
        if status == 2:
            return Conflict(self._loaded(user_id, reply[1:5]))
        if status == 3:
            return Busy()
        assert lease is not None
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
        lease_key = self._keys(lease.user_id)[0]
        ttl_ms = max(1, int(self.lease_secs * 1000))
        reply = self._call(
            lease.user_id, self._renew_script, [lease_key], [f"{lease.owner} {lease.token}", ttl_ms]
        )
        return int(reply) == 1

    def _release(self, lease: Lease) -> None:
        """Free the lease (handing it to the first waiter), trying again a few times.

        A dropped connection, a failover or a write refused for a moment
        should not leave the user locked until expiry, since a released
        lease lets the user's next session start at once. What still fails
        is raised; the session then leaves the lease to expire (or to this
        store's next session to release) and says so.
        """
        pause = 0.05
        for attempt in range(1, RELEASE_TRIES + 1):
            try:
                self._call(
                    lease.user_id,
                    self._release_script,
                    self._keys(lease.user_id),
                    [f"{lease.owner} {lease.token}", int(HANDOFF_SECS * 1000)],
                )
                return
            except StoreError:
                if attempt == RELEASE_TRIES or lease.remaining_secs <= pause:
                    raise
            time.sleep(pause)
            pause *= 2

    # -- the same on the asyncio client ---------------------------------------

    async def _a_read(self, user_id: str) -> Loaded:
        if self._aclient is None:
            return await super()._a_read(user_id)
        keys = self._keys(user_id)
        return self._loaded(user_id, await self._acall(user_id, "load", keys, []))

    async def _a_try_grant(
        self, user_id: str, owner: str
    ) -> Union[Tuple[Lease, Loaded], Tuple[str, float]]:
        if self._aclient is None:
            return await super()._a_try_grant(user_id, owner)
        started = time.time()
        reply = await self._acall(user_id, "acquire", self._keys(user_id), self._grant_args(owner))
        try:
            return self._granted(user_id, owner, started, reply)
        except StoreError:
            # A corrupt record frees the lease it was granted with.
            await self._a_end_lease(self._lease_of(user_id, owner, started, reply))
            raise

    async def _a_put(
        self,
        user_id: str,
        lease: Optional[Lease],
        text: str,
        version: Any,
        *,
        release: bool,
        rebuild: Optional[Callable[[Loaded], str]] = None,
    ) -> Outcome:
        if self._aclient is None:
            return await super()._a_put(
                user_id, lease, text, version, release=release, rebuild=rebuild
            )
        args = self._save_args(lease, text, version, release)
        reply = await self._acall(user_id, "save", self._keys(user_id), args)
        return self._saved_outcome(user_id, lease, version, reply)

    async def _a_wait_turn(self, user_id: str, owner: str, secs: float, attempt: int) -> None:
        if self._aclient is None:
            return await super()._a_wait_turn(user_id, owner, secs, attempt)
        timeout = min(secs, self._slice)
        if timeout < 0.001:
            return
        try:
            await self._aclient.blpop([self._base(user_id) + ":wake:" + owner], timeout=timeout)
        except (*_CLIENT_ERRORS, OSError) as exc:
            raise self._failure(user_id, exc) from exc

    async def _a_gave_up(self, user_id: str, owner: str) -> None:
        if self._aclient is None:
            return await super()._a_gave_up(user_id, owner)
        try:
            await self._acall(user_id, "leave", self._keys(user_id), [owner])
        except StoreError:
            pass

    async def _a_release(self, lease: Lease) -> None:
        if self._aclient is None:
            return await super()._a_release(lease)
        pause = 0.05
        for attempt in range(1, RELEASE_TRIES + 1):
            try:
                await self._acall(
                    lease.user_id,
                    "release",
                    self._keys(lease.user_id),
                    [f"{lease.owner} {lease.token}", int(HANDOFF_SECS * 1000)],
                )
                return
            except StoreError:
                if attempt == RELEASE_TRIES or lease.remaining_secs <= pause:
                    raise
            await asyncio.sleep(pause)
            pause *= 2


def _socket_timeout(client: Any) -> Optional[float]:
    for holder in (
        getattr(client, "connection_pool", None),
        getattr(client, "nodes_manager", None),
    ):
        kwargs = getattr(holder, "connection_kwargs", None) or {}
        timeout = kwargs.get("socket_timeout")
        if isinstance(timeout, (int, float)) and timeout > 0:
            return float(timeout)
    return None
