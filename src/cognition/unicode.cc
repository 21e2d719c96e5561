/*
 * Answers the header's inline property tests beyond ASCII, and lowercases whole texts, by lookups
 * in the base Unicode tables.
 */
#include "cognition/unicode.h"

#include "base/unicode_data.h"

namespace kest::cognition {

namespace internal {

bool is_white_space_slow(char32_t c) { return base::has_property(c, base::WHITE_SPACE); }

bool is_alphanumeric_slow(char32_t c) {
  if (base::has_property(c, base::ALPHABETIC)) return true;
  // Numbers need this second lookup: U+00B2, superscript two, is No but not Alphabetic.
  const auto category = base::general_category(c);
  return category == base::GeneralCategory::Nd || category == base::GeneralCategory::Nl ||
         category == base::GeneralCategory::No;
}

}  // namespace internal

std::string to_lower(std::string_view text) { return base::lowercase(text); }

}  // namespace kest::cognition
