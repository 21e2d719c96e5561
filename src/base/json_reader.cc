#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "base/utf8.h"

namespace kest::base {

// ---------------------------------------------------------------------------
// Values

JsonKind JsonValue::kind() const { return static_cast<JsonKind>(doc_->nodes_[index_].kind); }

std::size_t JsonValue::last_offset() const { return doc_->nodes_[index_].last; }

std::string_view JsonValue::text() const {
  const auto& n = doc_->nodes_[index_];
  if (n.kind != static_cast<std::uint8_t>(JsonKind::String) &&
      n.kind != static_cast<std::uint8_t>(JsonKind::Number)) {
    return {};
  }
  return std::string_view(doc_->text_).substr(n.a, n.b);
}

namespace {

// The whole text of a number as an integer of type T: from_chars takes no
// sign for unsigned types, and requiring it to consume the whole text rules
// out fractions and exponents.
template <class T>
std::optional<T> whole_number(std::string_view t) {
  T v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> JsonValue::as_uint64() const {
  if (!is(JsonKind::Number)) return std::nullopt;
  return whole_number<std::uint64_t>(text());
}

std::optional<std::int64_t> JsonValue::as_int64() const {
  if (!is(JsonKind::Number)) return std::nullopt;
  return whole_number<std::int64_t>(text());
}

namespace {

// For a number whose value lies outside the double range: whether it is
// huge (true) or tiny (false). Such numbers are more than 300 orders of
// magnitude away from 1, so the position of the first significant digit
// plus the written exponent (both saturating) decides it.
bool is_huge_magnitude(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  std::int64_t order = 0;  // decimal order of the first significant digit
  bool seen_digit = false, in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
    } else if (!seen_digit && t[i] == '0') {
      if (in_fraction) --order;
    } else if (!seen_digit) {
      seen_digit = true;
      if (in_fraction) --order;
    } else if (!in_fraction && order < (std::int64_t{1} << 40)) {
      ++order;
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

}  // namespace

double JsonValue::as_double() const {
  if (!is(JsonKind::Number)) return 0.0;
  const std::string_view t = text();
  double v = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = t[0] == '-';
    const double magnitude = is_huge_magnitude(t) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  return v;
}

std::size_t JsonValue::size() const {
  const auto& n = doc_->nodes_[index_];
  if (n.kind != static_cast<std::uint8_t>(JsonKind::Array) &&
      n.kind != static_cast<std::uint8_t>(JsonKind::Object)) {
    return 0;
  }
  return n.b;
}

std::optional<JsonValue> JsonValue::find(std::string_view key) const {
  std::optional<JsonValue> found;
  for (const JsonMember m : members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

JsonValue::Range<JsonValue::ElementIterator> JsonValue::elements() const {
  if (!is(JsonKind::Array)) return {ElementIterator(doc_, 0), ElementIterator(doc_, 0)};
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, doc_->nodes_[index_].a)};
}

JsonValue::Range<JsonValue::MemberIterator> JsonValue::members() const {
  if (!is(JsonKind::Object)) return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, doc_->nodes_[index_].a)};
}

JsonValue::ElementIterator& JsonValue::ElementIterator::operator++() {
  index_ = doc_->next_sibling(index_);
  return *this;
}

JsonMember JsonValue::MemberIterator::operator*() const {
  const auto& k = doc_->nodes_[index_];
  return JsonMember{std::string_view(doc_->text_).substr(k.a, k.b), k.last,
                    JsonValue(doc_, index_ + 1)};
}

JsonValue::MemberIterator& JsonValue::MemberIterator::operator++() {
  index_ = doc_->next_sibling(index_ + 1);
  return *this;
}

std::uint32_t JsonDocument::next_sibling(std::uint32_t index) const {
  const auto& n = nodes_[index];
  if (n.kind == static_cast<std::uint8_t>(JsonKind::Array) ||
      n.kind == static_cast<std::uint8_t>(JsonKind::Object)) {
    return n.a;
  }
  return index + 1;
}

// ---------------------------------------------------------------------------
// Positions

std::string json_error_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  // Characters as the rest of the system decodes them: each maximal
  // ill-formed subpart of bad UTF-8 counts as one (a U+FFFD).
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    std::size_t next = i;
    next_code_point(text, next);
    if (next > offset) break;  // `offset` lies inside this character
    ++column;
    i = next;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// The input for RapidJSON: a byte range that reads as NUL past its end, the
// end marker RapidJSON looks for. Not copy-optimised (RapidJSON's default
// for unknown streams), so Tell() in the handler is the true position.
class ByteStream {
 public:
  using Ch = char;
  explicit ByteStream(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  // Write side, required by the stream concept; unused without in-situ parsing.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

struct PendingError {
  std::size_t offset;
  std::string description;
};

}  // namespace

// Turns RapidJSON's events into JsonDocument nodes. Open containers are kept
// on a stack bounded by MAX_JSON_DEPTH; a deeper one stops the parse.
class JsonDocumentBuilder
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonDocumentBuilder> {
 public:
  using SizeType = rapidjson::SizeType;

  JsonDocumentBuilder(const ByteStream& in, std::string_view source, JsonDocument& doc)
      : in_(in), source_(source), doc_(doc) {
    open_.reserve(MAX_JSON_DEPTH);
  }

  bool Null() { return scalar(JsonKind::Null); }
  bool Bool(bool b) { return scalar(b ? JsonKind::True : JsonKind::False); }

  bool RawNumber(const char*, SizeType length, bool) {
    // The text comes from the source itself: the parser may have been given
    // a copy with some numbers rewritten (see parse_json).
    const std::size_t end = in_.Tell();
    return text_node(static_cast<std::uint8_t>(JsonKind::Number),
                     source_.substr(end - length, length), end - 1);
  }

  bool String(const char* s, SizeType length, bool) {
    return string_node(static_cast<std::uint8_t>(JsonKind::String), std::string_view(s, length));
  }
  bool Key(const char* s, SizeType length, bool) {
    return string_node(JsonDocument::KEY, std::string_view(s, length));
  }

  bool StartObject() { return open(JsonKind::Object); }
  bool StartArray() { return open(JsonKind::Array); }
  bool EndObject(SizeType members) { return close(members); }
  bool EndArray(SizeType elements) { return close(elements); }

  const std::optional<PendingError>& error() const { return error_; }

 private:
  bool scalar(JsonKind kind) {
    doc_.nodes_.push_back({static_cast<std::uint8_t>(kind), last_of_token(), 0, 0});
    return true;
  }

  bool string_node(std::uint8_t kind, std::string_view s) {
    // The input is validated as UTF-8, but a \u escape of a lone low
    // surrogate (\uDC00 to \uDFFF) is encoded by RapidJSON as ED B0..BF xx,
    // which is not UTF-8. Strings leave this reader as valid UTF-8.
    for (const char* p = static_cast<const char*>(std::memchr(s.data(), '\xED', s.size()));
         p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '\xED', s.size() - (p + 1 - s.data())))) {
      if (p + 1 < s.data() + s.size() && static_cast<unsigned char>(p[1]) >= 0xA0) {
        error_ = PendingError{last_of_token(), "lone surrogate in a \\u escape"};
        return false;
      }
    }
    return text_node(kind, s, last_of_token());
  }

  bool text_node(std::uint8_t kind, std::string_view s, std::size_t last) {
    const auto start = static_cast<std::uint32_t>(doc_.text_.size());
    doc_.text_.append(s);
    doc_.nodes_.push_back(
        {kind, static_cast<std::uint32_t>(last), start, static_cast<std::uint32_t>(s.size())});
    return true;
  }

  bool open(JsonKind kind) {
    // RapidJSON calls StartObject/StartArray with the bracket not yet taken.
    if (open_.size() == MAX_JSON_DEPTH) {
      error_ = PendingError{in_.Tell(),
                            "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"};
      return false;
    }
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size()));
    doc_.nodes_.push_back({static_cast<std::uint8_t>(kind), 0, 0, 0});
    return true;
  }

  bool close(SizeType count) {
    // The closing bracket is not yet taken either: Tell() is its offset.
    auto& n = doc_.nodes_[open_.back()];
    open_.pop_back();
    n.last = static_cast<std::uint32_t>(in_.Tell());
    n.a = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.b = count;
    return true;
  }

  // Scalars and keys are reported with their token fully taken.
  std::uint32_t last_of_token() const { return static_cast<std::uint32_t>(in_.Tell() - 1); }

  const ByteStream& in_;
  std::string_view source_;
  JsonDocument& doc_;
  std::vector<std::uint32_t> open_;
  std::optional<PendingError> error_;
};

namespace {

constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view expectation(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid: return "expected a JSON value";
    case kParseErrorDocumentRootNotSingular: return "trailing characters after the JSON document";
    case kParseErrorObjectMissName: return "expected a member name in double quotes";
    case kParseErrorObjectMissColon: return "expected ':' after the member name";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected ',' or '}' after the member";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected ',' or ']' after the element";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "expected four hex digits after \\u";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "expected a low surrogate \\uDC00 to \\uDFFF after a high surrogate";
    case kParseErrorStringEscapeInvalid: return "invalid escape sequence";
    case kParseErrorStringMissQuotationMark: return "expected '\"' to close the string";
    case kParseErrorStringInvalidEncoding: return "invalid UTF-8 in a string";
    case kParseErrorNumberTooBig: return "number too large";
    case kParseErrorNumberMissFraction: return "expected a digit after the decimal point";
    case kParseErrorNumberMissExponent: return "expected a digit in the exponent";
    default: return "invalid JSON";
  }
}

std::string describe(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset) {
  using namespace rapidjson;
  const bool at_end = offset >= text.size();
  const auto c = at_end ? 0u : static_cast<unsigned char>(text[offset]);
  // Inside a string RapidJSON reports a raw control character as a bad
  // escape, and a NUL byte as a missing closing quote.
  if ((code == kParseErrorStringEscapeInvalid || code == kParseErrorStringMissQuotationMark) &&
      !at_end && c < 0x20) {
    return "control character in a string (it must be escaped)";
  }
  std::string d;
  if (at_end) {
    d = "unexpected end of input, ";
  } else if (c == 0) {
    d = "unexpected NUL byte, ";
  }
  d += expectation(code);
  return d;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RapidJSON refuses some well-formed numbers as "too big" (an exponent above
// about 308, or more than about 308 integer digits) before the handler sees
// their text. A copy of `text` in which every number with an exponent or
// more than 20 integer digits is replaced by "0.0…0" of the same length
// parses past them; offsets stay valid and the handler takes each number's
// text from the original. Strings are skipped; outside a well-formed
// document the rewriting cannot move an error, as it keeps every number a
// number of the same length.
std::string defuse_large_numbers(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = i;
    if (out[i] == '-') ++i;
    const std::size_t int_start = i;
    if (i < out.size() && out[i] == '0') {
      ++i;
    } else {
      while (i < out.size() && is_digit(out[i])) ++i;
    }
    const std::size_t int_digits = i - int_start;
    if (int_digits == 0) continue;
    if (i + 1 < out.size() && out[i] == '.' && is_digit(out[i + 1])) {
      for (i += 1; i < out.size() && is_digit(out[i]); ++i) {
      }
    }
    bool has_exponent = false;
    if (i < out.size() && (out[i] == 'e' || out[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < out.size() && (out[j] == '+' || out[j] == '-')) ++j;
      if (j < out.size() && is_digit(out[j])) {
        for (; j < out.size() && is_digit(out[j]); ++j) {
        }
        i = j;
        has_exponent = true;
      }
    }
    if (has_exponent || int_digits > 20) {
      out[start] = '0';
      out[start + 1] = '.';
      for (std::size_t k = start + 2; k < i; ++k) out[k] = '0';
    }
  }
  return out;
}

struct Attempt {
  rapidjson::ParseResult result;
  std::optional<PendingError> handler_error;
  std::size_t end = 0;
};

Attempt attempt(std::string_view parse_text, std::string_view source, JsonDocument& doc) {
  ByteStream in(parse_text);
  JsonDocumentBuilder builder(in, source, doc);
  rapidjson::Reader reader;
  Attempt a;
  a.result = reader.Parse<PARSE_FLAGS>(in, builder);
  a.handler_error = builder.error();
  a.end = in.Tell();
  return a;
}

}  // namespace

Result<JsonDocument> parse_json(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Error{"document too large (4 GiB or more)" + json_error_position(text, 0)};
  }
  JsonDocument doc;
  Attempt a = attempt(text, text, doc);
  if (a.result.Code() == rapidjson::kParseErrorNumberTooBig) {
    const std::string defused = defuse_large_numbers(text);
    doc = JsonDocument();
    a = attempt(defused, text, doc);
  }
  if (a.result.IsError()) {
    if (a.result.Code() == rapidjson::kParseErrorTermination && a.handler_error) {
      return Error{a.handler_error->description +
                   json_error_position(text, a.handler_error->offset)};
    }
    return Error{describe(a.result.Code(), text, a.result.Offset()) +
                 json_error_position(text, a.result.Offset())};
  }
  std::size_t i = a.end;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i != text.size()) {
    return Error{"trailing characters after the JSON document" + json_error_position(text, i)};
  }
  return doc;
}

}  // namespace kest::base
