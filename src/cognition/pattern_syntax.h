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
// each extended by the code points that the Unicode data of ICU gives the
// property but PCRE2's older tables do not know. Everything else is copied.
//
// Throws std::logic_error for constructs it cannot translate faithfully
// (a negated class escape inside [...] that needs extra code points, \Q,
// POSIX classes, a property name ICU does not know). The patterns are fixed,
// so that is a build fault, reported once when the pattern is compiled.
// Thread-safe; builds ICU sets on every call (patterns are compiled once).
std::string translate_pattern(std::string_view pattern);

// The Unicode version of PCRE2's character tables, e.g. "14.0".
std::string pcre2_unicode_version();

}  // namespace kest::cognition
