// JSON text read into a compact tree of values, for the snapshot reader and
// the span reader. Reading never recurses per nesting level, validates
// UTF-8, limits nesting to MAX_JSON_DEPTH and describes every failure with
// the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kest::base {

// Deepest accepted nesting of arrays and objects: 128 nested containers are
// read, the 129th is a parse error. Bounds the work of every traversal
// of a document, including the recursive ones.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

enum class JsonKind : std::uint8_t { Null, False, True, Number, String, Array, Object };

class JsonDocument;
struct JsonMember;

// A view of one value of a JsonDocument, which must outlive it. Cheap to
// copy; every accessor is total (a wrong kind gives an empty result).
class JsonValue {
 public:
  JsonKind kind() const;
  bool is(JsonKind k) const { return kind() == k; }

  // Byte offset in the source text of the value's last character (closing
  // quote or bracket, last digit or letter): where a sequential reader
  // stands once it has the whole value. Used to place errors.
  std::size_t last_offset() const;

  // String: the decoded text (valid UTF-8). Number: its text as written.
  // Other kinds: empty.
  std::string_view text() const;

  // A number written with digits only (no minus sign, fraction or
  // exponent) whose value fits 64 bits unsigned; nothing otherwise.
  std::optional<std::uint64_t> as_uint64() const;
  // A number written without fraction or exponent that fits 64 bits
  // signed (a minus sign allowed); nothing otherwise.
  std::optional<std::int64_t> as_int64() const;
  // A number as the nearest double, correctly rounded; beyond the double
  // range the result is an infinity, below it a zero, of the number's sign.
  // Not a number: 0.0.
  double as_double() const;

  // Number of elements of an array or members of an object; 0 otherwise.
  std::size_t size() const;

  // Object: the value of the last member named `key` (later duplicates win).
  // Linear in the number of members. Nothing for other kinds.
  std::optional<JsonValue> find(std::string_view key) const;

  class ElementIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // Array elements in order; empty for other kinds.
  Range<ElementIterator> elements() const;
  // Object members in document order, duplicates included; empty for other
  // kinds.
  Range<MemberIterator> members() const;

 private:
  friend class JsonDocument;
  JsonValue(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

struct JsonMember {
  std::string_view key;
  std::size_t key_last_offset;  // the closing quote of the key
  JsonValue value;
};

// One parsed document. Owns its values (a flat array of nodes and one text
// buffer), so it may outlive the source text. Movable, not meant for copying.
class JsonDocument {
 public:
  JsonValue root() const { return JsonValue(this, 0); }

 private:
  friend class JsonValue;
  friend class JsonDocumentBuilder;

  // Nodes in document order. A container is followed by its subtree; an
  // object's members are (key node, value subtree) pairs.
  struct Node {
    std::uint8_t kind;   // a JsonKind, or KEY
    std::uint32_t last;  // offset of the last character in the source
    std::uint32_t a;     // text: start in text_; container: index past its subtree
    std::uint32_t b;     // text: length; container: number of elements or members
  };
  static constexpr std::uint8_t KEY = 7;

  std::uint32_t next_sibling(std::uint32_t index) const;

  std::vector<Node> nodes_;
  std::string text_;  // decoded strings and keys, number texts
};

class JsonValue::ElementIterator {
 public:
  JsonValue operator*() const { return JsonValue(doc_, index_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  friend class JsonValue;
  ElementIterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

class JsonValue::MemberIterator {
 public:
  JsonMember operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class JsonValue;
  MemberIterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;  // the member's key node
};

// Reads `text` as exactly one JSON document (RFC 8259; only whitespace may
// follow it). Time and memory linear in the size of the text; stack use
// independent of its nesting. Texts of 4 GiB or more are refused. On failure
// the error is a description followed by the position, from
// json_error_position.
Result<JsonDocument> parse_json(std::string_view text);

// " at line <L> column <C>" for byte `offset` of `text`. Lines are counted
// by '\n' from 1. Columns count characters, not bytes (UTF-8 sequences, as
// Python indexes a str; a tab is one; each maximal ill-formed subpart of bad
// UTF-8 is one), from 1 at the start of the line, up to and including the
// one at `offset`; an offset at the end of the text names the column just
// after the last character.
std::string json_error_position(std::string_view text, std::size_t offset);

}  // namespace kest::base
