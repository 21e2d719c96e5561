"""kestkit.agents over the real OpenAI Agents SDK, driven by a fake Model."""

import asyncio
import warnings

import pytest

pytest.importorskip("agents")

from agents import Agent, ModelResponse, Runner, Usage, function_tool, set_tracing_disabled
from agents.exceptions import ToolInputGuardrailTripwireTriggered
from agents.models.interface import Model
from openai.types.responses import (
    ResponseFunctionToolCall,
    ResponseOutputMessage,
    ResponseOutputText,
)
from openai.types.responses.response_output_text import Logprob
from openai.types.responses.response_usage import InputTokensDetails, OutputTokensDetails
from recording_sink import Recorder, regulator, replay_by_hand

from kestkit import CERTAIN_LOGPROB, Event, KestkitWarning, RegulatorSink, RunStopped
from kestkit._faults import _reported
from kestkit.agents import KestRunHooks

set_tracing_disabled(True)


class FakeModel(Model):
    """Answers from a script, one list of output items per call."""

    def __init__(self, script, usage=True):
        self.script = list(script)
        self.usage = usage
        self.inputs = []

    async def get_response(
        self,
        system_instructions,
        input,
        model_settings,
        tools,
        output_schema,
        handoffs,
        tracing,
        *,
        previous_response_id=None,
        conversation_id=None,
        prompt=None,
    ):
        self.inputs.append(input)
        output, tokens_out = self.script.pop(0)
        usage = Usage()
        if self.usage:
            usage = Usage(
                requests=1,
                input_tokens=30,
                output_tokens=tokens_out,
                total_tokens=30 + tokens_out,
                input_tokens_details=InputTokensDetails(cached_tokens=8, cache_write_tokens=0),
                output_tokens_details=OutputTokensDetails(reasoning_tokens=2),
            )
        return ModelResponse(output=output, usage=usage, response_id=None)

    def stream_response(self, *args, **kwargs):
        raise NotImplementedError


def text(t, logprobs=()):
    part = ResponseOutputText(
        type="output_text",
        text=t,
        annotations=[],
        logprobs=[
            Logprob(token=tok, logprob=lp, bytes=[], top_logprobs=[]) for tok, lp in logprobs
        ],
    )
    return [
        ResponseOutputMessage(
            id="m", type="message", role="assistant", status="completed", content=[part]
        )
    ], 5


def fcall(call_id, name="search", args='{"query": "billing deploy"}', tokens_out=7):
    item = ResponseFunctionToolCall(
        id=f"f{call_id}",
        call_id=call_id,
        type="function_call",
        name=name,
        arguments=args,
        status="completed",
    )
    return [item], tokens_out


RAN = []


@function_tool
def search(query: str) -> str:
    """Search the docs."""
    RAN.append(query)
    if query == "boom":
        raise ValueError("disk full")
    return "no results"


def make_agent(model, hooks, guard=True):
    tools = [search.__class__(**{**search.__dict__, "tool_input_guardrails": None})]  # a fresh copy
    return Agent(
        name="deployer",
        instructions="You deploy services.",
        model=model,
        tools=hooks.guard_tools(tools) if guard else tools,
    )


def decisions(log):
    return [e for e in log if not isinstance(e, Event)]


# -- the agent loop ----------------------------------------------------------


@pytest.mark.parametrize(
    "guard, ran, error",
    [
        # The guardrail feeds each call before it runs: the fifth is stopped.
        (True, 4, ToolInputGuardrailTripwireTriggered),
        # Hooks alone stop at the next model call, after the fifth ran.
        (False, 5, RunStopped),
    ],
)
def test_a_tool_loop_stops_the_run_as_by_hand(guard, ran, error):
    RAN.clear()
    recorder = Recorder(regulator("alice"))
    hooks = KestRunHooks(recorder)
    model = FakeModel([fcall(f"c{i}") for i in range(8)] + [text("gave up")])
    agent = make_agent(model, hooks, guard=guard)

    with pytest.raises(error) as caught:
        asyncio.run(Runner.run(agent, "Deploy the billing server", hooks=hooks))

    stop = caught.value.output.output_info if guard else caught.value.stop
    assert stop.kind == "repeated_tool_call_loop" and stop.details["consecutive_count"] == 5
    assert hooks.stopped == stop
    assert len(RAN) == ran
    names = [e.name for e in recorder.events()]
    assert names[:5] == ["turn_start", "turn_complete", "cost", "tool_call", "tool_result"]
    calls = recorder.events("tool_call")
    assert [c.args["call_id"] for c in calls] == ["c0", "c1", "c2", "c3", "c4"]
    assert calls[0].args["args_json"] == '{"query": "billing deploy"}'
    cost = recorder.events("cost")[0].args
    assert (
        cost["tokens_in"],
        cost["tokens_out"],
        cost["cached_input_tokens"],
        cost["reasoning_tokens"],
    ) == (30, 7, 8, 2)
    assert decisions(recorder.log)[-1] == ("decide", "circuit_break", "repeated_tool_call_loop")
    assert replay_by_hand(recorder.log) == decisions(recorder.log)


def test_turns_follow_the_user_messages_across_runs():
    RAN.clear()
    recorder = Recorder(regulator("alice"))
    hooks = KestRunHooks(recorder)
    script = []
    for turn in range(3):
        script += [fcall(f"t{turn}c{i}") for i in range(3)] + [text("Here is what I found.")]
    agent = make_agent(FakeModel(script), hooks)

    async def conversation():
        result = await Runner.run(agent, "Find the billing runbook", hooks=hooks)
        for follow_up in ("Find the deploy checklist", "Find the deploy checklist"):
            items = result.to_input_list() + [{"role": "user", "content": follow_up}]
            result = await Runner.run(agent, items, hooks=hooks)
        return result

    assert asyncio.run(conversation()).final_output == "Here is what I found."
    assert [e.args["user_message"] for e in recorder.events("turn_start")] == [
        "Find the billing runbook",
        "Find the deploy checklist",
        "Find the deploy checklist",
    ]
    assert len(RAN) == 9
    assert replay_by_hand(recorder.log) == decisions(recorder.log)


def test_a_stop_caused_by_a_response_ends_the_run_before_its_tools():
    RAN.clear()
    reg = regulator("alice").with_cost_cap(100)
    sink = RegulatorSink(reg)
    for quality in (0.2, 0.1, 0.1):
        sink.quality_feedback(quality)
    hooks = KestRunHooks(sink)
    agent = make_agent(FakeModel([fcall("c1", tokens_out=150)]), hooks, guard=False)
    with pytest.raises(RunStopped) as caught:
        asyncio.run(Runner.run(agent, "Deploy the billing server", hooks=hooks))
    assert caught.value.stop.kind == "cost_cap_reached" and RAN == []


def test_a_final_answer_reaches_the_caller_even_over_the_cap():
    reg = regulator("alice").with_cost_cap(1)
    sink = RegulatorSink(reg)
    for quality in (0.2, 0.1, 0.1):
        sink.quality_feedback(quality)
    hooks = KestRunHooks(sink)
    agent = make_agent(FakeModel([text("Deployed."), text("again")]), hooks)
    result = asyncio.run(Runner.run(agent, "Deploy the billing server", hooks=hooks))
    assert result.final_output == "Deployed."
    # The next run stops before its model call.
    with pytest.raises(RunStopped):
        asyncio.run(Runner.run(agent, "And the search service", hooks=hooks))


def test_tokens_from_output_logprobs_and_the_fast_path():
    logprobs = [("Dep", -0.25), ("loyed", 0.0), (".", -1.5)]
    recorder = Recorder(regulator("alice"), wants_tokens=True)
    hooks = KestRunHooks(recorder)
    asyncio.run(
        Runner.run(
            make_agent(FakeModel([text("Deployed.", logprobs)]), hooks), "deploy", hooks=hooks
        )
    )
    assert [tuple(e.args.values()) for e in recorder.events("token")] == [
        ("Dep", -0.25, 0),
        ("loyed", CERTAIN_LOGPROB, 1),
        (".", -1.5, 2),
    ]
    assert recorder.events("turn_complete")[0].args == {"full_response": "Deployed."}

    reg = regulator("alice")
    plain = RegulatorSink(reg)
    plain.token = None  # the fast path never calls it
    hooks = KestRunHooks(plain)
    asyncio.run(
        Runner.run(
            make_agent(FakeModel([text("Deployed.", logprobs)]), hooks), "deploy", hooks=hooks
        )
    )
    assert reg.logprob_coverage() == 1.0


def test_a_response_without_usage_is_reported_missing():
    sink = RegulatorSink(regulator("alice"))
    hooks = KestRunHooks(sink)
    _reported.discard("agents usage")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(
            Runner.run(
                make_agent(FakeModel([text("hi")], usage=False), hooks), "hello", hooks=hooks
            )
        )
    assert sink.usage_missing_count == 1
    assert sink.regulator.total_tokens_out() == 0
    assert [str(w.message) for w in caught if w.category is KestkitWarning] == [
        "kestkit: a model response carried no usage, so no cost was counted for it"
    ]


class Unreadable:
    type = "message"

    @property
    def content(self):
        raise RuntimeError("the SDK changed its output items")


def test_a_response_it_cannot_read_is_skipped_with_a_warning():
    sink = RegulatorSink(regulator("alice"))
    hooks = KestRunHooks(sink)
    _reported.discard("agents model response")

    class Odd:
        output = [Unreadable()]
        usage = None

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(hooks.on_llm_end(None, None, Odd()))
    assert [w.category for w in caught] == [KestkitWarning]
    assert sink.usage_missing_count == 0


def test_the_guards_stop_is_obeyed_before_the_call_runs():
    from kestkit.guard import Guarded, LoopGuard

    RAN.clear()
    sink = Guarded(regulator("alice"), loops=LoopGuard(repeat=3))
    hooks = KestRunHooks(sink)
    agent = make_agent(FakeModel([fcall(f"c{i}") for i in range(6)]), hooks)
    with pytest.raises(ToolInputGuardrailTripwireTriggered) as caught:
        asyncio.run(Runner.run(agent, "Deploy the billing server", hooks=hooks))
    assert caught.value.output.output_info.kind == "repeated_call"
    # The guard warns at the third identical call; the fourth is stopped
    # before it runs.
    assert len(RAN) == 3
