"""What a call does, read from its tool's name and its arguments.

Whether it changes the world (and what it may change), only reads, lists a
directory, reads a window of lines, reads state that changes on its own, or
waits. Names decide only where the arguments say nothing: an editor tool's
`command: "view"` reads whatever its name says, and a shell's command says
what the shell does.
"""

from __future__ import annotations

import re
from typing import Any, FrozenSet, Optional, Tuple

from ._args import fold_name
from ._forms import dumps


def name_words(tool_name: str) -> FrozenSet[str]:
    parts = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", tool_name).lower()
    return frozenset(w for w in re.split(r"[^a-z0-9]+", parts) if w)


MUTATING_WORDS = frozenset(
    "edit write apply patch create delete remove rm update insert replace move rename mv "
    "commit push merge rebase set put post upload install save deploy migrate append "
    "modify change str_replace touch mkdir copy cp send reply close submit approve assign "
    "refund cancel archive publish comment invite schedule book pay charge transfer add "
    "enable disable start stop restart trigger overwrite undo grant revoke fix".split()
)
SHELL_WORDS = frozenset("shell bash sh exec run command terminal cmd powershell zsh".split())
# Words of a name that say a change reaches everything: permissions, settings,
# credentials, installed packages. Such a change resets every count.
_WORLDWIDE_WORDS = frozenset(
    "permission permissions role roles grant auth login token tokens credential credentials "
    "config configure configuration settings setting env environment secret secrets install "
    "policy policies access quota scope scopes".split()
)
# Words of a name that say it tells someone something, or notes it down.
_TELLING_WORDS = frozenset(
    "send reply respond comment comments notify notification message messages email mail chat "
    "slack sms dm tweet announce note notes memory remember todo todos journal".split()
)
# Words of a name that say nothing of what it works on, left out of its family.
_PLAIN_WORDS = (
    MUTATING_WORDS
    | SHELL_WORDS
    | frozenset(
        "get list read view fetch show find search query lookup describe retrieve check "
        "by for to from of the a an and or all new my api tool tools v1 v2 v3 mcp id ids "
        "info data item items details one many batch multi".split()
    )
)
_SHELL_MUTATING = re.compile(
    r"(?:^|[;&|]\s*|\s)(?:sed\s+-i|git\s+(?:commit|pull|merge|rebase|checkout|reset|stash|apply|"
    r"cherry-pick|am|add|rm|mv|restore|switch|push|fetch)|rm|mv|cp|mkdir|touch|chmod|chown|ln|"
    r"tee|patch|perl\s+-p?i|pip3?\s+install|npm\s+(?:install|i|ci|uninstall|publish)|yarn\s+add|"
    r"pnpm\s+(?:add|install)|cargo\s+(?:add|install)|go\s+get|"
    r"apt(?:-get)?\s+install|make\s+(?:install|clean)|truncate|dd|"
    r"kubectl\s+(?:apply|create|delete|patch|replace|scale|rollout\s+restart|annotate|label|"
    r"set|edit|drain|cordon)|terraform\s+(?:apply|destroy|import)|"
    r"helm\s+(?:install|upgrade|uninstall|rollback)|docker\s+(?:run|rm|rmi|build|push|stop|kill|"
    r"compose\s+up)|gh\s+(?:pr\s+(?:create|merge|close|edit)|issue\s+(?:create|close|edit)|"
    r"release\s+create|workflow\s+run|run\s+rerun)|aws\s+\S+\s+(?:put|create|delete|update|start|"
    r"stop|terminate|run)-)\b|>{1,2}\s*[\w./~-]"
)
# Tools whose name says they read something that changes on its own: without
# their outputs, calling one again proves nothing.
_POLL_WORDS = frozenset(
    "status poll progress tail log logs watch health state checks job jobs queue events board "
    "task tasks stdin output await monitor".split()
)
PAUSE_WORDS = frozenset("sleep wait pause delay backoff".split())
_LISTING_WORDS = frozenset("list ls tree glob find dir files listdir".split())
_LISTING_SHELL = re.compile(r"^\s*(?:ls|find|tree|fd|git\s+ls-files)\b")
# Tools whose name says they read a source, maybe a window of it.
_READER_WORDS = frozenset(
    "read view cat open show file files get fetch page pages lines head tail range browse "
    "load print display query select".split()
)
# An editor's or a client's sub-command: what this one call does.
_SUBCOMMAND_NAMES = ("command", "action", "operation", "op", "subcommand", "mode")
_SUBCOMMAND_SET = frozenset(_SUBCOMMAND_NAMES)
_READ_VERBS = frozenset(
    "view read get list show search find status describe cat head tail query fetch info "
    "check diff log logs inspect select count lookup browse ls stat preview watch poll".split()
)


_COMMAND_NAMES = ("command", "cmd", "script", "input", "code")
_COMMAND_SET = frozenset(_COMMAND_NAMES)


def command_text(value: Any) -> Optional[str]:
    """The command of a shell-like call: its 'command'/'cmd'/'script' text."""
    if isinstance(value, dict) and not value.keys().isdisjoint(_COMMAND_SET):
        for k in _COMMAND_NAMES:
            v = value.get(k)
            if isinstance(v, str):
                return v
            if isinstance(v, list) and all(isinstance(x, str) for x in v):
                return " ".join(v)
    return None


def subcommand(value: Any) -> Optional[str]:
    """A one-word sub-command (`{"command": "view"}`), folded; None when there is none."""
    if isinstance(value, dict) and not value.keys().isdisjoint(_SUBCOMMAND_SET):
        for k in _SUBCOMMAND_NAMES:
            v = value.get(k)
            if isinstance(v, str) and 0 < len(v) <= 32 and not any(c.isspace() for c in v):
                return fold_name(v)
    return None


def is_mutating(words: FrozenSet[str], value: Any) -> bool:
    if words & SHELL_WORDS and not words & MUTATING_WORDS:
        cmd = command_text(value)
        return cmd is not None and _SHELL_MUTATING.search(cmd) is not None
    return bool(words & MUTATING_WORDS)


def command_mutates(tool_words: FrozenSet[str], cmd: str) -> bool:
    """A command-line tool's command changes the world (`apply -f x` given to `kubectl`)."""
    if _SHELL_MUTATING.search(cmd) is not None:
        return True
    # A client named for its program gets the command without the program.
    for w in tool_words:
        if not cmd.lstrip().startswith(w) and _SHELL_MUTATING.search(w + " " + cmd) is not None:
            return True
    return False


# A statement that writes: SQL's data and schema changes, GraphQL's mutations.
_WRITE_STATEMENT = re.compile(
    r"^\s*(?:(?:--[^\n]*\n|/\*.*?\*/)\s*)*(?:WITH\s.*?\)\s*)?(?:"
    r"(?:INSERT|UPSERT|REPLACE|MERGE)\s+INTO\s|UPDATE\s+[\w.\"`]+\s+SET\s|DELETE\s+FROM\s|"
    r"(?:CREATE|DROP|ALTER)\s+(?:OR\s+REPLACE\s+)?(?:TABLE|INDEX|VIEW|SCHEMA|DATABASE|TYPE|"
    r"FUNCTION|TRIGGER|SEQUENCE|EXTENSION|ROLE|USER)\s|TRUNCATE\s|GRANT\s|REVOKE\s|"
    r"COPY\s+[\w.]+\s+FROM\s|mutation\b\s*[\w({])",
    re.I | re.S,
)
_STATEMENT_NAMES = ("sql", "query", "statement", "stmt", "q")


def writes_data(value: Any) -> bool:
    """A database or API statement that changes what it reads from (`UPDATE ...`)."""
    if isinstance(value, dict) and not value.keys().isdisjoint(_STATEMENT_NAMES):
        for k in _STATEMENT_NAMES:
            v = value.get(k)
            if isinstance(v, str) and _WRITE_STATEMENT.match(v[:4096]) is not None:
                return True
    return False


def subcommand_reads(verb: str) -> Optional[bool]:
    """True for a sub-command that reads, False for one that writes, None when unknown."""
    if verb in _READ_VERBS:
        return True
    if verb in MUTATING_WORDS or verb in ("strreplace", "undoedit"):
        return False
    return None


def is_reader(words: FrozenSet[str]) -> bool:
    return bool(words & _READER_WORDS) and not words & MUTATING_WORDS


def is_poll(words: FrozenSet[str]) -> bool:
    return bool(words & _POLL_WORDS)


def is_listing(words: FrozenSet[str], value: Any) -> bool:
    if words & SHELL_WORDS:
        cmd = command_text(value)
        return cmd is not None and _LISTING_SHELL.search(cmd) is not None
    return bool(words & _LISTING_WORDS) and not words & MUTATING_WORDS and "read" not in words


def family(words: FrozenSet[str]) -> FrozenSet[str]:
    """What a tool's name says it works on: `zendesk_update_ticket` -> {zendesk, ticket}."""
    out = set()
    for w in words - _PLAIN_WORDS:
        if len(w) > 3 and w.endswith("s") and not w.endswith("ss"):
            w = w[:-1]
        if len(w) > 1 and not w.isdigit():
            out.add(w)
    return frozenset(out)


def is_worldwide(words: FrozenSet[str]) -> bool:
    return bool(words & _WORLDWIDE_WORDS)


def tells(words: FrozenSet[str]) -> bool:
    """A tool that says something (a message, a comment, a note) rather than changes it."""
    return bool(words & _TELLING_WORDS) and not words & _WORLDWIDE_WORDS


# -- waits ---------------------------------------------------------------------------

# A shell command that only sleeps: a pause, like a sleep tool.
_ONLY_SLEEP = re.compile(r"^\s*(?:sleep\s+\d+(?:\.\d+)?(?:ms|s|m)?\s*(?:;|&&)?\s*)+$")
# Shell commands that search: an empty answer from one says nothing was found
# (from others, nothing printed says nothing).
_SEARCH_SHELL = re.compile(
    r"(?:^|[;&|]\s*)(?:rg|grep|egrep|fgrep|ag|ack|find|fd|locate|git\s+grep|git\s+log\s[^|;&]*-[SG])\b"
)


def shell_pause_ms(value: Any) -> Optional[float]:
    """For a shell command that only sleeps (`sleep 45`), how long; else None."""
    cmd = command_text(value)
    if cmd is None or "sleep" not in cmd or _ONLY_SLEEP.match(cmd) is None:
        return None
    return sum(
        float(n) if u == "ms" else float(n) * (60000.0 if u == "m" else 1000.0)
        for n, u in re.findall(r"sleep\s+(\d+(?:\.\d+)?)(ms|s|m)?", cmd)
    )


def shell_searches(value: Any) -> bool:
    cmd = command_text(value)
    return cmd is not None and _SEARCH_SHELL.search(cmd) is not None


_SHELL_SLEEP = re.compile(r"(?:^|[;&|(]\s*)sleep\s+(\d+(?:\.\d+)?)(ms|s|m)?\b")
# A member that bounds how long a call may take is no wait: the call returns
# when its work is done. One that asks to block for news (a long poll's wait,
# an interactive process's yield) waits when no news comes.
_BOUND_NAME = re.compile(r"timeout|deadline|ttl|max|limit|expire", re.I)
_WAIT_NAME = re.compile(r"yield|wait|block|sleep|delay|poll", re.I)


def duration_ms(name: str, value: float) -> float:
    """A duration member's value in milliseconds, read by its name's unit.

    A name without a unit gives seconds, unless the value is 1000 or more:
    nobody waits twenty minutes in one call, and CLIs take milliseconds.
    """
    n = name.lower()
    if n.endswith("ms") or "milli" in n:
        return float(value)
    if n.endswith("us") or "micro" in n:
        return value / 1000.0
    if n.endswith(("min", "mins", "minutes", "minute")):
        return value * 60000.0
    if n.endswith(("s", "sec", "secs", "seconds", "second")):
        return value * 1000.0
    return float(value) if value >= 1000 else value * 1000.0


def shell_sleep_ms(value: Any) -> float:
    """A shell command's own `sleep N` before its poll, in milliseconds."""
    cmd = command_text(value)
    if cmd is None or "sleep" not in cmd:
        return 0.0
    m = _SHELL_SLEEP.search(cmd)
    if m is None:
        return 0.0
    n = float(m.group(1))
    return n if m.group(2) == "ms" else n * 60000.0 if m.group(2) == "m" else n * 1000.0


def pause_ms(words: FrozenSet[str], value: Any) -> Optional[float]:
    """For a tool that only waits (sleep, wait: no target), how long it asks to."""
    if not words & PAUSE_WORDS or not isinstance(value, dict):
        return None
    total = 0.0
    for k, v in value.items():
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            return None  # a target: a poll that blocks, not a pause
        total += duration_ms(k, v)
    return total


def blocking_wait_ms(value: Any) -> float:
    """How long a call asks to block for news (`yield_time_ms`, `WaitTimeSeconds`).

    Bounds (`timeout`, `timeout_ms`, `max_wait`) are not waits.
    """
    if not isinstance(value, dict):
        return 0.0
    best = 0.0
    for k, v in value.items():
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v <= 0:
            continue
        if _WAIT_NAME.search(k) is None or _BOUND_NAME.search(k) is not None:
            continue
        best = max(best, duration_ms(k, v))
    return best


# -- windows of paged reads ---------------------------------------------------------------

_START = (
    "start_line",
    "line_start",
    "startline",
    "first_line",
    "from_line",
    "start",
    "from",
    "begin",
)
_END = ("end_line", "line_end", "endline", "last_line", "to_line", "end", "to", "stop")
_OFFSET = ("offset", "skip", "line", "start_line", "start")
_COUNT = ("limit", "count", "length", "num_lines", "lines", "n")
_PAIR = ("lines", "view_range", "range", "line_range")
_RANGE_KEYS = frozenset(_START + _END + _OFFSET + _COUNT + _PAIR)

# Windows that shell commands read: `sed -n '120,180p' f`, `head -n 40 f`,
# `git log --skip=50 -n 50`, `tail -n +200 f | head -n 50`.
_SED_WINDOW = re.compile(r"\bsed\s+-n\s+['\"]?(\d+),(\d+)p['\"]?")
_HEAD = re.compile(r"\bhead\s+(?:-n\s*|--lines[= ]|-)(\d+)\b")
_TAIL_FROM = re.compile(r"\btail\s+(?:-n\s*|--lines[= ])\+(\d+)\b")
_GIT_SKIP = re.compile(r"--skip[= ](\d+)")
_GIT_COUNT = re.compile(r"(?:\s-n\s*|--max-count[= ]|\s-)(\d+)\b")


def line_range(value: Any) -> Optional[Tuple[str, int, int]]:
    """(the rest of the arguments, first line, last line) of a windowed read."""
    if not isinstance(value, dict) or value.keys().isdisjoint(_RANGE_KEYS):
        return None
    nums = {
        k: v
        for k, v in value.items()
        if k in _RANGE_KEYS and isinstance(v, int) and not isinstance(v, bool)
    }
    used: Tuple[str, ...] = ()
    span: Optional[Tuple[int, int]] = None
    if nums:
        for s in _START:
            if s in nums:
                e = next((e for e in _END if e in nums and e != s), None)
                if e is not None:
                    span, used = (nums[s], nums[e]), (s, e)
                    break
        if span is None:
            for o in _OFFSET:
                if o in nums:
                    c = next((c for c in _COUNT if c in nums and c != o and nums[c] > 0), None)
                    if c is not None:
                        span, used = (nums[o], nums[o] + nums[c] - 1), (o, c)
                        break
    if span is None:
        for p in _PAIR:
            v = value.get(p)
            if (
                isinstance(v, list)
                and len(v) == 2
                and all(isinstance(x, int) and not isinstance(x, bool) for x in v)
            ):
                span, used = (v[0], v[1]), (p,)
                break
    if span is None or span[1] < span[0]:
        return None
    rest = {k: v for k, v in value.items() if k not in used}
    return dumps(rest).decode("utf-8", "surrogatepass"), span[0], span[1]


def command_range(value: Any) -> Optional[Tuple[str, int, int]]:
    """The window of lines (or commits) a shell command reads, as `line_range` gives it."""
    cmd = command_text(value)
    if cmd is None or len(cmd) > 2048:
        return None
    span: Optional[Tuple[int, int]] = None
    rest = cmd
    m = _SED_WINDOW.search(cmd)
    if m is not None:
        span = (int(m.group(1)), int(m.group(2)))
        rest = cmd[: m.start()] + "sed -n #" + cmd[m.end() :]
    elif "git" in cmd and " log" in cmd:
        skip = _GIT_SKIP.search(cmd)
        count = _GIT_COUNT.search(cmd)
        if count is not None:
            first = int(skip.group(1)) + 1 if skip is not None else 1
            span = (first, first + int(count.group(1)) - 1)
            rest = _GIT_COUNT.sub(" -#", _GIT_SKIP.sub("--skip=#", cmd))
    else:
        tail = _TAIL_FROM.search(cmd)
        head = _HEAD.search(cmd)
        if head is not None:
            first = int(tail.group(1)) if tail is not None else 1
            span = (first, first + int(head.group(1)) - 1)
            rest = _HEAD.sub("head #", _TAIL_FROM.sub("tail +#", cmd))
    if span is None or span[1] < span[0]:
        return None
    others = {k: v for k, v in value.items() if k not in ("command", "cmd", "script")}
    return rest + "\x00" + dumps(others).decode("utf-8", "surrogatepass"), span[0], span[1]
