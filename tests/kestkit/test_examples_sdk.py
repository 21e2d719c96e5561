"""The LangChain and Agents SDK examples run as written, with no network."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "script, sdk, ending",
    [
        ("langchain_agent.py", "langchain.agents", "the run ended with: Agent repeatedly called the same tool"),
        ("agents_run.py", "agents", "the run was stopped: Agent repeatedly called the same tool"),
    ],
)
def test_example_runs_and_agrees_with_the_hand_fed_turn(script, sdk, ending):
    pytest.importorskip(sdk)
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / script)],
        capture_output=True, text=True, timeout=120, env=env, check=True,
    )
    lines = done.stdout.splitlines()
    assert lines[-1].startswith(ending)
    decided = [line.split() for line in lines if line.startswith(" ")]
    # Each decision the loop took equals the one taken by hand at that point.
    assert decided and all(row[0] == row[1] for row in decided)
    assert decided[-1] == ["repeated_tool_call_loop", "repeated_tool_call_loop"]
