// Counts that saturate at their type's largest value instead of wrapping: a
// wrapped total would report a long turn as a short, plausible-looking one.
// The regulator's output-token total and tool durations, and the token
// counts read from spans (64-bit there, 32-bit in the events), use these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kest::base {

inline constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// `v`, or U32_MAX when it does not fit.
constexpr std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, U32_MAX));
}

// a + b, or U64_MAX when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

}  // namespace kest::base
