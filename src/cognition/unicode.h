// Unicode helpers over UTF-8 text: code-point iteration, the character
// properties the analyses test, and default lowercasing, answered from the
// project's own Unicode tables (base/unicode_data.h).
// Used by keyword extraction, the gate, the appraisal, the session and the
// regulator's structural confidence. All functions are total and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::cognition {

// Decodes the code point at byte offset `i` and advances `i` past it.
// An ill-formed sequence yields U+FFFD and advances past its maximal
// ill-formed subpart (at least one byte), so iteration always terminates.
// Requires i < text.size(). ASCII is decoded inline.
char32_t next_code_point_slow(std::string_view text, std::size_t& i);
inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point_slow(text, i);
}

// Number of code points (ill-formed bytes count as U+FFFD characters).
std::size_t count_code_points(std::string_view text);

// Number of code points with the Unicode Uppercase property.
std::size_t count_uppercase(std::string_view text);

bool is_white_space_slow(char32_t c);
bool is_alphanumeric_slow(char32_t c);

// Unicode White_Space.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space_slow(c);
}
// Unicode Uppercase.
bool is_uppercase(char32_t c);
// Alphabetic, or general category Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c | 0x20) - 'a' < 26 || c - '0' < 10;
  return is_alphanumeric_slow(c);
}

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Full default lowercase mapping (root locale: final sigma, U+0130 to
// "i" + U+0307). Ill-formed sequences are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace kest::cognition
