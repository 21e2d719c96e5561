"""The application's regulator settings, which a snapshot does not carry.

A restored regulator starts with the default cost cap and no
implicit-correction window, and the window cannot be read back from a
regulator. So whoever restores regulators (a store, the replay tool) is
given these settings once and applies them to every regulator it builds.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Mapping, Optional

from kest import Regulator

_U32_MAX = 4294967295


@dataclass(frozen=True)
class RegulatorConfig:
    """Cost cap and implicit-correction window for every regulator built.

    None leaves the regulator's default (a cap of 10000 output tokens, no
    window). Values are checked here, so a bad setting fails when the
    application starts rather than at the first load.
    """

    cost_cap_tokens: Optional[int] = None
    implicit_correction_window_secs: Optional[float] = None

    def __post_init__(self) -> None:
        cap = self.cost_cap_tokens
        if cap is not None:
            if isinstance(cap, bool) or not isinstance(cap, int):
                raise TypeError(f"cost_cap_tokens must be an int, got {type(cap).__name__}")
            if not 0 <= cap <= _U32_MAX:
                raise ValueError(f"cost_cap_tokens must be within 0..{_U32_MAX}, got {cap}")
        window = self.implicit_correction_window_secs
        if window is not None:
            if isinstance(window, bool) or not isinstance(window, (int, float)):
                raise TypeError(
                    f"implicit_correction_window_secs must be a number, got {type(window).__name__}"
                )
            if not (math.isfinite(window) and window > 0):
                raise ValueError(
                    f"implicit_correction_window_secs must be positive and finite, got {window!r}"
                )

    def apply(self, regulator: Regulator) -> Regulator:
        """Set this configuration on `regulator` (in place) and return it."""
        if self.cost_cap_tokens is not None:
            regulator.with_cost_cap(self.cost_cap_tokens)
        if self.implicit_correction_window_secs is not None:
            regulator.with_implicit_correction_window_secs(
                float(self.implicit_correction_window_secs)
            )
        return regulator

    def to_dict(self) -> Dict[str, Any]:
        """The settings that are set, as JSON-ready values."""
        out: Dict[str, Any] = {}
        if self.cost_cap_tokens is not None:
            out["cost_cap_tokens"] = self.cost_cap_tokens
        if self.implicit_correction_window_secs is not None:
            out["implicit_correction_window_secs"] = float(self.implicit_correction_window_secs)
        return out

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> RegulatorConfig:
        """The inverse of `to_dict`; unknown keys are a ValueError."""
        if not isinstance(data, Mapping):
            raise TypeError(f"a configuration must be an object, got {type(data).__name__}")
        unknown = set(data) - {"cost_cap_tokens", "implicit_correction_window_secs"}
        if unknown:
            raise ValueError(f"unknown configuration key {sorted(unknown)[0]!r}")
        return cls(
            cost_cap_tokens=data.get("cost_cap_tokens"),
            implicit_correction_window_secs=data.get("implicit_correction_window_secs"),
        )
