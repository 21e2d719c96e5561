// Unicode character data over UTF-8 text, answered from the module's own
// tables (base/unicode_data.h): the character properties the analyses test,
// and default lowercasing (decoding itself is base/utf8.h). Used by keyword
// extraction and the session. All functions are total and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace kest::cognition {

// Unicode White_Space. ASCII is tested inline.
inline bool is_white_space(char32_t c);
// Alphabetic, or general category Nd, Nl or No. ASCII is tested inline.
inline bool is_alphanumeric(char32_t c);

// Full default lowercase mapping (root locale: final sigma, U+0130 to
// "i" + U+0307). Ill-formed sequences are copied unchanged.
std::string to_lower(std::string_view text);

// End of public API. What follows are the inline fast paths.

namespace internal {
// The table lookups for code points beyond ASCII.
bool is_white_space_slow(char32_t c);
bool is_alphanumeric_slow(char32_t c);
}  // namespace internal

inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return internal::is_white_space_slow(c);
}

inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c | 0x20) - 'a' < 26 || c - '0' < 10;
  return internal::is_alphanumeric_slow(c);
}

}  // namespace kest::cognition
