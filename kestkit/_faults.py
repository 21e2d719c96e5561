"""Faults in kestkit's own reading and writing stay inside.

An integration reads someone else's stream, span or callback, and the
recorder writes a file. When that fails, the host's work must go on
unchanged: the fault is reported once per place as a `KestkitWarning`, and
the host never sees an exception of ours. Only `Exception` is contained;
`KeyboardInterrupt`, `SystemExit` and the regulator's thread fault pass
through.
"""

from __future__ import annotations

import threading
import warnings
from types import TracebackType
from typing import Optional, Set, Type


class KestkitWarning(UserWarning):
    """A kestkit integration could not read something and skipped it."""


_reported: Set[str] = set()
_reported_lock = threading.Lock()


def warn_once(where: str, message: str) -> None:
    """Warn once per `where` for the life of the process."""
    with _reported_lock:
        if where in _reported:
            return
        _reported.add(where)
    warnings.warn(f"kestkit: {message}", KestkitWarning, stacklevel=3)


class contained:
    """`with contained("openai chunk"): ...` swallows and reports a fault.

    Use it around kestkit's reading of host data, never around the host's own
    calls: a host exception must reach the host. `action` names what was
    being done, for the warning ("reading" unless told: "writing the event
    log failed", not "reading").
    """

    __slots__ = ("where", "action")

    def __init__(self, where: str, action: str = "reading") -> None:
        self.where = where
        self.action = action

    def __enter__(self) -> None:
        return None

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool:
        if exc is None or not isinstance(exc, Exception):
            return False
        warn_once(self.where, f"{self.action} {self.where} failed and was skipped: {exc!r}")
        return True
