#!/usr/bin/env python3
"""Fuzz target for the binding layer of `kest`, run under atheris.

Each input becomes a few calls into the module's entry points (every
factory, every Regulator method, the snapshot and span readers, the result
objects) with arguments that are ordinary or hostile: str/int/float
subclasses, __index__ and __float__ that raise, return the wrong type or
re-enter the regulator, a metaclass that lies about __qualname__, huge and
negative ints, NaN, lone surrogates, and wrong types in any position.

For every call the outcome is predicted from the arguments alone: success,
or the exception of the first argument (in declaration order) that cannot
be converted, with its fixed message prefix. Any other outcome - a
different exception, SystemError, the internal-fault exception, a wrong
result - raises Finding, which atheris reports with the input. A crash or a
sanitizer report (the module is built with ASan and UBSan for `make fuzz`)
is a finding too.

`TestOneInput` is also what tests/python/test_fuzz_corpus.py replays over
the committed corpus in fuzz/corpus/binding.
"""

import math
import operator
import sys

import atheris

from kest import CircuitBreakReason, CorrectionPattern, Decision, LLMEvent, Regulator


class Finding(AssertionError):
    """An outcome the binding layer must not produce."""


class Hostile(Exception):
    """Raised by this target's own objects; must come back unchanged."""


class HostileTypeError(TypeError):
    """Not exactly TypeError, so it is not given an "argument" prefix."""


# --- hostile argument objects ------------------------------------------------
# Each class says what a conversion of its instances must give: `index` and
# `float` are the value the conversion sees, or an exception type it raises.


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, type):
            raise self.value("hostile __index__")
        return self.value


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, type):
            raise self.value("hostile __float__")
        return self.value


class Reenter:
    """__index__ and __float__ call back into the regulator being used.

    Inner calls that meet the regulator held by the outer call must fail with
    the two access errors; they are recorded and swallowed, so the outer call
    goes on with the value."""

    def __init__(self, regulator, event, value, log):
        self.regulator, self.event, self.value, self.log = regulator, event, value, log

    def _reenter(self):
        for call in (lambda: self.regulator.on_event(self.event), self.regulator.decide,
                     self.regulator.total_tokens_out):
            try:
                call()
            except RuntimeError as e:
                self.log.append(str(e))

    def __index__(self):
        self._reenter()
        return self.value

    def __float__(self):
        self._reenter()
        return float(self.value)


class Text(str):
    """A str subclass that overrides what a careless binding might call."""

    def __str__(self):
        raise Hostile("__str__ called")

    def __len__(self):
        return -1

    def __hash__(self):
        raise Hostile("__hash__ called")

    def __eq__(self, other):
        raise Hostile("__eq__ called")

    def encode(self, *args, **kwargs):
        raise Hostile("encode called")


class Int(int):
    def __index__(self):  # never called: an int subclass is read as an int
        raise Hostile("int subclass __index__ called")


class Real(float):
    def __float__(self):  # never called: a float subclass is read as a float
        raise Hostile("float subclass __float__ called")


class LyingQualname(type):
    """A metaclass whose classes report a __qualname__ that is not a str."""

    answer = 0

    def __getattribute__(cls, name):
        if name == "__qualname__":
            a = type.__getattribute__(cls, "answer")
            if isinstance(a, type):
                raise a("hostile __qualname__")
            return a
        return type.__getattribute__(cls, name)


def lying_object(answer):
    cls = LyingQualname("Lying", (), {"answer": answer})
    return cls()


class SpanSeq:
    """A sequence by __getitem__ only, iterated until IndexError."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at = items, fail_at

    def __getitem__(self, i):
        if i == self.fail_at:
            raise Hostile("hostile __getitem__")
        return self.items[i]

    def __len__(self):
        return len(self.items)


# --- predicted outcomes ----------------------------------------------------------
TEXT, OPT_TEXT, FLOAT, U32, U64, BOOL, EVENT, OPT_SPANS = range(8)
U32_MAX, U64_MAX = 2**32 - 1, 2**64 - 1
OK = None


def index_value(obj):
    """The int an unsigned conversion sees, or the exception type it raises."""
    if isinstance(obj, int):
        return operator.index(obj)
    if isinstance(obj, Index):
        v = obj.value
        if isinstance(v, type):
            return v
        return v if isinstance(v, int) else TypeError
    if isinstance(obj, Reenter):
        return obj.value
    return TypeError


def expect(kind, obj):
    """OK when `obj` converts as `kind`, else the exception type(s) it gives."""
    if kind in (OPT_TEXT, OPT_SPANS) and obj is None:
        return OK
    if kind in (TEXT, OPT_TEXT):
        if not isinstance(obj, str):
            return TypeError
        try:
            str.encode(obj, "utf-8")
        except UnicodeEncodeError:
            return UnicodeEncodeError
        return OK
    if kind == BOOL:
        return OK if obj is True or obj is False else TypeError
    if kind == EVENT:
        return OK if isinstance(obj, LLMEvent) else TypeError
    if kind in (U32, U64):
        v = index_value(obj)
        if isinstance(v, type):
            return v
        return OK if 0 <= v <= (U32_MAX if kind == U32 else U64_MAX) else OverflowError
    if kind == FLOAT:
        v = float_value(obj)
        return v if isinstance(v, type) else OK
    if kind == OPT_SPANS:
        return expect_spans(obj)
    raise AssertionError(kind)


def float_value(obj):
    """The double a float conversion sees, or the exception type it raises."""
    if isinstance(obj, float):
        return float.__float__(obj)
    if isinstance(obj, int):
        try:
            return float(operator.index(obj))
        except OverflowError:
            return OverflowError
    if isinstance(obj, Float):
        v = obj.value
        if isinstance(v, type):
            return v
        return v if type(v) is float else TypeError
    if isinstance(obj, (Index, Reenter)):
        v = index_value(obj)
        if isinstance(v, type):
            return v
        try:
            return float(v)
        except OverflowError:
            return OverflowError
    return TypeError


def expect_spans(obj):
    if isinstance(obj, str):
        return TypeError
    if isinstance(obj, SpanSeq):
        items = obj.items if obj.fail_at is None else obj.items[:obj.fail_at]
        tail = [] if obj.fail_at is None or obj.fail_at > len(obj.items) else [Hostile]
    elif isinstance(obj, (list, tuple)):
        items, tail = list(obj), []
    else:
        return TypeError  # not a sequence
    for item in items:
        if not isinstance(item, tuple):
            return TypeError
        if tuple.__len__(item) != 2:
            return ValueError
        for element in (tuple.__getitem__(item, 0), tuple.__getitem__(item, 1)):
            e = expect(U64, element)
            if e is not OK:
                return e
    return tail[0] if tail else OK


# --- entry points ------------------------------------------------------------------
# (name, callable, [(parameter, kind)], own error: (exception, message prefix)).
def entry_points(reg):
    window_error = (ValueError, "window_secs must be a positive finite number, got ")
    return [
        ("LLMEvent.turn_start", LLMEvent.turn_start, [("user_message", TEXT)], None),
        ("LLMEvent.token", LLMEvent.token, [("token", TEXT), ("logprob", FLOAT), ("index", U64)], None),
        ("LLMEvent.turn_complete", LLMEvent.turn_complete, [("full_response", TEXT)], None),
        ("LLMEvent.cost", LLMEvent.cost,
         [("tokens_in", U32), ("tokens_out", U32), ("wallclock_ms", U32), ("provider", OPT_TEXT)], None),
        ("LLMEvent.quality_feedback", LLMEvent.quality_feedback,
         [("quality", FLOAT), ("fragment_spans", OPT_SPANS)], None),
        ("LLMEvent.user_correction", LLMEvent.user_correction,
         [("correction_message", TEXT), ("corrects_last", BOOL)], None),
        ("LLMEvent.tool_call", LLMEvent.tool_call, [("tool_name", TEXT), ("args_json", OPT_TEXT)], None),
        ("LLMEvent.tool_result", LLMEvent.tool_result,
         [("tool_name", TEXT), ("success", BOOL), ("duration_ms", U64), ("error_summary", OPT_TEXT)], None),
        ("LLMEvent.from_otel_span_json", LLMEvent.from_otel_span_json, [("span_json", TEXT)],
         (ValueError, "OTel span JSON parse failed: ")),
        ("Regulator.for_user", Regulator.for_user, [("user_id", TEXT)], None),
        ("Regulator.from_json", Regulator.from_json, [("json_str", TEXT)],
         (ValueError, "JSON parse failed: ")),
        ("Regulator.with_cost_cap", reg.with_cost_cap, [("cap_tokens", U32)], None),
        ("Regulator.with_implicit_correction_window_secs", reg.with_implicit_correction_window_secs,
         [("window_secs", FLOAT)], window_error),
        ("Regulator.on_event", reg.on_event, [("event", EVENT)], None),
        ("Regulator.inject_corrections", reg.inject_corrections, [("user_prompt", TEXT)], None),
    ]


NO_ARGUMENT_METHODS = ["decide", "confidence", "logprob_coverage", "total_tokens_out", "cost_cap_tokens",
                       "tool_total_calls", "tool_counts_by_name", "tool_total_duration_ms",
                       "tool_failure_count", "implicit_corrections_count", "metrics_snapshot", "user_id",
                       "corrections_prelude", "export_json"]

WORDS = ["deploy", "server", "database", "fix", "the", "search", "fetch", "HELP", "why", "1.", "?",
         "\u0130stanbul", "\u03a3\u0391\u03a3", "\ud800", "\udfff", "\x00", "null", "\"", "\\"]

SPECIAL_INTS = [0, 1, 5, -1, 2**31 - 1, 2**31, U32_MAX, U32_MAX + 1, 2**63 - 1, 2**63, U64_MAX, U64_MAX + 1,
                -2**63, -2**64, 2**200, -2**200, 10**400]
SPECIAL_FLOATS = [0.0, -0.0, 0.5, 1.0, 1.7, -0.2, 30.0, math.nan, -math.nan, math.inf, -math.inf,
                  5e-324, 1.7976931348623157e308, 2.0**64, -1.5]


class Case:
    """One input's calls, with the state they share."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.reg = Regulator.for_user("fuzz")
        self.events = [LLMEvent.turn_start("deploy the server"), LLMEvent.tool_call("search")]
        self.reentry_log = []

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def text(self):
        choice = self.fdp.ConsumeIntInRange(0, 5)
        if choice == 0:
            return self.fdp.ConsumeUnicode(self.fdp.ConsumeIntInRange(0, 40))
        if choice == 1:
            return self.snapshot_text()
        if choice == 2:
            return self.span_text()
        words = [self.pick(WORDS) for _ in range(self.fdp.ConsumeIntInRange(0, 4))]
        return " ".join(words)

    def snapshot_text(self):
        text = self.reg.export_json()
        if self.fdp.ConsumeBool() and text:
            i = self.fdp.ConsumeIntInRange(0, len(text) - 1)
            text = text[:i] + self.fdp.ConsumeUnicode(2) + text[i + 1:]
        return text

    def span_text(self):
        number = self.pick(["25", "25.0", "-5", "1e999", "18446744073709551617", "2.50", "0", "1e3"])
        return ('{"attributes":{"gen_ai.usage.output_tokens":%s,"gen_ai.system":"x"},'
                '"start_time_unix_nano":1,"end_time_unix_nano":%s,"events":['
                '{"name":"gen_ai.user.message","attributes":{"content":"deploy server"}},'
                '{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"search",'
                '"gen_ai.tool.arguments":{"b":%s,"a":[%s]},"gen_ai.tool.duration_ms":%s,'
                '"error.type":%s}}]}' % (number, number, number, number, number,
                                         self.pick(['"boom"', "null", "1"])))

    def value(self):
        """Any argument, ordinary or hostile."""
        fdp = self.fdp
        choice = fdp.ConsumeIntInRange(0, 23)
        if choice <= 3:
            return self.text()
        if choice == 4:
            return Text(self.text())
        if choice <= 6:
            return self.pick(SPECIAL_INTS) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 2**40)
        if choice == 7:
            return Int(self.pick(SPECIAL_INTS))
        if choice <= 9:
            return self.pick(SPECIAL_FLOATS) if fdp.ConsumeBool() else fdp.ConsumeFloat()
        if choice == 10:
            return Real(self.pick(SPECIAL_FLOATS))
        if choice == 11:
            return self.pick([True, False])
        if choice == 12:
            return Index(self.pick(SPECIAL_INTS + [Hostile, TypeError, HostileTypeError, "3", 2.5]))
        if choice == 13:
            return Float(self.pick(SPECIAL_FLOATS + [Hostile, TypeError, ValueError, 3]))
        if choice == 14:
            return Reenter(self.reg, self.pick(self.events), self.pick([0, 1, 7, U32_MAX]), self.reentry_log)
        if choice == 15:
            return lying_object(self.pick([0, 12345, 2**70, None, b"x", Text("Lying"), Hostile, TypeError]))
        if choice <= 17:
            return self.pick(self.events)
        if choice == 18:
            return self.spans()
        if choice == 19:
            return self.pick([None, b"bytes", bytearray(b"x"), [], {}, (), object(), self.reg,
                              self.reg.decide(), LLMEvent, Regulator])
        if choice == 20:
            return None
        return self.pick(self.events) if fdp.ConsumeBool() else self.text()

    def spans(self):
        pair = lambda: (self.pick(SPECIAL_INTS + [Index(3), Int(4)]), self.pick(SPECIAL_INTS))
        choice = self.fdp.ConsumeIntInRange(0, 6)
        items = [pair() for _ in range(self.fdp.ConsumeIntInRange(0, 3))]
        if choice == 0:
            return items
        if choice == 1:
            return tuple(items)
        if choice == 2:
            bad = [(1, 2, 3), (), [1, 2], "ab", (1,), lying_object(0)]
            return items + [self.pick(bad)]
        if choice == 3:
            return SpanSeq(items, self.fdp.ConsumeIntInRange(0, 4))
        if choice == 4:
            return iter(items)  # an iterator is not a sequence
        if choice == 5:
            return "spans"
        return {1: 2}

    # --- one call --------------------------------------------------------------
    def call_entry_point(self):
        name, fn, params, own_error = self.pick(entry_points(self.reg))
        if name.startswith("LLMEvent.") and self.fdp.ConsumeBool():
            fn = getattr(self.pick(self.events), name.split(".")[1])  # static: callable on an instance
        args = [self.value() if self.fdp.ConsumeIntInRange(0, 3) else self.fitting(kind) for _, kind in params]
        positional, keywords = [], {}
        for (param, _), arg in zip(params, args):
            if keywords or self.fdp.ConsumeIntInRange(0, 3) == 0:
                keywords[param] = arg
            else:
                positional.append(arg)
        # Now and then a call that cannot bind: binding comes before conversion.
        binding_error = False
        mangle = self.fdp.ConsumeIntInRange(0, 15)
        if mangle == 0 and not keywords:
            positional.append(0)  # one more than there are parameters
            binding_error = True
        elif mangle == 1:
            keywords["bogus"] = 1
            binding_error = True
        elif mangle == 2 and params:
            if keywords:
                dropped = next(iter(keywords))
                del keywords[dropped]
            else:
                dropped = params[len(positional) - 1][0]
                positional.pop()
            binding_error = dict(params)[dropped] not in (OPT_TEXT, OPT_SPANS)
            args = [arg for (param, _), arg in zip(params, args) if param != dropped]
            params = [(param, kind) for param, kind in params if param != dropped]

        expected = OK
        failing_param = None
        if not binding_error:
            for (param, kind), arg in zip(params, args):
                e = expect(kind, arg)
                if e is not OK:
                    expected, failing_param = e, param
                    break
            if expected is OK and name.endswith("window_secs"):
                v = float_value(args[0])
                if not (math.isfinite(v) and 0 < v < 2.0**64):
                    expected = ValueError

        try:
            result = fn(*positional, **keywords)
        except BaseException as e:  # noqa: B036 - the internal fault is a BaseException
            self.check_error(name, e, binding_error, expected, failing_param, own_error)
            return
        if binding_error:
            raise Finding(f"{name}: binding should have failed: {positional} {keywords}")
        if expected is not OK:
            raise Finding(f"{name}: expected {expected} for {failing_param}, got a result")
        self.check_result(name, params, args, result)

    def fitting(self, kind):
        """An argument of the right kind, so that calls get past conversion."""
        fdp = self.fdp
        if kind in (TEXT, OPT_TEXT):
            return self.text().encode("utf-8", "replace").decode("utf-8")
        if kind == FLOAT:
            return self.pick(SPECIAL_FLOATS) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 100) / 100
        if kind == U32:
            return self.pick([0, 1, 10, 100, 5000, 10000, U32_MAX])
        if kind == U64:
            return self.pick([0, 1, 10, 2**63, U64_MAX])
        if kind == BOOL:
            return fdp.ConsumeBool()
        if kind == EVENT:
            return self.pick(self.events)
        return [(1, 2)] if fdp.ConsumeBool() else None

    def check_error(self, name, e, binding_error, expected, failing_param, own_error):
        if not isinstance(e, Exception) or isinstance(e, SystemError):
            raise Finding(f"{name}: {type(e).__name__}: {e}") from e
        if binding_error:
            if type(e) is not TypeError or not str(e).startswith(name + "()"):
                raise Finding(f"{name}: binding error expected, got {type(e).__name__}: {e}") from e
            return
        if expected is OK:
            if own_error and isinstance(e, own_error[0]) and str(e).startswith(own_error[1]):
                return
            raise Finding(f"{name}: unexpected {type(e).__name__}: {e}") from e
        if not isinstance(e, expected):
            raise Finding(f"{name}: expected {expected} for {failing_param}, got {type(e).__name__}: {e}") from e
        if expected is TypeError and type(e) is TypeError and failing_param is not None:
            if not str(e).startswith(f"argument '{failing_param}': "):
                raise Finding(f"{name}: TypeError without the argument prefix: {e}") from e
            if not isinstance(e.__cause__, TypeError):
                raise Finding(f"{name}: TypeError without its cause: {e}") from e
        if name.endswith("window_secs") and expected is ValueError and failing_param is None:
            if not str(e).startswith("window_secs must be a positive finite number, got "):
                raise Finding(f"{name}: {e}") from e

    def check_result(self, name, params, args, result):
        method = name.split(".")[1]
        if name.startswith("LLMEvent.") and method != "from_otel_span_json":
            if type(result) is not LLMEvent or result.kind != method:
                raise Finding(f"{name} returned {result!r}")
            self.events.append(result)
        elif method == "from_otel_span_json":
            if type(result) is not list or not all(type(e) is LLMEvent for e in result):
                raise Finding(f"{name} returned {result!r}")
            self.events.extend(result)
        elif method in ("for_user", "from_json"):
            if type(result) is not Regulator:
                raise Finding(f"{name} returned {result!r}")
            if method == "for_user" and not str.__eq__(result.user_id(), str.__str__(args[0])):
                raise Finding(f"{name}: user id {result.user_id()!r}")
            result.decide()
        elif method in ("with_cost_cap", "with_implicit_correction_window_secs"):
            if result is not self.reg:
                raise Finding(f"{name} did not return its receiver")
            if method == "with_cost_cap" and self.reg.cost_cap_tokens() != index_value(args[0]):
                raise Finding(f"{name}: cap {self.reg.cost_cap_tokens()}")
        elif method == "on_event":
            if result is not None:
                raise Finding(f"{name} returned {result!r}")
        elif method == "inject_corrections":
            if type(result) is not str or not result.endswith(str.__str__(args[0])):
                raise Finding(f"{name} returned {result!r}")

    def call_reader(self):
        """A no-argument member, a result object's attributes, or a wrong receiver."""
        choice = self.fdp.ConsumeIntInRange(0, 3)
        if choice == 0:
            method = self.pick(NO_ARGUMENT_METHODS)
            wrong = self.pick([42, "x", None, self.pick(self.events), lying_object(0)])
            try:
                getattr(Regulator, method)(wrong)
            except TypeError:
                return
            raise Finding(f"Regulator.{method} accepted the receiver {wrong!r}")
        for method in NO_ARGUMENT_METHODS:
            getattr(self.reg, method)()
        event = self.pick(self.events)
        if repr(event) != "LLMEvent." + event.kind:
            raise Finding(repr(event))
        repr(self.reg)
        decision = self.reg.decide()
        for attr in ("kind", "drift_score", "drift_tokens", "task_tokens", "reason", "suggestion", "patterns"):
            getattr(decision, attr)
        for predicate in ("is_continue", "is_scope_drift", "is_circuit_break", "is_procedural_warning",
                          "is_low_confidence"):
            if type(getattr(decision, predicate)()) is not bool:
                raise Finding(predicate)
        reason = decision.reason
        if reason is not None:
            if type(reason) is not CircuitBreakReason:
                raise Finding(repr(reason))
            repr(reason)
            for attr in ("kind", "tokens_spent", "tokens_cap", "mean_quality_last_n", "turns", "mean_delta",
                         "cluster", "failure_count", "tool_name", "consecutive_count"):
                getattr(reason, attr)
        for pattern in decision.patterns or []:
            if type(pattern) is not CorrectionPattern:
                raise Finding(repr(pattern))
            repr(pattern)
            pattern.example_corrections.append("x")
        repr(decision)
        confidence = self.reg.confidence()
        if not 0.0 <= confidence <= 1.0:
            raise Finding(f"confidence {confidence}")

    def run(self):
        for _ in range(self.fdp.ConsumeIntInRange(1, 12)):
            if self.fdp.ConsumeIntInRange(0, 4):
                self.call_entry_point()
            else:
                self.call_reader()
        for message in self.reentry_log:
            if message not in ("Already borrowed", "Already mutably borrowed"):
                raise Finding(f"re-entrant call: {message}")
        # Whatever happened, the regulator still works.
        self.reg.on_event(LLMEvent.turn_start("deploy the server"))
        self.reg.decide()


def TestOneInput(data):
    Case(data).run()


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
