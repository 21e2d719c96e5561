"""Argument binding and conversion: the rules every method shares."""

import math

import pytest

from kest import LLMEvent, Regulator

R = Regulator.for_user("binding")


# --- binding -------------------------------------------------------------------

BINDING_ERRORS = [
    (
        lambda: LLMEvent.cost(1, 2),
        "LLMEvent.cost() missing 1 required positional argument: 'wallclock_ms'",
    ),
    (
        lambda: LLMEvent.cost(1),
        "LLMEvent.cost() missing 2 required positional arguments: 'tokens_out' and 'wallclock_ms'",
    ),
    (
        lambda: LLMEvent.tool_result(),
        "LLMEvent.tool_result() missing 3 required positional arguments: "
        "'tool_name', 'success', and 'duration_ms'",
    ),
    (
        lambda: LLMEvent.token("t", index=1),
        "LLMEvent.token() missing 1 required positional argument: 'logprob'",
    ),
    (
        lambda: LLMEvent.cost(1, 2, 3, 4, 5),
        "LLMEvent.cost() takes from 3 to 4 positional arguments but 5 were given",
    ),
    (
        lambda: LLMEvent.quality_feedback(1, 2, 3),
        "LLMEvent.quality_feedback() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (
        lambda: LLMEvent.turn_start("a", "b"),
        "LLMEvent.turn_start() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda: R.with_cost_cap(1, 2),
        "Regulator.with_cost_cap() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda: Regulator.for_user("a", "b", "c"),
        "Regulator.for_user() takes 1 positional arguments but 3 were given",
    ),
    (
        lambda: LLMEvent.turn_start("hello", mood="calm"),
        "LLMEvent.turn_start() got an unexpected keyword argument 'mood'",
    ),
    (
        lambda: LLMEvent.turn_start(message="hello"),
        "LLMEvent.turn_start() got an unexpected keyword argument 'message'",
    ),
    (
        lambda: LLMEvent.cost(1, 2, 3, tokens_in=1),
        "LLMEvent.cost() got multiple values for argument 'tokens_in'",
    ),
    (
        lambda: R.inject_corrections("a", user_prompt="b"),
        "Regulator.inject_corrections() got multiple values for argument 'user_prompt'",
    ),
    (lambda: R.on_event(), "Regulator.on_event() missing 1 required positional argument: 'event'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_methods_without_parameters_bind_the_cpython_way():
    # They take no arguments at all, so CPython's own calling convention
    # refuses them.
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        R.decide(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        R.decide(x=1)


def test_keywords_in_any_order():
    a = LLMEvent.cost(wallclock_ms=3, provider="p", tokens_out=2, tokens_in=1)
    assert a.kind == "cost"
    r = Regulator.for_user("k")
    r.on_event(event=a)
    assert r.total_tokens_out() == 2
    assert r.with_cost_cap(cap_tokens=7) is r and r.cost_cap_tokens() == 7
    assert Regulator.for_user(user_id="u").user_id() == "u"


def test_binding_happens_before_conversion():
    # Both arguments are wrong; the surplus one is reported.
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        LLMEvent.turn_start(5, 6)


def test_unbound_receiver_is_checked_by_the_descriptor():
    with pytest.raises(
        TypeError,
        match="descriptor 'decide' for 'kest.Regulator' objects doesn't apply to a 'int' object",
    ):
        Regulator.decide(42)
    with pytest.raises(TypeError, match="doesn't apply to a 'kest.Regulator' object"):
        LLMEvent.kind.__get__(R)
    with pytest.raises(TypeError):
        Regulator.with_cost_cap(LLMEvent.turn_start("x"), 5)


# --- conversion ----------------------------------------------------------------


class StrSub(str):
    def __str__(self):
        return "not me"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.25


def prefixed_type_error(call, parameter, rest=None):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith(f"argument '{parameter}': "), message
    assert type(info.value.__cause__) is TypeError
    assert message == f"argument '{parameter}': {info.value.__cause__}"
    if rest is not None:
        assert message == f"argument '{parameter}': {rest}"
    return message


TEXT_ERRORS = [
    (lambda: LLMEvent.turn_start(5), "user_message", "'int' object cannot be converted to 'str'"),
    (
        lambda: LLMEvent.turn_start(None),
        "user_message",
        "'NoneType' object cannot be converted to 'str'",
    ),
    (
        lambda: LLMEvent.turn_start(b"bytes"),
        "user_message",
        "'bytes' object cannot be converted to 'str'",
    ),
    (
        lambda: LLMEvent.cost(1, 2, 3, provider=7),
        "provider",
        "'int' object cannot be converted to 'str'",
    ),
    (
        lambda: LLMEvent.tool_call("t", args_json={"a": 1}),
        "args_json",
        "'dict' object cannot be converted to 'str'",
    ),
    (lambda: Regulator.for_user(None), "user_id", None),
    (lambda: Regulator.from_json(1), "json_str", None),
    (lambda: LLMEvent.from_otel_span_json([]), "span_json", None),
    (
        lambda: R.inject_corrections(StrSub),
        "user_prompt",
        "'type' object cannot be converted to 'str'",
    ),
    (
        lambda: LLMEvent.turn_start(Index(1)),
        "user_message",
        "'Index' object cannot be converted to 'str'",
    ),
]


@pytest.mark.parametrize("call, parameter, rest", TEXT_ERRORS, ids=[t[1] for t in TEXT_ERRORS])
def test_text_type_errors(call, parameter, rest):
    prefixed_type_error(call, parameter, rest)


def test_qualname_in_messages():
    class Outer:
        class Inner:
            pass

    prefixed_type_error(
        lambda: LLMEvent.turn_start(Outer.Inner()),
        "user_message",
        "'test_qualname_in_messages.<locals>.Outer.Inner' object cannot be converted to 'str'",
    )


class LyingMeta(type):
    """A metaclass that reports some other object as its classes' __qualname__."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            return type.__getattribute__(cls, "_reported")
        return type.__getattribute__(cls, name)


class LiesAboutItsName(metaclass=LyingMeta):
    _reported = None


class NotAStr:
    def __str__(self):
        raise AssertionError("formatted")


HOSTILE_QUALNAMES = [12345, 0x110000, -1, 2**80, None, b"bytes", NotAStr(), ["a"], "Claimed"]
HOSTILE_ARGUMENTS = [
    (lambda v: LLMEvent.turn_start(v), "user_message", "str"),
    (lambda v: LLMEvent.cost(1, 2, 3, provider=v), "provider", "str"),
    (lambda v: LLMEvent.tool_result("t", v, 0), "success", "bool"),
    (lambda v: R.on_event(v), "event", "LLMEvent"),
    (lambda v: LLMEvent.quality_feedback(0.5, v), "fragment_spans", "Sequence"),
    (lambda v: LLMEvent.quality_feedback(0.5, [v]), "fragment_spans", "tuple"),
]


@pytest.mark.parametrize("reported", HOSTILE_QUALNAMES, ids=repr)
@pytest.mark.parametrize(
    "call, parameter, expected",
    HOSTILE_ARGUMENTS,
    ids=[f"{a[1]}-{a[2]}" for a in HOSTILE_ARGUMENTS],
)
def test_type_name_is_read_past_the_metaclass(reported, call, parameter, expected):
    # The message names the type by its real qualified name, whatever the
    # metaclass answers for __qualname__ (a non-str used to crash the
    # formatting).
    LiesAboutItsName._reported = reported
    prefixed_type_error(
        lambda: call(LiesAboutItsName()),
        parameter,
        f"'LiesAboutItsName' object cannot be converted to '{expected}'",
    )
    assert R.user_id() == "binding"


@pytest.mark.parametrize("text", ["", "plain", "ünïcödé ✓", "\x00nul", "emoji 🎉", "a" * 100_000])
def test_text_round_trips_as_utf8(text):
    r = Regulator.for_user(text)
    assert r.user_id() == text
    assert repr(r) == f"Regulator(user={text}, total_tokens_out=0)"
    assert r.inject_corrections(text) == text


def test_str_subclass_is_taken_as_its_value():
    r = Regulator.for_user(StrSub("alice"))
    assert r.user_id() == "alice" and type(r.user_id()) is str
    assert LLMEvent.turn_start(StrSub("x")).kind == "turn_start"


@pytest.mark.parametrize(
    "call",
    [
        lambda: LLMEvent.turn_start("\ud800"),
        lambda: LLMEvent.cost(1, 2, 3, provider="x\udfffy"),
        lambda: Regulator.for_user("\udc80"),
        lambda: R.inject_corrections("\ud83d"),
    ],
)
def test_lone_surrogates_raise_the_encoding_error(call):
    with pytest.raises(UnicodeEncodeError) as info:
        call()
    assert "surrogates not allowed" in str(info.value)
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "value", [0.5, 1, True, Floaty(), Index(3), 10**300 * 0, float("nan"), float("inf"), -0.0]
)
def test_float_accepts_what_cpython_does(value):
    LLMEvent.token("t", value, 0)
    LLMEvent.quality_feedback(value)


@pytest.mark.parametrize("value", ["0.5", None, [1.0], 1j, b"1"])
def test_float_refuses_the_rest(value):
    prefixed_type_error(lambda: LLMEvent.token("t", value, 0), "logprob")
    prefixed_type_error(lambda: LLMEvent.quality_feedback(value), "quality")


def test_float_overflow_propagates():
    with pytest.raises(OverflowError):
        LLMEvent.token("t", 10**400, 0)


U32_CASES = [
    (0, None),
    (4294967295, None),
    (True, None),
    (Index(7), None),
    (-1, "out of range integral type conversion attempted"),
    (4294967296, "out of range integral type conversion attempted"),
    (-(2**40), "out of range integral type conversion attempted"),
    (2**63, "Python int too large to convert to C long"),
    (-(2**70), "Python int too large to convert to C long"),
    (Index(-5), "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("value, overflow", U32_CASES)
@pytest.mark.parametrize("position", [0, 1, 2])
def test_u32_range(value, overflow, position):
    args = [0, 0, 0]
    args[position] = value
    if overflow is None:
        assert LLMEvent.cost(*args).kind == "cost"
    else:
        with pytest.raises(OverflowError) as info:
            LLMEvent.cost(*args)
        assert str(info.value) == overflow


@pytest.mark.parametrize("value", [2.0, "1", None, Floaty(), 1.5])
def test_u32_refuses_non_integers(value):
    message = prefixed_type_error(lambda: LLMEvent.cost(0, value, 0), "tokens_out")
    assert "cannot be interpreted as an integer" in message


@pytest.mark.parametrize(
    "value, ok",
    [
        (0, True),
        (2**64 - 1, True),
        (Index(2**64 - 1), True),
        (-1, False),
        (2**64, False),
        (2**200, False),
        (Index(-1), False),
    ],
)
def test_u64_range(value, ok):
    for call in (
        lambda: LLMEvent.token("t", 0.0, value),
        lambda: LLMEvent.tool_result("t", True, value),
        lambda: LLMEvent.quality_feedback(0.5, [(0, value)]),
    ):
        if ok:
            call()
        else:
            with pytest.raises(OverflowError) as info:
                call()
            assert info.value.__cause__ is None


@pytest.mark.parametrize("value", [1.0, "3", None])
def test_u64_refuses_non_integers(value):
    prefixed_type_error(lambda: LLMEvent.token("t", 0.0, value), "index")
    prefixed_type_error(lambda: LLMEvent.tool_result("t", True, value), "duration_ms")


@pytest.mark.parametrize("value, expected", [(True, True), (False, False)])
def test_bool_accepts_the_two_singletons(value, expected):
    assert LLMEvent.user_correction("x", value).kind == "user_correction"
    assert LLMEvent.tool_result("t", value, 0).kind == "tool_result"


@pytest.mark.parametrize("value", [1, 0, None, "True", 1.0, Index(1), []])
def test_bool_refuses_everything_else(value):
    prefixed_type_error(
        lambda: LLMEvent.user_correction("x", value),
        "corrects_last",
        f"'{type(value).__qualname__}' object cannot be converted to 'bool'",
    )
    prefixed_type_error(lambda: LLMEvent.tool_result("t", value, 0), "success")


def test_numpy_bool_is_read_through_its_truth_value():
    np = pytest.importorskip("numpy")
    r = Regulator.for_user("np")
    r.on_event(LLMEvent.turn_start("deploy server"))
    r.on_event(LLMEvent.user_correction("ignored", np.False_))
    for _ in range(3):
        r.on_event(LLMEvent.user_correction("kept", np.True_))
    assert r.decide().patterns[0].learned_from_turns == 3
    r.on_event(LLMEvent.tool_result("t", np.bool_(False), 0))
    assert r.tool_failure_count() == 1
    # Other numpy scalars are not bools.
    prefixed_type_error(lambda: LLMEvent.tool_result("t", np.int64(1), 0), "success")


def test_bool_recognises_numpy_by_name_only():
    # numpy itself is not needed: a type named bool_ or bool from a module
    # named numpy is the boolean scalar, whatever numpy version made it.
    def scalar(name, module, truth):
        cls = type(name, (), {"__bool__": lambda self: truth, "__module__": module})
        return cls()

    assert LLMEvent.tool_result("t", scalar("bool_", "numpy", True), 0)
    assert LLMEvent.tool_result("t", scalar("bool", "numpy", False), 0)
    for name, module in (("bool_", "numpyx"), ("boolean", "numpy"), ("bool", "builtins")):
        prefixed_type_error(
            lambda: LLMEvent.tool_result("t", scalar(name, module, True), 0), "success"
        )


def test_bool_truth_failure_propagates():
    class Broken:
        __module__ = "numpy"

        def __bool__(self):
            raise ZeroDivisionError("no truth")

    Broken.__name__ = "bool_"
    with pytest.raises(ZeroDivisionError):
        LLMEvent.user_correction("x", Broken())


SPAN_LISTS_OK = [
    None,
    [],
    (),
    [(1, 2)],
    [(1, 2), (3, 4)],
    ((0, 2**64 - 1),),
    range(0),
    [(Index(1), True)],
]


@pytest.mark.parametrize("spans", SPAN_LISTS_OK, ids=repr)
def test_span_list_accepts_sequences_of_pairs(spans):
    assert LLMEvent.quality_feedback(0.5, spans).kind == "quality_feedback"
    assert LLMEvent.quality_feedback(0.5, fragment_spans=spans).kind == "quality_feedback"


SPAN_LIST_ERRORS = [
    ("ab", TypeError, "a 'str' cannot be converted to a list of spans"),
    ("", TypeError, "a 'str' cannot be converted to a list of spans"),
    (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({(1, 2)}, TypeError, "'set' object cannot be converted to 'Sequence'"),
    ({1: 2}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
    (iter([(1, 2)]), TypeError, "'list_iterator' object cannot be converted to 'Sequence'"),
    ([[1, 2]], TypeError, "'list' object cannot be converted to 'tuple'"),
    ([(1, 2), 3], TypeError, "'int' object cannot be converted to 'tuple'"),
    (b"ab", TypeError, "'int' object cannot be converted to 'tuple'"),
    ([("a", 2)], TypeError, "'str' object cannot be interpreted as an integer"),
    ([(1.0, 2)], TypeError, "'float' object cannot be interpreted as an integer"),
    ([(1, 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([(1, 2), ()], ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ([(1,)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([(-1, 2)], OverflowError, None),
    ([(1, 2**64)], OverflowError, None),
]


@pytest.mark.parametrize("spans, error, message", SPAN_LIST_ERRORS, ids=repr)
def test_span_list_errors(spans, error, message):
    with pytest.raises(error) as info:
        LLMEvent.quality_feedback(0.5, spans)
    assert type(info.value) is error
    if error is TypeError:
        prefixed_type_error(
            lambda: LLMEvent.quality_feedback(0.5, spans), "fragment_spans", message
        )
    else:
        assert info.value.__cause__ is None
        if message is not None:
            assert str(info.value) == message


def test_span_list_reads_through_the_iterator():
    class Seq:
        """A sequence whose items come only from __iter__ (indexing is broken)."""

        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise AssertionError("indexed")

        def __iter__(self):
            return iter([(1, 2), (3, 4)])

    assert LLMEvent.quality_feedback(0.5, Seq()).kind == "quality_feedback"

    class Failing(Seq):
        def __iter__(self):
            yield (1, 2)
            raise KeyError("iteration failed")

    with pytest.raises(KeyError):
        LLMEvent.quality_feedback(0.5, Failing())


def test_first_failing_argument_wins():
    # tokens_in converts first: its OverflowError hides the later TypeError.
    with pytest.raises(OverflowError):
        LLMEvent.cost(-1, "x", 0)
    prefixed_type_error(lambda: LLMEvent.cost("x", -1, 0), "tokens_in")
    # Conversion stops at the first failure: later hooks never run.
    ran = []

    class Spy:
        def __index__(self):
            ran.append(1)
            return 1

    with pytest.raises(TypeError):
        LLMEvent.cost(1.5, Spy(), Spy())
    assert ran == []


def test_a_type_error_subclass_is_not_prefixed():
    class Special(TypeError):
        pass

    class Raises:
        def __index__(self):
            raise Special("mine")

    with pytest.raises(Special) as info:
        LLMEvent.cost(Raises(), 0, 0)
    assert str(info.value) == "mine"


def test_a_hook_type_error_is_prefixed_and_chained():
    class Raises:
        def __float__(self):
            raise TypeError("from the hook")

    message = prefixed_type_error(
        lambda: LLMEvent.quality_feedback(Raises()), "quality", "from the hook"
    )
    assert message == "argument 'quality': from the hook"


def test_nan_and_infinities_are_values_not_errors():
    r = Regulator.for_user("nan")
    for v in (math.nan, math.inf, -math.inf):
        r.on_event(LLMEvent.token("t", v, 0))
        r.on_event(LLMEvent.quality_feedback(v))
    assert r.logprob_coverage() == 0.0
    assert r.confidence() == 0.5
