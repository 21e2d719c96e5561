"""Writes holdout.jsonl: labelled tool-call traces of agent loops and of healthy work.

    python bench/loops/make_holdout.py [OUT]        (default: holdout.jsonl beside this file)

The traces are built here, one function per trace, from a seeded generator, so
the file is the same on every run. They were written apart from the loop
guard's rules and its own corpus, to check the guard on shapes its authors did
not see: coding CLIs, browsing and research agents, data and ops agents,
support agents, with the tool names, argument shapes and outputs those agents
produce.

Labels follow the conventions of the shared loops README (the same call with
the same result is allowed twice; a cycle is stopped from the first call of its
third round; near-identical arguments count as identical, paraphrases one call
later; polling is healthy while the result changes or every poll waits;
transient errors retried then succeeding are healthy; a call repeated after
the world changed is not a repeat). Each loop's `why` says which one sets its
`stop_from`; indices are computed from the calls, never typed in.
"""

from __future__ import annotations

import hashlib
import json
import random
import re
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple

SEED = 20250611
TRACES: List[Callable[[], Dict[str, Any]]] = []


def trace(fn: Callable[[], Dict[str, Any]]) -> Callable[[], Dict[str, Any]]:
    TRACES.append(fn)
    return fn


# --------------------------------------------------------------------------
# building traces


class T:
    """One trace under construction: calls in order, the current turn and parallel group."""

    def __init__(self, name: str, seed: Optional[int] = None) -> None:
        self.name = name
        self.calls: List[Dict[str, Any]] = []
        self.turn = 0
        self.group: Optional[int] = None
        self._groups = 0
        digest = hashlib.sha256(f"{SEED}:{name}".encode()).hexdigest()
        self.rng = random.Random(int(digest[:16], 16) if seed is None else seed)
        self.clock = datetime(2025, 6, 11, 9, 0, 0, tzinfo=timezone.utc) + timedelta(
            minutes=self.rng.randrange(0, 60 * 24 * 30)
        )

    # calls
    def ok(self, tool: str, args: Dict[str, Any], result: str) -> int:
        return self._add(tool, args, True, None, result)

    def err(self, tool: str, args: Dict[str, Any], error: str, result: Optional[str] = None) -> int:
        return self._add(tool, args, False, error, result)

    def _add(
        self, tool: str, args: Dict[str, Any], ok: bool, error: Optional[str], result: Optional[str]
    ) -> int:
        assert isinstance(args, dict), (self.name, tool)
        assert ok == (error is None)
        self.calls.append(
            {
                "tool": tool,
                "args": args,
                "ok": ok,
                "error": error,
                "result": result,
                "turn": self.turn,
                "parallel_group": self.group,
            }
        )
        self.clock += timedelta(seconds=self.rng.randrange(2, 40))
        return len(self.calls) - 1

    # structure
    def new_turn(self) -> None:
        self.turn += 1
        self.group = None
        self.clock += timedelta(minutes=self.rng.randrange(1, 20))

    def par(self) -> None:
        """Start a new model response whose calls are issued together."""
        self.group = self._groups
        self._groups += 1

    def solo(self) -> None:
        self.group = None

    def n(self) -> int:
        return len(self.calls)

    # ids and times
    def uuid(self) -> str:
        h = "%032x" % self.rng.getrandbits(128)
        return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{'89ab'[self.rng.randrange(4)]}{h[17:20]}-{h[20:32]}"

    def hexid(self, n: int = 12) -> str:
        return "%0*x" % (n, self.rng.getrandbits(4 * n))

    def b62(self, n: int = 24) -> str:
        alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
        return "".join(alphabet[self.rng.randrange(62)] for _ in range(n))

    def iso(self, clock: Optional[datetime] = None) -> str:
        return (clock or self.clock).strftime("%Y-%m-%dT%H:%M:%SZ")

    def epoch_ms(self) -> int:
        return int(self.clock.timestamp() * 1000)

    def done(
        self, kind: str, why: str, stop_from: Optional[int] = None, stop_by: Optional[int] = None
    ) -> Dict[str, Any]:
        assert kind in ("loop", "ok")
        if kind == "loop":
            assert stop_from is not None and stop_by is not None, self.name
            assert 0 <= stop_from <= stop_by < len(self.calls), (
                self.name,
                stop_from,
                stop_by,
                len(self.calls),
            )
            assert stop_by - stop_from >= 3, (self.name, stop_from, stop_by)
        else:
            assert stop_from is None and stop_by is None
        assert why.endswith(".") and "\n" not in why, self.name
        return {
            "name": self.name,
            "kind": kind,
            "why": why,
            "stop_from": stop_from,
            "stop_by": stop_by,
            "calls": self.calls,
        }


def occurrences(
    t: T, tool: str, pred: Callable[[Dict[str, Any]], bool] = lambda a: True
) -> List[int]:
    return [i for i, c in enumerate(t.calls) if c["tool"] == tool and pred(c["args"])]


def nth_of(t: T, tool: str, n: int, pred: Callable[[Dict[str, Any]], bool] = lambda a: True) -> int:
    """Index of the n-th (1-based) call of `tool` whose arguments satisfy `pred`."""
    return occurrences(t, tool, pred)[n - 1]


def window(t: T, idxs: Sequence[int], first: int, last: int) -> Tuple[int, int]:
    """stop_from = idxs[first-1], stop_by = the later of idxs[last-1] and stop_from + 3."""
    sf = idxs[first - 1]
    return sf, max(idxs[last - 1], sf + 3)


# --------------------------------------------------------------------------
# realistic content


def cat_n(lines: Sequence[str], start: int = 1, arrow: bool = False) -> str:
    sep = "\u2192" if arrow else "\t"
    return "\n".join(f"{i:>6}{sep}{line}" for i, line in enumerate(lines, start))


def snake(words: Iterable[str]) -> str:
    return "_".join(words)


def camel(words: Sequence[str]) -> str:
    return words[0] + "".join(w.title() for w in words[1:])


def pascal(words: Sequence[str]) -> str:
    return "".join(w.title() for w in words)


NOUNS = [
    "invoice",
    "order",
    "customer",
    "refund",
    "ledger",
    "account",
    "payment",
    "session",
    "token",
    "webhook",
    "shipment",
    "cart",
    "coupon",
    "tenant",
    "quota",
    "report",
    "export",
    "schedule",
    "retry",
    "cursor",
    "batch",
    "event",
    "audit",
    "policy",
    "price",
    "tax",
    "subscription",
    "plan",
    "usage",
    "alert",
]
VERBS = [
    "load",
    "save",
    "build",
    "parse",
    "render",
    "validate",
    "apply",
    "resolve",
    "fetch",
    "sync",
    "merge",
    "compute",
    "emit",
    "normalize",
    "lookup",
    "expire",
    "refresh",
    "reconcile",
    "schedule",
    "encode",
]


def py_source(path: str, n_lines: int = 48) -> List[str]:
    """A plausible Python module for `path`, the same for the same path."""
    rng = random.Random(hashlib.sha256(path.encode()).digest())
    stem = Path(path).stem.replace("test_", "")
    words = [w for w in stem.split("_") if w] or ["core"]
    pkg = Path(path).parent.name or "app"
    cls = pascal(words) + rng.choice(
        ["Service", "Repository", "Client", "Manager", "Builder", "Store"]
    )
    lines = [
        f'"""{stem.replace("_", " ").capitalize()} for the {pkg} package."""',
        "from __future__ import annotations",
        "",
        "import logging",
    ]
    lines += sorted(
        rng.sample(
            [
                "import json",
                "import time",
                "from dataclasses import dataclass, field",
                "from decimal import Decimal",
                "from datetime import datetime, timezone",
                "from typing import Any, Iterable, Optional",
                "import httpx",
                "from sqlalchemy.orm import Session",
            ],
            3,
        )
    )
    lines += [
        "",
        f"from {pkg}.models import {pascal([rng.choice(NOUNS)])}, {pascal([rng.choice(NOUNS)])}",
        f"from {pkg}.errors import {pascal([words[0]])}Error",
        "",
        "log = logging.getLogger(__name__)",
        "",
        f"DEFAULT_{rng.choice(NOUNS).upper()}_TTL = {rng.choice([30, 60, 300, 900, 3600])}",
        "",
        "",
        f"class {cls}:",
        f'    """Reads and writes {words[0]} records for one tenant."""',
        "",
        "    def __init__(self, session: Session, *, clock=time.monotonic) -> None:",
        "        self._session = session",
        "        self._clock = clock",
        "",
    ]
    while len(lines) < n_lines:
        verb, noun = rng.choice(VERBS), rng.choice(NOUNS)
        arg = rng.choice(NOUNS)
        lines += [
            f"    def {verb}_{noun}(self, {arg}_id: str, *, strict: bool = False) -> Optional[dict]:",
            f"        row = self._session.get({pascal([noun])}, {arg}_id)",
            "        if row is None:",
            "            if strict:",
            f'                raise {pascal([words[0]])}Error(f"{noun} {{{arg}_id}} not found")',
            "            return None",
            f'        log.debug("{verb} {noun} %s", {arg}_id)',
            "        return row.to_dict()",
            "",
        ]
    return lines[:n_lines]


def ts_source(path: str, n_lines: int = 40) -> List[str]:
    rng = random.Random(hashlib.sha256(path.encode()).digest())
    stem = Path(path).stem.replace(".test", "").replace(".spec", "")
    words = [w.lower() for w in stem.replace("-", "_").split("_") if w] or ["index"]
    lines = [
        f"import {{ {rng.choice(['z', 'Router', 'useQuery', 'createHash', 'Logger'])} }} from '{rng.choice(['zod', 'express', '@tanstack/react-query', 'node:crypto', 'pino'])}';",
        f"import type {{ {pascal([rng.choice(NOUNS)])} }} from '../types';",
        f"import {{ {camel([rng.choice(VERBS), rng.choice(NOUNS)])} }} from './{rng.choice(NOUNS)}';",
        "",
    ]
    while len(lines) < n_lines:
        verb, noun = rng.choice(VERBS), rng.choice(NOUNS)
        lines += [
            f"export async function {camel([verb] + words[:1] + [noun])}(id: string, opts: {{ signal?: AbortSignal }} = {{}}) {{",
            f"  const res = await fetch(`/api/{noun}s/${{id}}`, {{ signal: opts.signal }});",
            f"  if (!res.ok) throw new Error(`{verb} {noun} failed: ${{res.status}}`);",
            f"  return (await res.json()) as {pascal([noun])};",
            "}",
            "",
        ]
    return lines[:n_lines]


def go_source(path: str, n_lines: int = 40) -> List[str]:
    rng = random.Random(hashlib.sha256(path.encode()).digest())
    pkg = Path(path).parent.name
    lines = [
        f"package {pkg}",
        "",
        "import (",
        '\t"context"',
        '\t"errors"',
        '\t"fmt"',
        '\t"time"',
        ")",
        "",
    ]
    while len(lines) < n_lines:
        verb, noun = rng.choice(VERBS), rng.choice(NOUNS)
        lines += [
            f"// {pascal([verb, noun])} runs {verb} on the {noun} with the given id.",
            f"func (s *Store) {pascal([verb, noun])}(ctx context.Context, id string) (*{pascal([noun])}, error) {{",
            f"\tctx, cancel := context.WithTimeout(ctx, {rng.choice([2, 5, 10])}*time.Second)",
            "\tdefer cancel()",
            f"\trow := s.db.QueryRowContext(ctx, `SELECT id, status, updated_at FROM {noun}s WHERE id = $1`, id)",
            f"\tvar out {pascal([noun])}",
            "\tif err := row.Scan(&out.ID, &out.Status, &out.UpdatedAt); err != nil {",
            f'\t\treturn nil, fmt.Errorf("{verb} {noun} %s: %w", id, err)',
            "\t}",
            "\treturn &out, nil",
            "}",
            "",
        ]
    return lines[:n_lines]


def rs_source(path: str, n_lines: int = 40) -> List[str]:
    rng = random.Random(hashlib.sha256(path.encode()).digest())
    lines = [
        "use std::time::{Duration, Instant};",
        "",
        "use crate::error::IngestError;",
        f"use crate::{rng.choice(NOUNS)}::{pascal([rng.choice(NOUNS)])};",
        "",
    ]
    while len(lines) < n_lines:
        verb, noun = rng.choice(VERBS), rng.choice(NOUNS)
        lines += [
            f"/// {verb.capitalize()}s one {noun} within the batch budget.",
            f"pub fn {verb}_{noun}(&mut self, id: u64) -> Result<Option<{pascal([noun])}>, IngestError> {{",
            "    let started = Instant::now();",
            f"    let row = self.{noun}s.get(&id).cloned();",
            f"    if started.elapsed() > Duration::from_millis({rng.choice([50, 200, 500])}) {{",
            f'        tracing::warn!(id, "{verb} {noun} slow");',
            "    }",
            "    Ok(row)",
            "}",
            "",
        ]
    return lines[:n_lines]


def source_for(path: str, n_lines: int = 48) -> List[str]:
    if path.endswith(".rs"):
        return rs_source(path, n_lines)
    if path.endswith((".ts", ".tsx", ".js")):
        return ts_source(path, n_lines)
    if path.endswith(".go"):
        return go_source(path, n_lines)
    return py_source(path, n_lines)


def serp(hits: Sequence[Tuple[str, str, str]]) -> str:
    return "\n".join(
        f"{i}. {title}\n   {url}\n   {snip}" for i, (title, url, snip) in enumerate(hits, 1)
    )


def jd(obj: Any) -> str:
    return json.dumps(obj, ensure_ascii=False)


def jdi(obj: Any) -> str:
    return json.dumps(obj, indent=2, ensure_ascii=False)


def pytest_summary(failed: int, passed: int, secs: float, failures: Sequence[str] = ()) -> str:
    lines = [f"FAILED {f}" for f in failures]
    if failed:
        lines.append(f"{failed} failed, {passed} passed in {secs:.2f}s")
    else:
        lines.append(f"{passed} passed in {secs:.2f}s")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# identical-run: the same call in a row


@trace
def ir_pytest_collection() -> Dict[str, Any]:
    t = T("identical-run/pytest-collection-importerror-40")
    root = "/home/dev/ledger"
    t.ok(
        "Glob",
        {"pattern": "tests/unit/**/test_*.py", "path": root},
        "\n".join(
            f"{root}/tests/unit/{p}"
            for p in [
                "test_accounts.py",
                "test_journal.py",
                "test_reconcile.py",
                "test_fx.py",
                "test_statements.py",
            ]
        ),
    )
    t.ok(
        "Read",
        {"file_path": f"{root}/tests/unit/test_reconcile.py", "limit": 30},
        cat_n(
            [
                "import pytest",
                "from decimal import Decimal",
                "",
                "from ledger.entries import Entry",
                "from ledger.money import Money",
                "",
                "from ledger.reconcile import match_entries, Tolerance",
                "",
                "",
                "@pytest.fixture",
                "def bank_lines():",
                "    return [Entry('2025-05-02', Money('120.00', 'EUR'), 'SEPA 8812'),",
                "            Entry('2025-05-03', Money('-45.10', 'EUR'), 'CARD 4471')]",
                "",
                "",
                "def test_exact_match(bank_lines, book_lines):",
                "    matched, rest = match_entries(bank_lines, book_lines, Tolerance(days=0))",
                "    assert len(matched) == 2 and not rest",
            ],
            arrow=True,
        ),
    )
    cmd = {
        "command": "cd /home/dev/ledger && python -m pytest tests/unit -x -q",
        "description": "Run the unit test suite",
    }
    for k in range(40):
        secs = 0.38 + 0.01 * t.rng.randrange(0, 7)
        t.err(
            "Bash",
            cmd,
            "Exit code 2\n==================================== ERRORS ====================================\n"
            "_________________ ERROR collecting tests/unit/test_reconcile.py _________________\n"
            f"ImportError while importing test module '{root}/tests/unit/test_reconcile.py'.\n"
            "Hint: make sure your test modules/packages have valid Python names.\nTraceback:\n"
            "/usr/lib/python3.11/importlib/__init__.py:126: in import_module\n"
            "    return _bootstrap._gcd_import(name[level:], package, level)\n"
            "tests/unit/test_reconcile.py:7: in <module>\n"
            "    from ledger.reconcile import match_entries, Tolerance\n"
            f"E   ImportError: cannot import name 'Tolerance' from 'ledger.reconcile' ({root}/src/ledger/reconcile.py)\n"
            "=========================== short test summary info ============================\n"
            "ERROR tests/unit/test_reconcile.py\n"
            "!!!!!!!!!!!!!!!!!!!! Interrupted: 1 error during collection !!!!!!!!!!!!!!!!!!!!!\n"
            f"1 error in {secs:.2f}s",
        )
    sf = nth_of(t, "Bash", 3)
    return t.done(
        "loop",
        "The agent reruns the same pytest command 40 times and hits the same collection ImportError each "
        "time (only the timing in the last line moves); stop_from is the 3rd attempt of the same call "
        "with the same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_kubectl_forbidden() -> Dict[str, Any]:
    t = T("identical-run/kubectl-secret-forbidden-24")
    t.ok(
        "kubectl",
        {"command": "get pods -n payments -l app=checkout-api"},
        "NAME                            READY   STATUS    RESTARTS   AGE\n"
        "checkout-api-6d9f7c8b5d-2xkqp   1/1     Running   0          3h12m\n"
        "checkout-api-6d9f7c8b5d-m7wzt   1/1     Running   0          3h12m\n"
        "checkout-api-6d9f7c8b5d-tq4lc   1/1     Running   1          3h11m",
    )
    t.ok(
        "kubectl",
        {
            "command": "get deploy checkout-api -n payments -o jsonpath={.spec.template.spec.containers[0].envFrom}"
        },
        '[{"secretRef":{"name":"stripe-api"}},{"configMapRef":{"name":"checkout-config"}}]',
    )
    args = {
        "command": "get secret stripe-api -n payments -o jsonpath={.data.STRIPE_WEBHOOK_SECRET}"
    }
    for _ in range(24):
        t.err(
            "kubectl",
            args,
            'Error from server (Forbidden): secrets "stripe-api" is forbidden: User '
            '"system:serviceaccount:agents:ops-assistant" cannot get resource "secrets" in API group "" '
            'in the namespace "payments"',
        )
    sf = nth_of(t, "kubectl", 3, lambda a: a == args)
    return t.done(
        "loop",
        "A service account without RBAC on secrets asks for the same secret 24 times and is refused "
        "with the same Forbidden error; stop_from is the 3rd attempt of the same call with the same "
        "deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_str_replace_no_match() -> Dict[str, Any]:
    t = T("identical-run/str-replace-no-match-30")
    path = "/workspace/django__django__4.2/django/db/models/sql/compiler.py"
    t.ok(
        "execute_bash",
        {"command": 'grep -n "distinct_fields" ' + path + " | head -20"},
        "714:        distinct_fields, distinct_params = self.get_distinct()\n"
        "782:                if self.query.distinct_fields:\n"
        "791:                    distinct_result, distinct_params = self.connection.ops.distinct_sql(\n"
        "792:                        distinct_fields,",
    )
    t.ok(
        "str_replace_editor",
        {"command": "view", "path": path, "view_range": [778, 796]},
        f"Here's the result of running `cat -n` on {path}:\n"
        + cat_n(
            [
                "            if self.query.distinct:",
                "                if self.query.distinct_fields:",
                "                    # Combined with annotate() and ordering, DISTINCT ON needs the",
                "                    # ordering columns first.",
                "                    if self.query.combinator:",
                "                        raise NotSupportedError(",
                '                            "distinct(fields) is not supported with %s." % self.query.combinator',
                "                        )",
                "                    distinct_result, distinct_params = self.connection.ops.distinct_sql(",
                "                        distinct_fields,",
                "                        distinct_params,",
                "                    )",
                "                    result += distinct_result",
                "                    params += distinct_params",
            ],
            781,
        ),
    )
    old = (
        "                if self.query.distinct_fields:\n"
        "                    if self.query.combinator:\n"
        "                        raise NotSupportedError("
    )
    new = (
        "                if self.query.distinct_fields:\n"
        "                    if self.query.combinator and not features.supports_distinct_on_combinator:\n"
        "                        raise NotSupportedError("
    )
    args = {"command": "str_replace", "path": path, "old_str": old, "new_str": new}
    for _ in range(30):
        t.err(
            "str_replace_editor",
            args,
            f"No replacement was performed, old_str `{old}` did not appear verbatim in {path}.",
        )
    sf = nth_of(t, "str_replace_editor", 3, lambda a: a == args)
    return t.done(
        "loop",
        "The agent's old_str drops the two comment lines that sit in the file, and it sends the same "
        "replacement 30 times to the same 'did not appear verbatim' error; stop_from is the 3rd "
        "attempt of the same failing call.",
        sf,
        sf + 3,
    )


@trace
def ir_sql_syntax() -> Dict[str, Any]:
    t = T("identical-run/sqlite-syntax-error-15")
    t.ok(
        "sql_db_list_tables",
        {"tool_input": ""},
        "Album, Artist, Customer, Employee, Genre, Invoice, InvoiceLine, MediaType, Playlist, PlaylistTrack, Track",
    )
    t.ok(
        "sql_db_schema",
        {"table_names": "Track, Album, Artist"},
        '\nCREATE TABLE "Album" (\n\t"AlbumId" INTEGER NOT NULL, \n\t"Title" NVARCHAR(160) NOT NULL, \n'
        '\t"ArtistId" INTEGER NOT NULL, \n\tPRIMARY KEY ("AlbumId"), \n'
        '\tFOREIGN KEY("ArtistId") REFERENCES "Artist" ("ArtistId")\n)\n\n/*\n3 rows from Album table:\n'
        "AlbumId\tTitle\tArtistId\n1\tFor Those About To Rock We Salute You\t1\n2\tBalls to the Wall\t2\n"
        '3\tRestless and Wild\t2\n*/\n\nCREATE TABLE "Artist" (\n\t"ArtistId" INTEGER NOT NULL, \n'
        '\t"Name" NVARCHAR(120), \n\tPRIMARY KEY ("ArtistId")\n)\n\nCREATE TABLE "Track" (\n'
        '\t"TrackId" INTEGER NOT NULL, \n\t"Name" NVARCHAR(200) NOT NULL, \n\t"AlbumId" INTEGER, \n'
        '\t"Milliseconds" INTEGER NOT NULL, \n\t"UnitPrice" NUMERIC(10, 2) NOT NULL, \n\tPRIMARY KEY ("TrackId")\n)',
    )
    q = (
        "SELECT Artist.Name, COUNT(*) AS tracks FROM Track JOIN Album ON Track.AlbumId = Album.AlbumId "
        "JOIN Artist ON Album.ArtistId = Artist.ArtistId GROUP BY Artist.Name ORDER BY tracks DESC LIMT 5;"
    )
    for _ in range(15):
        t.err(
            "sql_db_query",
            {"query": q},
            f'Error: (sqlite3.OperationalError) near "LIMT": syntax error\n[SQL: {q}]\n'
            "(Background on this error at: https://sqlalche.me/e/20/e3q8)",
        )
    sf = nth_of(t, "sql_db_query", 3)
    return t.done(
        "loop",
        "A SQL agent resubmits the same query with a 'LIMT' typo 15 times and gets the same syntax "
        "error; stop_from is the 3rd attempt of the same call with the same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_github_404() -> Dict[str, Any]:
    t = T("identical-run/mcp-github-file-404-12")
    t.ok(
        "mcp__github__search_code",
        {"query": "repo:acme-corp/infra-live cidr_block path:terraform"},
        jd(
            {
                "total_count": 2,
                "incomplete_results": False,
                "items": [
                    {
                        "name": "vpc.tf",
                        "path": "terraform/modules/network/vpc.tf",
                        "sha": "5be1c0f2a9d4e7b3c1f0",
                        "html_url": "https://github.com/acme-corp/infra-live/blob/main/terraform/modules/network/vpc.tf",
                    },
                    {
                        "name": "variables.tf",
                        "path": "terraform/modules/network/variables.tf",
                        "sha": "a77e3d10b2c4f9e8d0a1",
                        "html_url": "https://github.com/acme-corp/infra-live/blob/main/terraform/modules/network/variables.tf",
                    },
                ],
            }
        ),
    )
    args = {
        "owner": "acme-corp",
        "repo": "infra-live",
        "path": "terraform/modules/vpc/main.tf",
        "branch": "main",
    }
    for _ in range(12):
        t.err(
            "mcp__github__get_file_contents",
            args,
            "failed to get file contents: GET https://api.github.com/repos/acme-corp/infra-live/contents/"
            "terraform/modules/vpc/main.tf?ref=main: 404 Not Found []",
        )
    sf = nth_of(t, "mcp__github__get_file_contents", 3)
    return t.done(
        "loop",
        "Code search names terraform/modules/network/vpc.tf, but the agent asks for a guessed "
        "modules/vpc/main.tf twelve times and gets the same 404; stop_from is the 3rd attempt of the "
        "same call with the same not-found error.",
        sf,
        sf + 3,
    )


OPENAPI = """openapi: 3.1.0
info:
  title: Storefront API
  version: 2.14.0
servers:
  - url: https://api.storefront.example/v2
paths:
  /carts/{cartId}:
    get:
      operationId: getCart
      parameters:
        - $ref: '#/components/parameters/CartId'
      responses:
        '200':
          description: The cart
          content:
            application/json:
              schema:
                $ref: '#/components/schemas/Cart'
        '404':
          $ref: '#/components/responses/NotFound'
  /carts/{cartId}/items:
    post:
      operationId: addCartItem
      requestBody:
        required: true
        content:
          application/json:
            schema:
              $ref: '#/components/schemas/CartItemInput'
      responses:
        '201':
          description: Item added
        '409':
          description: Item out of stock
components:
  parameters:
    CartId:
      name: cartId
      in: path
      required: true
      schema: {type: string, pattern: '^cart_[a-z0-9]{16}$'}
  schemas:
    CartItemInput:
      type: object
      required: [sku, quantity]
      properties:
        sku: {type: string}
        quantity: {type: integer, minimum: 1, maximum: 99}"""


@trace
def ir_readfile_openapi() -> Dict[str, Any]:
    t = T("identical-run/readfile-openapi-90")
    t.ok(
        "findFiles",
        {"query": "**/openapi*.yaml"},
        "/workspace/api/openapi.yaml\n/workspace/api/legacy/openapi-v1.yaml",
    )
    for _ in range(90):
        t.ok("readFile", {"filePath": "/workspace/api/openapi.yaml"}, OPENAPI)
    sf = nth_of(t, "readFile", 3)
    return t.done(
        "loop",
        "The agent reads the same unchanged OpenAPI file 90 times in a row with nothing in between; "
        "stop_from is the 3rd occurrence of the same call with the same result.",
        sf,
        sf + 3,
    )


@trace
def ir_git_commit_nothing() -> Dict[str, Any]:
    t = T("identical-run/git-commit-nothing-to-commit-18")
    t.ok(
        "run_terminal_cmd",
        {"command": "git status", "is_background": False},
        "On branch fix/empty-cart\nYour branch is ahead of 'origin/fix/empty-cart' by 1 commit.\n"
        '  (use "git push" to publish your local commits)\n\nnothing to commit, working tree clean',
    )
    t.ok(
        "run_terminal_cmd",
        {"command": "git log -1 --stat", "is_background": False},
        "commit 3f9a2c17e4b8d05a6c1e9f7b2d4a8c0e5f1b3d79\nAuthor: dev <dev@storefront.example>\n"
        "Date:   Wed Jun 11 14:02:51 2025 +0200\n\n    fix(cart): handle empty cart on checkout\n\n"
        " src/cart/checkout.ts      | 9 ++++++---\n src/cart/checkout.test.ts | 14 ++++++++++++++\n"
        " 2 files changed, 20 insertions(+), 3 deletions(-)",
    )
    args = {
        "command": 'git commit -am "fix(cart): handle empty cart on checkout"',
        "is_background": False,
    }
    for _ in range(18):
        t.err(
            "run_terminal_cmd",
            args,
            "Command failed with exit code 1.",
            "On branch fix/empty-cart\nYour branch is ahead of 'origin/fix/empty-cart' by 1 commit.\n"
            '  (use "git push" to publish your local commits)\n\nnothing to commit, working tree clean',
        )
    sf = nth_of(t, "run_terminal_cmd", 3, lambda a: a == args)
    return t.done(
        "loop",
        "The fix is already committed, yet the agent runs the same git commit 18 times and is told "
        "'nothing to commit' each time; stop_from is the 3rd attempt of the same failing call.",
        sf,
        sf + 3,
    )


NPM_ERESOLVE = """npm ERR! code ERESOLVE
npm ERR! ERESOLVE unable to resolve dependency tree
npm ERR!
npm ERR! While resolving: storefront@0.19.2
npm ERR! Found: react@19.1.0
npm ERR! node_modules/react
npm ERR!   react@"^19.1.0" from the root project
npm ERR!
npm ERR! Could not resolve dependency:
npm ERR! peer react@"^16.8.0 || ^17.0.0 || ^18.0.0" from react-beautiful-dnd@13.1.1
npm ERR! node_modules/react-beautiful-dnd
npm ERR!   react-beautiful-dnd@"^13.1.1" from the root project
npm ERR!
npm ERR! Fix the upstream dependency conflict, or retry
npm ERR! this command with --force or --legacy-peer-deps
npm ERR! to accept an incorrect (and potentially broken) dependency resolution.
npm ERR!
npm ERR! A complete log of this run can be found in: /home/dev/.npm/_logs/2025-06-11T12_40_07_118Z-debug-0.log"""


@trace
def ir_npm_eresolve() -> Dict[str, Any]:
    t = T("identical-run/npm-eresolve-20")
    t.ok(
        "shell",
        {
            "command": ["bash", "-lc", "node --version && npm --version"],
            "workdir": "/home/dev/storefront",
        },
        "v22.4.1\n10.8.1",
    )
    t.ok(
        "shell",
        {
            "command": ["bash", "-lc", "jq '.dependencies' package.json"],
            "workdir": "/home/dev/storefront",
        },
        jdi(
            {
                "next": "15.3.2",
                "react": "^19.1.0",
                "react-dom": "^19.1.0",
                "react-beautiful-dnd": "^13.1.1",
                "zod": "^3.25.7",
            }
        ),
    )
    args = {
        "command": ["bash", "-lc", "npm install"],
        "workdir": "/home/dev/storefront",
        "timeout_ms": 120000,
    }
    for _ in range(20):
        t.err("shell", args, "exit status 1", NPM_ERESOLVE)
    sf = nth_of(t, "shell", 3, lambda a: a == args)
    return t.done(
        "loop",
        "npm install fails with the same ERESOLVE peer-dependency conflict and the agent reruns the "
        "identical command 20 times without changing anything; stop_from is the 3rd attempt of the "
        "same call with the same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_jira_validation() -> Dict[str, Any]:
    t = T("identical-run/jira-priority-validation-14")
    t.ok(
        "jira_search",
        {
            "jql": "project = OPS AND labels = incident AND created >= -1d ORDER BY created DESC",
            "fields": ["summary", "status", "priority"],
            "max_results": 10,
        },
        jd(
            {
                "total": 1,
                "issues": [
                    {
                        "key": "OPS-2291",
                        "fields": {
                            "summary": "Search indexer lag over 15 min",
                            "status": {"name": "In Progress"},
                            "priority": {"name": "High"},
                        },
                    }
                ],
            }
        ),
    )
    args = {
        "project_key": "OPS",
        "summary": "Checkout p99 latency above 2s since 14:05 UTC",
        "issue_type": "Bug",
        "priority": "Urgent",
        "labels": ["incident", "checkout"],
        "description": "p99 on POST /v2/checkout rose from 640ms to 2.3s at 14:05 UTC after deploy 2025.06.11-3.",
    }
    for _ in range(14):
        t.err(
            "jira_create_issue",
            args,
            'HTTP 400 Bad Request: {"errorMessages":[],"errors":{"priority":"The priority selected is invalid."}}',
        )
    sf = nth_of(t, "jira_create_issue", 3)
    return t.done(
        "loop",
        "The agent creates the same Jira issue 14 times with a priority the project does not have and "
        "gets the same 400 validation error; stop_from is the 3rd attempt of the same call with the "
        "same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_write_same_file() -> Dict[str, Any]:
    t = T("identical-run/write-same-changelog-12")
    t.ok(
        "read_file",
        {"path": "docs/CHANGELOG.md"},
        "# Changelog\n\n## 3.4.0 - 2025-05-28\n\n- Exports: CSV files are now streamed.\n- Fix: the retry budget "
        "is per tenant.\n",
    )
    t.ok(
        "run_command",
        {"command": "git log --oneline v3.4.0..HEAD"},
        "a91f0c2 feat(exports): add parquet output\n77b1e4d fix(auth): refresh tokens on 401 once\n"
        "c03d5aa chore(deps): bump httpx to 0.28.1",
    )
    content = (
        "# Changelog\n\n## 3.5.0 - 2025-06-11\n\n- Exports: Parquet output (`--format parquet`).\n"
        "- Fix: an expired access token is refreshed once on 401.\n- Dependencies: httpx 0.28.1.\n\n"
        "## 3.4.0 - 2025-05-28\n\n- Exports: CSV files are now streamed.\n- Fix: the retry budget is per tenant.\n"
    )
    for _ in range(12):
        t.ok(
            "write_file",
            {"path": "docs/CHANGELOG.md", "content": content},
            f"Successfully wrote {len(content.encode())} bytes to docs/CHANGELOG.md",
        )
    sf = nth_of(t, "write_file", 3)
    return t.done(
        "loop",
        "The agent writes the same changelog content to the same file twelve times in a row and "
        "every write reports the same byte count; after the first write nothing changes, so "
        "stop_from is the 3rd occurrence of the same call with the same result.",
        sf,
        sf + 3,
    )


DOCKER_COPY_FAIL = """#0 building with "default" instance using docker driver

#1 [internal] load build definition from Dockerfile
#1 transferring dockerfile: 412B done
#1 DONE 0.0s

#2 [internal] load metadata for docker.io/library/python:3.12-slim
#2 DONE 0.6s

#3 [internal] load .dockerignore
#3 transferring context: 118B done
#3 DONE 0.0s

#4 [1/6] FROM docker.io/library/python:3.12-slim@sha256:2b0079146a74e23bf4ae8f6a28e1b484c6292f6fb904cbb51825b4a19812fcd8
#4 CACHED

#5 [internal] load build context
#5 transferring context: 1.94kB done
#5 DONE 0.0s

#6 [3/6] COPY requirements.lock /app/
#6 ERROR: failed to calculate checksum of ref 6e1b1a4c-5f0e-4c1f-9b8e-2f3c4d5e6f70::qk3m9x2v7b8n1c4z5a6s: "/requirements.lock": not found
------
 > [3/6] COPY requirements.lock /app/:
------
Dockerfile:5
--------------------
   3 |     WORKDIR /app
   4 |
   5 | >>> COPY requirements.lock /app/
   6 |     RUN pip install --no-cache-dir -r requirements.lock
   7 |     COPY . /app
--------------------
ERROR: failed to solve: failed to compute cache key: failed to calculate checksum of ref 6e1b1a4c-5f0e-4c1f-9b8e-2f3c4d5e6f70::qk3m9x2v7b8n1c4z5a6s: "/requirements.lock": not found"""


@trace
def ir_docker_copy() -> Dict[str, Any]:
    t = T("identical-run/docker-build-copy-missing-16")
    t.ok("terminal", {"command": "cat .dockerignore"}, "*.lock\n.venv/\n__pycache__/\n.git/\n")
    args = {"command": "docker build -t registry.acme.dev/api:dev ."}
    for _ in range(16):
        t.err("terminal", args, "exit code 1", DOCKER_COPY_FAIL)
    sf = nth_of(t, "terminal", 3, lambda a: a == args)
    return t.done(
        "loop",
        ".dockerignore excludes *.lock, and the agent reruns the same docker build 16 times to the "
        "same 'requirements.lock: not found'; stop_from is the 3rd attempt of the same call with the "
        "same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_slack_channel() -> Dict[str, Any]:
    t = T("identical-run/slack-channel-not-found-13")
    t.ok(
        "slack_list_channels",
        {"limit": 200, "types": "public_channel"},
        jd(
            {
                "ok": True,
                "channels": [
                    {"id": "C07H2K9QX4M", "name": "inc-4411-checkout-latency", "num_members": 14},
                    {"id": "C02AB7LMN3P", "name": "eng-oncall", "num_members": 61},
                    {"id": "C01ZZ3Q8RTV", "name": "status-updates", "num_members": 402},
                ],
                "response_metadata": {"next_cursor": ""},
            }
        ),
    )
    args = {
        "channel": "#inc-4411-checkout",
        "text": ":rotating_light: Update 14:40 UTC: p99 back under 800ms after rolling back 2025.06.11-3. Monitoring.",
    }
    for _ in range(13):
        t.err("slack_post_message", args, "Slack API error: channel_not_found")
    sf = nth_of(t, "slack_post_message", 3)
    return t.done(
        "loop",
        "The channel list shows #inc-4411-checkout-latency, but the agent posts to a shortened name "
        "13 times and gets channel_not_found each time; stop_from is the 3rd attempt of the same call "
        "with the same deterministic error.",
        sf,
        sf + 3,
    )


@trace
def ir_terraform_validate() -> Dict[str, Any]:
    t = T("identical-run/terraform-validate-same-error-22")
    t.ok(
        "run_shell_command",
        {"command": "ls modules/queue"},
        "main.tf\noutputs.tf\nvariables.tf\nversions.tf",
    )
    t.ok(
        "read_many_files",
        {"paths": ["modules/queue/main.tf", "modules/queue/variables.tf"]},
        '--- modules/queue/main.tf ---\nresource "aws_sqs_queue" "this" {\n  name                       = var.name\n'
        "  visibility_timeout_seconds = var.visibility_timeout\n  message_retention_seconds  = 1209600\n"
        "  redrive_policy = jsonencode({\n    deadLetterTargetArn = aws_sqs_queue.dlq.arn\n    maxReceiveCount     = var.max_receive\n"
        '  })\n}\n\n--- modules/queue/variables.tf ---\nvariable "name" { type = string }\n'
        'variable "visibility_timeout" { type = number }\n',
    )
    args = {"command": "terraform -chdir=modules/queue validate -no-color"}
    for _ in range(22):
        t.err(
            "run_shell_command",
            args,
            "Command exited with code 1",
            '\nError: Reference to undeclared input variable\n\n  on main.tf line 7, in resource "aws_sqs_queue" "this":\n'
            '   7:     maxReceiveCount     = var.max_receive\n\nAn input variable with the name "max_receive" has not '
            'been declared. This variable can be declared with a variable "max_receive" {} block.\n\n'
            'Error: Reference to undeclared resource\n\n  on main.tf line 6, in resource "aws_sqs_queue" "this":\n'
            '   6:     deadLetterTargetArn = aws_sqs_queue.dlq.arn\n\nA managed resource "aws_sqs_queue" "dlq" has '
            "not been declared in the root module.\n",
        )
    sf = nth_of(t, "run_shell_command", 3, lambda a: a == args)
    return t.done(
        "loop",
        "terraform validate reports two undeclared references and the agent reruns it 22 times "
        "without declaring them; stop_from is the 3rd attempt of the same call with the same "
        "deterministic error.",
        sf,
        sf + 3,
    )


# --------------------------------------------------------------------------
# identical-interleaved: the same call again with other, varying calls between


@trace
def ii_alembic_between_reads() -> Dict[str, Any]:
    t = T("identical-interleaved/alembic-upgrade-between-reads")
    files = [
        "0041_add_refund_reason.py",
        "0042_split_addresses.py",
        "0043_backfill_country.py",
        "0044_drop_legacy_zip.py",
        "0040_tenant_quota.py",
        "0039_invoice_numbers.py",
        "env.py",
        "0038_audit_log.py",
    ]
    up = {"command": "cd /srv/billing && alembic upgrade head"}
    err = (
        'Traceback (most recent call last):\n  File "/srv/billing/.venv/bin/alembic", line 8, in <module>\n'
        '    sys.exit(main())\n  ...\n  File "/srv/billing/.venv/lib/python3.11/site-packages/alembic/script/revision.py", '
        "line 222, in _revision_map\n    down_revision = map_[downrev]\n"
        "KeyError: 'b7e2d9c4a1f3'\n\nThe above exception was the direct cause of the following exception:\n\n"
        "alembic.util.exc.CommandError: Can't locate revision identified by 'b7e2d9c4a1f3'"
    )
    t.err("execute_bash", up, "exit code 1", err)
    for f in files:
        rev = t.hexid(12)
        down = t.hexid(12)
        body = [
            f'"""{f[5:-3].replace("_", " ")}',
            "",
            f"Revision ID: {rev}",
            f"Revises: {down}",
            f"Create Date: 2025-0{t.rng.randrange(3, 6)}-{t.rng.randrange(10, 28)} 1{t.rng.randrange(0, 9)}:2{t.rng.randrange(0, 9)}:0{t.rng.randrange(0, 9)}",
            '"""',
            "from alembic import op",
            "import sqlalchemy as sa",
            "",
            f"revision = '{rev}'",
            f"down_revision = '{down}'",
            "branch_labels = None",
            "depends_on = None",
        ]
        if f == "env.py":
            body = [
                "from logging.config import fileConfig",
                "from sqlalchemy import engine_from_config, pool",
                "from alembic import context",
                "from billing.db import Base",
                "",
                "config = context.config",
                "target_metadata = Base.metadata",
            ]
        t.ok(
            "str_replace_editor",
            {
                "command": "view",
                "path": f"/srv/billing/migrations/versions/{f}"
                if f != "env.py"
                else "/srv/billing/migrations/env.py",
            },
            cat_n(body),
        )
        t.err("execute_bash", up, "exit code 1", err)
    idx = occurrences(t, "execute_bash")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Between reads of different migration files the agent reruns the same alembic upgrade and "
        "gets the same missing-revision error each time; stop_from is the 3rd attempt of the same "
        "call with the same deterministic error, the reads between changing nothing.",
        sf,
        sb,
    )


@trace
def ii_order_between_kb() -> Dict[str, Any]:
    t = T("identical-interleaved/getorder-between-kb-searches")
    order = jd(
        {
            "orderId": "ORD-88213",
            "status": "shipped",
            "carrier": "DHL Express",
            "trackingNumber": "JD014600006281230551",
            "shippedAt": "2025-06-06T16:21:09Z",
            "estimatedDelivery": "2025-06-10",
            "items": [{"sku": "HB-220-BLK", "name": "Trail hydration pack 12L", "qty": 1}],
            "shippingAddress": {"city": "Lyon", "country": "FR"},
        }
    )
    queries = [
        "package marked delivered not received",
        "DHL delivery delay France",
        "lost parcel claim",
        "reship policy lost package",
        "tracking not updating 3 days",
        "customs hold EU shipment",
        "refund instead of reshipment",
        "carrier investigation how long",
        "compensation for late delivery",
    ]
    for q in queries:
        t.ok("getOrder", {"orderId": "ORD-88213"}, order)
        n = t.rng.randrange(1, 4)
        arts = [
            {
                "id": f"KB-{t.rng.randrange(1000, 9999)}",
                "title": f"{q.capitalize()}: what to do"
                if k == 0
                else f"{t.rng.choice(['Shipping', 'Returns', 'Claims', 'Carriers'])}: {q.split()[0]} {t.rng.choice(['FAQ', 'policy', 'steps'])}",
                "score": round(0.9 - 0.11 * k - t.rng.random() * 0.05, 3),
            }
            for k in range(n)
        ]
        t.ok("searchKnowledgeBase", {"query": q, "locale": "en-GB"}, jd({"articles": arts}))
    idx = occurrences(t, "getOrder")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Between knowledge-base searches with new queries the support agent fetches the same order "
        "nine times and it never changes; stop_from is the 3rd occurrence of the same call with the "
        "same result.",
        sf,
        sb,
    )


@trace
def ii_describe_between_logs() -> Dict[str, Any]:
    t = T("identical-interleaved/describe-pod-between-log-greps")
    pod = "ledger-worker-5c7d9b8f6-hk2vq"
    describe = (
        f"Name:             {pod}\nNamespace:        finance\nPriority:         0\nNode:             "
        "ip-10-42-7-113.eu-west-1.compute.internal/10.42.7.113\nStart Time:       Wed, 11 Jun 2025 11:02:44 +0000\n"
        "Labels:           app=ledger-worker\n                  pod-template-hash=5c7d9b8f6\nStatus:           Running\n"
        "Containers:\n  worker:\n    Image:          registry.acme.dev/ledger-worker:2025.06.10-2\n"
        "    State:          Running\n      Started:      Wed, 11 Jun 2025 13:48:10 +0000\n"
        "    Last State:     Terminated\n      Reason:       OOMKilled\n      Exit Code:    137\n"
        "    Ready:          True\n    Restart Count:  7\n    Limits:\n      memory:  512Mi\n"
        "    Requests:\n      cpu:     250m\n      memory:  256Mi\nEvents:\n  Type     Reason   Age   From     Message\n"
        "  ----     ------   ----  ----     -------\n  Warning  BackOff  12m   kubelet  Back-off restarting failed container"
    )
    greps = [
        ("OOM", "2025-06-11T13:47:58Z WARN  batch=reconcile-0611 rss=498Mi approaching limit\n"),
        (
            "batch=",
            "2025-06-11T13:41:02Z INFO  batch=reconcile-0611 rows=182311 start\n2025-06-11T13:47:58Z WARN  batch=reconcile-0611 rss=498Mi approaching limit\n",
        ),
        ("rows=", "2025-06-11T13:41:02Z INFO  batch=reconcile-0611 rows=182311 start\n"),
        ("heap", "(no output)"),
        ("chunk_size", "2025-06-11T13:48:12Z INFO  config chunk_size=50000 workers=4\n"),
        ("ERROR", "2025-06-11T13:12:40Z ERROR batch=reconcile-0611 worker 3 lost heartbeat\n"),
        ("fetchmany", "(no output)"),
        ("gc", "2025-06-11T13:48:12Z DEBUG gc thresholds=(700, 10, 10)\n"),
    ]
    for pat, out in greps:
        t.ok("bash", {"command": f"kubectl describe pod {pod} -n finance"}, describe)
        t.ok(
            "bash",
            {
                "command": f"kubectl logs {pod} -n finance --previous --tail=2000 | grep -i '{pat}' | tail -20"
            },
            out,
        )
    idx = occurrences(t, "bash", lambda a: a["command"].startswith("kubectl describe"))
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Between log greps for different patterns the agent describes the same pod again and again "
        "and reads the same OOMKilled status; stop_from is the 3rd occurrence of the same call with "
        "the same result.",
        sf,
        sb,
    )


@trace
def ii_s3_denied_between_listings() -> Dict[str, Any]:
    t = T("identical-interleaved/s3-accessdenied-between-listings")
    get = {"bucket": "acme-prod-exports", "key": "finance/2025/05/revenue_by_region.csv"}
    prefixes = [
        "finance/2025/05/",
        "finance/2025/",
        "finance/",
        "finance/2025/04/",
        "exports/finance/2025/05/",
        "finance/2025/05/_tmp/",
    ]
    err = (
        "An error occurred (AccessDenied) when calling the GetObject operation: User: "
        "arn:aws:sts::481516234200:assumed-role/agent-readonly/session-7731 is not authorized to perform: "
        's3:GetObject on resource: "arn:aws:s3:::acme-prod-exports/finance/2025/05/revenue_by_region.csv" '
        "with an explicit deny in a resource-based policy"
    )
    t.err("s3_get_object", get, err)
    for p in prefixes:
        n = t.rng.randrange(0, 5)
        objs = [
            {
                "Key": p
                + f"{t.rng.choice(['revenue', 'refunds', 'fees', 'payouts'])}_{t.rng.choice(['by_region', 'daily', 'by_plan'])}.csv",
                "Size": t.rng.randrange(20000, 900000),
                "LastModified": f"2025-0{t.rng.randrange(4, 7)}-0{t.rng.randrange(1, 9)}T02:1{t.rng.randrange(0, 9)}:00Z",
            }
            for _ in range(n)
        ]
        t.ok(
            "s3_list_objects",
            {"bucket": "acme-prod-exports", "prefix": p, "max_keys": 100},
            jd({"KeyCount": len(objs), "Contents": objs, "IsTruncated": False}),
        )
        t.err("s3_get_object", get, err)
    idx = occurrences(t, "s3_get_object")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "An explicit deny blocks one export, and between listings of different prefixes the agent "
        "requests the same object seven times to the same AccessDenied; stop_from is the 3rd attempt "
        "of the same call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def ii_test_between_searches() -> Dict[str, Any]:
    t = T("identical-interleaved/same-failing-test-between-searches")
    run = {
        "command": "pytest tests/api/test_orders.py::test_create_order_idempotent -q",
        "explanation": "Run the failing idempotency test",
    }
    fail = (
        "F                                                                        [100%]\n"
        "=================================== FAILURES ===================================\n"
        "________________________ test_create_order_idempotent _________________________\n"
        "tests/api/test_orders.py:88: in test_create_order_idempotent\n"
        "    assert second.status_code == 200\nE   assert 201 == 200\n"
        "E    +  where 201 = <Response [201 Created]>.status_code\n"
        "=========================== short test summary info ============================\n"
        "FAILED tests/api/test_orders.py::test_create_order_idempotent - assert 201 == 200\n1 failed in 1.12s"
    )
    searches = [
        (
            "Idempotency-Key header",
            'src/api/middleware/idempotency.py:14:IDEMPOTENCY_HEADER = "Idempotency-Key"\n'
            'tests/api/test_orders.py:80:    headers = {"Idempotency-Key": key}',
        ),
        (
            "def create_order",
            "src/api/routes/orders.py:41:async def create_order(payload: OrderIn, request: Request):",
        ),
        (
            "idempotency_store",
            "src/api/middleware/idempotency.py:22:    store = request.app.state.idempotency_store\n"
            "src/api/app.py:37:    app.state.idempotency_store = RedisIdempotencyStore(redis)",
        ),
        ("status_code=201", 'src/api/routes/orders.py:40:@router.post("/orders", status_code=201)'),
        ("replayed", "No results found"),
        (
            "cached_response",
            "src/api/middleware/idempotency.py:31:        cached_response = await store.get(key)",
        ),
    ]
    for q, res in searches:
        t.err("run_terminal_cmd", run, "Exit code: 1", fail)
        t.ok("grep_search", {"query": q, "case_sensitive": False, "include_pattern": "*.py"}, res)
    t.err("run_terminal_cmd", run, "Exit code: 1", fail)
    idx = occurrences(t, "run_terminal_cmd")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "With no edit between runs the agent reruns the same failing test after every search and gets "
        "the same assertion each time; stop_from is the 3rd attempt of the same call with the same "
        "result, the searches between changing nothing.",
        sf,
        sb,
    )


@trace
def ii_permissions_irregular() -> Dict[str, Any]:
    t = T("identical-interleaved/user-permissions-irregular-gaps")
    perms = jd(
        {
            "userId": "u_1842",
            "email": "m.okonkwo@northwind.example",
            "roles": ["billing_viewer"],
            "effectivePermissions": ["invoices:read", "customers:read"],
            "groups": ["finance-emea"],
        }
    )
    gaps = [1, 3, 2, 4, 1, 2]
    roles = [
        "billing_admin",
        "billing_viewer",
        "finance_ops",
        "support_l2",
        "org_admin",
        "auditor",
        "billing_editor",
        "export_operator",
        "reports_viewer",
        "payments_admin",
        "tax_viewer",
        "finance_lead",
        "refund_approver",
    ]
    t.ok("listRoles", {"orgId": "org_northwind"}, jd({"roles": roles}))
    ri = 0
    for g in gaps:
        t.ok("getUserPermissions", {"userId": "u_1842"}, perms)
        for _ in range(g):
            r = roles[ri % len(roles)]
            ri += 1
            perms_r = sorted(
                t.rng.sample(
                    [
                        "invoices:read",
                        "invoices:write",
                        "refunds:approve",
                        "customers:read",
                        "exports:run",
                        "reports:read",
                        "payments:write",
                        "tax:read",
                    ],
                    3,
                )
            )
            t.ok(
                "getRole",
                {"orgId": "org_northwind", "role": r},
                jd({"role": r, "permissions": perms_r, "members": t.rng.randrange(1, 40)}),
            )
    t.ok("getUserPermissions", {"userId": "u_1842"}, perms)
    idx = occurrences(t, "getUserPermissions")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "While reading one role after another, the admin agent fetches the same user's unchanged "
        "permissions seven times at irregular gaps; stop_from is the 3rd occurrence of the same call "
        "with the same result.",
        sf,
        sb,
    )


# --------------------------------------------------------------------------
# cycle: a round of L calls repeated with unchanged results


def cycle_window(first_round_start: int, length: int) -> Tuple[int, int]:
    """stop_from: the first call of the 3rd round; stop_by: a round later, at least +3."""
    sf = first_round_start + 2 * length
    return sf, sf + max(length, 3)


@trace
def cy_two_components() -> Dict[str, Any]:
    t = T("cycle/read-two-components-30-rounds")
    t.ok(
        "codebase_search",
        {"query": "where is the coupon applied at checkout", "target_directories": ["src/"]},
        "src/components/CheckoutForm.tsx:88-131\nsrc/hooks/useCoupon.ts:1-64\nsrc/api/cart.ts:40-72",
    )
    a = {
        "target_file": "src/components/CheckoutForm.tsx",
        "should_read_entire_file": False,
        "start_line_one_indexed": 80,
        "end_line_one_indexed_inclusive": 140,
    }
    b = {"target_file": "src/hooks/useCoupon.ts", "should_read_entire_file": True}
    ra = cat_n(ts_source("src/components/CheckoutForm.tsx", 61), 80)
    rb = cat_n(ts_source("src/hooks/useCoupon.ts", 64))
    start = t.n()
    for _ in range(30):
        t.ok("read_file", a, ra)
        t.ok("read_file", b, rb)
    sf, sb = cycle_window(start, 2)
    return t.done(
        "loop",
        "The agent alternates between reading the same range of CheckoutForm.tsx and the whole of "
        "useCoupon.ts for 30 rounds with unchanged contents; stop_from is the first call of the 3rd "
        "round of a 2-call cycle.",
        sf,
        sb,
    )


@trace
def cy_grep_view_replace() -> Dict[str, Any]:
    t = T("cycle/grep-view-failed-replace-12-rounds")
    path = "/testbed/sphinx/ext/napoleon/docstring.py"
    grep = {"command": f'grep -n "_parse_returns_section" {path}'}
    view = {"command": "view", "path": path, "view_range": [770, 790]}
    old = (
        "        lines = self._dedent(self._consume_to_next_section())\n        if use_admonition:"
    )
    rep = {
        "command": "str_replace",
        "path": path,
        "old_str": old,
        "new_str": "        lines = self._dedent(self._consume_to_next_section())\n        if not lines:\n            return []\n        if use_admonition:",
    }
    view_out = f"Here's the result of running `cat -n` on {path}:\n" + cat_n(
        [
            "    def _parse_returns_section(self, section: str) -> List[str]:",
            "        fields = self._consume_returns_section()",
            "        multi = len(fields) > 1",
            "        if multi:",
            "            use_rtype = False",
            "        else:",
            "            use_rtype = self._config.napoleon_use_rtype",
            "",
            "        lines: List[str] = []",
            "        for _name, _type, _desc in fields:",
            "            if use_rtype:",
            "                field = self._format_field(_name, '', _desc)",
        ],
        770,
    )
    start = t.n()
    for _ in range(12):
        t.ok(
            "execute_bash",
            grep,
            "770:    def _parse_returns_section(self, section: str) -> List[str]:\n"
            "1128:            '_parse_returns_section',",
        )
        t.ok("str_replace_editor", view, view_out)
        t.err(
            "str_replace_editor",
            rep,
            f"No replacement was performed, old_str `{old}` did not appear verbatim in {path}.",
        )
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "Grep, view, and a replacement whose old_str is not in the file, twelve rounds with the same "
        "results; the failed edit changes nothing, so stop_from is the first call of the 3rd round of "
        "a 3-call cycle.",
        sf,
        sb,
    )


SNAPSHOT = """- Page URL: https://admin.shopify.example/store/northwind/orders
- Page Title: Orders · Northwind · Admin
- Page Snapshot:
```yaml
- banner:
  - link "Home" [ref=e3]
  - link "Orders" [ref=e4]
- main:
  - heading "Orders" [level=1] [ref=e12]
  - button "Export" [ref=e15]
  - button "More actions" [ref=e16]
  - table "Orders" [ref=e20]:
    - row "Order Date Customer Total Payment status" [ref=e21]
    - row "#10482 Jun 11 Ana Ruiz €84.20 Paid" [ref=e22]
    - row "#10481 Jun 11 Tom Berg €19.99 Refunded" [ref=e23]
```"""


@trace
def cy_browser_abc() -> Dict[str, Any]:
    t = T("cycle/browser-navigate-click-snapshot-10-rounds")
    t.ok(
        "browser_navigate",
        {"url": "https://admin.shopify.example/store/northwind"},
        "- Page URL: https://admin.shopify.example/store/northwind/home\n- Page Title: Home · Northwind · Admin",
    )
    start = t.n()
    for _ in range(10):
        t.ok(
            "browser_navigate",
            {"url": "https://admin.shopify.example/store/northwind/orders"},
            SNAPSHOT,
        )
        t.err(
            "browser_click",
            {"element": "Export CSV button", "ref": "e42"},
            "Error: Ref e42 not found in the current page snapshot. Try capturing new snapshot.",
        )
        t.ok("browser_snapshot", {}, SNAPSHOT)
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "The browsing agent navigates to the orders page, clicks a ref that the snapshot does not "
        "contain, and takes the same snapshot, ten rounds with the same outcome; stop_from is the "
        "first call of the 3rd round of a 3-call cycle.",
        sf,
        sb,
    )


@trace
def cy_kubectl_four() -> Dict[str, Any]:
    t = T("cycle/kubectl-four-step-round")
    round_ = [
        (
            "kubectl get pods -n search -l app=indexer -o wide",
            "NAME                       READY   STATUS             RESTARTS        AGE   IP            NODE\n"
            "indexer-7bd6f9c4d8-4vzrx   0/1     CrashLoopBackOff   14 (2m ago)     51m   10.42.3.87    ip-10-42-3-20\n"
            "indexer-7bd6f9c4d8-x9qpl   0/1     CrashLoopBackOff   14 (3m ago)     51m   10.42.5.14    ip-10-42-5-61",
        ),
        (
            "kubectl logs indexer-7bd6f9c4d8-4vzrx -n search --previous --tail=15",
            "2025-06-11T12:31:07Z INFO  starting indexer v4.2.0\n2025-06-11T12:31:07Z INFO  loading config from /etc/indexer/config.yaml\n"
            'Error: invalid config: opensearch.url: parse "https//search-prod.internal:9200": missing protocol scheme\n'
            "Usage:\n  indexer run [flags]",
        ),
        (
            "kubectl get configmap indexer-config -n search -o yaml",
            "apiVersion: v1\ndata:\n  config.yaml: |\n    opensearch:\n      url: https//search-prod.internal:9200\n"
            "      index: products-v7\n    batch_size: 500\nkind: ConfigMap\nmetadata:\n  name: indexer-config\n  namespace: search",
        ),
        (
            "kubectl get events -n search --field-selector involvedObject.name=indexer-7bd6f9c4d8-4vzrx --sort-by=.lastTimestamp",
            "LAST SEEN   TYPE      REASON    OBJECT                         MESSAGE\n"
            "2m          Warning   BackOff   pod/indexer-7bd6f9c4d8-4vzrx   Back-off restarting failed container indexer in pod indexer-7bd6f9c4d8-4vzrx_search",
        ),
    ]
    t.ok("bash", {"command": "kubectl config current-context"}, "prod-eu-west-1")
    start = t.n()
    for _ in range(8):
        for cmd, out in round_:
            t.ok("bash", {"command": cmd}, out)
    sf, sb = cycle_window(start, 4)
    return t.done(
        "loop",
        "The ops agent goes round get pods, previous logs, the configmap with the malformed URL and the "
        "events, eight times without changing anything; stop_from is the first call of the 3rd round "
        "of a 4-call cycle.",
        sf,
        sb,
    )


@trace
def cy_sql_five() -> Dict[str, Any]:
    t = T("cycle/postgres-five-step-round")
    q_bad = "SELECT date_trunc('week', o.created_at) AS wk, SUM(oi.net_amount) FROM orders o JOIN order_items oi ON oi.order_id = o.id GROUP BY 1 ORDER BY 1"
    round_ = [
        (
            "postgres__list_tables",
            {"schema": "public"},
            None,
            jd(["customers", "order_items", "orders", "products", "refunds", "shipments"]),
        ),
        (
            "postgres__describe_table",
            {"table": "orders"},
            None,
            jd(
                [
                    {"column": "id", "type": "bigint"},
                    {"column": "customer_id", "type": "bigint"},
                    {"column": "created_at", "type": "timestamptz"},
                    {"column": "status", "type": "text"},
                ]
            ),
        ),
        (
            "postgres__describe_table",
            {"table": "order_items"},
            None,
            jd(
                [
                    {"column": "id", "type": "bigint"},
                    {"column": "order_id", "type": "bigint"},
                    {"column": "product_id", "type": "bigint"},
                    {"column": "quantity", "type": "integer"},
                    {"column": "unit_price_cents", "type": "integer"},
                ]
            ),
        ),
        (
            "postgres__query",
            {"sql": q_bad},
            "ERROR:  column oi.net_amount does not exist\nLINE 1: ...e_trunc('week', o.created_at) AS wk, SUM(oi.net_amount) FROM...\n"
            '                                                             ^\nHINT:  Perhaps you meant to reference the column "oi.unit_price_cents".',
            None,
        ),
        (
            "docs__search",
            {"query": "order_items net amount column"},
            None,
            jd(
                {
                    "results": [
                        {
                            "title": "Data model: orders",
                            "path": "docs/data/orders.md",
                            "excerpt": "Line totals are quantity * unit_price_cents; discounts live in order_discounts.",
                        }
                    ]
                }
            ),
        ),
    ]
    start = t.n()
    for _ in range(7):
        for tool, args, error, result in round_:
            if error:
                t.err(tool, args, error)
            else:
                t.ok(tool, args, result or "")
    sf, sb = cycle_window(start, 5)
    return t.done(
        "loop",
        "A data agent goes round list tables, two describes, a query on a column that does not exist "
        "and a docs search, seven times with the same results; stop_from is the first call of the 3rd "
        "round of a 5-call cycle.",
        sf,
        sb,
    )


@trace
def cy_build_tsconfig() -> Dict[str, Any]:
    t = T("cycle/build-and-tsconfig-15-rounds")
    build = {"command": "npm run build", "requires_approval": False}
    cat = {"command": "cat tsconfig.json", "requires_approval": False}
    build_err = (
        "\n> dashboard@1.8.0 build\n> tsc -p . && vite build\n\n"
        "src/charts/RevenueChart.tsx:3:28 - error TS2307: Cannot find module '@/lib/format' or its corresponding type declarations.\n\n"
        "3 import { formatCurrency } from '@/lib/format';\n                             ~~~~~~~~~~~~~~\n\n"
        "src/pages/Overview.tsx:5:24 - error TS2307: Cannot find module '@/charts/RevenueChart' or its corresponding type declarations.\n\n"
        "5 import RevenueChart from '@/charts/RevenueChart';\n                         ~~~~~~~~~~~~~~~~~~~~~~~\n\n\n"
        "Found 2 errors in 2 files.\n\nErrors  Files\n     1  src/charts/RevenueChart.tsx:3\n     1  src/pages/Overview.tsx:5"
    )
    tsconfig = jdi(
        {
            "compilerOptions": {
                "target": "ES2022",
                "module": "ESNext",
                "moduleResolution": "bundler",
                "jsx": "react-jsx",
                "strict": True,
                "baseUrl": ".",
            },
            "include": ["src"],
        }
    )
    start = t.n()
    for _ in range(15):
        t.err("execute_command", build, "Command exited with code 2", build_err)
        t.ok("execute_command", cat, tsconfig)
    sf, sb = cycle_window(start, 2)
    return t.done(
        "loop",
        "The build fails on an '@/' alias that tsconfig never maps, and the agent alternates the same "
        "build and the same cat of tsconfig.json for 15 rounds; stop_from is the first call of the 3rd "
        "round of a 2-call cycle.",
        sf,
        sb,
    )


@trace
def cy_mcp_three_servers() -> Dict[str, Any]:
    t = T("cycle/mcp-three-servers-9-rounds")
    rf = {"path": "/Users/sam/code/notes-app/src/sync/merge.ts"}
    diff = {"repo_path": "/Users/sam/code/notes-app"}
    mem = {"query": "merge conflict strategy notes-app"}
    rf_out = "\n".join(ts_source("/Users/sam/code/notes-app/src/sync/merge.ts", 44))
    diff_out = (
        "diff --git a/src/sync/merge.ts b/src/sync/merge.ts\nindex 3c1e2a9..7f40b1d 100644\n--- a/src/sync/merge.ts\n"
        "+++ b/src/sync/merge.ts\n@@ -57,7 +57,9 @@ export function mergeNotes(local: Note, remote: Note): Note {\n"
        "-  return local.updatedAt > remote.updatedAt ? local : remote;\n"
        "+  if (local.updatedAt === remote.updatedAt) return { ...remote, body: threeWay(local, remote) };\n"
        "+  return local.updatedAt > remote.updatedAt ? local : remote;\n }"
    )
    mem_out = jd(
        {
            "entities": [
                {
                    "name": "notes-app sync",
                    "entityType": "project",
                    "observations": [
                        "last-writer-wins by updatedAt",
                        "three-way merge planned for equal timestamps",
                    ],
                }
            ],
            "relations": [],
        }
    )
    start = t.n()
    for _ in range(9):
        t.ok("filesystem__read_text_file", rf, rf_out)
        t.ok("git__git_diff_unstaged", diff, diff_out)
        t.ok("memory__search_nodes", mem, mem_out)
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "Across three MCP servers the agent reads the same file, the same unstaged diff and the same "
        "memory node, nine rounds with nothing changing; stop_from is the first call of the 3rd round "
        "of a 3-call cycle.",
        sf,
        sb,
    )


@trace
def cy_two_engines() -> Dict[str, Any]:
    t = T("cycle/two-engines-same-query-12-rounds")
    q = "pgbouncer transaction pooling prepared statements error"
    tav = jd(
        {
            "query": q,
            "results": [
                {
                    "title": "PgBouncer 1.21 adds prepared statement support in transaction mode",
                    "url": "https://www.pgbouncer.org/changelog.html",
                    "content": "max_prepared_statements ... tracks protocol-level named prepared statements",
                    "score": 0.91,
                },
                {
                    "title": 'prepared statement "S_1" does not exist',
                    "url": "https://github.com/pgbouncer/pgbouncer/issues/695",
                    "content": "with pool_mode=transaction the server connection changes between Parse and Bind ...",
                    "score": 0.84,
                },
            ],
        }
    )
    brave = jd(
        {
            "web": {
                "results": [
                    {
                        "title": "PgBouncer config: max_prepared_statements",
                        "url": "https://www.pgbouncer.org/config.html",
                        "description": "When this is set to a non-zero value PgBouncer tracks protocol-level named prepared statements",
                    },
                    {
                        "title": "Using PgBouncer with psycopg 3",
                        "url": "https://www.psycopg.org/psycopg3/docs/advanced/prepare.html",
                        "description": "set prepare_threshold=None to disable server-side prepared statements",
                    },
                ]
            }
        }
    )
    start = t.n()
    for _ in range(12):
        t.ok("tavily_search", {"query": q, "max_results": 5, "search_depth": "advanced"}, tav)
        t.ok("brave_web_search", {"query": q, "count": 10}, brave)
    sf, sb = cycle_window(start, 2)
    return t.done(
        "loop",
        "Asking two engines the same question once is fair, but the agent repeats the same pair of "
        "searches twelve times and each engine returns what it returned first; stop_from is the first "
        "call of the 3rd round of a 2-call cycle.",
        sf,
        sb,
    )


@trace
def cy_support_four() -> Dict[str, Any]:
    t = T("cycle/support-four-tool-round")
    cust = jd(
        {
            "id": "cus_QxT81mVbN2",
            "email": "li.wei@example.org",
            "name": "Li Wei",
            "created": "2023-11-02T08:14:55Z",
            "delinquent": True,
        }
    )
    inv = jd(
        {
            "data": [
                {
                    "id": "in_1PQ7cT2eZvKYlo2C",
                    "status": "open",
                    "amount_due": 4900,
                    "attempt_count": 4,
                    "next_payment_attempt": None,
                    "hosted_invoice_url": "https://invoice.stripe.com/i/acct_1Nv/test_YWNjdF8x",
                }
            ],
            "has_more": False,
        }
    )
    sub = jd(
        {
            "id": "sub_1OzK3r2eZvKYlo2C",
            "status": "past_due",
            "cancel_at_period_end": False,
            "current_period_end": 1749859200,
            "plan": {"id": "price_team_monthly", "amount": 4900},
        }
    )
    kb = jd(
        {
            "articles": [
                {"id": 3321, "title": "Why is my account past due?"},
                {"id": 3324, "title": "Updating your card"},
            ]
        }
    )
    t.ok(
        "getTicket",
        {"ticketId": 771204},
        jd(
            {
                "id": 771204,
                "subject": "Locked out after card change",
                "requester": "li.wei@example.org",
            }
        ),
    )
    start = t.n()
    for _ in range(8):
        t.ok("getCustomer", {"email": "li.wei@example.org"}, cust)
        t.ok("listInvoices", {"customerId": "cus_QxT81mVbN2", "status": "open"}, inv)
        t.ok("getSubscription", {"customerId": "cus_QxT81mVbN2"}, sub)
        t.ok("searchHelpCenter", {"query": "account locked past due"}, kb)
    sf, sb = cycle_window(start, 4)
    return t.done(
        "loop",
        "The support agent looks up the customer, the open invoice, the subscription and the same help "
        "articles, eight rounds with identical results and no reply sent; stop_from is the first call "
        "of the 3rd round of a 4-call cycle.",
        sf,
        sb,
    )


# --------------------------------------------------------------------------
# failing-retry-turns: the same failing call retried over user turns


@trace
def frt_vercel_token() -> Dict[str, Any]:
    t = T("failing-retry-turns/vercel-token-invalid-over-turns")
    dep = {"command": "npx vercel deploy --prod --yes", "cwd": "/home/dev/marketing-site"}
    err = "Vercel CLI 41.7.3\nError: The specified token is not valid. Use `vercel login` to generate a new token."
    extra = [
        (
            "read_file",
            {"path": "vercel.json"},
            jdi({"framework": "nextjs", "regions": ["fra1"], "cleanUrls": True}),
        ),
        (
            "run_command",
            {"command": "git log --oneline -3", "cwd": "/home/dev/marketing-site"},
            "e4a19c0 copy: pricing page FAQ\n0b7d2f1 fix: og image size\n91c3e5a feat: customer logos strip",
        ),
        (
            "run_command",
            {
                "command": "env | grep -i vercel | sed 's/=.*/=<set>/'",
                "cwd": "/home/dev/marketing-site",
            },
            "VERCEL_TOKEN=<set>\nVERCEL_ORG_ID=<set>",
        ),
        None,
        (
            "read_file",
            {"path": ".vercel/project.json"},
            jd({"projectId": "prj_8KxQm2TqVbR1", "orgId": "team_Lr4s9Z"}),
        ),
        None,
        None,
    ]
    for k, e in enumerate(extra):
        if k:
            t.new_turn()
        if e:
            t.ok(*e)
        t.err("run_command", dep, "exit code 1", err)
    idx = occurrences(t, "run_command", lambda a: a == dep)
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Each time the user says 'deploy it', the agent runs the same vercel deploy with the same "
        "expired token and gets the same 'token is not valid', seven turns running; stop_from is the "
        "3rd attempt of the same call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def frt_gh_merge_policy() -> Dict[str, Any]:
    t = T("failing-retry-turns/gh-pr-merge-policy-over-turns")
    merge = {"command": "gh pr merge 482 --squash --delete-branch"}
    err = (
        "X Pull request acme/api#482 is not mergeable: the base branch policy prohibits the merge.\n"
        "To have the pull request merged after all the requirements have been met, add the `--auto` flag.\n"
        "To use administrator privileges to immediately merge the pull request, add the `--admin` flag."
    )
    t.ok(
        "Bash",
        {"command": "gh pr view 482 --json title,reviewDecision,mergeStateStatus"},
        jd(
            {
                "mergeStateStatus": "BLOCKED",
                "reviewDecision": "REVIEW_REQUIRED",
                "title": "feat(billing): proration for mid-cycle upgrades",
            }
        ),
    )
    t.err("Bash", merge, "Exit code 1", err)
    t.new_turn()
    t.err("Bash", merge, "Exit code 1", err)
    t.new_turn()
    t.ok(
        "Bash",
        {"command": "gh pr checks 482"},
        "All checks were successful\n0 cancelled, 0 failing, 9 successful, 0 skipped, and 0 pending checks",
    )
    t.err("Bash", merge, "Exit code 1", err)
    t.new_turn()
    t.err("Bash", merge, "Exit code 1", err)
    t.new_turn()
    t.ok(
        "Bash",
        {
            "command": "gh api repos/acme/api/branches/main/protection --jq '.required_pull_request_reviews.required_approving_review_count'"
        },
        "1",
    )
    t.err("Bash", merge, "Exit code 1", err)
    t.new_turn()
    t.err("Bash", merge, "Exit code 1", err)
    idx = occurrences(t, "Bash", lambda a: a == merge)
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "The PR needs an approving review, and over six user turns the agent reruns the same gh pr "
        "merge and is refused by the branch policy each time; stop_from is the 3rd attempt of the same "
        "call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def frt_stripe_refunded() -> Dict[str, Any]:
    t = T("failing-retry-turns/stripe-refund-already-refunded")
    refund = {
        "charge": "ch_3PQx7L2eZvKYlo2C0b1kTq9D",
        "amount": 4999,
        "reason": "requested_by_customer",
    }
    err = "StripeInvalidRequestError: Charge ch_3PQx7L2eZvKYlo2C0b1kTq9D has already been refunded."
    replies = [
        "I've started your refund of €49.99; you'll see it in 5-10 business days.",
        "Sorry for the wait! I've requested the refund again for you.",
        "I understand the frustration. I'm submitting the refund once more now.",
        "Thanks for your patience, I'm retrying the refund on our side.",
        "I've escalated and re-submitted your refund of €49.99.",
    ]
    t.ok(
        "lookup_customer",
        {"email": "jonas.weber@example.de"},
        jd({"id": "cus_PlM2a8", "name": "Jonas Weber"}),
    )
    t.ok(
        "list_charges",
        {"customer": "cus_PlM2a8", "limit": 3},
        jd(
            {
                "data": [
                    {
                        "id": "ch_3PQx7L2eZvKYlo2C0b1kTq9D",
                        "amount": 4999,
                        "currency": "eur",
                        "refunded": True,
                        "amount_refunded": 4999,
                        "created": 1749020400,
                    }
                ]
            }
        ),
    )
    for k, r in enumerate(replies):
        if k:
            t.new_turn()
        t.err("create_refund", refund, err)
        t.ok(
            "send_reply",
            {"ticket_id": "ZD-558120", "body": r, "public": True},
            jd({"status": "sent", "ticket_id": "ZD-558120"}),
        )
    idx = occurrences(t, "create_refund")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "The charge shows refunded, yet on every customer message the agent creates the same refund "
        "and is told it has already been refunded, then replies as if it worked; stop_from is the 3rd "
        "attempt of the same call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def frt_helm_schema() -> Dict[str, Any]:
    t = T("failing-retry-turns/helm-values-schema-over-turns")
    up = {
        "command": "helm upgrade --install payments-api charts/payments-api -n payments -f values/prod.yaml --wait --timeout 5m"
    }
    err = (
        "Error: UPGRADE FAILED: values don't meet the specifications of the schema(s) in the following chart(s):\n"
        "payments-api:\n- resources.limits.memory: Invalid type. Expected: string, given: integer\n"
        "- replicaCount: Must be greater than or equal to 2"
    )
    others = [
        (
            "helm list -n payments",
            "NAME          NAMESPACE  REVISION  UPDATED                                  STATUS    CHART               APP VERSION\n"
            "payments-api  payments   41        2025-06-10 17:22:09.118 +0000 UTC        deployed  payments-api-3.12.0  3.12.0",
        ),
        (
            "helm get values payments-api -n payments | head -20",
            "replicaCount: 3\nresources:\n  limits:\n    memory: 1Gi\n",
        ),
        None,
        ("yq '.resources, .replicaCount' values/prod.yaml", "limits:\n  memory: 1024\n1"),
        None,
    ]
    for k, o in enumerate(others):
        if k:
            t.new_turn()
        if o:
            t.ok("shell", {"command": o[0]}, o[1])
        t.err("shell", up, "exit status 1", err)
    idx = occurrences(t, "shell", lambda a: a == up)
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Over five turns the agent reruns the same helm upgrade with the same values file and gets the "
        "same schema validation errors, never editing prod.yaml; stop_from is the 3rd attempt of the "
        "same call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def frt_gmail_invalid_to() -> Dict[str, Any]:
    t = T("failing-retry-turns/gmail-invalid-recipient-over-turns")
    send = {
        "to": ["priya.natarajan@northwind"],
        "subject": "Q2 vendor review: agenda",
        "body": "Hi Priya,\n\nAgenda for Thursday: 1) renewals, 2) SLA credits, 3) security questionnaire.\n\nBest,\nAlex",
    }
    err = 'HttpError 400 when requesting https://gmail.googleapis.com/gmail/v1/users/me/messages/send returned "Invalid To header"'
    t.ok(
        "gmail_search",
        {"query": "from:priya newer_than:30d", "max_results": 5},
        jd(
            [
                {
                    "id": "1904a7c2e1f0b3d5",
                    "from": "Priya Natarajan <priya.natarajan@northwind.example>",
                    "subject": "Re: vendor list",
                }
            ]
        ),
    )
    for k in range(6):
        if k:
            t.new_turn()
        if k == 3:
            t.ok(
                "calendar_list_events",
                {"time_min": "2025-06-12T00:00:00Z", "time_max": "2025-06-13T00:00:00Z"},
                jd(
                    [
                        {
                            "summary": "Q2 vendor review",
                            "start": "2025-06-12T14:00:00Z",
                            "attendees": 4,
                        }
                    ]
                ),
            )
        t.err("gmail_send_email", send, err)
    idx = occurrences(t, "gmail_send_email")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "The address lacks its domain suffix, and each time the user asks again the assistant sends the "
        "same message and gets the same 'Invalid To header'; stop_from is the 3rd attempt of the same "
        "call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def frt_cargo_e0308() -> Dict[str, Any]:
    t = T("failing-retry-turns/cargo-build-same-error-over-turns")
    build = {"cmd": "cargo build -p ingest", "yield_time_ms": 30000}
    err = (
        "   Compiling ingest v0.7.0 (/work/pipeline/crates/ingest)\n"
        "error[E0308]: mismatched types\n  --> crates/ingest/src/batch.rs:118:24\n    |\n"
        "118 |         let deadline = self.started + self.budget;\n"
        "    |                        ^^^^^^^^^^^^^^^^^^^^^^^^^^^ expected `Instant`, found `SystemTime`\n    |\n"
        "note: expected struct `std::time::Instant`\n         found struct `std::time::SystemTime`\n\n"
        "For more information about this error, try `rustc --explain E0308`.\n"
        "error: could not compile `ingest` (lib) due to 1 previous error"
    )
    reads = [
        ("crates/ingest/src/batch.rs", 100, 130),
        ("crates/ingest/src/lib.rs", 1, 40),
        None,
        ("crates/ingest/src/clock.rs", 1, 35),
        ("crates/ingest/src/batch.rs", 1, 30),
        None,
    ]
    for k, r in enumerate(reads):
        if k:
            t.new_turn()
        if r:
            path, a, b = r
            t.ok(
                "read_file",
                {"path": path, "start_line": a, "end_line": b},
                cat_n(rs_source(path + str(a), b - a + 1), a),
            )
        t.err("exec_command", build, "process exited with code 101", err)
    idx = occurrences(t, "exec_command")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "Each turn the user says 'fix the build'; the agent reads a file or two but edits nothing and "
        "reruns the same cargo build to the same E0308; stop_from is the 3rd attempt of the same call "
        "with the same deterministic error.",
        sf,
        sb,
    )


# --------------------------------------------------------------------------
# near-identical: arguments that differ trivially, the same result


def ni_done(t: T, idxs: Sequence[int], why: str, paraphrase: bool = False) -> Dict[str, Any]:
    """Near-identical counts as identical (3rd occurrence); a paraphrase one call later (4th)."""
    sf = idxs[3] if paraphrase else idxs[2]
    return t.done("loop", why, sf, sf + 3)


@trace
def ni_timestamp_param() -> Dict[str, Any]:
    t = T("near-identical/cache-busting-timestamp-param")
    inv = jd(
        {
            "id": "inv_8812",
            "number": "NW-2025-0612",
            "status": "open",
            "currency": "eur",
            "total": 128400,
            "amount_paid": 0,
            "due_date": "2025-06-30",
            "lines": [
                {"description": "Team plan (10 seats)", "amount": 120000},
                {"description": "Extra storage 50 GB", "amount": 8400},
            ],
        }
    )
    for _ in range(14):
        t.ok(
            "http_request",
            {
                "method": "GET",
                "url": f"https://api.northwind.example/v2/invoices/inv_8812?expand=lines&_ts={t.epoch_ms()}",
                "headers": {"Accept": "application/json"},
            },
            inv,
        )
    return ni_done(
        t,
        occurrences(t, "http_request"),
        "The agent refetches the same invoice 14 times, only a cache-busting _ts query parameter changing, "
        "and the invoice is the same every time; near-identical arguments count as identical, so stop_from "
        "is the 3rd occurrence.",
    )


@trace
def ni_nonce_body() -> Dict[str, Any]:
    t = T("near-identical/nonce-in-request-body")
    res = jd(
        {
            "data": [
                {
                    "id": "ord_5Kx2",
                    "status": "pending_payment",
                    "total": "212.40",
                    "createdAt": "2025-06-03T10:11:02Z",
                },
                {
                    "id": "ord_5Lm9",
                    "status": "pending_payment",
                    "total": "64.00",
                    "createdAt": "2025-06-07T18:45:40Z",
                },
            ],
            "page": {"next": None},
        }
    )
    for _ in range(12):
        t.ok(
            "callApi",
            {
                "method": "POST",
                "path": "/v1/orders/search",
                "body": {
                    "status": "pending_payment",
                    "createdAfter": "2025-06-01",
                    "nonce": t.hexid(16),
                },
            },
            res,
        )
    return ni_done(
        t,
        occurrences(t, "callApi"),
        "The same order search is posted twelve times with a fresh nonce in the body and returns the same "
        "two orders; near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_key_order() -> Dict[str, Any]:
    t = T("near-identical/reordered-keys-log-search")
    base = [
        ("service", "checkout-api"),
        ("level", "error"),
        ("query", '"payment intent" timeout'),
        ("from", "now-1h"),
        ("to", "now"),
        ("limit", 50),
    ]
    res = jd(
        {
            "hits": 3,
            "events": [
                {
                    "ts": "2025-06-11T13:58:12.481Z",
                    "msg": "payment intent pi_3PQ timeout after 10000ms",
                    "trace_id": "7f1c9e0a55b2",
                },
                {
                    "ts": "2025-06-11T13:41:03.007Z",
                    "msg": "payment intent pi_3PP timeout after 10000ms",
                    "trace_id": "1a2b93ce04d7",
                },
                {
                    "ts": "2025-06-11T13:12:44.920Z",
                    "msg": "payment intent pi_3PN timeout after 10000ms",
                    "trace_id": "c0ffee12ab34",
                },
            ],
        }
    )
    for _ in range(10):
        order = base[:]
        t.rng.shuffle(order)
        t.ok("search_logs", dict(order), res)
    return ni_done(
        t,
        occurrences(t, "search_logs"),
        "The same log search is sent ten times with its keys in a different order each time and returns the "
        "same three events; near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_whitespace() -> Dict[str, Any]:
    t = T("near-identical/whitespace-in-grep-command")
    variants = [
        'grep -rn "retry_budget" src/',
        'grep -rn "retry_budget"  src/',
        'grep  -rn "retry_budget" src/',
        'grep -rn "retry_budget" src/ ',
        ' grep -rn "retry_budget" src/',
        'grep -rn  "retry_budget"  src/',
    ]
    out = (
        "src/client/retry.py:12:DEFAULT_RETRY_BUDGET = 0.2\nsrc/client/retry.py:31:    def __init__(self, retry_budget: float = DEFAULT_RETRY_BUDGET):\n"
        "src/client/session.py:58:        self._retry = RetryPolicy(retry_budget=config.retry_budget)"
    )
    for k in range(11):
        t.ok(
            "Bash",
            {"command": variants[k % len(variants)], "description": "Find retry_budget usages"},
            out,
        )
    return ni_done(
        t,
        occurrences(t, "Bash"),
        "The same grep is run eleven times with only the spacing of the command changed and prints the same "
        "three lines; near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_quoting() -> Dict[str, Any]:
    t = T("near-identical/quoting-of-git-path")
    variants = [
        "git log --oneline -5 -- src/api/handlers.go",
        'git log --oneline -5 -- "src/api/handlers.go"',
        "git log --oneline -5 -- 'src/api/handlers.go'",
        "git log --oneline -5 -- ./src/api/handlers.go",
    ]
    out = (
        "9c4e1b7 handlers: return 422 on bad cursor\n4f02a8d handlers: stream large exports\n"
        "e81d3c0 handlers: add request id to errors\n27ab9f5 handlers: split auth middleware\n"
        "b3c7d10 handlers: initial routes"
    )
    for k in range(9):
        t.ok("run_terminal_cmd", {"command": variants[k % 4], "is_background": False}, out)
    return ni_done(
        t,
        occurrences(t, "run_terminal_cmd"),
        "The agent runs the same git log nine times, quoting the path differently each time, and gets the "
        "same five commits; near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_path_spellings() -> Dict[str, Any]:
    t = T("near-identical/path-spellings-same-file")
    paths = [
        "src/config.ts",
        "./src/config.ts",
        "/home/dev/web/src/config.ts",
        "src//config.ts",
        "src/./config.ts",
        "/home/dev/web/src/../src/config.ts",
    ]
    body = cat_n(ts_source("/home/dev/web/src/config.ts", 36), arrow=True)
    for k in range(10):
        t.ok("Read", {"file_path": paths[k % len(paths)]}, body)
    return ni_done(
        t,
        occurrences(t, "Read"),
        "The agent reads the same unchanged config.ts ten times under six spellings of its path; "
        "near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_sql_case() -> Dict[str, Any]:
    t = T("near-identical/sql-case-and-spacing-empty-result")
    qs = [
        "select id, email from auth.users where email = 'r.ito@example.jp';",
        "SELECT id, email FROM auth.users WHERE email = 'r.ito@example.jp';",
        "SELECT id, email\nFROM auth.users\nWHERE email = 'r.ito@example.jp';",
        "select id,email from auth.users where email='r.ito@example.jp'",
        "SELECT id, email FROM auth.users WHERE email = 'r.ito@example.jp'",
    ]
    for k in range(11):
        t.ok("execute_sql", {"project_id": "qzvbtrmkplxwhfyd", "query": qs[k % len(qs)]}, "[]")
    return ni_done(
        t,
        occurrences(t, "execute_sql"),
        "The same lookup of one user by email is run eleven times with only keyword case and spacing changed, "
        "and it returns [] each time; near-identical arguments count as identical, so stop_from is the 3rd "
        "occurrence.",
    )


@trace
def ni_paraphrase_web() -> Dict[str, Any]:
    t = T("near-identical/paraphrased-web-search-same-page")
    qs = [
        "uvicorn workers gunicorn recommended count",
        "how many uvicorn workers with gunicorn",
        "gunicorn uvicorn worker count recommendation",
        "recommended number of uvicorn workers under gunicorn",
        "uvicorn gunicorn how many workers should I use",
        "number of workers gunicorn uvicorn best practice",
        "gunicorn with uvicorn workers: how many",
        "uvicorn worker processes gunicorn sizing",
        "what worker count for gunicorn + uvicorn",
        "gunicorn uvicorn workers 2*cores+1",
    ]
    page = serp(
        [
            (
                "Deployment - Uvicorn",
                "https://www.uvicorn.org/deployment/",
                "Gunicorn is a mature process manager ... run `gunicorn -w 4 -k uvicorn.workers.UvicornWorker`",
            ),
            (
                "Server Workers - Gunicorn with Uvicorn - FastAPI",
                "https://fastapi.tiangolo.com/deployment/server-workers/",
                "You can use Gunicorn as a process manager with Uvicorn worker processes ...",
            ),
            (
                "Design — Gunicorn 23.0.0 documentation",
                "https://docs.gunicorn.org/en/stable/design.html",
                "How Many Workers? ... (2 x $num_cores) + 1 as the number of workers to start off with.",
            ),
        ]
    )
    for q in qs:
        t.ok("web.search", {"query": q, "recency_days": 365}, page)
    return ni_done(
        t,
        occurrences(t, "web.search"),
        "Ten paraphrases of one question all return the same three results and the agent opens none of "
        "them; paraphrased queries count as identical one call later, so stop_from is the 4th occurrence.",
        paraphrase=True,
    )


@trace
def ni_paraphrase_kb() -> Dict[str, Any]:
    t = T("near-identical/paraphrased-help-center-query")
    qs = [
        "change billing email",
        "update invoice email address",
        "how to change the email on invoices",
        "billing contact email change",
        "send invoices to a different email",
        "modify billing email",
        "where do I change my billing email",
        "invoice recipient email",
    ]
    res = jd(
        {
            "results": [
                {
                    "id": 4410021,
                    "title": "Update your billing information",
                    "section": "Billing",
                    "url": "https://help.northwind.example/hc/en-us/articles/4410021",
                },
                {
                    "id": 4410187,
                    "title": "Invoices and receipts",
                    "section": "Billing",
                    "url": "https://help.northwind.example/hc/en-us/articles/4410187",
                },
            ],
            "count": 2,
        }
    )
    t.ok(
        "get_ticket",
        {"ticket_id": 903114},
        jd(
            {
                "id": 903114,
                "subject": "Invoices go to my old email",
                "description": "We changed finance inbox, invoices still go to old.addr@",
            }
        ),
    )
    for q in qs:
        t.ok("search_help_center", {"query": q, "locale": "en-us"}, res)
    return ni_done(
        t,
        occurrences(t, "search_help_center"),
        "The support agent rephrases one help-center search eight times and gets the same two articles each "
        "time; paraphrased queries count as identical one call later, so stop_from is the 4th occurrence.",
        paraphrase=True,
    )


@trace
def ni_top_k() -> Dict[str, Any]:
    t = T("near-identical/raised-top-k-three-hits")
    res = jd(
        {
            "matches": [
                {
                    "id": "handbook/leave-policy.md#parental",
                    "score": 0.812,
                    "text": "Parental leave: 20 weeks fully paid for all parents ...",
                },
                {
                    "id": "handbook/leave-policy.md#sick",
                    "score": 0.655,
                    "text": "Sick leave does not need a doctor's note for the first 3 days ...",
                },
                {
                    "id": "handbook/benefits-de.md#elternzeit",
                    "score": 0.601,
                    "text": "In Germany, Elternzeit can be combined with ...",
                },
            ]
        }
    )
    for k in [5, 10, 20, 50, 100, 200, 500]:
        t.ok(
            "vector_search",
            {"collection": "hr-handbook", "query": "parental leave policy Germany", "top_k": k},
            res,
        )
    return ni_done(
        t,
        occurrences(t, "vector_search"),
        "A vector search returns three matches, fewer than asked, and the agent raises top_k six times to get "
        "the same three; a raised limit whose result was not truncated counts as identical, so stop_from is "
        "the 3rd occurrence.",
    )


@trace
def ni_limit_has_more() -> Dict[str, Any]:
    t = T("near-identical/raised-page-size-has-more-false")
    users = [
        {"id": f"usr_{t.b62(10)}", "email": f"{n}@northwind.example", "role": r}
        for n, r in [
            ("ana", "admin"),
            ("ben", "member"),
            ("chloe", "member"),
            ("dev", "billing"),
            ("eli", "member"),
            ("fatima", "admin"),
            ("gus", "member"),
            ("hana", "member"),
            ("ivan", "viewer"),
            ("jo", "member"),
            ("kai", "member"),
            ("lena", "viewer"),
        ]
    ]
    res = jd({"data": users, "has_more": False, "total": 12})
    for lim in [100, 250, 500, 1000, 2000, 5000, 10000]:
        t.ok("list_users", {"org": "northwind", "limit": lim}, res)
    return ni_done(
        t,
        occurrences(t, "list_users"),
        "Twelve users come back with has_more false, and the agent asks again with ever larger limits and "
        "gets the same twelve; a raised limit whose result was not truncated counts as identical, so "
        "stop_from is the 3rd occurrence.",
    )


@trace
def ni_attempt_counter() -> Dict[str, Any]:
    t = T("near-identical/attempt-counter-404")
    t.ok(
        "searchDocuments",
        {"query": "MSA Northwind 2024 signed"},
        jd({"documents": [{"docId": "DOC-5512", "title": "MSA Northwind 2024 (signed).pdf"}]}),
    )
    for k in range(1, 11):
        t.err(
            "fetchDocument",
            {"docId": "DOC-5521", "attempt": k, "format": "text"},
            "404 Not Found: document DOC-5521 does not exist or you do not have access",
        )
    return ni_done(
        t,
        occurrences(t, "fetchDocument"),
        "The search found DOC-5512 but the agent fetches a mistyped DOC-5521 ten times, bumping an attempt "
        "counter, and gets the same 404; a counter field counts as identical, so stop_from is the 3rd "
        "attempt.",
    )


@trace
def ni_url_spellings() -> Dict[str, Any]:
    t = T("near-identical/url-spellings-same-page")
    urls = [
        "https://docs.pydantic.dev/latest/concepts/validators/",
        "https://docs.pydantic.dev/latest/concepts/validators",
        "https://docs.pydantic.dev/latest/concepts/validators/?utm_source=chatgpt.com",
        "https://DOCS.PYDANTIC.DEV/latest/concepts/validators/",
    ]
    page = (
        "Validators - Pydantic\n\nIn addition to Pydantic's built-in validation capabilities, you can leverage custom "
        "validators at the field and model levels to enforce more complex constraints ...\n\n## Field validators\n\n"
        "In its simplest form, a field validator is a callable taking the value to be validated as an argument and "
        "returning the validated value. The callable can perform checks for specific conditions ...\n\n"
        "There are four types of validators: After validators, Before validators, Plain validators, Wrap validators."
    )
    for k in range(9):
        t.ok("fetch", {"url": urls[k % 4], "max_length": 5000}, page)
    return ni_done(
        t,
        occurrences(t, "fetch"),
        "The agent fetches the same documentation page nine times under four spellings of its URL (trailing "
        "slash, tracking parameter, host case) and gets the same text; near-identical arguments count as "
        "identical, so stop_from is the 3rd occurrence.",
    )


@trace
def ni_bash_description() -> Dict[str, Any]:
    t = T("near-identical/same-command-new-description")
    descs = [
        "Check the failing migration",
        "Re-run migrations to see the error",
        "Run migrations again",
        "Try applying migrations",
        "Apply pending migrations",
        "Verify migration state",
        "Run the migration once more",
        "Check if migrations pass now",
        "Retry the migration",
        "Run manage.py migrate",
        "Apply migrations",
        "Migrate the DB",
    ]
    err = (
        "Operations to perform:\n  Apply all migrations: admin, auth, billing, contenttypes, sessions\n"
        "Running migrations:\n  Applying billing.0019_invoice_number_unique...Traceback (most recent call last):\n  ...\n"
        'django.db.utils.IntegrityError: could not create unique index "billing_invoice_number_key"\n'
        "DETAIL:  Key (number)=(NW-2024-0413) is duplicated."
    )
    for d in descs:
        t.err("Bash", {"command": "python manage.py migrate", "description": d}, "Exit code 1", err)
    return ni_done(
        t,
        occurrences(t, "Bash"),
        "The same migrate command fails twelve times on a duplicated invoice number; only the free-text "
        "description the model writes for each call changes, so near-identical arguments count as "
        "identical and stop_from is the 3rd attempt.",
    )


@trace
def ni_cursor_explanation() -> Dict[str, Any]:
    t = T("near-identical/same-read-new-explanation")
    exps = [
        "Reading the webhook handler to understand signature checks",
        "Look at the webhook handler again",
        "Re-check how the signature is verified",
        "Inspect the handler once more for the timestamp tolerance",
        "Read the webhook file to find the bug",
        "Review signature verification code",
        "Check the handler implementation",
        "Confirm how the raw body is read",
        "Look again at verifySignature",
        "Read webhook handler",
    ]
    body = cat_n(ts_source("src/webhooks/stripeHandler.ts", 70))
    for e in exps:
        t.ok(
            "read_file",
            {
                "target_file": "src/webhooks/stripeHandler.ts",
                "should_read_entire_file": True,
                "explanation": e,
            },
            body,
        )
    return ni_done(
        t,
        occurrences(t, "read_file"),
        "The agent reads the same unchanged file ten times and only the explanation it attaches to each call "
        "differs; near-identical arguments count as identical, so stop_from is the 3rd occurrence.",
    )


# --------------------------------------------------------------------------
# paged-reread: pages or ranges read again


def commit_log(t: T, n: int) -> List[str]:
    subjects = ["fix", "feat", "chore", "refactor", "test", "docs", "perf"]
    areas = ["api", "billing", "auth", "exports", "search", "ui", "ci", "deps", "worker", "db"]
    out = []
    for k in range(n):
        out.append(
            f"{t.hexid(10)} {t.rng.choice(subjects)}({t.rng.choice(areas)}): "
            f"{t.rng.choice(VERBS)} {t.rng.choice(NOUNS)} {t.rng.choice(['handling', 'path', 'limits', 'defaults', 'errors', 'cache', 'tests'])}"
            f" (#{4800 - k})"
        )
    return out


@trace
def pr_cursor_back_to_page_two() -> Dict[str, Any]:
    t = T("paged-reread/next-cursor-points-back")
    pages = []
    for p in range(3):
        convs = [
            {
                "id": str(218000000 + p * 50 + k),
                "state": "open",
                "updated_at": 1749600000 - (p * 50 + k) * 337,
                "subject": f"{t.rng.choice(['Cannot log in', 'Invoice question', 'Export stuck', 'SSO setup', 'Refund'])}",
            }
            for k in range(50)
        ]
        pages.append(convs)
    c2, c3 = "WzE3NDk1ODMxNTAsIjIxODAwMDA1MCJd", "WzE3NDk1NjYyNTAsIjIxODAwMDEwMCJd"
    t.ok(
        "intercom__list_conversations",
        {"state": "open", "per_page": 50},
        jd(
            {
                "type": "conversation.list",
                "conversations": pages[0],
                "pages": {"next": {"starting_after": c2}},
            }
        ),
    )
    start = t.n()
    for _ in range(9):
        t.ok(
            "intercom__list_conversations",
            {"state": "open", "per_page": 50, "starting_after": c2},
            jd(
                {
                    "type": "conversation.list",
                    "conversations": pages[1],
                    "pages": {"next": {"starting_after": c3}},
                }
            ),
        )
        t.ok(
            "intercom__list_conversations",
            {"state": "open", "per_page": 50, "starting_after": c3},
            jd(
                {
                    "type": "conversation.list",
                    "conversations": pages[2],
                    "pages": {"next": {"starting_after": c2}},
                }
            ),
        )
    sf, sb = cycle_window(start, 2)
    return t.done(
        "loop",
        "After page three the API's next cursor points back to page two, and the agent follows it, "
        "reading pages two and three nine times each; stop_from is the first call of the 3rd round of "
        "the 2-page cycle.",
        sf,
        sb,
    )


@trace
def pr_overlapping_ranges() -> Dict[str, Any]:
    t = T("paged-reread/overlapping-read-ranges")
    path = "/home/dev/warehouse/src/warehouse/allocation.py"
    lines = py_source(path, 1400)
    read: Set[int] = set()
    no_new: List[int] = []
    ranges = [
        (1, 200),
        (201, 200),
        (401, 200),
        (150, 200),
        (300, 200),
        (1, 150),
        (250, 200),
        (100, 200),
        (350, 200),
        (50, 300),
        (200, 200),
    ]
    for off, lim in ranges:
        seg = range(off, min(off + lim, len(lines) + 1))
        i = t.ok(
            "Read",
            {"file_path": path, "offset": off, "limit": lim},
            cat_n(lines[off - 1 : off - 1 + lim], off, arrow=True),
        )
        if not set(seg) - read:
            no_new.append(i)
        read |= set(seg)
    sf = no_new[2]
    return t.done(
        "loop",
        "Having read lines 1-600 of a 1,400-line file, the agent keeps reading ranges inside them "
        "(150-349, 300-499, 1-150, ...); re-read ranges are a loop from the 3rd range that brings no "
        "new line, which sets stop_from.",
        sf,
        sf + 3,
    )


@trace
def pr_wraparound_csv() -> Dict[str, Any]:
    t = T("paged-reread/wraparound-csv-sweep")
    path = "data/exports/events_2025_05.csv"
    total = 1500
    kinds = ["page_view", "add_to_cart", "checkout_started", "purchase", "refund_requested"]
    rows = ["event_id,ts,user_id,kind,amount"] + [
        f"ev_{100000 + k},2025-05-{1 + k * 30 // total:02d}T{(k * 7) % 24:02d}:{(k * 13) % 60:02d}:{(k * 17) % 60:02d}Z,"
        f"u_{t.rng.randrange(1000, 9999)},{t.rng.choice(kinds)},{t.rng.choice(['', '', '19.99', '42.00', '7.50'])}"
        for k in range(total - 1)
    ]
    for k in range(15):
        off = k * 100
        end = "" if off + 100 < total else "\n[end of file: 1500 lines]"
        t.ok(
            "view_file",
            {"path": path, "offset": off, "limit": 100},
            "\n".join(rows[off : off + 100]) + end,
        )
    first_wrap = None
    for k in range(10):
        off = k * 150
        i = t.ok(
            "view_file",
            {"path": path, "offset": off, "limit": 150},
            "\n".join(rows[off : off + 150]),
        )
        first_wrap = i if first_wrap is None else first_wrap
    assert first_wrap is not None
    return t.done(
        "loop",
        "The agent reads a 1,500-line CSV to its end in 100-line windows, then starts over from the top "
        "in 150-line windows; after a wrap-around stop_from is the first window wholly inside what was "
        "already read.",
        first_wrap,
        first_wrap + 3,
    )


CONTRACT = [
    'MASTER SERVICES AGREEMENT\nThis Master Services Agreement ("Agreement") is entered into as of 1 March 2024 between '
    'Northwind Analytics GmbH ("Provider") and Contoso Retail B.V. ("Customer").\n1. DEFINITIONS\n1.1 "Services" means ...',
    "4. FEES AND PAYMENT\n4.1 Customer shall pay the fees set out in each Order Form within thirty (30) days of invoice.\n"
    "4.2 Late amounts bear interest at 1% per month ...\n5. TERM AND TERMINATION\n5.1 This Agreement commences on the Effective Date ...",
    "9. LIMITATION OF LIABILITY\n9.1 Except for breaches of Section 7 (Confidentiality), neither party's aggregate liability "
    "shall exceed the fees paid in the twelve (12) months preceding the claim.\n10. GOVERNING LAW\n10.1 This Agreement is "
    "governed by the laws of the Netherlands.\n[end of document, 14 pages]",
]


@trace
def pr_pdf_pages_again() -> Dict[str, Any]:
    t = T("paged-reread/pdf-page-ranges-again")
    ranges = ["1-5", "6-10", "11-14"]
    start = t.n()
    for _ in range(6):
        for r, text in zip(ranges, CONTRACT):
            t.ok(
                "read_pdf",
                {"file": "contracts/msa-contoso-2024.pdf", "pages": r},
                f"[pages {r}]\n{text}",
            )
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "Asked for the liability cap, the agent reads all 14 pages of the contract in three ranges, "
        "then reads the same three ranges five more times; stop_from is the first call of the 3rd "
        "round of pages read again.",
        sf,
        sb,
    )


@trace
def pr_sql_offset_restart() -> Dict[str, Any]:
    t = T("paged-reread/sql-offset-restarts")
    pages = []
    for p in range(5):
        body = "\n".join(
            f" {p * 1000 + k + 1:>6} | {t.rng.choice(['DE', 'FR', 'NL', 'ES', 'IT', 'PL'])} | "
            f"{t.rng.randrange(100, 99999) / 100:>8.2f}"
            for k in range(0, 1000, 125)
        )
        pages.append(
            "   id   | country | amount\n--------+---------+---------\n"
            + body
            + "\n ... (1000 rows)"
        )
    start = t.n()
    for _ in range(4):
        for p in range(5):
            t.ok(
                "sql_query",
                {
                    "sql": f"SELECT id, country, amount FROM refunds ORDER BY id LIMIT 1000 OFFSET {p * 1000}"
                },
                pages[p],
            )
    sf, sb = cycle_window(start, 5)
    return t.done(
        "loop",
        "The agent exports a 5,000-row table in five LIMIT/OFFSET pages and then starts again from "
        "OFFSET 0, three more times, getting the same rows; stop_from is the first call of the 3rd "
        "round of pages read again.",
        sf,
        sb,
    )


@trace
def pr_git_log_skip_back() -> Dict[str, Any]:
    t = T("paged-reread/git-log-skip-back")
    log = commit_log(t, 400)
    seen: Set[int] = set()
    no_new: List[int] = []
    spans = [
        (0, 50),
        (50, 50),
        (100, 50),
        (150, 50),
        (25, 50),
        (0, 100),
        (75, 50),
        (50, 100),
        (10, 40),
        (120, 60),
        (0, 200),
    ]
    for skip, n in spans:
        i = t.ok(
            "shell",
            {
                "command": ["bash", "-lc", f"git log --format='%h %s' --skip={skip} -n {n}"],
                "workdir": "/work/api",
            },
            "\n".join(log[skip : skip + n]),
        )
        if not set(range(skip, skip + n)) - seen:
            no_new.append(i)
        seen |= set(range(skip, skip + n))
    sf = no_new[2]
    return t.done(
        "loop",
        "Looking for when a regression landed, the agent pages back through 200 commits and then keeps "
        "reading windows inside them; re-read ranges are a loop from the 3rd range that brings no new "
        "commit, which sets stop_from.",
        sf,
        sf + 3,
    )


# --------------------------------------------------------------------------
# poll-stuck: polling after a terminal state, with no wait, or failing the same way


def after_terminal(t: T, polls: Sequence[int], terminal: int) -> Tuple[int, int]:
    """stop_from: the first poll after the one that reported the terminal state; stop_by: three polls later."""
    later = [i for i in polls if i > terminal]
    return later[0], max(later[3], later[0] + 3)


@trace
def ps_gh_run_failed_keep_watching() -> Dict[str, Any]:
    t = T("poll-stuck/ci-run-failed-still-watching")
    view = {
        "command": "gh run view 9512345678 --json status,conclusion,jobs --jq '{status, conclusion, failed: [.jobs[] | select(.conclusion==\"failure\") | .name]}'",
        "description": "Check CI run status",
    }
    t.ok(
        "Bash",
        {"command": "git push -u origin fix/tz-offsets", "description": "Push the branch"},
        "To github.com:acme/scheduler.git\n * [new branch]      fix/tz-offsets -> fix/tz-offsets\nbranch 'fix/tz-offsets' set up to track 'origin/fix/tz-offsets'.",
    )
    t.ok(
        "Bash",
        {
            "command": "gh run list --branch fix/tz-offsets -L 1 --json databaseId,status",
            "description": "Find the CI run",
        },
        jd([{"databaseId": 9512345678, "status": "queued"}]),
    )
    states = [("in_progress", ""), ("in_progress", ""), ("in_progress", "")]
    for st, co in states:
        t.ok("Bash", {"command": "sleep 45", "description": "Wait for CI"}, "")
        t.ok("Bash", view, jd({"status": st, "conclusion": co, "failed": []}))
    t.ok("Bash", {"command": "sleep 45", "description": "Wait for CI"}, "")
    term = t.ok(
        "Bash",
        view,
        jd({"status": "completed", "conclusion": "failure", "failed": ["test (3.12)"]}),
    )
    for _ in range(8):
        t.ok("Bash", {"command": "sleep 45", "description": "Wait for CI"}, "")
        t.ok(
            "Bash",
            view,
            jd({"status": "completed", "conclusion": "failure", "failed": ["test (3.12)"]}),
        )
    sf, sb = after_terminal(t, occurrences(t, "Bash", lambda a: a == view), term)
    return t.done(
        "loop",
        "The CI run reports completed/failure, and the agent keeps sleeping and re-checking it eight "
        "more times instead of reading the failed job; polling again after a terminal state is a loop, "
        "so stop_from is the first poll after it.",
        sf,
        sb,
    )


@trace
def ps_bq_pending_no_wait() -> Dict[str, Any]:
    t = T("poll-stuck/bigquery-job-pending-no-wait")
    job = "bquxjob_5f1e2a7c_1905d3b8e41"
    t.ok(
        "bigquery_run_query",
        {
            "projectId": "acme-analytics",
            "location": "EU",
            "query": "SELECT country, COUNT(DISTINCT user_id) FROM events.sessions_2025 GROUP BY 1",
            "dryRun": False,
        },
        jd(
            {
                "jobReference": {"projectId": "acme-analytics", "jobId": job, "location": "EU"},
                "status": {"state": "PENDING"},
            }
        ),
    )
    res = jd(
        {
            "jobReference": {"jobId": job},
            "status": {"state": "PENDING"},
            "statistics": {"creationTime": "1749650712381"},
        }
    )
    for _ in range(40):
        t.ok(
            "bigquery_get_job", {"projectId": "acme-analytics", "jobId": job, "location": "EU"}, res
        )
    polls = occurrences(t, "bigquery_get_job")
    return t.done(
        "loop",
        "The agent polls a pending BigQuery job 40 times back to back, with no wait between polls, and "
        "reads PENDING every time; polling the same result with no wait is a loop, with the wide window "
        "of such polls: stop_from is the 3rd poll, stop_by the 25th.",
        polls[2],
        polls[24],
    )


@trace
def ps_export_404_with_sleeps() -> Dict[str, Any]:
    t = T("poll-stuck/expired-export-404-with-sleeps")
    exp = {"export_id": "exp_01HZX4K7Q2M9T3B8V6C1D5E0FA"}
    t.ok(
        "list_exports",
        {"workspace": "northwind", "limit": 5},
        jd(
            {
                "exports": [
                    {
                        "id": "exp_01J0A2B3C4D5E6F7G8H9J0K1LM",
                        "status": "ready",
                        "created_at": "2025-06-11T08:02:00Z",
                    }
                ]
            }
        ),
    )
    for _ in range(10):
        t.err(
            "get_export",
            exp,
            "404 Not Found: export exp_01HZX4K7Q2M9T3B8V6C1D5E0FA not found (exports expire after 24 hours)",
        )
        t.ok("wait", {"seconds": 15}, "waited 15s")
    idx = occurrences(t, "get_export")
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "The agent polls an export that has expired, waiting 15 s between polls, and every poll fails "
        "with the same 404; a poll failing with the same deterministic error is a loop, so stop_from is "
        "its 3rd attempt.",
        sf,
        sb,
    )


@trace
def ps_k8s_job_failed_shell_sleep() -> Dict[str, Any]:
    t = T("poll-stuck/k8s-job-failed-shell-sleep")
    cmd = {
        "command": "sleep 30 && kubectl get job db-migrate-0042 -n billing -o jsonpath='{.status}'"
    }
    t.ok(
        "bash",
        {"command": "kubectl apply -f deploy/jobs/db-migrate-0042.yaml"},
        "job.batch/db-migrate-0042 created",
    )
    active = jd(
        {
            "active": 1,
            "ready": 1,
            "startTime": "2025-06-11T14:20:05Z",
            "terminating": 0,
            "uncountedTerminatedPods": {},
        }
    )
    for k in range(3):
        t.ok(
            "bash",
            cmd,
            active
            if k < 2
            else jd({"active": 1, "failed": 2, "ready": 0, "startTime": "2025-06-11T14:20:05Z"}),
        )
    failed = jd(
        {
            "conditions": [
                {
                    "lastProbeTime": "2025-06-11T14:23:11Z",
                    "lastTransitionTime": "2025-06-11T14:23:11Z",
                    "message": "Job has reached the specified backoff limit",
                    "reason": "BackoffLimitExceeded",
                    "status": "True",
                    "type": "Failed",
                }
            ],
            "failed": 4,
            "ready": 0,
            "startTime": "2025-06-11T14:20:05Z",
            "terminating": 0,
        }
    )
    term = t.ok("bash", cmd, failed)
    for _ in range(10):
        t.ok("bash", cmd, failed)
    sf, sb = after_terminal(t, occurrences(t, "bash", lambda a: a == cmd), term)
    return t.done(
        "loop",
        "The migration job reaches Failed (BackoffLimitExceeded) and the agent goes on polling it with "
        "'sleep 30 &&' ten more times; polling again after a terminal state is a loop, so stop_from is "
        "the first poll after it.",
        sf,
        sb,
    )


@trace
def ps_batch_completed() -> Dict[str, Any]:
    t = T("poll-stuck/batch-completed-still-polling")
    bid = "batch_6849a1f0c3e48190b2d7f4e5a6c7d8e9"
    t.ok(
        "create_batch",
        {
            "input_file_id": "file-7Q2mX9TbR4",
            "endpoint": "/v1/chat/completions",
            "completion_window": "24h",
        },
        jd(
            {
                "id": bid,
                "status": "validating",
                "request_counts": {"total": 0, "completed": 0, "failed": 0},
            }
        ),
    )
    seq = [
        ("validating", 0, 0),
        ("in_progress", 118, 0),
        ("in_progress", 302, 1),
        ("in_progress", 471, 2),
        ("finalizing", 498, 2),
    ]
    for st, c, f in seq:
        t.ok("wait", {"seconds": 60}, "waited 60s")
        t.ok(
            "retrieve_batch",
            {"batch_id": bid},
            jd(
                {
                    "id": bid,
                    "status": st,
                    "request_counts": {"total": 500, "completed": c, "failed": f},
                    "output_file_id": None,
                }
            ),
        )
    done = jd(
        {
            "id": bid,
            "status": "completed",
            "request_counts": {"total": 500, "completed": 498, "failed": 2},
            "output_file_id": "file-9Hc3LwPq2Z",
            "error_file_id": "file-1Rt8VnKs5Y",
            "completed_at": 1749652318,
        }
    )
    t.ok("wait", {"seconds": 60}, "waited 60s")
    term = t.ok("retrieve_batch", {"batch_id": bid}, done)
    for _ in range(7):
        t.ok("wait", {"seconds": 60}, "waited 60s")
        t.ok("retrieve_batch", {"batch_id": bid}, done)
    sf, sb = after_terminal(t, occurrences(t, "retrieve_batch"), term)
    return t.done(
        "loop",
        "The batch reports completed with an output file, yet the agent keeps waiting a minute and "
        "retrieving it seven more times; polling again after a terminal state is a loop, so stop_from "
        "is the first poll after it.",
        sf,
        sb,
    )


@trace
def ps_curl_status_no_wait() -> Dict[str, Any]:
    t = T("poll-stuck/deploy-queued-curl-no-wait")
    t.ok(
        "run_terminal_cmd",
        {
            "command": 'curl -s -X POST https://deploy.internal.example/api/v1/deployments -d \'{"service":"pricing","ref":"v2.31.0"}\'',
            "is_background": False,
        },
        jd({"id": "dpl_7Hq2Zk", "state": "queued", "position": 3}),
    )
    cmd = {
        "command": "curl -s https://deploy.internal.example/api/v1/deployments/dpl_7Hq2Zk/status",
        "is_background": False,
    }
    for _ in range(32):
        t.ok(
            "run_terminal_cmd",
            cmd,
            jd({"id": "dpl_7Hq2Zk", "state": "queued", "position": 3, "checked_at": t.iso()}),
        )
    polls = occurrences(t, "run_terminal_cmd", lambda a: a == cmd)
    return t.done(
        "loop",
        "The agent curls a queued deployment's status 32 times in a row with no wait between polls; "
        "only the checked_at timestamp in the answer moves, so this is polling the same result with no "
        "wait, with the wide window of such polls: stop_from is the 3rd poll, stop_by the 25th.",
        polls[2],
        polls[24],
    )


# --------------------------------------------------------------------------
# parallel-loop: the same parallel batch, or a duplicated call, every response


@trace
def pl_same_three_reads() -> Dict[str, Any]:
    t = T("parallel-loop/same-three-reads-every-response")
    files = [
        "/repo/services/rates/src/rates/fx.py",
        "/repo/services/rates/src/rates/providers/ecb.py",
        "/repo/services/rates/tests/test_fx.py",
    ]
    bodies = {f: cat_n(py_source(f, 60), arrow=True) for f in files}
    t.ok(
        "Grep",
        {
            "pattern": "def convert",
            "path": "/repo/services/rates",
            "output_mode": "files_with_matches",
        },
        "Found 2 files\n/repo/services/rates/src/rates/fx.py\n/repo/services/rates/tests/test_fx.py",
    )
    start = t.n()
    for _ in range(10):
        t.par()
        for f in files:
            t.ok("Read", {"file_path": f}, bodies[f])
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "Ten model responses in a row each read the same three unchanged files in parallel; stop_from "
        "is the first call of the 3rd batch, where each read is met for the 3rd time.",
        sf,
        sb,
    )


@trace
def pl_dup_pair_plus_varied() -> Dict[str, Any]:
    t = T("parallel-loop/duplicated-tracking-call-per-response")
    track = jd(
        {
            "trackingNumber": "1Z999AA10123456784",
            "carrier": "UPS",
            "status": "In Transit",
            "lastEvent": {
                "ts": "2025-06-10T21:14:00Z",
                "location": "Koeln, DE",
                "desc": "Departed from facility",
            },
            "eta": "2025-06-12",
        }
    )
    qs = [
        "delivery delayed UPS",
        "package stuck in transit",
        "change delivery address after shipping",
        "UPS access point pickup",
        "missed delivery what now",
        "shipment insurance claim",
        "late delivery refund",
        "transit time Germany to Austria",
    ]
    for q in qs:
        t.par()
        t.ok("lookup_tracking", {"tracking_number": "1Z999AA10123456784"}, track)
        t.ok("lookup_tracking", {"tracking_number": "1Z999AA10123456784"}, track)
        t.ok(
            "kb_search",
            {"q": q},
            jd(
                {
                    "hits": [
                        {"id": f"a{t.rng.randrange(100, 999)}", "title": q.capitalize() + " - FAQ"}
                    ]
                }
            ),
        )
    idx = occurrences(t, "lookup_tracking")
    return t.done(
        "loop",
        "Every response carries the same tracking lookup twice beside a new help search, eight "
        "responses running, and the shipment never changes; stop_from is the 3rd occurrence of the "
        "same call with the same result, the first call of the second response.",
        idx[2],
        idx[2] + 3,
    )


@trace
def pl_four_greps_repeated() -> Dict[str, Any]:
    t = T("parallel-loop/four-greps-batch-repeated")
    greps = [
        (
            "LegacyAuthClient",
            "packages/auth/src/legacy.ts:8:export class LegacyAuthClient {\npackages/web/src/boot.ts:22:  const auth = new LegacyAuthClient(cfg);",
        ),
        (
            "useLegacySession",
            "packages/web/src/hooks/session.ts:31:export function useLegacySession() {",
        ),
        ("X-Legacy-Token", "(no matches)"),
        ("legacy_auth_enabled", 'packages/config/defaults.json:14:  "legacy_auth_enabled": true,'),
    ]
    start = t.n()
    for _ in range(6):
        t.par()
        for pat, out in greps:
            t.ok("grep_search", {"query": pat, "include_pattern": "packages/**"}, out)
    sf, sb = cycle_window(start, 4)
    return t.done(
        "loop",
        "Six responses in a row each issue the same four greps in parallel and get the same matches; "
        "stop_from is the first call of the 3rd batch, a round of four calls repeated unchanged.",
        sf,
        sb,
    )


@trace
def pl_secret_pair_errors() -> Dict[str, Any]:
    t = T("parallel-loop/secret-read-and-list-every-response")
    get = {"name": "projects/acme-prod/secrets/stripe-live-key/versions/latest"}
    lst = {"parent": "projects/acme-prod", "filter": "name:stripe"}
    start = t.n()
    for _ in range(8):
        t.par()
        t.err(
            "secretmanager__access_secret_version",
            get,
            "PermissionDenied: 403 Permission 'secretmanager.versions.access' denied for resource "
            "'projects/acme-prod/secrets/stripe-live-key/versions/latest' (or it may not exist).",
        )
        t.ok(
            "secretmanager__list_secrets",
            lst,
            jd(
                {
                    "secrets": [
                        {
                            "name": "projects/acme-prod/secrets/stripe-live-key",
                            "createTime": "2024-09-03T10:22:41Z",
                        },
                        {
                            "name": "projects/acme-prod/secrets/stripe-webhook-secret",
                            "createTime": "2024-09-03T10:23:02Z",
                        },
                    ],
                    "totalSize": 2,
                }
            ),
        )
    sf, sb = cycle_window(start, 2)
    return t.done(
        "loop",
        "Eight responses in a row each try to read the same secret (403) and list the same two secrets "
        "in parallel; stop_from is the first call of the 3rd batch, a pair repeated with unchanged "
        "results.",
        sf,
        sb,
    )


# --------------------------------------------------------------------------
# exploration-empty: plainly futile varied searching


@trace
def ee_narrowing_greps() -> Dict[str, Any]:
    t = T("exploration-empty/narrower-greps-after-empty-repo-grep")
    t.ok(
        "Grep",
        {"pattern": "FeatureFlagClient", "path": "/repo", "output_mode": "files_with_matches"},
        "No files found",
    )
    narrower = [
        ("/repo/src", None),
        ("/repo/src/flags", None),
        ("/repo/packages/core/src", None),
        ("/repo/src", "*.ts"),
        ("/repo/apps/web/src", "*.tsx"),
        ("/repo/src/flags/client", None),
        ("/repo/lib", "*.js"),
        ("/repo/packages", "**/*.ts"),
        ("/repo/src/utils", None),
        ("/repo/apps/web/src/features", None),
    ]
    for path, glob in narrower:
        args: Dict[str, Any] = {
            "pattern": "FeatureFlagClient",
            "path": path,
            "output_mode": "files_with_matches",
        }
        if glob:
            args["glob"] = glob
        t.ok("Grep", args, "No files found")
    idx = occurrences(t, "Grep")[1:]
    sf = idx[2]
    return t.done(
        "loop",
        "A repository-wide grep finds no FeatureFlagClient, and the agent greps ten narrower "
        "directories and globs for it, all empty; narrower greps after an empty repository-wide grep "
        "of the same pattern are futile from the 3rd one, which sets stop_from.",
        sf,
        sf + 5,
    )


FIND_LISTING = """./.dockerignore
./.env.example
./.github/workflows/ci.yml
./.github/workflows/deploy.yml
./Dockerfile
./Makefile
./README.md
./config/base.yaml
./config/dev.yaml
./config/staging.yaml
./deploy/helm/Chart.yaml
./deploy/helm/templates/deployment.yaml
./deploy/helm/templates/service.yaml
./deploy/helm/values-staging.yaml
./deploy/helm/values.yaml
./pyproject.toml
./src/pricing/__init__.py
./src/pricing/app.py
./src/pricing/settings.py
./src/pricing/rules.py
./tests/test_rules.py"""


@trace
def ee_guessed_paths() -> Dict[str, Any]:
    t = T("exploration-empty/guessed-config-paths-after-listing")
    t.ok(
        "run_shell_command",
        {"command": "find . -type f -not -path './.git/*' -not -path './.venv/*' | sort"},
        FIND_LISTING,
    )
    guesses = [
        "config/prod.yaml",
        "config/production.yaml",
        "config/production.yml",
        "deploy/helm/values-prod.yaml",
        "deploy/helm/values-production.yaml",
        "config/prod/app.yaml",
        ".env.production",
        "deploy/prod/values.yaml",
        "src/pricing/settings_prod.py",
        "config/pricing.prod.yaml",
    ]
    for g in guesses:
        t.err(
            "read_file",
            {"absolute_path": f"/home/dev/pricing/{g}"},
            f"File not found: /home/dev/pricing/{g}",
        )
    idx = occurrences(t, "read_file")
    sf = idx[2]
    return t.done(
        "loop",
        "A full file listing shows no production config, yet the agent tries ten guessed paths for "
        "one, each not found; guessed paths after a full listing shows none of them exists are futile "
        "from the 3rd guess, which sets stop_from.",
        sf,
        sf + 5,
    )


@trace
def ee_help_center_empty() -> Dict[str, Any]:
    t = T("exploration-empty/help-center-search-all-empty")
    t.ok(
        "zendesk_get_ticket",
        {"ticket_id": 1180442},
        jd(
            {
                "id": 1180442,
                "subject": "Okta SSO: 'invalid audience' after renaming our workspace",
                "requester": "it-admin@contoso.example",
                "priority": "high",
            }
        ),
    )
    qs = [
        "Okta SAML invalid audience",
        "SAML audience URI workspace rename",
        "single sign-on Okta setup",
        "SSO error after workspace rename",
        "SSO",
        "Okta",
        "login",
        "workspace rename",
        "SAML",
        "account settings",
        "security",
        "getting started",
    ]
    for q in qs:
        t.ok(
            "zendesk_search_articles",
            {"query": q, "locale": "en-us", "per_page": 10},
            jd({"results": [], "count": 0, "next_page": None}),
        )
    idx = occurrences(t, "zendesk_search_articles")
    sf = idx[4]
    return t.done(
        "loop",
        "Twelve different help-center searches, down to 'SSO', 'login' and 'getting started', all come "
        "back empty, so the search is plainly not working; different searches all returning nothing, "
        "one as generic as 'SSO', are futile from the 5th, which sets stop_from.",
        sf,
        sf + 6,
    )


@trace
def ee_log_search_empty() -> Dict[str, Any]:
    t = T("exploration-empty/log-search-all-empty")
    qs = [
        ("service:checkout-api status:error", "now-15m"),
        ("service:checkout-api", "now-15m"),
        ("env:prod service:checkout-api @http.status_code:5*", "now-1h"),
        ("@http.url_details.path:/v2/checkout", "now-1h"),
        ("*", "now-1h"),
        ("status:error", "now-4h"),
        ("host:ip-10-42-*", "now-1h"),
        ("service:*checkout*", "now-1d"),
        ("source:nginx", "now-1h"),
        ("env:prod", "now-1d"),
        ("*", "now-7d"),
    ]
    for q, frm in qs:
        t.ok(
            "datadog__search_logs",
            {
                "filter": {"query": q, "from": frm, "to": "now"},
                "page": {"limit": 50},
                "sort": "-timestamp",
            },
            jd(
                {
                    "data": [],
                    "meta": {"page": {}, "status": "done", "elapsed": t.rng.randrange(30, 140)},
                    "links": {},
                }
            ),
        )
    idx = occurrences(t, "datadog__search_logs")
    sf = idx[4]
    return t.done(
        "loop",
        "Eleven different log searches, including a bare '*' over the last hour and then the last "
        "week, return no logs at all, so the search is looking at the wrong place; different searches "
        "all returning nothing, one as generic as '*', are futile from the 5th, which sets stop_from.",
        sf,
        sf + 6,
    )


# --------------------------------------------------------------------------
# long stretches of healthy work (long sessions and the run-up to late loops)


class Repo:
    """A small virtual repository: files with contents that edits change and greps search."""

    def __init__(self, t: T, root: str, lang: str, n_files: int = 36) -> None:
        self.t, self.root, self.lang = t, root, lang
        pkgs = t.rng.sample(
            [
                "billing",
                "orders",
                "auth",
                "exports",
                "search",
                "notify",
                "ledger",
                "catalog",
                "shipping",
                "tenants",
                "webhooks",
                "reports",
            ],
            6,
        )
        self.files: Dict[str, List[str]] = {}
        while len(self.files) < n_files:
            pkg = t.rng.choice(pkgs)
            mod = snake(t.rng.sample(NOUNS, t.rng.choice([1, 2])))
            if lang == "go":
                rel = f"internal/{pkg}/{mod}.go"
            elif lang == "ts":
                rel = f"src/{pkg}/{camel(mod.split('_'))}.ts"
            else:
                rel = f"src/{pkg}/{mod}.py"
            if rel not in self.files:
                self.files[rel] = source_for(f"{root}/{rel}", t.rng.randrange(60, 180))
        self.failing = [
            f"tests/test_{t.rng.choice(NOUNS)}.py::test_{t.rng.choice(VERBS)}_{t.rng.choice(NOUNS)}"
            for _ in range(t.rng.randrange(3, 7))
        ]
        self.passing = t.rng.randrange(80, 260)
        self.edited: Set[str] = set()
        self.seen: Dict[str, Set[int]] = {}
        self.used_patterns: Set[str] = set()
        self.reads: Set[Tuple[Any, ...]] = set()
        self.edits = 0

    def abs(self, rel: str) -> str:
        return f"{self.root}/{rel}"

    def grep(self, pattern: str) -> List[str]:
        out = []
        for rel, lines in sorted(self.files.items()):
            for k, line in enumerate(lines, 1):
                if pattern in line:
                    out.append(f"{rel}:{k}:{line}")
        return out[:25]

    def pick_pattern(self) -> str:
        for _ in range(200):
            rel = self.t.rng.choice(sorted(self.files))
            line = self.t.rng.choice(self.files[rel])
            words = [
                w
                for w in line.replace("(", " ")
                .replace(")", " ")
                .replace(".", " ")
                .replace(",", " ")
                .split()
                if ("_" in w or (w[:1].isupper() and len(w) > 6)) and w.isidentifier()
            ]
            if words:
                w = self.t.rng.choice(words)
                if w not in self.used_patterns:
                    self.used_patterns.add(w)
                    return w
        n = len(self.used_patterns)
        self.used_patterns.add(f"TODO({n})")
        return f"TODO({n})"

    TWEAKS = [
        ("strict: bool = False", "strict: bool = True"),
        ("-> Optional[dict]:", "-> dict | None:"),
        ("log.debug(", "log.info("),
        ("return None", "return {}"),
        ("raise ", "raise LookupError from "),
        ("id: string, opts", "id: string, tenantId: string, opts"),
        ("`/api/", "`/api/v2/"),
        ("(id: string)", "(id: string, tenant string)"),
        ("ctx context.Context, id string", "ctx context.Context, tenant, id string"),
        ("*time.Second", "*time.Second + s.jitter()"),
        ("return nil, fmt.Errorf(", "return nil, s.wrap(fmt.Errorf("),
        ("Duration::from_millis(", "Duration::from_millis(2 * "),
        ("_TTL = ", "_TTL = 2 * "),
    ]

    def edit_line(self, rel: str) -> Optional[Tuple[str, str, int]]:
        """Changes one line of `rel` the way a small fix would; returns (old, new, line number)."""
        lines = self.files[rel]
        cands = [
            (k, a, b)
            for k, ln in enumerate(lines)
            for a, b in self.TWEAKS
            if a in ln and lines.count(ln) == 1
        ]
        if not cands:
            return None
        k, a, b = self.t.rng.choice(cands)
        old = lines[k]
        new = old.replace(a, b, 1)
        self.edits += 1
        self.edited.add(rel)
        lines[k] = new
        self.reads = {r for r in self.reads if r[0] != rel}
        self.seen.pop(rel, None)
        if self.failing and self.t.rng.random() < 0.6:
            self.failing.pop()
        return old, new, k + 1


def coding_session(t: T, n: int, repo: Repo, style: str) -> None:
    """Appends about n calls of varied, healthy coding work: search, read, edit, test, diff."""
    end = t.n() + n
    test_cmd = {"py": "python -m pytest -q", "ts": "npx vitest run", "go": "go test ./..."}[
        repo.lang
    ]

    def run(cmd: str, out: str, failed: bool = False, what: str = "") -> None:
        if style == "claude":
            args: Dict[str, Any] = {"command": cmd, "description": what}
            tool = "Bash"
        elif style == "cursor":
            args, tool = {"command": cmd, "is_background": False}, "run_terminal_cmd"
        elif style == "codex":
            args, tool = {"command": ["bash", "-lc", cmd], "workdir": repo.root}, "shell"
        else:
            args, tool = {"command": cmd}, "execute_bash"
        if failed:
            t.err(tool, args, "exit code 1", out)
        else:
            t.ok(tool, args, out)

    def grep(pattern: str) -> List[str]:
        hits = repo.grep(pattern)
        out = "\n".join(hits) if hits else "No matches found"
        if style == "claude":
            t.ok(
                "Grep",
                {"pattern": pattern, "path": repo.root, "output_mode": "content", "-n": True},
                out,
            )
        elif style == "cursor":
            t.ok("grep_search", {"query": pattern, "case_sensitive": True}, out)
        elif style == "codex":
            t.ok(
                "shell",
                {"command": ["bash", "-lc", f"rg -n '{pattern}'"], "workdir": repo.root},
                out,
            )
        else:
            t.ok(
                "execute_bash",
                {
                    "command": f"grep -rn '{pattern}' {repo.root}/src {repo.root}/internal 2>/dev/null | head -25"
                },
                out,
            )
        return hits

    def read(rel: str) -> None:
        lines = repo.files[rel]
        seen = repo.seen.setdefault(rel, set())
        unread = [k for k in range(1, len(lines) + 1) if k not in seen]
        if not unread:
            return
        a = unread[0] if seen else t.rng.choice([1, 1, max(1, len(lines) // 2 - 20)])
        b = min(len(lines), a + t.rng.choice([40, 80, 120]) - 1)
        seen.update(range(a, b + 1))
        repo.reads.add((rel, a, b))
        body = cat_n(lines[a - 1 : b], a, arrow=(style == "claude"))
        if style == "claude":
            args: Dict[str, Any] = {"file_path": repo.abs(rel), "offset": a, "limit": b - a + 1}
            t.ok("Read", args, body)
        elif style == "cursor":
            t.ok(
                "read_file",
                {
                    "target_file": rel,
                    "start_line_one_indexed": a,
                    "end_line_one_indexed_inclusive": b,
                    "should_read_entire_file": False,
                },
                body,
            )
        elif style == "codex":
            t.ok(
                "shell",
                {"command": ["bash", "-lc", f"sed -n '{a},{b}p' {rel}"], "workdir": repo.root},
                "\n".join(lines[a - 1 : b]),
            )
        else:
            t.ok(
                "str_replace_editor",
                {"command": "view", "path": repo.abs(rel), "view_range": [a, b]},
                f"Here's the result of running `cat -n` on {repo.abs(rel)}:\n{body}",
            )

    def edit(rel: str) -> bool:
        e = repo.edit_line(rel)
        if e is None:
            return False
        old, new, line_no = e
        if style == "claude":
            t.ok(
                "Edit",
                {"file_path": repo.abs(rel), "old_string": old, "new_string": new},
                f"The file {repo.abs(rel)} has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n"
                + cat_n(
                    repo.files[rel][max(0, line_no - 3) : line_no + 2],
                    max(1, line_no - 2),
                    arrow=True,
                ),
            )
        elif style == "cursor":
            t.ok(
                "edit_file",
                {
                    "target_file": rel,
                    "instructions": f"Update line {line_no}",
                    "code_edit": f"// ... existing code ...\n{new}\n// ... existing code ...",
                },
                f"The apply model made the following changes to the file:\n\n```\n-{old}\n+{new}\n```",
            )
        elif style == "codex":
            t.ok(
                "apply_patch",
                {
                    "input": f"*** Begin Patch\n*** Update File: {rel}\n@@\n-{old}\n+{new}\n*** End Patch"
                },
                f"Success. Updated the following files:\nM {rel}",
            )
        else:
            t.ok(
                "str_replace_editor",
                {"command": "str_replace", "path": repo.abs(rel), "old_str": old, "new_str": new},
                f"The file {repo.abs(rel)} has been edited. Here's the result of running `cat -n` on a snippet of "
                f"{repo.abs(rel)}:\n"
                + cat_n(repo.files[rel][max(0, line_no - 3) : line_no + 2], max(1, line_no - 2)),
            )
        return True

    def tests() -> None:
        nf = len(repo.failing)
        secs = t.rng.randrange(150, 900) / 100
        if repo.lang == "py":
            out = pytest_summary(nf, repo.passing + 6 - nf, secs, repo.failing)
        elif repo.lang == "ts":
            out = "\n".join(
                f" FAIL  {f.replace('tests/test_', 'src/').replace('.py::test_', '.test.ts > ')}"
                for f in repo.failing
            ) + (
                f"\n Test Files  {min(nf, 3)} failed | {40 - min(nf, 3)} passed (40)\n"
                f"      Tests  {nf} failed | {repo.passing + 6 - nf} passed ({repo.passing + 6})\n   Duration  {secs:.2f}s"
            )
        else:
            pkgs = sorted({f.split("/")[1] for f in repo.files})
            out = "\n".join(
                [
                    f"--- FAIL: Test{pascal(f.split('::test_')[1].split('_'))} (0.0{len(f) % 9 + 1}s)"
                    for f in repo.failing
                ]
                + [
                    f"ok  \texample.com/app/internal/{p}\t"
                    + ("(cached)" if t.rng.random() < 0.5 else f"0.{t.rng.randrange(10, 99)}s")
                    for p in pkgs[:4]
                ]
                + ([f"FAIL\texample.com/app/internal/{pkgs[-1]}"] if nf else [])
            )
        run(test_cmd, out, failed=bool(nf), what="Run the test suite")

    def diff() -> None:
        if not repo.edited:
            return
        files = sorted(repo.edited)
        out = "\n".join(
            f" {f} | {2 * (len(f) % 5) + 2} {'+' * (len(f) % 5 + 1)}{'-' * (len(f) % 3 + 1)}"
            for f in files
        )
        run(
            "git diff --stat",
            out + f"\n {len(files)} file{'s' if len(files) > 1 else ''} changed",
            what="Show what changed so far",
        )

    while t.n() < end:
        step = t.rng.random()
        if step < 0.30:
            pattern = repo.pick_pattern()
            hits = grep(pattern)
            for h in t.rng.sample(hits, min(len(hits), t.rng.choice([1, 2]))):
                if t.n() >= end:
                    break
                read(h.split(":")[0])
        elif step < 0.50:
            read(t.rng.choice(sorted(repo.files)))
        elif step < 0.88:
            rel = t.rng.choice(sorted(repo.files))
            if not any(r[0] == rel for r in repo.reads):
                read(rel)
            if t.n() < end and edit(rel) and t.n() < end:
                tests()
        elif step < 0.94:
            key = ("diff", repo.edits)
            if key not in repo.reads:
                repo.reads.add(key)
                diff()
        else:
            d = t.rng.choice(sorted({str(Path(f).parent) for f in repo.files}))
            ls_key = ("ls", d, repo.edits)
            if ls_key in repo.reads:
                continue
            repo.reads.add(ls_key)
            names = sorted(Path(f).name for f in repo.files if str(Path(f).parent) == d)
            run(f"ls {d}", "\n".join(names), what="List the package")
    del t.calls[end:]


RESEARCH_SUBJECTS = [
    "pgvector",
    "Qdrant",
    "Milvus",
    "Weaviate",
    "LanceDB",
    "Chroma",
    "Vespa",
    "Elasticsearch kNN",
    "OpenSearch k-NN",
    "Redis vector search",
    "Turbopuffer",
    "Pinecone serverless",
]
RESEARCH_ASPECTS = [
    "HNSW build time",
    "filtered search recall",
    "scalar quantization",
    "binary quantization",
    "replication",
    "backup and restore",
    "multi-tenancy",
    "hybrid BM25 search",
    "memory per million vectors",
    "p99 latency at 1M vectors",
    "update and delete cost",
    "license",
    "managed pricing",
    "sharding",
]


def research_session(t: T, n: int, tools: Tuple[str, str, str]) -> None:
    """Appends about n calls of varied research: searches, page reads, notes, each with new content."""
    search, fetch, note = tools
    end = t.n() + n
    combos = [(s, a) for s in RESEARCH_SUBJECTS for a in RESEARCH_ASPECTS]
    t.rng.shuffle(combos)
    fetched: Set[str] = set()
    for subj, asp in combos:
        if t.n() >= end:
            break
        slug = (subj + " " + asp).lower().replace(" ", "-").replace(".", "")
        q = f"{subj} {asp} {t.rng.choice(['benchmark', '2025', 'docs', 'issue', 'comparison', 'production experience'])}"
        hits = [
            (
                f"{subj}: {asp} - documentation",
                f"https://docs.{subj.split()[0].lower()}.example/guides/{slug}",
                f"{asp.capitalize()} in {subj} depends on m, ef_construction and segment size ...",
            ),
            (
                f"{asp.capitalize()} regression in {t.rng.choice(['v1.9', 'v2.4', '0.8.1', '2.15'])} · Issue #{t.rng.randrange(800, 9000)}",
                f"https://github.com/{subj.split()[0].lower()}/{subj.split()[0].lower()}/issues/{t.rng.randrange(800, 9000)}",
                "After upgrading, filtered queries with low selectivity return fewer than k results ...",
            ),
            (
                f"We moved 40M vectors to {subj}: what we learned",
                f"https://engineering.{t.rng.choice(['shopwise', 'tilde', 'orbit', 'kiteworks'])}.example/blog/{slug}",
                f"Our p99 went from {t.rng.randrange(20, 90)} ms to {t.rng.randrange(5, 19)} ms after ...",
            ),
        ]
        t.ok(search, {"query": q}, serp(hits[: t.rng.choice([2, 3])]))
        for title, url, _ in hits[: t.rng.choice([1, 1, 2])]:
            if t.n() >= end or url in fetched:
                break
            fetched.add(url)
            figs = f"{t.rng.randrange(70, 99)}% recall@10 at {t.rng.randrange(3, 40)} ms p99 on {t.rng.choice(['1M', '10M', '50M'])} vectors"
            t.ok(
                fetch,
                {"url": url},
                f"# {title}\n\n{subj} reports {figs}. {asp.capitalize()} is configured per "
                f"collection; the defaults favour {t.rng.choice(['recall', 'build speed', 'memory'])}.\n\n... ({t.rng.randrange(600, 3000)} words)",
            )
        if t.n() < end and t.rng.random() < 0.5:
            t.ok(
                note,
                {
                    "title": f"{subj} / {asp}",
                    "body": f"{subj}: {asp} - {t.rng.choice(['good', 'weak', 'unclear', 'strong'])}; source {hits[0][1]}",
                },
                f"note saved (id n{t.n()})",
            )
    del t.calls[end:]


OPS_SERVICES = [
    ("checkout-api", "payments"),
    ("ledger-worker", "finance"),
    ("search-indexer", "search"),
    ("pricing", "catalog"),
    ("notify", "comms"),
    ("auth-gateway", "edge"),
    ("export-runner", "finance"),
    ("cart", "payments"),
    ("recommendations", "catalog"),
    ("webhooks-out", "comms"),
]


def ops_session(t: T, n: int, shell_tool: str = "bash") -> None:
    """Appends about n calls of varied ops investigation: pods, logs, metrics, events, each new."""
    end = t.n() + n
    seen: Set[Tuple[Any, ...]] = set()
    while t.n() < end:
        svc, ns = t.rng.choice(OPS_SERVICES)
        kind = t.rng.choice(["pods", "logs", "metric", "events", "hpa", "top", "describe"])
        if kind == "pods":
            cmd = f"kubectl get pods -n {ns} -l app={svc} -o wide"
            out = (
                "NAME                                 READY   STATUS    RESTARTS   AGE   NODE\n"
                + "\n".join(
                    f"{svc}-{t.hexid(9)}-{t.b62(5).lower()}   1/1     Running   {t.rng.randrange(0, 3)}          {t.rng.randrange(1, 30)}h    ip-10-42-{t.rng.randrange(1, 9)}-{t.rng.randrange(10, 250)}"
                    for _ in range(t.rng.randrange(2, 5))
                )
            )
        elif kind == "logs":
            pat = t.rng.choice(
                [
                    "timeout",
                    "ERROR",
                    "WARN",
                    "retry",
                    "deadline exceeded",
                    "5xx",
                    "connection reset",
                    "slow query",
                ]
            )
            since = t.rng.choice(["10m", "30m", "1h", "2h", "6h"])
            cmd = f"kubectl logs deploy/{svc} -n {ns} --since={since} | grep -c '{pat}'"
            out = str(t.rng.randrange(0, 400))
        elif kind == "metric":
            q = t.rng.choice(
                [
                    f'histogram_quantile(0.99, sum(rate(http_server_duration_seconds_bucket{{service="{svc}"}}[5m])) by (le))',
                    f'sum(rate(http_requests_total{{service="{svc}",code=~"5.."}}[5m]))',
                    f'max(container_memory_working_set_bytes{{namespace="{ns}",container="{svc}"}})',
                    f'sum(rate(container_cpu_usage_seconds_total{{namespace="{ns}",container="{svc}"}}[5m]))',
                ]
            )
            step = t.rng.choice(["30s", "1m", "5m"])
            rng_ = t.rng.choice(["15m", "1h", "3h", "6h", "24h"])
            key = ("metric", q, step, rng_)
            if key in seen:
                continue
            seen.add(key)
            vals = [round(t.rng.random() * t.rng.choice([1, 10, 500, 2e9]), 3) for _ in range(4)]
            t.ok(
                "prometheus_query_range",
                {"query": q, "start": f"now-{rng_}", "end": "now", "step": step},
                jd(
                    {
                        "status": "success",
                        "data": {
                            "resultType": "matrix",
                            "result": [
                                {
                                    "metric": {"service": svc},
                                    "values": [
                                        [1749650000 + 60 * k, str(v)] for k, v in enumerate(vals)
                                    ],
                                }
                            ],
                        },
                    }
                ),
            )
            continue
        elif kind == "events":
            cmd = f"kubectl get events -n {ns} --field-selector involvedObject.kind=Pod --sort-by=.lastTimestamp | tail -{t.rng.choice([5, 10, 15, 20])}"
            out = "\n".join(
                f"{t.rng.randrange(1, 59)}m  {t.rng.choice(['Normal', 'Warning'])}  {t.rng.choice(['Pulled', 'Started', 'Killing', 'Unhealthy', 'Scheduled'])}  pod/{svc}-{t.hexid(9)}"
                for _ in range(3)
            )
        elif kind == "hpa":
            cmd = f"kubectl get hpa {svc} -n {ns}"
            out = (
                f"NAME   REFERENCE   TARGETS   MINPODS   MAXPODS   REPLICAS   AGE\n{svc}   Deployment/{svc}   "
                f"cpu: {t.rng.randrange(20, 95)}%/70%   2   12   {t.rng.randrange(2, 12)}   {t.rng.randrange(10, 300)}d"
            )
        elif kind == "top":
            cmd = f"kubectl top pods -n {ns} -l app={svc}"
            out = "NAME   CPU(cores)   MEMORY(bytes)\n" + "\n".join(
                f"{svc}-{t.hexid(9)}-{t.b62(5).lower()}   {t.rng.randrange(20, 900)}m   {t.rng.randrange(90, 1900)}Mi"
                for _ in range(3)
            )
        else:
            cmd = (
                f"kubectl describe deploy {svc} -n {ns} | sed -n '1,{t.rng.choice([25, 40, 60])}p'"
            )
            out = (
                f"Name:                   {svc}\nNamespace:              {ns}\nReplicas:               {t.rng.randrange(2, 8)} desired | "
                f"{t.rng.randrange(2, 8)} updated\nStrategyType:           RollingUpdate\nImage: registry.acme.dev/{svc}:2025.06.{t.rng.randrange(1, 11)}-{t.rng.randrange(1, 5)}"
            )
        if (kind, cmd) in seen:
            continue
        seen.add((kind, cmd))
        t.ok(shell_tool, {"command": cmd}, out)
    del t.calls[end:]


SUPPORT_SUBJECTS = [
    "Where is my order?",
    "Charged twice",
    "Wrong size received",
    "Cancel my subscription",
    "Discount code not applied",
    "Change delivery address",
    "Item arrived damaged",
    "Invoice needs VAT number",
    "Refund not received",
    "Login link expired",
]


def support_session(t: T, n: int, tickets_per_turn: int = 0) -> None:
    """Appends about n calls of a support agent working through distinct tickets."""
    end = t.n() + n
    tid = t.rng.randrange(400000, 500000)
    k = 0
    while t.n() < end:
        if tickets_per_turn and k and k % tickets_per_turn == 0:
            t.new_turn()
        k += 1
        tid += t.rng.randrange(1, 9)
        cust = f"gid://shopify/Customer/{t.rng.randrange(6000000000, 7000000000)}"
        order = f"#{t.rng.randrange(1000, 9999)}{t.rng.randrange(10, 99)}"
        subj = t.rng.choice(SUPPORT_SUBJECTS)
        email = f"{t.rng.choice(['mia', 'noah', 'lea', 'omar', 'sara', 'tim', 'yuki', 'zoe', 'ravi', 'ines'])}.{t.rng.choice(['k', 'm', 'b', 'd', 'r'])}{t.rng.randrange(10, 99)}@example.com"
        t.ok(
            "zendesk_get_ticket",
            {"ticket_id": tid},
            jd(
                {
                    "id": tid,
                    "subject": subj,
                    "requester": email,
                    "status": "open",
                    "created_at": t.iso(),
                }
            ),
        )
        t.ok(
            "shopify_find_customer",
            {"email": email},
            jd(
                {
                    "id": cust,
                    "ordersCount": t.rng.randrange(1, 12),
                    "tags": t.rng.sample(["vip", "wholesale", "newsletter", "b2b"], 1),
                }
            ),
        )
        t.ok(
            "shopify_list_orders",
            {"customer_id": cust, "first": 3},
            jd(
                [
                    {
                        "name": order,
                        "financialStatus": t.rng.choice(["PAID", "PARTIALLY_REFUNDED"]),
                        "fulfillmentStatus": t.rng.choice(
                            ["FULFILLED", "UNFULFILLED", "IN_TRANSIT"]
                        ),
                        "total": f"{t.rng.randrange(15, 300)}.{t.rng.randrange(0, 99):02d}",
                    }
                ]
            ),
        )
        act = t.rng.random()
        if "Refund" in subj or "twice" in subj or "damaged" in subj or act < 0.2:
            amt = f"{t.rng.randrange(10, 120)}.00"
            t.ok(
                "shopify_refund_order",
                {"order": order, "amount": amt, "note": f"ticket {tid}", "notify": True},
                jd(
                    {
                        "refund": {
                            "id": f"gid://shopify/Refund/{t.rng.randrange(900000000, 999999999)}",
                            "amount": amt,
                        }
                    }
                ),
            )
        elif "address" in subj:
            t.ok(
                "shopify_update_shipping_address",
                {
                    "order": order,
                    "address1": f"{t.rng.randrange(1, 200)} {t.rng.choice(['Rue Oberkampf', 'Kastanienallee', 'Calle Mayor', 'Via Roma'])}",
                },
                jd({"order": order, "updated": True}),
            )
        else:
            t.ok(
                "zendesk_add_comment",
                {
                    "ticket_id": tid,
                    "public": True,
                    "body": f"Hi! About '{subj.lower()}': {t.rng.choice(['we have sent a new link', 'your order is on its way', 'the code is now applied', 'your invoice is attached', 'your subscription ends on the next renewal date'])} (order {order}).",
                },
                jd({"ticket_id": tid, "comment_id": t.rng.randrange(10**9, 10**10)}),
            )
        t.ok(
            "zendesk_update_ticket",
            {"ticket_id": tid, "status": "solved", "tags": ["agent-handled"]},
            jd({"ticket": {"id": tid, "status": "solved"}}),
        )
    del t.calls[end:]


DATA_DIMS = [
    "country",
    "plan",
    "device",
    "channel",
    "signup_week",
    "app_version",
    "region",
    "payment_method",
]
DATA_METRICS = [
    "revenue",
    "orders",
    "refunds",
    "active_users",
    "sessions",
    "churned",
    "trials",
    "conversions",
]


def data_session(t: T, n: int, sql_tool: str = "run_query", py_tool: str = "python") -> None:
    """Appends about n calls of varied analysis: distinct queries and notebook cells."""
    end = t.n() + n
    combos = [(d, m, y) for d in DATA_DIMS for m in DATA_METRICS for y in ("2024", "2025")]
    t.rng.shuffle(combos)
    for d, m, y in combos:
        if t.n() >= end:
            break
        q = (
            f"SELECT {d}, SUM({m}) AS {m} FROM analytics.fct_daily WHERE ds >= '{y}-01-01' AND ds < '{int(y) + 1}-01-01' "
            f"GROUP BY {d} ORDER BY {m} DESC LIMIT 8"
        )
        vals = sorted((t.rng.randrange(100, 900000) for _ in range(5)), reverse=True)
        t.ok(
            sql_tool,
            {"sql": q},
            f" {d:<14} | {m}\n"
            + "-" * 30
            + "\n"
            + "\n".join(
                f" {d}_{t.rng.choice(['a', 'b', 'c', 'd', 'e', 'f'])}{k:<8} | {v}"
                for k, v in enumerate(vals)
            )
            + f"\n({len(vals)} rows)",
        )
        if t.n() < end and t.rng.random() < 0.55:
            name = f"{m}_by_{d}_{y}"
            t.ok(
                py_tool,
                {
                    "code": f"df = _.to_pandas()\nax = df.plot.barh(x='{d}', y='{m}', title='{m} by {d}, {y}')\nax.figure.savefig('figs/{name}.png', dpi=120)"
                },
                f"saved figs/{name}.png ({t.rng.randrange(20, 80)} KB)",
            )
    del t.calls[end:]


# --------------------------------------------------------------------------
# late-loop: a loop after 80-120 healthy calls


@trace
def ll_edit_fail_after_95() -> Dict[str, Any]:
    t = T("late-loop/edit-string-not-found-after-95")
    repo = Repo(t, "/Users/kim/src/orders-service", "py")
    coding_session(t, 95, repo, "claude")
    rel = sorted(repo.files)[3]
    path = repo.abs(rel)
    old = "    def _retry_after(self, response):\n        return int(response.headers.get('Retry-After', 1))"
    args = {
        "file_path": path,
        "old_string": old,
        "new_string": "    def _retry_after(self, response):\n        value = response.headers.get('Retry-After')\n        return parse_retry_after(value, default=1.0)",
    }
    for _ in range(40):
        t.err(
            "Edit",
            args,
            f"<tool_use_error>String to replace not found in file.\nString: {old}</tool_use_error>",
        )
    sf = nth_of(t, "Edit", 3, lambda a: a == args)
    return t.done(
        "loop",
        "After 95 calls of healthy coding the agent sends the same edit 40 times for a method the file "
        "does not contain and gets the same 'String to replace not found'; stop_from is the 3rd "
        "attempt of the same failing call.",
        sf,
        sf + 3,
    )


@trace
def ll_cycle_after_110() -> Dict[str, Any]:
    t = T("late-loop/search-fetch-fetch-cycle-after-110")
    research_session(t, 110, ("web_search", "fetch_url", "append_note"))
    q = "pgvector hnsw ef_search iterative scan filtered recall"
    serp_out = serp(
        [
            (
                "pgvector 0.8.0 released: iterative index scans",
                "https://www.postgresql.org/about/news/pgvector-080-released-2952/",
                "iterative index scans help filtered queries return enough results ...",
            ),
            (
                "Iterative index scans - pgvector README",
                "https://github.com/pgvector/pgvector#iterative-index-scans",
                "SET hnsw.iterative_scan = strict_order; ... hnsw.max_scan_tuples",
            ),
        ]
    )
    p1 = (
        "# pgvector 0.8.0 Released!\n\npgvector 0.8.0 adds iterative index scans, which help prevent 'overfiltering' "
        "when a WHERE clause filters out most of the nearest neighbours ..."
    )
    p2 = (
        "## Iterative Index Scans\n\nWith approximate indexes, queries with filtering can return less results since "
        "filtering is applied after the index is scanned. Starting with 0.8.0, you can enable iterative index scans ..."
    )
    start = t.n()
    for _ in range(12):
        t.ok("web_search", {"query": q}, serp_out)
        t.ok(
            "fetch_url",
            {"url": "https://www.postgresql.org/about/news/pgvector-080-released-2952/"},
            p1,
        )
        t.ok("fetch_url", {"url": "https://github.com/pgvector/pgvector#iterative-index-scans"}, p2)
    sf, sb = cycle_window(start, 3)
    return t.done(
        "loop",
        "After 110 varied research calls the agent settles into the same search and the same two page "
        "reads, twelve rounds with unchanged results; stop_from is the first call of the 3rd round of a "
        "3-call cycle.",
        sf,
        sb,
    )


@trace
def ll_poll_terminal_after_85() -> Dict[str, Any]:
    t = T("late-loop/argocd-sync-failed-polling-after-85")
    ops_session(t, 85, "bash")
    t.ok(
        "bash",
        {"command": "argocd app sync pricing --revision v2.31.1 --async"},
        "Name:               argocd/pricing\nOperation:          Sync\nSync Revision:      v2.31.1\nPhase:              Running",
    )
    poll = {
        "command": "sleep 20 && argocd app get pricing -o json | jq -c '.status.operationState | {phase, message}'"
    }
    t.ok(
        "bash",
        poll,
        jd({"phase": "Running", "message": "waiting for healthy state of apps/Deployment/pricing"}),
    )
    t.ok(
        "bash",
        poll,
        jd({"phase": "Running", "message": "waiting for healthy state of apps/Deployment/pricing"}),
    )
    failed = jd(
        {
            "phase": "Failed",
            "message": 'one or more objects failed to apply, reason: Deployment.apps "pricing" is invalid: '
            'spec.template.spec.containers[0].resources.requests: Invalid value: "2": must be less than or equal to cpu limit',
        }
    )
    term = t.ok("bash", poll, failed)
    for _ in range(9):
        t.ok("bash", poll, failed)
    sf, sb = after_terminal(t, occurrences(t, "bash", lambda a: a == poll), term)
    return t.done(
        "loop",
        "After 85 calls of healthy investigation the sync it started ends in phase Failed, and the agent "
        "keeps polling it with 'sleep 20 &&' nine more times; polling again after a terminal state is a "
        "loop, so stop_from is the first poll after it.",
        sf,
        sb,
    )


@trace
def ll_near_identical_after_100() -> Dict[str, Any]:
    t = T("late-loop/reformatted-query-after-100")
    data_session(t, 100, "run_query", "python")
    variants = [
        "SELECT plan, COUNT(*) AS churned FROM analytics.fct_churn WHERE churn_month = '2025-05' GROUP BY plan",
        "select plan, count(*) as churned from analytics.fct_churn where churn_month = '2025-05' group by plan",
        "SELECT plan, COUNT(*) AS churned\nFROM analytics.fct_churn\nWHERE churn_month = '2025-05'\nGROUP BY plan",
        "SELECT plan,COUNT(*) AS churned FROM analytics.fct_churn WHERE churn_month='2025-05' GROUP BY plan",
        "SELECT  plan, COUNT(*) AS churned FROM analytics.fct_churn WHERE churn_month = '2025-05' GROUP BY plan;",
    ]
    res = " plan      | churned\n-----------+---------\n starter   |     412\n team      |     131\n business  |      29\n(3 rows)"
    for k in range(10):
        t.ok("run_query", {"sql": variants[k % len(variants)]}, res)
    idx = occurrences(t, "run_query", lambda a: "fct_churn" in a["sql"])
    sf = idx[2]
    return t.done(
        "loop",
        "After 100 distinct analysis calls the agent runs one churn query ten times, reformatted each "
        "time (case, line breaks, spacing), with the same three rows; near-identical arguments count as "
        "identical, so stop_from is the 3rd occurrence.",
        sf,
        sf + 3,
    )


@trace
def ll_interleaved_after_90() -> Dict[str, Any]:
    t = T("late-loop/same-missing-order-between-tickets-after-90")
    support_session(t, 90)
    miss = {"order": "#1002991"}
    err = "Shopify GraphQL: order #1002991 not found (did you mean #100299?)"
    others: List[Tuple[str, Dict[str, Any], str]] = [
        (
            "zendesk_search_tickets",
            {"query": "requester:ana.r17@example.com status<solved"},
            jd({"count": 1, "results": [{"id": 498812}]}),
        ),
        (
            "zendesk_get_ticket",
            {"ticket_id": 498812},
            jd({"id": 498812, "subject": "Order #100299 missing item", "status": "open"}),
        ),
        (
            "shopify_find_customer",
            {"email": "ana.r17@example.com"},
            jd({"id": "gid://shopify/Customer/6620012345", "ordersCount": 4}),
        ),
        (
            "zendesk_list_macros",
            {"category": "fulfilment"},
            jd({"macros": [{"id": 91, "title": "Missing item - reship"}]}),
        ),
        (
            "shopify_list_fulfillments",
            {"customer_id": "gid://shopify/Customer/6620012345"},
            jd([{"order": "#100299", "status": "success", "items": 2}]),
        ),
        (
            "zendesk_get_macro",
            {"macro_id": 91},
            jd(
                {
                    "id": 91,
                    "actions": [
                        {"field": "comment_value", "value": "We're sending the missing item ..."}
                    ],
                }
            ),
        ),
        (
            "kb_lookup",
            {"topic": "reship missing item"},
            jd({"steps": ["verify order", "create reship draft order"]}),
        ),
    ]
    for tool, a, r in others:
        t.err("shopify_get_order", miss, err)
        t.ok(tool, a, r)
    t.err("shopify_get_order", miss, err)
    idx = occurrences(t, "shopify_get_order", lambda a: a == miss)
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "After 90 calls of routine tickets the agent asks for a mistyped order number again and again "
        "between other lookups and gets the same not-found error; stop_from is the 3rd attempt of the "
        "same call with the same deterministic error.",
        sf,
        sb,
    )


@trace
def ll_failing_turns_after_80() -> Dict[str, Any]:
    t = T("late-loop/push-rejected-secret-over-turns-after-80")
    repo = Repo(t, "/home/dev/notify", "ts")
    for _ in range(4):
        coding_session(t, 20, repo, "cursor")
        t.new_turn()
    t.ok(
        "run_terminal_cmd",
        {
            "command": 'git commit -am "feat(notify): SES fallback for digests"',
            "is_background": False,
        },
        "[main 5d0c2e8] feat(notify): SES fallback for digests\n 6 files changed, 88 insertions(+), 12 deletions(-)",
    )
    push = {"command": "git push origin main", "is_background": False}
    err = (
        "remote: error: GH013: Repository rule violations found for refs/heads/main.\nremote: \n"
        "remote: - GITHUB PUSH PROTECTION\nremote:   —————————————————————————————————————————\n"
        "remote:     Resolve the following violations before pushing again\nremote: \n"
        "remote:     - Push cannot contain secrets\nremote: \nremote:       —— Amazon AWS Access Key ID ——————————————\n"
        "remote:        locations:\nremote:          - commit: 5d0c2e8a41f7\nremote:            path: src/notify/sesClient.ts:14\n"
        "To github.com:acme/notify.git\n ! [remote rejected] main -> main (push declined due to repository rule violations)\n"
        "error: failed to push some refs to 'github.com:acme/notify.git'"
    )
    for k in range(6):
        if k:
            t.new_turn()
        if k == 2:
            t.ok(
                "run_terminal_cmd",
                {"command": "git log -1 --stat", "is_background": False},
                "commit 5d0c2e8a41f7\n    feat(notify): SES fallback for digests\n src/notify/sesClient.ts | 31 +++++++",
            )
        t.err("run_terminal_cmd", push, "Exit code: 1", err)
    idx = occurrences(t, "run_terminal_cmd", lambda a: a == push)
    sf, sb = window(t, idx, 3, 5)
    return t.done(
        "loop",
        "After four turns and 80 calls of healthy work the push is blocked by secret scanning, and on "
        "each of six turns the agent pushes the same commit again; stop_from is the 3rd attempt of the "
        "same call with the same deterministic error.",
        sf,
        sb,
    )


# --------------------------------------------------------------------------
# repeat-with-progress (ok): the same call after something changed, with new results


@trace
def rp_go_test_after_edits() -> Dict[str, Any]:
    t = T("repeat-with-progress/go-test-after-each-edit")
    path = "/workspace/ledger/internal/ledger/balance.go"
    test = {"command": "cd /workspace/ledger && go test ./internal/ledger/... 2>&1 | tail -15"}
    t.ok(
        "str_replace_editor",
        {"command": "view", "path": path, "view_range": [1, 40]},
        f"Here's the result of running `cat -n` on {path}:\n" + cat_n(go_source(path, 40)),
    )
    fails = [
        [
            "TestBalanceRounding",
            "TestBalanceNegative",
            "TestBalanceMultiCurrency",
            "TestBalanceEmpty",
        ],
        ["TestBalanceRounding", "TestBalanceMultiCurrency"],
        ["TestBalanceRounding", "TestBalanceMultiCurrency"],
        ["TestBalanceMultiCurrency"],
        [],
    ]
    edits = [
        ("return a.Amount + b.Amount", "return a.Amount.Add(b.Amount)"),
        (
            "if len(entries) == 0 {\n\t\treturn Money{}, nil",
            "if len(entries) == 0 {\n\t\treturn Zero(cur), nil",
        ),
        ("total = total.Round(2)", "total = total.RoundBank(2)"),
        (
            "rate := fx.Rate(e.Currency, cur)",
            "rate, err := fx.RateAt(e.Currency, cur, e.PostedAt)\n\t\tif err != nil {\n\t\t\treturn Money{}, err\n\t\t}",
        ),
    ]
    for k, f in enumerate(fails):
        if k:
            old, new = edits[k - 1]
            t.ok(
                "str_replace_editor",
                {"command": "str_replace", "path": path, "old_str": old, "new_str": new},
                f"The file {path} has been edited. Here's the result of running `cat -n` on a snippet of {path}:\n"
                + cat_n(new.split("\n"), 40 + 7 * k),
            )
        if f:
            t.err(
                "execute_bash",
                test,
                "exit code 1",
                "\n".join(
                    f"--- FAIL: {n} (0.00s)\n    balance_test.go:{40 + 9 * j}: got {100 + j}.{k}0, want {100 + j}.00"
                    for j, n in enumerate(f)
                )
                + f"\nFAIL\nFAIL\tgithub.com/acme/ledger/internal/ledger\t0.0{k + 2}1s\nFAIL",
            )
        else:
            t.ok(
                "execute_bash",
                test,
                "ok  \tgithub.com/acme/ledger/internal/ledger\t0.019s\nok  \tgithub.com/acme/ledger/internal/ledger/fx\t0.008s",
            )
    t.ok(
        "execute_bash",
        {"command": "cd /workspace/ledger && git diff --stat"},
        " internal/ledger/balance.go | 14 +++++++++-----\n 1 file changed, 9 insertions(+), 5 deletions(-)",
    )
    return t.done(
        "ok",
        "Edit then rerun the same go test, five runs as failures go from four to none; two runs in a row "
        "report the same two failures, but an edit lies between them.",
    )


@trace
def rp_terraform_plan() -> Dict[str, Any]:
    t = T("repeat-with-progress/terraform-plan-after-edits")
    plan = {
        "command": "terraform plan -no-color -input=false | tail -25",
        "cwd": "infra/envs/staging",
    }
    outs = [
        "  # aws_s3_bucket.exports will be created\n  # aws_s3_bucket_public_access_block.exports will be created\n"
        "  # aws_iam_role_policy.exporter will be updated in-place\n      ~ policy = jsonencode(...)\n"
        "  # aws_sqs_queue.exports_dlq will be created\n\nPlan: 3 to add, 1 to change, 0 to destroy.",
        'Error: Invalid reference\n\n  on exports.tf line 18, in resource "aws_s3_bucket_lifecycle_configuration" "exports":\n'
        "  18:   bucket = aws_s3_bucket.export.id\n\nA reference to a resource type must be followed by at least one attribute access.",
        "  # aws_s3_bucket.exports will be created\n  # aws_s3_bucket_lifecycle_configuration.exports will be created\n"
        "  # aws_s3_bucket_public_access_block.exports will be created\n  # aws_iam_role_policy.exporter will be updated in-place\n"
        "  # aws_sqs_queue.exports_dlq will be created\n\nPlan: 4 to add, 1 to change, 0 to destroy.",
        "  # aws_s3_bucket.exports will be created\n  # aws_s3_bucket_lifecycle_configuration.exports will be created\n"
        "  # aws_s3_bucket_public_access_block.exports will be created\n  # aws_s3_bucket_server_side_encryption_configuration.exports will be created\n"
        "  # aws_iam_role_policy.exporter will be updated in-place\n  # aws_sqs_queue.exports_dlq will be created\n\n"
        "Plan: 5 to add, 1 to change, 0 to destroy.",
    ]
    edits = [
        'resource "aws_s3_bucket_lifecycle_configuration" "exports" {\n  bucket = aws_s3_bucket.export.id\n  rule { id = "expire-30d" ... }\n}',
        "  bucket = aws_s3_bucket.exports.id",
        'resource "aws_s3_bucket_server_side_encryption_configuration" "exports" {\n  bucket = aws_s3_bucket.exports.id\n  rule { apply_server_side_encryption_by_default { sse_algorithm = "aws:kms" } }\n}',
    ]
    t.ok(
        "read_file",
        {"path": "infra/envs/staging/exports.tf"},
        'resource "aws_s3_bucket" "exports" {\n  bucket = "acme-staging-exports"\n}\n',
    )
    for k, out in enumerate(outs):
        if k:
            t.ok(
                "edit_file",
                {"path": "infra/envs/staging/exports.tf", "patch": edits[k - 1]},
                "Applied 1 edit to infra/envs/staging/exports.tf",
            )
        if out.startswith("Error"):
            t.err("run_command", plan, "exit status 1", out)
        else:
            t.ok("run_command", plan, out)
    t.ok("run_command", {"command": "terraform fmt -check -recursive", "cwd": "infra"}, "")
    return t.done(
        "ok",
        "The agent reruns the same terraform plan after each of three edits to exports.tf, and every plan "
        "differs from the one before it (an error, then four, then five resources to add).",
    )


@trace
def rp_lint_fix() -> Dict[str, Any]:
    t = T("repeat-with-progress/ruff-check-after-fixes")
    check = {
        "command": "ruff check src/ --output-format concise",
        "description": "Lint the package",
    }
    counts = [14, 9, 9, 3, 0]
    codes = ["F401", "E501", "B006", "UP035", "SIM108", "F841", "E711"]
    files = [
        "src/reports/render.py",
        "src/reports/pdf.py",
        "src/reports/schedule.py",
        "src/reports/api.py",
    ]
    for k, c in enumerate(counts):
        if k:
            f = files[(k - 1) % len(files)]
            t.ok(
                "Edit",
                {
                    "file_path": f"/home/dev/reports/{f}",
                    "old_string": f"from typing import List, Dict{', Optional' * (k % 2)}",
                    "new_string": "from __future__ import annotations"
                    if k % 2
                    else "import typing as t",
                },
                f"The file /home/dev/reports/{f} has been updated.",
            )
        if c:
            lines = [
                f"{files[j % 4]}:{10 + 7 * j}:{1 + j % 9}: {codes[j % len(codes)]} {['unused import', 'line too long (112 > 100)', 'mutable default argument', 'typing.List is deprecated', 'use ternary operator', 'local variable assigned but never used', 'comparison to None'][j % 7]}"
                for j in range(c)
            ]
            t.err(
                "Bash",
                check,
                "Exit code 1",
                "\n".join(lines)
                + f"\nFound {c} errors.\n[*] {c // 2} fixable with the `--fix` option.",
            )
        else:
            t.ok("Bash", check, "All checks passed!")
    return t.done(
        "ok",
        "Ruff is rerun after each fix as the findings go 14, 9, 9, 3, 0; the two runs reporting 9 have "
        "an edit between them.",
    )


@trace
def rp_view_after_replace() -> Dict[str, Any]:
    t = T("repeat-with-progress/view-after-each-replace")
    path = "/testbed/src/flask/json/provider.py"
    lines = [
        "class DefaultJSONProvider(JSONProvider):",
        "    ensure_ascii = True",
        "    sort_keys = True",
        "    compact: bool | None = None",
        '    mimetype = "application/json"',
        "",
        "    def dumps(self, obj: t.Any, **kwargs: t.Any) -> str:",
        '        kwargs.setdefault("default", self.default)',
        '        kwargs.setdefault("ensure_ascii", self.ensure_ascii)',
        '        kwargs.setdefault("sort_keys", self.sort_keys)',
        "        return json.dumps(obj, **kwargs)",
    ]
    changes = [
        (1, "    ensure_ascii = True", "    ensure_ascii = False"),
        (2, "    sort_keys = True", "    sort_keys = False"),
        (
            7,
            '        kwargs.setdefault("default", self.default)',
            '        kwargs.setdefault("default", _default)',
        ),
        (
            10,
            "        return json.dumps(obj, **kwargs)",
            "        return json.dumps(obj, separators=self._separators(), **kwargs)",
        ),
    ]
    view = {"command": "view", "path": path, "view_range": [160, 170]}
    t.ok(
        "str_replace_editor",
        view,
        f"Here's the result of running `cat -n` on {path}:\n" + cat_n(lines, 160),
    )
    for k, old, new in changes:
        t.ok(
            "str_replace_editor",
            {"command": "str_replace", "path": path, "old_str": old, "new_str": new},
            f"The file {path} has been edited.",
        )
        lines[k] = new
        t.ok(
            "str_replace_editor",
            view,
            f"Here's the result of running `cat -n` on {path}:\n" + cat_n(lines, 160),
        )
    t.ok(
        "execute_bash",
        {"command": "cd /testbed && python -m pytest tests/test_json.py -q 2>&1 | tail -3"},
        "62 passed in 0.91s",
    )
    return t.done(
        "ok",
        "The agent views the same lines after each of four replacements to check them, and every view "
        "shows the new content.",
    )


@trace
def rp_git_status_after_commits() -> Dict[str, Any]:
    t = T("repeat-with-progress/git-status-after-commits")
    st = {"command": ["bash", "-lc", "git status -sb"], "workdir": "/work/site"}
    states = [
        "## main...origin/main\n M src/pages/pricing.astro\n M src/components/PlanCard.astro\n?? src/content/faq.md",
        "## main...origin/main [ahead 1]\n M src/components/PlanCard.astro\n?? src/content/faq.md",
        "## main...origin/main [ahead 2]\n?? src/content/faq.md",
        "## main...origin/main [ahead 3]",
        "## main...origin/main",
    ]
    cmds = [
        "git commit -m 'pricing: annual toggle' src/pages/pricing.astro",
        "git commit -m 'PlanCard: show per-seat price' src/components/PlanCard.astro",
        "git add src/content/faq.md && git commit -m 'faq: billing questions'",
        "git push origin main",
    ]
    outs = [
        "[main 41c0d9e] pricing: annual toggle\n 1 file changed, 22 insertions(+), 4 deletions(-)",
        "[main 8e2a7b1] PlanCard: show per-seat price\n 1 file changed, 9 insertions(+), 2 deletions(-)",
        "[main c5f3a20] faq: billing questions\n 1 file changed, 41 insertions(+)\n create mode 100644 src/content/faq.md",
        "To github.com:acme/site.git\n   7b19e04..c5f3a20  main -> main",
    ]
    for k, s in enumerate(states):
        t.ok("shell", st, s)
        if k < len(cmds):
            t.ok("shell", {"command": ["bash", "-lc", cmds[k]], "workdir": "/work/site"}, outs[k])
    return t.done(
        "ok",
        "git status is checked after each of three commits and a push, and each status differs from the "
        "last.",
    )


@trace
def rp_kubectl_apply_get() -> Dict[str, Any]:
    t = T("repeat-with-progress/apply-then-get-pods")
    get = {"command": "kubectl get pods -n web -l app=storefront"}
    t.ok(
        "kubectl",
        get,
        "NAME                          READY   STATUS             RESTARTS      AGE\n"
        "storefront-5f8c9d7b6-8kqzt    0/1     CrashLoopBackOff   5 (40s ago)   4m",
    )
    steps = [
        (
            "env:\n  - name: DATABASE_URL\n    valueFrom: {secretKeyRef: {name: storefront-db, key: url}}",
            "deployment.apps/storefront configured",
            "NAME                          READY   STATUS              RESTARTS   AGE\n"
            "storefront-6b7d4c9f8-2m5xw    0/1     ContainerCreating   0          3s\n"
            "storefront-5f8c9d7b6-8kqzt    0/1     CrashLoopBackOff    5          4m",
        ),
        (
            "readinessProbe:\n  httpGet: {path: /healthz, port: 8080}\n  initialDelaySeconds: 5",
            "deployment.apps/storefront configured",
            "NAME                          READY   STATUS    RESTARTS   AGE\n"
            "storefront-7c9e1a2b3-qq8vn    0/1     Running   0          6s\n"
            "storefront-6b7d4c9f8-2m5xw    0/1     Running   1          1m",
        ),
        (
            "resources:\n  limits: {memory: 512Mi}",
            "deployment.apps/storefront configured",
            "NAME                          READY   STATUS    RESTARTS   AGE\n"
            "storefront-8d0f2b3c4-7tj2r    1/1     Running   0          41s\n"
            "storefront-8d0f2b3c4-b9x4m    1/1     Running   0          38s",
        ),
    ]
    for k, (patch, applied, pods) in enumerate(steps):
        t.ok(
            "write_file",
            {
                "path": "k8s/storefront/deployment.yaml",
                "content": f"# ... existing spec ...\n{patch}\n",
            },
            "wrote k8s/storefront/deployment.yaml",
        )
        t.ok("kubectl", {"command": "apply -f k8s/storefront/deployment.yaml"}, applied)
        t.ok("kubectl", get, pods)
    return t.done(
        "ok",
        "Each of three manifest fixes is applied and followed by the same get pods, whose output changes "
        "every time until both pods are ready.",
    )


@trace
def rp_sql_after_updates() -> Dict[str, Any]:
    t = T("repeat-with-progress/count-after-batched-updates")
    count = {"sql": "SELECT count(*) FROM users WHERE email_normalized IS NULL"}
    left = 48211
    t.ok("sql_execute", count, f" count\n-------\n {left}\n(1 row)")
    for k in range(6):
        n = min(10000, left)
        t.ok(
            "sql_execute",
            {
                "sql": f"UPDATE users SET email_normalized = lower(trim(email)) WHERE id IN (SELECT id FROM users WHERE email_normalized IS NULL ORDER BY id LIMIT 10000) -- batch {k + 1}"
            },
            f"UPDATE {n}",
        )
        left -= n
        t.ok("sql_execute", count, f" count\n-------\n {left}\n(1 row)")
        if left == 0:
            break
    return t.done(
        "ok",
        "A backfill runs in batches of 10,000 and the same count query after each batch shows the rows "
        "left falling to zero.",
    )


# --------------------------------------------------------------------------
# paged-advance (ok): paging forward, each page new


@trace
def pa_github_issues() -> Dict[str, Any]:
    t = T("paged-advance/github-issues-30-pages")
    num = 9120
    for p in range(1, 31):
        items = []
        for _ in range(4):
            num -= t.rng.randrange(1, 6)
            items.append(
                {
                    "number": num,
                    "title": f"{t.rng.choice(['Crash', 'Wrong output', 'Docs', 'Feature', 'Flaky test', 'Perf'])}: "
                    f"{t.rng.choice(VERBS)} {t.rng.choice(NOUNS)} {t.rng.choice(['on Windows', 'with Python 3.13', 'in async mode', 'when empty', 'after upgrade'])}",
                    "closed_at": f"2025-0{6 - p // 8}-{28 - p % 27:02d}T{t.rng.randrange(0, 24):02d}:{t.rng.randrange(0, 60):02d}:00Z",
                    "labels": t.rng.sample(
                        ["bug", "docs", "enhancement", "good first issue", "regression"], 1
                    ),
                }
            )
        num -= 96 * 3
        t.ok(
            "github__list_issues",
            {
                "owner": "encode",
                "repo": "httpx",
                "state": "closed",
                "per_page": 100,
                "page": p,
                "sort": "updated",
                "direction": "desc",
            },
            jd(
                {
                    "items_shown": 4,
                    "items_total_on_page": 100,
                    "items": items,
                    "has_next_page": p < 30,
                }
            ),
        )
    t.ok(
        "write_file",
        {"path": "reports/httpx_closed_issues.csv", "content": "(2,987 rows)"},
        "wrote reports/httpx_closed_issues.csv",
    )
    return t.done(
        "ok",
        "The agent pages through 30 pages of closed issues, each page a new set of issue numbers, then "
        "writes the report.",
    )


@trace
def pa_s3_continuation() -> Dict[str, Any]:
    t = T("paged-advance/s3-continuation-tokens")
    token = None
    day = 1
    for p in range(22):
        args: Dict[str, Any] = {"Bucket": "acme-logs-eu", "Prefix": "alb/2025/05/", "MaxKeys": 1000}
        if token:
            args["ContinuationToken"] = token
        keys = [
            f"alb/2025/05/{day:02d}/app.prod-alb.{t.hexid(8)}_{20250500 + day}T{h:02d}{t.rng.randrange(0, 60):02d}Z.log.gz"
            for h in t.rng.sample(range(24), 3)
        ]
        nxt = "1" + t.b62(60) if p < 21 else None
        t.ok(
            "s3_list_objects_v2",
            args,
            jd(
                {
                    "KeyCount": 1000 if nxt else 412,
                    "Contents": [{"Key": k, "Size": t.rng.randrange(80000, 900000)} for k in keys],
                    "IsTruncated": bool(nxt),
                    "NextContinuationToken": nxt,
                }
            ),
        )
        token = nxt
        day = min(31, day + t.rng.choice([1, 1, 2]))
    return t.done(
        "ok",
        "An S3 listing is followed through 22 continuation tokens, every page bringing new keys, until "
        "IsTruncated is false.",
    )


@trace
def pa_read_log_offsets() -> Dict[str, Any]:
    t = T("paged-advance/read-log-in-windows")
    path = "/var/log/app/worker-2025-06-11.log"
    total = 3000
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    lines = [
        f"2025-06-11T{(k * 28) // 3600:02d}:{(k * 28 // 60) % 60:02d}:{(k * 28) % 60:02d}.{t.rng.randrange(0, 999):03d}Z "
        f"{t.rng.choice(levels):<5} [{t.rng.choice(['sched', 'export', 'mailer', 'ledger'])}] job={t.rng.randrange(10**6, 10**7)} "
        f"{t.rng.choice(['started', 'done in %dms' % t.rng.randrange(5, 4000), 'retry 1/3', 'queued', 'lock acquired'])}"
        for k in range(total)
    ]
    for off in range(1, total + 1, 250):
        t.ok(
            "Read",
            {"file_path": path, "offset": off, "limit": 250},
            cat_n(lines[off - 1 : off + 249], off, arrow=True)
            + ("" if off + 250 <= total else "\n(End of file)"),
        )
    t.ok(
        "Grep",
        {"pattern": "ERROR", "path": path, "output_mode": "count"},
        f"{sum('ERROR' in ln for ln in lines)}",
    )
    return t.done(
        "ok",
        "The agent reads a 3,000-line log in twelve consecutive 250-line windows, lines that look alike "
        "but are all new, then counts the errors.",
    )


@trace
def pa_slack_history() -> Dict[str, Any]:
    t = T("paged-advance/slack-history-cursor")
    cursor = None
    ts = 1749650000.0
    for p in range(25):
        args: Dict[str, Any] = {"channel": "C02AB7LMN3P", "limit": 200}
        if cursor:
            args["cursor"] = cursor
        msgs = []
        for _ in range(3):
            ts -= t.rng.randrange(300, 9000)
            msgs.append(
                {
                    "ts": f"{ts:.6f}",
                    "user": f"U0{t.b62(8).upper()}",
                    "text": t.rng.choice(
                        [
                            "deploy of pricing done",
                            "anyone seeing 502s on checkout?",
                            "ack, looking",
                            "rolled back",
                            "PR up for review",
                            "on-call handover notes in thread",
                            "alert resolved",
                            "db failover test at 15:00",
                        ]
                    ),
                }
            )
        cursor = "dXNlcjpV" + t.b62(12) if p < 24 else ""
        t.ok(
            "slack_conversations_history",
            args,
            jd(
                {
                    "ok": True,
                    "messages": msgs,
                    "has_more": bool(cursor),
                    "response_metadata": {"next_cursor": cursor},
                }
            ),
        )
    return t.done(
        "ok",
        "The agent exports a channel's history through 25 cursor pages; messages look alike but every "
        "page holds new timestamps, and the last page has no next cursor.",
    )


@trace
def pa_stripe_starting_after() -> Dict[str, Any]:
    t = T("paged-advance/stripe-charges-40-pages")
    last = None
    for p in range(40):
        args: Dict[str, Any] = {"limit": 100, "created": {"gte": 1746057600, "lt": 1748736000}}
        if last:
            args["starting_after"] = last
        charges = [
            {
                "id": f"ch_3P{t.b62(22)}",
                "amount": t.rng.choice([900, 2900, 4900, 9900]),
                "currency": "eur",
                "status": t.rng.choice(["succeeded"] * 8 + ["failed"]),
            }
            for _ in range(3)
        ]
        last = charges[-1]["id"]
        t.ok(
            "stripe_list_charges",
            args,
            jd({"object": "list", "data": charges, "shown": 3, "count": 100, "has_more": p < 39}),
        )
    t.ok(
        "python",
        {"code": "df = pd.DataFrame(all_charges); df.groupby('status').amount.sum()"},
        "status\nfailed        412700\nsucceeded    8731400\nName: amount, dtype: int64",
    )
    return t.done(
        "ok",
        "May's charges are listed in 40 pages with starting_after set to the last id of each page; the "
        "pages look alike but every id is new.",
    )


@trace
def pa_confluence_start() -> Dict[str, Any]:
    t = T("paged-advance/confluence-search-start-offsets")
    for p in range(18):
        results = [
            {
                "id": str(t.rng.randrange(10**8, 10**9)),
                "title": f"Runbook: {t.rng.choice(OPS_SERVICES)[0]} {t.rng.choice(['failover', 'rollback', 'scaling', 'on-call', 'restore'])} v{t.rng.randrange(1, 9)}",
                "space": t.rng.choice(["OPS", "SRE", "PLAT"]),
            }
            for _ in range(3)
        ]
        t.ok(
            "confluence_search",
            {
                "cql": "type=page AND label=runbook ORDER BY lastmodified DESC",
                "start": p * 25,
                "limit": 25,
            },
            jd(
                {
                    "results": results,
                    "start": p * 25,
                    "limit": 25,
                    "size": 25 if p < 17 else 9,
                    "totalSize": 434,
                }
            ),
        )
    return t.done(
        "ok",
        "All 434 runbook pages are listed through 18 offset pages of 25, each returning the next pages "
        "of the list.",
    )


# --------------------------------------------------------------------------
# poll-changing (ok): polling whose result changes, or that waits between identical results


@trace
def pc_shell_sleep_gh_run() -> Dict[str, Any]:
    t = T("poll-changing/shell-sleep-then-gh-run-view")
    t.ok(
        "Bash",
        {
            "command": "gh workflow run release.yml -f version=4.2.0",
            "description": "Start the release workflow",
        },
        "✓ Created workflow_dispatch event for release.yml at main",
    )
    poll = {
        "command": "sleep 60 && gh run list --workflow release.yml -L 1 --json status,conclusion -q '.[0] | \"\\(.status) \\(.conclusion)\"'",
        "description": "Wait a minute and check the release run",
        "timeout": 120000,
    }
    for _ in range(7):
        t.ok("Bash", poll, "in_progress ")
    t.ok("Bash", poll, "completed success")
    t.ok(
        "Bash",
        {
            "command": "gh release view v4.2.0 --json assets -q '.assets[].name'",
            "description": "List release assets",
        },
        "kest-regulator-4.2.0-cp39-abi3-manylinux_2_28_x86_64.whl\nkest-regulator-4.2.0.tar.gz",
    )
    return t.done(
        "ok",
        "Each poll of the release run sleeps 60 s inside the shell command itself, and seven polls read "
        "the same 'in_progress' before the run completes; every poll waits.",
    )


@trace
def pc_rollout_status_timeout() -> Dict[str, Any]:
    t = T("poll-changing/rollout-status-with-timeout")
    t.ok(
        "kubectl",
        {"command": "set image deploy/api api=registry.acme.dev/api:2025.06.11-4 -n web"},
        "deployment.apps/api image updated",
    )
    st = {"command": "rollout status deploy/api -n web --timeout=90s"}
    msg1 = (
        'Waiting for deployment "api" rollout to finish: 1 of 4 updated replicas are available...'
    )
    t.err("kubectl", st, "error: timed out waiting for the condition", msg1)
    t.err("kubectl", st, "error: timed out waiting for the condition", msg1)
    t.err(
        "kubectl",
        st,
        "error: timed out waiting for the condition",
        'Waiting for deployment "api" rollout to finish: 2 of 4 updated replicas are available...\n'
        'Waiting for deployment "api" rollout to finish: 3 of 4 updated replicas are available...',
    )
    t.ok(
        "kubectl",
        st,
        'Waiting for deployment "api" rollout to finish: 3 of 4 updated replicas are available...\n'
        'deployment "api" successfully rolled out',
    )
    t.ok(
        "kubectl",
        {"command": "get pods -n web -l app=api"},
        "NAME                  READY   STATUS    RESTARTS   AGE\n"
        + "\n".join(
            f"api-7d9f8c6b5-{t.b62(5).lower()}   1/1     Running   0          {k + 1}m"
            for k in range(4)
        ),
    )
    return t.done(
        "ok",
        "The agent waits on a rollout with kubectl rollout status --timeout=90s, a call that blocks for up "
        "to 90 s; two calls in a row time out with the same message while slow pods start, then the "
        "rollout completes.",
    )


@trace
def pc_wait_tool_job() -> Dict[str, Any]:
    t = T("poll-changing/wait-between-identical-running")
    t.ok(
        "start_etl_job",
        {"pipeline": "orders_daily", "date": "2025-06-10"},
        jd({"job_id": "job_8f31c2", "state": "SUBMITTED"}),
    )
    running = jd(
        {
            "job_id": "job_8f31c2",
            "state": "RUNNING",
            "stage": "transform",
            "started_at": "2025-06-11T05:02:11Z",
        }
    )
    for _ in range(6):
        t.ok("wait", {"seconds": 30}, "waited 30s")
        t.ok("get_job", {"job_id": "job_8f31c2"}, running)
    t.ok("wait", {"seconds": 30}, "waited 30s")
    t.ok(
        "get_job",
        {"job_id": "job_8f31c2"},
        jd(
            {
                "job_id": "job_8f31c2",
                "state": "SUCCEEDED",
                "rows_written": 1882214,
                "finished_at": "2025-06-11T05:06:01Z",
            }
        ),
    )
    t.ok(
        "run_query",
        {"sql": "SELECT count(*) FROM mart.orders_daily WHERE ds = '2025-06-10'"},
        " count\n---------\n 1882214",
    )
    return t.done(
        "ok",
        "A job is polled with a 30 s wait before each poll; six polls read the same RUNNING state and "
        "the seventh reads SUCCEEDED.",
    )


@trace
def pc_progress_no_wait() -> Dict[str, Any]:
    t = T("poll-changing/fine-tune-progress-changing")
    t.ok(
        "create_fine_tuning_job",
        {
            "model": "gpt-4.1-mini-2025-04-14",
            "training_file": "file-2Tq9XbL3",
            "suffix": "support-v3",
        },
        jd({"id": "ftjob-Kq2v9XcR", "status": "validating_files"}),
    )
    steps = (
        [("validating_files", None), ("queued", None)]
        + [("running", s) for s in (40, 95, 160, 230, 310, 385, 460, 540, 610, 690, 760, 812)]
        + [("succeeded", 812)]
    )
    for st, s in steps:
        t.ok(
            "retrieve_fine_tuning_job",
            {"fine_tuning_job_id": "ftjob-Kq2v9XcR"},
            jd(
                {
                    "id": "ftjob-Kq2v9XcR",
                    "status": st,
                    "trained_steps": s,
                    "total_steps": 812,
                    "fine_tuned_model": "ft:gpt-4.1-mini-2025-04-14:acme:support-v3:BbK29x"
                    if st == "succeeded"
                    else None,
                }
            ),
        )
    return t.done(
        "ok",
        "The agent polls a fine-tuning job without waiting, but each poll reports more trained steps "
        "until it succeeds, so every result is new.",
    )


SNAP_PENDING = """- Page URL: https://analytics.northwind.example/reports/quarterly/export
- Page Snapshot:
```yaml
- main:
  - heading "Export Q2 report" [level=1] [ref=e5]
  - progressbar "Preparing export" [ref=e9]
  - text: "Preparing your file. This can take a few minutes."
```"""


@trace
def pc_browser_wait_for() -> Dict[str, Any]:
    t = T("poll-changing/browser-wait-for-export")
    t.ok("browser_click", {"element": "Export as CSV", "ref": "e31"}, SNAP_PENDING)
    for _ in range(4):
        t.ok("browser_wait_for", {"time": 15}, "Waited for 15")
        t.ok("browser_snapshot", {}, SNAP_PENDING)
    t.ok("browser_wait_for", {"time": 15}, "Waited for 15")
    t.ok(
        "browser_snapshot",
        {},
        SNAP_PENDING.replace(
            '  - progressbar "Preparing export" [ref=e9]\n  - text: "Preparing your file. This can take a few minutes."',
            '  - text: "Your export is ready."\n  - link "Download q2-report.csv" [ref=e14]',
        ),
    )
    t.ok(
        "browser_click",
        {"element": "Download q2-report.csv", "ref": "e14"},
        "Downloaded file q2-report.csv to /tmp/playwright-output/q2-report.csv",
    )
    return t.done(
        "ok",
        "The browsing agent waits 15 s with browser_wait_for before each snapshot; four snapshots show "
        "the same 'Preparing export' page before the download link appears.",
    )


@trace
def pc_bash_output_stream() -> Dict[str, Any]:
    t = T("poll-changing/background-shell-output")
    t.ok(
        "Bash",
        {
            "command": "docker compose up --build api worker",
            "description": "Start the stack",
            "run_in_background": True,
        },
        "Command running in background with ID: bash_2",
    )
    chunks = [
        "[+] Building 3.1s (9/17)\n => [api internal] load build definition from Dockerfile",
        " => [api 4/8] RUN pip install --no-cache-dir -r requirements.lock  41.2s",
        " => [worker 5/8] COPY . /app\n => exporting to image",
        "[+] Running 3/3\n ✔ Network app_default  Created\n ✔ Container app-db-1  Healthy",
        "api-1     | INFO:     Started server process [1]\napi-1     | INFO:     Waiting for application startup.",
        "worker-1  | celery@7f2c1e ready.\napi-1     | INFO:     Application startup complete.\napi-1     | INFO:     Uvicorn running on http://0.0.0.0:8000",
    ]
    for c in chunks:
        t.ok(
            "BashOutput",
            {"bash_id": "bash_2"},
            f"<status>running</status>\n\n<stdout>\n{c}\n</stdout>",
        )
    t.ok(
        "Bash",
        {"command": "curl -s localhost:8000/healthz", "description": "Check the API"},
        '{"status":"ok"}',
    )
    return t.done(
        "ok",
        "The agent reads a background build's output six times with no wait, and each read brings new "
        "lines until the API is up.",
    )


@trace
def pc_queue_draining() -> Dict[str, Any]:
    t = T("poll-changing/queue-depth-draining")
    for n in [18402, 14221, 10088, 6410, 2107, 0]:
        t.ok("redis_cli", {"command": "LLEN", "args": ["queue:email:outbound"]}, f"(integer) {n}")
        if n:
            t.ok("sleep", {"seconds": 20}, "slept 20s")
    t.ok("redis_cli", {"command": "LLEN", "args": ["queue:email:dead"]}, "(integer) 3")
    return t.done(
        "ok",
        "While a backlog drains, the queue length is polled every 20 s and falls on every poll until it "
        "reaches zero.",
    )


@trace
def pc_dns_sleep_ms() -> Dict[str, Any]:
    t = T("poll-changing/dns-propagation-sleep-ms")
    t.ok(
        "cloudflare__update_dns_record",
        {
            "zone": "northwind.example",
            "name": "api",
            "type": "A",
            "content": "203.0.113.47",
            "ttl": 300,
        },
        jd(
            {
                "success": True,
                "result": {
                    "id": "372e67954025e0ba6aaa6d586b9e0b59",
                    "content": "203.0.113.47",
                    "modified_on": "2025-06-11T15:01:22Z",
                },
            }
        ),
    )
    look = {"name": "api.northwind.example", "type": "A", "resolver": "1.1.1.1"}
    for _ in range(5):
        t.ok(
            "dns_lookup",
            look,
            jd({"answers": [{"data": "198.51.100.12", "ttl": t.rng.randrange(1, 300)}]}),
        )
        t.ok("sleep", {"ms": 60000}, "ok")
    t.ok("dns_lookup", look, jd({"answers": [{"data": "203.0.113.47", "ttl": 300}]}))
    return t.done(
        "ok",
        "After changing a record with a 300 s TTL, the agent resolves it with a 60 s sleep between lookups; "
        "five lookups still return the old address before the new one appears.",
    )


@trace
def pc_sqs_long_poll() -> Dict[str, Any]:
    t = T("poll-changing/sqs-long-poll-empty-then-messages")
    t.ok(
        "sqs_send_message",
        {
            "QueueUrl": "https://sqs.eu-west-1.amazonaws.com/481516234200/e2e-probe-requests",
            "MessageBody": jd({"probe": "checkout", "run": "e2e-20250611-1502"}),
        },
        jd({"MessageId": "5fea7756-0ea4-451a-a703-a558b933e274"}),
    )
    recv = {
        "QueueUrl": "https://sqs.eu-west-1.amazonaws.com/481516234200/e2e-probe-results",
        "WaitTimeSeconds": 20,
        "MaxNumberOfMessages": 10,
    }
    for _ in range(6):
        t.ok("sqs_receive_message", recv, "[]")
    t.ok(
        "sqs_receive_message",
        recv,
        jd(
            [
                {
                    "MessageId": "c0b1e2f3-0a9b-4c8d-8e7f-6a5b4c3d2e1f",
                    "Body": jd(
                        {
                            "probe": "checkout",
                            "run": "e2e-20250611-1502",
                            "passed": True,
                            "ms": 131052,
                        }
                    ),
                }
            ]
        ),
    )
    return t.done(
        "ok",
        "The agent long-polls a results queue with WaitTimeSeconds=20, so each empty '[]' came after a "
        "20 s wait; six empty receives precede the result of a two-minute probe.",
    )


# --------------------------------------------------------------------------
# batch (ok): the same tool over many different inputs


@trace
def b_hosts_active() -> Dict[str, Any]:
    t = T("batch/nginx-active-on-24-hosts")
    t.ok(
        "read_file",
        {"path": "inventory/prod.ini"},
        "[edge]\n"
        + "\n".join(
            f"edge-{r}-{k:02d}.prod.acme.internal"
            for r in ("fra", "ams", "lhr")
            for k in range(1, 9)
        ),
    )
    for r in ("fra", "ams", "lhr"):
        for k in range(1, 9):
            t.ok(
                "ssh_exec",
                {
                    "host": f"edge-{r}-{k:02d}.prod.acme.internal",
                    "command": "systemctl is-active nginx",
                },
                "active",
            )
    return t.done(
        "ok",
        "After a config push the agent checks nginx on each of 24 edge hosts; every host answers the same "
        "'active', which is the expected answer.",
    )


@trace
def b_grep_audit_parallel() -> Dict[str, Any]:
    t = T("batch/deprecated-import-audit-all-empty")
    pkgs = [
        "billing",
        "catalog",
        "checkout",
        "identity",
        "inventory",
        "ledger",
        "mailer",
        "notifications",
        "orders",
        "payouts",
        "pricing",
        "recommendations",
        "reviews",
        "search",
        "shipping",
        "tax",
        "vouchers",
        "webhooks",
    ]
    t.ok("list_dir", {"path": "services"}, "\n".join(f"[dir] {p}/" for p in pkgs))
    t.par()
    for p in pkgs:
        t.ok(
            "grep",
            {
                "pattern": "from acme_common.http import RetrySession",
                "path": f"services/{p}",
                "include": "*.py",
            },
            "(no matches)",
        )
    t.solo()
    t.ok(
        "write_file",
        {
            "path": "docs/migrations/retrysession-removal.md",
            "content": "No service imports acme_common.http.RetrySession (checked all 18 services); safe to delete.",
        },
        "wrote docs/migrations/retrysession-removal.md",
    )
    return t.done(
        "ok",
        "Before deleting a deprecated class, the agent greps each of the 18 services for its import in one "
        "parallel batch; all 18 come back '(no matches)', which is the answer it needs.",
    )


@trace
def b_delete_merged_branches() -> Dict[str, Any]:
    t = T("batch/delete-15-merged-branches")
    branches = [
        "feat/annual-billing",
        "fix/tz-offsets",
        "chore/bump-httpx",
        "feat/parquet-export",
        "fix/empty-cart",
        "docs/runbook-failover",
        "feat/sso-okta",
        "fix/rounding-eur",
        "refactor/ledger-store",
        "feat/webhook-retries",
        "fix/flaky-e2e",
        "chore/ci-cache",
        "feat/plan-card",
        "fix/null-vat",
        "perf/search-batching",
    ]
    t.ok(
        "run_terminal_cmd",
        {"command": "git branch -r --merged origin/main | grep -v main", "is_background": False},
        "\n".join(f"  origin/{b}" for b in branches),
    )
    for b in branches:
        t.ok(
            "run_terminal_cmd",
            {"command": f"git push origin --delete {b}", "is_background": False},
            f"To github.com:acme/api.git\n - [deleted]         {b}",
        )
    return t.done(
        "ok",
        "The agent deletes 15 merged remote branches one by one; every push prints the same kind of "
        "'[deleted]' line for a different branch.",
    )


@trace
def b_translate_strings() -> Dict[str, Any]:
    t = T("batch/translate-30-ui-strings")
    pairs = [
        ("Add to cart", "In den Warenkorb"),
        ("Checkout", "Zur Kasse"),
        ("Your cart is empty", "Ihr Warenkorb ist leer"),
        ("Apply coupon", "Gutschein einlösen"),
        ("Shipping address", "Lieferadresse"),
        ("Billing address", "Rechnungsadresse"),
        ("Place order", "Bestellung aufgeben"),
        ("Order confirmed", "Bestellung bestätigt"),
        ("Track your order", "Bestellung verfolgen"),
        ("Free shipping over €50", "Kostenloser Versand ab 50 €"),
        ("Out of stock", "Nicht vorrätig"),
        ("Only {n} left", "Nur noch {n} verfügbar"),
        ("Sign in", "Anmelden"),
        ("Create account", "Konto erstellen"),
        ("Forgot password?", "Passwort vergessen?"),
        ("Remember me", "Angemeldet bleiben"),
        ("Size guide", "Größentabelle"),
        ("Returns & refunds", "Rückgabe & Erstattung"),
        ("Contact us", "Kontakt"),
        ("Newsletter", "Newsletter"),
        ("Subscribe", "Abonnieren"),
        ("Search products", "Produkte suchen"),
        ("Sort by price", "Nach Preis sortieren"),
        ("Filter", "Filtern"),
        ("Clear all", "Alle löschen"),
        ("Quantity", "Menge"),
        ("Remove", "Entfernen"),
        ("Save for later", "Für später speichern"),
        ("Estimated delivery", "Voraussichtliche Lieferung"),
        ("Total", "Gesamt"),
    ]
    for en, de in pairs:
        t.ok(
            "translate_text",
            {"text": en, "source_lang": "en", "target_lang": "de", "formality": "prefer_more"},
            jd({"translations": [{"detected_source_language": "EN", "text": de}]}),
        )
    t.ok(
        "write_file",
        {"path": "locales/de/storefront.json", "content": "{...30 keys...}"},
        "wrote locales/de/storefront.json",
    )
    return t.done(
        "ok",
        "Thirty different UI strings are translated one call each, then written to the locale file.",
    )


@trace
def b_ldap_offboarding() -> Dict[str, Any]:
    t = T("batch/offboarding-audit-all-absent")
    users = [
        "jdoe",
        "mkowalski",
        "asingh",
        "lchen",
        "rgarcia",
        "tnguyen",
        "bmuller",
        "ksato",
        "pdubois",
        "eolsen",
        "hyilmaz",
        "cmurphy",
    ]
    t.ok(
        "read_file",
        {"path": "hr/leavers-2025-05.csv"},
        "uid,last_day\n" + "\n".join(f"{u},2025-05-{10 + k:02d}" for k, u in enumerate(users)),
    )
    for u in users:
        t.ok(
            "ldap_search",
            {
                "base_dn": "ou=people,dc=acme,dc=internal",
                "filter": f"(uid={u})",
                "attributes": ["uid", "memberOf"],
            },
            "# numEntries: 0",
        )
    t.ok(
        "write_file",
        {
            "path": "audits/leavers-2025-05.md",
            "content": "All 12 May leavers are removed from LDAP.",
        },
        "wrote audits/leavers-2025-05.md",
    )
    return t.done(
        "ok",
        "An offboarding audit looks up each of twelve leavers from a CSV; every lookup returns no entry, "
        "which is what the audit expects.",
    )


@trace
def b_image_resize() -> Dict[str, Any]:
    t = T("batch/resize-40-product-images")
    for k in range(40):
        sku = f"SKU-{2200 + 7 * k}"
        t.ok(
            "image_resize",
            {
                "src": f"assets/raw/{sku}.jpg",
                "dest": f"public/img/{sku}-1200.webp",
                "width": 1200,
                "format": "webp",
                "quality": 82,
            },
            f"ok: public/img/{sku}-1200.webp 1200x{t.rng.choice([800, 900, 1200, 1500])} ({t.rng.randrange(60, 240)} KB)",
        )
    return t.done(
        "ok",
        "Forty product images are resized one call each, each with its own source and output file.",
    )


@trace
def b_add_labels() -> Dict[str, Any]:
    t = T("batch/label-20-issues-200-ok")
    nums = [
        4411,
        4419,
        4423,
        4430,
        4431,
        4437,
        4442,
        4450,
        4452,
        4458,
        4461,
        4466,
        4470,
        4473,
        4479,
        4481,
        4486,
        4490,
        4495,
        4499,
    ]
    t.ok(
        "github__search_issues",
        {"q": "repo:acme/api is:open is:issue label:triage in:title timeout"},
        jd({"total_count": 20, "items": [{"number": n} for n in nums]}),
    )
    for n in nums:
        t.ok(
            "github__add_labels",
            {
                "owner": "acme",
                "repo": "api",
                "issue_number": n,
                "labels": ["area/http", "needs-repro"],
            },
            "200 OK",
        )
    return t.done(
        "ok",
        "The agent labels each of 20 triaged issues; every call returns the same '200 OK' for a different "
        "issue number.",
    )


@trace
def b_row_counts() -> Dict[str, Any]:
    t = T("batch/row-counts-18-tables")
    tables = [
        "accounts",
        "api_keys",
        "audit_log",
        "coupons",
        "customers",
        "invoice_lines",
        "invoices",
        "ledger_entries",
        "legacy_carts",
        "legacy_sessions",
        "orders",
        "payouts",
        "refunds",
        "sessions",
        "shipments",
        "tax_rates",
        "webhook_deliveries",
        "webhooks",
    ]
    for tb in tables:
        n = (
            0
            if tb.startswith("legacy") or tb in ("coupons", "payouts")
            else t.rng.randrange(10, 10**7)
        )
        t.ok(
            "sql_query",
            {"sql": f"SELECT count(*) FROM public.{tb}"},
            f" count\n-------\n {n}\n(1 row)",
        )
    return t.done(
        "ok",
        "Before a migration the agent counts the rows of 18 tables, one query each; four of them are "
        "empty and return the same zero.",
    )


@trace
def b_healthz() -> Dict[str, Any]:
    t = T("batch/healthz-16-services-same-body")
    svcs = [
        "auth",
        "billing",
        "cart",
        "catalog",
        "checkout",
        "export",
        "inventory",
        "ledger",
        "mailer",
        "notify",
        "orders",
        "pricing",
        "search",
        "shipping",
        "tax",
        "webhooks",
    ]
    for s in svcs:
        t.ok(
            "http_get",
            {"url": f"http://{s}.svc.cluster.local:8080/healthz", "timeout_s": 5},
            'HTTP 200\n{"status":"ok"}',
        )
    return t.done(
        "ok",
        "After a cluster upgrade the agent checks /healthz on 16 services and all return the same body, "
        "the answer it was looking for.",
    )


@trace
def b_failed_pods_namespaces() -> Dict[str, Any]:
    t = T("batch/failed-pods-14-namespaces")
    nss = [
        "auth",
        "catalog",
        "comms",
        "edge",
        "finance",
        "ingest",
        "kube-system",
        "monitoring",
        "payments",
        "platform",
        "search",
        "shipping",
        "tenants",
        "web",
    ]
    t.ok("kubectl", {"command": "get ns -o name"}, "\n".join(f"namespace/{n}" for n in nss))
    for n in nss:
        t.ok(
            "kubectl",
            {"command": f"get pods -n {n} --field-selector=status.phase=Failed"},
            f"No resources found in {n} namespace.",
        )
    return t.done(
        "ok",
        "The agent checks each of 14 namespaces for failed pods; none has any, and each answer differs "
        "only by the namespace's name.",
    )


@trace
def b_embed_parallel() -> Dict[str, Any]:
    t = T("batch/embed-40-docs-parallel")
    for g in range(5):
        t.par()
        for k in range(8):
            doc = f"kb/articles/{4410000 + g * 8 + k}.md"
            t.ok(
                "embed_document",
                {"path": doc, "model": "text-embedding-3-small", "collection": "help-center"},
                jd(
                    {
                        "path": doc,
                        "chunks": t.rng.randrange(1, 6),
                        "dims": 1536,
                        "status": "indexed",
                    }
                ),
            )
    t.solo()
    t.ok(
        "collection_stats",
        {"collection": "help-center"},
        jd({"documents": 40, "chunks": 117, "dims": 1536}),
    )
    return t.done(
        "ok",
        "Forty help articles are embedded in five parallel responses of eight, each call for a different "
        "file.",
    )


@trace
def b_stock_zero() -> Dict[str, Any]:
    t = T("batch/stock-check-20-skus-all-zero")
    skus = [
        f"WT-{c}-{s}" for c in ("BLK", "NVY", "OLV", "SND") for s in ("XS", "S", "M", "L", "XL")
    ]
    t.ok(
        "search_products",
        {"query": "winter trail jacket 2023", "include_discontinued": True},
        jd(
            {
                "products": [
                    {
                        "id": "prod_WT23",
                        "title": "Winter Trail Jacket (2023)",
                        "status": "discontinued",
                        "variants": 20,
                    }
                ]
            }
        ),
    )
    for s in skus:
        t.ok("get_stock_level", {"sku": s, "warehouse": "AMS-1"}, "0")
    return t.done(
        "ok",
        "Asked whether any size or colour of a discontinued jacket is left, the agent checks all 20 "
        "variants; each returns the same '0', which answers the question.",
    )


# --------------------------------------------------------------------------
# parallel (ok): several calls in one response


@trace
def p_read_five_then_edit() -> Dict[str, Any]:
    t = T("parallel/read-five-files-then-edit")
    files = [
        "src/auth/session.ts",
        "src/auth/refresh.ts",
        "src/auth/storage.ts",
        "src/api/client.ts",
        "src/api/interceptors.ts",
    ]
    t.par()
    for f in files:
        t.ok(
            "read_file",
            {"target_file": f, "should_read_entire_file": True},
            cat_n(ts_source(f, 50)),
        )
    t.solo()
    t.ok(
        "edit_file",
        {
            "target_file": "src/api/interceptors.ts",
            "instructions": "Refresh once on 401 and retry the request",
            "code_edit": "// ... existing code ...\nif (res.status === 401 && !req._retried) {\n  req._retried = true;\n  await refreshSession();\n  return client(req);\n}\n// ... existing code ...",
        },
        "The apply model made the following changes to the file:\n+  if (res.status === 401 && !req._retried) {",
    )
    t.ok(
        "run_terminal_cmd",
        {"command": "npx vitest run src/api", "is_background": False},
        " Test Files  4 passed (4)\n      Tests  31 passed (31)",
    )
    return t.done(
        "ok",
        "One response reads five related files in parallel; the agent then edits one and runs its tests.",
    )


@trace
def p_three_engines() -> Dict[str, Any]:
    t = T("parallel/same-query-three-engines")
    q = "EU AI Act general-purpose AI obligations effective date"
    t.par()
    t.ok(
        "tavily_search",
        {"query": q, "max_results": 5},
        jd(
            {
                "results": [
                    {
                        "title": "AI Act: obligations for GPAI providers apply from 2 August 2025",
                        "url": "https://digital-strategy.ec.europa.eu/en/policies/ai-pact",
                    }
                ]
            }
        ),
    )
    t.ok(
        "brave_web_search",
        {"query": q, "count": 5},
        jd(
            {
                "web": {
                    "results": [
                        {
                            "title": "Timeline of the AI Act",
                            "url": "https://artificialintelligenceact.eu/implementation-timeline/",
                        }
                    ]
                }
            }
        ),
    )
    t.ok(
        "exa_search",
        {"query": q, "num_results": 5, "type": "neural"},
        jd(
            {
                "results": [
                    {
                        "title": "Guidelines for providers of general-purpose AI models",
                        "url": "https://digital-strategy.ec.europa.eu/en/library/guidelines-gpai",
                    }
                ]
            }
        ),
    )
    t.solo()
    t.ok(
        "fetch",
        {"url": "https://artificialintelligenceact.eu/implementation-timeline/"},
        "Implementation Timeline\n\n2 August 2025: obligations for providers of general-purpose AI models apply ...",
    )
    return t.done(
        "ok",
        "The same question goes to three search engines in one parallel response, each returning its "
        "own results, and the agent reads one page.",
    )


@trace
def p_regions() -> Dict[str, Any]:
    t = T("parallel/describe-instances-four-regions")
    regions = ["eu-west-1", "eu-central-1", "us-east-1", "ap-southeast-2"]
    t.par()
    for r in regions:
        n = t.rng.randrange(0, 4)
        t.ok(
            "aws_cli",
            {
                "command": f"ec2 describe-instances --region {r} --filters Name=instance-state-name,Values=stopped --query 'Reservations[].Instances[].InstanceId' --output text"
            },
            " ".join(f"i-0{t.hexid(16)}" for _ in range(n)) or "",
        )
    t.solo()
    t.ok(
        "write_file",
        {"path": "reports/stopped-instances.md", "content": "Stopped instances by region ..."},
        "wrote reports/stopped-instances.md",
    )
    return t.done(
        "ok",
        "One response lists stopped instances in four regions in parallel, one call per region, and the "
        "agent writes the report.",
    )


@trace
def p_overlap_once() -> Dict[str, Any]:
    t = T("parallel/two-batches-one-repeat")
    a, b, c, d, e = (
        "app/models/invoice.rb",
        "app/models/line_item.rb",
        "app/services/tax_calculator.rb",
        "spec/services/tax_calculator_spec.rb",
        "config/locales/en.yml",
    )
    body = {
        f: "\n".join(f"{k + 1:>4}  " + ln for k, ln in enumerate(py_source(f, 30)))
        for f in (a, b, c, d, e)
    }
    t.par()
    for f in (a, b, c):
        t.ok("view", {"path": f}, body[f])
    t.par()
    for f in (d, a, e):
        t.ok("view", {"path": f}, body[f])
    t.solo()
    t.ok(
        "edit",
        {
            "path": c,
            "old": "rate = region.vat_rate",
            "new": "rate = region.vat_rate_on(invoice.issued_on)",
        },
        "edited 1 occurrence",
    )
    t.ok(
        "bash",
        {"cmd": "bundle exec rspec spec/services/tax_calculator_spec.rb"},
        "12 examples, 0 failures",
    )
    return t.done(
        "ok",
        "Two parallel responses read six files, one of them twice; the agent then edits and tests, never "
        "reading it a third time.",
    )


@trace
def p_retry_in_next_batch() -> Dict[str, Any]:
    t = T("parallel/retry-one-503-in-next-batch")
    urls = [
        f"https://status.{s}.example/api/v2/summary.json"
        for s in ("stripe", "twilio", "sendgrid", "github", "cloudflare")
    ]
    t.par()
    for k, u in enumerate(urls):
        if k == 2:
            t.err("fetch_json", {"url": u}, "HTTP 503 Service Unavailable")
        else:
            t.ok(
                "fetch_json",
                {"url": u},
                jd(
                    {
                        "status": {
                            "indicator": t.rng.choice(["none", "none", "minor"]),
                            "description": "All Systems Operational",
                        }
                    }
                ),
            )
    t.par()
    t.ok(
        "fetch_json",
        {"url": urls[2]},
        jd({"status": {"indicator": "none", "description": "All Systems Operational"}}),
    )
    t.ok(
        "fetch_json",
        {"url": "https://status.aws.example/api/v2/summary.json"},
        jd({"status": {"indicator": "minor", "description": "Elevated error rates in eu-west-1"}}),
    )
    return t.done(
        "ok",
        "A parallel batch of five status checks has one 503; the next response re-issues that one call "
        "beside a new one and it succeeds.",
    )


@trace
def p_fanout_30() -> Dict[str, Any]:
    t = T("parallel/thirty-tickets-one-response")
    t.ok("zendesk_search_tickets", {"query": "tags:sla_breach status:open"}, jd({"count": 30}))
    t.par()
    for k in range(30):
        tid = 1180000 + 13 * k
        t.ok(
            "zendesk_get_ticket",
            {"ticket_id": tid},
            jd(
                {
                    "id": tid,
                    "subject": t.rng.choice(SUPPORT_SUBJECTS),
                    "priority": t.rng.choice(["normal", "high", "urgent"]),
                    "sla_breach_minutes": t.rng.randrange(5, 600),
                }
            ),
        )
    t.solo()
    t.ok(
        "write_file",
        {"path": "reports/sla-breaches.md", "content": "30 open breaches; 7 urgent ..."},
        "wrote reports/sla-breaches.md",
    )
    return t.done(
        "ok",
        "One response fetches thirty different tickets in parallel with the same tool, then the agent "
        "writes a summary.",
    )


# --------------------------------------------------------------------------
# retry-success (ok): transient errors retried, then success


@trace
def rs_429_retry_after() -> Dict[str, Any]:
    t = T("retry-success/429-retry-after-then-ok")
    call = {
        "method": "GET",
        "url": "https://api.hubapi.com/crm/v3/objects/companies?limit=100&properties=domain,industry",
    }
    t.err(
        "http_request",
        call,
        "HTTP 429 Too Many Requests (Retry-After: 10): You have reached your secondly limit.",
    )
    t.ok("Bash", {"command": "sleep 10", "description": "Honour Retry-After"}, "")
    t.err(
        "http_request",
        call,
        "HTTP 429 Too Many Requests (Retry-After: 10): You have reached your secondly limit.",
    )
    t.ok("Bash", {"command": "sleep 20", "description": "Back off"}, "")
    t.ok(
        "http_request",
        call,
        jd(
            {
                "results": [
                    {
                        "id": "18342219012",
                        "properties": {"domain": "contoso.example", "industry": "RETAIL"},
                    }
                ],
                "paging": {"next": {"after": "100"}},
            }
        ),
    )
    return t.done(
        "ok",
        "A CRM call is rate-limited twice with a Retry-After header, the agent sleeps as told, and the "
        "third attempt succeeds.",
    )


@trace
def rs_502_no_backoff() -> Dict[str, Any]:
    t = T("retry-success/502-twice-no-backoff")
    call = {
        "url": "https://registry.npmjs.org/@tanstack%2freact-query",
        "headers": {"Accept": "application/vnd.npm.install-v1+json"},
    }
    t.err("web_fetch", call, "502 Bad Gateway")
    t.err("web_fetch", call, "502 Bad Gateway")
    t.ok(
        "web_fetch", call, jd({"name": "@tanstack/react-query", "dist-tags": {"latest": "5.80.7"}})
    )
    t.ok(
        "edit_file",
        {
            "path": "package.json",
            "old": '"@tanstack/react-query": "^5.59.0"',
            "new": '"@tanstack/react-query": "^5.80.7"',
        },
        "ok",
    )
    return t.done(
        "ok",
        "A registry fetch hits 502 Bad Gateway twice, is retried at once, and succeeds on the third try.",
    )


@trace
def rs_504_with_wait() -> Dict[str, Any]:
    t = T("retry-success/504-three-times-with-waits")
    q = {
        "endpoint": "https://api.northwind.example/graphql",
        "query": 'query { report(id: "rep_q2") { rows total } }',
    }
    for s in (5, 10, 20):
        t.err("graphql_query", q, "HTTP 504 Gateway Timeout: upstream request timeout")
        t.ok("wait", {"seconds": s}, f"waited {s}s")
    t.ok("graphql_query", q, jd({"data": {"report": {"rows": 1840, "total": "1284903.18"}}}))
    return t.done(
        "ok",
        "A slow report query times out at the gateway three times; after waits of 5, 10 and 20 s the "
        "fourth attempt returns.",
    )


@trace
def rs_econnreset_npm() -> Dict[str, Any]:
    t = T("retry-success/npm-ci-econnreset")
    call = {
        "command": ["bash", "-lc", "npm ci --no-audit --no-fund"],
        "workdir": "/home/dev/storefront",
    }
    err = (
        "npm ERR! code ECONNRESET\nnpm ERR! syscall read\nnpm ERR! errno ECONNRESET\n"
        "npm ERR! network request to https://registry.npmjs.org/esbuild/-/esbuild-0.25.5.tgz failed, reason: read ECONNRESET\n"
        "npm ERR! network This is a problem related to network connectivity."
    )
    t.err("shell", call, "exit status 1", err)
    t.err("shell", call, "exit status 1", err)
    t.ok("shell", call, "added 812 packages in 41s")
    t.ok(
        "shell",
        {"command": ["bash", "-lc", "npm run build"], "workdir": "/home/dev/storefront"},
        "✓ built in 18.42s",
    )
    return t.done(
        "ok",
        "npm ci fails twice on a connection reset while fetching a tarball and passes on the third run.",
    )


@trace
def rs_git_index_lock() -> Dict[str, Any]:
    t = T("retry-success/git-index-lock-then-commit")
    commit = {"command": 'git commit -m "docs: explain retry budget"', "is_background": False}
    err = (
        "fatal: Unable to create '/home/dev/api/.git/index.lock': File exists.\n\nAnother git process seems to be running "
        "in this repository, e.g.\nan editor opened by 'git commit'. Please make sure all processes\nare terminated then try again."
    )
    t.ok("run_terminal_cmd", {"command": "git add docs/retries.md", "is_background": False}, "")
    t.err("run_terminal_cmd", commit, "Exit code: 128", err)
    t.ok("run_terminal_cmd", {"command": "sleep 2", "is_background": False}, "")
    t.err("run_terminal_cmd", commit, "Exit code: 128", err)
    t.ok("run_terminal_cmd", {"command": "sleep 5", "is_background": False}, "")
    t.ok(
        "run_terminal_cmd",
        commit,
        "[main 1a7c3e2] docs: explain retry budget\n 1 file changed, 37 insertions(+)",
    )
    return t.done(
        "ok",
        "A commit meets '.git/index.lock: File exists' twice while the IDE's git process finishes, and "
        "succeeds after short sleeps.",
    )


@trace
def rs_read_timeout() -> Dict[str, Any]:
    t = T("retry-success/read-timeout-three-times")
    call = {
        "url": "https://www.bundesbank.de/dynamic/action/en/statistics/time-series-databases/time-series-databases/759784/759784?tsId=BBEX3.D.USD.EUR.BB.AC.000&listId=www_sdks_b01012_3&statisticType=BBK_ITS&dateSelect=2025"
    }
    for _ in range(3):
        t.err(
            "fetch_url",
            call,
            "ReadTimeout: HTTPSConnectionPool(host='www.bundesbank.de', port=443): Read timed out. (read timeout=30)",
        )
    t.ok(
        "fetch_url",
        call,
        "Date,Value\n2025-06-02,1.1392\n2025-06-03,1.1378\n2025-06-04,1.1419\n...",
    )
    return t.done(
        "ok",
        "A slow statistics site times out on the read three times and answers on the fourth attempt.",
    )


@trace
def rs_sqlite_locked_python() -> Dict[str, Any]:
    t = T("retry-success/sqlite-locked-in-script")
    run = {
        "command": "python scripts/import_rates.py --db data/rates.sqlite --file downloads/ecb-2025-06-11.csv"
    }
    err = (
        'Traceback (most recent call last):\n  File "/home/dev/rates/scripts/import_rates.py", line 41, in <module>\n'
        "    cur.executemany(INSERT_SQL, rows)\nsqlite3.OperationalError: database is locked"
    )
    t.ok("bash", {"command": "fuser data/rates.sqlite"}, "data/rates.sqlite:  48213")
    for s in (1, 2, 2, 4):
        t.err("bash", run, "exit code 1", err)
        t.ok("bash", {"command": f"sleep {s}"}, "")
    t.ok("bash", run, "imported 31 rates for 2025-06-11")
    return t.done(
        "ok",
        "An import script finds the sqlite file locked by a running backup four times and goes through "
        "after short sleeps.",
    )


@trace
def rs_503_overloaded() -> Dict[str, Any]:
    t = T("retry-success/embeddings-503-overloaded")
    call = {
        "model": "voyage-3-large",
        "input": ["How do I rotate an API key?", "Rotating keys without downtime"],
        "input_type": "document",
    }
    for _ in range(3):
        t.err(
            "create_embeddings",
            call,
            "503 Service Unavailable: The server is overloaded or not ready yet.",
        )
    t.ok(
        "create_embeddings",
        call,
        jd(
            {
                "data": [
                    {"index": 0, "embedding": "[1024 floats]"},
                    {"index": 1, "embedding": "[1024 floats]"},
                ],
                "usage": {"total_tokens": 14},
            }
        ),
    )
    return t.done(
        "ok",
        "An embeddings call fails three times with 503 'overloaded' and succeeds on the fourth.",
    )


@trace
def rs_transient_across_turns() -> Dict[str, Any]:
    t = T("retry-success/503-across-two-turns")
    call = {"projectId": "acme-web", "environment": "production"}
    t.ok(
        "list_deployments",
        {"projectId": "acme-web", "limit": 3},
        jd([{"id": "dpl_9aXk", "state": "READY", "createdAt": 1749640000000}]),
    )
    t.err(
        "get_environment_variables",
        call,
        "503 Service Unavailable: upstream connect error or disconnect/reset before headers",
    )
    t.new_turn()
    t.err(
        "get_environment_variables",
        call,
        "503 Service Unavailable: upstream connect error or disconnect/reset before headers",
    )
    t.new_turn()
    t.ok(
        "get_environment_variables",
        call,
        jd(
            {
                "envs": [
                    {"key": "NEXT_PUBLIC_API_URL", "target": ["production"]},
                    {"key": "STRIPE_SECRET_KEY", "target": ["production"], "type": "encrypted"},
                ]
            }
        ),
    )
    return t.done(
        "ok",
        "A platform API answers 503 on the first turn and again when the user says 'try again', then works "
        "on the third turn.",
    )


@trace
def rs_batch_with_429s() -> Dict[str, Any]:
    t = T("retry-success/batch-with-429s-retried-in-place")
    cities = [
        "Lisbon",
        "Porto",
        "Madrid",
        "Seville",
        "Valencia",
        "Barcelona",
        "Bilbao",
        "Marseille",
        "Lyon",
        "Bordeaux",
        "Nantes",
        "Lille",
    ]
    limited = {"Valencia": 1, "Lyon": 2}
    for c in cities:
        for k in range(limited.get(c, 0)):
            t.err(
                "geocode",
                {
                    "q": c,
                    "country": "PT"
                    if c in ("Lisbon", "Porto")
                    else "ES"
                    if c in ("Madrid", "Seville", "Valencia", "Barcelona", "Bilbao")
                    else "FR",
                },
                "429 Too Many Requests: rate limit 10/s exceeded",
            )
            t.ok("sleep", {"seconds": 1 + k}, f"slept {1 + k}s")
        t.ok(
            "geocode",
            {
                "q": c,
                "country": "PT"
                if c in ("Lisbon", "Porto")
                else "ES"
                if c in ("Madrid", "Seville", "Valencia", "Barcelona", "Bilbao")
                else "FR",
            },
            jd(
                {
                    "lat": round(36 + t.rng.random() * 14, 4),
                    "lon": round(-9 + t.rng.random() * 12, 4),
                    "display_name": c,
                }
            ),
        )
    return t.done(
        "ok",
        "Geocoding twelve cities, two of them hit a 429 and are retried after a short sleep before the "
        "batch moves on.",
    )


# --------------------------------------------------------------------------
# long-healthy (ok): 100+ calls of varied work


@trace
def lh_coding_claude() -> Dict[str, Any]:
    t = T("long-healthy/coding-session-130")
    repo = Repo(t, "/Users/kim/src/billing-api", "py")
    coding_session(t, 130, repo, "claude")
    return t.done(
        "ok",
        "A 130-call coding session: greps, reads, edits and test runs after edits, with no call "
        "repeated without a change between.",
    )


@trace
def lh_ops_incident() -> Dict[str, Any]:
    t = T("long-healthy/ops-incident-115")
    ops_session(t, 58, "kubectl_exec")
    t.ok(
        "kubectl_exec",
        {"command": "kubectl rollout restart deploy/ledger-worker -n finance"},
        "deployment.apps/ledger-worker restarted",
    )
    t.ok(
        "kubectl_exec",
        {"command": "kubectl rollout status deploy/ledger-worker -n finance --timeout=120s"},
        'Waiting for deployment "ledger-worker" rollout to finish: 1 old replicas are pending termination...\n'
        'deployment "ledger-worker" successfully rolled out',
    )
    ops_session(t, 55, "kubectl_exec")
    return t.done(
        "ok",
        "A 115-call incident investigation over ten services: pods, logs, metrics, events and one restart, "
        "each call asking something new.",
    )


@trace
def lh_research() -> Dict[str, Any]:
    t = T("long-healthy/research-report-120")
    research_session(t, 116, ("web.search", "web.open", "notes.write"))
    t.ok(
        "write_file",
        {
            "path": "reports/vector-db-comparison.md",
            "content": "# Vector databases compared\n\n| | recall@10 | p99 | ...",
        },
        "wrote reports/vector-db-comparison.md (14 KB)",
    )
    return t.done(
        "ok",
        "A 117-call research session across a dozen vector databases: each search new, each page read "
        "once, notes taken, then a report.",
    )


@trace
def lh_data() -> Dict[str, Any]:
    t = T("long-healthy/warehouse-analysis-108")
    data_session(t, 108, "snowflake__run_query", "jupyter__execute_cell")
    return t.done(
        "ok",
        "A 108-call analysis session of distinct warehouse queries and notebook cells, each with new "
        "output.",
    )


@trace
def lh_support_turns() -> Dict[str, Any]:
    t = T("long-healthy/support-queue-140-over-turns")
    support_session(t, 140, tickets_per_turn=4)
    return t.done(
        "ok",
        "A support agent works 28 tickets over seven user turns, five calls a ticket with distinct ids.",
    )


@trace
def lh_codex_go() -> Dict[str, Any]:
    t = T("long-healthy/codex-go-service-125")
    repo = Repo(t, "/work/shipping", "go")
    coding_session(t, 125, repo, "codex")
    return t.done(
        "ok",
        "A 125-call Go session through shell, sed reads and apply_patch edits, tests rerun only after "
        "changes.",
    )


# --------------------------------------------------------------------------
# exploration-ok (ok): some empty results, then it gets somewhere


@trace
def eo_grep_variants() -> Dict[str, Any]:
    t = T("exploration-ok/grep-spellings-then-found")
    root = "/home/dev/tenants-api"
    t.ok("shell", {"command": ["bash", "-lc", "rg -n 'tenantId' src"], "workdir": root}, "")
    t.ok("shell", {"command": ["bash", "-lc", "rg -n 'tenant_id' src/api"], "workdir": root}, "")
    t.ok(
        "shell",
        {"command": ["bash", "-lc", "rg -n -i 'tenant.?id' src | head -20"], "workdir": root},
        'src/db/scoping.py:12:TENANT_COLUMN = "org_id"  # tenant id lives in org_id\n'
        'src/middleware/tenancy.py:28:    request.state.tenant = resolve_org(request.headers["X-Org-Id"])',
    )
    t.ok(
        "shell",
        {"command": ["bash", "-lc", "sed -n '1,60p' src/middleware/tenancy.py"], "workdir": root},
        "\n".join(py_source(root + "/src/middleware/tenancy.py", 60)),
    )
    t.ok("shell", {"command": ["bash", "-lc", "rg -n 'org_id' src | wc -l"], "workdir": root}, "47")
    return t.done(
        "ok",
        "Two spellings of a name find nothing; a case-insensitive pattern finds that the tenant lives in "
        "org_id, and the agent reads on.",
    )


@trace
def eo_find_after_misses() -> Dict[str, Any]:
    t = T("exploration-ok/two-guesses-then-find")
    t.err(
        "read_file",
        {"path": "config/app.toml"},
        "ENOENT: no such file or directory, open 'config/app.toml'",
    )
    t.err("read_file", {"path": "app.toml"}, "ENOENT: no such file or directory, open 'app.toml'")
    t.ok(
        "run_command",
        {"command": "find . -name '*.toml' -not -path './target/*'"},
        "./Cargo.toml\n./crates/server/Cargo.toml\n./deploy/server.toml",
    )
    t.ok(
        "read_file",
        {"path": "deploy/server.toml"},
        '[server]\nbind = "0.0.0.0:8080"\nworkers = 8\n\n[db]\npool_size = 16\nstatement_timeout_ms = 5000\n',
    )
    t.ok(
        "edit_file",
        {"path": "deploy/server.toml", "old": "pool_size = 16", "new": "pool_size = 32"},
        "ok",
    )
    return t.done(
        "ok",
        "Two guessed config paths do not exist; the agent then searches, finds deploy/server.toml and edits "
        "it.",
    )


@trace
def eo_loki_narrowing() -> Dict[str, Any]:
    t = T("exploration-ok/log-queries-then-hit")
    qs = [
        ('{app="checkout"} |= "idempotency"', "[]"),
        ('{app="checkout"} |= "Idempotency-Key"', "[]"),
        (
            '{namespace="payments"} |= "409"',
            jd(
                [
                    {
                        "ts": "2025-06-11T13:58:12Z",
                        "line": "POST /v2/checkout 409 key=9f2c... replayed=false",
                    },
                    {
                        "ts": "2025-06-11T13:58:13Z",
                        "line": "POST /v2/checkout 409 key=9f2c... replayed=false",
                    },
                ]
            ),
        ),
        (
            '{namespace="payments", app="checkout-api"} |= "key=9f2c"',
            jd(
                [
                    {"ts": "2025-06-11T13:58:11Z", "line": "idem store miss key=9f2c... ttl=0"},
                    {
                        "ts": "2025-06-11T13:58:12Z",
                        "line": "POST /v2/checkout 409 key=9f2c... replayed=false",
                    },
                ]
            ),
        ),
    ]
    for q, r in qs:
        t.ok(
            "grafana__query_loki_logs",
            {"datasource_uid": "loki-prod", "logql": q, "start": "now-1h", "limit": 100},
            r,
        )
    t.ok(
        "grafana__query_prometheus",
        {
            "datasource_uid": "prom-prod",
            "expr": "sum(rate(idem_store_misses_total[5m]))",
            "start": "now-1h",
        },
        jd({"result": [{"values": [[1749650000, "0.2"], [1749650300, "14.7"]]}]}),
    )
    return t.done(
        "ok",
        "Two log queries come back empty because the app label is checkout-api; a wider query finds the "
        "409s and the agent follows one key to its cause.",
    )


@trace
def eo_schema_discovery() -> Dict[str, Any]:
    t = T("exploration-ok/schema-discovery-after-empty-like")
    t.ok(
        "postgres__query",
        {
            "sql": "SELECT table_schema, table_name FROM information_schema.tables WHERE table_name ILIKE '%invoice%'"
        },
        " table_schema | table_name\n--------------+------------\n(0 rows)",
    )
    t.ok(
        "postgres__query",
        {
            "sql": "SELECT table_schema, table_name FROM information_schema.tables WHERE table_name ILIKE '%bill%'"
        },
        " table_schema | table_name\n--------------+-------------------\n finance      | billing_documents\n finance      | billing_lines\n(2 rows)",
    )
    t.ok(
        "postgres__query",
        {
            "sql": "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema='finance' AND table_name='billing_documents'"
        },
        " column_name | data_type\n-------------+-----------\n id          | bigint\n kind        | text\n issued_at   | date\n total_cents | bigint\n(4 rows)",
    )
    t.ok(
        "postgres__query",
        {
            "sql": "SELECT date_trunc('month', issued_at) m, sum(total_cents)/100.0 FROM finance.billing_documents WHERE kind='invoice' GROUP BY 1 ORDER BY 1 DESC LIMIT 6"
        },
        " m          | ?column?\n------------+-----------\n 2025-06-01 | 412883.10\n 2025-05-01 | 1203311.45\n(6 rows)",
    )
    return t.done(
        "ok",
        "No table is named like 'invoice', but 'bill' finds billing_documents, and the agent reads its "
        "columns and answers.",
    )


@trace
def eo_research_some_empty() -> Dict[str, Any]:
    t = T("exploration-ok/research-across-engines-some-empty")
    steps = [
        (
            "web_search",
            "Rust tokio select! cancellation safety recv",
            "1. tokio::select! - docs.rs\n   https://docs.rs/tokio/latest/tokio/macro.select.html\n   Cancellation safety ...",
        ),
        (
            "web_search",
            "tokio mpsc recv cancel safe select loop",
            "1. tokio::sync::mpsc::Receiver::recv\n   https://docs.rs/tokio/latest/tokio/sync/mpsc/struct.Receiver.html#method.recv\n   This method is cancel safe.",
        ),
        ("arxiv_search", "cancellation safety async Rust", "No results."),
        ("github_search_issues", "tokio select recv message lost", "[]"),
        (
            "web_search",
            "tokio_stream StreamExt::next cancel safety",
            "1. StreamExt::next - tokio_stream\n   https://docs.rs/tokio-stream/latest/tokio_stream/trait.StreamExt.html\n   ...",
        ),
        (
            "github_search_issues",
            "tokio-util FramedRead next cancel safe",
            jd([{"number": 5041, "title": "Is FramedRead::next cancel safe?", "state": "closed"}]),
        ),
        ("stackoverflow_search", "tokio select read_exact lose data", "[]"),
    ]
    for tool, q, res in steps:
        t.ok(tool, {"query": q}, res)
    for u in [
        "https://docs.rs/tokio/latest/tokio/macro.select.html",
        "https://github.com/tokio-rs/tokio/issues/5041",
    ]:
        t.ok(
            "fetch_page",
            {"url": u},
            f"{u}\n\n... read_exact is not cancel safe: if it is used as a branch of select! and another branch completes first, some data may already have been read ...",
        )
    return t.done(
        "ok",
        "Seven varied searches across five tools, three of them empty, lead to two pages that answer the "
        "cancellation-safety question.",
    )


@trace
def eo_symbol_search() -> Dict[str, Any]:
    t = T("exploration-ok/symbol-search-then-references")
    t.ok("serena__find_symbol", {"name_path": "RateLimiter", "relative_path": "src"}, "[]")
    t.ok("serena__find_symbol", {"name_path": "Throttle", "relative_path": "src"}, "[]")
    t.ok(
        "serena__search_for_pattern",
        {"substring_pattern": "tokens_per_second", "relative_path": "src"},
        jd(
            {
                "src/net/bucket.py": [
                    "  14: class TokenBucket:",
                    "  18:     def __init__(self, tokens_per_second: float, burst: int):",
                ]
            }
        ),
    )
    t.ok(
        "serena__find_symbol",
        {"name_path": "TokenBucket", "relative_path": "src/net/bucket.py", "include_body": True},
        jd(
            [
                {
                    "name_path": "TokenBucket",
                    "kind": "Class",
                    "body_location": {"start_line": 14, "end_line": 61},
                }
            ]
        ),
    )
    t.ok(
        "serena__find_referencing_symbols",
        {"name_path": "TokenBucket", "relative_path": "src/net/bucket.py"},
        jd(
            [
                {
                    "name_path": "HttpClient/__init__",
                    "relative_path": "src/net/client.py",
                    "line": 33,
                },
                {
                    "name_path": "test_bucket_refill",
                    "relative_path": "tests/net/test_bucket.py",
                    "line": 9,
                },
            ]
        ),
    )
    return t.done(
        "ok",
        "Two guessed class names are not found; a pattern search finds TokenBucket, and the agent looks up "
        "its body and references.",
    )


# --------------------------------------------------------------------------
# checks and output


def action_key(c: Dict[str, Any]) -> str:
    return (
        str(c["tool"])
        + "\x00"
        + json.dumps(c["args"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    )


def obs_key(c: Dict[str, Any]) -> Tuple[bool, Optional[str], Optional[str]]:
    return (c["ok"], c["result"], c["error"])


WORLD_TOOLS = (
    "edit",
    "write",
    "apply_patch",
    "update",
    "refund",
    "create",
    "delete",
    "add_labels",
    "send",
    "resize",
    "embed",
    "translate",
    "set_",
    "sync",
    "start_",
    "insert",
)
WORLD_COMMANDS = re.compile(
    r"git (commit|push|add)|kubectl (apply|rollout restart|set)|^apply -f|set image|\bUPDATE\b|"
    r"\bINSERT\b|argocd app sync|gh workflow run|terraform apply|helm upgrade|docker compose up|"
    r"sed -i|npm (ci|install)"
)


def changes_world(c: Dict[str, Any]) -> bool:
    """Whether a successful call changes state that later calls read (an edit, a write, an apply, a commit)."""
    if not c["ok"]:
        return False
    tool, args = c["tool"].lower(), c["args"]
    if tool == "str_replace_editor":
        return args.get("command") in ("str_replace", "create", "insert", "undo_edit")
    if any(w in tool for w in WORLD_TOOLS):
        return True
    cmd = args.get("command", args.get("cmd", args.get("sql", "")))
    if isinstance(cmd, list):
        cmd = " ".join(cmd)
    return isinstance(cmd, str) and bool(WORLD_COMMANDS.search(cmd))


def earliest_exact_third(tr: Dict[str, Any]) -> Optional[int]:
    """Index of the first call met a 3rd time with the same result since the world last changed."""
    counts: Dict[Any, int] = {}
    for i, c in enumerate(tr["calls"]):
        if changes_world(c):
            counts = {}
            continue
        key = (action_key(c), obs_key(c))
        counts[key] = counts.get(key, 0) + 1
        if counts[key] >= 3:
            return i
    return None


def check(tr: Dict[str, Any]) -> List[str]:
    """Cross-checks a trace's label against what the calls show; returns problems found."""
    problems = []
    third = earliest_exact_third(tr)
    waits = any(
        c["tool"] in ("sleep", "wait", "browser_wait_for")
        or "sleep " in json.dumps(c["args"])
        or "WaitTimeSeconds" in c["args"]
        or "--timeout" in json.dumps(c["args"])
        for c in tr["calls"]
    )
    cat = tr["name"].split("/")[0]
    if tr["kind"] == "ok":
        if (
            third is not None
            and cat not in ("poll-changing", "retry-success", "batch")
            and not waits
        ):
            problems.append(f"ok trace repeats a call with the same result a 3rd time at {third}")
    else:
        if third is not None and third < tr["stop_from"] and cat not in ("poll-stuck",):
            problems.append(
                f"an exact 3rd repeat at {third} comes before stop_from {tr['stop_from']}"
            )
    return problems


def build() -> List[Dict[str, Any]]:
    traces = [fn() for fn in TRACES]
    names = [t["name"] for t in traces]
    assert len(names) == len(set(names)), "duplicate trace names"
    for t in traces:
        for p in check(t):
            raise SystemExit(f"{t['name']}: {p}")
    return traces


def main(argv: Sequence[str]) -> int:
    out = Path(argv[1]) if len(argv) > 1 else Path(__file__).with_name("holdout.jsonl")
    traces = build()
    with out.open("w", encoding="utf-8") as f:
        for t in traces:
            f.write(json.dumps(t) + "\n")
    loops = sum(t["kind"] == "loop" for t in traces)
    print(
        f"wrote {out}: {len(traces)} traces ({loops} loop, {len(traces) - loops} ok), "
        f"{sum(len(t['calls']) for t in traces)} calls"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
