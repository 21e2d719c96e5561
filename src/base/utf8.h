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

// Whether `b` is a continuation byte (10xxxxxx), which never begins a code
// point: a text may be cut before any other byte without splitting one.
constexpr bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

// End of public API. What follows is inline: the ASCII fast path and the
// decoder for everything else, so that the loops over text (counting,
// trimming, splitting, escaping) keep the whole decoding in their own code.

inline Utf8Step decode_utf8(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  if (lead >= 0xC2 && lead <= 0xDF) {  // two bytes: Latin, Greek, Cyrillic, ...
    if (left >= 2 && is_continuation_byte(p[1])) {
      return {(char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu), 2, true};
    }
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  // The second byte's range excludes overlong forms (E0, F0), surrogates
  // (ED) and values beyond U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t need;
  if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  if (left < 2 || p[1] < low || p[1] > high) return {REPLACEMENT_CHARACTER, 1, false};
  if (left < 3 || !is_continuation_byte(p[2])) return {REPLACEMENT_CHARACTER, 2, false};
  if (need == 3) {
    return {(char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu), 3,
            true};
  }
  if (left < 4 || !is_continuation_byte(p[3])) return {REPLACEMENT_CHARACTER, 3, false};
  return {(char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
              (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu),
          4, true};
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
