"""The module object, the five class objects and the shared library itself."""

import copy
import glob
import inspect
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest
from support import CLASSES, turn, with_pattern

import kest
from kest import LLMEvent, Regulator


def sample_instance(name):
    if name == "LLMEvent":
        return LLMEvent.turn_start("hello")
    if name == "Decision":
        return Regulator.for_user("a").decide()
    if name == "CircuitBreakReason":
        r = Regulator.for_user("a").with_cost_cap(0)
        turn(r, "x", quality=0.1)
        turn(r, "x", quality=0.1)
        turn(r, "x", quality=0.1)
        return r.decide().reason
    if name == "CorrectionPattern":
        return with_pattern().decide().patterns[0]
    return Regulator.for_user("a")


# --- the module --------------------------------------------------------------


def test_module_attributes():
    assert kest.__all__ == [
        "LLMEvent",
        "Decision",
        "CircuitBreakReason",
        "CorrectionPattern",
        "Regulator",
        "__version__",
    ]
    assert kest.__version__ == "0.1.0"
    assert kest.__doc__ == ""
    for name in kest.__all__:
        assert hasattr(kest, name)


def test_reimport_gives_the_same_module():
    del sys.modules["kest"]
    try:
        import kest as again

        assert again is kest
        assert again.Regulator is Regulator
    finally:
        sys.modules["kest"] = kest


def test_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    assert os.path.basename(kest.__file__) == "kest.abi3.so"
    out = subprocess.run(
        [nm, "-D", "--defined-only", kest.__file__], check=True, capture_output=True, text=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_kest"]


def run_python(python, code, **kwargs):
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, **kwargs
    )


def test_second_interpreter_is_refused(tmp_path):
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("this interpreter has no _testcapi")
    out = tmp_path / "result.txt"
    inner = textwrap.dedent(f"""
        try:
            import kest
            message = "imported"
        except ImportError as e:
            message = "ImportError: " + str(e)
        open({str(out)!r}, "w").write(message)
    """)
    code = f"""
        import _testcapi
        import kest
        _testcapi.run_in_subinterp({inner!r})
        # The first interpreter keeps a working module.
        print(kest.Regulator.for_user("a").decide())
    """
    done = run_python(sys.executable, code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "Decision.continue"
    assert out.read_text().startswith("ImportError: ")
    assert "sub-interpreters" in out.read_text()


# Runs in a fresh process: kest is imported first by sub-interpreters.
SUB_INTERPRETER_FIRST = """
    import sys
    try:
        import _xxsubinterpreters as interpreters  # 3.8 to 3.12

        def create():
            return interpreters.create(isolated=False)
    except ImportError:
        try:
            import _interpreters as interpreters  # 3.13 on
        except ImportError:
            print("no sub-interpreters")
            sys.exit(0)

        def create():
            return interpreters.create("legacy")  # where single-phase modules load

    def import_in(sub):
        interpreters.run_string(sub, INNER)
        with open(OUT) as f:
            return f.read()

    def import_here():
        sys.modules.pop("kest", None)
        try:
            import kest
        except ImportError as e:
            return "ImportError: " + str(e)
        return "imported " + str(kest.Regulator.for_user("main").decide())

    for _ in range(2):
        holder = create()
        print(import_in(holder))
        print(import_here())
        other = create()
        print(import_in(other))
        interpreters.destroy(other)
        interpreters.destroy(holder)
    print(import_here())
    import threading
    import kest
    r = kest.Regulator.for_user("main")
    seen = []

    def use():
        try:
            r.decide()
        except BaseException as e:
            seen.append(type(e).__name__ + " " + type(e).__base__.__name__)
    t = threading.Thread(target=use)
    t.start()
    t.join()
    print(seen[0])
    late = create()
    print(import_in(late))
    interpreters.destroy(late)
"""

SUB_INTERPRETER_INNER = """
import threading
try:
    import kest
    r = kest.Regulator.for_user("sub")  # lives until the interpreter goes
    faults = []

    def use():
        try:
            r.decide()
        except BaseException as e:
            faults.append(type(e).__name__)
    t = threading.Thread(target=use)
    t.start()
    t.join()
    result = "imported " + faults[0]
except ImportError as e:
    result = "ImportError: " + str(e)
with open(OUT, "w") as f:
    f.write(result)
"""


def test_ownership_ends_with_the_owning_interpreter(tmp_path):
    # A sub-interpreter that imports kest first owns it only while it lives:
    # once it is gone the main interpreter (or any other) may take it over.
    out = str(tmp_path / "inner.txt")
    inner = f"OUT = {out!r}\n" + SUB_INTERPRETER_INNER
    code = f"OUT = {out!r}\nINNER = {inner!r}\n" + textwrap.dedent(SUB_INTERPRETER_FIRST)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "no sub-interpreters":
        pytest.skip("this interpreter cannot create sub-interpreters")
    refused = (
        "ImportError: kest does not support sub-interpreters: it is already "
        "initialised in another interpreter of this process"
    )
    assert done.stdout.splitlines() == [
        "imported InternalFault",
        refused,
        refused,
        "imported InternalFault",
        refused,
        refused,
        "imported Decision.continue",
        "InternalFault BaseException",
        refused,
    ]


# The single abi3 file must load and work in every interpreter from 3.9 on.
CROSS_VERSION_SCRIPT = """
    import sys, threading
    import kest
    from kest import LLMEvent, Regulator
    assert kest.__all__[-1] == "__version__"
    r = Regulator.for_user("alice").with_cost_cap(0)
    for q in (0.2, 0.3, 0.4):
        r.on_event(LLMEvent.turn_start("deploy server"))
        r.on_event(LLMEvent.token("tok", -0.5, 0))
        r.on_event(LLMEvent.cost(1, 2, 3, provider="p"))
        r.on_event(LLMEvent.quality_feedback(q, [(0, 1)]))
    d = r.decide()
    assert d.kind == "circuit_break" and d.reason.tokens_spent == 6, d
    assert r.inject_corrections("x") == "x"
    for call, exc in ((lambda: LLMEvent.cost(1, 2.0, 3), TypeError),
                      (lambda: LLMEvent.turn_start("\\ud800"), UnicodeEncodeError),
                      (lambda: LLMEvent.cost(1, 2), TypeError),
                      (lambda: LLMEvent.cost(tokens_in=1, tokens_out=2, wallclock_ms=3, x=1), TypeError),
                      (lambda: r.with_cost_cap(-1), OverflowError)):
        try:
            call()
        except exc as e:
            print(type(e).__name__, e)
        else:
            raise AssertionError("no error")
    caught = []
    t = threading.Thread(target=lambda: caught.append(_try(r.decide)))
    def _try(f):
        try:
            f()
        except Exception:
            return "Exception"
        except BaseException as e:
            return type(e).__name__
    t.start(); t.join()
    print(caught[0])
    print(LLMEvent.token(token="t", logprob=0.0, index=2**64 - 1))
    print(sys.version_info[0], sys.version_info[1], "ok")
"""


def pyenv_interpreters():
    """The pyenv CPythons from 3.9 on, if any are installed."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for path in glob.glob(os.path.join(root, "versions", "3.*", "bin", "python")):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        parts = version.split(".")
        if len(parts) >= 2 and parts[1].isdigit() and int(parts[1]) >= 9:
            found.append(path)
    return sorted(
        found, key=lambda p: [int(x) if x.isdigit() else 0 for x in p.split("/")[-3].split(".")]
    )


INTERPRETERS = pyenv_interpreters()


@pytest.mark.parametrize(
    "python", INTERPRETERS or [None], ids=[p.split("/")[-3] for p in INTERPRETERS] or ["none"]
)
def test_loads_in_every_interpreter_from_3_9(python, tmp_path):
    if python is None:
        pytest.skip("no pyenv interpreters installed")
    shutil.copy(kest.__file__, tmp_path / "kest.abi3.so")
    # A sanitizer build of the module needs its runtime in every interpreter.
    sanitizer = {
        k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ
    }
    done = run_python(
        python,
        CROSS_VERSION_SCRIPT,
        env={"PYTHONPATH": str(tmp_path), "PATH": os.environ.get("PATH", ""), **sanitizer},
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert (
        lines[0]
        == "TypeError argument 'tokens_out': 'float' object cannot be interpreted as an integer"
    )
    assert lines[1].startswith("UnicodeEncodeError ")
    assert (
        lines[2]
        == "TypeError LLMEvent.cost() missing 1 required positional argument: 'wallclock_ms'"
    )
    assert lines[3] == "TypeError LLMEvent.cost() got an unexpected keyword argument 'x'"
    assert lines[4] == "OverflowError out of range integral type conversion attempted"
    assert lines[5] == "InternalFault"
    assert lines[6] == "LLMEvent.token"
    assert lines[7].endswith(" ok")


# --- flags shared by the five classes ---------------------------------------


def test_class_identity(class_object):
    name = class_object.__qualname__
    assert name in CLASSES
    assert class_object.__module__ == "kest"
    assert class_object.__name__ == name
    assert class_object.__bases__ == (object,)
    assert repr(class_object) == f"<class 'kest.{name}'>"


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"x": 1})])
def test_no_constructor(class_object, args, kwargs):
    with pytest.raises(TypeError) as info:
        class_object(*args, **kwargs)
    assert str(info.value) == f"No constructor defined for {class_object.__name__}"
    # Nor a way around it.
    with pytest.raises(TypeError):
        object.__new__(class_object)


def test_not_subclassable(class_object):
    with pytest.raises(TypeError):
        type("Derived", (class_object,), {})


@pytest.mark.parametrize("name", CLASSES)
def test_instances_are_closed(name):
    obj = sample_instance(name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.brand_new_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert str(obj) == repr(obj)
    assert obj == obj and obj != sample_instance(name)  # identity equality
    assert hash(obj) == hash(obj)
    # No route makes an instance without its C++ value.
    for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            duplicate(obj)


@pytest.mark.parametrize(
    "name, attribute",
    [
        ("LLMEvent", "kind"),
        ("Decision", "kind"),
        ("Decision", "reason"),
        ("CircuitBreakReason", "tokens_spent"),
        ("CorrectionPattern", "confidence"),
    ],
)
def test_read_only_attributes(name, attribute):
    obj = sample_instance(name)
    before = getattr(obj, attribute)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, before)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)


def test_member_counts_and_order():
    def public(cls):
        return [n for n in vars(cls) if not n.startswith("__")]

    assert public(LLMEvent) == [
        "turn_start",
        "token",
        "turn_complete",
        "cost",
        "quality_feedback",
        "user_correction",
        "tool_call",
        "tool_result",
        "from_otel_span_json",
        "kind",
    ]
    assert public(kest.Decision) == [
        "is_continue",
        "is_scope_drift",
        "is_circuit_break",
        "is_procedural_warning",
        "is_low_confidence",
        "kind",
        "drift_score",
        "drift_tokens",
        "task_tokens",
        "reason",
        "suggestion",
        "patterns",
    ]
    assert public(kest.CircuitBreakReason) == [
        "kind",
        "tokens_spent",
        "tokens_cap",
        "mean_quality_last_n",
        "turns",
        "mean_delta",
        "cluster",
        "failure_count",
        "tool_name",
        "consecutive_count",
    ]
    assert public(kest.CorrectionPattern) == [
        "user_id",
        "topic_cluster",
        "pattern_name",
        "learned_from_turns",
        "confidence",
        "example_corrections",
    ]
    assert public(Regulator) == [
        "for_user",
        "with_cost_cap",
        "with_implicit_correction_window_secs",
        "on_event",
        "decide",
        "confidence",
        "logprob_coverage",
        "total_tokens_out",
        "cost_cap_tokens",
        "tool_total_calls",
        "tool_counts_by_name",
        "tool_total_duration_ms",
        "tool_failure_count",
        "implicit_corrections_count",
        "metrics_snapshot",
        "user_id",
        "corrections_prelude",
        "inject_corrections",
        "export_json",
        "from_json",
    ]


# --- documentation -------------------------------------------------------------


def words(text):
    return " ".join(text.split())


SIGNATURES = {
    LLMEvent.turn_start: "(user_message)",
    LLMEvent.token: "(token, logprob, index)",
    LLMEvent.turn_complete: "(full_response)",
    LLMEvent.cost: "(tokens_in, tokens_out, wallclock_ms, provider=None)",
    LLMEvent.quality_feedback: "(quality, fragment_spans=None)",
    LLMEvent.user_correction: "(correction_message, corrects_last)",
    LLMEvent.tool_call: "(tool_name, args_json=None)",
    LLMEvent.tool_result: "(tool_name, success, duration_ms, error_summary=None)",
    LLMEvent.from_otel_span_json: "(span_json)",
    Regulator.for_user: "(user_id)",
    Regulator.from_json: "(json_str)",
    Regulator.with_cost_cap: "($self, cap_tokens)",
    Regulator.with_implicit_correction_window_secs: "($self, window_secs)",
    Regulator.on_event: "($self, event)",
    Regulator.inject_corrections: "($self, user_prompt)",
    Regulator.decide: "($self)",
    Regulator.user_id: "($self)",
    Regulator.export_json: "($self)",
    kest.Decision.is_continue: "($self)",
    kest.Decision.is_low_confidence: "($self)",
}


@pytest.mark.parametrize(
    "method, signature", SIGNATURES.items(), ids=[m.__qualname__ for m in SIGNATURES]
)
def test_signature_headers(method, signature):
    assert method.__text_signature__ == signature
    params = inspect.signature(method).parameters
    expected = [p.split("=")[0] for p in signature.strip("()").split(", ") if p and p != "$self"]
    names = [n for n in params if n != "self"]
    assert names == expected
    for p in params.values():
        if p.name != "self":
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is (None if f"{p.name}=None" in signature else inspect.Parameter.empty)


def test_bound_signature_drops_self(regulator):
    assert str(inspect.signature(regulator.with_cost_cap)) == "(cap_tokens)"
    assert str(inspect.signature(regulator.decide)) == "()"


@pytest.mark.parametrize(
    "owner, member, text",
    [
        (
            LLMEvent,
            None,
            "An event to feed into [`Regulator.on_event`]. Construct via factory "
            "staticmethods. The object is opaque; the only inspection method is `.kind` (returns "
            "the variant name as a string).",
        ),
        (
            Regulator,
            None,
            "External regulatory layer for an LLM agent loop. Construct with "
            "`Regulator.for_user(user_id)`, optionally chain `.with_cost_cap(n)` to override the "
            "default cumulative-token cap, then feed `LLMEvent` objects via `on_event(...)` and "
            "branch on `decide()`. `unsendable` — do not share instances across Python threads. "
            "Each agent loop owns its own regulator.",
        ),
        (
            kest.CorrectionPattern,
            None,
            "A learned procedural rule extracted from repeated "
            "`user_correction` events on the same topic cluster. Frozen / read-only from Python; "
            "the fields are set by the regulator when a pattern emerges.",
        ),
        (
            LLMEvent,
            "kind",
            "Variant name: `turn_start`, `token`, `turn_complete`, `cost`, "
            "`quality_feedback`, `user_correction`, `tool_call`, `tool_result`, or `unknown` "
            "(future variants).",
        ),
        (
            kest.CorrectionPattern,
            "pattern_name",
            "Opaque pattern identifier (currently "
            "`corrections_on_{cluster}`). Apps read `example_corrections` for the raw correction "
            "texts to inject into the next LLM prompt.",
        ),
        (
            LLMEvent,
            "token",
            "One token emitted by the LLM. Pass `logprob=0.0` if the provider "
            "does not expose per-token logprobs (the regulator treats any non-finite or "
            "non-negative value as unavailable and falls back to the structural confidence "
            "heuristic).",
        ),
        (
            Regulator,
            "on_event",
            "Mutable: feed one event into the regulator. Requires mutation "
            "because the wrapped `CognitiveSession` accumulates state per turn and the regulator "
            "buffers responses between `turn_complete` and `quality_feedback`. Typical per-turn "
            "ordering: `turn_start` → (optional `token` stream) → `turn_complete` → `cost` → "
            "optional `quality_feedback` → optional `user_correction`.",
        ),
        (
            Regulator,
            "from_json",
            "Restore a regulator from a snapshot produced by "
            "`export_json`. Raises `ValueError` on malformed JSON.",
        ),
        (
            Regulator,
            "implicit_corrections_count",
            "Count of implicit corrections synthesised by "
            "the implicit-correction detector since creation / last `from_json`. Always 0 when "
            "`with_implicit_correction_window_secs` has not been called. Per-process counter — "
            "resets on `from_json` (not persisted).",
        ),
    ],
)
def test_documentation_texts(owner, member, text):
    doc = owner.__doc__ if member is None else getattr(owner, member).__doc__
    assert words(doc) == text


def test_documentation_structure():
    decision_lines = kest.Decision.__doc__.splitlines()
    assert decision_lines[-6:] == [
        "Variants:",
        "- `continue` — no intervention required.",
        "- `scope_drift_warn` — use `.drift_score`, `.drift_tokens`, `.task_tokens`.",
        "- `circuit_break` — use `.reason` (a `CircuitBreakReason`) and `.suggestion`.",
        "- `procedural_warning` — use `.patterns` (list of `CorrectionPattern`).",
        "- `low_confidence_spans` — reserved; `.spans` currently unused.",
    ]
    assert kest.CircuitBreakReason.__doc__.splitlines()[:3] == [
        "Why a `CircuitBreak` fired. Branch on `.kind`.",
        "",
        "Variants:",
    ]
    # Undocumented members say so with None.
    assert Regulator.user_id.__doc__ is None
    assert kest.Decision.is_continue.__doc__ is None
    assert kest.Decision.kind.__doc__ is None
    window = Regulator.with_implicit_correction_window_secs.__doc__
    assert "Example:" in window and 'Regulator.for_user("alice")' in window
    assert "30.0" in window
    span = LLMEvent.from_otel_span_json.__doc__
    for needle in (
        '"gen_ai.usage.input_tokens": 25',
        '"gen_ai.usage.output_tokens": 800',
        "Refactor fetch_user",
        "1700000000000000000",
        "1700000000500000000",
        "json.dumps",
        "regulator.on_event",
        "Example:",
    ):
        assert needle in span
    assert words(span).endswith(
        "Raises `ValueError` on malformed JSON. Returns an empty list when the span carries "
        "no recognized `gen_ai.*` signals."
    )


def test_python_headers_stay_in_the_binding():
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    offenders = []
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in files:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                if "Python.h" in f.read():
                    offenders.append(name)
    assert offenders == []
