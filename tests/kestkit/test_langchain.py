"""kestkit.langchain over a real LangChain v1 agent driven by fake chat models."""

import asyncio
import json
import threading
import uuid
import warnings

import pytest

pytest.importorskip("langchain.agents")

from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage
from langchain_core.outputs import ChatGenerationChunk
from langchain_core.tools import ToolException, tool
from langgraph.checkpoint.memory import InMemorySaver
from recording_sink import Recorder, regulator, replay_by_hand

from kestkit import (
    CERTAIN_LOGPROB,
    Event,
    KestkitWarning,
    RegulatorSink,
    SinkWrapper,
    Stop,
    Verdict,
)
from kestkit._faults import _reported
from kestkit.langchain import KestCallbackHandler, KestMiddleware

LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt "
    "with a different approach, escalate to the user, or mark the task unresolved."
)


SEEN = []  # what the fake models were sent, call by call


class ToolModel(GenericFakeChatModel):
    """The fake chat model, able to stand in an agent that has tools."""

    def bind_tools(self, tools, **kwargs):
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        SEEN.append(list(messages))
        return super()._generate(messages, stop=stop, run_manager=run_manager, **kwargs)

    def _stream(self, messages, stop=None, run_manager=None, **kwargs):
        # Streamed, the whole message comes as one chunk, tool calls and usage included.
        message = self._generate(messages).generations[0].message
        chunk = ChatGenerationChunk(
            message=AIMessageChunk(
                content=message.content,
                tool_call_chunks=[
                    {"name": c["name"], "args": json.dumps(c["args"]), "id": c["id"], "index": i}
                    for i, c in enumerate(message.tool_calls)
                ],
                usage_metadata=message.usage_metadata,
            )
        )
        if run_manager:
            run_manager.on_llm_new_token(message.content, chunk=chunk)
        yield chunk


def call(name, args, call_id, tokens_out=7):
    return AIMessage(
        content="",
        tool_calls=[{"name": name, "args": args, "id": call_id}],
        usage_metadata={
            "input_tokens": 40,
            "output_tokens": tokens_out,
            "total_tokens": 40 + tokens_out,
        },
    )


def answer(text, tokens_out=5):
    return AIMessage(
        content=text,
        usage_metadata={
            "input_tokens": 60,
            "output_tokens": tokens_out,
            "total_tokens": 60 + tokens_out,
        },
        response_metadata={"model_name": "fake-1", "model_provider": "fake"},
    )


def make_agent(model, tools, handler, **kw):
    return create_agent(model, tools=tools, middleware=[KestMiddleware(handler)], **kw)


def run(agent, inputs, handler, mode, **config):
    config = {"callbacks": [handler], **config}
    if mode == "async":
        return asyncio.run(agent.ainvoke(inputs, config))
    return agent.invoke(inputs, config)


# -- the agent loop ---------------------------------------------------------


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_tool_loop_on_worker_threads_stops_the_run_as_by_hand(mode):
    ran = []

    @tool
    def search(query: str) -> str:
        """Search the docs."""
        ran.append(threading.get_ident())
        return "no results"

    steps = [call("search", {"query": "billing deploy"}, f"c{i}") for i in range(8)]
    model = ToolModel(messages=iter(steps + [answer("gave up")]))
    recorder = Recorder(regulator("alice"))
    handler = KestCallbackHandler(recorder)
    agent = make_agent(model, [search], handler)

    out = run(agent, {"messages": [HumanMessage("Deploy the billing server")]}, handler, mode)

    # Five calls ran (on LangChain's worker threads), the sixth model call never happened.
    assert len(ran) == 5 and threading.get_ident() not in ran
    if mode == "sync":  # the tool callbacks reached the sink there too
        assert recorder.threads - {threading.get_ident()}
    last = out["messages"][-1]
    assert isinstance(last, AIMessage) and last.content == LOOP_SUGGESTION
    assert last.response_metadata["kest_stop"] == {
        "kind": "repeated_tool_call_loop",
        "details": {"tool_name": "search", "consecutive_count": 5},
    }
    assert [e.name for e in recorder.events()][:6] == [
        "turn_start",
        "turn_complete",
        "cost",
        "tool_call",
        "tool_result",
        "turn_complete",
    ]
    calls = recorder.events("tool_call")
    assert [c.args["call_id"] for c in calls] == ["c0", "c1", "c2", "c3", "c4"]
    assert calls[0].args["args_json"] == '{"query": "billing deploy"}'
    assert recorder.events("cost")[0].args["tokens_out"] == 7

    decisions = [e for e in recorder.log if not isinstance(e, Event)]
    assert decisions[-1] == ("decide", "circuit_break", "repeated_tool_call_loop")
    assert replay_by_hand(recorder.log) == decisions


def test_a_messages_stream_runs_its_nodes_elsewhere_and_is_regulated_from_here():
    ran = []

    @tool
    def search(query: str) -> str:
        """Search the docs."""
        ran.append(threading.get_ident())
        return "no results"

    steps = [call("search", {"query": "billing deploy"}, f"c{i}") for i in range(8)]
    model = ToolModel(messages=iter(steps))
    recorder = Recorder(regulator("alice"))
    handler = KestCallbackHandler(recorder)
    middleware = KestMiddleware(handler)
    agent = create_agent(model, tools=[search], middleware=[middleware])

    parts = list(
        middleware.stream(
            agent,
            {"messages": [HumanMessage("Deploy the billing server")]},
            {"callbacks": [handler]},
            stream_mode="messages",
        )
    )

    assert len(ran) == 5
    assert middleware.stopped.kind == "repeated_tool_call_loop"
    assert any(getattr(message, "content", None) == LOOP_SUGGESTION for message, _ in parts)
    # The model calls, and so every event, came from other threads.
    assert threading.get_ident() not in recorder.threads
    decisions = [e for e in recorder.log if not isinstance(e, Event)]
    assert decisions[-1] == ("decide", "circuit_break", "repeated_tool_call_loop")
    assert replay_by_hand(recorder.log) == decisions


def test_a_stream_consumer_that_leaves_early_releases_the_run():
    model = ToolModel(messages=iter([answer("one two three")]))
    middleware = KestMiddleware(regulator("alice"))
    agent = create_agent(model, tools=[], middleware=[middleware])
    stream = middleware.stream(
        agent,
        {"messages": [HumanMessage("count")]},
        {"callbacks": [middleware.handler]},
        stream_mode="messages",
    )
    next(stream)
    stream.close()
    assert middleware._pump is None
    # The middleware streams again afterwards.
    model2 = ToolModel(messages=iter([answer("again")]))
    agent = create_agent(model2, tools=[], middleware=[middleware])
    parts = list(
        middleware.stream(
            agent, {"messages": [HumanMessage("count")]}, {"callbacks": [middleware.handler]}
        )
    )
    assert parts


def test_turns_follow_the_user_messages_of_a_checkpointed_thread():
    @tool
    def search(query: str) -> str:
        """Search the docs."""
        return "no results"

    # Three calls in each of two turns: never five in one turn, so no loop.
    script = []
    for turn in range(3):
        script += [call("search", {"query": "q"}, f"t{turn}c{i}") for i in range(3)]
        script.append(answer("Here is what I found."))
    model = ToolModel(messages=iter(script))
    recorder = Recorder(regulator("alice"))
    handler = KestCallbackHandler(recorder)
    agent = make_agent(model, [search], handler, checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t1"}}

    for text in (
        "Find the billing runbook",
        "Find the deploy checklist",
        "Find the deploy checklist",
    ):
        out = run(agent, {"messages": [HumanMessage(text)]}, handler, "sync", **config)
        assert out["messages"][-1].content == "Here is what I found."

    # The repeated text at a new position is a new turn; other model calls are not.
    assert [e.args["user_message"] for e in recorder.events("turn_start")] == [
        "Find the billing runbook",
        "Find the deploy checklist",
        "Find the deploy checklist",
    ]
    assert replay_by_hand(recorder.log) == [e for e in recorder.log if not isinstance(e, Event)]


def test_a_stop_caused_by_the_response_answers_its_tool_calls_as_not_run():
    ran = []

    @tool
    def search(query: str) -> str:
        """Search the docs."""
        ran.append(query)
        return "x"

    reg = regulator("alice").with_cost_cap(100)
    sink = RegulatorSink(reg)
    for quality in (0.2, 0.1, 0.1):  # recent quality is poor
        sink.quality_feedback(quality)
    model = ToolModel(messages=iter([call("search", {"query": "a"}, "c1", tokens_out=150)]))
    handler = KestCallbackHandler(sink)
    middleware = KestMiddleware(handler)
    agent = create_agent(model, tools=[search], middleware=[middleware])

    out = agent.invoke(
        {"messages": [HumanMessage("Deploy the billing server")]}, {"callbacks": [handler]}
    )

    assert ran == []
    *_, not_run, final = out["messages"]
    assert not_run.type == "tool" and not_run.tool_call_id == "c1" and not_run.status == "error"
    assert not_run.content.startswith("Not run: Cost cap reached")
    assert final.response_metadata["kest_stop"]["kind"] == "cost_cap_reached"
    assert middleware.stopped.kind == "cost_cap_reached"


class OffThreadStop(SinkWrapper):
    """A sink with a stop of its own, judged from tool calls on any thread."""

    def __init__(self, inner, limit):
        super().__init__(inner)
        self.limit, self.calls = limit, 0

    def tool_call(self, tool_name, args_json=None, *, call_id=None):
        self.calls += 1
        super().tool_call(tool_name, args_json, call_id=call_id)

    def decide(self):
        verdict = super().decide()
        if self.calls >= self.limit:
            return Verdict(
                verdict.decision,
                stop=Stop("budget_exceeded", {"calls": self.calls}, "Out of budget."),
            )
        return verdict


def test_any_sink_stop_is_obeyed_and_tools_are_not_run_once_it_is_known():
    ran = []

    @tool
    def fetch(url: str) -> str:
        """Fetch a page."""
        ran.append(url)
        return "page"

    sink = OffThreadStop(regulator("alice"), limit=2)
    # One model step asks for three fetches; the stop comes from the tool thread.
    first = AIMessage(content="", tool_calls=[{"name": "fetch", "args": {"url": "a"}, "id": "c1"}])
    second = AIMessage(
        content="",
        tool_calls=[{"name": "fetch", "args": {"url": u}, "id": f"d{u}"} for u in ("b", "c", "d")],
    )
    model = ToolModel(messages=iter([first, second, answer("never")]))
    handler = KestCallbackHandler(sink)
    agent = make_agent(model, [fetch], handler)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KestkitWarning)  # no usage on these responses
        out = agent.invoke({"messages": [HumanMessage("Read the pages")]}, {"callbacks": [handler]})

    assert out["messages"][-1].content == "Out of budget."
    assert ran[0] == "a" and 2 <= len(ran) <= 4
    # A call that started after the stop was known was answered, not run.
    answered = [m for m in out["messages"] if m.type == "tool" and m.content.startswith("Not run")]
    assert len(ran) + len(answered) == 4


def test_a_procedural_warning_puts_the_prelude_in_the_system_message_only():
    reg = regulator("bob")
    sink = RegulatorSink(reg)
    sink.turn_start("deploy the billing server")
    for text in ("use blue-green", "check health first", "never on friday"):
        sink.user_correction(text, True)
    prelude = reg.corrections_prelude()
    assert prelude and "use blue-green" in prelude
    SEEN.clear()
    model = ToolModel(messages=iter([answer("The billing server is deployed.")]))
    handler = KestCallbackHandler(sink)
    agent = make_agent(model, [], handler, system_prompt="You deploy services.")

    out = agent.invoke(
        {"messages": [HumanMessage("deploy the billing server")]}, {"callbacks": [handler]}
    )

    system = SEEN[0][0]
    assert system.type == "system" and system.content == "You deploy services.\n\n" + prelude
    assert [m.type for m in out["messages"]] == ["human", "ai"]
    assert out["messages"][0].content == "deploy the billing server"


# -- the callback handler on its own -------------------------------------------


class LogprobModel(GenericFakeChatModel):
    """Streams chunks the way OpenAI-style models do: several logprob entries a chunk."""

    def _stream(self, messages, stop=None, run_manager=None, **kwargs):
        pieces = [
            ("Deploy", [("Dep", -0.25), ("loy", 0.0)]),
            (" now", [(" now", -1.5)]),
        ]
        for text, entries in pieces:
            chunk = ChatGenerationChunk(
                message=AIMessageChunk(content=text),
                generation_info={
                    "logprobs": {"content": [{"token": t, "logprob": lp} for t, lp in entries]}
                },
            )
            if run_manager:
                run_manager.on_llm_new_token(text, chunk=chunk)
            yield chunk
        last = ChatGenerationChunk(
            message=AIMessageChunk(
                content="",
                usage_metadata={
                    "input_tokens": 9,
                    "output_tokens": 3,
                    "total_tokens": 12,
                    "input_token_details": {"cache_read": 4},
                    "output_token_details": {"reasoning": 1},
                },
            )
        )
        yield last


def test_streamed_logprobs_are_fed_per_entry_with_a_running_index():
    recorder = Recorder(regulator("alice"), wants_tokens=True)
    handler = KestCallbackHandler(recorder)
    model = LogprobModel(messages=iter(["unused"]))
    text = "".join(
        c.content
        for c in model.stream([HumanMessage("deploy it")], config={"callbacks": [handler]})
    )
    assert text == "Deploy now"
    assert [tuple(e.args.values()) for e in recorder.events("token")] == [
        ("Dep", -0.25, 0),
        ("loy", CERTAIN_LOGPROB, 1),
        (" now", -1.5, 2),
    ]
    (cost,) = recorder.events("cost")
    assert cost.args["tokens_in"] == 9 and cost.args["tokens_out"] == 3
    assert cost.args["cached_input_tokens"] == 4 and cost.args["reasoning_tokens"] == 1
    assert recorder.events("turn_complete")[0].args == {"full_response": "Deploy now"}


def test_tokens_take_the_fast_path_to_the_regulator():
    reg = regulator("alice")
    handler = KestCallbackHandler(reg)
    calls = []
    real = handler.sink.token
    handler.sink.token = lambda *a: calls.append(a) or real(*a)  # must stay unused
    model = GenericFakeChatModel(messages=iter(["one two three"]))
    list(model.stream([HumanMessage("count")], config={"callbacks": [handler]}))
    assert calls == []
    # Tokens without logprobs count, as unavailable ones.
    assert reg.logprob_coverage() == 0.0
    assert reg.metrics_snapshot()["kest.total_tokens_out"] == 0


def test_a_call_without_usage_is_reported_missing_once():
    sink = RegulatorSink(regulator("alice"))
    handler = KestCallbackHandler(sink)
    model = GenericFakeChatModel(messages=iter(["a", "b"]))
    _reported.discard("langchain usage")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.invoke("hi", config={"callbacks": [handler]})
        model.invoke("hi", config={"callbacks": [handler]})
    assert sink.usage_missing_count == 2
    assert [str(w.message) for w in caught if w.category is KestkitWarning] == [
        "kestkit: a chat model call ended without usage metadata, so no cost was counted for it "
        "(for ChatOpenAI streaming, pass stream_usage=True)"
    ]


def test_tool_failures_raised_or_reported_count_as_failures():
    @tool
    def broken(x: int) -> str:
        """Always fails."""
        raise ValueError("disk full")

    @tool(response_format="content_and_artifact")
    def soft(x: int):
        """Fails politely."""
        raise ToolException("quota exceeded")

    soft.handle_tool_error = True
    reg = regulator("alice")
    recorder = Recorder(reg)
    handler = KestCallbackHandler(recorder)
    with pytest.raises(ValueError):
        broken.invoke({"x": 1}, config={"callbacks": [handler]})
    soft.invoke(
        {"name": "soft", "args": {"x": 1}, "id": "k1", "type": "tool_call"},
        config={"callbacks": [handler]},
    )
    results = recorder.events("tool_result")
    assert [(r.args["success"], r.args["call_id"]) for r in results] == [
        (False, None),
        (False, "k1"),
    ]
    assert results[0].args["error_summary"] == "ValueError: disk full"
    assert results[1].args["error_summary"] == "quota exceeded"
    assert reg.tool_failure_count() == 2


def test_model_calls_inside_a_tool_belong_to_the_tool():
    inner = GenericFakeChatModel(messages=iter(["inner answer"]))

    @tool
    def ask_expert(question: str) -> str:
        """Ask another model."""
        return inner.invoke([HumanMessage(question)]).content

    model = ToolModel(
        messages=iter([call("ask_expert", {"question": "why?"}, "c1"), answer("done")])
    )
    recorder = Recorder(regulator("alice"))
    handler = KestCallbackHandler(recorder)
    agent = make_agent(model, [ask_expert], handler)
    agent.invoke({"messages": [HumanMessage("Explain the outage")]}, {"callbacks": [handler]})
    assert [e.args["full_response"] for e in recorder.events("turn_complete")] == ["", "done"]
    assert len(recorder.events("turn_start")) == 1
    assert handler._parents == {} and handler._tool_runs == {} and handler._model_runs == {}


class BadChunk:
    @property
    def generation_info(self):
        raise RuntimeError("provider changed its chunk shape")


def test_a_chunk_it_cannot_read_is_skipped_with_one_warning():
    reg = regulator("alice")
    handler = KestCallbackHandler(reg)
    run_id = uuid.uuid4()
    _reported.discard("langchain chunk logprobs")
    handler.on_chat_model_start({}, [[HumanMessage("hi")]], run_id=run_id)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            handler.on_llm_new_token("tok", chunk=BadChunk(), run_id=run_id)
    assert len([w for w in caught if w.category is KestkitWarning]) == 1
    # The token itself still counts, without a logprob.
    assert reg.metrics_snapshot()["kest.logprob_coverage"] == 0.0


def test_a_missing_handler_is_pointed_out():
    model = ToolModel(messages=iter([answer("hi")]))
    agent = create_agent(model, tools=[], middleware=[KestMiddleware(regulator("alice"))])
    _reported.discard("langchain handler")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        agent.invoke({"messages": [HumanMessage("hello")]})
    assert any("saw no model call" in str(w.message) for w in caught)


def test_the_guards_argument_aware_stop_ends_the_agent_run():
    from kestkit.guard import Guarded, LoopGuard

    ran = []

    @tool
    def search(query: str) -> str:
        """Search the docs."""
        ran.append(query)
        return "no results"

    sink = Guarded(regulator("alice"), loops=LoopGuard(repeat=3))
    model = ToolModel(messages=iter([call("search", {"query": "same"}, f"c{i}") for i in range(6)]))
    handler = KestCallbackHandler(sink)
    middleware = KestMiddleware(handler)
    agent = create_agent(model, tools=[search], middleware=[middleware])
    out = agent.invoke(
        {"messages": [HumanMessage("Deploy the billing server")]}, {"callbacks": [handler]}
    )
    # The guard warns at the third identical call and stops at the fourth,
    # judged on the worker thread; the run ended at the next model call,
    # before kest's own five-call loop.
    assert len(ran) == 4
    assert middleware.stopped.kind == "repeated_call"
    assert out["messages"][-1].content == middleware.stopped.suggestion
