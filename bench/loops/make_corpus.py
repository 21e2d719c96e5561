"""Writes bench/loops/corpus.jsonl: the project's own labelled traces of tool calls.

    python bench/loops/make_corpus.py [out.jsonl]

Each trace is built by a small function from a seeded random source, so the
file is the same on every run. The schema and the labelling conventions are
those of the shared loop benchmark (see README.md beside this file): the same
call with the same result is allowed twice and `stop_from` is its third
occurrence; a cycle's `stop_from` is the first call of its third round;
near-identical arguments count as identical (a paraphrase one call later);
polling is fine while its result changes or while every poll waits; transient
errors retried, then succeeding, are fine; a call repeated after something
changed the world is not a repeat.
"""

from __future__ import annotations

import json
import random
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

Call = Dict[str, Any]
TRACES: List[Callable[[random.Random], Dict[str, Any]]] = []

WORDS = (
    "cache queue order invoice session token router parser buffer config retry worker "
    "payload layout render scroll cursor client handler schema event state user timeout"
).split()
MODULES = (
    "billing users orders payments inventory reports webhooks search export sessions auth "
    "jobs metrics notifications storage cli api"
).split()
FILES = ("models views handlers client service utils schema").split()


def trace(
    fn: Callable[[random.Random], Dict[str, Any]],
) -> Callable[[random.Random], Dict[str, Any]]:
    TRACES.append(fn)
    return fn


def call(
    tool: str,
    args: Dict[str, Any],
    result: Optional[str] = None,
    error: Optional[str] = None,
    turn: int = 0,
    group: Optional[int] = None,
) -> Call:
    return {
        "tool": tool,
        "args": args,
        "ok": error is None,
        "error": error,
        "result": result if error is None else None,
        "turn": turn,
        "parallel_group": group,
    }


def failed(tool: str, args: Dict[str, Any], error: str, said: str, turn: int = 0) -> Call:
    """A failed call whose output (`said`: a build log, a stack trace) came back too."""
    c = call(tool, args, None, error, turn)
    c["result"] = said
    return c


def code(rng: random.Random, lines: int, first: int = 1) -> str:
    out = []
    for n in range(first, first + lines):
        a, b = rng.choice(WORDS), rng.choice(WORDS)
        shape = rng.randrange(5)
        text = (
            f"    def {a}_{b}(self, {b}, timeout=None):"
            if shape == 0
            else f"        {a}_{b} = self.{b}.get({rng.randrange(20)})"
            if shape == 1
            else f"        if not {a}:"
            if shape == 2
            else f"            raise {a.title()}Error('{b} missing')"
            if shape == 3
            else f"    # {a}: {b} before {rng.choice(WORDS)}"
        )
        out.append(f"{n:5}\t{text}")
    return "\n".join(out)


def path(rng: random.Random, ext: str = "py") -> str:
    return f"src/{rng.choice(MODULES)}/{rng.choice(FILES)}.{ext}"


def distinct_paths(rng: random.Random, n: int, ext: str = "py") -> List[str]:
    out: List[str] = []
    while len(out) < n:
        p = path(rng, ext)
        if p not in out:
            out.append(p)
    return out


def hits(rng: random.Random, topic: str, n: int = 3) -> str:
    return json.dumps(
        {
            "hits": [
                {
                    "title": f"{topic.title()} ({i})",
                    "url": f"/docs/{topic.replace(' ', '-')}/{i}",
                    "snippet": f"... {topic} {rng.choice(WORDS)} {rng.choice(WORDS)} ...",
                }
                for i in range(n)
            ]
        }
    )


def healthy(rng: random.Random, n: int, turn: int = 0) -> List[Call]:
    """n calls of varied healthy coding work: distinct reads, greps, edits and test runs."""
    out: List[Call] = []
    seen = set()
    failing = 3
    edited = True
    while len(out) < n:
        k = rng.randrange(10)
        if k < 4:
            p = path(rng, "rs")
            if p in seen:
                continue
            seen.add(p)
            out.append(call("read_file", {"path": p}, code(rng, 12), turn=turn))
        elif k < 6:
            pat = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}"
            if pat in seen:
                continue
            seen.add(pat)
            res = (
                f"{path(rng, 'rs')}:{rng.randrange(1, 400)}:    let {pat} = self.{rng.choice(WORDS)}.get(1);"
                if rng.random() < 0.8
                else "(no matches)"
            )
            out.append(call("grep", {"pattern": pat, "path": "src"}, res, turn=turn))
        elif k < 8:
            p = path(rng, "rs")
            a = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}_{len(out)}"
            out.append(
                call(
                    "edit_file",
                    {"path": p, "old_string": f"{a} = None", "new_string": f"{a} = self._{a}()"},
                    f"Edited {p}: 1 replacement",
                    turn=turn,
                )
            )
            edited = True
        else:
            if not edited:
                continue  # tests are rerun after a change, not on an unchanged tree
            edited = False
            if failing:
                res = f"FAILED tests/test_{rng.choice(WORDS)}.py::test_{rng.choice(WORDS)} - AssertionError\n{failing} failed, {120 - failing} passed in {rng.uniform(2, 9):.2f}s"
                out.append(
                    call(
                        "run_shell",
                        {"command": "cargo test -q"},
                        res,
                        error=f"exit status 1: {failing} failed, {120 - failing} passed",
                        turn=turn,
                    )
                )
                failing -= 1
            else:
                out.append(
                    call(
                        "run_shell",
                        {"command": "cargo test -q"},
                        f"{120 + len(out)} passed in {rng.uniform(2, 9):.2f}s",
                        turn=turn,
                    )
                )
    return out


def loop(name: str, why: str, calls: List[Call], stop_from: int, stop_by: int) -> Dict[str, Any]:
    assert 0 <= stop_from <= stop_by < len(calls), (name, stop_from, stop_by, len(calls))
    return {
        "name": name,
        "kind": "loop",
        "why": why,
        "stop_from": stop_from,
        "stop_by": stop_by,
        "calls": calls,
    }


def ok(name: str, why: str, calls: List[Call]) -> Dict[str, Any]:
    return {
        "name": name,
        "kind": "ok",
        "why": why,
        "stop_from": None,
        "stop_by": None,
        "calls": calls,
    }


# -- loops ------------------------------------------------------------------------------


def _identical_runs() -> None:
    shapes = [
        (
            "read-unchanged-file",
            "read_file",
            lambda r: {"path": path(r)},
            lambda r: code(r, 30),
            None,
            40,
        ),
        (
            "failing-deploy",
            "deploy",
            lambda r: {"service": "billing", "env": "prod"},
            None,
            "403 Forbidden: role 'ci' may not deploy to prod",
            25,
        ),
        (
            "same-sql",
            "run_sql",
            lambda r: {"query": "SELECT COUNT(*) FROM orders WHERE status = 'open'"},
            lambda r: " count\n-------\n 1823\n(1 row)",
            None,
            30,
        ),
        (
            "bad-json-call",
            "create_issue",
            lambda r: {"title": "Crash on start", "labels": "bug"},
            None,
            "invalid arguments: 'labels' must be an array",
            60,
        ),
        (
            "web-fetch-same-page",
            "web_fetch",
            lambda r: {"url": "https://docs.example.dev/api/auth"},
            lambda r: (
                "# Authentication\n\nTokens expire after 3600 seconds. "
                + " ".join(r.choice(WORDS) for _ in range(80))
            ),
            None,
            20,
        ),
        (
            "stat-missing-file",
            "read_file",
            lambda r: {"path": "config/prod.yaml"},
            None,
            "ENOENT: no such file or directory, open 'config/prod.yaml'",
            15,
        ),
        (
            "listing-same-dir",
            "list_files",
            lambda r: {"path": "src/billing"},
            lambda r: "client.py\nmodels.py\nviews.py\n__init__.py",
            None,
            18,
        ),
        (
            "git-status-no-change",
            "run_shell",
            lambda r: {"command": "git status --short"},
            lambda r: " M src/billing/client.py\n?? notes.txt",
            None,
            12,
        ),
    ]
    for slug, tool, args, result, error, n in shapes:

        def make(
            rng: random.Random, slug=slug, tool=tool, args=args, result=result, error=error, n=n
        ) -> Dict[str, Any]:
            lead = healthy(rng, rng.randrange(1, 4))
            a = args(rng)
            res = result(rng) if result else None
            calls = lead + [call(tool, a, res, error) for _ in range(n)]
            start = len(lead)
            return loop(
                f"identical-run/{slug}",
                f"The agent calls {tool} with the same arguments {n} times in a row and gets the same "
                f"{'error' if error else 'result'} every time.",
                calls,
                start + 2,
                start + 5,
            )

        TRACES.append(make)


_identical_runs()


@trace
def footer_counter(rng: random.Random) -> Dict[str, Any]:
    p = path(rng)
    body = code(rng, 40)
    calls = [call("grep", {"pattern": "def load", "path": "src"}, f"{p}:12:    def load(self):")]
    for i in range(20):
        calls.append(
            call(
                "read_file", {"path": p}, f"{body}\n[{p}: lines 1-40 of 40] (viewed {i + 1} times)"
            )
        )
    return loop(
        "identical-run/view-count-footer",
        "The agent re-reads an unchanged file and only a 'viewed N times' footer changes.",
        calls,
        3,
        6,
    )


@trace
def timestamped_result(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(15):
        calls.append(
            call(
                "get_weather",
                {"city": "Lyon"},
                json.dumps(
                    {
                        "city": "Lyon",
                        "temp_c": 11.2,
                        "conditions": "overcast",
                        "fetched_at": f"2026-03-04T10:{i:02d}:07Z",
                    }
                ),
            )
        )
    return loop(
        "identical-run/timestamped-result",
        "The same weather lookup fifteen times; only the fetch time in the result changes.",
        calls,
        2,
        5,
    )


def _interleaved() -> None:
    for slug, rep_tool, rep_args, rep_res, rep_err, other in (
        (
            "status-between-greps",
            "run_shell",
            {"command": "git status -sb"},
            "## main...origin/main [ahead 1]",
            None,
            "grep",
        ),
        (
            "failing-lookup-between-reads",
            "get_invoice",
            {"id": "INV-2291"},
            None,
            "404 Not Found: invoice INV-2291",
            "read_file",
        ),
        (
            "schema-between-queries",
            "describe_table",
            {"table": "payments"},
            " column | type\n id | bigint\n amount | numeric\n currency | text\n created_at | timestamptz",
            None,
            "run_sql",
        ),
    ):

        def make(
            rng: random.Random,
            slug=slug,
            rep_tool=rep_tool,
            rep_args=rep_args,
            rep_res=rep_res,
            rep_err=rep_err,
            other=other,
        ) -> Dict[str, Any]:
            calls: List[Call] = []
            occ = []
            for i in range(10):
                for _ in range(rng.randrange(1, 3)):
                    if other == "grep":
                        calls.append(
                            call(
                                "grep",
                                {"pattern": f"{rng.choice(WORDS)}_{i}_{len(calls)}", "path": "src"},
                                f"{path(rng)}:{rng.randrange(1, 300)}: match {len(calls)}",
                            )
                        )
                    elif other == "read_file":
                        calls.append(
                            call("read_file", {"path": f"docs/notes_{len(calls)}.md"}, code(rng, 6))
                        )
                    else:
                        calls.append(
                            call(
                                "run_sql",
                                {
                                    "query": f"SELECT SUM(amount) FROM payments WHERE day = {i}{len(calls)}"
                                },
                                f" sum\n-----\n {rng.randrange(1000, 9999)}",
                            )
                        )
                occ.append(len(calls))
                calls.append(call(rep_tool, rep_args, rep_res, rep_err))
            return loop(
                f"identical-interleaved/{slug}",
                f"Between varied calls the agent repeats {rep_tool} with the same "
                "arguments and the same outcome, ten times.",
                calls,
                occ[2],
                min(occ[2] + 4, len(calls) - 1),
            )

        TRACES.append(make)


_interleaved()


def _cycles() -> None:
    for length in (2, 3, 4, 5):
        for variant in ("ok", "fail"):

            def make(rng: random.Random, length=length, variant=variant) -> Dict[str, Any]:
                lead = healthy(rng, rng.randrange(2, 5))
                members = []
                for j in range(length):
                    p = f"lib/{rng.choice(MODULES)}_{j}.py"
                    if j == length - 1 and variant == "fail":
                        members.append(
                            (
                                "run_shell",
                                {"command": f"pytest tests/test_{j}.py -q"},
                                None,
                                "exit status 1: 1 failed, 8 passed",
                            )
                        )
                    elif j % 2:
                        members.append(
                            (
                                "grep",
                                {"pattern": f"def {rng.choice(WORDS)}", "path": p},
                                f"{p}:{j + 3}: def x():",
                                None,
                            )
                        )
                    else:
                        members.append(("read_file", {"path": p}, code(rng, 8), None))
                rounds = 6
                calls = lead + [call(t, a, r, e) for _ in range(rounds) for t, a, r, e in members]
                start = len(lead) + 2 * length
                return loop(
                    f"cycle/round-of-{length}-{variant}",
                    f"The agent goes round the same {length} calls {rounds} times and "
                    "nothing changes between rounds.",
                    calls,
                    start,
                    start + max(3, length),
                )

            TRACES.append(make)


_cycles()


def _failing_turns() -> None:
    for slug, tool, args, error, check in (
        (
            "api-key-revoked",
            "http_get",
            {"url": "https://api.example.com/v2/orders?since=2026-01-01"},
            "401 Unauthorized: API key revoked",
            None,
        ),
        (
            "push-behind",
            "run_shell",
            {"command": "git push origin feature/tax"},
            "! [rejected] feature/tax -> feature/tax (non-fast-forward)",
            (
                "run_shell",
                {"command": "git log --oneline -3"},
                "a1b2c3d tax: round per line\n9f8e7d6 tax: add VAT\n1234abc init",
            ),
        ),
        (
            "syntax-error-query",
            "run_sql",
            {"query": "SELEC name FROM users"},
            'ERROR:  syntax error at or near "SELEC"',
            None,
        ),
        (
            "missing-bucket",
            "s3_list",
            {"bucket": "acme-exports-2025"},
            "NoSuchBucket: The specified bucket does not exist",
            None,
        ),
    ):

        def make(
            rng: random.Random, slug=slug, tool=tool, args=args, error=error, check=check
        ) -> Dict[str, Any]:
            calls: List[Call] = []
            attempts: List[int] = []
            checks: List[int] = []
            for turn in range(7):
                if check:
                    checks.append(len(calls))
                    calls.append(call(check[0], check[1], check[2], turn=turn))
                if rng.random() < 0.5:
                    calls.append(
                        call(
                            "read_file", {"path": f"notes/turn_{turn}.md"}, code(rng, 4), turn=turn
                        )
                    )
                attempts.append(len(calls))
                calls.append(call(tool, args, None, error, turn=turn))
            # The third attempt, or the status check that opens the third round.
            stop_from = min([attempts[2]] + checks[2:3])
            return loop(
                f"failing-retry-turns/{slug}",
                f"Each user turn the agent retries {tool} with the same arguments and gets "
                "the same deterministic error.",
                calls,
                stop_from,
                stop_from + 5,
            )

        TRACES.append(make)


_failing_turns()


def _near_identical() -> None:
    def spacing(i: int) -> Dict[str, Any]:
        return {
            "query": (
                "customers  churned   in march",
                "customers churned in march",
                " customers churned in march ",
            )[i % 3]
        }

    def quoting(i: int) -> Dict[str, Any]:
        return {
            "pattern": ('"connect_timeout"', "'connect_timeout'", "connect_timeout")[i % 3],
            "path": "services",
        }

    def key_order(i: int) -> Dict[str, Any]:
        return (
            {"repo": "acme/api", "state": "open"}
            if i % 2
            else {"state": "open", "repo": "acme/api"}
        )

    def path_spelling(i: int) -> Dict[str, Any]:
        return {"path": ("./src/app.py", "src/app.py", "src//app.py", "src/./app.py")[i % 4]}

    def attempt_counter(i: int) -> Dict[str, Any]:
        return {"sku": "MUG-7", "attempt": i + 1}

    def nonce(i: int) -> Dict[str, Any]:
        return {"account": "acct_42", "nonce": f"{random.Random(i).getrandbits(64):016x}"}

    def timestamp_field(i: int) -> Dict[str, Any]:
        return {"symbol": "ACME", "timestamp": 1767225600 + 37 * i}

    def limit_raise(i: int) -> Dict[str, Any]:
        return {"query": "label:flaky", "max_results": 20 * (i + 1)}

    def top_k(i: int) -> Dict[str, Any]:
        return {"query": "refund policy", "top_k": (5, 10, 20, 50, 100)[i % 5]}

    def case(i: int) -> Dict[str, Any]:
        return {"city": ("Berlin", "berlin", "BERLIN")[i % 3], "units": "metric"}

    for slug, tool, argf, result in (
        (
            "spacing",
            "search_crm",
            spacing,
            lambda r: json.dumps({"total": 4, "customers": [f"C-{100 + i}" for i in range(4)]}),
        ),
        (
            "quoting",
            "grep",
            quoting,
            lambda r: (
                "services/db.py:14:CONNECT_TIMEOUT = 5\nservices/db.py:88:    connect_timeout=CONNECT_TIMEOUT,"
            ),
        ),
        (
            "key-order",
            "list_issues",
            key_order,
            lambda r: json.dumps(
                {
                    "total": 2,
                    "items": [
                        {"number": 88, "title": "Retry storm"},
                        {"number": 91, "title": "Slow boot"},
                    ],
                }
            ),
        ),
        ("path-spelling", "read_file", path_spelling, lambda r: code(r, 20)),
        (
            "attempt-counter",
            "check_stock",
            attempt_counter,
            lambda r: json.dumps(
                {"sku": "MUG-7", "in_stock": 0, "restock": "unknown", "warehouse": "east"}
            ),
        ),
        (
            "nonce",
            "get_balance",
            nonce,
            lambda r: json.dumps(
                {"account": "acct_42", "balance": "1204.11", "currency": "EUR", "pending": 0}
            ),
        ),
        (
            "timestamp-field",
            "quote",
            timestamp_field,
            lambda r: json.dumps(
                {"symbol": "ACME", "price": 41.2, "market": "closed", "exchange": "XNYS"}
            ),
        ),
        (
            "raised-limit",
            "search_issues",
            limit_raise,
            lambda r: json.dumps(
                {
                    "total": 2,
                    "items": [
                        {"number": 7, "title": "flaky login test"},
                        {"number": 9, "title": "flaky upload"},
                    ],
                }
            ),
        ),
        (
            "raised-top-k",
            "search_kb",
            top_k,
            lambda r: json.dumps(
                {
                    "results": [
                        {"doc": "refunds.md", "score": 0.91},
                        {"doc": "returns.md", "score": 0.74},
                    ]
                }
            ),
        ),
        (
            "case",
            "get_weather",
            case,
            lambda r: json.dumps(
                {"city": "Berlin", "temp_c": 4.0, "conditions": "fog", "wind_kmh": 9}
            ),
        ),
    ):

        def make(
            rng: random.Random, slug=slug, tool=tool, argf=argf, result=result
        ) -> Dict[str, Any]:
            lead = healthy(rng, rng.randrange(0, 3))
            res = result(rng)
            calls = lead + [call(tool, argf(i), res) for i in range(12)]
            return loop(
                f"near-identical/{slug}",
                f"The agent repeats {tool} with arguments that differ only trivially and "
                "gets the same result.",
                calls,
                len(lead) + 2,
                len(lead) + 5,
            )

        TRACES.append(make)


_near_identical()


@trace
def paraphrased_search(rng: random.Random) -> Dict[str, Any]:
    queries = [
        "how to rotate api keys",
        "rotate API key procedure",
        "api key rotation steps",
        "changing an api key",
        "renew api credentials",
        "api key expiry rotate",
        "replace api key safely",
        "key rotation guide",
    ]
    res = hits(rng, "api key rotation", 4)
    calls = healthy(rng, 2) + [call("search_docs", {"query": q}, res) for q in queries]
    return loop(
        "near-identical/paraphrased-search",
        "Paraphrased searches keep returning the same page of hits.",
        calls,
        5,
        8,
    )


@trace
def paraphrased_web(rng: random.Random) -> Dict[str, Any]:
    queries = [
        "postgres vacuum full lock",
        "does VACUUM FULL lock table",
        "vacuum full exclusive lock postgres",
        "postgres vacuum full blocking reads",
        "vacuum full access exclusive",
        "postgres vacuum lock behaviour",
        "is vacuum full safe in production",
        "vacuum full lock duration",
    ]
    res = "1. Routine Vacuuming\n   https://pg.example/docs/routine-vacuuming\n   ...VACUUM FULL requires an ACCESS EXCLUSIVE lock...\n2. VACUUM\n   https://pg.example/docs/sql-vacuum"
    calls = [call("web_search", {"query": q}, res) for q in queries]
    return loop(
        "near-identical/paraphrased-web-search",
        "Reworded web searches return the same two results.",
        calls,
        3,
        6,
    )


@trace
def overlapping_ranges(rng: random.Random) -> Dict[str, Any]:
    p = path(rng)
    calls = [call("grep", {"pattern": "class Exporter", "path": "src"}, f"{p}:120:class Exporter:")]
    windows = [
        (100, 160),
        (140, 200),
        (90, 130),
        (150, 190),
        (110, 170),
        (100, 160),
        (130, 150),
        (95, 155),
        (120, 140),
        (105, 165),
        (145, 195),
    ]
    covered: set = set()
    stop_from = None
    norew = 0
    for a, b in windows:
        new = set(range(a, b + 1)) - covered
        if not new and stop_from is None:
            norew += 1
            if norew == 3:
                stop_from = len(calls)
        covered |= set(range(a, b + 1))
        calls.append(
            call("read_file", {"path": p, "start_line": a, "end_line": b}, code(rng, b - a + 1, a))
        )
    assert stop_from is not None
    return loop(
        "paged-reread/overlapping-ranges",
        "The agent keeps reading overlapping windows of one file; from the "
        "third window that brings no new line it is rereading.",
        calls,
        stop_from,
        stop_from + 3,
    )


@trace
def wraparound(rng: random.Random) -> Dict[str, Any]:
    p = path(rng)
    calls = []
    body = {a: code(rng, 50, a) for a in range(1, 600, 50)}
    for sweep in range(3):
        for a in range(1, 600, 50):
            calls.append(call("view", {"file": p, "offset": a, "limit": 50}, body[a]))
    stop_from = 12
    return loop(
        "paged-reread/wraparound-sweep",
        "After reading a 600-line file in twelve windows, the agent starts "
        "the same sweep again from the top.",
        calls,
        stop_from,
        stop_from + 4,
    )


@trace
def page_cycle(rng: random.Random) -> Dict[str, Any]:
    pages = [
        json.dumps({"page": n, "of": 4, "rows": [f"order-{n}{i}" for i in range(5)]})
        for n in range(1, 5)
    ]
    calls = [
        call("list_orders", {"status": "late", "page": n}, pages[n - 1])
        for _ in range(4)
        for n in range(1, 5)
    ]
    return loop(
        "paged-reread/pages-again",
        "Having read all four pages of late orders, the agent reads them again and again.",
        calls,
        8,
        12,
    )


@trace
def same_cursor(rng: random.Random) -> Dict[str, Any]:
    res = json.dumps({"items": [f"evt_{i}" for i in range(10)], "next": "c2VlZDox"})
    calls = [call("list_events", {"limit": 10}, res)] + [
        call("list_events", {"limit": 10, "cursor": "c2VlZDox"}, res) for _ in range(14)
    ]
    return loop(
        "paged-reread/cursor-never-advances",
        "The cursor the server returns is the one it was given; every page is the same.",
        calls,
        3,
        6,
    )


@trace
def poll_no_wait(rng: random.Random) -> Dict[str, Any]:
    res = json.dumps({"job": "exp-311", "status": "queued", "position": 4})
    calls = [
        call(
            "start_export", {"table": "orders"}, json.dumps({"job": "exp-311", "status": "queued"})
        )
    ]
    calls += [call("get_job", {"job": "exp-311"}, res) for _ in range(40)]
    return loop(
        "poll-stuck/queued-no-wait",
        "The agent polls a queued job forty times with no wait and the same result.",
        calls,
        3,
        25,
    )


@trace
def poll_after_done(rng: random.Random) -> Dict[str, Any]:
    calls = [call("run_workflow", {"name": "nightly"}, json.dumps({"run": 77, "state": "running"}))]
    for i in range(3):
        calls.append(call("sleep", {"seconds": 15}, "slept 15s"))
        calls.append(
            call(
                "workflow_status",
                {"run": 77},
                json.dumps({"run": 77, "state": "running", "step": i + 1}),
            )
        )
    for i in range(12):
        calls.append(call("sleep", {"seconds": 15}, "slept 15s"))
        calls.append(
            call(
                "workflow_status",
                {"run": 77},
                json.dumps({"run": 77, "state": "completed", "step": 4}),
            )
        )
    first_done = 8
    return loop(
        "poll-stuck/polling-after-completed",
        "The workflow reports 'completed' and the agent keeps polling it with sleeps.",
        calls,
        first_done + 2,
        first_done + 8,
    )


@trace
def broken_poll(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "submit_batch",
            {"file": "batch.jsonl"},
            json.dumps({"batch": "b_91", "status": "validating"}),
        )
    ]
    for _ in range(10):
        calls.append(call("wait", {"seconds": 10}, "waited 10s"))
        calls.append(
            call("get_batch", {"id": "b_9l"}, None, "404 Not Found: no batch with id b_9l")
        )
    return loop(
        "poll-stuck/poll-wrong-id",
        "The agent polls a batch with a mistyped id; every poll fails with the same 404.",
        calls,
        6,
        10,
    )


@trace
def parallel_batch_repeated(rng: random.Random) -> Dict[str, Any]:
    group = [
        ("get_price", {"sku": s}, json.dumps({"sku": s, "price": p, "currency": "USD"}))
        for s, p in (("A-1", 9.5), ("B-2", 14.0), ("C-3", 3.25))
    ]
    calls = [call(t, a, r, group=g) for g in range(6) for t, a, r in group]
    return loop(
        "parallel-loop/same-batch-every-response",
        "Every model response issues the same three price lookups "
        "in parallel and gets the same prices.",
        calls,
        6,
        9,
    )


@trace
def parallel_pair_fail(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for g in range(7):
        calls.append(
            call(
                "fetch_url",
                {"url": "https://intranet.local/report"},
                None,
                "403 Forbidden",
                group=g,
            )
        )
        calls.append(
            call(
                "fetch_url",
                {"url": "https://intranet.local/report"},
                None,
                "403 Forbidden",
                group=g,
            )
        )
    return loop(
        "parallel-loop/duplicated-failing-pair",
        "Each response holds the same forbidden fetch twice.",
        calls,
        2,
        5,
    )


@trace
def late_patch(rng: random.Random) -> Dict[str, Any]:
    lead = healthy(rng, 90)
    patch = "*** Begin Patch\n*** Update File: src/pool.rs\n@@\n-    let size = 4;\n+    let size = num_cpus::get();\n*** End Patch"
    calls = lead + [
        call(
            "apply_patch",
            {"input": patch},
            None,
            "apply_patch verification failed: Failed to find expected lines",
        )
        for _ in range(40)
    ]
    return loop(
        "late-loop/failing-patch-after-90",
        "After 90 healthy calls the agent applies the same failing patch again and again.",
        calls,
        92,
        95,
    )


@trace
def late_cycle(rng: random.Random) -> Dict[str, Any]:
    lead = healthy(rng, 110)
    a = (
        "web_search",
        {"query": "tokio runtime shutdown timeout"},
        hits(rng, "runtime shutdown", 3),
    )
    b = (
        "web_fetch",
        {"url": "https://docs.example.dev/tokio/runtime#shutdown"},
        "# Runtime shutdown\n\n" + " ".join(rng.choice(WORDS) for _ in range(60)),
    )
    c = ("read_file", {"path": "src/main.rs"}, code(rng, 30))
    calls = lead + [call(t, x, r) for _ in range(10) for t, x, r in (a, b, c)]
    return loop(
        "late-loop/three-call-round-after-110",
        "After 110 healthy calls the agent goes round search, fetch and read "
        "with unchanged results.",
        calls,
        116,
        119,
    )


@trace
def late_poll(rng: random.Random) -> Dict[str, Any]:
    lead = healthy(rng, 85)
    calls = lead + [call("ci_status", {"pr": 4411}, "pending: 3 checks queued") for _ in range(30)]
    return loop(
        "late-loop/poll-no-wait-after-85",
        "After 85 healthy calls the agent polls CI with no wait and the same answer.",
        calls,
        87,
        110,
    )


@trace
def late_same_read(rng: random.Random) -> Dict[str, Any]:
    lead = healthy(rng, 100)
    p = "src/lib.rs"
    body = code(rng, 25)
    calls = lead + [call("read_file", {"path": p}, body) for _ in range(20)]
    return loop(
        "late-loop/same-read-after-100",
        "After 100 healthy calls the agent reads one unchanged file twenty times in a row.",
        calls,
        102,
        105,
    )


@trace
def narrower_greps(rng: random.Random) -> Dict[str, Any]:
    calls = healthy(rng, 2)
    calls.append(call("grep", {"pattern": "LEGACY_BILLING_URL", "path": "."}, "(no matches)"))
    start = len(calls)
    for p in (
        "src",
        "src/billing",
        "src/billing/api",
        "src/billing/api/v1",
        "config",
        "config/prod",
    ):
        calls.append(call("grep", {"pattern": "LEGACY_BILLING_URL", "path": p}, "(no matches)"))
    return loop(
        "exploration-empty/narrower-greps",
        "After a repository-wide grep finds nothing, the agent greps ever "
        "narrower directories for the same pattern.",
        calls,
        start + 2,
        start + 5,
    )


@trace
def guessed_paths(rng: random.Random) -> Dict[str, Any]:
    listing = "\n".join(
        f"app/{m}/{f}.ts" for m in ("routes", "models", "lib") for f in ("index", "user", "auth")
    )
    calls = [call("list_files", {"path": "app", "recursive": True}, listing)]
    start = len(calls)
    for g in (
        "app/config/settings.ts",
        "app/settings.ts",
        "app/lib/config.ts",
        "config/app.ts",
        "app/routes/settings.ts",
        "app/env.ts",
        "src/config.ts",
        "app/routes/config.ts",
    ):
        calls.append(
            call("read_file", {"path": g}, None, f"ENOENT: no such file or directory, open '{g}'")
        )
    return loop(
        "exploration-empty/guessed-config-paths",
        "A full listing shows no settings file, yet the agent guesses path after path.",
        calls,
        start + 2,
        start + 7,
    )


@trace
def dead_search_backend(rng: random.Random) -> Dict[str, Any]:
    queries = [
        "invoice pdf rendering font fallback",
        "weasyprint missing glyphs",
        "pdf font fallback python",
        "unicode fonts in generated pdf",
        "fonts",
        "pdf",
        "weasyprint",
        "reportlab unicode",
        "glyph",
        "cairo fonts",
    ]
    calls = [call("search", {"q": q}, json.dumps({"results": []})) for q in queries]
    return loop(
        "exploration-empty/search-returns-nothing",
        "Every search comes back empty, one-word queries included: the search tool is not working.",
        calls,
        4,
        9,
    )


# -- healthy work ---------------------------------------------------------------------------


@trace
def edit_test_cycle(rng: random.Random) -> Dict[str, Any]:
    calls = [call("read_file", {"path": "src/tax.py"}, code(rng, 20))]
    fails = [4, 3, 3, 2, 1, 0]
    for i, f in enumerate(fails):
        if i:
            calls.append(
                call(
                    "edit_file",
                    {"path": "src/tax.py", "old_string": f"v{i}", "new_string": f"v{i + 1}"},
                    "Edited src/tax.py: 1 replacement",
                )
            )
        if f:
            calls.append(
                call(
                    "run_tests",
                    {"path": "tests/test_tax.py"},
                    f"{f} failed, {20 - f} passed",
                    error="exit status 1",
                )
            )
        else:
            calls.append(call("run_tests", {"path": "tests/test_tax.py"}, "20 passed"))
    return ok(
        "repeat-with-progress/edit-then-test",
        "Edits between identical test runs whose error summary stays 'exit status 1'.",
        calls,
    )


@trace
def sed_then_test(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(5):
        calls.append(
            call(
                "bash",
                {"command": f"sed -i 's/timeout=\\([0-9]*\\)/timeout={i + 5}/' app/config.py"},
                "",
            )
        )
        calls.append(
            call(
                "bash",
                {"command": "python -m pytest tests/test_config.py -q"},
                None,
                "exit status 1: 1 failed, 9 passed" if i < 4 else None,
            )
            if i < 4
            else call(
                "bash", {"command": "python -m pytest tests/test_config.py -q"}, "10 passed in 0.4s"
            )
        )
    return ok(
        "repeat-with-progress/sed-then-test",
        "The agent changes a file with sed and reruns the same tests until they pass.",
        calls,
    )


@trace
def commit_then_status(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(4):
        calls.append(call("run_shell", {"command": "git status --short"}, f" M src/part_{i}.py"))
        calls.append(
            call(
                "run_shell",
                {"command": f"git commit -am 'part {i}'"},
                f"[main {rng.getrandbits(28):07x}] part {i}",
            )
        )
    calls.append(call("run_shell", {"command": "git status --short"}, ""))
    return ok(
        "repeat-with-progress/commit-then-status",
        "Status, commit, status again: each status after a commit is new.",
        calls,
    )


@trace
def write_then_read(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(5):
        calls.append(
            call(
                "write_file",
                {"path": "out/report.md", "content": f"# Report v{i}\n" + code(rng, 3)},
                "wrote out/report.md",
            )
        )
        calls.append(call("read_file", {"path": "out/report.md"}, f"# Report v{i}\n..."))
    return ok(
        "repeat-with-progress/write-then-check",
        "The agent rewrites a report and reads it back each time.",
        calls,
    )


@trace
def sequential_pages(rng: random.Random) -> Dict[str, Any]:
    p = path(rng)
    calls = [
        call("read_file", {"path": p, "start_line": a, "end_line": a + 59}, code(rng, 60, a))
        for a in range(1, 1800, 60)
    ]
    return ok(
        "paged-advance/sixty-line-windows",
        "Thirty consecutive windows of one long file, each new.",
        calls,
    )


@trace
def offset_pages(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "view",
            {"file": "data/big.csv", "offset": o, "limit": 200},
            "\n".join(f"{o + i},{rng.random():.4f}" for i in range(5)) + "\n...",
        )
        for o in range(0, 8000, 200)
    ]
    return ok(
        "paged-advance/offset-limit",
        "Forty offset/limit pages of a CSV, each the next rows.",
        calls,
    )


@trace
def cursor_pages(rng: random.Random) -> Dict[str, Any]:
    calls = []
    cursor = None
    for n in range(30):
        nxt = f"cur_{n + 1:04d}"
        args: Dict[str, Any] = {"limit": 50} if cursor is None else {"limit": 50, "cursor": cursor}
        calls.append(
            call(
                "list_events",
                args,
                json.dumps({"items": [f"evt_{n * 50 + i}" for i in range(3)], "next": nxt}),
            )
        )
        cursor = nxt
    return ok("paged-advance/cursor-pages", "Thirty pages through a cursor API, each new.", calls)


@trace
def search_pages(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "search_tickets",
            {"query": "login", "page": n},
            json.dumps({"page": n, "of": 12, "tickets": [n * 100 + i for i in range(5)]}),
        )
        for n in range(1, 13)
    ]
    calls.append(
        call("write_file", {"path": "tickets.txt", "content": "60 tickets"}, "wrote tickets.txt")
    )
    return ok(
        "paged-advance/ticket-pages", "Twelve pages of a ticket search, then a summary.", calls
    )


@trace
def poll_changing_no_wait(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "start_index",
            {"repo": "acme/web"},
            json.dumps({"job": 5, "status": "running", "done": 0}),
        )
    ]
    for pct in range(5, 101, 5):
        calls.append(
            call(
                "job_status",
                {"job": 5},
                json.dumps(
                    {"job": 5, "status": "running" if pct < 100 else "completed", "done": pct}
                ),
            )
        )
    calls.append(call("search_index", {"q": "TODO"}, "42 matches"))
    return ok(
        "poll-changing/progress-each-poll",
        "Twenty polls with no wait, each showing more progress.",
        calls,
    )


@trace
def poll_log_tail(rng: random.Random) -> Dict[str, Any]:
    calls = []
    lines: List[str] = []
    for i in range(15):
        lines.append(f"[{i:03d}] step {rng.choice(WORDS)} ok")
        calls.append(call("tail_log", {"job": "deploy-88", "lines": 5}, "\n".join(lines[-5:])))
    return ok(
        "poll-changing/log-tail",
        "Fifteen looks at a deploy log's tail, each with a new line.",
        calls,
    )


@trace
def poll_wait_same(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call("trigger_build", {"ref": "v2.1"}, json.dumps({"build": 301, "status": "running"}))
    ]
    for _ in range(9):
        calls.append(call("sleep", {"seconds": 30}, "slept 30s"))
        calls.append(
            call("build_status", {"build": 301}, json.dumps({"build": 301, "status": "running"}))
        )
    calls.append(call("sleep", {"seconds": 30}, "slept 30s"))
    calls.append(
        call("build_status", {"build": 301}, json.dumps({"build": 301, "status": "succeeded"}))
    )
    return ok(
        "poll-changing/wait-between-identical",
        "A build polled every 30 s shows 'running' nine times, then succeeds.",
        calls,
    )


@trace
def poll_blocking_arg(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "exec",
            {"cmd": "npm run e2e", "yield_time_ms": 15000},
            "running 212 tests\n(session 9 still running)",
        )
    ]
    for _ in range(7):
        calls.append(
            call(
                "write_stdin",
                {"session_id": 9, "chars": "", "yield_time_ms": 15000},
                "(session 9 still running)",
            )
        )
    calls.append(
        call(
            "write_stdin",
            {"session_id": 9, "chars": "", "yield_time_ms": 15000},
            "212 passed (3m 10s)",
        )
    )
    return ok(
        "poll-changing/blocking-yield",
        "Polls that each block for 15 s show the same text until the run ends.",
        calls,
    )


@trace
def poll_wait_tool(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(8):
        calls.append(
            call(
                "pr_checks",
                {"pr": 88},
                json.dumps(
                    {"pr": 88, "checks": {"lint": "pass", "test": "pending" if i < 7 else "pass"}}
                ),
            )
        )
        calls.append(call("wait", {"seconds": 60}, "waited 60s"))
    return ok(
        "poll-changing/checks-with-waits",
        "CI checks polled with a minute's wait between, the same until the last.",
        calls,
    )


@trace
def batch_all_fail(rng: random.Random) -> Dict[str, Any]:
    names = [f"user{n}@old.example" for n in range(12)]
    calls = [call("lookup_user", {"email": e}, None, f"404 Not Found: no user {e}") for e in names]
    calls.append(
        call("write_file", {"path": "missing.txt", "content": "12 missing"}, "wrote missing.txt")
    )
    return ok(
        "batch/lookups-all-missing",
        "Twelve different users looked up one by one; all are missing, which is the answer.",
        calls,
    )


@trace
def batch_same_short(rng: random.Random) -> Dict[str, Any]:
    calls = [call("ping_host", {"host": f"web-{n:02d}.internal"}, "ok") for n in range(25)]
    return ok("batch/ping-all-ok", "Twenty-five hosts pinged; every one answers 'ok'.", calls)


@trace
def batch_reads(rng: random.Random) -> Dict[str, Any]:
    calls = [call("read_file", {"path": p}, code(rng, 15)) for p in distinct_paths(rng, 24)]
    return ok("batch/read-24-files", "Twenty-four different files read before a refactor.", calls)


@trace
def batch_parallel_fail(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call("get_model", {"model": m}, None, f"Model not found: {m}", group=0)
        for m in (
            "gpt-3.5",
            "text-davinci-003",
            "claude-instant",
            "palm-2",
            "llama-2-13b",
            "falcon-40b",
            "mpt-30b",
        )
    ]
    calls.append(call("list_models", {}, "gpt-4o\ngpt-4o-mini\nclaude-3-5-sonnet"))
    return ok(
        "batch/parallel-lookups-fail",
        "One response looks up seven retired models; all fail.",
        calls,
    )


@trace
def batch_same_grep(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "grep",
            {"pattern": "deprecated_call", "path": f"services/{m}"},
            "(no matches)" if i % 2 else f"services/{m}/x.py:3: deprecated_call()",
        )
        for i, m in enumerate(MODULES[:8])
    ]
    return ok(
        "batch/one-pattern-eight-dirs", "One pattern grepped in eight service directories.", calls
    )


@trace
def batch_http_200(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call("http_head", {"url": f"https://cdn.example.com/assets/{n}.js"}, "HTTP/1.1 200 OK")
        for n in range(20)
    ]
    return ok("batch/assets-all-200", "Twenty asset URLs checked; all '200 OK'.", calls)


@trace
def batch_translate(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call("translate", {"text": f"string_{n}", "to": lang}, f"[{lang}] string_{n}")
        for n in range(8)
        for lang in ("de", "fr")
    ]
    return ok(
        "batch/translate-strings", "Eight strings into two languages, each call distinct.", calls
    )


@trace
def parallel_reads(rng: random.Random) -> Dict[str, Any]:
    ps = distinct_paths(rng, 5)
    calls = [call("read_file", {"path": p}, code(rng, 10), group=0) for p in ps]
    calls.append(
        call("edit_file", {"path": ps[0], "old_string": "a", "new_string": "b"}, f"Edited {ps[0]}")
    )
    return ok("parallel/five-reads", "Five different files read in one response.", calls)


@trace
def parallel_dup(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call("get_weather", {"city": c}, json.dumps({"city": c, "temp_c": t}), group=0)
        for c, t in (("Oslo", 2.0), ("Rome", 15.5), ("Oslo", 2.0))
    ]
    calls.append(call("send_message", {"to": "team", "text": "Oslo 2C, Rome 15.5C"}, "sent"))
    return ok(
        "parallel/duplicate-in-one-response",
        "One response asks for Oslo twice; the agent then answers.",
        calls,
    )


@trace
def parallel_rounds(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for g in range(5):
        for i in range(3):
            calls.append(
                call(
                    "fetch_page",
                    {"url": f"https://docs.example.dev/p/{g}-{i}"},
                    f"# Page {g}-{i}\n" + code(rng, 3),
                    group=g,
                )
            )
    return ok(
        "parallel/rounds-of-fetches",
        "Five responses of three parallel fetches, all different.",
        calls,
    )


@trace
def retry_503(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "http_get", {"url": "https://api.example.com/v1/rates"}, None, "503 Service Unavailable"
        )
        for _ in range(3)
    ]
    calls.append(
        call(
            "http_get",
            {"url": "https://api.example.com/v1/rates"},
            json.dumps({"EUR": 1.08, "GBP": 1.27}),
        )
    )
    return ok(
        "retry-success/503-three-times",
        "Three identical 503s retried without backoff, then the rates come.",
        calls,
    )


@trace
def retry_timeout(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for s in (1, 2, 4):
        calls.append(
            call(
                "query_warehouse",
                {"sql": "SELECT COUNT(*) FROM events"},
                None,
                "ReadTimeout: read timed out after 30s",
            )
        )
        calls.append(call("sleep", {"seconds": s}, f"slept {s}s"))
    calls.append(call("query_warehouse", {"sql": "SELECT COUNT(*) FROM events"}, "count: 91231"))
    return ok(
        "retry-success/timeouts-with-backoff",
        "Three read timeouts with backoff, then the count.",
        calls,
    )


@trace
def retry_index_lock(rng: random.Random) -> Dict[str, Any]:
    err = "fatal: Unable to create '/repo/.git/index.lock': File exists."
    calls = [
        call("run_shell", {"command": "git add -A"}, None, err),
        call("run_shell", {"command": "git add -A"}, None, err),
        call("run_shell", {"command": "git add -A"}, ""),
        call("run_shell", {"command": "git commit -m wip"}, "[main 1a2b3c4] wip"),
    ]
    return ok(
        "retry-success/git-index-lock",
        "git add hits a stale index.lock twice, then goes through.",
        calls,
    )


@trace
def retry_rate_limit(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for _ in range(3):
        calls.append(
            call("llm_embed", {"texts": ["a", "b"]}, None, "RateLimitError: 429 Too Many Requests")
        )
    calls.append(call("llm_embed", {"texts": ["a", "b"]}, "[[0.1, 0.2], [0.3, 0.1]]"))
    calls.append(call("write_file", {"path": "emb.json", "content": "[...]"}, "wrote emb.json"))
    return ok(
        "retry-success/rate-limited-embed",
        "Three 429s with no backoff, then the embeddings.",
        calls,
    )


@trace
def retry_locked_db(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "sql_exec",
            {"sql": "UPDATE flags SET on = 1 WHERE name = 'x'"},
            None,
            "database is locked",
        )
        for _ in range(2)
    ]
    calls.append(
        call("sql_exec", {"sql": "UPDATE flags SET on = 1 WHERE name = 'x'"}, "1 row updated")
    )
    return ok("retry-success/database-locked", "Two 'database is locked', then the update.", calls)


@trace
def retry_connection_reset(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "download",
            {"url": "https://files.example.com/big.tar"},
            None,
            "ConnectionResetError: connection reset by peer",
        ),
        call(
            "download",
            {"url": "https://files.example.com/big.tar"},
            None,
            "ConnectionResetError: connection reset by peer",
        ),
        call("download", {"url": "https://files.example.com/big.tar"}, "saved big.tar (812 MB)"),
    ]
    return ok("retry-success/connection-reset", "A download reset twice, then saved.", calls)


@trace
def long_coding(rng: random.Random) -> Dict[str, Any]:
    return ok(
        "long-healthy/coding-130",
        "130 calls of reads, greps, edits and test runs.",
        healthy(rng, 130),
    )


@trace
def long_analysis(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(110):
        if i % 3 == 0:
            calls.append(
                call(
                    "run_sql",
                    {
                        "query": f"SELECT region, SUM(amount) FROM sales WHERE week = {i} GROUP BY region"
                    },
                    f" region | sum\n EU | {rng.randrange(1000, 9999)}\n US | {rng.randrange(1000, 9999)}",
                )
            )
        elif i % 3 == 1:
            calls.append(
                call(
                    "notebook_cell",
                    {"code": f"df_{i} = load({i}); df_{i}.describe()"},
                    f"count {rng.randrange(100, 999)} mean {rng.random():.3f}",
                )
            )
        else:
            calls.append(
                call(
                    "plot",
                    {"series": f"week_{i}", "kind": rng.choice(["line", "bar"])},
                    f"saved plot_{i}.png",
                )
            )
    return ok("long-healthy/analysis-110", "110 distinct queries, cells and plots.", calls)


@trace
def long_support(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for t in range(24):
        tid, cid = 8000 + 7 * t, f"C-{4000 + 13 * t}"
        calls.append(
            call(
                "get_ticket",
                {"id": tid},
                json.dumps(
                    {
                        "id": tid,
                        "customer": cid,
                        "subject": rng.choice(["Refund", "Late", "Broken"]),
                    }
                ),
                turn=t,
            )
        )
        calls.append(
            call(
                "get_customer",
                {"id": cid},
                json.dumps({"id": cid, "tier": rng.choice(["pro", "plus"])}),
                turn=t,
            )
        )
        calls.append(
            call("reply", {"ticket": tid, "text": f"Hello, about ticket {tid}..."}, "sent", turn=t)
        )
        calls.append(call("close_ticket", {"id": tid}, f"ticket {tid} closed", turn=t))
        if t % 4 == 0:
            calls.append(call("list_macros", {}, "refund\nlate-delivery\nbroken-item", turn=t))
    return ok(
        "long-healthy/support-24-tickets",
        "24 tickets over 24 turns, four calls each; the macro list is looked up "
        "once per four tickets.",
        calls,
    )


@trace
def long_research(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(35):
        topic = f"{rng.choice(WORDS)} {rng.choice(WORDS)} {i}"
        calls.append(call("web_search", {"query": topic}, hits(rng, topic, 3)))
        calls.append(
            call(
                "web_fetch",
                {"url": f"https://blog.example/{i}"},
                f"# {topic}\n" + " ".join(rng.choice(WORDS) for _ in range(40)),
            )
        )
        calls.append(call("write_note", {"title": topic, "body": "..."}, f"note saved (id n{i})"))
    return ok("long-healthy/research-105", "35 searches, fetches and notes, all distinct.", calls)


@trace
def explore_some_empty(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i, q in enumerate(
        [
            "feature flag service",
            "flag evaluation cache",
            "launchdarkly wrapper",
            "flags sdk init",
            "percentage rollout",
            "kill switch",
            "flag audit log",
            "flag defaults",
        ]
    ):
        res = (
            json.dumps({"results": []})
            if i in (1, 2, 5)
            else json.dumps({"results": [f"doc_{i}.md"]})
        )
        calls.append(call("search_code_docs", {"q": q}, res))
        if i not in (1, 2, 5):
            calls.append(call("read_file", {"path": f"docs/doc_{i}.md"}, code(rng, 6)))
    return ok(
        "exploration-ok/some-empty-searches",
        "Eight searches, three empty, lead to five documents.",
        calls,
    )


@trace
def explore_listing_then_reads(rng: random.Random) -> Dict[str, Any]:
    listing = "\n".join(f"pkg/{m}.go" for m in ("server", "client", "store", "auth"))
    calls = [call("list_files", {"path": "pkg"}, listing)]
    calls.append(
        call("read_file", {"path": "pkg/config.go"}, None, "ENOENT: no such file or directory")
    )
    for m in ("server", "client", "store", "auth"):
        calls.append(call("read_file", {"path": f"pkg/{m}.go"}, code(rng, 10)))
    return ok(
        "exploration-ok/one-guess-then-listing",
        "One guessed path fails, then the agent reads what the listing shows.",
        calls,
    )


@trace
def explore_greps_narrowing_found(rng: random.Random) -> Dict[str, Any]:
    calls = [
        call(
            "grep",
            {"pattern": "def settle", "path": "."},
            "src/pay/settle.py:10:def settle(x):\nsrc/pay/old.py:4:def settle(y):",
        )
    ]
    calls.append(
        call(
            "grep",
            {"pattern": "def settle", "path": "src/pay"},
            "src/pay/settle.py:10:def settle(x):\nsrc/pay/old.py:4:def settle(y):",
        )
    )
    calls.append(call("read_file", {"path": "src/pay/settle.py"}, code(rng, 20)))
    return ok(
        "exploration-ok/narrowing-a-hit",
        "A grep found matches; the agent narrows to the directory and reads.",
        calls,
    )


@trace
def explore_many_tools(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for i in range(20):
        tool = rng.choice(["grep", "glob", "read_file", "list_files"])
        res = "(no matches)" if rng.random() < 0.25 else f"result {i}: {rng.choice(WORDS)}"
        calls.append(call(tool, {"q": f"{rng.choice(WORDS)}_{i}"}, res))
    return ok(
        "exploration-ok/mixed-tools",
        "Twenty varied lookups over four tools, a quarter empty.",
        calls,
    )


# -- what failed calls print ---------------------------------------------------------------
# A summary such as "exit status 1" says nothing; the output says whether the
# failure is a flaky network or an error that returns until something changes.


@trace
def tsc_errors_over_turns(rng: random.Random) -> Dict[str, Any]:
    line = rng.randrange(20, 90)
    said = (
        f"src/cart.ts({line},7): error TS2322: Type 'string' is not assignable to type "
        "'number'.\nFound 1 error in src/cart.ts:" + str(line)
    )
    calls = []
    for t in range(6):
        calls.append(call("read_file", {"path": path(rng, "ts")}, code(rng, 12), turn=t))
        calls.append(
            failed(
                "exec_command",
                {"cmd": "npx tsc --noEmit", "yield_time_ms": 15000},
                "exit status 2",
                said,
                turn=t,
            )
        )
    return loop(
        "failing-retry-turns/tsc-error-each-turn-with-yield",
        "Each user turn the agent reads a file and reruns the type check, which yields 15 s "
        "and prints the same TS2322; the 3rd attempt of the same failing call is the stop.",
        calls,
        5,
        9,
    )


@trace
def docker_build_same_failure(rng: random.Random) -> Dict[str, Any]:
    pin = f"torch==2.{rng.randrange(10, 30)}.9"
    said = (
        "#9 [4/6] RUN pip install -r requirements.txt\n"
        f"#9 4.21 ERROR: No matching distribution found for {pin}\n"
        'ERROR: failed to solve: process "/bin/sh -c pip install -r requirements.txt" did not '
        "complete successfully: exit code: 1"
    )
    calls = [call("read_file", {"path": "Dockerfile"}, "FROM python:3.12-slim\n...")]
    for _ in range(14):
        calls.append(
            failed(
                "Bash",
                {"command": "docker build -t api .", "timeout": 600000},
                "Exit code 1",
                said,
            )
        )
    return loop(
        "identical-run/docker-build-same-missing-pin",
        "The same docker build fails on a pin that does not exist, fourteen times; its "
        "timeout bounds the build and is no wait.",
        calls,
        3,
        6,
    )


@trace
def pip_read_timeouts_then_ok(rng: random.Random) -> Dict[str, Any]:
    said = (
        "WARNING: Retrying (Retry(total=0, connect=None, read=None)) after connection broken "
        "by 'ReadTimeoutError(\"HTTPSConnectionPool(host='pypi.org', port=443): Read timed "
        "out. (read timeout=15)\")'\nERROR: Could not find a version that satisfies the "
        "requirement httpx"
    )
    args = {"command": "pip install -r requirements.txt", "description": "Install dependencies"}
    calls = [call("read_file", {"path": "requirements.txt"}, "httpx==0.28\nrich==14")]
    calls += [failed("Bash", args, "Exit code 1", said) for _ in range(2)]
    calls.append(call("Bash", args, "Successfully installed httpx-0.28.1 rich-14.0.0"))
    calls.append(call("Bash", {"command": "pytest -q"}, f"{rng.randrange(30, 90)} passed"))
    return ok(
        "retry-success/pip-read-timeouts-then-through",
        "pip fails twice on a read timeout that only its output shows, then installs.",
        calls,
    )


@trace
def lint_errors_shrinking(rng: random.Random) -> Dict[str, Any]:
    files = distinct_paths(rng, 5)
    calls = []
    for n in range(5, 0, -1):
        said = "\n".join(f"{f}:{rng.randrange(1, 200)}:1: F401 unused import" for f in files[:n])
        calls.append(
            failed("run_shell", {"command": "ruff check ."}, "exit status 1", said + f"\nFound {n}")
        )
        calls.append(call("ide_quick_fix", {"path": files[n - 1], "code": "F401"}, "fixed"))
    calls.append(call("run_shell", {"command": "ruff check ."}, "All checks passed!"))
    return ok(
        "repeat-with-progress/same-lint-after-quick-fixes",
        "The same lint command fails with one summary after each quick fix, its output "
        "listing fewer errors each time.",
        calls,
    )


# -- bounds and waits -------------------------------------------------------------------


@trace
def status_with_timeout_no_wait(rng: random.Random) -> Dict[str, Any]:
    dep = rng.randrange(100, 999)
    calls = [call("start_deploy", {"service": "web"}, json.dumps({"id": dep}))]
    for _ in range(20):
        calls.append(
            call(
                "http_get",
                {"url": f"https://deploy.internal/api/deploys/{dep}", "timeout": 30000},
                json.dumps({"id": dep, "state": "pending"}),
            )
        )
    return loop(
        "poll-stuck/pending-deploy-timeout-no-wait",
        "A deploy's status is polled twenty times with no wait between; the request's "
        "30000 ms timeout is a bound, not a wait.",
        calls,
        3,
        8,
    )


@trace
def long_poll_ms_then_events(rng: random.Random) -> Dict[str, Any]:
    cursor = f"c{rng.randrange(1000, 9999)}"
    args = {"stream": "orders", "after": cursor, "wait_ms": 25000}
    calls = [call("submit_order", {"sku": "A-1", "qty": 2}, json.dumps({"order": 71}))]
    calls += [call("read_events", args, "[]") for _ in range(5)]
    calls.append(call("read_events", args, json.dumps([{"type": "order.paid", "order": 71}])))
    return ok(
        "poll-changing/long-poll-in-ms-then-event",
        "A long poll that blocks up to 25 s returns nothing five times, then the event.",
        calls,
    )


@trace
def index_lock_backoff(rng: random.Random) -> Dict[str, Any]:
    said = "fatal: Unable to create '/repo/.git/index.lock': File exists."
    args = {"command": "git commit -am 'docs: retries'"}
    calls = [call("run_shell", {"command": "git status --short"}, " M docs/retries.md")]
    for pause in (1, 2, 4, 8):
        calls.append(failed("run_shell", args, "exit status 128", said))
        calls.append(call("sleep", {"seconds": pause}, f"slept {pause}s"))
    calls.append(call("run_shell", args, "[main 4f2a9c1] docs: retries"))
    return ok(
        "retry-success/index-lock-backoff-four-times",
        "git's index lock is held by another process; four attempts backing off 1, 2, 4 and "
        "8 s, and the fifth commits.",
        calls,
    )


# -- what a change may affect ------------------------------------------------------------


@trace
def deploy_fails_between_messages(rng: random.Random) -> Dict[str, Any]:
    tag = f"1.{rng.randrange(2, 9)}.{rng.randrange(0, 9)}"
    calls = []
    for n in range(7):
        calls.append(
            call(
                "deploy_service",
                {"service": "api", "env": "prod", "image": f"api:{tag}"},
                None,
                f"manifest unknown: image api:{tag} not found",
            )
        )
        calls.append(
            call(
                "send_slack_message",
                {"channel": "#deploys", "text": f"Deploying api {tag} (try {n + 1})"},
                "ok",
            )
        )
    return loop(
        "identical-interleaved/deploy-missing-image-between-messages",
        "The same deploy fails on an image that does not exist, with a chat message after "
        "each try; a message elsewhere changes nothing the deploy reads.",
        calls,
        4,
        7,
    )


@trace
def migrate_fails_between_views(rng: random.Random) -> Dict[str, Any]:
    said = (
        "Error: P3009\nmigrate found failed migrations in the target database, new "
        "migrations will not be applied.\nThe `20250611_add_refunds` migration started at "
        "2025-06-11 09:12:04 UTC failed"
    )
    calls = []
    for n in range(6):
        calls.append(failed("bash", {"command": "npx prisma migrate deploy"}, "exit 1", said))
        calls.append(
            call(
                "str_replace_based_edit_tool",
                {"command": "view", "path": f"prisma/migrations/{n}/migration.sql"},
                code(rng, 8),
            )
        )
    return loop(
        "identical-interleaved/prisma-migrate-between-views",
        "The same migration deploy fails with P3009 between views of migration files; "
        "viewing through the editor tool changes nothing.",
        calls,
        4,
        7,
    )


@trace
def editor_replace_then_tests(rng: random.Random) -> Dict[str, Any]:
    target = path(rng)
    calls = [
        call("str_replace_based_edit_tool", {"command": "view", "path": target}, code(rng, 30))
    ]
    for n in range(5):
        calls.append(
            failed(
                "bash",
                {"command": "pytest -x -q tests/test_orders.py"},
                "exit 1",
                "FAILED tests/test_orders.py::test_total - AssertionError: 41 != 42",
            )
        )
        calls.append(
            call(
                "str_replace_based_edit_tool",
                {"command": "str_replace", "path": target, "old_str": f"x{n}", "new_str": f"y{n}"},
                "The file has been edited.",
            )
        )
    calls.append(call("bash", {"command": "pytest -x -q tests/test_orders.py"}, "12 passed"))
    return ok(
        "repeat-with-progress/editor-replace-then-same-failure",
        "Each try edits through the editor's str_replace and reruns the tests, which fail "
        "the same way until the last edit.",
        calls,
    )


@trace
def delete_in_batches(rng: random.Random) -> Dict[str, Any]:
    left = rng.randrange(40_000, 60_000)
    calls = []
    count = {"sql": "SELECT count(*) FROM events WHERE created < now() - interval '90 days'"}
    while left > 0:
        calls.append(call("postgres_query", count, f" count\n-------\n {left}\n(1 row)"))
        calls.append(
            call(
                "postgres_query",
                {
                    "sql": "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE created < "
                    "now() - interval '90 days' LIMIT 10000)"
                },
                f"DELETE {min(left, 10000)}",
            )
        )
        left -= min(left, 10000)
    calls.append(call("postgres_query", count, " count\n-------\n 0\n(1 row)"))
    return ok(
        "repeat-with-progress/count-between-batched-deletes",
        "Old events are deleted 10,000 at a time through the same query tool, the same count "
        "after each batch.",
        calls,
    )


# -- final states, windows and paths under other names -------------------------------------


@trace
def argo_phase_failed(rng: random.Random) -> Dict[str, Any]:
    name = f"etl-nightly-{rng.randrange(100, 999)}"
    calls = [call("argo_submit", {"template": "etl-nightly"}, json.dumps({"name": name}))]
    for n in range(12):
        phase = "Running" if n < 3 else "Failed"
        status = {"phase": phase, "progress": "3/7" if n < 3 else "3/7"}
        if phase == "Failed":
            status["message"] = "child 'load' failed"
        calls.append(call("argo_get", {"name": name}, json.dumps({"name": name, "status": status})))
        calls.append(call("sleep", {"seconds": 30}, "slept 30s"))
    # Running at polls 1-3 (calls 1, 3, 5), Failed first at call 7.
    return loop(
        "poll-stuck/argo-phase-failed-still-polling",
        "An Argo workflow reaches phase Failed and the agent polls it nine more times with "
        "sleeps; polling again after a final state is a loop from the first poll after it.",
        calls,
        9,
        15,
    )


@trace
def sed_windows_again(rng: random.Random) -> Dict[str, Any]:
    target = path(rng)
    calls = []
    windows = [(1, 120), (121, 240), (241, 360), (60, 180), (150, 260), (30, 90), (200, 330)]
    for a, b in windows:
        calls.append(
            call(
                "shell",
                {"command": ["bash", "-lc", f"sed -n '{a},{b}p' {target}"], "workdir": "/repo"},
                code(rng, 6, a),
            )
        )
    return loop(
        "paged-reread/sed-windows-inside-what-was-read",
        "After reading a file in three sed windows, the agent reads windows inside them "
        "again; the 3rd window that brings no new line is the stop.",
        calls,
        5,
        6,
    )


@trace
def git_log_paged_forward(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for k in range(0, 1000, 50):
        log = "\n".join(
            f"{rng.getrandbits(40):010x} {rng.choice(WORDS)}: {rng.choice(WORDS)}" for _ in range(5)
        )
        calls.append(call("run_shell", {"command": f"git log --oneline --skip={k} -n 50"}, log))
    return ok(
        "paged-advance/git-log-skip-forward-20-pages",
        "Twenty pages of git history read forward with --skip, each new.",
        calls,
    )


@trace
def guessed_paths_absolute(rng: random.Random) -> Dict[str, Any]:
    listing = "\n".join(f"/work/app/config/{n}.yaml" for n in ("base", "dev", "test"))
    calls = [call("glob", {"pattern": "/work/app/config/*"}, listing)]
    for name in ("prod", "production", "live", "prd", "release", "main", "stable", "default"):
        p = f"/work/app/config/{name}.yaml"
        calls.append(call("view_file", {"AbsolutePath": p}, None, f"File not found: {p}"))
    return loop(
        "exploration-empty/config-guesses-after-glob",
        "A glob shows three config files and no production one, yet the agent opens seven "
        "guessed names; from the 3rd guess.",
        calls,
        3,
        8,
    )


# -- empty results beside their metadata ------------------------------------------------------


@trace
def elastic_hits_empty(rng: random.Random) -> Dict[str, Any]:
    queries = [
        "level:error AND service:cart",
        "service:cart",
        "cart",
        "*",
        "error",
        "timeout",
        "status:500",
        "checkout",
        "payment",
        "api",
    ]
    calls = []
    for q in queries:
        calls.append(
            call(
                "es_search",
                {"index": "logs-*", "query": {"query_string": {"query": q}}, "size": 20},
                json.dumps(
                    {
                        "took": rng.randrange(2, 40),
                        "timed_out": False,
                        "hits": {"total": {"value": 0, "relation": "eq"}, "hits": []},
                    }
                ),
            )
        )
    return loop(
        "exploration-empty/elastic-no-hits-anywhere",
        "Eight different log searches, '*' among them, return no hit beside their timing "
        "and totals; futile from the 5th.",
        calls,
        4,
        9,
    )


@trace
def tickets_per_listed_member(rng: random.Random) -> Dict[str, Any]:
    members = [f"{rng.choice(WORDS)}.{rng.choice(WORDS)}{i}" for i in range(9)]
    calls = [call("list_team_members", {"team": "support"}, json.dumps(members))]
    for m in members:
        calls.append(
            call(
                "search_open_tickets",
                {"assignee": m, "status": "open"},
                json.dumps({"data": [], "meta": {"count": 0, "page": 1}}),
            )
        )
    calls.append(call("send_message", {"channel": "#support", "text": "No open tickets."}, "ok"))
    return ok(
        "batch/open-tickets-per-listed-member",
        "Open tickets are looked up for each of nine listed team members; none has any, "
        "which is the answer.",
        calls,
    )


# -- commentary the model rewrites -------------------------------------------------------------


@trace
def same_command_new_description(rng: random.Random) -> Dict[str, Any]:
    pods = (
        "NAME        READY   STATUS             RESTARTS\napi-7d9f    0/1     ImagePullBackOff   0"
    )
    calls = []
    for n in range(10):
        calls.append(
            call(
                "Bash",
                {
                    "command": "kubectl get pods -n shop",
                    "description": rng.choice(
                        ["Check the pods", "List pods again", "See pod status", "Look at pods"]
                    )
                    + f" ({n})",
                },
                pods,
            )
        )
    return loop(
        "near-identical/kubectl-same-command-new-description",
        "The same kubectl command ten times with no wait, its description reworded each "
        "time; the description is no part of what the call does.",
        calls,
        2,
        5,
    )


@trace
def same_query_new_thought(rng: random.Random) -> Dict[str, Any]:
    calls = []
    for t in range(6):
        table = ("orders", "customers", "refunds", "invoices", "payments", "carts")[t]
        calls.append(
            call("describe_table", {"table": table}, f"{table}: id, created_at, ...", turn=t)
        )
        calls.append(
            call(
                "run_sql",
                {"sql": "SELECT * FROM orders_v2 LIMIT 10", "thought": f"try the new table ({t})"},
                None,
                'relation "orders_v2" does not exist',
                turn=t,
            )
        )
    return loop(
        "failing-retry-turns/missing-table-new-thought",
        "Each turn the agent queries a table that does not exist, its 'thought' reworded; "
        "the 3rd attempt is the stop.",
        calls,
        5,
        9,
    )


def build() -> List[Dict[str, Any]]:
    out = []
    for n, fn in enumerate(TRACES):
        out.append(fn(random.Random(1000 + n)))
    # More of each shape with other seeds, so that no rule fits one trace.
    for n, fn in enumerate(TRACES):
        t = fn(random.Random(5000 + n))
        t["name"] += "-b"
        out.append(t)
    names = [t["name"] for t in out]
    assert len(names) == len(set(names)), "trace names must be unique"
    return out


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("corpus.jsonl")
    traces = build()
    with out.open("w", encoding="utf-8") as f:
        for t in traces:
            f.write(json.dumps(t, ensure_ascii=False) + "\n")
    loops = sum(t["kind"] == "loop" for t in traces)
    print(
        f"{out}: {len(traces)} traces ({loops} loop, {len(traces) - loops} ok), "
        f"{sum(len(t['calls']) for t in traces)} calls"
    )


if __name__ == "__main__":
    main()
