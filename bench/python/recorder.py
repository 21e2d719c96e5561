"""What kestkit.replay.Recorder costs per event, against the plain sink in the same run.

Two rounds, each fed to the plain sink (`kestkit.as_sink(reg)`) and to a
Recorder around one, writing to a file in a temporary directory:

- tool: a turn start, ten tool calls with their results, a cost, a decision;
- outputs: the tool round with a 2 KB output given to each result, the
  Recorder keeping its keyed digest (`digest_key=`) and, on a third line,
  the output itself (`keep_outputs=True`);
- tokens: a turn start, 200 tokens, the response, a cost, a decision, with
  the Recorder asked to record tokens. Both sinks take each token through
  their `token()` method (a Recorder that records tokens turns the fast
  path off). The logprobs are seeded and read from 9-digit text, as a
  provider's JSON gives them; writing one back as the shortest text that
  reads back exactly costs about as much as the plain sink's whole token
  call, which the last line shows.

Each figure is the minimum over several repeats; each repeat starts new
sinks. The ratio, Recorder / plain for the same round, is the figure to
watch (goal: 3 or less). Where the Recorder has a `flush="line"` policy,
its figure (a write per event) is shown too.

Usage: python bench/python/recorder.py [rounds]   (default 2000)
"""

import inspect
import os
import random
import sys
import tempfile
import time

import kest
from kestkit import as_sink
from kestkit.replay import Recorder

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
REPEATS = 9
ARGS = ['{"path": "src/module_%d.py", "lines": [1, 200]}' % i for i in range(10)]
WORDS = [" the", " billing", " server", " is", " deployed", ",", " and", " tests", " pass", "."]
_rng = random.Random(24)
LOGPROBS = [float(f"{-_rng.expovariate(2.0):.9g}") for _ in range(200)]


def tool_round(sink):
    sink.turn_start("read the module")
    for i, args in enumerate(ARGS):
        sink.tool_call("read_file", args, call_id=str(i))
        sink.tool_result("read_file", True, 3, call_id=str(i))
    sink.cost(1200, 80, 900, "openai", model="gpt-4o", cached_input_tokens=1024)
    sink.decide()


OUTPUTS = [
    "\n".join(f"{i:4d}  line {n} of module {i}: value = compute({n}, {i})" for n in range(40))
    for i in range(10)
]


def output_round(sink):
    sink.turn_start("read the module")
    for i, args in enumerate(ARGS):
        sink.tool_call("read_file", args, call_id=str(i))
        sink.tool_result("read_file", True, 3, call_id=str(i), output=OUTPUTS[i])
    sink.cost(1200, 80, 900, "openai", model="gpt-4o", cached_input_tokens=1024)
    sink.decide()


def token_round(sink):
    sink.turn_start("deploy the billing server")
    token = sink.token
    for i in range(200):
        token(WORDS[i % 10], LOGPROBS[i], i)
    sink.turn_complete("The billing server is deployed, and tests pass.")
    sink.cost(1200, 200, 900, "openai", model="gpt-4o")
    sink.decide()


ROUNDS_BY_NAME = {"tool": (tool_round, 23), "tokens": (token_round, 204)}


def per_event_us(makers, body, events):
    """Per-event figures for each maker, their repeats interleaved so drift hits all alike."""
    best = [float("inf")] * len(makers)
    for _ in range(REPEATS):
        for k, make in enumerate(makers):
            sink = make()
            start = time.perf_counter()
            for _ in range(ROUNDS):
                body(sink)
            best[k] = min(best[k], time.perf_counter() - start)
            close = getattr(sink, "close", None)
            if close is not None:
                close()
    return [b / ROUNDS / events * 1e6 for b in best]


def main():
    has_flush = "flush" in inspect.signature(Recorder).parameters
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "log.jsonl")

        def recorder(**kw):
            def make():
                if os.path.exists(path):
                    os.unlink(path)
                return Recorder(as_sink(kest.Regulator.for_user("bench")), path, **kw)

            return make

        def plain():
            return as_sink(kest.Regulator.for_user("bench"))

        for name, (body, events) in ROUNDS_BY_NAME.items():
            tokens = name == "tokens"
            makers = [plain, recorder(tokens=tokens)]
            if has_flush:
                makers.append(recorder(tokens=tokens, flush="line"))
            p, r, *w = per_event_us(makers, body, events)
            line = (
                f"recorder: per event ({name} round)  plain {p:.2f} us  "
                f"recorder {r:.2f} us  ratio {r / p:.2f}"
            )
            if w:
                line += f"  (flush='line' {w[0]:.2f} us, ratio {w[0] / p:.2f})"
            print(line)
        if "digest_key" in inspect.signature(Recorder).parameters:
            p, d, k = per_event_us(
                [
                    plain,
                    recorder(digest_key="bench-secret-0123456789"),
                    recorder(keep_outputs=True),
                ],
                output_round,
                23,
            )
            print(
                f"recorder: per event (outputs round)  plain {p:.2f} us  digests {d:.2f} us  "
                f"ratio {d / p:.2f}  (kept outputs {k:.2f} us, ratio {k / p:.2f})"
            )
        plain_token = per_event_us(
            [plain], lambda s: [s.token(" the", lp, 0) for lp in LOGPROBS], 200
        )[0]
        text = per_event_us([list], lambda _: [repr(lp) for lp in LOGPROBS], 200)[0]
        print(
            f"recorder: a logprob's text alone {text:.2f} us, {text / plain_token:.2f} of the plain "
            f"sink's token() ({plain_token:.2f} us)"
        )


if __name__ == "__main__":
    main()
