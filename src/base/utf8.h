// UTF-8 decoding, one code point at a time, for everything that walks text:
// the JSON reader (validation and error columns), the JSON writer (ill-formed
// input written as U+FFFD) and the text analyses. Total and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kest::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the code point at byte offset `i` and advances `i` past it.
// An ill-formed sequence yields U+FFFD and advances past its maximal
// ill-formed subpart (at least one byte: the unit that ICU and the WHATWG
// decoder replace by one U+FFFD), so iteration always terminates. Rejects
// overlong forms, surrogates and values beyond U+10FFFF. Requires
// i < text.size(). ASCII is decoded inline.
inline char32_t next_code_point(std::string_view text, std::size_t& i);

// The same step without advancing: the code point and its length in bytes;
// for an ill-formed sequence, ok == false, U+FFFD and the subpart's length.
// For callers that treat ill-formed bytes apart (lowercasing copies them).
struct Utf8Step {
  char32_t c;
  std::size_t length;
  bool ok;
};
inline Utf8Step decode_utf8(std::string_view text, std::size_t i);

// Number of code points (ill-formed bytes count as U+FFFD characters).
std::size_t count_code_points(std::string_view text);

// End of public API. What follows is inline: the ASCII fast path and the
// decoder for everything else, so that the loops over text (counting,
// trimming, splitting, escaping) keep the whole decoding in their own code.

inline Utf8Step decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) return {REPLACEMENT_CHARACTER, k, false};
    const unsigned char b = byte(i + k);
    if (b < low || b > high) return {REPLACEMENT_CHARACTER, k, false};
    low = 0x80;
    high = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, k, true};
}

inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const Utf8Step step = decode_utf8(text, i);
  i += step.length;
  return step.c;
}

}  // namespace kest::base
