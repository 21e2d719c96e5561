"""The canonical form of tool arguments, and the keys of the guard's digests.

`canonical_args` shows the arguments as the guard's own canonical JSON:
parsed, keys sorted, compact separators, so that a model's spacing and key
order do not make one call look like two; text that is not JSON as it is.

What the guard stores of a call or a result is a digest, and digests are
keyed. A digest of a short argument (a PIN, a phone number) is recovered by
guessing unless whoever guesses also needs a secret: the application gives
one (`digest_key=`, shared by its workers so that they read each other's
state, never stored), and without it the guard uses a random key of its own
process and stores no digest at all.
"""

from __future__ import annotations

import hashlib
import json
import secrets
from typing import Any, Optional, Union


def canonical_args(args_json: Optional[str]) -> str:
    """The arguments in the guard's canonical JSON; text that is not JSON as it is.

    `None` (no arguments given) is the empty string. `'{"b": 1, "a": [1, 2]}'`
    and `'{"a":[1,2],"b":1}'` both give `'{"a":[1,2],"b":1}'`.
    """
    if args_json is None:
        return ""
    try:
        value = json.loads(args_json)
    except (ValueError, RecursionError):
        return args_json
    return _dumps(value, args_json)


# A digest key shorter than this is refused: it could be guessed along with
# the arguments.
MIN_KEY_BYTES = 16


def digest_key(value: Union[str, bytes, None], *, what: str = "digest_key") -> Optional[bytes]:
    """The working key for an application's `digest_key`, or None for None.

    Takes bytes or text (UTF-8) of at least 16 bytes, of any length above;
    the working key is derived from it, so two workers given the same secret
    compute the same digests.
    """
    if value is None:
        return None
    if isinstance(value, str):
        raw = value.encode("utf-8", "surrogatepass")
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        raise TypeError(f"{what}: expected bytes or str, got {type(value).__name__}")
    if len(raw) < MIN_KEY_BYTES:
        raise ValueError(f"{what} must be at least {MIN_KEY_BYTES} bytes of secret, got {len(raw)}")
    return hashlib.blake2b(raw, digest_size=32, person=b"kestkit.guard").digest()


def process_key() -> bytes:
    """A random key for digests that never leave this process."""
    return secrets.token_bytes(32)


def key_id(key: bytes) -> str:
    """A short name for a working key, stored beside the digests made with it.

    A worker restoring digests made with another key (or with none) finds
    out from it, and drops them instead of comparing unrelated values.
    """
    return hashlib.blake2b(b"kestkit.guard key id", key=key, digest_size=8).hexdigest()


def _dumps(value: Any, fallback: str) -> str:
    try:
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    except (ValueError, TypeError, RecursionError):
        return fallback
