#include "cognition/pattern_syntax.h"

#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode_data.h"

// Why the patterns are translated rather than handed to PCRE2 as written:
//
// In UCP mode PCRE2 reads `\w` as [\p{L}\p{N}_] and `\b` from that, `\s` as
// \p{Z} plus \h and \v. The Unicode definitions the analyses are written
// against differ: a word character is Alphabetic, a mark, a decimal digit, a
// connector punctuation or a join control (UTS #18 Annex C), and a space is
// White_Space. The two word definitions disagree on thousands of code points:
// combining marks ("wait" + U+0301 is one word for Unicode, the word "wait"
// and a non-word mark for PCRE2), other numbers ("wait²" is the word "wait"
// and a symbol for Unicode, one word for PCRE2), circled letters, ZWNJ/ZWJ.
// PCRE2's `\s` also matches U+180E, which is no longer White_Space.
//
// PCRE2 knows the binary properties, so each escape becomes a class of them.
// One gap remains: PCRE2 10.42's tables are older (Unicode 14) than ours
// (Unicode 15), and the letters, marks, digits and emoji added since are
// unassigned to PCRE2. They are appended as explicit ranges, computed from
// the module's own Unicode tables (base/unicode_data.h) as "has the
// property" minus "assigned in PCRE2's Unicode version". With both, the
// classes agree with the tables, and with ICU, on every code point (a test
// checks all).

namespace kest::cognition {
namespace {

constexpr std::string_view WORD_PROPERTIES =
    "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
constexpr std::string_view SPACE_PROPERTIES = "\\p{White_Space}";
constexpr std::string_view DIGIT_PROPERTIES = "\\p{Nd}";

[[noreturn]] void fail(std::string_view what, std::string_view pattern) {
  throw std::logic_error("pattern translation failed: " + std::string(what) + " in " +
                         std::string(pattern));
}

// The code points that the Unicode tables give `properties` (a class body
// of \p{Name} items, which PCRE2 reads too) but that were not yet assigned
// in PCRE2's Unicode version, as PCRE2 class ranges.
std::string newer_code_points(std::string_view properties, std::string_view pattern) {
  std::vector<base::PropertyClass> classes;
  for (std::string_view rest = properties; !rest.empty();) {
    if (rest.substr(0, 3) != "\\p{") fail("property list " + std::string(properties), pattern);
    const auto close = rest.find('}');
    if (close == std::string_view::npos) fail("unterminated property", pattern);
    const std::string_view name = rest.substr(3, close - 3);
    const auto cls = base::property_class(name);
    if (!cls) fail("unknown property \\p{" + std::string(name) + "}", pattern);
    classes.push_back(*cls);
    rest.remove_prefix(close + 1);
  }

  const std::string version = pcre2_unicode_version();
  base::UnicodeAge pcre2_age;
  if (std::sscanf(version.c_str(), "%d.%d", &pcre2_age.major, &pcre2_age.minor) != 2) {
    fail("PCRE2 Unicode version " + version, pattern);
  }
  std::string ranges;
  auto append_range = [&](char32_t first, char32_t last) {
    char buffer[40];
    if (first == last) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(first));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                    static_cast<unsigned>(last));
    }
    ranges += buffer;
  };
  // Runs of matching code points, merged across adjacent Age ranges.
  bool open = false;
  char32_t run_first = 0;
  char32_t run_last = 0;
  base::for_each_assigned_after(pcre2_age, [&](char32_t first, char32_t last) {
    for (char32_t c = first; c <= last; ++c) {
      bool match = false;
      for (const auto& cls : classes) match = match || cls.contains(c);
      if (!match) continue;
      if (open && c == run_last + 1) {
        run_last = c;
        continue;
      }
      if (open) append_range(run_first, run_last);
      open = true;
      run_first = run_last = c;
    }
  });
  if (open) append_range(run_first, run_last);
  return ranges;
}

// One class escape, ready to be written inside or outside brackets.
struct ClassEscape {
  std::string properties;  // the \p{...} items, in syntax both libraries read
  std::string extras;      // ranges PCRE2 does not know yet
};

ClassEscape class_escape_for(std::string_view properties, std::string_view pattern) {
  return ClassEscape{std::string(properties), newer_code_points(properties, pattern)};
}

void append_class(std::string& out, const ClassEscape& c, bool negated) {
  out += negated ? "[^" : "[";
  out += c.properties;
  out += c.extras;
  out += ']';
}

// Inside brackets only a union can be written: a negated escape works only
// when it is a single property with nothing to add.
void append_in_class(std::string& out, const ClassEscape& c, bool negated,
                     std::string_view pattern) {
  if (!negated) {
    out += c.properties;
    out += c.extras;
    return;
  }
  const bool single = c.properties.rfind("\\p{", 0) == 0 &&
                      c.properties.find("\\p{", 1) == std::string::npos;
  if (!single || !c.extras.empty()) fail("negated class escape inside brackets", pattern);
  out += "\\P";
  out.append(c.properties, 2, std::string::npos);
}

bool is_ascii_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a quantifier that allows zero repetitions starts `rest`.
bool starts_with_optional_quantifier(std::string_view rest) {
  return !rest.empty() && (rest[0] == '?' || rest[0] == '*' || rest[0] == '{');
}

// Whether the pattern text `rest` can only match starting with an ASCII word
// character: a literal one that is not optional, or a plain or
// non-capturing group each of whose alternatives starts so. Conservative:
// anything else (escapes, classes, nested groups first) answers false.
bool starts_with_word_character(std::string_view rest) {
  if (rest.empty()) return false;
  if (is_ascii_word_character(rest[0])) return !starts_with_optional_quantifier(rest.substr(1));
  if (rest[0] != '(') return false;
  std::size_t i = 1;
  if (rest.substr(1, 2) == "?:") {
    i = 3;
  } else if (rest.substr(1, 1) == "?") {
    return false;  // lookarounds, named groups, inline flags
  }
  bool at_alternative_start = true;
  int depth = 0;
  bool in_class = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (at_alternative_start) {
      if (!is_ascii_word_character(c) || starts_with_optional_quantifier(rest.substr(i + 1))) {
        return false;
      }
      at_alternative_start = false;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return !starts_with_optional_quantifier(rest.substr(i + 1));
      --depth;
    } else if (c == '|' && depth == 0) {
      at_alternative_start = true;
    }
  }
  return false;  // unterminated group
}

void append_boundary(std::string& out, const ClassEscape& word, bool negated) {
  std::string w;
  append_class(w, word, false);
  if (negated) {
    out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  } else {
    out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  }
}

}  // namespace

std::string pcre2_unicode_version() {
  char version[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, version);
  // "14.0.0" -> "14.0": Age values are major.minor.
  std::string_view v(version);
  const auto first_dot = v.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : v.find('.', first_dot + 1);
  return std::string(v.substr(0, second_dot));
}

std::string same_line_sequence(std::string_view first, std::string_view second) {
  std::string out(first);
  out += "(?:.*";
  out += second;
  out += "|.*+(*SKIP)(*FAIL))";
  return out;
}

namespace {

// One left-to-right pass over a pattern, copying it with every escape that
// has a Unicode meaning replaced. It tracks only whether it stands inside
// brackets: a class escape becomes a class of its own outside them and is
// merged into the enclosing class inside them.
class Translator {
 public:
  Translator(std::string_view pattern, TranslateOptions options)
      : pattern_(pattern), options_(options) {
    out_.reserve(pattern.size() * 4);
  }

  std::string run() && {
    while (i_ < pattern_.size()) {
      const char c = pattern_[i_];
      if (c == '\\') {
        escape();
      } else {
        bracket_or_literal(c);
      }
    }
    if (in_class_) fail("unterminated class", pattern_);
    return std::move(out_);
  }

 private:
  // An opening bracket (with a leading '^' or a literal ']' copied along), a
  // closing one, or any other character, copied.
  void bracket_or_literal(char c) {
    if (c == '[' && !in_class_) {
      in_class_ = true;
      out_ += c;
      ++i_;
      if (i_ < pattern_.size() && pattern_[i_] == '^') out_ += pattern_[i_++];
      if (i_ < pattern_.size() && pattern_[i_] == ']') out_ += pattern_[i_++];  // literal ']'
      return;
    }
    if (c == '[' && in_class_ && i_ + 1 < pattern_.size() && pattern_[i_ + 1] == ':') {
      fail("POSIX class", pattern_);
    }
    if (c == ']' && in_class_) in_class_ = false;
    out_ += c;
    ++i_;
  }

  // The escape at i_ (a backslash and the character after it).
  void escape() {
    if (i_ + 1 >= pattern_.size()) fail("trailing backslash", pattern_);
    const char e = pattern_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D': class_escape(e); break;
      case 'b':
      case 'B': boundary(e == 'B'); break;
      case 'p':
      case 'P': property(e == 'P'); break;
      case 'Q':
      case 'c':
      case 'h':
      case 'H':
      case 'v':
      case 'V':
      case 'R':
      case 'X':
        // Quoting and control escapes would defeat the bracket tracking; the
        // whitespace and grapheme escapes have no translation here.
        fail(std::string("unsupported escape \\") + e, pattern_);
      default:
        out_ += '\\';
        out_ += e;
        break;
    }
  }

  // \w \s \d and their negations (the capital letters).
  void class_escape(char e) {
    const char lower = static_cast<char>(e | 0x20);
    const ClassEscape& cls = lower == 'w'   ? word()
                             : lower == 's' ? lazily(space_, SPACE_PROPERTIES)
                                            : lazily(digit_, DIGIT_PROPERTIES);
    append_escape(cls, e != lower);
  }

  // \b, or \B when `negated`. A \b before what can only begin with an ASCII
  // word character needs only its lookbehind (TranslateOptions).
  void boundary(bool negated) {
    if (in_class_) fail("\\b inside brackets", pattern_);
    if (!negated && options_.simplify_boundaries &&
        starts_with_word_character(pattern_.substr(i_))) {
      std::string w;
      append_class(w, word(), false);
      out_ += "(?<!" + w + ")";
    } else {
      append_boundary(out_, word(), negated);
    }
  }

  // \p{Name}, or \P{Name} when `negated`; i_ stands after the letter.
  void property(bool negated) {
    if (i_ >= pattern_.size() || pattern_[i_] != '{') fail("property without braces", pattern_);
    const auto close = pattern_.find('}', i_);
    if (close == std::string_view::npos) fail("unterminated property", pattern_);
    const std::string_view name = pattern_.substr(i_ + 1, close - i_ - 1);
    if (name.empty() || name.front() == '^') fail("negated property name", pattern_);
    i_ = close + 1;
    append_escape(class_escape_for("\\p{" + std::string(name) + "}", pattern_), negated);
  }

  void append_escape(const ClassEscape& cls, bool negated) {
    if (in_class_) {
      append_in_class(out_, cls, negated, pattern_);
    } else {
      append_class(out_, cls, negated);
    }
  }

  // The three classes are built on first use: most patterns need only one or
  // two of them, and each costs a walk over the newer code points.
  const ClassEscape& lazily(std::unique_ptr<ClassEscape>& slot, std::string_view properties) {
    if (!slot) slot = std::make_unique<ClassEscape>(class_escape_for(properties, pattern_));
    return *slot;
  }
  const ClassEscape& word() { return lazily(word_, WORD_PROPERTIES); }

  std::string_view pattern_;
  TranslateOptions options_;
  std::string out_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  std::unique_ptr<ClassEscape> word_;
  std::unique_ptr<ClassEscape> space_;
  std::unique_ptr<ClassEscape> digit_;
};

}  // namespace

std::string translate_pattern(std::string_view pattern, TranslateOptions options) {
  return Translator(pattern, options).run();
}

}  // namespace kest::cognition
