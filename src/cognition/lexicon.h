// The lexicon scanner: one pass over a user message that answers every
// question the appraisal and the gate ask of its words and characters.
// It matches the appraisal's and the gate's word and phrase lists (the
// negation chain and the same-line pairs included) and counts what their
// arithmetic needs (exclamation and question marks, code points, capitals,
// the trimmed extent, "..." and "!!!"). The cognitive session scans each
// message once and hands the result to both analyses.
//
// The lists are the analyses' cue lists (word_lists.h), from which their
// patterns are built too, matched with the same meaning (Unicode word
// characters and white space, ASCII letters compared caselessly, no match
// across a line break or an ill-formed byte where the pattern has `.`).
// Code points other than ASCII are looked up in the module's Unicode tables
// (base/unicode_data.h); ASCII never is. Four characters take part in
// caseless matching of ASCII letters beyond the ASCII pairs (U+0130, U+0131,
// U+017F, U+212A): a text holding one is marked `needs_patterns`, and the
// analyses search it with their compiled patterns instead (cue_patterns.h).
// A differential test and a fuzz target hold the scanner to the patterns as
// written, built from the same lists.
#pragma once

#include <cstddef>
#include <string_view>

namespace kest::cognition {

struct LexiconScan {
  // The text holds a character outside ASCII caseless matching; the lexicon
  // answers below are not set, the counts are.
  bool needs_patterns = false;

  // Lexicon answers (the appraisal's groups, before its negation guard is
  // applied, and the gate's urgency group).
  bool negation_guard = false;   // a negated phrase ("not ... frustrated")
  bool strong_negative = false;
  bool concern = false;          // any of the four concern patterns
  bool strong_positive = false;
  bool mild_positive = false;
  bool urgency = false;          // any of the gate's four urgency patterns

  // Counts over the whole text; code points as cognition/unicode.h counts
  // them (an ill-formed sequence is one).
  std::size_t exclamations = 0;
  std::size_t questions = 0;
  bool ellipsis = false;         // "..."
  bool triple_exclamation = false;  // "!!!"
  std::size_t code_points = 0;
  std::size_t uppercase = 0;     // code points with the Uppercase property

  // The text without leading and trailing White_Space: its byte range and
  // code point count (White_Space is never Uppercase, so `uppercase` is the
  // trimmed text's count too).
  std::size_t trimmed_begin = 0;
  std::size_t trimmed_end = 0;
  std::size_t trimmed_code_points = 0;

  // Whether the default-lowercased text contains "before", "earlier" or
  // "previous" (valid unless needs_patterns).
  bool recalls = false;
  // Whether every byte is ASCII.
  bool ascii = true;
};

// Scans `text` (any bytes). Never fails on any input, allocates nothing,
// linear in the length. Thread-safe; the lexicon tables are built on first
// use, and only that first call may throw (std::bad_alloc).
LexiconScan scan_lexicon(std::string_view text);

}  // namespace kest::cognition
