#include "cognition/lexicon.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode_data.h"
#include "base/utf8.h"
#include "cognition/word_lists.h"

// How the scanner matches the patterns' word lists.
//
// Every entry of the appraisal's and the gate's cue lists (word_lists.h)
// starts with an ASCII letter after a `\b`, which therefore only asks that no
// word character precede it (static_asserts below hold the lists to what the
// trie can read). So each list is a set of ASCII literals (an optional "'" or "s"
// written out as two literals), all kept in one trie over lowercase ASCII,
// and a match can only begin where the previous code point is not a word
// character. From every such position the trie is walked along the text
// while it has the next character: at most as far as the longest literal
// (14 bytes), so the scan stays linear.
//
// What follows a literal in its pattern decides whether it counts, and that
// is settled by the class of the next code point (or the end of the text):
//   - `\w*\b` after a stem, or `\w*` alone: always (the word ends somewhere);
//   - `\b` after the literal: a non-word character next if the literal ends
//     in a word character ("deadline"), a word character next if it does not
//     ("help!");
//   - `\s+` after a negation word: a White_Space character next, and then the
//     chain "(?:\w+\s+){0,2}(stem)" is checked by looking ahead.
// The two same-line concern patterns pair a first phrase with a later word;
// `.` matches neither a line feed nor an ill-formed byte, so the earliest end
// of a first phrase is remembered until the next such break, and a second
// word that starts at or after it completes the pair.
//
// Word character and white space have the Unicode meaning the patterns are
// translated to (pattern_syntax.h): Alphabetic, marks, Nd, Pc and
// Join_Control; White_Space. Under (?i), an ASCII letter also matches U+212A
// (k) and U+017F (s), and U+0130 and U+0131 sit next to i in Unicode's case
// data: texts with any of the four are left to the compiled patterns.

namespace kest::cognition {
namespace {

using word_lists::Cue;
using word_lists::CueGroup;
using word_lists::CueShape;

// What a literal of the trie stands for: one bit per cue group, set when a
// cue of that group matches, and the bits of the words that only count with
// more (a negation word, which needs its chain; each half of a same-line
// pair, which needs the other).
constexpr std::uint16_t group_bit(CueGroup group) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(group));
}
constexpr unsigned GROUPS = static_cast<unsigned>(CueGroup::Urgency) + 1;
constexpr std::uint16_t NEGATION_WORD = 1u << GROUPS;  // then \s+ and the negation chain

constexpr std::size_t count_shape(CueShape shape) {
  std::size_t n = 0;
  for (const Cue& cue : word_lists::CUES) n += cue.shape == shape;
  return n;
}
// The k-th same-line pair's first phrase and later word.
constexpr std::size_t PAIRS = count_shape(CueShape::SameLinePair);
constexpr std::uint16_t pair_first(std::size_t k) {
  return static_cast<std::uint16_t>(1u << (GROUPS + 1 + 2 * k));
}
constexpr std::uint16_t pair_second(std::size_t k) {
  return static_cast<std::uint16_t>(1u << (GROUPS + 2 + 2 * k));
}
static_assert(GROUPS + 1 + 2 * PAIRS <= 16, "the trie's group bits are 16 wide");
// Every bit beyond the groups': the words that only count with more.
constexpr std::uint16_t NEEDS_MORE = static_cast<std::uint16_t>(~0u << GROUPS);
static_assert(count_shape(CueShape::NegationChain) == 1, "the scanner follows one negation chain");

// The scanner reads every entry into its trie: lowercase ASCII letters,
// apostrophes, spaces and '!', an optional character marked by a following
// '?', each entry beginning with a letter (a `\b` before it then only asks
// that no word character precede).
constexpr bool trie_readable(std::string_view alternatives) {
  bool entry_start = true;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    const char c = alternatives[i];
    const bool letter = c >= 'a' && c <= 'z';
    if (entry_start && !letter) return false;
    entry_start = c == '|';
    if (letter || c == '|' || c == '\'' || c == ' ' || c == '!') continue;
    if (c == '?' && i > 0 && alternatives[i - 1] != '|' && alternatives[i - 1] != '?') continue;
    return false;
  }
  return !entry_start;
}
// The negation chain's targets are compared byte by byte, caselessly by
// OR-ing 0x20 (negated_stem_at), which is exact for letters only.
constexpr bool letters_only(std::string_view alternatives) {
  return std::all_of(alternatives.begin(), alternatives.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '|'; });
}
static_assert(std::all_of(std::begin(word_lists::CUES), std::end(word_lists::CUES),
                          [](const Cue& cue) {
                            if (cue.shape == CueShape::NegationChain) {
                              return trie_readable(cue.words) && letters_only(cue.second);
                            }
                            return trie_readable(cue.words) &&
                                   (cue.second.empty() || trie_readable(cue.second));
                          }),
              "a cue the lexicon scanner cannot read");

// The group each same-line pair counts for, in the order of the pairs.
constexpr std::array<std::uint16_t, PAIRS> PAIR_GROUP = [] {
  std::array<std::uint16_t, PAIRS> groups{};
  std::size_t k = 0;
  for (const Cue& cue : word_lists::CUES) {
    if (cue.shape == CueShape::SameLinePair) groups[k++] = group_bit(cue.group);
  }
  return groups;
}();

// The negation chain's targets, "(stem|...)\w*" after the skipped words,
// split and sorted at compile time, with the range of those that begin with
// each letter: the chain is checked after every negation word, and a word
// is compared only with the stems of its first letter.
constexpr std::string_view NEGATED_STEM_LIST = [] {
  for (const Cue& cue : word_lists::CUES) {
    if (cue.shape == CueShape::NegationChain) return cue.second;
  }
  return std::string_view{};
}();
constexpr std::size_t NEGATED_STEM_COUNT =
    static_cast<std::size_t>(std::count(NEGATED_STEM_LIST.begin(), NEGATED_STEM_LIST.end(), '|')) +
    1;
constexpr std::array<std::string_view, NEGATED_STEM_COUNT> NEGATED_STEMS = [] {
  std::array<std::string_view, NEGATED_STEM_COUNT> stems{};
  std::string_view rest = NEGATED_STEM_LIST;
  for (std::string_view& stem : stems) {
    const std::size_t bar = std::min(rest.find('|'), rest.size());
    stem = rest.substr(0, bar);
    rest.remove_prefix(std::min(bar + 1, rest.size()));
  }
  std::sort(stems.begin(), stems.end());
  return stems;
}();
struct StemRange {
  std::uint8_t begin = 0;
  std::uint8_t end = 0;
};
constexpr std::array<StemRange, 26> STEMS_BY_LETTER = [] {
  std::array<StemRange, 26> ranges{};
  for (std::size_t k = 0; k < NEGATED_STEM_COUNT; ++k) {
    StemRange& r = ranges[static_cast<std::size_t>(NEGATED_STEMS[k][0] - 'a')];
    if (r.begin == r.end) r.begin = static_cast<std::uint8_t>(k);
    r.end = static_cast<std::uint8_t>(k + 1);
  }
  return ranges;
}();
static_assert(NEGATED_STEM_COUNT < 256);

// What must follow a literal for it to count.
enum class Follow : std::uint8_t { Anything, Boundary, Space };

// The trie's alphabet: a-z (either case in the text), apostrophe, space, '!'.
constexpr int SYMBOLS = 29;
constexpr std::uint8_t NO_SYMBOL = 0xFF;

struct Node {
  std::array<std::uint16_t, SYMBOLS> next{};  // 0: no child (the root is never one)
  std::uint16_t always = 0;        // groups counted whatever follows
  std::uint16_t before_other = 0;  // ... when a non-word character or the end follows
  std::uint16_t before_word = 0;   // ... when a word character follows
  std::uint16_t before_space = 0;  // ... when White_Space follows
  bool terminal = false;           // any of the four is set
};

constexpr std::uint8_t symbol_of_char(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c == '\'') return 26;
  if (c == ' ') return 27;
  if (c == '!') return 28;
  return NO_SYMBOL;
}

// Character classes of ASCII bytes.
enum Class : std::uint8_t { OTHER = 0, WORD = 1, SPACE = 2 };

struct Tables {
  std::vector<Node> nodes;
  std::array<std::uint8_t, 128> symbol{};
  std::array<std::uint8_t, 128> ascii_class{};
  std::size_t longest_literal = 0;

  Tables() {
    nodes.emplace_back();
    for (int b = 0; b < 128; ++b) {
      symbol[b] = symbol_of_char(static_cast<char>(b));
      const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                        b == '_';
      const bool space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      ascii_class[b] = word ? WORD : space ? SPACE : OTHER;
    }
    std::size_t pair = 0;
    for (const Cue& cue : word_lists::CUES) {
      const std::uint16_t group = group_bit(cue.group);
      switch (cue.shape) {
        case CueShape::Stem: add_list(cue.words, group, Follow::Anything); break;
        case CueShape::Word: add_list(cue.words, group, Follow::Boundary); break;
        case CueShape::SameLinePair:
          add_list(cue.words, pair_first(pair), Follow::Boundary);
          add_list(cue.second, pair_second(pair), Follow::Anything);
          ++pair;
          break;
        case CueShape::NegationChain:
          // The targets are NEGATED_STEMS, looked for by negated_stem_at.
          add_list(cue.words, NEGATION_WORD, Follow::Space);
          break;
      }
    }
  }

  // Calls `f` with every literal of an alternation.
  template <class F>
  static void for_each_literal(std::string_view alternatives, F&& f) {
    std::string_view rest = alternatives;
    while (!rest.empty()) {
      const auto bar = rest.find('|');
      const std::string_view alternative = rest.substr(0, bar);
      rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      for (const std::string& literal : expand(alternative)) f(literal);
    }
  }

  void add_list(std::string_view alternatives, std::uint16_t bits, Follow follow) {
    for_each_literal(alternatives, [&](const std::string& literal) { add(literal, bits, follow); });
  }

  // "isn'?t" -> "isnt", "isn't": every choice of the optional characters.
  static std::vector<std::string> expand(std::string_view alternative) {
    std::vector<std::string> out{""};
    for (std::size_t i = 0; i < alternative.size(); ++i) {
      const char c = alternative[i];
      const bool optional = i + 1 < alternative.size() && alternative[i + 1] == '?';
      const std::size_t n = out.size();
      for (std::size_t k = 0; k < n; ++k) {
        if (optional) out.push_back(out[k]);
        out[k] += c;
      }
      if (optional) ++i;
    }
    return out;
  }

  void add(const std::string& literal, std::uint16_t bits, Follow follow) {
    std::size_t node = 0;
    for (char c : literal) {
      const std::uint8_t s = symbol_of_char(c);
      if (nodes[node].next[s] == 0) {
        nodes[node].next[s] = static_cast<std::uint16_t>(nodes.size());
        nodes.emplace_back();
      }
      node = nodes[node].next[s];
    }
    longest_literal = std::max(longest_literal, literal.size());
    Node& n = nodes[node];
    n.terminal = true;
    switch (follow) {
      case Follow::Anything: n.always |= bits; break;
      case Follow::Space: n.before_space |= bits; break;
      case Follow::Boundary: {
        const char last = literal.back();
        const bool ends_in_word = (last >= 'a' && last <= 'z');
        (ends_in_word ? n.before_other : n.before_word) |= bits;
        // White_Space is a non-word character too.
        if (ends_in_word) n.before_space |= bits;
        break;
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

struct CodePoint {
  std::uint8_t cls = OTHER;
  bool upper = false;
  bool ill_formed = false;
  bool special = false;  // one of the four caseless specials
};

// Decodes and classifies the non-ASCII code point at `i`, advancing `i` as
// next_code_point (cognition/unicode.h) does.
CodePoint decode_non_ascii(std::string_view text, std::size_t& i) {
  const base::Utf8Step step = base::decode_utf8(text, i);
  i += step.length;
  CodePoint cp;
  if (!step.ok) {
    cp.ill_formed = true;
    return cp;
  }
  const char32_t c = step.c;
  cp.special = c == 0x0130 || c == 0x0131 || c == 0x017F || c == 0x212A;
  using base::GeneralCategory;
  const GeneralCategory category = base::general_category(c);
  const bool word = base::has_property(c, base::ALPHABETIC) || category == GeneralCategory::Mn ||
                    category == GeneralCategory::Mc || category == GeneralCategory::Me ||
                    category == GeneralCategory::Nd || category == GeneralCategory::Pc ||
                    base::has_property(c, base::JOIN_CONTROL);
  cp.cls = word ? WORD : base::has_property(c, base::WHITE_SPACE) ? SPACE : OTHER;
  cp.upper = base::has_property(c, base::UPPERCASE);
  return cp;
}

// The class of the code point at `i`, advancing `i`.
std::uint8_t class_at(const Tables& t, std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return t.ascii_class[b];
  }
  return decode_non_ascii(text, i).cls;
}

bool negated_stem_at(std::string_view text, std::size_t i) {
  const unsigned letter = (static_cast<unsigned char>(text[i]) | 0x20u) - 'a';
  if (letter >= 26) return false;
  const StemRange range = STEMS_BY_LETTER[letter];
  for (std::size_t s = range.begin; s < range.end; ++s) {
    const std::string_view stem = NEGATED_STEMS[s];
    if (text.size() - i < stem.size()) continue;
    bool same = true;
    for (std::size_t k = 1; k < stem.size() && same; ++k) {
      same = (static_cast<unsigned char>(text[i + k]) | 0x20) == static_cast<unsigned char>(stem[k]);
    }
    if (same) return true;
  }
  return false;
}

// "\s+(?:\w+\s+){0,2}(stem)" from byte `i`, where a White_Space character
// begins (the negation word just ended). Each call reads at most three runs
// of white space and two words, and each word of the text is read by at most
// the three negation words before it, so the scan stays linear.
bool negation_chain_at(const Tables& t, std::string_view text, std::size_t i) {
  for (int skipped = 0;; ++skipped) {
    // \s+ (the first run is known to begin at i).
    std::size_t runs = 0;
    while (i < text.size()) {
      std::size_t j = i;
      if (class_at(t, text, j) != SPACE) break;
      i = j;
      ++runs;
    }
    if (runs == 0 || i >= text.size()) return false;
    if (negated_stem_at(text, i)) return true;
    if (skipped == 2) return false;
    // \w+
    std::size_t letters = 0;
    while (i < text.size()) {
      std::size_t j = i;
      if (class_at(t, text, j) != WORD) break;
      i = j;
      ++letters;
    }
    if (letters == 0 || i >= text.size()) return false;
  }
}

constexpr std::size_t NONE = SIZE_MAX;

}  // namespace

namespace {

// Byte flags of the main loop.
enum : std::uint8_t {
  F_WORD = 1,
  F_SPACE = 2,
  F_CAPITAL = 4,
  F_RECALL_END = 8,  // last letter of "before", "earlier", "previous"
  F_MARK = 16,       // ! ? . or a line feed
  F_START = 32,      // begins a literal of the trie
  F_RARE = F_CAPITAL | F_RECALL_END | F_MARK,
};

struct ByteFlags {
  std::array<std::uint8_t, 128> f{};
  explicit ByteFlags(const Tables& t) {
    for (int b = 0; b < 128; ++b) {
      const char c = static_cast<char>(b);
      std::uint8_t v = 0;
      if (t.ascii_class[b] == WORD) v |= F_WORD;
      if (t.ascii_class[b] == SPACE) v |= F_SPACE;
      if (c >= 'A' && c <= 'Z') v |= F_CAPITAL;
      if ((c | 0x20) == 'e' || (c | 0x20) == 'r' || (c | 0x20) == 's') v |= F_RECALL_END;
      if (c == '!' || c == '?' || c == '.' || c == '\n') v |= F_MARK;
      if (t.symbol[b] != NO_SYMBOL && t.nodes[0].next[t.symbol[b]] != 0) v |= F_START;
      f[b] = v;
    }
  }
};

const ByteFlags& byte_flags() {
  static const ByteFlags flags(tables());
  return flags;
}

// Whether `word` (lowercase ASCII letters) ends at byte `end` - 1 of the
// text, in either case. OR-ing 0x20 maps exactly the two cases of a letter
// onto its lowercase form and no other byte onto a letter.
bool ends_with_caseless(std::string_view text, std::size_t end, std::string_view word) {
  if (end < word.size()) return false;
  const char* p = text.data() + end - word.size();
  for (std::size_t k = 0; k < word.size(); ++k) {
    if ((static_cast<unsigned char>(p[k]) | 0x20) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// What the walks found, in the order of their starts.
struct Matches {
  std::uint16_t found = 0;  // group bits, and the bits of the words seen
  // The earliest end of each pair's first phrase on this line.
  std::array<std::size_t, PAIRS> first_end = filled(NONE);

  static constexpr std::array<std::size_t, PAIRS> filled(std::size_t v) {
    std::array<std::size_t, PAIRS> a{};
    a.fill(v);
    return a;
  }
};

// The class of the code point at byte `at`, or END past the text.
constexpr std::uint8_t END = 3;
std::uint8_t class_after(const Tables& t, std::string_view text, std::size_t at) {
  if (at >= text.size()) return END;
  return class_at(t, text, at);
}

// A literal that ends at byte `end`, begun at `start`, and counts for more
// than its group: the first phrase of a same-line pair (its earliest end on
// the line is kept), the later word of one (the pair counts if a first phrase
// ended before it began), or a negation word (the guard counts if the chain
// follows).
void settle_needs_more(const Tables& t, std::string_view text, std::size_t start, std::size_t end,
                       std::uint16_t hit, Matches& m) {
  for (std::size_t k = 0; k < PAIRS; ++k) {
    if (hit & pair_first(k)) m.first_end[k] = std::min(m.first_end[k], end);
    if ((hit & pair_second(k)) && start >= m.first_end[k]) m.found |= PAIR_GROUP[k];
  }
  constexpr std::uint16_t GUARD = group_bit(CueGroup::NegationGuard);
  if ((hit & NEGATION_WORD) && !(m.found & GUARD) && negation_chain_at(t, text, end)) {
    m.found |= GUARD;
  }
}

// Walks the trie from byte `start` (no word character before it) and
// settles every literal on the way.
void walk(const Tables& t, std::string_view text, std::size_t start, Matches& m) {
  std::uint16_t node = 0;
  for (std::size_t j = start; j < text.size();) {
    const auto b = static_cast<unsigned char>(text[j]);
    if (b >= 0x80) return;
    const std::uint8_t sym = t.symbol[b];
    if (sym == NO_SYMBOL) return;
    node = t.nodes[node].next[sym];
    if (node == 0) return;
    ++j;
    const Node& n = t.nodes[node];
    if (!n.terminal) continue;
    const std::uint8_t cls = class_after(t, text, j);
    std::uint16_t hit = n.always;
    if (cls == OTHER || cls == END) hit |= n.before_other;
    if (cls == WORD) hit |= n.before_word;
    if (cls == SPACE) hit |= n.before_space;
    if (hit == 0) continue;
    m.found |= hit;
    // Most literals count for their group alone; the words that need more
    // (a pair's half, a negation word) are settled apart.
    if ((hit & NEEDS_MORE) != 0) settle_needs_more(t, text, start, j, hit, m);
  }
}

}  // namespace

// The trailing White_Space of `text`, read backwards from its end: its
// length in bytes and in code points. A code point is recognised by its lead
// byte and must decode to exactly the bytes up to where the reading stands;
// anything else (an ill-formed sequence among them) is not white space, and
// the forward reading would have split it the same way: no valid sequence
// can begin inside another.
std::pair<std::size_t, std::size_t> trailing_white_space(const Tables& t, std::string_view text) {
  std::size_t end = text.size();
  std::size_t code_points = 0;
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (t.ascii_class[last] != SPACE) break;
      --end;
    } else {
      std::size_t start = end - 1;
      while (start > 0 && end - start < 4 &&
             base::is_continuation_byte(static_cast<unsigned char>(text[start]))) {
        --start;
      }
      std::size_t j = start;
      const CodePoint cp = decode_non_ascii(text, j);
      if (j != end || cp.ill_formed || cp.cls != SPACE) break;
      end = start;
    }
    ++code_points;
  }
  return {text.size() - end, code_points};
}

LexiconScan scan_lexicon(std::string_view text) {
  const Tables& t = tables();
  const auto& flags = byte_flags().f;
  LexiconScan scan;
  Matches m;
  std::uint8_t previous_word = 0;
  bool recalls = false;
  bool ascii = true;
  bool needs_patterns = false;
  std::size_t uppercase = 0;
  std::size_t extra = 0;  // bytes beyond the first of multi-byte code points
  std::size_t leading = NONE;  // code points before the first non-space

  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      const std::uint8_t f = flags[b];
      if (f & F_RARE) {
        uppercase += (f & F_CAPITAL) != 0;
        if ((f & F_RECALL_END) && !recalls) {
          const unsigned char lower = b | 0x20;
          recalls = lower == 'e'   ? ends_with_caseless(text, i, "before")
                    : lower == 'r' ? ends_with_caseless(text, i, "earlier")
                                   : ends_with_caseless(text, i, "previous");
        }
        if (f & F_MARK) {
          if (b == '!') {
            ++scan.exclamations;
            if (at >= 2 && text[at - 1] == '!' && text[at - 2] == '!') scan.triple_exclamation = true;
          } else if (b == '.') {
            if (at >= 2 && text[at - 1] == '.' && text[at - 2] == '.') scan.ellipsis = true;
          } else if (b == '?') {
            ++scan.questions;
          } else {  // a line feed ends the same-line pairs
            m.first_end = Matches::filled(NONE);
          }
        }
      }
      if ((f & F_START) && !previous_word) walk(t, text, at, m);
      if (leading == NONE && !(f & F_SPACE)) {
        leading = at - extra;
        scan.trimmed_begin = at;
      }
      previous_word = f & F_WORD;
      continue;
    }
    const CodePoint cp = decode_non_ascii(text, i);
    ascii = false;
    uppercase += cp.upper;
    needs_patterns |= cp.special;
    // No match crosses an ill-formed byte.
    if (cp.ill_formed) m.first_end = Matches::filled(NONE);
    if (leading == NONE && cp.cls != SPACE) {
      leading = at - extra;
      scan.trimmed_begin = at;
    }
    extra += i - at - 1;
    previous_word = cp.cls == WORD;
  }

  scan.code_points = size - extra;
  scan.uppercase = uppercase;
  scan.ascii = ascii;
  scan.needs_patterns = needs_patterns;
  if (leading != NONE) {
    const auto [trailing_bytes, trailing] = trailing_white_space(t, text);
    scan.trimmed_end = size - trailing_bytes;
    scan.trimmed_code_points = scan.code_points - leading - trailing;
  }
  if (!needs_patterns) {
    scan.recalls = recalls;
    const auto found = [&m](CueGroup group) { return (m.found & group_bit(group)) != 0; };
    scan.negation_guard = found(CueGroup::NegationGuard);
    scan.strong_negative = found(CueGroup::StrongNegative);
    scan.concern = found(CueGroup::Concern);
    scan.strong_positive = found(CueGroup::StrongPositive);
    scan.mild_positive = found(CueGroup::MildPositive);
    scan.urgency = found(CueGroup::Urgency);
  }
  return scan;
}

}  // namespace kest::cognition
