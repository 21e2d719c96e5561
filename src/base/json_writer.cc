#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/number_format.h"
#include "base/utf8.h"

namespace kest::base {

namespace {

constexpr std::size_t INITIAL_BUFFER_BYTES = 128;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Floats switch to exponent notation outside [1e-5, 1e16). Up to 1e16 the
// positional form stays short and every integral double below 2^53 is
// written with its exact digits; beyond it, trailing zeros would only pad.
constexpr int MIN_POSITIONAL_EXPONENT = -5;
constexpr int MAX_POSITIONAL_EXPONENT = 15;

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xf]; }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: an ill-formed sequence (each maximal ill-formed
      // subpart, as ICU decodes it) becomes U+FFFD, so that every document
      // written here reads back. Texts from Python are always well-formed.
      std::size_t next = i;
      if (next_code_point(s, next) == REPLACEMENT_CHARACTER &&
          s.substr(i, next - i) != REPLACEMENT) {
        out.append(s.data() + run, i - run);
        out.append(REPLACEMENT);
        run = next;
      }
      i = next;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex_digit(c >> 4));
        out.push_back(hex_digit(c));
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

template <class Integer>
void append_decimal(std::string& out, Integer v) {
  char buf[24];  // 20 digits and a sign at most
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_uint(std::string& out, std::uint64_t v) { append_decimal(out, v); }
void append_json_int(std::string& out, std::int64_t v) { append_decimal(out, v); }

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const ShortestDigits d = shortest_digits(v);
  if (d.exponent < MIN_POSITIONAL_EXPONENT || d.exponent > MAX_POSITIONAL_EXPONENT) {
    if (d.negative) out.push_back('-');
    const std::string_view sig = d.significant();
    out.push_back(sig[0]);
    if (sig.size() > 1) {
      out.push_back('.');
      out.append(sig.substr(1));
    }
    out.push_back('e');
    append_json_int(out, d.exponent);
    return;
  }
  // Positional, with ".0" where the value is integral: the point marks it as
  // a float.
  append_positional(out, d);
  if (d.integral()) out.append(".0");
}

JsonWriter::JsonWriter() { out_.reserve(INITIAL_BUFFER_BYTES); }

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

void JsonWriter::open(char bracket) {
  separate();
  out_.push_back(bracket);
  first_ = true;
}

void JsonWriter::close(char bracket) {
  out_.push_back(bracket);
  first_ = false;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
}

void JsonWriter::uint(std::uint64_t v) {
  separate();
  append_json_uint(out_, v);
}

void JsonWriter::int64(std::int64_t v) {
  separate();
  append_json_int(out_, v);
}

void JsonWriter::number(double v) {
  separate();
  append_json_double(out_, v);
}

void JsonWriter::raw_number(std::string_view text) {
  separate();
  out_.append(text);
}

void JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

}  // namespace kest::base
