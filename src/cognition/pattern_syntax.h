// Translation of the analyses' pattern syntax into PCRE2 syntax. The patterns
// mean `\w`, `\s`, `\d`, `\b` and `\p{...}` as Unicode defines them; PCRE2
// reads them its own way, so Pattern compiles the translated text instead.
#pragma once

#include <string>
#include <string_view>

namespace kest::cognition {

// Returns `pattern` with every `\w`, `\W`, `\s`, `\S`, `\d`, `\D`, `\b`, `\B`,
// `\p{Name}` and `\P{Name}` replaced by an explicit PCRE2 class or assertion
// with the Unicode meaning:
//   \w = [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}] (UTS #18 Annex C),
//   \s = \p{White_Space}, \d = \p{Nd}, \b = a \w on exactly one side,
// each extended by the code points that the module's Unicode tables give the
// property but PCRE2's older tables do not know. Everything else is copied.
//
// Throws std::logic_error for constructs it cannot translate faithfully
// (a negated class escape inside [...] other than one plain property, \Q,
// POSIX classes, a property name the tables do not know: see
// base::property_class). The patterns are fixed,
// so that is a build fault, reported once when the pattern is compiled.
//
// With `simplify_boundaries`, a `\b` that is followed by an item that can
// only begin with an ASCII letter, digit or underscore (a literal, or a group
// all of whose alternatives begin so) becomes the lookbehind alone, "no word
// character before": the next character is a word character whenever the
// rest can match (under (?i) too: an ASCII letter only matches letters, such
// as U+212A KELVIN SIGN for k). The two forms are equivalent; the short one
// leaves PCRE2 free to skip ahead to the first letters of the alternatives,
// about six times faster on long text without a match.
//
// Thread-safe; computes the added ranges on every call (patterns are
// compiled once).
struct TranslateOptions {
  bool simplify_boundaries = true;
};
std::string translate_pattern(std::string_view pattern, TranslateOptions options = {});

// The pattern `first.*second` in a form that takes linear time. As written,
// PCRE2 retries `.*second` from every match of `first` on a line, rescanning
// the rest of the line each time: quadratic on a long line of `first` matches
// with no `second` after them. The returned pattern,
//   first(?:.*second|.*+(*SKIP)(*FAIL))
// tries the earliest match of `first` on a line once; when no `second`
// follows it, the attempt fails and (*SKIP) moves the search to the end of
// the line (or of the stretch of valid UTF-8), past all later starts.
//
// Equivalent to `first.*second` when `first` (1) matches in at most one way
// at any start and (2) never matches starting later but ending earlier than
// another match: then every later match on the line leaves a subset of the
// positions for `second`, and backtracking into `first` cannot help.
// The callers' phrase lists meet both; their tests cross-check the forms.
std::string same_line_sequence(std::string_view first, std::string_view second);

// The Unicode version of PCRE2's character tables, e.g. "14.0".
std::string pcre2_unicode_version();

}  // namespace kest::cognition
