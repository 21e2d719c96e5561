// The confidence of a response judged by its shape alone, for providers that
// give no logprobs: the regulator's fallback in Regulator::confidence.
#pragma once

#include <cstddef>
#include <string_view>

namespace kest::regulator {

// What the regulator answers with nothing to go on: no logprobs and no
// response, or an empty response.
inline constexpr double NEUTRAL_CONFIDENCE = 0.5;

// From this many characters (code points) on, a response counts as long.
inline constexpr std::size_t LONG_RESPONSE_CHARACTERS = 40;
// From this share of question marks among its characters on, a response
// counts as questioning: it asks instead of answering.
inline constexpr double QUESTIONING_SHARE = 0.02;

// NEUTRAL_CONFIDENCE for an empty text; otherwise 0.2 for a short
// questioning text, 0.4 for a short plain or a long questioning one, 0.7 for
// a long plain one. Total; never allocates.
double structural_confidence(std::string_view text);

}  // namespace kest::regulator
