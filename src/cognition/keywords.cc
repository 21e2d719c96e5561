#include "cognition/keywords.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "cognition/unicode.h"

namespace kest::cognition {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// Fixed tables, built on first use (thread-safe static initialisation) and
// read-only afterwards.
const WordSet& stop_words() {
  static const WordSet words = {
      "the",     "and",   "for",    "are",    "but",     "not",    "you",   "all",   "can",
      "had",     "her",   "was",    "one",    "our",     "out",    "has",   "his",   "how",
      "its",     "let",   "may",    "new",    "now",     "old",    "see",   "way",   "who",
      "did",     "got",   "get",    "him",    "yet",     "say",    "she",   "too",   "use",
      "own",     "why",   "try",    "ran",    "run",     "set",    "put",   "add",   "big",
      "end",     "far",   "few",    "saw",    "men",     "two",    "ask",   "ago",   "per",
      "any",     "this",  "that",   "with",   "from",    "have",   "been",  "will",  "would",
      "could",   "should", "about", "their",  "there",   "these",  "those", "which", "where",
      "when",    "what",  "into",   "also",   "more",    "most",   "some",  "such",  "than",
      "then",    "them",  "they",   "very",   "just",    "only",   "does",  "each",  "other",
      "being",   "were",  "here",   "both",   "between", "through", "during", "before", "after",
      "above",   "below", "under",  "over",   "again",   "further", "once",
  };
  return words;
}

// The short words kept despite MIN_KEYWORD_BYTES. k8s and ec2 are listed for
// completeness; at three bytes they pass the length rule anyway.
bool is_allowed_short_token(std::string_view word) {
  static constexpr std::string_view ALLOWED_SHORT[] = {"ai", "ml", "go", "ci", "cd", "k8s", "s3",
                                                  "ec2", "ui", "ux", "db", "os", "ip", "vm",
                                                  "io", "rx", "dl", "lr", "qa"};
  for (std::string_view allowed : ALLOWED_SHORT) {
    if (word == allowed) return true;
  }
  return false;
}

// No stop word is longer than this; longer words skip the lookup.
constexpr std::size_t LONGEST_STOP_WORD_BYTES = 7;

// The separator class: White_Space plus , ; : ! ? . ( ) [ ] { } / and \.
// A run of separators splits like one, and empty pieces are skipped later,
// so a character test is all the splitting needs.
bool is_separator(char32_t c) {
  switch (c) {
    case ',': case ';': case ':': case '!': case '?': case '.':
    case '(': case ')': case '[': case ']': case '{': case '}':
    case '/': case '\\':
      return true;
    default:
      return is_white_space(c);
  }
}

// The piece without its leading and trailing non-alphanumeric characters.
std::string_view trim_to_alphanumeric(std::string_view piece) {
  std::size_t begin = piece.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t start = i;
    if (is_alphanumeric(base::next_code_point(piece, i))) {
      if (begin == piece.size()) begin = start;
      end = i;
    }
  }
  if (begin == piece.size()) return {};
  return piece.substr(begin, end - begin);
}

bool is_keyword(std::string_view word) {
  if (word.size() < MIN_KEYWORD_BYTES) return !word.empty() && is_allowed_short_token(word);
  return word.size() > LONGEST_STOP_WORD_BYTES || !stop_words().contains(word);
}

}  // namespace

std::vector<std::string> extract_keywords(std::string_view text) {
  return keywords_of_lowercase(to_lower(text));
}

std::vector<std::string> keywords_of_lowercase(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t piece_start = 0;
  auto take_piece = [&](std::size_t piece_end) {
    std::string_view word = trim_to_alphanumeric(s.substr(piece_start, piece_end - piece_start));
    if (is_keyword(word)) words.push_back(word);
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (is_separator(base::next_code_point(s, i))) {
      take_piece(start);
      piece_start = i;
    }
  }
  take_piece(s.size());

  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > MAX_KEYWORDS) words.resize(MAX_KEYWORDS);
  return {words.begin(), words.end()};
}

std::string topic_cluster_label(const std::vector<std::string>& tokens) {
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  const std::size_t keep = std::min(sorted.size(), CLUSTER_KEYWORDS);
  std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep),
                    sorted.end());
  std::string label;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) label += CLUSTER_SEPARATOR;
    label += sorted[i];
  }
  return label;
}

}  // namespace kest::cognition
