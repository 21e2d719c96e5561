// Compact JSON writing, shared by the snapshot writer and by the span reader
// when it writes tool arguments back as text: no whitespace, standard
// escapes, integers in plain decimal, floats in shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kest::base {

// Appends `s` as a quoted JSON string. Quotation mark and backslash get a
// backslash; control characters below 0x20 become \b \t \n \f \r where those
// exist and \u00xx (lowercase hex) otherwise; every other character,
// non-ASCII included, is copied as its UTF-8 bytes. Ill-formed UTF-8 is
// written as U+FFFD, one per maximal ill-formed subpart, so the output is
// always valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Plain decimal.
void append_json_uint(std::string& out, std::uint64_t v);
void append_json_int(std::string& out, std::int64_t v);

// The shortest decimal that reads back to `v`. Positional when
// 1e-5 <= |v| < 1e16, keeping ".0" when the value is integral ("3.0",
// "-0.0", "0.00001"); exponent notation outside that range ("1e16",
// "1.5e-7", "-2.5e300"), where the exponent already marks a float. NaN and
// the infinities, which JSON cannot express, are written as null.
void append_json_double(std::string& out, double v);

// Builds one compact document in memory. Commas and colons are placed by
// the writer; the caller supplies a well-formed sequence of calls (a key
// before every object member's value, every container closed). Starts with a
// 128-byte buffer and grows it as needed. Never fails; a value type.
class JsonWriter {
 public:
  JsonWriter();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view s);
  void uint(std::uint64_t v);
  void int64(std::int64_t v);
  void number(double v);
  // `text` as it stands; it must be a JSON number (as the reader gives it).
  void raw_number(std::string_view text);
  void boolean(bool v);
  void null();

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  // Writes the ',' that separates this value or key from the previous one
  // at the same level; nothing after a key or at a container's start.
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool first_ = true;       // nothing written yet at the current level
  bool after_key_ = false;  // the next value belongs to the key just written
};

}  // namespace kest::base
