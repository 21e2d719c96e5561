"""The corrections a snapshot trims, kept beside it and given back on load.

A regulator's snapshot keeps, of its correction memory, only the topics
with at least 3 corrections, and of those the 3 newest texts. A server
that runs a session per request would then never learn: one correction per
session on a topic leaves nothing stored, and the third never meets the
first two. So the store keeps each user's whole correction memory (topic
label to texts, oldest first, at most 20 a topic as in the regulator) in a
section of the record, `sink_state["kestkit.store.corrections"]`, and
restores it whole: the regulator is given a snapshot whose
`correction_patterns` lists every topic with all of its texts, which the
module's reader takes as it is (a restore records a pattern's
`example_corrections`, however many, and reads nothing else of it).

The stored snapshot stays the module's own form, so any reader of it reads
what it always did, and workers of the previous kestkit keep the section
as it is when they save (they keep every sink state they did not run).

Where the texts come from: kest's events show only their kind, and the
regulator exports no topic with fewer than 3 corrections, so the store
watches the corrections that reach the session's regulator through its
sink chain (`session(..., sink=...)`), and adds what a save's snapshot shows
that the memory lacks (corrections fed to a bare regulator, or saved by a
worker of the previous kestkit, on topics the snapshot lists). The label
of a correction's topic is the regulator's own: a scratch regulator is
asked for it.

Bounds: 20 texts a topic, each cut to `MAX_TEXT_CHARS` characters; at most
`MAX_TOPICS` topics and `MAX_CHARS` characters in all, the topics
corrected longest ago dropped first (the snapshot still keeps their 3
newest texts if they had 3).
"""

from __future__ import annotations

import json
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

from kest import LLMEvent, Regulator

SECTION = "kestkit.store.corrections"
SECTION_VERSION = 1

MAX_TEXTS = 20
MAX_TEXT_CHARS = 4096
MAX_TOPICS = 256
MAX_CHARS = 256 * 1024
MIN_PATTERN = 3

Memory = Dict[str, List[str]]  # label -> texts, oldest first; dict order: least recent first
Event = Tuple[str, str]  # (label, text)

_PATTERNS_KEY = '"correction_patterns":'


def cut(text: str) -> str:
    return text if len(text) <= MAX_TEXT_CHARS else text[:MAX_TEXT_CHARS]


def parse_section(state: Any) -> Memory:
    """The memory a stored section holds; ValueError when it is not one."""
    if not isinstance(state, dict) or state.get("version") != SECTION_VERSION:
        raise ValueError(f"unknown corrections section {str(state)[:60]!r}")
    topics = state.get("topics")
    if not isinstance(topics, list):
        raise ValueError("the corrections section holds no list of topics")
    memory: Memory = {}
    for item in topics:
        if not (
            isinstance(item, list)
            and len(item) == 2
            and isinstance(item[0], str)
            and isinstance(item[1], list)
            and all(isinstance(t, str) for t in item[1])
        ):
            raise ValueError("a topic of the corrections section is not [label, [texts]]")
        memory.pop(item[0], None)
        memory[item[0]] = [cut(t) for t in item[1][-MAX_TEXTS:]]
    return memory


def section(memory: Memory) -> Dict[str, Any]:
    return {"version": SECTION_VERSION, "topics": [[k, list(v)] for k, v in memory.items()]}


def bound(memory: Memory) -> Memory:
    """`memory` within the bounds, the least recently corrected topics dropped first."""
    items = list(memory.items())
    total = 0
    kept: List[Tuple[str, List[str]]] = []
    for label, texts in reversed(items):
        size = len(label) + sum(len(t) for t in texts)
        if len(kept) >= MAX_TOPICS or (kept and total + size > MAX_CHARS):
            break
        total += size
        kept.append((label, texts))
    return dict(reversed(kept))


def apply(memory: Memory, events: Sequence[Event]) -> Memory:
    """A new memory: `events` recorded on `memory` in order, as the regulator records them."""
    out = {k: list(v) for k, v in memory.items()}
    for label, text in events:
        texts = out.pop(label, [])
        texts.append(cut(text))
        out[label] = texts[-MAX_TEXTS:]
    return bound(out)


def snapshot_patterns(snapshot: str) -> Dict[str, Any]:
    """The `correction_patterns` of a snapshot text ({} when there are none)."""
    at = snapshot.rfind(_PATTERNS_KEY)
    if at < 0:
        return {}
    if snapshot.startswith("{}", at + len(_PATTERNS_KEY)):
        return {}
    patterns: Any = None
    if snapshot.count(_PATTERNS_KEY) == 1 and snapshot.endswith("}"):
        # The member the module writes last: read it alone, not the whole
        # learned state before it.
        try:
            patterns = json.loads(snapshot[at + len(_PATTERNS_KEY) : -1])
        except ValueError:
            patterns = None
    if not isinstance(patterns, dict):
        try:
            doc = json.loads(snapshot)
        except ValueError:
            return {}
        patterns = doc.get("correction_patterns") if isinstance(doc, dict) else None
    return patterns if isinstance(patterns, dict) else {}


def shown(patterns: Dict[str, Any]) -> Dict[str, List[str]]:
    """Each pattern's texts as a snapshot shows them, oldest first."""
    out: Dict[str, List[str]] = {}
    for label, pattern in patterns.items():
        texts = pattern.get("example_corrections") if isinstance(pattern, dict) else None
        if isinstance(label, str) and isinstance(texts, list):
            out[label] = [cut(t) for t in reversed(texts) if isinstance(t, str)]
    return out


def unseen(memory: Memory, patterns: Dict[str, Any]) -> List[Event]:
    """The corrections a snapshot's patterns show that `memory` does not end with."""
    events: List[Event] = []
    for label, seen in shown(patterns).items():
        have = memory.get(label, [])
        k = min(len(have), len(seen))
        while k and have[len(have) - k :] != seen[:k]:
            k -= 1
        events.extend((label, t) for t in seen[k:])
    return events


def pattern(user_id: str, label: str, texts: Sequence[str], *, shown_only: bool) -> Dict[str, Any]:
    """A `correction_patterns` entry as the module writes one for `texts` (oldest first).

    With `shown_only`, the entry the module's own export has (the 3 newest);
    otherwise one carrying every text, for a restore.
    """
    n = len(texts)
    examples = list(reversed(texts[-MIN_PATTERN:] if shown_only else texts))
    return {
        "user_id": user_id,
        "topic_cluster": label,
        "pattern_name": "corrections_on_" + label,
        "learned_from_turns": n,
        "confidence": min(max(n / 20.0, 0.0), 1.0),
        "example_corrections": examples,
    }


def needs_extending(memory: Memory, patterns: Dict[str, Any]) -> bool:
    """Whether the snapshot lacks texts of `memory` (else it restores them all itself)."""
    seen = shown(patterns)
    return any(seen.get(label) != texts for label, texts in memory.items())


def extended(snapshot: str, user_id: str, memory: Memory) -> str:
    """`snapshot` with every topic of `memory` and all its texts in `correction_patterns`."""
    doc = json.loads(snapshot)
    patterns = doc.get("correction_patterns")
    patterns = dict(patterns) if isinstance(patterns, dict) else {}
    for label, texts in memory.items():
        patterns[label] = pattern(user_id, label, texts, shown_only=False)
    doc["correction_patterns"] = patterns
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def stored_patterns(
    user_id: str, patterns: Dict[str, Any], memory: Memory, touched: Sequence[str]
) -> Dict[str, Any]:
    """`patterns` with the topics in `touched` as `memory` now has them (3 texts or more)."""
    out = dict(patterns)
    for label in touched:
        texts = memory.get(label)
        if texts is not None and len(texts) >= MIN_PATTERN:
            out[label] = pattern(user_id, label, texts, shown_only=True)
    return out


# -- the label of a message's topic ------------------------------------------

_labels: Dict[str, str] = {}
_labels_lock = threading.Lock()
_LABELS_CACHED = 512


def topic_label(message: str) -> str:
    """The topic label the regulator gives `message` ("" for none), asked of a scratch one."""
    with _labels_lock:
        label = _labels.get(message)
    if label is not None:
        return label
    probe = Regulator.for_user("")
    probe.on_event(LLMEvent.turn_start(message))
    for _ in range(MIN_PATTERN):
        probe.on_event(LLMEvent.user_correction("", True))
    found = list(snapshot_patterns(probe.export_json()))
    label = found[0] if found else ""
    with _labels_lock:
        if len(_labels) >= _LABELS_CACHED:
            _labels.clear()
        _labels[message] = label
    return label


class CorrectionTap:
    """Watches the corrections that reach one session's regulator through its sinks.

    Installed on the chain's `RegulatorSink` for the session's length: its
    `turn_start` and `user_correction` are wrapped, the events go on as
    they were. An implicit correction (a quick retry on the same topic,
    with the store's window set) is seen when the turn starts on the
    regulator's own thread, by the regulator's count of them.
    """

    def __init__(self, sink: Any) -> None:
        self._sink = sink
        self._lock = threading.Lock()
        self._message: Optional[str] = None
        self._pending: List[Tuple[str, str]] = []  # (message whose topic, text)
        self._turn_start = sink.turn_start
        self._user_correction = sink.user_correction
        try:
            sink.turn_start = self.turn_start
            sink.user_correction = self.user_correction
        except (AttributeError, TypeError):
            # A sink that takes no attributes: its corrections reach the
            # store only as a save's snapshot shows them.
            self._sink = None

    def turn_start(self, user_message: str) -> None:
        on_owner = getattr(self._sink, "_on_owner", lambda: False)()
        before = self._sink.regulator.implicit_corrections_count() if on_owner else 0
        self._turn_start(user_message)
        with self._lock:
            self._message = user_message if isinstance(user_message, str) else None
            if on_owner and self._sink.regulator.implicit_corrections_count() > before:
                self._pending.append((user_message, user_message))

    def user_correction(self, correction_message: str, corrects_last: bool) -> None:
        self._user_correction(correction_message, corrects_last)
        with self._lock:
            if corrects_last and self._message is not None and isinstance(correction_message, str):
                self._pending.append((self._message, correction_message))

    def events(self) -> List[Event]:
        with self._lock:
            pending = list(self._pending)
        events = []
        for message, text in pending:
            label = topic_label(message)
            if label:
                events.append((label, text))
        return events

    def consumed(self) -> None:
        """The events so far were saved."""
        with self._lock:
            self._pending = []

    def remove(self) -> None:
        if self._sink is None:
            return
        for name in ("turn_start", "user_correction"):
            vars(self._sink).pop(name, None)
