"""The session timeline as one self-contained HTML page.

`render_html(rows)` turns the replay's per-turn rows into a page that needs
nothing but a browser: its script and styles are inline, it loads nothing
from anywhere (its content security policy forbids it), and it shows the
output tokens against the cost cap, confidence and quality, tool calls and
failures and a marker per decision, over turns you can zoom and pan, above
the per-turn table. The rows are its only input: any object with the
attributes of `kestkit.replay.TurnRow` will do.

Every text from the log (user messages, decisions, reasons, the title) is
outside input. The table is written with HTML escaping; the chart reads the
same texts from a JSON block in which `<`, `>`, `&`, U+2028 and U+2029 are
escaped, so that no text can end the block, open a comment or a tag, or be
read as a line break by a script parser; the script puts them in the page
as text only. Lone surrogates and control characters become U+FFFD first.
"""

from __future__ import annotations

import base64
import hashlib
import html
import json
import math
import os
import re
from typing import Any, Dict, List, Optional, Sequence, Union

# Texts longer than this are cut (with an ellipsis) where the page shows them.
MESSAGE_CHARS = 500
TIP_MESSAGE_CHARS = 200
REASON_CHARS = 600

_UNSAFE_CHARS = re.compile("[\ud800-\udfff\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")


def clean_text(text: Any, limit: Optional[int] = None) -> str:
    """`text` as a string that is valid UTF-8 and holds no control characters
    (lone surrogates and controls become U+FFFD), cut to `limit` characters."""
    out = _UNSAFE_CHARS.sub("\ufffd", str(text))
    if limit is not None and len(out) > limit:
        out = out[: limit - 1] + "\u2026"
    return out


def script_json(value: Any) -> str:
    """`value` as JSON that is safe inside a <script> element.

    Inside a JSON string `<`, `>` and `&` may be written as \\u escapes, and
    no other place in JSON text holds them; U+2028 and U+2029 are escaped
    since older script parsers read them as line breaks.
    """
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return (
        text.replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026")
        .replace("\u2028", "\\u2028")
        .replace("\u2029", "\\u2029")
    )


def _unit(value: Any) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    return round(value, 4) if math.isfinite(value) else None


def _kind(decision: str) -> str:
    return "break" if decision.startswith("break:") else decision


def _data(rows: Sequence[Any], title: str) -> Dict[str, Any]:
    out: List[Dict[str, Any]] = []
    for r in rows:
        item: Dict[str, Any] = {
            "t": int(r.turn),
            "m": clean_text(r.user_message, TIP_MESSAGE_CHARS),
            "d": clean_text(r.decision, 200),
            "r": clean_text(r.reason, REASON_CHARS),
            "c": _unit(r.confidence),
            "v": _unit(r.coverage),
            "o": int(r.tokens_out),
            "s": int(r.tokens_total),
            "x": int(r.cost_cap),
            "q": _unit(r.quality),
            "k": int(r.tool_calls),
            "f": int(r.tool_failures),
        }
        if r.live:
            item["l"] = 1
            if r.replayed != r.decision:
                item["p"] = clean_text(r.replayed, 200)
        out.append(item)
    return {"title": title, "rows": out}


def _figure(value: Optional[float], form: str) -> str:
    return "-" if value is None else format(value, form)


def _table(rows: Sequence[Any]) -> str:
    esc = html.escape
    head = (
        "<thead><tr><th>turn</th><th>user message</th><th>decision</th><th>reason</th>"
        '<th class="n">conf</th><th class="n">cover</th><th class="n">tokens</th>'
        '<th class="n">so far</th><th class="n">quality</th><th class="n">tools</th>'
        '<th class="n">failed</th></tr></thead>'
    )
    body: List[str] = []
    for r in rows:
        decision = clean_text(r.decision, 200)
        shown = decision
        if r.live and r.replayed != r.decision:
            shown += f" (replay: {clean_text(r.replayed, 200)})"
        body.append(
            f'<tr id="turn-{int(r.turn)}" data-turn="{int(r.turn)}" '
            f'class="kind-{esc(_kind(decision).replace(":", "-").replace(" ", "-"), quote=True)}">'
            f'<td class="n">{int(r.turn)}</td>'
            f"<td>{esc(clean_text(r.user_message, MESSAGE_CHARS))}</td>"
            f"<td>{esc(shown)}</td>"
            f"<td>{esc(clean_text(r.reason, REASON_CHARS))}</td>"
            f'<td class="n">{_figure(_unit(r.confidence), ".2f")}</td>'
            f'<td class="n">{_figure(_unit(r.coverage), ".0%")}</td>'
            f'<td class="n">{int(r.tokens_out):,}</td>'
            f'<td class="n">{int(r.tokens_total):,}</td>'
            f'<td class="n">{_figure(_unit(r.quality), ".2f")}</td>'
            f'<td class="n">{int(r.tool_calls)}</td>'
            f'<td class="n">{int(r.tool_failures) or ""}</td></tr>'
        )
    return f'<table id="turns">{head}<tbody>{"".join(body)}</tbody></table>'


def _summary(rows: Sequence[Any]) -> str:
    if not rows:
        return "No turns in this log."
    decisions = sum(1 for r in rows if r.decision != "continue")
    calls = sum(int(r.tool_calls) for r in rows)
    failed = sum(int(r.tool_failures) for r in rows)
    last = rows[-1]
    live = sum(1 for r in rows if r.live)
    known = sum(1 for r in rows if r.confidence is not None)
    if live == len(rows):
        source = "decisions as the live run saw them"
    elif live:
        source = f"live decisions for {live:,} of the turns, the replay's for the rest"
    else:
        source = "decisions as replayed"
    if known == 0:
        confidence = "confidence and coverage are not in the log"
    elif known < len(rows):
        confidence = f"confidence for {known:,} of the turns"
    else:
        confidence = "confidence for every turn"
    parts = [
        f"{len(rows):,} turns",
        f"{decisions:,} decisions other than continue",
        f"{int(last.tokens_total):,} output tokens of a {int(last.cost_cap):,} cap",
        f"{calls:,} tool calls, {failed:,} failed",
        source,
        confidence,
    ]
    return " \u00b7 ".join(parts)


def _csp_hash(text: str) -> str:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def render_html(rows: Sequence[Any], *, title: str = "") -> str:
    """The page for `rows`, as text."""
    title = clean_text(title or "kest session replay", 300)
    # Only this page's own script and styles may run: a text that got past
    # the escaping still could not load or execute anything.
    policy = (
        f"default-src 'none'; script-src {_csp_hash(_SCRIPT)}; style-src {_csp_hash(_STYLE)}; "
        "img-src data:; base-uri 'none'; form-action 'none'"
    )
    esc = html.escape
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">\n'
        f'<meta http-equiv="Content-Security-Policy" content="{esc(policy, quote=True)}">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        '<link rel="icon" href="data:,">\n'
        f"<title>{esc(title)}</title>\n"
        f"<style>{_STYLE}</style>\n"
        "</head><body>\n"
        f'<header><h1>{esc(title)}</h1><p id="summary">{esc(_summary(rows))}</p></header>\n'
        '<section id="chart">\n'
        '<div class="bar"><div id="legend"></div><div class="tools">'
        '<button type="button" id="zoom-in" title="Zoom in (+)">+</button>'
        '<button type="button" id="zoom-out" title="Zoom out (-)">\u2212</button>'
        '<button type="button" id="zoom-all" title="The whole session (0)">whole session</button>'
        '<span id="range"></span></div></div>\n'
        '<svg id="timeline" tabindex="0" role="img" aria-label="session timeline" '
        'xmlns="http://www.w3.org/2000/svg"></svg>\n'
        '<svg id="overview" role="img" aria-label="whole session; click to move there" '
        'xmlns="http://www.w3.org/2000/svg"></svg>\n'
        '<p class="hint">Scroll over the chart to zoom, drag to pan, double-click for the whole '
        "session; hover a turn or a marker for its figures, click a marker for its row.</p>\n"
        '<div id="tip" role="tooltip" hidden></div>\n'
        "</section>\n"
        f'<section id="table"><h2>Turns</h2><div class="scroll">{_table(rows)}</div></section>\n'
        f'<script id="kest-data" type="application/json">{script_json(_data(rows, title))}</script>\n'
        f"<script>{_SCRIPT}</script>\n"
        "</body></html>\n"
    )


def write_html(
    rows: Sequence[Any], path: Union[str, "os.PathLike[str]"], *, title: str = ""
) -> None:
    """Write the page for `rows` to `path` (UTF-8). OSError if it cannot be written."""
    text = render_html(rows, title=title)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


_STYLE = """
:root { --ink: #222; --muted: #666; --line: #ddd; --tokens: #4c72b0; --cap: #c44e52;
  --quality: #55a868; --calls: #8da0cb; --failed: #c44e52; }
* { box-sizing: border-box; }
body { margin: 0; padding: 16px 20px 40px; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); }
h1 { font-size: 18px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 15px; margin: 20px 0 6px; }
#summary, .hint { color: var(--muted); margin: 0 0 10px; }
.hint { font-size: 12px; margin-top: 4px; }
.bar { display: flex; flex-wrap: wrap; justify-content: space-between; align-items: center; gap: 8px; }
#legend { display: flex; flex-wrap: wrap; gap: 12px; font-size: 12px; color: var(--muted); }
#legend span { display: inline-flex; align-items: center; gap: 4px; }
.tools { display: flex; align-items: center; gap: 6px; font-size: 12px; color: var(--muted); }
button { font: inherit; padding: 2px 8px; border: 1px solid #bbb; background: #f7f7f7;
  border-radius: 4px; cursor: pointer; }
button:hover { background: #eee; }
svg#timeline { display: block; width: 100%; height: 470px; cursor: grab; touch-action: none;
  user-select: none; outline: none; }
svg#timeline:focus-visible { box-shadow: 0 0 0 2px #9bb4e0; }
svg#timeline.dragging { cursor: grabbing; }
svg#overview { display: block; width: 100%; height: 44px; cursor: pointer; user-select: none; }
.axis text, .panel-label { font-size: 11px; fill: var(--muted); }
.axis line, .grid line { stroke: var(--line); }
.frame { fill: none; stroke: #bbb; }
.marker { stroke: #222; stroke-width: 0.7; cursor: pointer; }
.marker:hover, .marker.active { stroke-width: 2; }
.guide { stroke: #999; stroke-dasharray: 3 3; pointer-events: none; }
.window { fill: rgba(76, 114, 176, 0.14); stroke: var(--tokens); }
.note { font-size: 11px; fill: var(--muted); }
#tip { position: fixed; z-index: 10; max-width: 420px; padding: 6px 8px; background: #fff;
  border: 1px solid #bbb; border-radius: 4px; box-shadow: 0 2px 6px rgba(0,0,0,0.15);
  font-size: 12px; pointer-events: none; white-space: normal; overflow-wrap: anywhere; }
#tip .head { font-weight: 600; }
#tip .reason { margin-top: 3px; }
#tip .figures { color: var(--muted); margin-top: 3px; }
.scroll { max-height: 70vh; overflow: auto; border: 1px solid var(--line); }
table { border-collapse: collapse; width: 100%; font-size: 12px; }
th, td { padding: 3px 6px; border-bottom: 1px solid #eee; text-align: left; vertical-align: top; }
th { position: sticky; top: 0; background: #fafafa; z-index: 1; }
td:nth-child(2), td:nth-child(4) { max-width: 360px; overflow-wrap: anywhere; }
.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.kind-break td:nth-child(3) { color: var(--cap); }
tr.kind-scope_drift_warn td:nth-child(3) { color: #dd8452; }
tr.kind-procedural_warning td:nth-child(3) { color: #8172b3; }
tr.focus { background: #fff4c2; }
tbody tr { cursor: pointer; }
"""

_SCRIPT = r"""
(function () {
  "use strict";
  var NS = "http://www.w3.org/2000/svg";
  var data = JSON.parse(document.getElementById("kest-data").textContent);
  var rows = data.rows;
  var n = rows.length;
  var svg = document.getElementById("timeline");
  var over = document.getElementById("overview");
  var tip = document.getElementById("tip");
  var KINDS = {
    scope_drift_warn: { shape: "triangle", color: "#dd8452", label: "scope drift" },
    procedural_warning: { shape: "square", color: "#8172b3", label: "procedural warning" },
    "break": { shape: "cross", color: "#c44e52", label: "circuit break" }
  };
  var OTHER = { shape: "diamond", color: "#777777", label: "other decision" };
  function kindOf(d) { return d.indexOf("break:") === 0 ? "break" : d; }
  function styleOf(d) { return KINDS[kindOf(d)] || OTHER; }

  var first = n ? rows[0].t : 0, last = n ? rows[n - 1].t : 0;
  var full = [first - 0.5, last + 0.5];
  var view = full.slice();
  var MIN_SPAN = 4;
  var M = { left: 70, right: 58 };
  var PANELS = [
    { key: "tokens", top: 10, height: 220, label: "output tokens" },
    { key: "sure", top: 248, height: 110, label: "conf / quality" },
    { key: "tools", top: 376, height: 62, label: "tools" }
  ];
  var AXIS_Y = 438;
  var width = 0;

  function el(name, attrs, parent) {
    var node = document.createElementNS(NS, name);
    for (var k in attrs) { if (Object.prototype.hasOwnProperty.call(attrs, k)) node.setAttribute(k, attrs[k]); }
    if (parent) parent.appendChild(node);
    return node;
  }
  function text(parent, x, y, s, attrs) {
    var node = el("text", attrs || {}, parent);
    node.setAttribute("x", x); node.setAttribute("y", y);
    node.textContent = s;
    return node;
  }
  function fmt(v) { return Math.round(v).toLocaleString("en-US"); }
  function pct(v) { return Math.round(v * 100) + "%"; }

  // Index of the first row whose turn is >= t (rows are in turn order).
  function lower(t) {
    var a = 0, b = n;
    while (a < b) { var m = (a + b) >> 1; if (rows[m].t < t) a = m + 1; else b = m; }
    return a;
  }
  function nice(span, pixels, minGap) {
    var raw = span * minGap / Math.max(pixels, 1);
    var p = Math.pow(10, Math.floor(Math.log(Math.max(raw, 1e-9)) / Math.LN10));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) { if (steps[i] * p >= raw) return Math.max(1, steps[i] * p); }
    return Math.max(1, 10 * p);
  }
  function yTicks(max, count) {
    var raw = max / count;
    var p = Math.pow(10, Math.floor(Math.log(Math.max(raw, 1e-9)) / Math.LN10));
    var step = p;
    [1, 2, 2.5, 5, 10].some(function (s) { step = s * p; return s * p >= raw; });
    var out = [];
    for (var v = 0; v <= max + 1e-9; v += step) out.push(v);
    return out;
  }

  var most = 1, mostCalls = 1, mostTurn = 1;
  rows.forEach(function (r) {
    most = Math.max(most, r.s, r.x || 0);
    mostCalls = Math.max(mostCalls, r.k);
    mostTurn = Math.max(mostTurn, r.o);
  });
  var tokensTop = most * 1.12;
  // Per-turn tokens are a small share of the session's: their own scale
  // (on the right), in the lower third of the panel.
  var turnTop = mostTurn * 3.2;
  var callsTop = Math.max(1, mostCalls);

  function sx(t) { return M.left + (t - view[0]) / (view[1] - view[0]) * (width - M.left - M.right); }
  function tAt(px) { return view[0] + (px - M.left) / (width - M.left - M.right) * (view[1] - view[0]); }
  function sy(panel, v, top) { return panel.top + panel.height - v / top * panel.height; }

  function legend() {
    var box = document.getElementById("legend");
    var items = [["line", "#4c72b0", "output tokens so far"], ["bar", "#d5d5d5", "per turn (right scale)"],
      ["dash", "#c44e52", "cost cap"], ["line", "#4c72b0", "confidence"], ["dashq", "#55a868", "quality"],
      ["bar", "#8da0cb", "tool calls"], ["bar", "#c44e52", "failed"]];
    var seen = {};
    rows.forEach(function (r) { if (r.d !== "continue") seen[kindOf(r.d)] = styleOf(r.d); });
    Object.keys(seen).forEach(function (k) { items.push(["marker", seen[k], seen[k].label]); });
    items.forEach(function (it) {
      var span = document.createElement("span");
      var s = el("svg", { width: 16, height: 12, viewBox: "0 0 16 12" }, span);
      if (it[0] === "line") el("line", { x1: 1, y1: 6, x2: 15, y2: 6, stroke: it[1], "stroke-width": 2 }, s);
      else if (it[0] === "dash") el("line", { x1: 1, y1: 6, x2: 15, y2: 6, stroke: it[1], "stroke-width": 1.5, "stroke-dasharray": "3 2" }, s);
      else if (it[0] === "dashq") el("line", { x1: 1, y1: 6, x2: 15, y2: 6, stroke: it[1], "stroke-width": 2, "stroke-dasharray": "4 2" }, s);
      else if (it[0] === "bar") el("rect", { x: 3, y: 2, width: 10, height: 9, fill: it[1] }, s);
      else el("path", { d: shape(it[1].shape, 8, 6, 4.5), fill: it[1].color, stroke: "#222", "stroke-width": 0.7 }, s);
      span.appendChild(document.createTextNode(it[2]));
      box.appendChild(span);
    });
  }

  function shape(kind, x, y, r) {
    if (kind === "triangle") return "M" + x + " " + (y - r) + "L" + (x + r) + " " + (y + r * 0.8) + "L" + (x - r) + " " + (y + r * 0.8) + "Z";
    if (kind === "square") return "M" + (x - r * 0.8) + " " + (y - r * 0.8) + "h" + (1.6 * r) + "v" + (1.6 * r) + "h" + (-1.6 * r) + "Z";
    if (kind === "cross") {
      var a = r * 0.38, b = r;
      return "M" + (x - b) + " " + (y - b + a) + "L" + (x - a) + " " + y + "L" + (x - b) + " " + (y + b - a) +
        "L" + (x - b + a) + " " + (y + b) + "L" + x + " " + (y + a) + "L" + (x + b - a) + " " + (y + b) +
        "L" + (x + b) + " " + (y + b - a) + "L" + (x + a) + " " + y + "L" + (x + b) + " " + (y - b + a) +
        "L" + (x + b - a) + " " + (y - b) + "L" + x + " " + (y - a) + "L" + (x - b + a) + " " + (y - b) + "Z";
    }
    return "M" + x + " " + (y - r) + "L" + (x + r) + " " + y + "L" + x + " " + (y + r) + "L" + (x - r) + " " + y + "Z";
  }

  // Bars of one series as one path: cheap at any number of turns.
  function bars(parent, i0, i1, half, base, value, fill) {
    var d = [];
    for (var i = i0; i < i1; i++) {
      var v = value(rows[i]);
      if (!(v > 0)) continue;
      var x0 = sx(rows[i].t - half), x1 = sx(rows[i].t + half);
      var w = Math.max(x1 - x0, 0.8);
      var y0 = base(rows[i], 0), y1 = base(rows[i], v);
      d.push("M" + x0.toFixed(1) + " " + y0.toFixed(1) + "H" + (x0 + w).toFixed(1) + "V" + y1.toFixed(1) + "H" + x0.toFixed(1) + "Z");
    }
    if (d.length) el("path", { d: d.join(""), fill: fill }, parent);
  }
  // A line through the rows that have a value; a row without one breaks it
  // when `gaps` is set, and is stepped over otherwise.
  function line(parent, i0, i1, value, y, attrs, gaps) {
    var d = "", pen = false;
    for (var i = i0; i < i1; i++) {
      var v = value(rows[i]);
      if (v === null || v === undefined) { if (gaps) pen = false; continue; }
      d += (pen ? "L" : "M") + sx(rows[i].t).toFixed(1) + " " + y(v).toFixed(1);
      pen = true;
    }
    if (d) { attrs.d = d; attrs.fill = "none"; el("path", attrs, parent); }
  }

  function render() {
    width = Math.max(svg.clientWidth || svg.getBoundingClientRect().width || 900, 320);
    svg.setAttribute("viewBox", "0 0 " + width + " 470");
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var defs = el("defs", {}, svg);
    var clip = el("clipPath", { id: "plot-clip" }, defs);
    el("rect", { x: M.left, y: 0, width: width - M.left - M.right, height: AXIS_Y }, clip);

    var span = view[1] - view[0];
    var pixels = width - M.left - M.right;
    var i0 = Math.max(0, lower(view[0] - 1)), i1 = Math.min(n, lower(view[1] + 1) + 1);
    var half = Math.min(0.42, Math.max(0.5 - 0.6 * span / pixels, 0.3));

    // x grid and turn labels, far enough apart to read
    var step = nice(span, pixels, 70);
    var axis = el("g", { "class": "axis" }, svg);
    for (var t = Math.ceil(view[0] / step) * step; t <= view[1]; t += step) {
      var x = sx(t);
      el("line", { x1: x, x2: x, y1: PANELS[0].top, y2: AXIS_Y }, axis);
      text(axis, x, AXIS_Y + 16, String(t), { "text-anchor": "middle", "class": "tick-x" });
    }
    text(axis, M.left + pixels / 2, AXIS_Y + 30, "turn", { "text-anchor": "middle" });

    PANELS.forEach(function (p) {
      var g = el("g", { "class": "axis" }, svg);
      var top = p.key === "tokens" ? tokensTop : (p.key === "sure" ? 1 : callsTop);
      var ticks = p.key === "sure" ? [0, 0.5, 1] : yTicks(top / (p.key === "tokens" ? 1.12 : 1), p.key === "tokens" ? 4 : 2);
      ticks.forEach(function (v) {
        var y = sy(p, v, top);
        el("line", { x1: M.left, x2: width - M.right, y1: y, y2: y }, g);
        text(g, M.left - 6, y + 4, p.key === "sure" ? v.toFixed(1) : fmt(v), { "text-anchor": "end" });
      });
      text(g, 12, p.top + p.height / 2, p.label, { "text-anchor": "middle", "class": "panel-label",
        transform: "rotate(-90 12 " + (p.top + p.height / 2) + ")" });
      el("rect", { x: M.left, y: p.top, width: pixels, height: p.height, "class": "frame" }, svg);
    });

    var plot = el("g", { "clip-path": "url(#plot-clip)" }, svg);
    var P = PANELS[0], S = PANELS[1], T = PANELS[2];
    bars(plot, i0, i1, half, function (r, v) { return sy(P, v, turnTop); }, function (r) { return r.o; }, "#d5d5d5");
    var right = el("g", { "class": "axis" }, svg);
    yTicks(mostTurn, 2).forEach(function (v) {
      text(right, width - M.right + 6, sy(P, v, turnTop) + 4, fmt(v), { "text-anchor": "start" });
    });
    text(right, width - 10, P.top + P.height * 0.8, "per turn", { "text-anchor": "middle", "class": "panel-label",
      transform: "rotate(-90 " + (width - 10) + " " + (P.top + P.height * 0.8) + ")" });
    // The cap as a step line: it is the cap each turn was regulated with.
    line(plot, i0, i1, function (r) { return r.x || null; }, function (v) { return sy(P, v, tokensTop); },
      { stroke: "#c44e52", "stroke-width": 1.4, "stroke-dasharray": "6 4", "class": "cap" }, true);
    if (i1 > i0 && rows[i1 - 1].x) {
      text(plot, M.left + 6, sy(P, rows[i1 - 1].x, tokensTop) - 5, "cost cap " + fmt(rows[i1 - 1].x),
        { "text-anchor": "start", "class": "note" });
    }
    line(plot, i0, i1, function (r) { return r.s; }, function (v) { return sy(P, v, tokensTop); },
      { stroke: "#4c72b0", "stroke-width": 2, "class": "so-far" }, false);

    line(plot, i0, i1, function (r) { return r.c; }, function (v) { return sy(S, v, 1); },
      { stroke: "#4c72b0", "stroke-width": 1.6, "class": "confidence" }, true);
    line(plot, i0, i1, function (r) { return r.q; }, function (v) { return sy(S, v, 1); },
      { stroke: "#55a868", "stroke-width": 1.6, "stroke-dasharray": "5 3", "class": "quality" }, false);
    var unknown = 0;
    for (var j = i0; j < i1; j++) if (rows[j].c === null) unknown++;
    if (unknown) {
      text(svg, width - M.right - 6, S.top + S.height - 6, unknown === i1 - i0 ?
        "confidence and coverage are not in the log" : "confidence left out where the log has none",
        { "text-anchor": "end", "class": "note" });
    }

    bars(plot, i0, i1, half, function (r, v) { return sy(T, v, callsTop); }, function (r) { return r.k - r.f; }, "#8da0cb");
    bars(plot, i0, i1, half, function (r, v) { return sy(T, v + r.k - r.f, callsTop); }, function (r) { return r.f; }, "#c44e52");

    guide = el("line", { "class": "guide", y1: PANELS[0].top, y2: AXIS_Y, x1: -10, x2: -10 }, svg);
    var marks = el("g", { "class": "markers" }, svg);
    var size = span > pixels / 3 ? 4.5 : 6;
    for (var k = i0; k < i1; k++) {
      var r = rows[k];
      if (r.d === "continue" || r.t < view[0] || r.t > view[1]) continue;
      var st = styleOf(r.d);
      el("path", { d: shape(st.shape, sx(r.t), sy(P, r.s, tokensTop), size), fill: st.color,
        "class": "marker", "data-index": k, "data-turn": r.t }, marks);
    }
    document.getElementById("range").textContent = n ?
      "turns " + Math.max(first, Math.ceil(view[0])) + "\u2013" + Math.min(last, Math.floor(view[1])) + " of " + first + "\u2013" + last : "";
    renderOverview();
  }

  var guide = null;

  function renderOverview() {
    var w = Math.max(over.clientWidth || over.getBoundingClientRect().width || 900, 320);
    over.setAttribute("viewBox", "0 0 " + w + " 44");
    while (over.firstChild) over.removeChild(over.firstChild);
    var px = function (t) { return M.left + (t - full[0]) / (full[1] - full[0]) * (w - M.left - M.right); };
    var d = "";
    rows.forEach(function (r, i) { d += (i ? "L" : "M") + px(r.t).toFixed(1) + " " + (40 - r.s / tokensTop * 36).toFixed(1); });
    el("rect", { x: M.left, y: 2, width: w - M.left - M.right, height: 40, "class": "frame" }, over);
    if (d) el("path", { d: d, fill: "none", stroke: "#4c72b0", "stroke-width": 1.2 }, over);
    rows.forEach(function (r) {
      if (r.d === "continue") return;
      el("line", { x1: px(r.t), x2: px(r.t), y1: 36, y2: 42, stroke: styleOf(r.d).color }, over);
    });
    el("rect", { x: px(view[0]), y: 2, width: Math.max(px(view[1]) - px(view[0]), 2), height: 40, "class": "window" }, over);
    text(over, M.left - 6, 26, "whole", { "text-anchor": "end", "class": "note" });
  }

  function clampView(a, b) {
    var span = Math.min(Math.max(b - a, Math.min(MIN_SPAN, full[1] - full[0])), full[1] - full[0]);
    if (a < full[0]) a = full[0];
    if (a + span > full[1]) a = full[1] - span;
    view = [a, a + span];
  }
  function zoom(factor, at) {
    var t = at === undefined ? (view[0] + view[1]) / 2 : at;
    clampView(t - (t - view[0]) * factor, t + (view[1] - t) * factor);
    render();
  }
  function pan(turns) { clampView(view[0] + turns, view[1] + turns); render(); }
  function centre(t) { var s = view[1] - view[0]; clampView(t - s / 2, t + s / 2); render(); }

  // -- the tooltip: texts from the log go in as text, never as markup
  function addLine(parent, cls, s) {
    var div = document.createElement("div");
    if (cls) div.className = cls;
    div.textContent = s;
    parent.appendChild(div);
  }
  function showTip(r, x, y) {
    while (tip.firstChild) tip.removeChild(tip.firstChild);
    addLine(tip, "head", "turn " + r.t + ": " + r.d + (r.p ? " (replay: " + r.p + ")" : ""));
    if (r.r) addLine(tip, "reason", r.r);
    if (r.m) addLine(tip, "message", "\u201c" + r.m + "\u201d");
    addLine(tip, "figures", fmt(r.o) + " tokens, " + fmt(r.s) + " so far of " + fmt(r.x) +
      " \u00b7 conf " + (r.c === null ? "-" : r.c.toFixed(2)) + ", cover " + (r.v === null ? "-" : pct(r.v)) +
      " \u00b7 quality " + (r.q === null ? "-" : r.q.toFixed(2)) + " \u00b7 tools " + r.k + (r.f ? " (" + r.f + " failed)" : ""));
    tip.hidden = false;
    var box = tip.getBoundingClientRect();
    var left = Math.min(x + 14, window.innerWidth - box.width - 8);
    var top = y + 16 + box.height > window.innerHeight ? y - box.height - 10 : y + 16;
    tip.style.left = Math.max(4, left) + "px";
    tip.style.top = Math.max(4, top) + "px";
  }
  function hideTip() { tip.hidden = true; if (guide) { guide.setAttribute("x1", -10); guide.setAttribute("x2", -10); } }
  function local(ev) {
    var box = svg.getBoundingClientRect();
    return { x: (ev.clientX - box.left) * width / box.width, y: (ev.clientY - box.top) * 470 / box.height };
  }
  function nearest(t) {
    var i = lower(t);
    if (i >= n) i = n - 1;
    if (i > 0 && Math.abs(rows[i - 1].t - t) < Math.abs(rows[i].t - t)) i--;
    return i;
  }

  var drag = null;
  svg.addEventListener("wheel", function (ev) {
    if (!n) return;
    ev.preventDefault();
    var p = local(ev);
    zoom(Math.exp(Math.max(-3, Math.min(3, ev.deltaY * (ev.deltaMode ? 33 : 1) * 0.0015))), tAt(p.x));
  }, { passive: false });
  svg.addEventListener("pointerdown", function (ev) {
    if (ev.button !== 0) return;
    drag = { x: local(ev).x, view: view.slice(), moved: false, id: ev.pointerId };
  });
  svg.addEventListener("pointermove", function (ev) {
    if (!n) return;
    var p = local(ev);
    if (drag) {
      var dx = p.x - drag.x;
      if (Math.abs(dx) > 3 && !drag.moved) { drag.moved = true; svg.classList.add("dragging"); svg.setPointerCapture(drag.id); }
      if (drag.moved) {
        var per = (drag.view[1] - drag.view[0]) / (width - M.left - M.right);
        clampView(drag.view[0] - dx * per, drag.view[1] - dx * per);
        render();
        hideTip();
        return;
      }
    }
    var target = ev.target;
    var i;
    if (target && target.classList && target.classList.contains("marker")) {
      i = +target.getAttribute("data-index");
    } else {
      if (p.x < M.left || p.x > width - M.right || p.y > AXIS_Y) { hideTip(); return; }
      i = nearest(tAt(p.x));
    }
    var gx = sx(rows[i].t);
    guide.setAttribute("x1", gx); guide.setAttribute("x2", gx);
    showTip(rows[i], ev.clientX, ev.clientY);
  });
  function endDrag() { if (drag && drag.moved) svg.classList.remove("dragging"); drag = null; }
  svg.addEventListener("pointerup", function (ev) {
    var moved = drag && drag.moved;
    endDrag();
    var target = ev.target;
    if (!moved && target && target.classList && target.classList.contains("marker")) {
      focusRow(rows[+target.getAttribute("data-index")].t);
    }
  });
  svg.addEventListener("pointercancel", endDrag);
  svg.addEventListener("pointerleave", function () { if (!drag) hideTip(); });
  svg.addEventListener("dblclick", function () { view = full.slice(); render(); });
  svg.addEventListener("keydown", function (ev) {
    var s = view[1] - view[0];
    if (ev.key === "+" || ev.key === "=") zoom(1 / 1.5);
    else if (ev.key === "-" || ev.key === "_") zoom(1.5);
    else if (ev.key === "0") { view = full.slice(); render(); }
    else if (ev.key === "ArrowLeft") pan(-s / 8);
    else if (ev.key === "ArrowRight") pan(s / 8);
    else return;
    ev.preventDefault();
  });
  function overviewAt(ev) {
    var box = over.getBoundingClientRect();
    var w = over.viewBox.baseVal.width || box.width || 1;
    var x = (ev.clientX - box.left) * w / (box.width || 1);
    centre(full[0] + (x - M.left) / Math.max(w - M.left - M.right, 1) * (full[1] - full[0]));
  }
  var overDrag = false;
  over.addEventListener("pointerdown", function (ev) { overDrag = true; over.setPointerCapture(ev.pointerId); overviewAt(ev); });
  over.addEventListener("pointermove", function (ev) { if (overDrag) overviewAt(ev); });
  over.addEventListener("pointerup", function () { overDrag = false; });
  document.getElementById("zoom-in").addEventListener("click", function () { zoom(1 / 1.5); });
  document.getElementById("zoom-out").addEventListener("click", function () { zoom(1.5); });
  document.getElementById("zoom-all").addEventListener("click", function () { view = full.slice(); render(); });

  function focusRow(t) {
    var row = document.getElementById("turn-" + t);
    if (!row) return;
    var old = document.querySelector("tr.focus");
    if (old) old.classList.remove("focus");
    row.classList.add("focus");
    row.scrollIntoView({ block: "center" });
  }
  document.querySelector("#turns tbody").addEventListener("click", function (ev) {
    var row = ev.target.closest ? ev.target.closest("tr") : null;
    if (!row) return;
    var t = +row.getAttribute("data-turn");
    var old = document.querySelector("tr.focus");
    if (old) old.classList.remove("focus");
    row.classList.add("focus");
    if (view[1] - view[0] > 60) clampView(t - 30, t + 30);
    centre(t);
    svg.scrollIntoView({ block: "nearest" });
  });
  window.addEventListener("resize", render);

  legend();
  render();
  document.body.setAttribute("data-ready", "1");
})();
"""
