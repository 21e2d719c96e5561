/*
 * Turns a RegulatorState into JSON text and back, one small function per record type in each
 * direction. Writing walks the state straight into a JsonWriter. Reading parses the whole text
 * first, then a SnapshotReader walks the parsed values, binding each record's fields to numbered
 * slots before converting them in table order. The member names the writers emit and the readers'
 * field tables have to agree, and the table order also defines the array form of each record. The
 * reader keeps a stack of path steps during the walk, so an error can name the exact value that
 * stopped it.
 */
#include "regulator/snapshot.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/saturating.h"
#include "base/seeded_hash.h"
#include "base/utf8.h"

namespace kest::regulator {

using base::JsonKind;
using base::JsonMember;
using base::JsonValue;
using base::JsonWriter;

// ---------------------------------------------------------------------------
// Writing

namespace {

void write_entry(JsonWriter& w, const session::SuccessEntry& e) {
  w.begin_object();
  w.key("success_rate");
  w.number(e.success_rate);
  w.key("count");
  w.uint(e.count);
  w.end_object();
}

// An object with one member per (key, value) pair, in the pairs' order.
template <class Pairs, class Write>
void write_map(JsonWriter& w, const Pairs& pairs, Write write_value) {
  // Uses only iteration over pairs, so the hash maps and the ordered vector of patterns share it.
  // Keys are not checked for repeats; the caller's container decides that.
  w.begin_object();
  for (const auto& [key, value] : pairs) {
    w.key(key);
    write_value(w, value);
  }
  w.end_object();
}

void write_success_map(JsonWriter& w, const session::SuccessMap& map) {
  write_map(w, map, write_entry);
}

// read_learned requires all four members, so leaving one out here makes the snapshot unreadable.
void write_learned(JsonWriter& w, const session::LearnedState& learned) {
  w.begin_object();
  w.key("gain_mode");
  w.string(session::gain_mode_name(learned.gain_mode));
  w.key("tick");
  w.uint(learned.tick);
  w.key("response_success");
  write_success_map(w, learned.response_success);
  w.key("response_strategies");
  // Passing write_success_map as the value writer gives two levels of objects: outer key, then
  // inner key, then the entry.
  write_map(w, learned.response_strategies, write_success_map);
  w.end_object();
}

// Regulator::from_json rebuilds its memory from the map key and the examples alone, yet
// read_pattern still requires the five members before them. The examples keep their order, newest
// first, which from_json reverses when it records them.
void write_pattern(JsonWriter& w, const CorrectionPattern& p) {
  w.begin_object();
  w.key("user_id");
  w.string(p.user_id);
  w.key("topic_cluster");
  w.string(p.topic_cluster);
  w.key("pattern_name");
  w.string(p.pattern_name);
  w.key("learned_from_turns");
  w.uint(p.learned_from_turns);
  w.key("confidence");
  w.number(p.confidence);
  w.key("example_corrections");
  w.begin_array();
  for (const auto& text : p.example_corrections) w.string(text);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string write_snapshot(const RegulatorState& state) {
  JsonWriter w;
  w.begin_object();
  w.key("user_id");
  w.string(state.user_id);
  w.key("learned");
  write_learned(w, state.learned);
  w.key("correction_patterns");
  write_map(w, state.correction_patterns, write_pattern);
  w.end_object();
  return std::move(w).take();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using base::U32_MAX;
using base::U64_MAX;
// Counted in bytes before escaping, so a quoted text full of escapes can come out longer.
constexpr std::size_t SHOWN_TEXT_BYTES = 40;

// How a record's field is read: by name in the object form, by position in
// the array form.
struct FieldSpec {
  std::string_view name;
  // Required fields come before optional ones in a table, because the array form can only leave
  // out values at the end.
  bool required;
};

// The length of the longest table, CorrectionPattern's. bind_record indexes the slots by field
// number without a bounds check, so raise this before adding a seventh field to a record.
constexpr std::size_t MAX_FIELDS = 6;
using FieldSlots = std::array<std::optional<JsonValue>, MAX_FIELDS>;

// A text shortened for an error message, cut at a character boundary.
std::string shown(std::string_view s) {
  if (s.size() <= SHOWN_TEXT_BYTES) return std::string(s);
  // s[cut] is the first byte dropped, and it exists because the text is longer than the limit. If
  // a three-byte character fills bytes 39 to 41, s[40] is a continuation byte, the cut moves back
  // to 39 and the whole character goes.
  std::size_t cut = SHOWN_TEXT_BYTES;
  while (cut > 0 && base::is_continuation_byte(static_cast<unsigned char>(s[cut]))) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

// Shortens first and escapes second, so the cut can never split an escape sequence or lose the
// closing quote.
std::string quoted(std::string_view s) {
  std::string out;
  base::append_json_string(out, shown(s));
  return out;
}

// The value as an error message names it: literals and numbers as written,
// strings quoted, containers by kind.
std::string describe(JsonValue v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::False: return "false";
    case JsonKind::True: return "true";
    case JsonKind::Number: return shown(v.text());
    case JsonKind::String: return "the string " + quoted(v.text());
    case JsonKind::Array: return "an array";
    case JsonKind::Object: return "an object";
  }
  return "a value";
}

// Reads the typed records out of a parsed document. The first failure is
// kept with its position; readers return false from then on. Recursion
// follows the fixed shape of the records (at most five levels), never the
// document's nesting.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view text) : text_(text) {}

  base::Result<RegulatorState> read(JsonValue root) {
    RegulatorState state;
    // The state is local until everything has been read, so a failure hands back only the error
    // and no half-filled state.
    if (!read_state(root, state)) return base::Error{error_};
    return state;
  }

 private:
  // One step of the path from the document root to the value being read,
  // for error messages ("$.learned.tick", "$.correction_patterns[\"a+b\"]").
  struct Step {
    enum Kind { Field, Key, Index } kind;
    // A view, not a copy: it points at a field table's literal or at a key of the parsed document,
    // and both outlast the step.
    std::string_view name;
    std::size_t index;
  };
  // Pushes a step for the length of a scope. The destructor pops it on early returns too, which
  // keeps the path balanced after a failure; a copy would pop twice, hence the deleted operations.
  class PathStep {
   public:
    PathStep(SnapshotReader& r, Step s) : r_(r) { r_.path_.push_back(s); }
    ~PathStep() { r_.path_.pop_back(); }
    PathStep(const PathStep&) = delete;
    PathStep& operator=(const PathStep&) = delete;

   private:
    SnapshotReader& r_;
  };

  // A bad second example gives `$.correction_patterns["a+b"].example_corrections[1]`, as indexes
  // count from 0.
  std::string path() const {
    std::string p = "$";
    for (const Step& s : path_) {
      switch (s.kind) {
        case Step::Field: p += '.'; p += s.name; break;
        case Step::Key: p += '['; p += quoted(s.name); p += ']'; break;
        case Step::Index: p += '['; p += std::to_string(s.index); p += ']'; break;
      }
    }
    return p;
  }

  // Call this while the steps leading to the value are still on the path, since the text is built
  // here. It overwrites any earlier error; the first one survives only because callers stop at the
  // first false. The constant false lets them write `return fail(...)`.
  bool fail(std::size_t offset, const std::string& problem) {
    error_ = path() + ": " + problem + base::json_error_position(text_, offset);
    return false;
  }
  bool fail_expected(JsonValue v, std::string_view expected) {
    return fail(v.last_offset(), "expected " + std::string(expected) + ", got " + describe(v));
  }

  // Finds the record's fields in `v`, in either form: an object with members
  // in any order (unknown members skipped, a repeated one an error) or an
  // array of the field values in order (trailing optional fields may be
  // left out). Every required field ends up in `slots`.
  bool bind_record(JsonValue v, std::string_view record, const FieldSpec* fields,
                   std::size_t count, FieldSlots& slots) {
    if (v.is(JsonKind::Object)) {
      for (const JsonMember m : v.members()) {
        for (std::size_t i = 0; i < count; ++i) {
          if (m.key != fields[i].name) continue;
          // Slots have to arrive empty, because a filled one is taken for a repeated member. A
          // member whose value is null also fills its slot, so an optional field given as null is
          // not treated as absent and fails later in its own reader.
          if (slots[i]) {
            return fail(m.key_last_offset, "duplicate field `" + std::string(m.key) + "` in " +
                                               std::string(record));
          }
          slots[i] = m.value;
          break;
        }
      }
      // Runs after all members have been seen, so a duplicate is reported before a missing field.
      for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].required && !slots[i]) {
          return fail(v.last_offset(), "missing field `" + std::string(fields[i].name) +
                                           "` in " + std::string(record));
        }
      }
      return true;
    }
    if (v.is(JsonKind::Array)) {
      // Ends as one past the last required field. RegulatorState gives 2 of 3, so arrays of 2 or 3
      // values pass and the error says "2 to 3"; SuccessEntry gives 2 of 2 and the error says just
      // "2".
      std::size_t required = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].required) required = i + 1;
      }
      const std::size_t n = v.size();
      if (n < required || n > count) {
        const std::string wanted = required == count
                                       ? std::to_string(count)
                                       : std::to_string(required) + " to " + std::to_string(count);
        return fail(v.last_offset(), "expected " + wanted + " values for " +
                                         std::string(record) + ", got " + std::to_string(n));
      }
      std::size_t i = 0;
      for (const JsonValue e : v.elements()) slots[i++] = e;
      return true;
    }
    return fail_expected(v, std::string(record) + " as an object or an array");
  }

  // Reads field `name` of a record with `read`, a bool(JsonValue), the path
  // extended by the field for any error.
  template <class Read>
  bool field(std::string_view name, JsonValue v, Read read) {
    // The step lives until `read` has returned, so failures at any depth below it include this
    // field.
    PathStep step(*this, {Step::Field, name, 0});
    return read(v);
  }

  bool read_state(JsonValue v, RegulatorState& out) {
    static constexpr FieldSpec fields[] = {
        {"user_id", true}, {"learned", true}, {"correction_patterns", false}};
    FieldSlots slots;
    if (!bind_record(v, "RegulatorState", fields, std::size(fields), slots)) return false;
    // Slots 0 and 1 can be dereferenced unchecked because bind_record has refused a record without
    // them. With several bad fields, the first in this order is reported, whatever their order in
    // the document.
    if (!field("user_id", *slots[0], [&](JsonValue x) { return read_string(x, out.user_id); }) ||
        !field("learned", *slots[1], [&](JsonValue x) { return read_learned(x, out.learned); })) {
      return false;
    }
    // Without this field the call succeeds and the pattern list stays empty.
    return !slots[2] || field("correction_patterns", *slots[2], [&](JsonValue x) {
             return read_patterns(x, out.correction_patterns);
           });
  }

  bool read_learned(JsonValue v, session::LearnedState& out) {
    static constexpr FieldSpec fields[] = {{"gain_mode", true},
                                           {"tick", true},
                                           {"response_success", true},
                                           {"response_strategies", true}};
    FieldSlots slots;
    if (!bind_record(v, "LearnedState", fields, std::size(fields), slots)) return false;
    return field("gain_mode", *slots[0],
                 [&](JsonValue x) { return read_gain_mode(x, out.gain_mode); }) &&
           field("tick", *slots[1], [&](JsonValue x) { return read_u32(x, out.tick); }) &&
           field("response_success", *slots[2],
                 [&](JsonValue x) { return read_success_map(x, out.response_success); }) &&
           field("response_strategies", *slots[3],
                 [&](JsonValue x) { return read_strategy_map(x, out.response_strategies); });
  }

  bool read_strategy_map(JsonValue v, session::StrategyMap& out) {
    if (!expect_object(v)) return false;
    out.reserve(v.size());
    for (const JsonMember m : v.members()) {
      PathStep key(*this, {Step::Key, m.key, 0});
      session::SuccessMap inner;
      if (!read_success_map(m.value, inner)) return false;
      // A repeated key replaces the whole inner map and merges nothing, though the earlier value
      // still had to be valid to get this far.
      out.insert_or_assign(std::string(m.key), std::move(inner));
    }
    return true;
  }

  bool read_success_map(JsonValue v, session::SuccessMap& out) {
    if (!expect_object(v)) return false;
    out.reserve(v.size());
    for (const JsonMember m : v.members()) {
      PathStep key(*this, {Step::Key, m.key, 0});
      session::SuccessEntry entry;
      if (!read_success_entry(m.value, entry)) return false;
      out.insert_or_assign(std::string(m.key), entry);
    }
    return true;
  }

  // In array form, [0.5, 3] reads as a success_rate of 0.5 and a count of 3.
  bool read_success_entry(JsonValue v, session::SuccessEntry& out) {
    static constexpr FieldSpec fields[] = {{"success_rate", true}, {"count", true}};
    FieldSlots slots;
    if (!bind_record(v, "SuccessEntry", fields, std::size(fields), slots)) return false;
    return field("success_rate", *slots[0],
                 [&](JsonValue x) { return read_double(x, out.success_rate); }) &&
           field("count", *slots[1], [&](JsonValue x) { return read_u32(x, out.count); });
  }

  bool read_patterns(JsonValue v, std::vector<std::pair<std::string, CorrectionPattern>>& out) {
    if (!expect_object(v)) return false;
    // A key given twice keeps its last value, at its first position.
    std::unordered_map<std::string_view, std::size_t, base::SeededHash> position;
    for (const JsonMember m : v.members()) {
      PathStep key(*this, {Step::Key, m.key, 0});
      CorrectionPattern pattern;
      if (!read_pattern(m.value, pattern)) return false;
      // out.size() is the index the new pattern is about to get. Indexes stay valid while the
      // vector grows, where pointers would not. For keys a, b, a the result is a with the third
      // value, then b.
      const auto [it, inserted] = position.try_emplace(m.key, out.size());
      if (inserted) {
        out.emplace_back(std::string(m.key), std::move(pattern));
      } else {
        out[it->second].second = std::move(pattern);
      }
    }
    return true;
  }

  bool read_pattern(JsonValue v, CorrectionPattern& out) {
    static constexpr FieldSpec fields[] = {{"user_id", true},
                                           {"topic_cluster", true},
                                           {"pattern_name", true},
                                           {"learned_from_turns", true},
                                           {"confidence", true},
                                           {"example_corrections", false}};
    FieldSlots slots;
    if (!bind_record(v, "CorrectionPattern", fields, std::size(fields), slots)) return false;
    // Lines up with the first three rows of the table, and the slot numbers below follow the rows
    // too; reordering the table means changing both.
    std::string* strings[] = {&out.user_id, &out.topic_cluster, &out.pattern_name};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!field(fields[i].name, *slots[i], [&](JsonValue x) { return read_string(x, *strings[i]); })) {
        return false;
      }
    }
    if (!field("learned_from_turns", *slots[3],
               [&](JsonValue x) { return read_uint(x, U64_MAX, out.learned_from_turns); }) ||
        !field("confidence", *slots[4], [&](JsonValue x) { return read_double(x, out.confidence); })) {
      return false;
    }
    // A pattern without examples is accepted, but from_json then records nothing for its cluster.
    return !slots[5] || field("example_corrections", *slots[5], [&](JsonValue x) {
             return read_string_list(x, out.example_corrections);
           });
  }

  bool read_string_list(JsonValue list, std::vector<std::string>& out) {
    if (!list.is(JsonKind::Array)) return fail_expected(list, "an array of strings");
    out.reserve(list.size());
    std::size_t i = 0;
    for (const JsonValue e : list.elements()) {
      PathStep index(*this, {Step::Index, {}, i++});
      // The string is added before it is read, so a failure leaves an empty one behind; that does
      // no harm, as read drops the whole state.
      if (!read_string(e, out.emplace_back())) return false;
    }
    return true;
  }

  bool read_gain_mode(JsonValue v, session::GainMode& out) {
    // Only error text. The accepted names come from gain_mode_from_name, so a new mode has to be
    // added here as well.
    static constexpr std::string_view ALLOWED = "\"phasic\", \"tonic\", \"neutral\"";
    std::string_view name;
    std::size_t at = v.last_offset();
    if (v.is(JsonKind::String)) {
      name = v.text();
    } else if (v.is(JsonKind::Object) && v.size() == 1) {
      // The externally tagged form of a unit variant: {"tonic": null}.
      const JsonMember m = *v.members().begin();
      name = m.key;
      at = m.key_last_offset;
      // The value is checked only for a known name: {"tonic": 1} complains about the 1, while an
      // unknown name is reported as an unknown variant whatever its value.
      if (session::gain_mode_from_name(name) && !m.value.is(JsonKind::Null)) {
        return fail_expected(m.value, "null as the value of variant " + quoted(name));
      }
    } else {
      // Objects with no member or with several end up here too.
      return fail_expected(v, "a gain mode, one of " + std::string(ALLOWED));
    }
    const auto mode = session::gain_mode_from_name(name);
    if (!mode) {
      return fail(at, "unknown variant " + quoted(name) + ", expected one of " + std::string(ALLOWED));
    }
    out = *mode;
    return true;
  }

  bool read_string(JsonValue v, std::string& out) {
    if (!v.is(JsonKind::String)) return fail_expected(v, "a string");
    out.assign(v.text());
    return true;
  }

  bool read_uint(JsonValue v, std::uint64_t max, std::uint64_t& out) {
    const std::string expected = "an integer from 0 to " + std::to_string(max);
    if (!v.is(JsonKind::Number)) return fail_expected(v, expected);
    std::optional<std::uint64_t> n = v.as_uint64();
    // "-0" is written with a sign but is not negative.
    if (!n && v.as_int64() == 0) n = 0;
    // With the 32-bit limit, 4294967296 fails here and the message shows both the allowed range
    // and the number as written.
    if (!n || *n > max) return fail_expected(v, expected);
    out = *n;
    return true;
  }

  bool read_u32(JsonValue v, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!read_uint(v, U32_MAX, n)) return false;
    // Loses no bits, since read_uint has already refused anything above U32_MAX.
    out = static_cast<std::uint32_t>(n);
    return true;
  }

  bool read_double(JsonValue v, double& out) {
    if (!v.is(JsonKind::Number)) return fail_expected(v, "a number");
    const double d = v.as_double();
    // Beyond the double range a number has no value to restore, and the
    // writer would turn the infinity into null, which no reader accepts.
    if (!std::isfinite(d)) return fail_expected(v, "a number within the range of a 64-bit float");
    out = d;
    return true;
  }

  // For maps, whose keys are data. Unlike the records that bind_record handles, they have no array
  // form.
  bool expect_object(JsonValue v) {
    if (v.is(JsonKind::Object)) return true;
    return fail_expected(v, "an object");
  }

  // Used only to turn offsets into positions for errors, so it has to be the same text the
  // document was parsed from.
  std::string_view text_;
  std::vector<Step> path_;
  std::string error_;
};

}  // namespace

base::Result<RegulatorState> read_snapshot(std::string_view json) {
  base::Result<base::JsonDocument> doc = base::parse_json(json);
  // Syntax errors pass through unchanged, without the "$" path that errors from SnapshotReader
  // start with.
  if (!doc.ok()) return base::Error{doc.error()};
  return SnapshotReader(json).read(doc.value().root());
}

}  // namespace kest::regulator
