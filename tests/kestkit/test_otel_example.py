"""examples/otel_loop.py runs offline in every content mode, each in its
own process (the instrumentation reads its environment when instrumented)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("openai")
pytest.importorskip("httpx2")
pytest.importorskip("opentelemetry.instrumentation.openai_v2")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "otel_loop.py"
LOOP_STOP = "decision: STOP repeated_tool_call_loop {'tool_name': 'search', 'consecutive_count': 5}"


@pytest.mark.parametrize("mode", ["span_only", "event_only", "span_and_event", "no_content"])
def test_otel_loop_example(mode):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(EXAMPLE.parents[1]), env.get("PYTHONPATH")])
    )
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), mode], capture_output=True, text=True, timeout=120, env=env
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert f"content mode: {mode.upper()}" in out
    assert LOOP_STOP in out
    assert "kest <- tool_result(fetch, success=False, error=LookupError)" in out
    if mode == "no_content":
        assert "kest <- turn_start(" not in out
        assert out.count("kestkit says:") == 1 and "without message content" in out
    else:
        assert out.count("kest <- turn_start(") == 2
        assert 'kest <- tool_call(search, {"q":"retry budget 4"})' in out
        assert "kestkit says:" not in out
