"""The Recorder's event log as a file: every accepted event written and read back
as given, whole lines from any number of writers, full disks, exits and forks."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

from kest import Regulator
from kestkit import KestkitWarning, RegulatorSink, SinkWrapper
from kestkit import replay as replay_mod
from kestkit._events import EVENT_PARAMS, Event
from kestkit.replay import Recorder, Skipped, encode_event, read_log, replay

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read_back(path):
    """(events, skipped lines, headers) of a log; verdict lines are left out."""
    events, skipped, headers = [], [], []
    with open(path, "rb") as stream:
        for _, item in read_log(stream):
            if isinstance(item, list):
                events.extend(item)
            elif isinstance(item, Skipped):
                skipped.append(item)
            elif isinstance(item, dict):
                headers.append(item)
    return events, skipped, headers


def exact(value):
    """A form that compares equal only for the same types and values, NaN included."""
    if isinstance(value, Event):
        return (value.name, exact(value.args))
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items() if v is not None}
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [exact(v) for v in value])
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, bool) or not isinstance(value, int):
        return (type(value).__name__, value)
    return ("int", hex(value))


class Permissive(SinkWrapper):
    """A sink of the application's own that takes any argument and feeds nothing on."""

    def __init__(self):
        super().__init__(Regulator.for_user("alice"))
        self.got = []


def _taker(name):
    params = EVENT_PARAMS[name]

    def take(self, *args, **kwargs):
        self.got.append(Event(name, {**dict(zip(params, args)), **kwargs}))

    return take


for _name in EVENT_PARAMS:
    setattr(Permissive, _name, _taker(_name))


def run_python(code, *args, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


# -- every accepted event, read back as given --------------------------------

NAN, INF = float("nan"), float("inf")

HOSTILE = [
    (
        "lone surrogate model",
        "cost",
        dict(tokens_in=1, tokens_out=2, wallclock_ms=3, provider="openai", model="gpt\ud800"),
    ),
    (
        "huge integers",
        "cost",
        dict(
            tokens_in=10**30,
            tokens_out=-(2**63) - 1,
            wallclock_ms=2**63,
            cached_input_tokens=10**5000,
            reasoning_tokens=2**63 - 1,
        ),
    ),
    (
        "non-finite where an int goes",
        "cost",
        dict(
            tokens_in=1,
            tokens_out=2,
            wallclock_ms=3,
            cached_input_tokens=NAN,
            reasoning_tokens=-INF,
        ),
    ),
    (
        "text that looks like the encoding",
        "cost",
        dict(
            tokens_in=1, tokens_out=2, wallclock_ms=3, provider="NaN", model='{"str_b64": "AA=="}'
        ),
    ),
    ("token, NaN logprob, huge index", "token", dict(token="\udc80", logprob=NAN, index=2**70)),
    (
        "token, surrogates that JSON would pair",
        "token",
        dict(token="a\ud83d\ude00b", logprob=-INF, index=0),
    ),
    ("token, a plain one", "token", dict(token=" the", logprob=-0.123456789, index=7)),
    (
        "tool call",
        "tool_call",
        dict(tool_name="\ud800search", args_json='{"q": "\udfff"}', call_id="x\ud800"),
    ),
    (
        "tool result",
        "tool_result",
        dict(tool_name="t", success=True, duration_ms=10**20, error_summary="e\udc00", call_id=7),
    ),
    ("turn start", "turn_start", dict(user_message="\ud800" * 3 + '\n"\\')),
    ("turn complete", "turn_complete", dict(full_response="NaN")),
    ("quality", "quality_feedback", dict(quality=INF, fragment_spans=[(0, 2**64), (1, 2)])),
    ("correction", "user_correction", dict(correction_message="fix\udfff", corrects_last=True)),
    ("usage missing", "usage_missing", {}),
    # The usual values, through the lines the Recorder builds in place.
    (
        "tool call, the usual",
        "tool_call",
        dict(tool_name="read_file", args_json='{"path": "a.py"}', call_id="c1"),
    ),
    (
        "tool result, failed",
        "tool_result",
        dict(
            tool_name="read_file",
            success=False,
            duration_ms=12,
            error_summary="ENOENT: no such file",
        ),
    ),
    (
        "cost, the usual",
        "cost",
        dict(
            tokens_in=1200,
            tokens_out=80,
            wallclock_ms=900,
            provider="openai",
            model="gpt-4o",
            cached_input_tokens=1024,
        ),
    ),
    ("turn start, non-ASCII", "turn_start", dict(user_message="Déploie le serveur \u2014 vite 🚀")),
]


@pytest.mark.parametrize("case,name,args", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_every_accepted_event_is_written_and_reads_back_as_given(tmp_path, case, name, args):
    path = tmp_path / "log.jsonl"
    inner = Permissive()
    with warnings.catch_warnings():
        warnings.simplefilter("error", KestkitWarning)
        with Recorder(inner, path, tokens=True) as sink:
            getattr(sink, name)(**args)
    assert [e.name for e in inner.got] == [name]  # the inner sink took it
    events, skipped, (header,) = read_back(path)
    assert skipped == []
    assert [exact(e) for e in events] == [exact(Event(name, args))]
    # The line is what the reference encoder writes, byte for byte.
    raw = path.read_bytes().splitlines(keepends=True)[1]
    t = json.loads(raw)["t"]
    assert raw == replay_mod._line_bytes(encode_event(name, args, t, header["seg"]) + "\n")
    raw.decode("utf-8")  # and valid UTF-8, surrogates or not


def test_a_lone_surrogate_model_from_the_provider_keeps_its_cost(tmp_path):
    path = tmp_path / "log.jsonl"
    reg = Regulator.for_user("alice")
    with warnings.catch_warnings():
        warnings.simplefilter("error", KestkitWarning)
        with Recorder(RegulatorSink(reg), path) as sink:
            sink.turn_start("Deploy the billing server")
            sink.cost(100, 400, 800, "openai", model="gpt-\ud800")
    events, skipped, _ = read_back(path)
    assert skipped == [] and [e.name for e in events] == ["turn_start", "cost"]
    assert events[1].args["model"] == "gpt-\ud800"
    assert replay(open(path, "rb")).rows[0].tokens_out == 400


# -- one file, several writers ------------------------------------------------


def test_a_second_live_recorder_on_a_file_is_refused(tmp_path, monkeypatch):
    path = tmp_path / "log.jsonl"
    first = Recorder(Regulator.for_user("alice"), path)
    link = tmp_path / "link.jsonl"
    link.symlink_to(path)
    monkeypatch.chdir(tmp_path)
    for spelling in (path, str(path), "log.jsonl", link):
        with pytest.raises(ValueError, match="already open in a live Recorder") as caught:
            Recorder(Regulator.for_user("bob"), spelling)
        assert os.fspath(spelling) in str(caught.value) and len(str(caught.value).splitlines()) == 1
    first.turn_start("Deploy the billing server")
    first.close()
    # Closed, the file takes a new Recorder, which appends a segment of its own.
    with Recorder(Regulator.for_user("bob"), link) as second:
        second.turn_start("Find the billing error")
    result = replay(open(path, "rb"))
    assert [(s.user_id, s.line, len(s.rows)) for s in result.segments] == [
        ("alice", 1, 1),
        ("bob", 3, 1),
    ]
    assert result.skipped == []


WRITER = """
import json, os, sys, time
from kest import Regulator
from kestkit.replay import Recorder
path, user, flush, gate = sys.argv[1:5]
sink = Recorder(Regulator.for_user(user), path, flush=flush)
while not os.path.exists(gate):
    time.sleep(0.001)
for i in range(10):
    sink.turn_start(f"{user} turn {i}")
    # Lines above PIPE_BUF too: a regular file keeps every write whole.
    sink.tool_call("write_file", json.dumps({"i": i, "text": user * (1000 * (i % 3))}), call_id=f"{user}-{i}")
    sink.tool_result("write_file", True, i, call_id=f"{user}-{i}")
    sink.decide()
sink.close()
"""


@pytest.mark.parametrize("flush", ["line", "turn"])
def test_two_processes_append_whole_lines_and_each_segment_replays_on_its_own(tmp_path, flush):
    path, gate = tmp_path / "log.jsonl", tmp_path / "go"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(path), user, flush, str(gate)],
            env=env,
            stderr=subprocess.PIPE,
            text=True,
        )
        for user in ("alice", "bob")
    ]
    gate.touch()
    for w in writers:
        assert w.wait(timeout=60) == 0, w.stderr.read()
    events, skipped, headers = read_back(path)
    assert skipped == [] and len(headers) == 2
    assert len(events) == 60  # 60 written, 60 readable
    result = replay(open(path, "rb"))
    assert result.skipped == [] and result.events == 60
    by_user = {s.user_id: s for s in result.segments}
    for user in ("alice", "bob"):
        rows = by_user[user].rows
        assert [r.user_message for r in rows] == [f"{user} turn {i}" for i in range(10)]
        assert [r.turn for r in rows] == list(range(1, 11)) and rows[-1].tool_calls == 1


def test_an_existing_file_gets_a_new_segment_after_a_torn_tail(tmp_path):
    path = tmp_path / "log.jsonl"
    with Recorder(Regulator.for_user("bob"), path) as old:
        old.turn_start("Deploy the billing server")
        old.cost(1, 150, 1)
    whole = path.read_bytes()
    # A writer that died in the middle of a line, inside a character.
    path.write_bytes(whole + '{"event":"turn_start","args":{"user_message":"café'.encode()[:-1])
    with Recorder(Regulator.for_user("alice"), path) as new:
        new.turn_start("Find the billing error")
    assert path.read_bytes().startswith(whole)  # appended, not truncated
    result = replay(open(path, "rb"))
    assert [(s.reason.split(":")[0], s.line) for s in result.skipped] == [("torn line", 4)]
    first, second = result.segments
    assert (first.user_id, first.line, [r.tokens_out for r in first.rows]) == ("bob", 1, [150])
    assert (second.user_id, second.line, [r.user_message for r in second.rows]) == (
        "alice",
        5,
        ["Find the billing error"],
    )


# -- writes that fail ---------------------------------------------------------


def test_a_log_that_takes_no_writes_loses_nothing_silently(monkeypatch):
    # /dev/full fails every write with ENOSPC.
    monkeypatch.setattr(replay_mod, "_HOLD_BYTES", 2000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sink = Recorder(Regulator.for_user("alice"), "/dev/full")
        sink.turn_start("Deploy the billing server")
        for i in range(10):
            sink.tool_call("search", json.dumps({"q": "x" * 300, "i": i}))
            sink.flush()
        sink.close()
    assert sink.regulator.tool_total_calls() == 10
    texts = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
    assert texts[0].startswith("kestkit: writing the event log /dev/full failed (")
    assert "No space left on device" in texts[0]
    assert not any("reading" in t for t in texts)
    # Held lines are bounded; what could not be written is counted and said.
    assert sink.lost_lines == 12  # the header and 11 events
    assert "closed with" in texts[-1] and "more dropped before" in texts[-1]
    assert len(texts) == 2


def mount_tmpfs(directory, size):
    """A tiny tmpfs at `directory`; the test needs root (as in CI)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs for the full-disk check needs root (CI runs it as root)")
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, f"cannot mount a tmpfs: {done.stderr.strip()}"


def fill(directory):
    with open(os.path.join(directory, "filler"), "wb", buffering=0) as f:
        with pytest.raises(OSError, match="No space left"):
            while True:
                f.write(b"\0" * 512)


@pytest.mark.parametrize("flush", ["line", "turn"])
def test_a_full_disk_tears_one_line_and_the_events_after_it_all_survive(tmp_path, flush):
    disk = tmp_path / "disk"
    disk.mkdir()
    mount_tmpfs(disk, "64k")
    try:
        path = disk / "log.jsonl"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sink = Recorder(Regulator.for_user("alice"), path, flush=flush)
            sink.turn_start("Deploy the billing server")
            sink.tool_call("search", json.dumps({"q": "first"}))
            sink.decide()
            fill(disk)
            # The log's last page still has room: the disk fills in the middle of a line.
            for i in range(20):
                sink.tool_call("search", json.dumps({"q": str(i % 10) * 300}))
                sink.decide()
            os.unlink(disk / "filler")  # space is back
            for i in range(3):
                sink.tool_call("read_file", json.dumps({"path": f"after-{i}"}))
                sink.decide()
            sink.close()
        events, skipped, _ = read_back(path)
        assert [e.name for e in events] == ["turn_start"] + ["tool_call"] * 24
        assert [json.loads(e.args["args_json"]).get("path") for e in events[-3:]] == [
            f"after-{i}" for i in range(3)
        ]
        assert [s.reason.split(":")[0] for s in skipped] == ["torn line"]
        assert sink.lost_lines == 0
        texts = [str(w.message) for w in caught if issubclass(w.category, KestkitWarning)]
        assert len(texts) == 1 and texts[0].startswith(
            f"kestkit: writing the event log {path} failed"
        )
    finally:
        subprocess.run(["umount", str(disk)], check=True)


CUT_AT_A_BYTE = """
import json, resource, signal, sys, warnings
from kest import Regulator
from kestkit.replay import Recorder
path = sys.argv[1]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
sink = Recorder(Regulator.for_user("alice"), path, flush="line")
sink.turn_start("Deploy the billing server")
size = len(open(path, "rb").read())
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (size + 40, hard))  # 40 bytes into the next line
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    sink.tool_call("search", json.dumps({"q": "cut"}))
    sink.tool_call("search", json.dumps({"q": "held"}))
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
sink.tool_call("search", json.dumps({"q": "after"}))
sink.close()
print(json.dumps([str(w.message) for w in caught]))
"""


def test_a_write_cut_at_a_byte_is_followed_by_a_fresh_line(tmp_path):
    path = tmp_path / "log.jsonl"
    done = run_python(CUT_AT_A_BYTE, str(path))
    assert done.returncode == 0, done.stderr
    (warning,) = json.loads(done.stdout)
    assert warning.startswith(f"kestkit: writing the event log {path} failed")
    lines = path.read_bytes().split(b"\n")
    assert len(lines[2]) == 40 and lines[3].startswith(b'{"event":"tool_call"')  # torn, then whole
    events, skipped, _ = read_back(path)
    assert [json.loads(e.args["args_json"])["q"] for e in events[1:]] == ["cut", "held", "after"]
    assert [(s.line, s.reason.split(":")[0]) for s in skipped] == [(3, "torn line")]


# -- holding lines, and when they are written --------------------------------


def tool_round(sink):
    sink.turn_start("read the module")
    for i in range(10):
        sink.tool_call("read_file", json.dumps({"i": i}), call_id=str(i))
        sink.tool_result("read_file", True, 3, call_id=str(i))
    sink.cost(1200, 80, 900, "openai", model="gpt-4o")
    sink.decide()


# A round is 22 events and the verdict line of its decide().
@pytest.mark.parametrize("flush,writes", [("turn", 1), ("line", 23)])
def test_a_round_of_events_takes_one_write_or_one_per_line(tmp_path, monkeypatch, flush, writes):
    path = tmp_path / "log.jsonl"
    sink = Recorder(Regulator.for_user("alice"), path, flush=flush)
    calls = []
    real = os.write
    monkeypatch.setattr(os, "write", lambda fd, data: calls.append(bytes(data)) or real(fd, data))
    sink.turn_start("read the module")
    sink.tool_call("read_file", "{}")
    on_disk = len(path.read_bytes().splitlines())
    assert on_disk == (1 if flush == "turn" else 3)  # held until the turn's decision
    calls.clear()
    tool_round(sink)
    assert len(calls) == writes and all(c.endswith(b"\n") for c in calls)
    sink.close()
    assert len(read_back(path)[0]) == 24


def test_held_lines_are_written_at_exit_and_when_a_recorder_is_dropped(tmp_path):
    path = tmp_path / "log.jsonl"
    done = run_python(f"""
        from kest import Regulator
        from kestkit.replay import Recorder
        keep = Recorder(Regulator.for_user("alice"), {str(path)!r})
        for i in range(5):
            keep.tool_call("search", None)
    """)
    assert done.returncode == 0, done.stderr
    assert len(read_back(path)[0]) == 5
    dropped = Recorder(Regulator.for_user("bob"), path)
    dropped.tool_call("search", None)
    del dropped
    events, skipped, headers = read_back(path)
    assert len(events) == 6 and len(headers) == 2 and skipped == []


def test_a_forked_child_drops_the_parents_held_lines(tmp_path):
    path = tmp_path / "log.jsonl"
    done = run_python(f"""
        import os, sys, warnings
        from kest import Regulator
        from kestkit.replay import Recorder
        sink = Recorder(Regulator.for_user("alice"), {str(path)!r})
        sink.tool_call("before_fork", None)
        pid = os.fork()
        if pid == 0:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                sink.tool_call("in_child", None)
                sink.decide()
            print(*[w.message for w in caught], file=sys.stderr)
            sys.exit(0)  # a normal exit: finalizers run in the child too
        assert os.waitpid(pid, 0)[1] == 0
        sink.tool_call("after_fork", None)
        sink.close()
    """)
    assert done.returncode == 0, done.stderr
    assert "opened before this process was forked" in done.stderr
    events, skipped, headers = read_back(path)
    assert [e.args["tool_name"] for e in events] == ["before_fork", "after_fork"]
    assert skipped == [] and len(headers) == 1


def test_a_flush_policy_outside_the_two_is_refused(tmp_path):
    with pytest.raises(ValueError, match="flush must be 'turn' or 'line', got 'always'"):
        Recorder(Regulator.for_user("alice"), tmp_path / "log.jsonl", flush="always")
    assert not (tmp_path / "log.jsonl").exists()


def test_lines_tagged_with_a_segment_replay_there_wherever_they_lie(tmp_path):
    path = tmp_path / "log.jsonl"
    a = Recorder(Regulator.for_user("alice"), tmp_path / "a.jsonl", flush="line")
    b = Recorder(Regulator.for_user("bob"), tmp_path / "b.jsonl", flush="line")
    for sink, task in ((a, "Deploy the billing server"), (b, "Find the billing error")):
        sink.turn_start(task)
    for _ in range(6):
        b.tool_call("search", '{"q": "same"}')
    a.close()
    b.close()
    la = (tmp_path / "a.jsonl").read_bytes().splitlines(keepends=True)
    lb = (tmp_path / "b.jsonl").read_bytes().splitlines(keepends=True)
    # Interleaved line by line, as two processes appending write them.
    mixed = [line for pair in zip(la, lb) for line in pair] + lb[len(la) :]
    path.write_bytes(b"".join(mixed))
    result = replay(open(path, "rb"))
    assert [(s.user_id, [r.decision for r in s.rows]) for s in result.segments] == [
        ("alice", ["continue"]),
        ("bob", ["break:repeated_tool_call_loop"]),
    ]
    assert result.rows == result.segments[0].rows + result.segments[1].rows


def test_a_pipe_gets_whole_lines_of_at_most_pipe_buf_bytes_a_write(tmp_path, monkeypatch):
    import select
    import threading

    fifo = tmp_path / "log.fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    sink = Recorder(Regulator.for_user("alice"), fifo)
    sizes = []
    real = os.write
    monkeypatch.setattr(os, "write", lambda fd, data: sizes.append(len(data)) or real(fd, data))
    for i in range(40):
        sink.tool_call("search", json.dumps({"q": "x" * (200 if i != 7 else 6000)}))
    sink.decide()
    sink.close()
    reader.join(timeout=10)
    # The line over PIPE_BUF goes alone; the others in whole-line writes within it.
    assert max(sizes) > select.PIPE_BUF and sorted(sizes)[-2] <= select.PIPE_BUF and len(sizes) > 2
    lines = got[0].splitlines()
    # The header, 40 tool calls and the decide()'s verdict line.
    assert len(lines) == 42 and all(json.loads(line)["seg"] == sink.segment for line in lines)


def test_a_file_of_nothing_but_bad_lines_reports_every_one(tmp_path):
    path = tmp_path / "log.jsonl"
    path.write_bytes(b'not json\n{"event":"turn_start","args":{"user_mess\n[1, 2]\n')
    result = replay(open(path, "rb"))
    assert result.segments == [] and result.rows == []
    assert [(s.line, s.reason.split(":")[0]) for s in result.skipped] == [
        (1, "not JSON"),
        (2, "torn line"),
        (3, "not a JSON object"),
    ]
