#include "regulator/otel/span.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/saturating.h"

namespace kest::regulator::otel {

using base::JsonKind;
using base::JsonMember;
using base::JsonValue;
using base::JsonWriter;
using base::saturate_u32;

namespace {

constexpr std::uint64_t NANOS_PER_MILLI = 1000000;

// Members are looked up with JsonValue::find, so a key given twice counts
// with its last occurrence; a member of the wrong JSON type counts as absent.
std::optional<JsonValue> member_of_kind(JsonValue object, std::string_view key, JsonKind kind) {
  const std::optional<JsonValue> v = object.find(key);
  if (!v || !v->is(kind)) return std::nullopt;
  return v;
}

std::optional<std::string_view> string_member(JsonValue object, std::string_view key) {
  const auto v = member_of_kind(object, key, JsonKind::String);
  if (!v) return std::nullopt;
  return v->text();
}

// A JSON number written with digits only that fits 64 bits unsigned; 25.0,
// 1e3, -5 and 2^64 count as absent.
std::optional<std::uint64_t> count_member(JsonValue object, std::string_view key) {
  const std::optional<JsonValue> v = object.find(key);
  if (!v) return std::nullopt;
  return v->as_uint64();
}

// The "attributes" object of an event element named `name`, if it has one.
std::optional<JsonValue> event_attributes(JsonValue element, std::string_view name) {
  if (!element.is(JsonKind::Object)) return std::nullopt;
  const auto n = string_member(element, "name");
  if (!n || *n != name) return std::nullopt;
  return member_of_kind(element, "attributes", JsonKind::Object);
}

// The content of the first message event named `name` that carries a string
// content; events of that name without one are passed over.
std::optional<std::string_view> first_message(JsonValue events, std::string_view name) {
  for (const JsonValue e : events.elements()) {
    const auto attributes = event_attributes(e, name);
    if (!attributes) continue;
    if (const auto content = string_member(*attributes, "content")) return content;
  }
  return std::nullopt;
}

// Whether a number (JSON number text) that does not fit 64 bits is written
// back as it came: an integer that no double holds exactly (2^64 + 1 would
// become 2^64, a different argument), or a number outside the double range
// (1e999 would become an infinity, written as null; 1e-999 a zero). A
// rounded fraction (0.1) or an integer that a double holds exactly (2^64)
// reads back as the same number, so those take the canonical form.
bool keeps_its_text(std::string_view t) {
  double d = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) return true;
  if (t.find_first_of(".eE") != std::string_view::npos) return false;
  // An integer's exact value has at most 309 digits once it fits a double;
  // JSON integers have no leading zeros, so equal values are equal texts.
  char exact[320];
  const auto w = std::to_chars(exact, exact + sizeof exact, d, std::chars_format::fixed, 0);
  return w.ec != std::errc() || std::string_view(exact, static_cast<std::size_t>(w.ptr - exact)) != t;
}

// Writes `v` back as compact JSON with object keys in ascending byte order;
// of a key given twice only the last value is written. Recursion is bounded
// by the reader's nesting limit.
void write_canonical(JsonWriter& w, JsonValue v) {
  switch (v.kind()) {
    case JsonKind::Null: w.null(); return;
    case JsonKind::False: w.boolean(false); return;
    case JsonKind::True: w.boolean(true); return;
    case JsonKind::String: w.string(v.text()); return;
    case JsonKind::Number:
      // Integers keep their digits as long as they fit 64 bits; everything
      // else goes through double in shortest round-trip form (2.50 -> 2.5),
      // unless the double would change it (see keeps_its_text).
      if (const auto u = v.as_uint64()) {
        w.uint(*u);
      } else if (const auto i = v.as_int64()) {
        w.int64(*i);
      } else if (keeps_its_text(v.text())) {
        w.raw_number(v.text());
      } else {
        w.number(v.as_double());
      }
      return;
    case JsonKind::Array:
      w.begin_array();
      for (const JsonValue e : v.elements()) write_canonical(w, e);
      w.end_array();
      return;
    case JsonKind::Object: {
      std::vector<JsonMember> members;
      members.reserve(v.size());
      for (const JsonMember m : v.members()) members.push_back(m);
      // Stable, so among equal keys document order remains and the last of
      // each run is the occurrence that counts.
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
      w.begin_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        w.key(members[i].key);
        write_canonical(w, members[i].value);
      }
      w.end_object();
      return;
    }
  }
}

void append_cost(std::vector<LLMEvent>& out, JsonValue span, JsonValue attributes) {
  const auto tokens_in = count_member(attributes, "gen_ai.usage.input_tokens");
  const auto tokens_out = count_member(attributes, "gen_ai.usage.output_tokens");
  if (!tokens_in && !tokens_out) return;
  Cost cost;
  // Token counts are 32-bit in the events and 64-bit in spans: larger counts
  // saturate, as the wall-clock time beside them does.
  cost.tokens_in = saturate_u32(tokens_in.value_or(0));
  cost.tokens_out = saturate_u32(tokens_out.value_or(0));
  const auto start = count_member(span, "start_time_unix_nano");
  const auto end = count_member(span, "end_time_unix_nano");
  if (start && end && *end >= *start) {
    cost.wallclock_ms = saturate_u32((*end - *start) / NANOS_PER_MILLI);
  }
  if (const auto system = string_member(attributes, "gen_ai.system")) {
    cost.provider = std::string(*system);
  }
  out.emplace_back(std::move(cost));
}

void append_tool_events(std::vector<LLMEvent>& out, JsonValue element) {
  const auto t = event_attributes(element, "gen_ai.tool.message");
  if (!t) return;
  const auto name = string_member(*t, "gen_ai.tool.name");
  if (!name) return;

  if (const auto args = t->find("gen_ai.tool.arguments")) {
    ToolCall call;
    call.tool_name = std::string(*name);
    if (args->is(JsonKind::String)) {
      call.args_json = std::string(args->text());
    } else if (!args->is(JsonKind::Null)) {
      JsonWriter w;
      write_canonical(w, *args);
      call.args_json = std::move(w).take();
    }
    out.emplace_back(std::move(call));
  }

  const auto duration = count_member(*t, "gen_ai.tool.duration_ms");
  if (!duration) return;
  ToolResult result;
  result.tool_name = std::string(*name);
  result.duration_ms = *duration;
  // A present "error.type" decides, whatever its type; "gen_ai.tool.error"
  // is consulted only without it.
  std::optional<JsonValue> error = t->find("error.type");
  if (!error) error = t->find("gen_ai.tool.error");
  if (error && error->is(JsonKind::String)) {
    result.success = false;
    result.error_summary = std::string(error->text());
  } else {
    result.success = true;
  }
  out.emplace_back(std::move(result));
}

}  // namespace

base::Result<std::vector<LLMEvent>> parse_span(std::string_view json) {
  base::Result<base::JsonDocument> doc = base::parse_json(json);
  if (!doc.ok()) return base::Error{doc.error()};
  const JsonValue span = doc.value().root();
  std::vector<LLMEvent> out;
  if (!span.is(JsonKind::Object)) return out;

  const auto attributes = member_of_kind(span, "attributes", JsonKind::Object);
  const auto events = member_of_kind(span, "events", JsonKind::Array);
  if (events) {
    if (const auto user = first_message(*events, "gen_ai.user.message")) {
      out.emplace_back(TurnStart{std::string(*user)});
    }
    if (const auto assistant = first_message(*events, "gen_ai.assistant.message")) {
      out.emplace_back(TurnComplete{std::string(*assistant)});
    }
  }
  if (attributes) append_cost(out, span, *attributes);
  if (events) {
    for (const JsonValue e : events->elements()) append_tool_events(out, e);
  }
  return out;
}

}  // namespace kest::regulator::otel
