"""Fingerprints, keyed digests and canonical JSON: what the loop rules compare by.

Fingerprints are CRC-32 and length, over text encoded once: cheap, stable
across processes, and certain to tell apart texts that differ in a short run
of bytes (a status word, a counter), which is what a changing poll does. They
never leave the process: what is stored is a keyed digest of them (`keyed`).
The recorder's digests of tool outputs are made here too, so that a replayed
guard compares what the live one did.

JSON is read and written with orjson when it is installed, the stdlib
otherwise; both give the same canonical text.
"""

from __future__ import annotations

import hashlib
import json
import zlib
from typing import Any

_orjson: Any
try:  # the fast path; the stdlib below gives the same text
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised by the stdlib tests
    _orjson = None


def dumps(value: Any) -> bytes:
    """Canonical JSON bytes: keys sorted, compact, UTF-8 as it is."""
    if _orjson is not None:
        try:
            data: bytes = _orjson.dumps(value, option=_orjson.OPT_SORT_KEYS)
            return data
        except (TypeError, _orjson.JSONEncodeError):
            pass  # integers past 64 bits, say: the stdlib writes them
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(
        "utf-8", "surrogatepass"
    )


def loads(text: str) -> Any:
    """Parsed JSON; ValueError (or RecursionError) when it is not JSON."""
    if _orjson is not None:
        try:
            return _orjson.loads(text)
        except _orjson.JSONDecodeError:
            pass  # lone surrogates and the like: the stdlib decides
    return json.loads(text)


def fingerprint(data: bytes) -> int:
    """Length and CRC-32 of `data` in one int."""
    return (len(data) << 32) | zlib.crc32(data)


def prefixed_fingerprint(prefix: bytes, data: bytes) -> int:
    """The fingerprint of prefix + data, without joining them."""
    return ((len(prefix) + len(data)) << 32) | zlib.crc32(data, zlib.crc32(prefix))


# Results longer than this are fingerprinted by a sample (head, tail, every
# 127th character between, and the length), and exactly only when the sample
# says a call may have returned the same again: a stop never rests on the
# sample alone.
LARGE = 4096
_EDGE_SAMPLE = 256


def sampled_fingerprint(text: str) -> int:
    sample = text[:_EDGE_SAMPLE] + text[_EDGE_SAMPLE:-_EDGE_SAMPLE:127] + text[-_EDGE_SAMPLE:]
    return (len(text) << 32) | zlib.crc32(sample.encode("utf-8", "surrogatepass"))


def sampled_hash(text: str) -> int:
    """The sampled fingerprint's in-process counterpart: Python's hash of the same sample."""
    return hash(
        (len(text), text[:_EDGE_SAMPLE], text[_EDGE_SAMPLE:-_EDGE_SAMPLE:127], text[-_EDGE_SAMPLE:])
    )


def text_fingerprint(text: str) -> int:
    return fingerprint(text.encode("utf-8", "surrogatepass"))


def keyed(key: bytes, *parts: int) -> str:
    """A keyed digest of fingerprints: what the stored state holds."""
    data = b"".join(p.to_bytes(16, "little", signed=False) for p in parts)
    return hashlib.blake2b(data, key=key, digest_size=12).hexdigest()


def output_text(output: object) -> str:
    """A tool's output as the rules read it: text as it is, a value as canonical JSON."""
    if isinstance(output, str):
        return output
    try:
        return dumps(output).decode("utf-8", "surrogatepass")
    except (TypeError, ValueError, RecursionError):
        return repr(output)


def preview(text: str, limit: int = 200) -> str:
    text = " ".join(text[: limit * 2].split())
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"
