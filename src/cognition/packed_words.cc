/*
 * Stores each word as a length prefix and its bytes; the iterator decodes that layout for
 * counting, copying and comparing, so writer and reader must change together. Appending may
 * reallocate the string, invalidating earlier iterators and views.
 */
#include "cognition/packed_words.h"

namespace kest::cognition {

PackedWords::PackedWords(const std::vector<std::string>& words) {
  for (const std::string& w : words) push_back(w);
}

void PackedWords::push_back(std::string_view word) {
  std::size_t n = word.size();
  // Seven bits per byte, lowest first, high bit meaning more follow: length 200 becomes 0xC8,
  // 0x01. An empty word still writes one zero byte.
  do {
    const auto low = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    bytes_ += static_cast<char>(n != 0 ? low | 0x80 : low);
  } while (n != 0);
  bytes_ += word;
}

void PackedWords::push_back_ascii_lowered(std::string_view word) {
  push_back(word);
  // Starts past the length prefix, since a length of 65 is the byte 'A' and must not be lowered.
  for (char* c = bytes_.data() + bytes_.size() - word.size(); c != bytes_.data() + bytes_.size();
       ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c | 0x20);
  }
}

std::size_t PackedWords::size() const noexcept {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

void PackedWords::const_iterator::read(std::size_t at) {
  at_ = at;
  if (at >= bytes_.size()) {
    // Iterators compare by at_ alone, so this makes a finished one equal end().
    at_ = bytes_.size();
    current_ = {};
    return;
  }
  std::size_t n = 0;
  int shift = 0;
  std::size_t i = at;
  while (true) {
    const auto b = static_cast<unsigned char>(bytes_[i++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  current_ = bytes_.substr(i, n);
  next_ = i + n;
}

std::vector<std::string> PackedWords::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view w : *this) out.emplace_back(w);
  return out;
}

bool operator==(const PackedWords& a, const std::vector<std::string>& b) {
  // Equal counts keep b[i++] in range.
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : a) {
    if (w != b[i++]) return false;
  }
  return true;
}

}  // namespace kest::cognition
