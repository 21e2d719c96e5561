"""The one turn rule that every integration applies.

A new turn starts when a *new* user message appears in the conversation,
judged by its position in the history, not by its text: another model call
within the same agent turn (the history grew by assistant and tool messages)
is not a new turn, and a quick retry with identical text at a new position
is. A history that did not grow past the last one seen (a new conversation,
or the same request sent again) starts a turn too.
"""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

Message = Tuple[str, str]  # (role, text)


class TurnTracker:
    """Remembers where the last user message stood; one per conversation."""

    __slots__ = ("_user_index", "_length")

    def __init__(self) -> None:
        self._user_index = -1
        self._length = 0

    def observe(self, history: Sequence[Message]) -> Optional[str]:
        """The user message that starts a new turn with this call, or None.

        `history` is the conversation sent to the model, oldest first, as
        (role, text) pairs; roles other than "user" are only counted.
        """
        user_index = -1
        for i in range(len(history) - 1, -1, -1):
            if history[i][0] == "user":
                user_index = i
                break
        return history[user_index][1] if self.observe_at(user_index, len(history)) else None

    def observe_at(self, user_index: int, length: int) -> bool:
        """The same rule for a history known only by its length and where its
        newest user message stands (-1 for none): True when that message
        starts a new turn. For readers that track the history as it grows.
        """
        restarted = length <= self._length
        is_new = user_index >= 0 and (user_index > self._user_index or restarted)
        self._length = length
        if user_index >= 0:
            self._user_index = user_index
        return is_new

    def reset(self) -> None:
        self._user_index = -1
        self._length = 0
