// UTF-8 decoding, one code point at a time, for everything that walks text:
// the JSON reader (validation and error columns), the JSON writer (ill-formed
// input written as U+FFFD) and the text analyses. Total and thread-safe.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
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

// End of public API. What follows is inline: the ASCII fast path, and ICU's
// decoder for everything else, so that the loops over text (counting,
// trimming, splitting, escaping) keep the whole decoding in their own code.

namespace internal {

inline char32_t next_code_point_slow(std::string_view text, std::size_t& i) {
  // ICU's macros take 32-bit offsets; decoding from a window of at most four
  // bytes (the longest sequence) keeps any text length safe.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  const std::size_t left = text.size() - i;
  const std::int32_t length = left < 4 ? static_cast<std::int32_t>(left) : 4;
  std::int32_t pos = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(s, pos, length, c);
  i += static_cast<std::size_t>(pos);
  return static_cast<char32_t>(c);
}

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
