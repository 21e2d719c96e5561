// Straightforward references for the text functions the analyses compute in
// one pass: keyword extraction done rule by rule, the count of Uppercase
// characters, and White_Space trimming. The tests and the fuzz targets hold
// the fast paths to these; never used by the library.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_data.h"
#include "base/utf8.h"
#include "cognition/keywords.h"
#include "cognition/pattern.h"
#include "cognition/unicode.h"
#include "cognition/word_lists.h"

namespace kest::cognition::reference {

// Number of code points with the Unicode Uppercase property.
inline std::size_t count_uppercase(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    n += base::has_property(base::next_code_point(text, i), base::UPPERCASE);
  }
  return n;
}

// `text` without leading and trailing White_Space characters.
inline std::string_view trim_white_space(std::string_view text) {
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

// Keyword extraction rule by rule on a text already in its default
// lowercase form: split at the separator pattern, trim each piece to its
// alphanumeric characters, filter by the word lists and the length rule,
// collect every keyword, sort, cut.
inline std::vector<std::string> keywords_of_lowercase(std::string_view lowered) {
  static const Pattern separators(R"([\s,;:!?\.\(\)\[\]\{\}/\\]+)");
  static const std::set<std::string, std::less<>> stop(std::begin(word_lists::STOP_WORDS),
                                                       std::end(word_lists::STOP_WORDS));
  static const std::set<std::string, std::less<>> allowed(std::begin(word_lists::SHORT_TOKENS),
                                                          std::end(word_lists::SHORT_TOKENS));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  separators.for_each_match(lowered, [&](MatchSpan m) {
    pieces.push_back(lowered.substr(start, m.begin - start));
    start = m.end;
  });
  pieces.push_back(lowered.substr(start));
  std::set<std::string> keywords;
  for (std::string_view piece : pieces) {
    std::size_t b = piece.size(), e = 0;
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t at = i;
      if (is_alphanumeric(base::next_code_point(piece, i))) {
        if (b == piece.size()) b = at;
        e = i;
      }
    }
    if (b == piece.size()) continue;
    const std::string word(piece.substr(b, e - b));
    if (stop.contains(word)) continue;
    if (word.size() >= MIN_KEYWORD_BYTES || allowed.contains(word)) keywords.insert(word);
  }
  std::vector<std::string> out(keywords.begin(), keywords.end());
  if (out.size() > MAX_KEYWORDS) out.resize(MAX_KEYWORDS);
  return out;
}

// The same from any text: lowercased whole first.
inline std::vector<std::string> reference_keywords(std::string_view text) {
  return keywords_of_lowercase(to_lower(text));
}

}  // namespace kest::cognition::reference
