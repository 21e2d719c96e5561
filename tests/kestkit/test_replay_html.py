"""kestkit.replay's HTML timeline: one self-contained page, checked in a real
browser (Debian's chromium through playwright) and for safe escaping."""

from __future__ import annotations

import html.parser
import json
import os
import re
import subprocess
import sys

import pytest
from replay_support import record_session

from kestkit._timeline_html import clean_text, render_html
from kestkit.replay import replay, write_html

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHROMIUM = "/usr/bin/chromium"
DATA = r'<script id="kest-data" type="application/json">(.*?)</script>'

HOSTILE = [
    ("script end and a tag", '</script><img src=x onerror="window.__xss=1">'),
    ("comment open", "<!--<script>window.__xss=2</script>"),
    ("upper-case end", "</SCRIPT ><svg onload=window.__xss=3>"),
    ("line and paragraph separators", "one\u2028two\u2029three"),
    ("quotes and entities", "\"quoted\" 'single' & &amp; <b>bold</b>"),
    ("controls", "nul\x00 escape\x1b[31m red"),
    ("cdata", "]]><![CDATA[ x ]]>"),
]
# kest takes no lone surrogate in a user message, so only a verdict line's
# decision or reason (and a file name) can bring one.
LONE = "\ud800 high, low \udfff"


def events_log(path, messages, verdicts=()):
    """A log of one turn per message; verdict i (decision, reason) closes turn i."""
    lines = []
    for i, message in enumerate(messages):
        lines.append(json.dumps({"event": "turn_start", "args": {"user_message": message}}))
        lines.append(json.dumps({"event": "turn_complete", "args": {"full_response": "Done."}}))
        lines.append(
            json.dumps(
                {"event": "cost", "args": {"tokens_in": 1, "tokens_out": 10 + i, "wallclock_ms": 5}}
            )
        )
        if i < len(verdicts):
            decision, reason = verdicts[i]
            lines.append(json.dumps({"verdict": {"decision": decision, "reason": reason}}))
    path.write_text("\n".join(lines) + "\n", encoding="ascii")  # every text \u-escaped
    with open(path, "rb") as log:
        return replay(log).rows


class Cells(html.parser.HTMLParser):
    """The text of each table cell, as a browser reads it."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = []

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.rows[-1].append("".join(self.cell))
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def data_block(page):
    return json.loads(re.search(DATA, page, re.S).group(1))


def test_texts_from_the_log_cannot_break_out_of_the_page(tmp_path):
    messages = [m for _, m in HOSTILE]
    verdicts = [("break:<img src=x onerror=alert(1)>", m) for m in messages[:2]] + [(LONE, LONE)]
    rows = events_log(tmp_path / "log.jsonl", messages, verdicts)
    page = render_html(rows, title="</title><script>window.__xss=9</script>\ud800")
    page.encode("utf-8")  # valid UTF-8 throughout: no lone surrogate left
    # Only the page's own two scripts open and end; no comment opens.
    assert page.lower().count("<script") == 2 and page.lower().count("</script") == 2
    assert "<!--" not in page and "<img" not in page and "<svg onload" not in page.lower()
    # The chart's data: nothing in it a script parser reads as markup or a line end.
    raw = re.search(DATA, page, re.S).group(1)
    assert not set(raw) & {"<", ">", "&", "\u2028", "\u2029"}
    # The texts come back unchanged but for what cannot be shown.
    data = data_block(page)
    assert [r["m"] for r in data["rows"]] == [clean_text(m) for m in messages]
    assert data["rows"][0]["d"] == "break:<img src=x onerror=alert(1)>"
    assert data["rows"][2]["d"] == data["rows"][2]["r"] == "\ufffd high, low \ufffd"
    assert data["title"] == "</title><script>window.__xss=9</script>\ufffd"
    cells = Cells()
    cells.feed(page)
    table = [row for row in cells.rows if row]
    assert [row[1] for row in table] == [clean_text(m) for m in messages]
    assert table[0][2] == f"break:<img src=x onerror=alert(1)> (replay: {rows[0].replayed})"
    assert table[1][3] == clean_text(messages[1])


def test_long_texts_are_cut_where_the_page_shows_them(tmp_path):
    rows = events_log(tmp_path / "log.jsonl", ["x" * 100_000], [("continue", "y" * 100_000)])
    page = render_html(rows)
    # Each text at most a few hundred characters in the table and the data.
    assert len(page) - len(render_html([])) < 3_000
    assert "x" * 499 + "\u2026" in page


# -- in a real browser ----------------------------------------------------------


@pytest.fixture(scope="module")
def browser():
    sync_api = pytest.importorskip("playwright.sync_api")
    if not os.path.exists(CHROMIUM):
        if os.environ.get("CI"):
            pytest.fail(f"{CHROMIUM} is missing: tools/install-deps.sh installs Debian's chromium")
        pytest.skip(f"{CHROMIUM} is not installed (apt-get install chromium)")
    with sync_api.sync_playwright() as p:
        # playwright's own browser builds cannot be downloaded here: Debian's.
        b = p.chromium.launch(executable_path=CHROMIUM)
        yield b
        b.close()


class Loaded:
    """A page opened from a file, with what it logged and what it fetched."""

    def __init__(self, browser, path):
        self.page = browser.new_page(viewport={"width": 1280, "height": 900})
        self.problems, self.requests = [], []
        self.page.on(
            "console",
            lambda m: (
                self.problems.append(f"{m.type}: {m.text}")
                if m.type in ("error", "warning")
                else None
            ),
        )
        self.page.on("pageerror", lambda e: self.problems.append(f"page error: {e}"))
        self.page.on("request", lambda r: self.requests.append(r.url))
        self.url = "file://" + os.fspath(path)
        self.page.goto(self.url)
        self.page.wait_for_selector("body[data-ready]")

    def range(self):
        text = self.page.locator("#range").inner_text()
        first, last = re.match(r"turns (\d+)\u2013(\d+) of", text).groups()
        return int(first), int(last)

    def close(self):
        self.page.close()


@pytest.fixture(scope="module")
def session_page(browser, tmp_path_factory):
    """A 1,000-turn session with its live verdicts, written by the command line."""
    tmp = tmp_path_factory.mktemp("timeline")
    log, out = tmp / "session.jsonl", tmp / "timeline.html"
    live = record_session(str(log), 1000, verdicts=True)
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    )
    done = subprocess.run(
        [sys.executable, "-m", "kestkit.replay", str(log), "--html", str(out)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert f"timeline page written to {out}" in done.stdout
    with open(log, "rb") as f:
        rows = replay(f).rows
    loaded = Loaded(browser, out)
    yield loaded, rows, live
    loaded.close()


def test_a_1000_turn_session_renders_with_a_marker_per_decision(session_page):
    loaded, rows, live = session_page
    page = loaded.page
    assert loaded.problems == []
    # Nothing is fetched: the page is its only request.
    assert loaded.requests == [loaded.url]
    decided = [r for r in rows if r.decision != "continue"]
    assert [r.decision for r in rows] == [d for d, _, _ in live]
    assert len({r.decision for r in decided}) >= 4 and len(decided) > 50
    markers = page.locator("svg#timeline .marker")
    assert markers.count() == len(decided)
    turns = page.eval_on_selector_all("svg#timeline .marker", "ms => ms.map(m => +m.dataset.turn)")
    assert turns == [r.turn for r in decided]
    assert page.locator("#turns tbody tr").count() == 1000
    assert loaded.range() == (1, 1000)


def hover_tip(page, turn):
    page.locator(f'svg#timeline .marker[data-turn="{turn}"]').hover(force=True)
    tip = page.locator("#tip")
    assert tip.is_visible()
    return tip.locator("div").all_inner_texts()


@pytest.mark.parametrize(
    "kind",
    [
        "break:cost_cap_reached",
        "scope_drift_warn",
        "procedural_warning",
        "break:repeated_tool_call_loop",
    ],
)
def test_hovering_a_marker_shows_its_reason(session_page, kind):
    loaded, rows, _ = session_page
    page = loaded.page
    row = next(r for r in rows if r.decision == kind)
    # Over the whole session, a marker with no other within ten turns.
    page.locator("#zoom-all").click()
    decided = [r.turn for r in rows if r.decision != "continue"]
    alone = next(
        (
            r
            for r in rows
            if r.decision == kind and all(abs(t - r.turn) > 10 for t in decided if t != r.turn)
        ),
        None,
    )
    if alone is not None:
        head, reason = hover_tip(page, alone.turn)[:2]
        assert (head, reason) == (f"turn {alone.turn}: {kind}", alone.reason)
    # Clicking its row in the table brings the chart to the turn, markers apart.
    page.locator(f"#turn-{row.turn}").click()
    first, last = loaded.range()
    assert first <= row.turn <= last and last - first <= 60
    head, reason = hover_tip(page, row.turn)[:2]
    assert (head, reason) == (f"turn {row.turn}: {kind}", row.reason) and row.reason
    page.mouse.move(1, 1)
    assert not page.locator("#tip").is_visible()


def test_zoom_and_pan_over_turns(session_page):
    loaded, rows, _ = session_page
    page = loaded.page
    page.locator("#zoom-all").click()
    chart = page.locator("svg#timeline").bounding_box()
    middle = (chart["x"] + chart["width"] / 2, chart["y"] + 120)
    page.mouse.move(*middle)
    for _ in range(6):
        page.mouse.wheel(0, -400)
    first, last = loaded.range()
    assert last - first < 200 and first <= 500 <= last
    shown = page.locator("svg#timeline .marker").count()
    assert shown == sum(1 for r in rows if r.decision != "continue" and first <= r.turn <= last)
    # Drag the chart to the right: earlier turns come into view.
    page.mouse.move(*middle)
    page.mouse.down()
    page.mouse.move(middle[0] + 300, middle[1], steps=5)
    page.mouse.up()
    moved = loaded.range()
    assert moved[0] < first and moved[1] - moved[0] == last - first
    # Keys and the buttons do the same; a double-click shows the whole session.
    page.locator("#zoom-in").click()
    assert loaded.range()[1] - loaded.range()[0] < last - first
    page.mouse.dblclick(*middle)
    assert loaded.range() == (1, 1000)
    assert loaded.problems == []


def test_a_marker_click_brings_its_row_into_view(session_page):
    loaded, rows, _ = session_page
    page = loaded.page
    page.locator("#zoom-all").click()
    row = [r for r in rows if r.decision != "continue"][-1]
    page.locator(f'svg#timeline .marker[data-turn="{row.turn}"]').click(force=True)
    focused = page.locator("#turns tr.focus")
    assert focused.get_attribute("data-turn") == str(row.turn)
    assert focused.is_visible()


def test_hostile_texts_render_as_text_in_the_browser(browser, tmp_path):
    messages = [m for _, m in HOSTILE]
    verdicts = [("break:<img src=x onerror=window.__xss=4>", m) for m in messages]
    verdicts[-1] = (verdicts[-1][0], LONE)
    rows = events_log(tmp_path / "log.jsonl", messages, verdicts)
    out = tmp_path / "hostile.html"
    title = "<script>window.__xss=5</script>"
    write_html(rows, out, title=title)
    loaded = Loaded(browser, out)
    page = loaded.page
    try:
        assert page.evaluate("window.__xss") is None
        assert page.locator("img").count() == 0 and page.locator("body svg[onload]").count() == 0
        assert page.title() == title
        cells = page.eval_on_selector_all(
            "#turns tbody tr", "rs => rs.map(r => r.cells[1].textContent)"
        )
        assert cells == [clean_text(m) for m in messages]
        for row in rows:
            page.locator(f'svg#timeline .marker[data-turn="{row.turn}"]').hover(force=True)
            head, reason, message, _ = page.locator("#tip div").all_inner_texts()
            assert (
                head
                == f"turn {row.turn}: break:<img src=x onerror=window.__xss=4> (replay: {row.replayed})"
            )
            # inner_text folds line breaks; the text itself is unchanged.
            assert page.locator("#tip .reason").text_content() == " ".join(
                clean_text(row.reason).split()
            )
        assert page.evaluate("window.__xss") is None
        assert loaded.problems == [] and loaded.requests == [loaded.url]
    finally:
        loaded.close()


def test_an_empty_log_gives_a_page_that_says_so(browser, tmp_path):
    out = tmp_path / "empty.html"
    write_html([], out)
    loaded = Loaded(browser, out)
    try:
        assert loaded.page.locator("#summary").inner_text() == "No turns in this log."
        assert loaded.page.locator("svg#timeline .marker").count() == 0
        assert loaded.problems == []
    finally:
        loaded.close()
