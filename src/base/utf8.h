// UTF-8 decoding, one code point at a time, for everything that walks text:
// the JSON reader (validation and error columns), the JSON writer (ill-formed
// input written as U+FFFD) and the text analyses. Total and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace kest::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the code point at byte offset `i` and advances `i` past it.
// An ill-formed sequence yields U+FFFD and advances by the bytes ICU
// consumed for it (its maximal ill-formed subpart, at least one byte), so
// iteration always terminates. Requires i < text.size(). ASCII is decoded
// inline.
inline char32_t next_code_point(std::string_view text, std::size_t& i);

// Number of code points (ill-formed bytes count as U+FFFD characters).
std::size_t count_code_points(std::string_view text);

// End of public API. What follows is the inline fast path.

namespace internal {
char32_t next_code_point_slow(std::string_view text, std::size_t& i);
}  // namespace internal

inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return internal::next_code_point_slow(text, i);
}

}  // namespace kest::base
