#include "cognition/keywords.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "cognition/unicode.h"
#include "cognition/word_lists.h"

namespace kest::cognition {

namespace {

// Words of at most 7 bytes packed into an integer, one byte each, first
// byte highest: equal words give equal numbers, and a word of other lengths
// or with bytes beyond ASCII is never packed.
constexpr std::size_t PACKED_MAX = 7;

constexpr std::uint64_t pack(std::string_view word) {
  std::uint64_t v = 0;
  for (char c : word) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// ASCII lowercase of one byte; other bytes unchanged.
constexpr unsigned char lower_ascii(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b | 0x20) : b;
}

// The stop words (3 to 7 bytes) and the short tokens kept despite
// MIN_KEYWORD_BYTES (2 and 3 bytes) of word_lists.h, as one open-addressing
// table of packed words, built on first use and read-only afterwards: one
// multiplication and a probe or two per word.
class WordTable {
 public:
  enum Kind : std::uint8_t { NONE = 0, STOP = 1, SHORT_TOKEN = 2 };

  WordTable() {
    for (std::string_view w : word_lists::STOP_WORDS) insert(pack(w), STOP);
    for (std::string_view w : word_lists::SHORT_TOKENS) insert(pack(w), SHORT_TOKEN);
  }

  std::uint8_t kind(std::uint64_t packed) const {
    for (std::size_t i = slot(packed);; i = (i + 1) % SLOTS) {
      if (keys_[i] == packed) return kinds_[i];
      if (keys_[i] == 0) return NONE;
    }
  }

 private:
  static constexpr std::size_t SLOTS = 512;  // a quarter full: short probes
  static std::size_t slot(std::uint64_t packed) {
    return static_cast<std::size_t>((packed * 0x9E3779B97F4A7C15ull) >> 55);  // 9 bits
  }
  void insert(std::uint64_t packed, Kind kind) {
    std::size_t i = slot(packed);
    while (keys_[i] != 0 && keys_[i] != packed) i = (i + 1) % SLOTS;
    keys_[i] = packed;
    kinds_[i] |= kind;
  }
  std::array<std::uint64_t, SLOTS> keys_{};
  std::array<std::uint8_t, SLOTS> kinds_{};
};

const WordTable& word_table() {
  static const WordTable table;
  return table;
}

// A trimmed word with its sort key: the first eight bytes, ASCII lowered,
// first byte highest, zero-padded. A word ends in an alphanumeric character
// (never a zero byte), so for two words of at most eight bytes equal keys
// mean equal words, and keys order words as their bytes do.
struct Word {
  std::string_view text;
  std::uint64_t key = 0;
};

constexpr std::size_t KEY_BYTES = 8;

// ASCII capitals of the eight bytes lowered at once: 0x20 added to every
// byte in 'A'..'Z', nothing else changed (bytes beyond ASCII included).
std::uint64_t lower_ascii8(std::uint64_t x) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGH = 0x8080808080808080ull;
  const std::uint64_t low7 = x & ~HIGH;
  const std::uint64_t ge_a = (low7 + (0x80 - 'A') * ONES) & HIGH;      // >= 'A' (low 7 bits)
  const std::uint64_t gt_z = (low7 + (0x80 - 'Z' - 1) * ONES) & HIGH;  // > 'Z'
  const std::uint64_t upper = ge_a & ~gt_z & ~x;                         // and below 0x80
  return x | (upper >> 2);
}

// `text` lies inside a buffer that ends at `buffer_end`: when eight bytes
// are there to read, one load serves, and the bytes past the word are masked.
Word make_word(std::string_view text, const char* buffer_end) {
  const std::size_t n = std::min(text.size(), KEY_BYTES);
  std::uint64_t bytes = 0;
  if (buffer_end - text.data() >= static_cast<std::ptrdiff_t>(KEY_BYTES)) {
    std::memcpy(&bytes, text.data(), KEY_BYTES);
    if (n < KEY_BYTES) {
      const std::uint64_t keep = (std::uint64_t{1} << (8 * n)) - 1;  // the first n bytes
      bytes = std::endian::native == std::endian::little ? bytes & keep
                                                         : bytes & ~(~std::uint64_t{0} >> (8 * n));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      reinterpret_cast<unsigned char*>(&bytes)[i] = static_cast<unsigned char>(text[i]);
    }
  }
  // Memory order to first-byte-highest.
  const std::uint64_t lowered = lower_ascii8(bytes);
  if constexpr (std::endian::native == std::endian::little) {
    return Word{text, __builtin_bswap64(lowered)};
  } else {
    return Word{text, lowered};
  }
}

// Whether a trimmed, non-empty word is a keyword.
bool is_keyword(const Word& w, const WordTable& table) {
  const std::size_t n = w.text.size();
  // Stop words and short tokens are all 2 to 7 bytes of ASCII.
  if (n > PACKED_MAX) return true;
  if ((w.key & 0x8080808080808080ull) != 0) return n >= MIN_KEYWORD_BYTES;
  const std::uint8_t kind = table.kind(w.key >> (8 * (KEY_BYTES - n)));
  if (n < MIN_KEYWORD_BYTES) return (kind & WordTable::SHORT_TOKEN) != 0;
  return (kind & WordTable::STOP) == 0;
}

// Byte order of the ASCII-lowered forms: <0, 0 or >0.
int compare_lowered(const Word& a, const Word& b) {
  if (a.key != b.key) return a.key < b.key ? -1 : 1;
  if (a.text.size() <= KEY_BYTES && b.text.size() <= KEY_BYTES) return 0;
  const std::size_t n = std::min(a.text.size(), b.text.size());
  for (std::size_t i = KEY_BYTES; i < n; ++i) {
    const unsigned char x = lower_ascii(static_cast<unsigned char>(a.text[i]));
    const unsigned char y = lower_ascii(static_cast<unsigned char>(b.text[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.text.size() < b.text.size() ? -1 : a.text.size() > b.text.size() ? 1 : 0;
}

// The MAX_KEYWORDS smallest distinct words seen so far, kept sorted as they
// arrive: exactly what sorting all of them and cutting would keep, without
// holding more than ten (a long text has tens of thousands of words).
class SmallestWords {
 public:
  void offer(const Word& word) {
    if (size_ == MAX_KEYWORDS && compare_lowered(word, words_[size_ - 1]) >= 0) return;
    std::size_t i = size_;
    while (i > 0) {
      const int c = compare_lowered(word, words_[i - 1]);
      if (c == 0) return;  // already kept
      if (c > 0) break;
      --i;
    }
    const std::size_t end = size_ == MAX_KEYWORDS ? size_ - 1 : size_;
    for (std::size_t k = end; k > i; --k) words_[k] = words_[k - 1];
    words_[i] = word;
    if (size_ < MAX_KEYWORDS) ++size_;
  }

  PackedWords packed() const {
    PackedWords out;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < size_; ++i) bytes += words_[i].text.size() + 5;  // 5: longest length
    out.reserve(bytes);
    for (std::size_t i = 0; i < size_; ++i) out.push_back_ascii_lowered(words_[i].text);
    return out;
  }

  std::vector<std::string> lowered() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      std::string& w = out.emplace_back(words_[i].text);
      for (char& c : w) c = static_cast<char>(lower_ascii(static_cast<unsigned char>(c)));
    }
    return out;
  }

 private:
  std::array<Word, MAX_KEYWORDS> words_{};
  std::size_t size_ = 0;
};

// The separator class: White_Space plus , ; : ! ? . ( ) [ ] { } / and \.
// A run of separators splits like one, and empty pieces are skipped, so a
// character test is all the splitting needs.
bool is_separator_punctuation(char32_t c) {
  switch (c) {
    case ',': case ';': case ':': case '!': case '?': case '.':
    case '(': case ')': case '[': case ']': case '{': case '}':
    case '/': case '\\':
      return true;
    default:
      return false;
  }
}

enum CharKind : std::uint8_t { INNER = 0, ALNUM = 1, SEPARATOR = 2 };

struct AsciiKinds {
  std::array<std::uint8_t, 128> kind{};
  AsciiKinds() {
    for (char32_t c = 0; c < 128; ++c) {
      kind[c] = is_separator_punctuation(c) || is_white_space(c) ? SEPARATOR
                : is_alphanumeric(c)                               ? ALNUM
                                                                   : INNER;
    }
  }
};

const AsciiKinds& ascii_kinds() {
  static const AsciiKinds kinds;
  return kinds;
}

// One pass: pieces between separators, trimmed to their first and last
// alphanumeric characters, filtered and offered to the smallest ten. Reads
// ASCII letters in either case as lowercase; the caller lowercases text
// beyond ASCII first.
template <class Out>
Out keywords_in(std::string_view s) {
  const auto& kinds = ascii_kinds().kind;
  const WordTable& table = word_table();
  SmallestWords smallest;
  std::size_t first = std::string_view::npos;  // first alphanumeric of the piece
  std::size_t last_end = 0;                     // end of its last alphanumeric
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint8_t kind;
    if (b < 0x80) {
      ++i;
      kind = kinds[b];
      if (kind == ALNUM) {
        // Most bytes lie inside words: the rest of an ASCII run in one
        // tight loop.
        if (first == std::string_view::npos) first = start;
        while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 &&
               kinds[static_cast<unsigned char>(s[i])] == ALNUM) {
          ++i;
        }
        last_end = i;
        continue;
      }
    } else {
      const char32_t c = base::next_code_point(s, i);
      kind = is_white_space(c) ? SEPARATOR : is_alphanumeric(c) ? ALNUM : INNER;
    }
    if (kind == ALNUM) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    } else if (kind == SEPARATOR && first != std::string_view::npos) {
      const Word word = make_word(s.substr(first, last_end - first), s.data() + s.size());
      if (is_keyword(word, table)) smallest.offer(word);
      first = std::string_view::npos;
    }
  }
  if (first != std::string_view::npos) {
    const Word word = make_word(s.substr(first, last_end - first), s.data() + s.size());
    if (is_keyword(word, table)) smallest.offer(word);
  }
  if constexpr (std::is_same_v<Out, PackedWords>) {
    return smallest.packed();
  } else {
    return smallest.lowered();
  }
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, sizeof chunk);
    high |= chunk;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

std::vector<std::string> extract_keywords(std::string_view text) {
  // ASCII text is lowercased on the fly; only other text needs the full
  // Unicode mapping first (its lengths and classes may change).
  if (is_ascii(text)) return keywords_in<std::vector<std::string>>(text);
  return keywords_in<std::vector<std::string>>(to_lower(text));
}

PackedWords extract_packed_keywords(std::string_view text) {
  if (is_ascii(text)) return keywords_in<PackedWords>(text);
  return keywords_in<PackedWords>(to_lower(text));
}

namespace {

template <class Words>
std::string label_of(const Words& tokens) {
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

}  // namespace

std::string topic_cluster_label(const std::vector<std::string>& tokens) { return label_of(tokens); }
std::string topic_cluster_label(const PackedWords& tokens) { return label_of(tokens); }

}  // namespace kest::cognition
