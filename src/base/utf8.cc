/*
 * Counts one per decoding step; ASCII bytes bypass the decoder, and next_code_point advances the
 * offset otherwise.
 */
#include "base/utf8.h"

namespace kest::base {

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
