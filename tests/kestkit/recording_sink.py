"""A sink that logs what an integration fed it, and the same log fed by hand.

The integration tests compare the decisions an SDK's loop got with those of
a fresh regulator fed the same events in the same order, deciding at the
same points.
"""

import threading

from kest import Regulator
from kestkit import Event, RegulatorSink, SinkWrapper

# LangChain and the Agents SDK run tools on pool threads, and a pool thread
# may release the last reference to a run's config (callbacks and sinks
# included) just after the run has returned. A regulator released there is
# reported by the module and its core is never freed; the tests keep theirs.
KEEP = []


def regulator(user="alice"):
    reg = Regulator.for_user(user)
    KEEP.append(reg)
    return reg


class Recorder(SinkWrapper):
    """Logs every event as given, and each decision taken on the owner thread."""

    def __init__(self, inner, wants_tokens=False):
        super().__init__(inner)
        self.log = []
        self.threads = set()
        self._wants = wants_tokens
        self._owner = threading.get_ident()

    @property
    def wants_tokens(self):
        return self._wants

    def _note(self, name, **args):
        self.threads.add(threading.get_ident())
        self.log.append(Event(name, args))

    def turn_start(self, user_message):
        self._note("turn_start", user_message=user_message)
        super().turn_start(user_message)

    def token(self, token, logprob, index):
        self._note("token", token=token, logprob=logprob, index=index)
        super().token(token, logprob, index)

    def turn_complete(self, full_response):
        self._note("turn_complete", full_response=full_response)
        super().turn_complete(full_response)

    def cost(self, tokens_in, tokens_out, wallclock_ms, provider=None, **kw):
        self._note(
            "cost",
            tokens_in=tokens_in,
            tokens_out=tokens_out,
            wallclock_ms=wallclock_ms,
            provider=provider,
            **kw,
        )
        super().cost(tokens_in, tokens_out, wallclock_ms, provider, **kw)

    def tool_call(self, tool_name, args_json=None, *, call_id=None):
        self._note("tool_call", tool_name=tool_name, args_json=args_json, call_id=call_id)
        super().tool_call(tool_name, args_json, call_id=call_id)

    def tool_result(self, tool_name, success, duration_ms, error_summary=None, *, call_id=None):
        self._note(
            "tool_result",
            tool_name=tool_name,
            success=success,
            duration_ms=duration_ms,
            error_summary=error_summary,
            call_id=call_id,
        )
        super().tool_result(tool_name, success, duration_ms, error_summary, call_id=call_id)

    def usage_missing(self):
        self._note("usage_missing")
        super().usage_missing()

    def decide(self):
        verdict = super().decide()
        if threading.get_ident() == self._owner:
            self.log.append(("decide", verdict.decision.kind, verdict.stop and verdict.stop.kind))
        return verdict

    def events(self, *names):
        return [e for e in self.log if isinstance(e, Event) and (not names or e.name in names)]


def replay_by_hand(log, user="alice"):
    """The same events fed to a fresh regulator, deciding where the agent decided."""
    reg = Regulator.for_user(user)
    sink = RegulatorSink(reg)
    decisions = []
    for entry in log:
        if isinstance(entry, Event):
            entry.feed(sink)
        else:
            verdict = sink.decide()
            decisions.append(("decide", verdict.decision.kind, verdict.stop and verdict.stop.kind))
    return decisions
