"""Error classes: whether retrying a failed call may help.

A *transient* failure (429, 5xx, timeouts, connection resets, "database is
locked", lock files) may clear on its own; a *deterministic* one (permission
denied, 401/403/404, not found, a compiler's or an interpreter's error, a
dependency conflict, non-fast-forward) returns until something changes.
The summary an integration gives is often only "exit status 1", so the
failed call's output (the compiler's message, npm's `ERESOLVE`, git's
`rejected`) is read too when the summary says nothing.
"""

from __future__ import annotations

import re
from typing import Optional

# Substrings of an error summary, lower case.
_TRANSIENT = (
    "429",
    "500 ",
    "502",
    "503",
    "504",
    "529",
    "rate limit",
    "ratelimit",
    "too many requests",
    "timed out",
    "timeout",
    "time out",
    "temporarily",
    "try again",
    "unavailable",
    "bad gateway",
    "overloaded",
    "connection reset",
    "connection refused",
    "connection aborted",
    "econnreset",
    "etimedout",
    "eagain",
    "database is locked",
    "is locked",
    "index.lock",
    "resource busy",
    "deadlock",
    "throttl",
    "network is unreachable",
    "broken pipe",
    "server error",
)
_DETERMINISTIC = (
    "permission denied",
    "access denied",
    "forbidden",
    "unauthorized",
    "unauthorised",
    "401",
    "403",
    "404",
    "not found",
    "no such file",
    "does not exist",
    "doesn't exist",
    "not exist",
    "syntax error",
    "syntaxerror",
    "parse error",
    "invalid",
    "non-fast-forward",
    "rejected",
    "not allowed",
    "is required",
    "requires",
    "missing required",
    "unknown",
    "undefined",
    "not defined",
    "typeerror",
    "valueerror",
    "keyerror",
    "already exists",
    "already been",
    "failed to find",
    "verification failed",
    "enoent",
    "eacces",
    "no module named",
    "cannot find",
    "unrecognized",
)
_NOT_FOUND = (
    "not found",
    "no such file",
    "does not exist",
    "doesn't exist",
    "404",
    "enoent",
    "cannot find",
    "not exist",
)

# In a failed call's output (a build log, a stack trace, npm's report) the
# words must stand as the tools write them: a log mentions "timeout" or
# "invalid" in passing far more often than a summary does.
_OUTPUT_TRANSIENT = re.compile(
    r"\b(?:ECONNRESET|ETIMEDOUT|ECONNREFUSED|EAI_AGAIN|ENETUNREACH|EHOSTUNREACH|EPIPE|"
    r"socket hang up|[Cc]onnection (?:reset|refused|aborted|timed out)|"
    r"(?:[Rr]ead|[Cc]onnect|[Rr]equest|[Oo]peration) timed out|[Tt]imed out|"
    r"(?:HTTP|status|code)[ :]*(?:429|50[234])\b|429 Too Many Requests|50[234] "
    r"(?:Service Unavailable|Bad Gateway|Gateway Time-?out)|[Rr]ate limit(?:ed)?|"
    r"[Tt]emporarily unavailable|[Tt]emporary failure|[Tt]ry again later|"
    r"database is locked|index\.lock|[Rr]esource busy|[Nn]etwork is unreachable|"
    r"TLS handshake timeout|Could not resolve host|overloaded|Connection(?:Reset|Refused)?Error|"
    r"TimeoutError|ReadTimeout|ConnectTimeout|ServiceUnavailable|Throttl\w+|TooManyRequests|"
    r"SlowDown)"
)
# Errors that no wait undoes: a compiler's, a missing module or file, a
# dependency conflict, a refused push. A runtime exception or a failing test
# is left unclassified: a poll may raise one until what it waits for is ready.
_OUTPUT_DETERMINISTIC = re.compile(
    r"(?:error\[E\d+\]|\berror TS\d+|\berror CS\d+|^error:|: error:|\bERESOLVE\b|\bE404\b|"
    r"\bEACCES\b|\bENOENT\b|SyntaxError|IndentationError|ModuleNotFoundError|ImportError|"
    r"[Pp]ermission denied|[Nn]o such file or directory|[Cc]ommand not found|"
    r"[Mm]odule not found|[Cc]annot find (?:module|symbol|name)|undefined reference|"
    r"non-fast-forward|\[rejected\]|^fatal:|CONFLICT \(|No matching distribution|"
    r"[Cc]ould not resolve dependenc|[Aa]ccess [Dd]enied|[Uu]nauthori[sz]ed|[Ff]orbidden)",
    re.M,
)
# Only this much of a failed call's output is read, from each end.
_OUTPUT_EDGE = 2048


# A summary that says only that a command exited non-zero.
_BARE_EXIT = re.compile(
    r"^\s*(?:error:\s*)?(?:(?:process |command )?(?:exited|exit|failed)(?: with)? (?:status|code)|"
    r"exit (?:status|code)|returned non-zero exit status|non-zero exit(?: status| code)?)"
    r"\s*:?\s*-?\d*\.?\s*$",
    re.I,
)


def error_class(error: str, output: Optional[str] = None) -> str:
    """'transient', 'deterministic', 'unknown' or '' (unclassified) for a failure.

    The summary decides when it names a class; else the output, transient
    words first (a retry of a flaky network is healthy; calling a flake
    deterministic would stop it). A bare exit status with no output at all
    is 'unknown': nothing says what failed.
    """
    e = error[:400].lower()
    for w in _TRANSIENT:
        if w in e:
            return "transient"
    for w in _DETERMINISTIC:
        if w in e:
            return "deterministic"
    if not output:
        return "unknown" if output is None and _BARE_EXIT.match(e) is not None else ""
    text = (
        output
        if len(output) <= 2 * _OUTPUT_EDGE
        else output[:_OUTPUT_EDGE] + "\n" + output[-_OUTPUT_EDGE:]
    )
    if _OUTPUT_TRANSIENT.search(text) is not None:
        return "transient"
    if _OUTPUT_DETERMINISTIC.search(text) is not None:
        return "deterministic"
    return ""


def is_not_found(error: str) -> bool:
    e = error[:400].lower()
    return any(w in e for w in _NOT_FOUND)


_TELLING = re.compile(r"error|ERR!|fatal|denied|failed|rejected|exception|panic", re.I)


def telling_line(output: str) -> str:
    """The line of a failed call's output that says what went wrong, for a suggestion."""
    lines = [ln.strip() for ln in output[:4096].splitlines() if ln.strip()]
    for ln in lines:
        if _TELLING.search(ln) is not None:
            return ln[:160]
    return lines[-1][:160] if lines else ""
