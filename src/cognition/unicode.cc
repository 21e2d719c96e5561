#include "cognition/unicode.h"

#include "base/unicode_data.h"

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

bool is_white_space_slow(char32_t c) { return base::has_property(c, base::WHITE_SPACE); }

bool is_alphanumeric_slow(char32_t c) {
  if (base::has_property(c, base::ALPHABETIC)) return true;
  const auto category = base::general_category(c);
  return category == base::GeneralCategory::Nd || category == base::GeneralCategory::Nl ||
         category == base::GeneralCategory::No;
}

}  // namespace internal

bool is_uppercase(char32_t c) { return base::has_property(c, base::UPPERCASE); }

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

std::string to_lower(std::string_view text) { return base::lowercase(text); }

}  // namespace kest::cognition
