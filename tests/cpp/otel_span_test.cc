// Span ingestion: which events a span yields, in which order, with which
// fields, and that only malformed JSON is an error.
#include "regulator/otel/span.h"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace kest::regulator::otel {
namespace {

// Feeds JSON span documents to parse_span and compares the events it yields with expected lists of
// text lines. The builders make the JSON: message and tool write one event, span and events_span
// wrap events in a document. expect_cases sends each row of a table through events_of, which
// parses the document and renders the events in order with show. An absent optional prints as a
// bare dash and a present one in quotes, so an absent field and an empty string stay apart. The
// malformed-input test calls parse_span itself, because events_of counts an error as a test
// failure.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

// One line per event, so a whole result compares as a list of strings.
std::string show(const LLMEvent& event) {
  // The generic lambda is instantiated once for each event type in the variant, so T is the
  // concrete event type in each copy.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branches must be if constexpr: each event type has its own fields, and a plain if
        // would have to compile e.user_message for a Cost as well.
        if constexpr (std::is_same_v<T, TurnStart>) {
          return "turn_start '" + e.user_message + "'";
        } else if constexpr (std::is_same_v<T, TurnComplete>) {
          return "turn_complete '" + e.full_response + "'";
        } else if constexpr (std::is_same_v<T, Cost>) {
          // Field order is input tokens, output tokens, wall-clock milliseconds, provider. 25
          // tokens in, 800 out and half a second without a provider read "cost 25 800 500 -".
          return "cost " + std::to_string(e.tokens_in) + " " + std::to_string(e.tokens_out) + " " +
                 std::to_string(e.wallclock_ms) + " " + opt(e.provider);
        } else if constexpr (std::is_same_v<T, ToolCall>) {
          return "tool_call " + e.tool_name + " " + opt(e.args_json);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          // The word ok or failed comes from success alone, while the error text is printed
          // separately. That lets a row tell a failure with an empty message ('') from a success
          // without one (-).
          return "tool_result " + e.tool_name + (e.success ? " ok " : " failed ") +
                 std::to_string(e.duration_ms) + " " + opt(e.error_summary);
        } else {
          // An event type the tables do not expect still produces a line, so it shows up as a
          // mismatch instead of vanishing from the list.
          return std::string("unexpected ") + std::string(T::kind);
        }
      },
      event);
}

// Parses one document and renders its events. A parse error is recorded as a failure with the
// input and the error text, and the list comes back empty. Rows that expect no events therefore
// still fail when the document is rejected.
std::vector<std::string> events_of(const std::string& json) {
  auto r = parse_span(json);
  EXPECT_TRUE(r.ok()) << json << "\n" << r.error();
  std::vector<std::string> out;
  // EXPECT_TRUE does not leave the function, so the value needs its own guard against a failed
  // result.
  if (r.ok()) {
    // The parser's order is kept, so comparing the lists also checks the order of the events.
    for (const LLMEvent& e : r.value()) out.push_back(show(e));
  }
  return out;
}

// A JSON array of the given element texts. Built by appending: GCC 12
// misreports chains of literal + std::string under -Wrestrict.
std::string array_of(const std::vector<std::string>& elements) {
  // The opening bracket makes the size 1, so a larger size means an element has been written and a
  // comma is due. No elements give "[]".
  std::string out = "[";
  for (const std::string& e : elements) {
    if (out.size() > 1) out += ',';
    out += e;
  }
  out += ']';
  return out;
}

// Both attributes and times are pasted in as raw JSON text, which lets rows pass values of the
// wrong type. A non-empty times must begin with its own comma, since it follows the events array
// directly.
std::string span(const std::string& attributes, const std::vector<std::string>& events,
                 const std::string& times = "") {
  return R"({"name":"chat","attributes":)" + attributes + R"(,"events":)" + array_of(events) +
         times + "}";
}

// A span with events only.
std::string events_span(const std::vector<std::string>& events) {
  // Name and attributes are left out altogether, so rows built this way also show that tool events
  // need neither of them on the span.
  std::string out = R"({"events":)";
  out += array_of(events);
  out += '}';
  return out;
}

// The name goes between quotes without escaping and must not contain quotes or backslashes. The
// attributes may be any JSON value, which some rows use to pass an array instead of an object.
std::string message(const std::string& name, const std::string& attributes) {
  return R"({"name":")" + name + R"(","attributes":)" + attributes + "}";
}

// Fixes the event name under which tool attributes are read, so that rows differ in their
// attributes alone.
std::string tool(const std::string& attributes) {
  return message("gen_ai.tool.message", attributes);
}

// The two times lie 500,000,000 ns apart, which is 500 ms in a cost line. The leading comma is
// what span() needs to append this text after the events.
constexpr char TIMES[] =
    R"(,"start_time_unix_nano":1700000000000000000,"end_time_unix_nano":1700000000500000000)";

// One table row: a complete document and the lines expected from it, in order. An empty out means
// that the document is accepted but yields no events, which is different from an error.
struct Case {
  const char* title;
  std::string in;
  std::vector<std::string> out;
};

// A mismatch does not stop the loop, so one run reports each failing row with its title and input.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(events_of(c.in), c.out) << c.title << "\n" << c.in;
}

// --- Messages and cost --------------------------------------------------------

TEST(OtelSpan, MessagesAndCost) {
  // The user and assistant events are shared by the first two rows, which pass them in opposite
  // orders and expect turn_start before turn_complete both times.
  const std::string user = message("gen_ai.user.message", R"({"content":"Refactor fetch_user"})");
  const std::string assistant =
      message("gen_ai.assistant.message", R"({"content":"async def fetch_user..."})");
  // Either count alone is enough for a cost event, and the missing one is then written as 0. A
  // system or a pair of times without a usable count gives no cost.
  const std::string tokens = R"({"gen_ai.usage.input_tokens":25,"gen_ai.usage.output_tokens":800})";
  // The duration is end minus start in nanoseconds, divided by 1,000,000 and rounded down:
  // 1,999,999 ns gives 1 ms. An unusable or reversed pair gives 0. Tokens and milliseconds both
  // stop at 4294967295, so 5,000,000,000,000,000 ns, or 5,000,000,000 ms, is clamped. A token
  // count of 2^64 does not saturate but is treated as absent, whereas 2^64 - 1 saturates. For
  // messages, the first one with string content wins: four unusable user messages are passed over
  // and 'second' is taken, not 'third'.
  expect_cases({
      {"the documented example span",
       span(tokens, {user, assistant}, TIMES),
       {"turn_start 'Refactor fetch_user'", "turn_complete 'async def fetch_user...'",
        "cost 25 800 500 -"}},
      {"order is fixed whatever the order of the events",
       span(R"({"gen_ai.usage.output_tokens":1,"gen_ai.system":"openai"})",
            {tool(R"({"gen_ai.tool.name":"t","gen_ai.tool.arguments":"{}"})"), assistant, user}),
       {"turn_start 'Refactor fetch_user'", "turn_complete 'async def fetch_user...'",
        "cost 0 1 0 'openai'", "tool_call t '{}'"}},
      {"the first user message with a string content counts",
       span("{}", {message("gen_ai.user.message", R"({"content":7})"),
                   message("gen_ai.user.message", "{}"),
                   message("gen_ai.user.message", R"(["content","x"])"),
                   R"({"name":"gen_ai.user.message"})",
                   message("gen_ai.user.message", R"({"content":"second"})"),
                   message("gen_ai.user.message", R"({"content":"third"})")}),
       {"turn_start 'second'"}},
      {"names match exactly",
       span("{}", {message("GEN_AI.USER.MESSAGE", R"({"content":"a"})"),
                   message("gen_ai.user.message ", R"({"content":"b"})"),
                   R"({"name":["gen_ai.user.message"],"attributes":{"content":"c"}})",
                   R"(["gen_ai.user.message",{"content":"d"}])"}),
       {}},
      {"an empty content is a content",
       span("{}", {message("gen_ai.assistant.message", R"({"content":""})")}),
       {"turn_complete ''"}},
      {"counts must be plain non-negative integers",
       span(R"({"gen_ai.usage.input_tokens":25.0,"gen_ai.usage.output_tokens":"25"})", {}, TIMES),
       {}},
      {"exponent, minus, 2^64 count as absent",
       span(R"({"gen_ai.usage.input_tokens":1e3,"gen_ai.usage.output_tokens":-5})", {}),
       {}},
      {"2^64 is absent", span(R"({"gen_ai.usage.input_tokens":18446744073709551616})", {}), {}},
      {"only an output count",
       span(R"({"gen_ai.usage.output_tokens":800})", {}),
       {"cost 0 800 0 -"}},
      {"only an input count, negative zero output",
       span(R"({"gen_ai.usage.input_tokens":3,"gen_ai.usage.output_tokens":-0})", {}),
       {"cost 3 0 0 -"}},
      {"counts of 2^32 or more saturate",
       span(
           R"({"gen_ai.usage.input_tokens":4294967296,"gen_ai.usage.output_tokens":18446744073709551615})",
           {}),
       {"cost 4294967295 4294967295 0 -"}},
      {"largest unsaturated count",
       span(R"({"gen_ai.usage.input_tokens":4294967295})", {}),
       {"cost 4294967295 0 0 -"}},
      {"times or a system without counts give no cost",
       span(R"({"gen_ai.system":"openai"})", {}, TIMES),
       {}},
      {"attributes that are not an object",
       R"({"attributes":[{"gen_ai.usage.output_tokens":1}],"gen_ai.usage.output_tokens":1})",
       {}},
      {"a system of another type is absent",
       span(R"({"gen_ai.usage.output_tokens":1,"gen_ai.system":{"name":"openai"}})", {}),
       {"cost 0 1 0 -"}},
      {"end before start",
       span(R"({"gen_ai.usage.output_tokens":1})", {},
            R"(,"start_time_unix_nano":2000000000,"end_time_unix_nano":1000000000)"),
       {"cost 0 1 0 -"}},
      {"milliseconds round down",
       span(R"({"gen_ai.usage.output_tokens":1})", {},
            R"(,"start_time_unix_nano":0,"end_time_unix_nano":1999999)"),
       {"cost 0 1 1 -"}},
      {"five million seconds clamp to 32 bits",
       span(R"({"gen_ai.usage.output_tokens":1})", {},
            R"(,"start_time_unix_nano":1,"end_time_unix_nano":5000000000000001)"),
       {"cost 0 1 4294967295 -"}},
      {"the whole 64-bit range",
       span(R"({"gen_ai.usage.output_tokens":1})", {},
            R"(,"start_time_unix_nano":0,"end_time_unix_nano":18446744073709551615)"),
       {"cost 0 1 4294967295 -"}},
      {"a time missing or not an integer",
       span(R"({"gen_ai.usage.output_tokens":1})", {},
            R"(,"start_time_unix_nano":1.0,"end_time_unix_nano":1000000000)"),
       {"cost 0 1 0 -"}},
      {"times inside the attributes are not read",
       span(
           R"({"gen_ai.usage.output_tokens":1,"start_time_unix_nano":0,"end_time_unix_nano":9000000})",
           {}),
       {"cost 0 1 0 -"}},
  });
}

// --- Tools --------------------------------------------------------------------

TEST(OtelSpan, ToolEvents) {
  // Wraps a single tool event in a span with empty attributes, so no cost line can mix with the
  // tool lines.
  auto one = [](const std::string& attributes) { return span("{}", {tool(attributes)}); };
  // A string tool name is required for either event. The arguments key gives a call, even when its
  // value is null, and a plain non-negative integer duration gives a result; with both, the call
  // comes first. The error keys are chosen by presence, not by type: "error.type":null beside
  // "gen_ai.tool.error":"boom" gives an ok result, because the first key hides the second.
  // Structured arguments are sorted by the bytes of their keys, so "B" comes before "a", and a
  // repeated "a" of 3 and then 5 is written as 5.
  expect_cases({
      {"null arguments give a call without args_json",
       one(R"({"gen_ai.tool.name":"search","gen_ai.tool.arguments":null})"),
       {"tool_call search -"}},
      {"structured arguments are written back compactly with sorted keys",
       one(R"({"gen_ai.tool.name":"search","gen_ai.tool.arguments":{"b":1,"a":[1, 2.50]}})"),
       {R"(tool_call search '{"a":[1,2.5],"b":1}')"}},
      {"string arguments are kept verbatim, valid JSON or not",
       one(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":"{\"b\": 1 , \"a\":2} trailing"})"),
       {R"(tool_call s '{"b": 1 , "a":2} trailing')"}},
      {"a float argument",
       one(R"({"gen_ai.tool.name":"a","gen_ai.tool.arguments":25.0})"),
       {"tool_call a '25.0'"}},
      {"an exponent argument",
       one(R"({"gen_ai.tool.name":"a","gen_ai.tool.arguments":1e3})"),
       {"tool_call a '1000.0'"}},
      {"a boolean argument",
       one(R"({"gen_ai.tool.name":"a","gen_ai.tool.arguments":false})"),
       {"tool_call a 'false'"}},
      {"nested values, byte order of keys, repeated keys keep the last",
       one(R"({"gen_ai.tool.name":"a","gen_ai.tool.arguments":)"
           R"({"b":{"z":[],"y":{}},"\u00e9":1,"aa":2,"a":3,"B":4,"a":5,"":[true,null,-7,)"
           R"(18446744073709551616,1e400,-0,0.1e1,"t\u0009\"\u0001/"]}})"),
       {"tool_call a '{\"\":[true,null,-7,1.8446744073709552e19,1e400,0,1.0,\"t\\t\\\"\\u0001/\"],"
        "\"B\":4,\"a\":5,\"aa\":2,\"b\":{\"y\":{},\"z\":[]},\"\xc3\xa9\":1}'"}},
      {"a duration without arguments gives only a result",
       one(R"({"gen_ai.tool.name":"fetch","gen_ai.tool.duration_ms":12})"),
       {"tool_result fetch ok 12 -"}},
      {"arguments without a duration give only a call",
       one(R"({"gen_ai.tool.name":"fetch","gen_ai.tool.arguments":[]})"),
       {"tool_call fetch '[]'"}},
      {"call then result",
       one(R"({"gen_ai.tool.duration_ms":18446744073709551615,"gen_ai.tool.arguments":{},"gen_ai.tool.name":"f"})"),
       {"tool_call f '{}'", "tool_result f ok 18446744073709551615 -"}},
      {"a duration that is not a plain integer",
       events_span({tool(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":1.5})"),
                    tool(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":"12"})"),
                    tool(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":-1})")}),
       {}},
      {"a string error.type is a failure",
       one(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5,"error.type":"Timeout"})"),
       {"tool_result f failed 5 'Timeout'"}},
      {"error.type of another type hides gen_ai.tool.error",
       one(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5,"error.type":null,"gen_ai.tool.error":"boom"})"),
       {"tool_result f ok 5 -"}},
      {"a numeric error.type",
       one(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5,"error.type":500})"),
       {"tool_result f ok 5 -"}},
      {"gen_ai.tool.error alone",
       one(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5,"gen_ai.tool.error":"boom"})"),
       {"tool_result f failed 5 'boom'"}},
      {"an empty error string is still a failure",
       one(R"({"gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5,"gen_ai.tool.error":""})"),
       {"tool_result f failed 5 ''"}},
      {"no string tool name, no events",
       events_span(
           {tool(R"({"gen_ai.tool.duration_ms":5,"gen_ai.tool.arguments":1})"),
            tool(R"({"gen_ai.tool.name":5,"gen_ai.tool.duration_ms":5,"gen_ai.tool.arguments":1})"),
            R"({"name":"gen_ai.tool.message","gen_ai.tool.name":"f","gen_ai.tool.duration_ms":5})",
            R"({"name":"gen_ai.tool.message","attributes":"f"})"}),
       {}},
      {"tool messages in array order",
       events_span(
           {tool(
                R"({"gen_ai.tool.name":"a","gen_ai.tool.arguments":1,"gen_ai.tool.duration_ms":1})"),
            tool(R"({"gen_ai.tool.name":"b","gen_ai.tool.duration_ms":2})"),
            tool(R"({"gen_ai.tool.name":"c","gen_ai.tool.arguments":"x"})")}),
       {"tool_call a '1'", "tool_result a ok 1 -", "tool_result b ok 2 -", "tool_call c 'x'"}},
  });
}

// Whether a number counts as an integer depends on how it is written. 18446744073709551617 keeps
// its digits because a double would lose the last one, but the same value with .0 or e0 is rounded
// to 1.8446744073709552e19. Underflow is judged by the value: 1e-999 would become zero and keeps
// its text, while 0e999 really is zero and is written 0.0.
TEST(OtelSpan, ToolArgumentNumbers) {
  // Integers beyond 64 bits that a double does not hold exactly, and numbers
  // beyond the double range, keep the text they were written with; every
  // other number is written in shortest round-trip form.
  struct Case {
    const char* in;
    const char* out;
  };
  // This is 10^400, an integer beyond the double range. It needs a named variable because the
  // table stores c_str() pointers into it, and a temporary string would leave them dangling.
  const std::string huge_integer = "1" + std::string(400, '0');
  const Case cases[] = {
      {"18446744073709551617", "18446744073709551617"},  // 2^64 + 1
      {"-18446744073709551617", "-18446744073709551617"},
      {"-9223372036854775809", "-9223372036854775809"},  // -2^63 - 1
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {huge_integer.c_str(), huge_integer.c_str()},
      {"1e999", "1e999"},
      {"-1E+999", "-1E+999"},
      {"1e-999", "1e-999"},
      {"2e-324", "2e-324"},                                  // rounds to zero
      {"1.7976931348623159e308", "1.7976931348623159e308"},  // rounds to infinity
      // Held exactly, or not integers: the shortest round-trip form.
      {"18446744073709551616", "1.8446744073709552e19"},    // 2^64
      {"1180591620717411303424", "1.1805916207174113e21"},  // 2^70
      {"-9223372036854775808", "-9223372036854775808"},     // fits 64 bits signed
      {"18446744073709551615", "18446744073709551615"},     // fits 64 bits unsigned
      {"2.50", "2.5"},
      {"1.00000000000000000001", "1.0"},
      {"18446744073709551617.0", "1.8446744073709552e19"},
      {"18446744073709551617e0", "1.8446744073709552e19"},
      {"4.9e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0e999", "0.0"},
  };
  for (const Case& c : cases) {
    // Each number appears twice in one array, so text kept for the first must neither be lost nor
    // disturb the second. For 2.50 the arguments are {"n":[2.50,2.50]}.
    const std::string tool_attributes =
        std::string(R"({"gen_ai.tool.name":"t","gen_ai.tool.arguments":{"n":[)") + c.in + "," +
        c.in + "]}}";
    // The object is written back without spaces, so 2.50 is expected as {"n":[2.5,2.5]} inside the
    // quotes that opt adds.
    const std::string expected = std::string("tool_call t '{\"n\":[") + c.out + "," + c.out + "]}'";
    // The inner braces build the namespace-scope Case that expect_cases takes, not the local
    // struct that hides its name in this test. The number itself serves as the title.
    expect_cases({{c.in, span("{}", {tool(tool_attributes)}), {expected}}});
  }
}

// --- Document shapes ----------------------------------------------------------

TEST(OtelSpan, DocumentsWithNothingToRead) {
  // Valid JSON of an unexpected shape is a success with no events. The array row holds an object
  // that would give a cost as a top-level span, which shows that the reader does not look inside
  // an outer array.
  expect_cases({
      {"empty object", "{}", {}},
      {"array", R"([{"attributes":{"gen_ai.usage.output_tokens":1}}])", {}},
      {"number", "42", {}},
      {"null", "null", {}},
      {"string", R"("span")", {}},
      {"events not an array",
       R"({"events":{"name":"gen_ai.user.message","attributes":{"content":"x"}}})",
       {}},
      {"event elements that are not objects", R"({"events":[1,"x",null,[],true]})", {}},
      {"an unrelated span",
       R"({"name":"db.query","attributes":{"db.system":"postgresql"},"events":[{"name":"exception","attributes":{"exception.message":"x"}}]})",
       {}},
  });
}

// The last occurrence replaces the earlier one even if its own value is unusable: an output count
// of 5 followed by "5" leaves no count and no cost. Objects are replaced whole and not merged, so
// a second attributes object with 6 input tokens drops the 5 output tokens of the first and gives
// "cost 6 0 0 -".
TEST(OtelSpan, RepeatedKeysCountWithTheirLastOccurrence) {
  expect_cases({
      {"events",
       R"({"events":[{"name":"gen_ai.user.message","attributes":{"content":"first"}}],)"
       R"("events":[{"name":"gen_ai.user.message","attributes":{"content":"second"}}]})",
       {"turn_start 'second'"}},
      {"a later non-array events hides an earlier array",
       R"({"events":[{"name":"gen_ai.user.message","attributes":{"content":"x"}}],"events":null})",
       {}},
      {"name and content",
       R"({"events":[{"name":"gen_ai.user.message","name":"gen_ai.assistant.message",)"
       R"("attributes":{"content":"a","content":"b"}}]})",
       {"turn_complete 'b'"}},
      {"counts",
       R"({"attributes":{"gen_ai.usage.output_tokens":5,"gen_ai.usage.output_tokens":"5"}})",
       {}},
      {"attributes",
       R"({"attributes":{"gen_ai.usage.output_tokens":5},"attributes":{"gen_ai.usage.input_tokens":6}})",
       {"cost 6 0 0 -"}},
      {"tool error keys",
       R"({"events":[{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"f",)"
       R"("gen_ai.tool.duration_ms":1,"error.type":"x","error.type":7}}]})",
       {"tool_result f ok 1 -"}},
  });
}

// Checks the exact message and position for each kind of malformed input. The reader must also
// reject very deep nesting with an error, here a million open brackets, instead of recursing
// without bound.
TEST(OtelSpan, OnlyMalformedJsonFails) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Columns count from 1 and point at the offending byte, or just past the end for truncated
  // input. In the nested row the text before the brackets is 50 bytes long and has four levels
  // open. The next 124 brackets fill columns 51 to 174, and the one at 175 would be level 129.
  const Case cases[] = {
      {"{", "unexpected end of input, expected a member name in double quotes at line 1 column 2"},
      {"{} x", "trailing characters after the JSON document at line 1 column 4"},
      {R"({"attributes":{}}})", "trailing characters after the JSON document at line 1 column 18"},
      {"", "unexpected end of input, expected a JSON value at line 1 column 1"},
      {std::string(1000000, '['), "nesting deeper than 128 levels at line 1 column 129"},
      {R"({"events":[{"attributes":{"gen_ai.tool.arguments":)" + std::string(200, '[') +
           std::string(200, ']') + "}}]}",
       "nesting deeper than 128 levels at line 1 column 175"},
      {"{\"attributes\":{\"gen_ai.system\":\"\xff\"}}",
       "invalid UTF-8 in a string at line 1 column 33"},
  };
  for (const Case& c : cases) {
    const auto r = parse_span(c.in);
    // Stops at the first document that is wrongly accepted, so the error text below is read from a
    // failed result.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(OtelSpan, DeepArgumentsWithinTheLimitAreWrittenBack) {
  // The span object, events array, event, attributes: four levels, so the
  // arguments may nest 124 deep.
  const std::string args = std::string(124, '[') + "1" + std::string(124, ']');
  // 4 + 124 is exactly the limit of 128, the accepting side of the boundary whose rejecting side
  // OnlyMalformedJsonFails covers.
  const auto events = events_of(
      R"({"events":[{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"f","gen_ai.tool.arguments":)" +
      args + "}}]}");
  // The arguments come back byte for byte because they hold no spaces or keys and 1 is already in
  // its shortest form.
  EXPECT_EQ(events, std::vector<std::string>{"tool_call f '" + args + "'"});
}

TEST(OtelSpan, LargeContentIsCopiedWhole) {
  // 1 << 20 is 1,048,576 bytes. The whole string is compared, so a truncated or altered copy
  // fails.
  const std::string big(1 << 20, 'x');
  std::string content = R"({"content":")";
  content += big;
  content += "\"}";
  std::string expected = "turn_start '";
  expected += big;
  expected += '\'';
  EXPECT_EQ(events_of(span("{}", {message("gen_ai.user.message", content)})),
            std::vector<std::string>{expected});
}

}  // namespace
}  // namespace kest::regulator::otel
