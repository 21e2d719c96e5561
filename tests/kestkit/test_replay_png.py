"""kestkit.replay's PNG timeline: readable at 200 turns, spend against the cap,
tool calls and failures, and no figure the log cannot give."""

from __future__ import annotations

import itertools
import math

import pytest
from replay_support import record_session

from kestkit.replay import plot, replay

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.collections import PathCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.text import Text  # noqa: E402


@pytest.fixture
def drawn(monkeypatch):
    """The figure `plot` saved, and every text it drew with its box on the canvas."""
    seen = {}
    texts = {}
    save, draw = Figure.savefig, Text.draw

    def savefig(self, *args, **kwargs):
        texts.clear()  # only what the saved picture shows
        out = save(self, *args, **kwargs)
        seen["figure"] = self
        return out

    def draw_text(self, renderer):
        out = draw(self, renderer)
        if self.get_visible() and self.get_text().strip():
            texts[id(self)] = (self.get_text(), self.get_window_extent(renderer))
        return out

    monkeypatch.setattr(Figure, "savefig", savefig)
    monkeypatch.setattr(Text, "draw", draw_text)
    seen["texts"] = texts
    return seen


def rows_of(path, turns, **kwargs):
    record_session(str(path), turns, **kwargs)
    with open(path, "rb") as log:
        return replay(log).rows


def overlaps(texts):
    boxes = list(texts.values())
    out = []
    for (a, box_a), (b, box_b) in itertools.combinations(boxes, 2):
        # Boxes that only touch are apart; half a pixel of slack either way.
        if (
            box_a.x0 + 0.5 < box_b.x1
            and box_b.x0 + 0.5 < box_a.x1
            and box_a.y0 + 0.5 < box_b.y1
            and box_b.y0 + 0.5 < box_a.y1
        ):
            out.append((a, b))
    return out


@pytest.mark.parametrize("turns", [9, 200])
def test_no_two_labels_overlap(tmp_path, drawn, turns):
    rows = rows_of(tmp_path / "log.jsonl", turns)
    plot(rows, tmp_path / "timeline.png", title="kest replay: log.jsonl")
    texts = drawn["texts"]
    assert overlaps(texts) == []
    # Thinned, not dropped: turn numbers along the axis and the first break
    # of each run still have their labels.
    shown = [t for t, _ in texts.values()]
    assert sum(t.isdigit() for t in shown) >= 5
    assert any(t == "repeated tool call loop" for t in shown)


def axes_with(figure, label):
    return next(ax for ax in figure.axes if ax.get_ylabel() == label)


def test_spend_is_drawn_against_the_cap_with_each_decision_on_it(tmp_path, drawn):
    rows = rows_of(tmp_path / "log.jsonl", 200, cap=5000)
    plot(rows, tmp_path / "timeline.png")
    spend = axes_with(drawn["figure"], "output tokens, session so far")
    lines = {line.get_label(): line for line in spend.get_lines()}
    so_far = lines["session so far"]
    assert list(so_far.get_ydata()) == [r.tokens_total for r in rows]
    assert list(lines["cost cap 5,000"].get_ydata()) == [5000, 5000]
    # Each decision other than continue is a marker on the session's line: a
    # cost cap break sits above the cap, not on its turn's own few tokens.
    points = [
        tuple(p)
        for c in spend.collections
        if isinstance(c, PathCollection)
        for p in c.get_offsets()
    ]
    decided = [(r.turn, r.tokens_total) for r in rows if r.decision != "continue"]
    assert sorted(points) == sorted(decided)
    caps = [r for r in rows if r.decision == "break:cost_cap_reached"]
    assert caps and all(r.tokens_total > 5000 > r.tokens_out for r in caps)


def test_tool_calls_and_failures_are_drawn_per_turn(tmp_path, drawn):
    rows = rows_of(tmp_path / "log.jsonl", 40)
    plot(rows, tmp_path / "timeline.png")
    tools = axes_with(drawn["figure"], "tools")
    bars = {c.get_label(): c for c in tools.collections}

    def spans(label):  # (turn, bottom, top) of each bar
        out = []
        for path in bars[label].get_paths():
            xs, ys = path.vertices[:, 0], path.vertices[:, 1]
            out.append((round((xs.min() + xs.max()) / 2), ys.min(), ys.max()))
        return out

    ok = [r.tool_calls - r.tool_failures for r in rows]
    assert spans("tool calls") == [(r.turn, 0, n) for r, n in zip(rows, ok)]
    assert spans("failed") == [(r.turn, n, r.tool_calls) for r, n in zip(rows, ok)]
    assert sum(r.tool_failures for r in rows) > 0


@pytest.mark.parametrize("tokens", [False, True], ids=["without tokens", "with tokens"])
def test_a_confidence_the_log_cannot_give_is_left_out(tmp_path, drawn, tokens):
    rows = rows_of(tmp_path / "log.jsonl", 12, tokens=tokens)
    plot(rows, tmp_path / "timeline.png")
    sure = axes_with(drawn["figure"], "confidence / quality")
    labels = {line.get_label(): line for line in sure.get_lines() if isinstance(line, Line2D)}
    assert "quality" in labels
    if tokens:
        assert list(labels["confidence"].get_ydata()) == [r.confidence for r in rows]
    else:
        assert "confidence" not in labels
        assert any("not in the log" in t for t, _ in drawn["texts"].values())


def test_a_confidence_missing_for_some_turns_leaves_gaps(tmp_path, drawn):
    rows = rows_of(tmp_path / "log.jsonl", 6, tokens=True)
    rows[2].confidence = None
    plot(rows, tmp_path / "timeline.png")
    sure = axes_with(drawn["figure"], "confidence / quality")
    (confidence,) = [line for line in sure.get_lines() if line.get_label() == "confidence"]
    ys = list(confidence.get_ydata())
    assert math.isnan(ys[2]) and all(not math.isnan(y) for i, y in enumerate(ys) if i != 2)
