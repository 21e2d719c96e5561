"""Every example in examples/ runs as written; the demo loops show what they promise."""

import glob
import importlib.util
import os
import subprocess
import sys

import pytest

EXAMPLES_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
EXAMPLES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES_DIR, "*.py")))

# The SDKs an example imports besides kest and kestkit: without them it is skipped.
NEEDS = {
    "openai_loop.py": ["openai", "httpx2"],
    "otel_loop.py": ["openai", "httpx2", "opentelemetry.instrumentation.openai_v2"],
    "langchain_agent.py": ["langchain.agents"],
    "agents_run.py": ["agents"],
}


def run(name):
    for module in NEEDS.get(name, ()):
        try:
            found = importlib.util.find_spec(module) is not None
        except ModuleNotFoundError:
            found = False
        if not found:
            pytest.skip(f"{name} needs {module}")
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES_DIR, name)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if done.returncode != 0 and "pip install 'kest-regulator[" in done.stderr:
        pytest.skip(f"{name}: {done.stderr.strip().splitlines()[-1]}")
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_runs(name):
    assert run(name).strip()


def test_agent_loop_example():
    out = run("agent_loop.py")
    for shown in (
        "decision: continue",
        "decision: SCOPE DRIFT",
        "decision: PROCEDURAL WARNING — corrections_on_billing+deploy",
        "CIRCUIT BREAK (repeated_tool_call_loop)",
        "CIRCUIT BREAK (quality_decline_no_recovery)",
        "CIRCUIT BREAK (cost_cap_reached)",
        "Current request: Deploy the billing server again",
        "kest.total_tokens_out",
        "confidence 1.00",
    ):
        assert shown in out, shown
    # In that order, as the story goes.
    order = [
        out.index(s)
        for s in (
            "decision: continue",
            "SCOPE DRIFT",
            "PROCEDURAL WARNING",
            "repeated_tool_call_loop",
            "quality_decline_no_recovery",
            "cost_cap_reached",
        )
    ]
    assert order == sorted(order)


def test_openai_loop_example():
    out = run("openai_loop.py")
    shown = [
        "STOP repeated_tool_call_loop",
        "graded 0.9                   continue",
        "warning procedural_warning",
        "warning scope_drift_warn",
        "prompt sent: 'User has previously corrected",
        "STOP cost_cap_reached",
    ]
    order = [out.index(s) for s in shown]
    assert order == sorted(order)


@pytest.mark.parametrize(
    "name, ending",
    [
        ("langchain_agent.py", "the run ended with: Agent repeatedly called the same tool"),
        ("agents_run.py", "the run was stopped: Agent repeatedly called the same tool"),
    ],
)
def test_sdk_loop_examples_agree_with_the_turn_fed_by_hand(name, ending):
    lines = run(name).splitlines()
    assert lines[-1].startswith(ending)
    decided = [line.split() for line in lines if line.startswith(" ")]
    # Each decision the loop took equals the one taken by hand at that point.
    assert decided and all(row[0] == row[1] for row in decided)
    assert decided[-1] == ["repeated_tool_call_loop", "repeated_tool_call_loop"]
