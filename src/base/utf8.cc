#include "base/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace kest::base {

namespace internal {

char32_t next_code_point_slow(std::string_view text, std::size_t& i) {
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

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      next_code_point(text, i);
    }
    ++n;
  }
  return n;
}

}  // namespace kest::base
