// A compiled regular expression over UTF-8 text, the one place where the
// text analyses (thalamic gate, emotional appraisal, structural detector)
// meet PCRE2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct pcre2_real_code_8;  // PCRE2's compiled code; pcre2.h stays out of callers

namespace kest::cognition {

// Byte offsets of a match: [begin, end).
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

enum class SearchStatus : std::uint8_t {
  Match,
  NoMatch,
  // The engine gave up (a resource limit): neither a match nor its absence
  // is known. The fixed patterns are linear and never get here in practice.
  Error,
};

struct SearchResult {
  SearchStatus status = SearchStatus::NoMatch;
  MatchSpan span;  // valid when status is Match
};

// How a Pattern is built; the defaults are the fixed patterns' own.
struct PatternOptions {
  // PCRE2's match limit. Unlimited by default: the fixed patterns take
  // linear time, and a limit would only turn long texts into wrong answers.
  std::uint32_t match_limit = UINT32_MAX;
  // See TranslateOptions; off only in tests that cross-check the two forms.
  bool simplify_boundaries = true;
};

class Pattern {
 public:
  // Compiles `source` once: the escapes are translated to their Unicode
  // meaning (see pattern_syntax.h), then compiled with UTF and UCP, with
  // ill-formed UTF-8 as unmatchable text (PCRE2_MATCH_INVALID_UTF: no match
  // ever crosses an ill-formed byte, and no search ever fails because of
  // one), with `$` matching only at the very end (PCRE2_DOLLAR_ENDONLY), with
  // LF as the only line break (for `.`, `(?m)^`), and JIT-compiled when the
  // platform allows. Throws std::logic_error if the pattern does not compile:
  // the patterns are fixed, so that is a build fault, not an input error.
  explicit Pattern(std::string_view source, PatternOptions options = {});
  ~Pattern();
  // Owns PCRE2 code; the analyses keep their patterns in function-local
  // statics, so there is never a reason to copy or move one.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match starting at or after byte `start` (the text before
  // `start` is still seen by `\b` and lookbehinds). A JIT resource failure is
  // retried once with PCRE2's interpreter; if that fails too the result is
  // Error. Never throws. After the calling thread's first search the JIT
  // path allocates nothing (only the interpreter, after a JIT failure, may
  // grow the thread's frame memory). Thread-safe: each thread has its own
  // match data and JIT stack.
  SearchResult find(std::string_view text, std::size_t start = 0) const noexcept;

  // Whether the pattern matches anywhere in `text`. An Error counts as no
  // match: a cue that cannot be established is not seen.
  bool matches(std::string_view text) const noexcept;

  // The number of successive non-overlapping leftmost matches, stopping at
  // `limit` (callers that only compare with a threshold need no more) and
  // at an Error (matches found before it still count).
  std::size_t count(std::string_view text, std::size_t limit = SIZE_MAX) const noexcept;

  // Calls `f(MatchSpan)` for each successive non-overlapping leftmost match;
  // stops at an Error. An empty match is followed by a search one character
  // further on, so iteration always ends.
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    std::size_t start = 0;
    while (start <= text.size()) {
      const SearchResult r = find(text, start);
      if (r.status != SearchStatus::Match) return;
      f(r.span);
      start = next_start(text, r.span);
    }
  }

 private:
  static std::size_t next_start(std::string_view text, MatchSpan span) noexcept;

  pcre2_real_code_8* code_ = nullptr;
  bool jit_ = false;
  std::uint32_t match_limit_;
};

// Whether any pattern of a fixed set matches `text`; stops at the first that
// does. The analyses test their pattern groups this way.
template <std::size_t N>
bool any_matches(const Pattern (&set)[N], std::string_view text) noexcept {
  for (const Pattern& p : set) {
    if (p.matches(text)) return true;
  }
  return false;
}

}  // namespace kest::cognition
