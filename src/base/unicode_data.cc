#include "base/unicode_data.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace kest::base {

namespace {

using unicode_tables::AGES;
using unicode_tables::SPECIAL_LOWERCASE;

// Writes `c` at `p` and returns the position after it.
char* put_utf8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Whether a cased letter follows offset `i`, case-ignorable characters
// skipped. A character that is both (U+0345) is skipped, and an ill-formed
// sequence ends the search, as in ICU. Each call reads only up to the next
// character that is not case-ignorable, which is at most the next sigma, so
// lowercasing stays linear.
bool cased_letter_follows(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const Utf8Step d = decode_utf8(text, i);
    if (!d.ok) return false;
    const auto properties = internal::record(d.c).properties;
    if ((properties & CASE_IGNORABLE) == 0) return (properties & CASED) != 0;
    i += d.length;
  }
  return false;
}

}  // namespace

UnicodeAge unicode_age(char32_t c) {
  const auto* end = std::end(AGES);
  const auto* it = std::upper_bound(std::begin(AGES), end, c,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  if (it == std::begin(AGES)) return {};
  --it;
  if (c > it->last) return {};
  return {it->major, it->minor};
}

std::string lowercase(std::string_view text) {
  // No lowercase mapping lengthens UTF-8 by more than half (U+0130, two
  // bytes, becomes three; U+023A, two, becomes U+2C65, three), so one
  // allocation holds the result; ill-formed bytes are copied one for one.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  char* p = out.data();
  // Whether the last character that is not case-ignorable was cased: the
  // "preceded by a cased letter" half of the final-sigma condition, kept as
  // the text is read.
  bool after_cased = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      // A run of ASCII, the common case: a plain byte loop. The sigma state
      // is the run's last character that is not case-ignorable, read once.
      const std::size_t start = i;
      do {
        const auto b = static_cast<unsigned char>(text[i]);
        *p++ = static_cast<char>(static_cast<unsigned>(b - 'A') < 26 ? b + ('a' - 'A') : b);
        ++i;
      } while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80);
      for (std::size_t k = i; k-- > start;) {
        const auto properties = internal::record(static_cast<unsigned char>(text[k])).properties;
        if ((properties & CASE_IGNORABLE) == 0) {
          after_cased = (properties & CASED) != 0;
          break;
        }
      }
      continue;
    }
    const Utf8Step d = decode_utf8(text, i);
    if (!d.ok) {
      std::memcpy(p, text.data() + i, d.length);
      p += d.length;
      after_cased = false;
      i += d.length;
      continue;
    }
    const char32_t c = d.c;
    const auto& rec = internal::record(c);
    i += d.length;
    if (c == CAPITAL_SIGMA) {
      p = put_utf8(p, after_cased && !cased_letter_follows(text, i) ? FINAL_SIGMA : SMALL_SIGMA);
    } else if ((rec.properties & internal::SPECIAL_LOWERCASE) != 0) {
      const auto* special =
          std::lower_bound(std::begin(SPECIAL_LOWERCASE), std::end(SPECIAL_LOWERCASE), c,
                           [](const auto& entry, char32_t v) { return entry.code_point < v; });
      for (char32_t m : special->mapping) {
        if (m != 0) p = put_utf8(p, m);
      }
    } else if (rec.lower_delta == 0) {
      std::memcpy(p, text.data() + i - d.length, d.length);
      p += d.length;
    } else {
      p = put_utf8(p, static_cast<char32_t>(static_cast<std::int32_t>(c) + rec.lower_delta));
    }
    if ((rec.properties & CASE_IGNORABLE) == 0) after_cased = (rec.properties & CASED) != 0;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::optional<PropertyClass> property_class(std::string_view name) {
  struct Named {
    std::string_view name;
    std::uint16_t property;
  };
  static constexpr std::array<Named, 8> BINARY = {{
      {"White_Space", WHITE_SPACE},
      {"Uppercase", UPPERCASE},
      {"Lowercase", LOWERCASE},
      {"Alphabetic", ALPHABETIC},
      {"Cased", CASED},
      {"Case_Ignorable", CASE_IGNORABLE},
      {"Emoji", EMOJI},
      {"Join_Control", JOIN_CONTROL},
  }};
  for (const Named& n : BINARY) {
    if (n.name == name) return PropertyClass{0, n.property};
  }
  // The category names in GeneralCategory's order.
  static constexpr std::array<std::string_view, 30> CATEGORIES = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
      "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
  };
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < CATEGORIES.size(); ++k) {
    const std::string_view category = CATEGORIES[k];
    const bool match = name == category || (name.size() == 1 && name[0] == category[0]) ||
                       (name == "LC" && (category == "Lu" || category == "Ll" || category == "Lt"));
    if (match) mask |= std::uint32_t{1} << k;
  }
  if (mask == 0) return std::nullopt;
  return PropertyClass{mask, 0};
}

}  // namespace kest::base
