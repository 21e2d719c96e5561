// The implicit-correction window: a duration with nanosecond resolution,
// validated and converted from seconds, and the inclusive "within the window"
// test against the monotonic clock.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/result.h"

namespace kest::regulator {

struct WindowDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // < 1e9
  friend bool operator==(const WindowDuration&, const WindowDuration&) = default;
};

// Accepts a finite value > 0 (subnormals included) below 2^64 seconds and
// rounds it to the nearest nanosecond exactly (no floating-point product).
// Anything else fails with "window_secs must be a positive finite number,
// got <value>", the value in shortest round-trip positional notation.
base::Result<WindowDuration> window_from_secs(double secs);

// True when `now - since` (never negative on a monotonic clock; clamped at 0
// otherwise) is at most `window`.
bool within_window(base::Instant since, base::Instant now, WindowDuration window);

}  // namespace kest::regulator
