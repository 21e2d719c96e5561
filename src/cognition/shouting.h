// Shouting, the typographic cue both the thalamic gate and the emotional
// appraisal read: a text written mostly in capitals. Shares of uppercase
// characters are compared exactly, in integers.
#pragma once

#include <cstddef>

namespace kest::cognition {

// Shorter texts ("OK", "NO WAY") are too short to count as shouting.
inline constexpr std::size_t SHOUTING_MIN_CHARACTERS = 8;

// A share num/den of a text's characters.
struct Share {
  std::size_t num;
  std::size_t den;
};

// Half of the characters uppercase: shouting.
inline constexpr Share SHOUTING_SHARE{1, 2};

// Whether `part` of `whole` characters is at least `share`, without rounding.
constexpr bool at_least(std::size_t part, std::size_t whole, Share share) {
  return share.den * part >= share.num * whole;
}

}  // namespace kest::cognition
