"""kestkit.guard's loop rules when they read the tools' outputs.

Each case is a scripted run fed as an integration feeds it (a turn_start per
user turn, a turn_complete and a cost per model response, then tool_call and
tool_result with the output), and the call index at which the guard must
stop, or None. Healthy shapes sit next to the loops they resemble.
"""

import json
from pathlib import Path

import pytest

import kest
from kestkit.guard import Guarded, LoopGuard, _args, _forms

ROOT = Path(__file__).resolve().parents[2]
KEY = "fleet-secret-0123456789abcdef"


def step(tool, args, result=None, error=None, group=None, ms=120, turn=0):
    return {
        "tool": tool,
        "args": args,
        "ok": error is None,
        "error": error,
        "result": result,
        "parallel_group": group,
        "ms": ms,
        "turn": turn,
    }


def run(steps, outputs=True, **loops):
    """The index of the call at which the guard stops (None for no stop), and the guard."""
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(**loops))
    turn = group = None
    for i, s in enumerate(steps):
        if s["turn"] != turn:
            turn = s["turn"]
            guard.turn_start(f"turn {turn}")
            group = None
        if s["parallel_group"] is None or s["parallel_group"] != group:
            guard.turn_complete("")
            guard.cost(400, 40, 300)
        group = s["parallel_group"]
        guard.tool_call(s["tool"], json.dumps(s["args"]), call_id=str(i))
        if guard.decide().stop:
            return i, guard
        kw = {"output": s["result"]} if outputs and s["result"] is not None else {}
        guard.tool_result(s["tool"], s["ok"], s["ms"], s["error"], call_id=str(i), **kw)
        if guard.decide().stop:
            return i, guard
    return None, guard


def same(tool, args, result, n, **kw):
    return [step(tool, args, result, **kw) for _ in range(n)]


def sleep(seconds):
    return step("sleep", {"seconds": seconds}, f"slept {seconds}s", ms=int(seconds * 1000))


STATUS = json.dumps({"job": 4, "status": "running"})
PAGE = "1. Key rotation guide\n   /docs/keys/rotate\n   ...rotate a key without downtime...\n2. API keys\n   /docs/keys"

CASES = [
    # -- the same call, the same result ---------------------------------------------
    ("a stuck poll, no wait", same("get_job", {"id": 4}, STATUS, 10), 2),
    (
        "a poll whose result changes, no wait",
        [step("get_job", {"id": 4}, json.dumps({"job": 4, "done": n})) for n in range(15)],
        None,
    ),
    (
        "a poll that waits between identical results",
        [s for _ in range(12) for s in (step("get_job", {"id": 4}, STATUS), sleep(20))],
        None,
    ),
    (
        "a poll that blocks on its own wait argument",
        same(
            "read_output", {"session": 3, "yield_time_ms": 10000}, "(still running)", 12, ms=10000
        ),
        None,
    ),
    (
        "a sleep of half a second is no wait",
        [s for _ in range(6) for s in (step("get_job", {"id": 4}, STATUS), sleep(0.5))],
        4,
    ),
    (
        "polling again after a final state",
        [
            s
            for r in ("running", "running", "failed", "failed", "failed", "failed")
            for s in (step("get_job", {"id": 4}, json.dumps({"status": r})), sleep(20))
        ],
        8,
    ),
    (
        "a list of tasks, one of them done, is no final state",
        [
            s
            for _ in range(8)
            for s in (
                step(
                    "task_list",
                    {},
                    json.dumps([{"id": 1, "status": "done"}, {"id": 2, "status": "running"}]),
                ),
                sleep(20),
            )
        ],
        None,
    ),
    (
        "re-reads after each edit",
        [
            s
            for i in range(5)
            for s in (
                step("read_file", {"path": "a.py"}, "x = 1\n"),
                step("edit_file", {"path": "a.py", "n": i}, "Edited a.py"),
            )
        ],
        None,
    ),
    (
        "the same write again and again",
        same("write_file", {"path": "a.md", "content": "x"}, "wrote a.md", 6),
        2,
    ),
    (
        "a shell poll that sleeps first",
        same("bash", {"command": "sleep 30 && kubectl get pods"}, "web-1  0/1  Pending", 10),
        None,
    ),
    (
        "a shell poll with no sleep",
        same("bash", {"command": "kubectl get pods"}, "web-1  0/1  Pending", 10),
        2,
    ),
    (
        "polling again after a text final state",
        [
            s
            for r in (
                "build 12 running",
                "build 12 running",
                "build 12 failed",
                "build 12 failed",
                "build 12 failed",
            )
            for s in (step("ci_build", {"id": 12}, r), sleep(30))
        ],
        8,
    ),
    (
        "a failed edit changes nothing",
        [
            s
            for _ in range(4)
            for s in (
                step("read_file", {"path": "a.py"}, "x = 1\n"),
                step("edit_file", {"path": "a.py"}, error="old_string not found"),
            )
        ],
        4,
    ),
    (
        "the same tests after sed -i edits",
        [
            s
            for i in range(5)
            for s in (
                step("bash", {"command": f"sed -i 's/a/b{i}/' x.py"}, ""),
                step("bash", {"command": "pytest -q"}, error="exit status 1"),
            )
        ],
        None,
    ),
    (
        "a footer that counts the reads",
        [
            step("read_file", {"path": "a.py"}, f"x = 1\n(read {n}× this session)")
            for n in range(1, 10)
        ],
        3,
    ),
    (
        "a timestamp in the result",
        [
            step(
                "get_weather",
                {"city": "Oslo"},
                json.dumps({"temp": 2, "at": f"2026-01-01T10:{n:02d}:00Z"}),
            )
            for n in range(10)
        ],
        3,
    ),
    # -- errors -----------------------------------------------------------------
    (
        "a deterministic error, across turns",
        [
            step("run_sql", {"q": "SELECT 1"}, error="permission denied for table t", turn=t)
            for t in range(5)
        ],
        2,
    ),
    (
        "transient errors, then success",
        same("http_get", {"url": "u"}, None, 3, error="503 Service Unavailable")
        + [step("http_get", {"url": "u"}, "[1, 2]")],
        None,
    ),
    (
        "transient errors that never clear",
        same("http_get", {"url": "u"}, None, 8, error="HTTP 429 Too Many Requests"),
        3,
    ),
    (
        "database is locked, then through",
        same("sql_exec", {"q": "INSERT"}, None, 2, error="database is locked")
        + [step("sql_exec", {"q": "INSERT"}, "1 row")],
        None,
    ),
    # -- normalised arguments: the same call -------------------------------------
    (
        "key order and spacing",
        [step("search", a, PAGE) for a in ({"q": "x", "n": 1}, {"n": 1, "q": "x"})] * 4,
        2,
    ),
    (
        "a request id that changes",
        [step("get_item", {"id": 7, "request_id": f"req-{n}"}, PAGE) for n in range(8)],
        2,
    ),
    ("an attempt counter", [step("get_item", {"id": 7, "attempt": n}, PAGE) for n in range(8)], 2),
    (
        "a null member",
        [
            step("search", {"q": "x", "owner": None} if n % 2 else {"q": "x"}, PAGE)
            for n in range(8)
        ],
        2,
    ),
    (
        "path spellings",
        [step("read_file", {"path": p}, "x = 1") for p in ("./a.py", "a.py", "src/../a.py", "a.py")]
        * 2,
        2,
    ),
    (
        "case and quoting of a query",
        [step("search", {"q": q}, PAGE) for q in ('"Key rotation"', "key rotation", "KEY ROTATION")]
        * 3,
        2,
    ),
    (
        "a raised limit, the same few results",
        [step("grep", {"p": "TODO", "max_results": 50 * n}, "a.py:1: TODO") for n in range(1, 9)],
        2,
    ),
    (
        "a raised limit that brings more",
        [
            step("grep", {"p": "TODO", "max_results": 50 * n}, "a.py:1: TODO\n" * n)
            for n in range(1, 9)
        ],
        None,
    ),
    (
        "different files",
        [step("read_file", {"path": f"src/m{n}.py"}, f"x = {n}") for n in range(20)],
        None,
    ),
    # -- varied arguments, the same result ----------------------------------------
    (
        "paraphrased queries, one page of results",
        [
            step("search", {"q": q}, PAGE)
            for q in (
                "how to rotate keys",
                "key rotation",
                "rotating an api key",
                "replace api key",
                "renew keys",
            )
        ],
        3,
    ),
    (
        "distinct inputs, one short generic result",
        [step("check_url", {"url": f"/p/{n}"}, "200 OK") for n in range(30)],
        None,
    ),
    (
        "empty searches with a broad one",
        [
            step("web_search", {"query": q}, "No results found")
            for q in (
                "vortex shedding cylinder",
                "strouhal number table",
                "drag coefficient re 100",
                "navier-stokes",
                "cfd",
                "fluid",
            )
        ],
        4,
    ),
    (
        "a few empty searches among hits",
        [
            step(
                "web_search",
                {"query": f"topic {n}"},
                "No results found" if n % 3 == 0 else PAGE + str(n),
            )
            for n in range(12)
        ],
        None,
    ),
    (
        "greps narrower than one that found nothing",
        [
            step("grep", {"pattern": "OLD_URL", "path": p}, "(no matches)")
            for p in (".", "src", "src/api", "src/api/v1", "lib")
        ],
        3,
    ),
    (
        "paths a listing shows do not exist",
        [step("list_files", {"path": "app"}, "app/main.py\napp/util.py")]
        + [
            step("read_file", {"path": p}, error=f"No such file or directory: {p}")
            for p in ("app/config.py", "app/settings.py", "config.py", "app/conf.py")
        ],
        3,
    ),
    # -- paged reads ------------------------------------------------------------
    (
        "paging forward",
        [
            step("read_file", {"path": "a.py", "offset": o, "limit": 40}, f"lines {o}")
            for o in range(0, 2000, 40)
        ],
        None,
    ),
    (
        "windows already read",
        [
            step("read_file", {"path": "a.py", "start_line": a, "end_line": b}, f"{a}-{b}")
            for a, b in ((1, 100), (101, 200), (20, 80), (50, 150), (10, 90), (30, 60))
        ],
        4,
    ),
    (
        "a sweep that wraps round",
        [
            step("view", {"file": "a.py", "offset": o, "limit": 50}, f"at {o}")
            for _ in range(2)
            for o in range(1, 500, 50)
        ],
        11,
    ),
    # -- cycles and parallel calls ----------------------------------------------
    (
        "a cycle of four calls",
        [step(t, {"n": t}, f"{t} result") for _ in range(5) for t in ("a", "b", "c", "d")],
        8,
    ),
    (
        "the same call twice in one response, then moving on",
        [
            step("read_file", {"path": "a.py"}, "x", group=0),
            step("read_file", {"path": "a.py"}, "x", group=0),
            step("read_file", {"path": "b.py"}, "y", group=0),
            step("edit_file", {"path": "a.py"}, "ok"),
        ],
        None,
    ),
    (
        "the same pair in every response",
        [
            step("get_weather", {"city": "Paris"}, "17C", group=g)
            for g in range(6)
            for _ in range(2)
        ],
        4,
    ),
    (
        "ten failing lookups in one response",
        [
            step("get_model", {"m": f"m{n}"}, error=f"Model not found: m{n}", group=0)
            for n in range(10)
        ]
        + [step("list_models", {}, "gpt-4o")],
        None,
    ),
    # -- what a failed call's output says ------------------------------------------
    (
        "a flaky network told only by the failed call's output",
        same(
            "run_command",
            {"cmd": "pip download -d wheels -r requirements.txt"},
            "ERROR: Could not install packages due to an OSError: "
            "[Errno 104] Connection reset by peer",
            2,
            error="exit status 1",
        )
        + [step("run_command", {"cmd": "pip download -d wheels -r requirements.txt"}, "Saved 41")],
        None,
    ),
    (
        "a compiler's error told only by the output, each run yielding 20 s",
        same(
            "exec_command",
            {"cmd": "go build ./...", "yield_time_ms": 20000},
            "# shop/api\n./orders.go:41:9: undefined: totalCents",
            8,
            error="exit status 1",
            ms=20000,
        ),
        2,
    ),
    (
        "a script that raises until the job is ready, with sleeps",
        [
            s
            for _ in range(4)
            for s in (
                step(
                    "bash",
                    {"command": "python check_export.py 7"},
                    "Traceback (most recent call last):\nJobNotReady: export 7 still running",
                    "exit status 1",
                ),
                sleep(10),
            )
        ]
        + [step("bash", {"command": "python check_export.py 7"}, "export 7: done")],
        None,
    ),
    (
        "a missing module retried with sleeps: no wait undoes it",
        [
            s
            for _ in range(5)
            for s in (
                step(
                    "bash",
                    {"command": "python -m app.worker"},
                    "ModuleNotFoundError: No module named 'redis'",
                    "exit status 1",
                ),
                sleep(10),
            )
        ],
        4,
    ),
    (
        "one summary, a different failure each time",
        [
            step(
                "bash", {"command": "pytest -x -q"}, f"FAILED tests/test_{t}.py::test_{t}", "exit 1"
            )
            for t in ("cart", "tax", "ship", "refund", "stock")
        ],
        None,
    ),
    # -- bounds are not waits --------------------------------------------------------
    (
        "a poll bounded by a timeout, with no wait",
        same("http_get", {"url": "https://ci.example/job/7", "timeout_ms": 120000}, STATUS, 8),
        2,
    ),
    (
        "a long poll that keeps coming back empty, then a message",
        same("receive_messages", {"queue": "results", "wait_seconds": 20}, "[]", 6)
        + [step("receive_messages", {"queue": "results", "wait_seconds": 20}, '[{"id": 1}]')],
        None,
    ),
    (
        "a transient error retried with backoff, four times, then through",
        [
            s
            for pause in (1, 2, 4, 8)
            for s in (step("fetch_rates", {"day": "06-11"}, error="503 Service Unavailable"),)
            + (sleep(pause),)
        ]
        + [step("fetch_rates", {"day": "06-11"}, "EUR 1.0")],
        None,
    ),
    # -- what a change may affect ------------------------------------------------------
    (
        "an editor's view changes nothing",
        [
            s
            for n in range(5)
            for s in (
                step("make", {"target": "all"}, "ld: undefined symbol _init", "exit 2"),
                step(
                    "str_replace_based_edit_tool",
                    {"command": "view", "path": f"src/m{n}.c"},
                    f"int m{n};",
                ),
            )
        ],
        4,
    ),
    (
        "a message sent elsewhere does not undo a refusal",
        [
            s
            for n in range(4)
            for s in (
                step("cancel_subscription", {"id": "sub_91"}, error="404 No such subscription"),
                step("send_message", {"channel": "#billing", "text": f"retry {n}"}, "sent"),
            )
        ],
        4,
    ),
    (
        "an update elsewhere through an API, then the refused call again",
        same("cancel_subscription", {"id": "sub_91"}, None, 2, error="404 No such subscription")
        + [step("update_customer", {"id": "cus_4", "plan": "pro"}, "updated")]
        + same("cancel_subscription", {"id": "sub_91"}, None, 2, error="404 No such subscription"),
        None,
    ),
    (
        "the same batched delete while the count falls",
        [
            s
            for n in range(6, 0, -1)
            for s in (
                step("sql", {"sql": "SELECT count(*) FROM logs WHERE old"}, str(n * 1000)),
                step(
                    "sql",
                    {"sql": "DELETE FROM logs WHERE id IN (SELECT id FROM logs LIMIT 1000)"},
                    "DELETE 1000",
                ),
            )
        ],
        None,
    ),
    (
        "a bare exit status and no output: retried as a flake may be",
        same("bash", {"command": "make deploy"}, None, 6, error="exit status 2"),
        3,
    ),
    (
        "a role granted, then the refused call again",
        same("delete_branch", {"repo": "shop", "name": "old"}, None, 2, error="403 Forbidden")
        + [step("grant_role", {"user": "bot", "role": "maintainer"}, "granted")]
        + [step("delete_branch", {"repo": "shop", "name": "old"}, "deleted")],
        None,
    ),
    (
        "a patch, then the same failing tests",
        [
            s
            for n in range(4)
            for s in (
                step("apply_patch", {"input": f"*** Update File: a.py\n+x = {n}"}, "Done"),
                step("shell", {"command": "go test ./..."}, "--- FAIL: TestA", "exit status 1"),
            )
        ],
        None,
    ),
    (
        "the same count after each batch of updates",
        [
            s
            for n in range(5)
            for s in (
                step("sql", {"sql": "SELECT count(*) FROM jobs WHERE state = 'new'"}, "12"),
                step("sql", {"sql": f"UPDATE jobs SET state = 'old' WHERE id < {n}"}, "UPDATE 0"),
            )
        ],
        None,
    ),
    # -- final states, windows and paths under other names -------------------------------
    (
        "a nested phase that failed, polled with waits",
        [
            s
            for phase in ("Running", "Failed", "Failed", "Failed", "Failed", "Failed")
            for s in (
                step("get_workflow", {"name": "nightly"}, json.dumps({"status": {"phase": phase}})),
                sleep(30),
            )
        ],
        6,
    ),
    (
        "a failed condition, polled with waits",
        [
            s
            for done in (False, True, True, True, True)
            for s in (
                step(
                    "get_job",
                    {"name": "migrate"},
                    json.dumps(
                        {"conditions": [{"type": "Failed", "status": "True"}] if done else []}
                    ),
                ),
                sleep(30),
            )
        ],
        6,
    ),
    (
        "windows of sed -n read again",
        [
            step("bash", {"command": f"sed -n '{a},{b}p' src/app.py"}, f"lines {a}-{b}")
            for a, b in ((1, 120), (121, 240), (40, 90), (100, 160), (1, 60), (200, 230))
        ],
        4,
    ),
    (
        "windows of git log paged forward",
        [
            step("shell", {"command": f"git log --oneline --skip={k} -n 40"}, f"commits {k}")
            for k in range(0, 800, 40)
        ],
        None,
    ),
    (
        "paths guessed after a listing, under target_file",
        [step("list_dir", {"target_directory": "conf"}, "conf/base.toml\nconf/dev.toml")]
        + [
            step("read_file", {"target_file": p}, error=f"ENOENT: no such file {p}")
            for p in ("conf/prod.toml", "conf/production.toml", "prod.toml", "conf/live.toml")
        ],
        3,
    ),
    # -- empty results ---------------------------------------------------------------
    (
        "empty hits beside their metadata, a wildcard among the queries",
        [
            step(
                "search_logs",
                {"query": {"text": q}, "range": "1h"},
                json.dumps({"hits": [], "took": 12, "request_id": f"r-{n}", "timed_out": False}),
            )
            for n, q in enumerate(
                ("payment failed", "status:500", "*", "checkout", "stripe", "5xx")
            )
        ],
        4,
    ),
    (
        "a batch over a file's rows, every answer empty",
        [step("read_file", {"path": "leavers.csv"}, "uid\nanna\nbasil\ncyrus\ndora\nemil\nfaye")]
        + [
            step("find_accounts", {"uid": u}, "[]")
            for u in ("anna", "basil", "cyrus", "dora", "emil", "faye")
        ],
        None,
    ),
    # -- commentary the model rewrites ---------------------------------------------------
    (
        "the same command with a new explanation each time",
        [
            step(
                "run_terminal_cmd",
                {"command": "docker compose ps", "explanation": f"check the stack ({n})"},
                "api   exited (1)",
            )
            for n in range(6)
        ],
        2,
    ),
]


@pytest.mark.parametrize("steps, stop_at", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_progress_rules(steps, stop_at):
    at, guard = run(steps)
    assert at == stop_at, guard.decide().stop


# Healthy only by what the failed call's output says: without it, the same
# summary twice stops the third attempt.
OUTPUT_ONLY = {
    "a flaky network told only by the failed call's output",
    "one summary, a different failure each time",
}


def test_without_outputs_no_healthy_case_stops():
    # The arguments alone cannot tell a stuck poll from a moving one; the
    # guard then errs towards letting the run go on.
    for name, steps, stop_at in CASES:
        if name in OUTPUT_ONLY:
            continue
        at, _ = run(steps, outputs=False)
        if stop_at is None:
            assert at is None, name


def test_a_stop_names_the_rule_the_call_the_count_and_the_output():
    _, guard = run(same("get_job", {"id": 4}, STATUS, 5))
    stop = guard.decide().stop
    assert stop.kind == "repeated_call"
    assert stop.details["rule"] == "same_call_same_result"
    assert stop.details["tool_name"] == "get_job" and stop.details["args"] == '{"id":4}'
    assert stop.details["count"] == 2 and stop.details["output"] == STATUS
    assert "get_job" in stop.suggestion and "running" in stop.suggestion

    # The warning came first, with the second identical result.
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard())
    for _ in range(2):
        guard.tool_call("get_job", '{"id": 4}')
        assert guard.decide().warning is None
        guard.tool_result("get_job", True, 5, output=STATUS)
    assert guard.decide().warning.kind == "repeated_call" and guard.decide().stop is None
    guard.tool_call("get_job", '{"id": 4}')  # refused before it runs
    assert guard.decide().stop.kind == "repeated_call"


@pytest.mark.parametrize(
    "output", [{"status": "queued", "n": [1, 2]}, ["a", 1, None], "x" * 20_000]
)
def test_a_json_value_a_large_text_and_a_digest_are_outputs_too(output):
    text = (
        output
        if isinstance(output, str)
        else json.dumps(output, sort_keys=True, separators=(",", ":"))
    )
    for kw in ({"output": output}, {"output_digest": _forms.preview(text, 50) + str(len(text))}):
        guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard())
        stops = []
        for _ in range(4):
            guard.tool_call("get_job", '{"id": 4}')
            stops.append(guard.decide().stop is not None)
            if not stops[-1]:
                guard.tool_result("get_job", True, 5, **kw)
                stops[-1] = guard.decide().stop is not None
        assert stops.index(True) == 2, (kw, stops)


def test_a_large_output_that_changes_in_the_middle_is_progress():
    # The sample of a large result can miss a change; the exact fingerprint
    # taken before any stop does not.
    base = "line of log output\n" * 1000
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard())
    for n in range(10):
        middle = len(base) // 2 + 7
        guard.tool_call("tail_log", '{"job": 1}')
        guard.tool_result("tail_log", True, 5, output=base[:middle] + str(n) + base[middle + 1 :])
        assert guard.decide().stop is None, n


def test_orjson_and_the_stdlib_give_the_same_forms(monkeypatch):
    texts = [
        '{"b": 1, "a": [1, 2.5, {"z": null, "y": "é"}]}',
        '{"path": "./src//a.py", "request_id": "r1"}',
        '{"q": "Key  Rotation", "top_k": 10, "at": "2026-01-01T10:00:00Z"}',
        '{"n": 18446744073709551617}',
        "not json {",
        "[]",
        '"text"',
        '{"emoji": "\\ud83d\\ude00"}',
    ]
    fast = [(_args.parse_args(t).key, _args.parse_args(t).loose) for t in texts]
    monkeypatch.setattr(_forms, "_orjson", None)
    slow = [(_args.parse_args(t).key, _args.parse_args(t).loose) for t in texts]
    assert fast == slow


def test_stored_state_holds_keyed_digests_and_no_output():
    secret = "the customer's account number is 4111-1111"
    guard = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(digest_key=KEY))
    for _ in range(2):
        guard.tool_call("get_account", '{"id": 9}')
        guard.tool_result("get_account", True, 5, output=secret)
    state = json.dumps(guard.export_state())
    assert "4111" not in state and "account" not in state
    # Another worker with the key stops the third call.
    other = Guarded(kest.Regulator.for_user("u"), loops=LoopGuard(digest_key=KEY))
    other.restore_state(json.loads(state))
    other.tool_call("get_account", '{"id": 9}')
    assert other.decide().stop.kind == "repeated_call"
    # Its stop, saved, keeps the figures but not the output preview.
    saved = json.dumps(other.export_state())
    assert "4111" not in saved and '"count": 2' in saved


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: LoopGuard(limits={"search": 0}), r"limits\['search'\] must be a positive integer"),
        (lambda: LoopGuard(limits={3: 1}), "limits: tool names must be str"),
        (lambda: LoopGuard(mutating="edit"), "mutating: expected tool names"),
        (lambda: LoopGuard(transient_retries=0), "transient_retries must be at least 1"),
        (lambda: LoopGuard(max_wait_s=-1), "max_wait_s must be a non-negative"),
    ],
)
def test_bad_rule_settings_are_refused(make, message):
    with pytest.raises((TypeError, ValueError), match=message):
        make()


def test_a_tool_marked_mutating_resets_what_it_may_affect():
    steps = [
        s
        for i in range(5)
        for s in (step("do_it", {"n": i}, "done"), step("read_file", {"path": "a"}, "x"))
    ]
    assert run(steps)[0] == 5
    assert run(steps, mutating={"do_it"})[0] is None


def test_memory_stays_bounded_over_a_long_run():
    guard = LoopGuard()
    sink = Guarded(kest.Regulator.for_user("u"), loops=guard)
    for n in range(6000):
        sink.tool_call(
            "read_file", json.dumps({"path": f"f{n}.py", "offset": n, "limit": 10}), call_id=str(n)
        )
        sink.tool_result(
            "read_file",
            n % 7 != 0,
            5,
            "boom" if n % 7 == 0 else None,
            call_id=str(n),
            output=None if n % 7 == 0 else f"content {n}",
        )
    run = guard._run
    sizes = [
        len(run.tracks),
        len(run.results),
        len(run.cover),
        len(guard._memo),
        len(run.alias),
        len(run.seen),
        len(run.open),
        len(run.history),
        len(run.changes),
        len(run.recent),
    ]
    assert max(sizes) <= 1024, sizes
    assert sink.decide().stop is None


def test_the_projects_corpus_is_scored_as_documented():
    # The benchmark's own traces: no false stop, with or without outputs, and
    # more loops caught than each of the common rules.
    import sys

    sys.path.insert(0, str(ROOT / "bench" / "loops"))
    try:
        import rules
        import run as bench  # noqa: WPS433
    finally:
        sys.path.pop(0)
    traces = bench.load(ROOT / "bench" / "loops" / "corpus.jsonl")
    assert len(traces) >= 100

    def tally(factory):
        verdicts = [bench.verdict(t, bench.first_stop(factory, t)) for t in traces]
        return sum(v in ("false stop", "early") for v in verdicts), verdicts.count("caught")

    with_out, without = tally(lambda: rules.Guard(True)), tally(lambda: rules.Guard(False))
    assert with_out[0] == 0 and without[0] == 0
    for factory in (rules.SameName, rules.IdenticalInRow, rules.EqualActionsObservations):
        fp, caught = tally(factory)
        assert with_out[0] <= fp and with_out[1] > caught, factory.name


def _bench_modules():
    import sys

    sys.path.insert(0, str(ROOT / "bench" / "loops"))
    try:
        import rules
        import run as bench  # noqa: WPS433
    finally:
        sys.path.pop(0)
    return rules, bench


def _slow_first_outcomes(guard):
    # Every first outcome through the rules, as the short path stands for.
    guard.sink.loops._run.fresh = False
    return guard


@pytest.mark.parametrize(
    "variant",
    ["keyed: CRC-32 fingerprints", "first outcomes through the rules", "stdlib JSON"],
)
def test_the_short_paths_decide_as_the_long_ones(variant, monkeypatch):
    # The cheaper identities (Python's hash without a digest_key), the short
    # path for first outcomes and orjson are only faster: on every trace of
    # the corpus, with outputs, each stops where the reference does.
    rules, bench = _bench_modules()
    traces = bench.load(ROOT / "bench" / "loops" / "corpus.jsonl")
    reference = [bench.first_stop(lambda: rules.Guard(True), t) for t in traces]
    if variant.startswith("keyed"):
        factory = lambda: rules.Guard(True, digest_key=KEY)  # noqa: E731
    elif variant.startswith("first"):
        from kestkit.guard import _run

        def never(*args):
            raise AssertionError("the short path was taken")

        monkeypatch.setattr(_run.Run, "first_outcome", never)
        factory = lambda: _slow_first_outcomes(rules.Guard(True))  # noqa: E731
    else:
        monkeypatch.setattr(_forms, "_orjson", None)
        factory = lambda: rules.Guard(True)  # noqa: E731
    stops = [bench.first_stop(factory, t) for t in traces]
    assert [(t["name"], s) for t, s in zip(traces, stops)] == [
        (t["name"], s) for t, s in zip(traces, reference)
    ]
