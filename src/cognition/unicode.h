// Unicode helpers over UTF-8 text, backed by ICU: code-point iteration,
// the character properties the analyses test, and default lowercasing.
// Used by keyword extraction, the gate, the appraisal, the session and the
// regulator's structural confidence. All functions are total and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::cognition {

// Decodes the code point at byte offset `i` and advances `i` past it.
// An ill-formed sequence yields U+FFFD and advances by the bytes ICU
// consumed for it (at least one), so iteration always terminates.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Number of code points (ill-formed bytes count as U+FFFD characters).
std::size_t count_code_points(std::string_view text);

// Number of code points with the Unicode Uppercase property.
std::size_t count_uppercase(std::string_view text);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_uppercase(char32_t c);    // Unicode Uppercase
// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Full default lowercase mapping (root locale: final sigma, U+0130 to
// "i" + U+0307). ASCII-only text takes a fast path that never calls ICU.
std::string to_lower(std::string_view text);

}  // namespace kest::cognition
