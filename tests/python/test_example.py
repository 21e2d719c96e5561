"""The demo agent loop runs and shows every kind of decision."""

import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "agent_loop.py")


def test_agent_loop_example():
    done = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for shown in ("decision: continue", "decision: SCOPE DRIFT",
                  "decision: PROCEDURAL WARNING — corrections_on_billing+deploy",
                  "CIRCUIT BREAK (repeated_tool_call_loop)",
                  "CIRCUIT BREAK (quality_decline_no_recovery)",
                  "CIRCUIT BREAK (cost_cap_reached)",
                  "Current request: Deploy the billing server again",
                  "kest.total_tokens_out", "confidence 1.00"):
        assert shown in out, shown
    # In that order, as the story goes.
    order = [out.index(s) for s in ("decision: continue", "SCOPE DRIFT", "PROCEDURAL WARNING",
                                    "repeated_tool_call_loop", "quality_decline_no_recovery",
                                    "cost_cap_reached")]
    assert order == sorted(order)
