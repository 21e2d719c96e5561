#include "cognition/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <memory>

namespace kest::cognition {

std::size_t count_uppercase(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      n += b >= 'A' && b <= 'Z';
      ++i;
    } else {
      n += is_uppercase(base::next_code_point(text, i));
    }
  }
  return n;
}

namespace internal {

bool is_white_space_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric_slow(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(cp));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace internal

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_white_space(base::next_code_point(text, i))) {
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root-locale case map, opened once; ICU's UTF-8 lowercasing only reads
// it, so one instance serves every thread.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapDeleter> m(ucasemap_open("", 0, &status));
    return m;
  }();
  return map.get();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
  return out;
}

// Lowercases one piece short enough for ICU's 32-bit lengths.
void lower_piece(std::string_view piece, std::string& out) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) {  // ICU data missing: degrade to ASCII, never fail
    out += ascii_lower(piece);
    return;
  }
  const std::size_t base = out.size();
  // Lowercasing grows UTF-8 text by at most 3/2 (U+0130, 2 bytes, becomes
  // 3); start with room for the common same-length case.
  out.resize(base + piece.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written = ucasemap_utf8ToLower(
        map, out.data() + base, static_cast<std::int32_t>(out.size() - base), piece.data(),
        static_cast<std::int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(base + static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(base + static_cast<std::size_t>(written));
    return;
  }
  out.resize(base);
  out += ascii_lower(piece);
}

}  // namespace

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);

  std::string out;
  out.reserve(text.size());
  // Final sigma looks at the neighbouring letters, so pieces are cut at
  // white space (never a letter) when the text exceeds ICU's 32-bit lengths.
  constexpr std::size_t PIECE_BYTES = std::size_t{1} << 30;
  while (text.size() > PIECE_BYTES) {
    std::size_t cut = PIECE_BYTES;
    while (cut > 0 && text[cut] != ' ' && text[cut] != '\n') --cut;
    if (cut == 0) cut = PIECE_BYTES;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    lower_piece(text.substr(0, cut), out);
    text.remove_prefix(cut);
  }
  lower_piece(text, out);
  return out;
}

}  // namespace kest::cognition
