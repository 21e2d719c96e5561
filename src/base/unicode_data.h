// The Unicode character data the analyses read: binary properties, general
// categories, Age, and the full default lowercase mapping, answered from the
// tables in base/unicode_tables.cc (generated from one pinned version of the
// Unicode Character Database, see UNICODE_VERSION_*). The module carries its
// own data so it does not depend on the ICU of the machine it runs on.
// Used by cognition/unicode.h and the pattern translation. Every function is
// total, allocation-free unless it returns a string, and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace kest::base {

inline constexpr int UNICODE_VERSION_MAJOR = unicode_tables::UNICODE_MAJOR;
inline constexpr int UNICODE_VERSION_MINOR = unicode_tables::UNICODE_MINOR;

// The binary properties in the tables, as bits.
enum Property : std::uint16_t {
  WHITE_SPACE = 1 << 0,
  UPPERCASE = 1 << 1,
  LOWERCASE = 1 << 2,
  ALPHABETIC = 1 << 3,
  CASED = 1 << 4,
  CASE_IGNORABLE = 1 << 5,
  EMOJI = 1 << 6,
  JOIN_CONTROL = 1 << 7,
};

// General_Category values; Cn (unassigned) is 0.
enum class GeneralCategory : std::uint8_t {
  Cn,
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
};

// Whether `c` has every property in `properties`. Values beyond U+10FFFF
// have none.
inline bool has_property(char32_t c, std::uint16_t properties);
inline GeneralCategory general_category(char32_t c);
// The simple (one code point) default lowercase mapping; `c` itself when
// it has none.
inline char32_t simple_lowercase(char32_t c);

// The Unicode version `c` was assigned in; {0, 0} when unassigned in the
// tables' version. Binary search: for pattern compilation, not hot paths.
struct UnicodeAge {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const UnicodeAge&, const UnicodeAge&) = default;
};
UnicodeAge unicode_age(char32_t c);

// Calls f(first, last) for each range of code points assigned after
// `version` (and by the tables' version), in ascending order.
template <typename F>
void for_each_assigned_after(UnicodeAge version, F f) {
  for (const auto& range : unicode_tables::AGES) {
    if (UnicodeAge{range.major, range.minor} > version) f(range.first, range.last);
  }
}

// Full default lowercasing of UTF-8 text (the root locale's): SpecialCasing's
// unconditional mappings (U+0130 becomes "i" + U+0307) and the final-sigma
// rule (U+03A3 becomes U+03C2 after a cased letter, case-ignorable
// characters skipped, when no cased letter follows). Ill-formed byte
// sequences are copied unchanged and end the context of a final sigma, as
// ICU does. ASCII-only text takes a byte loop. Never fails.
std::string lowercase(std::string_view text);

// A property as written in `\p{Name}`: a binary property of the tables
// (White_Space, Alphabetic, ...) or a general category, one letter (L, M,
// N, ...), two letters (Lu, Nd, ...) or LC.
struct PropertyClass {
  std::uint32_t categories = 0;  // bit n: GeneralCategory n
  std::uint16_t properties = 0;  // a single Property bit, or 0
  bool contains(char32_t c) const {
    return ((categories >> static_cast<unsigned>(general_category(c))) & 1U) != 0 ||
           (properties != 0 && has_property(c, properties));
  }
};
// The class `name` denotes, or nothing for a name not listed above.
std::optional<PropertyClass> property_class(std::string_view name);

// End of public API. What follows are the inline lookups.

namespace internal {
inline constexpr unicode_tables::Record NO_RECORD{0, 0, 0};
inline const unicode_tables::Record& record(char32_t c) {
  if (c >= 0x110000) return NO_RECORD;
  const auto block = unicode_tables::STAGE1[c >> unicode_tables::SHIFT];
  return unicode_tables::RECORDS[unicode_tables::STAGE2[(static_cast<std::size_t>(block)
                                                         << unicode_tables::SHIFT) |
                                                        (c & unicode_tables::MASK)]];
}
// Set on the code points whose full lowercase mapping is in SPECIAL_LOWERCASE.
inline constexpr std::uint16_t SPECIAL_LOWERCASE = 1 << 8;
}  // namespace internal

inline bool has_property(char32_t c, std::uint16_t properties) {
  return (internal::record(c).properties & properties) == properties;
}
inline GeneralCategory general_category(char32_t c) {
  return static_cast<GeneralCategory>(internal::record(c).category);
}
inline char32_t simple_lowercase(char32_t c) {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + internal::record(c).lower_delta);
}

}  // namespace kest::base
