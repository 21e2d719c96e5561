// Snapshot documents: the exact text of a fresh export, write/read round
// trips, what the reader accepts and the errors it gives for the rest.
#include "regulator/snapshot.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace kest::regulator {
namespace {

using session::GainMode;
using session::LearnedState;
using session::SuccessEntry;

// Takes regulator states to JSON text and back, and checks the text, the values and the error
// messages. States built by populated_state and pattern go through write_snapshot, and read_ok
// turns documents back into states to compare. Other documents are pasted together from raw JSON
// by with_learned, with_patterns, learned_with and entry_with, so a test can spell values in ways
// the writer would not. Bad documents mostly go through expect_errors, which derives the expected
// position from a marker in the input.
constexpr char FRESH_ALICE[] =
    R"({"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,"response_success":{},)"
    R"("response_strategies":{}},"correction_patterns":{}})";

// The numbers follow from the examples: three of them give learned_from_turns 3 and confidence 3 /
// 20 = 0.15. The user_id stays "alice" whatever state the pattern is put in, so the two can
// differ.
CorrectionPattern pattern(std::string cluster, std::vector<std::string> examples) {
  CorrectionPattern p;
  p.user_id = "alice";
  p.topic_cluster = cluster;
  p.pattern_name = "corrections_on_" + cluster;
  p.learned_from_turns = examples.size();
  p.confidence = static_cast<double>(examples.size()) / 20.0;
  p.example_corrections = std::move(examples);
  return p;
}

// Collects values that a careless round trip would lose, such as escapes, empty keys, empty maps
// and extreme numbers. No string added here may contain a space, because RoundTripKeepsEveryValue
// takes a space in the output for layout.
RegulatorState populated_state() {
  RegulatorState s;
  s.user_id = "al\"ice\n\xc3\xa9";
  s.learned.gain_mode = GainMode::Tonic;
  s.learned.tick = std::numeric_limits<std::uint32_t>::max();
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so writing it with fewer than 17 significant
  // digits would fail the equality check. The count beside it is the largest 32-bit value.
  s.learned.response_success = {{"api+fetch", {0.575, 1}},
                                {"\xe2\x82\xac+\\", {0.1 + 0.2, 4294967295u}},
                                {"", {-1e-7, 0}},
                                {"big", {1e300, 7}}};
  s.learned.response_strategies = {
      {"api+fetch", {{"StepByStep", {0.3125, 2}}, {"DirectAnswer", {1.0, 1}}}}, {"empty", {}}};
  s.correction_patterns = {{"api+fetch", pattern("api+fetch", {"c3", "c2", "c1"})},
                           {"x\ty", pattern("x\ty", {"", "tab\there", "\x01"})}};
  return s;
}

// A refused document is recorded as a failure with its text and error, and the caller goes on with
// a default state. Tests that index correction_patterns therefore assert its size first.
RegulatorState read_ok(const std::string& text) {
  auto r = read_snapshot(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << r.error();
  return r.ok() ? r.value() : RegulatorState{};
}

// --- Writing ----------------------------------------------------------------

TEST(SnapshotWrite, FreshStateIsTheExact134CharacterDocument) {
  RegulatorState s;
  s.user_id = "alice";
  const std::string text = write_snapshot(s);
  EXPECT_EQ(text, FRESH_ALICE);
  EXPECT_EQ(text.size(), 134u);
}

TEST(SnapshotWrite, PatternRecordInFieldOrder) {
  RegulatorState s;
  s.user_id = "u";
  s.learned.gain_mode = GainMode::Phasic;
  s.learned.tick = 7;
  s.learned.response_success = {{"a+b", {0.5, 3}}};
  s.learned.response_strategies = {{"a+b", {{"ExecuteTask", {1.0, 1}}}}};
  s.correction_patterns = {{"a+b", pattern("a+b", {"n3", "n2", "n1"})}};
  // The comparison fixes the member order and the number forms: a rate of 1 is written as 1.0,
  // while counts are bare integers.
  EXPECT_EQ(write_snapshot(s),
            R"({"user_id":"u","learned":{"gain_mode":"phasic","tick":7,)"
            R"("response_success":{"a+b":{"success_rate":0.5,"count":3}},)"
            R"("response_strategies":{"a+b":{"ExecuteTask":{"success_rate":1.0,"count":1}}}},)"
            R"("correction_patterns":{"a+b":{"user_id":"alice","topic_cluster":"a+b",)"
            R"("pattern_name":"corrections_on_a+b","learned_from_turns":3,"confidence":0.15,)"
            R"("example_corrections":["n3","n2","n1"]}}})");
}

TEST(SnapshotWrite, RoundTripKeepsEveryValue) {
  const RegulatorState s = populated_state();
  const std::string text = write_snapshot(s);
  // A raw space or newline could only be layout between tokens: the newline in user_id must appear
  // as an escape, and no string in the state has a space.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  const RegulatorState back = read_ok(text);
  EXPECT_EQ(back, s);
  EXPECT_EQ(read_ok(write_snapshot(back)), s);
}

// JSON has no spelling for NaN, so the writer puts null, and the reader does not take null for a
// number. Such a state can be written but not restored from its text.
TEST(SnapshotWrite, NonFiniteRateIsWrittenAsNullAndRefused) {
  RegulatorState s;
  s.user_id = "u";
  s.learned.response_success = {{"a", {std::numeric_limits<double>::quiet_NaN(), 1}}};
  const std::string text = write_snapshot(s);
  EXPECT_NE(text.find(R"("success_rate":null)"), std::string::npos) << text;
  EXPECT_FALSE(read_snapshot(text).ok());
}

// --- Reading: accepted forms ------------------------------------------------

constexpr char LEARNED[] =
    R"({"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}})";
// Its topic_cluster, "other", differs from the map keys it is placed under, which shows which of
// the two the reader files it by.
constexpr char PATTERN[] =
    R"({"user_id":"x","topic_cluster":"other","pattern_name":"p","learned_from_turns":3,)"
    R"("confidence":0.15,"example_corrections":["c3","c2","c1"]})";

// Pastes the text in unchecked, so callers can pass mistyped JSON. These documents have no
// correction_patterns and so rely on that member being optional.
std::string with_learned(const std::string& learned) {
  return R"({"user_id":"u","learned":)" + learned + "}";
}
std::string with_patterns(const std::string& patterns) {
  return R"({"user_id":"u","learned":)" + std::string(LEARNED) + R"(,"correction_patterns":)" +
         patterns + "}";
}

TEST(SnapshotRead, AcceptedForms) {
  // Absent correction_patterns, surrounding whitespace, members in any order.
  RegulatorState s =
      read_ok(std::string(" \n\t") + R"({"learned":)" + LEARNED + R"(,"user_id":"bob"})" + "\r\n ");
  EXPECT_EQ(s.user_id, "bob");
  EXPECT_EQ(s.learned, LearnedState{});
  EXPECT_TRUE(s.correction_patterns.empty());

  // Unknown members are skipped at every level, whatever their value.
  s = read_ok(R"({"version":2,"user_id":"u","extra":{"deep":[[[{"x":null}]]]},"learned":)"
              R"({"gain_mode":"tonic","note":"n","tick":1,"response_success":{"a":)"
              R"({"count":2,"success_rate":0.5,"why":[]}},"response_strategies":{}}})");
  EXPECT_EQ(s.learned.gain_mode, GainMode::Tonic);
  EXPECT_EQ(s.learned.response_success.at("a"), (SuccessEntry{0.5, 2}));

  // The array form of every record; the trailing optional fields left out.
  s = read_ok(R"(["u",["phasic",9,{"a":[0.25,4]},{"a":{"ClarifyFirst":[1,1]}}],)"
              R"({"k":["x","k","p",3,0.15]}])");
  // Without names, position decides: the learned array is gain mode, tick, success table and
  // strategy table, and [0.25,4] is the rate, then the count.
  EXPECT_EQ(s.learned.gain_mode, GainMode::Phasic);
  EXPECT_EQ(s.learned.tick, 9u);
  EXPECT_EQ(s.learned.response_success.at("a"), (SuccessEntry{0.25, 4}));
  EXPECT_EQ(s.learned.response_strategies.at("a").at("ClarifyFirst"), (SuccessEntry{1.0, 1}));
  ASSERT_EQ(s.correction_patterns.size(), 1u);
  EXPECT_TRUE(s.correction_patterns[0].second.example_corrections.empty());
  EXPECT_EQ(read_ok(R"(["u",)" + std::string(LEARNED) + "]").user_id, "u");

  // A gain mode as the single key of an object whose value is null.
  s = read_ok(with_learned(
      R"({"gain_mode":{"tonic":null},"tick":4294967295,"response_success":{},"response_strategies":{}})"));
  EXPECT_EQ(s.learned.gain_mode, GainMode::Tonic);
  EXPECT_EQ(s.learned.tick, 4294967295u);

  // Integers are written as integers, but floats take any number.
  s = read_ok(
      with_learned(R"({"gain_mode":"neutral","tick":-0,"response_success":)"
                   R"({"i":{"success_rate":1,"count":0},"e":{"success_rate":25e-1,"count":1},)"
                   R"("u":{"success_rate":-1e-400,"count":2}},"response_strategies":{}})"));
  // A plain -0 counts as the integer 0, while StrictTypesAndRanges expects -0.0 to be refused for
  // a count.
  EXPECT_EQ(s.learned.tick, 0u);
  EXPECT_EQ(s.learned.response_success.at("i").success_rate, 1.0);
  EXPECT_EQ(s.learned.response_success.at("e").success_rate, 2.5);
  // -1e-400 is too small for a double and becomes zero, whose sign this comparison ignores. A
  // number too large for a double, such as -1e400, is an error instead.
  EXPECT_EQ(s.learned.response_success.at("u").success_rate, 0.0);
}

TEST(SnapshotRead, PatternsAreKeyedByTheirMapKey) {
  const RegulatorState s = read_ok(with_patterns(
      R"({"mine":)" + std::string(PATTERN) +
      R"(,"bare":{"user_id":"x","topic_cluster":"y","pattern_name":"z","learned_from_turns":18446744073709551615,"confidence":7}})"));
  ASSERT_EQ(s.correction_patterns.size(), 2u);
  EXPECT_EQ(s.correction_patterns[0].first, "mine");
  // Stays as written although the key is "mine": the reader neither compares the two nor
  // overwrites one with the other.
  EXPECT_EQ(s.correction_patterns[0].second.topic_cluster, "other");
  EXPECT_EQ(s.correction_patterns[0].second.example_corrections,
            (std::vector<std::string>{"c3", "c2", "c1"}));
  EXPECT_EQ(s.correction_patterns[1].first, "bare");
  // The largest 64-bit value must arrive exactly, which it would not if it passed through a
  // double. The confidence of 7 in the same record shows that the reader does not hold it to 1 or
  // less.
  EXPECT_EQ(s.correction_patterns[1].second.learned_from_turns, UINT64_MAX);
  EXPECT_TRUE(s.correction_patterns[1].second.example_corrections.empty());
}

// Repeats are tolerated for map keys only. A repeated field of a record is an error, as
// MissingRepeatedAndMisshapenRecords checks.
TEST(SnapshotRead, RepeatedMapKeysKeepTheLastValue) {
  RegulatorState s = read_ok(with_learned(
      R"({"gain_mode":"neutral","tick":0,"response_success":{"a":[0.1,1],"b":[0.2,2],"a":[0.3,3]},)"
      R"("response_strategies":{"a":{"S":[0.1,1]},"a":{"T":[0.2,2],"T":[0.4,4]}}})"));
  EXPECT_EQ(s.learned.response_success.size(), 2u);
  EXPECT_EQ(s.learned.response_success.at("a"), (SuccessEntry{0.3, 3}));
  // The second "a" replaces the first as a whole; merging them would leave S beside T and give a
  // size of 2.
  ASSERT_EQ(s.learned.response_strategies.at("a").size(), 1u);
  EXPECT_EQ(s.learned.response_strategies.at("a").at("T"), (SuccessEntry{0.4, 4}));

  s = read_ok(with_patterns(R"({"k":)" + std::string(PATTERN) + R"(,"j":)" + PATTERN +
                            R"(,"k":["x","k","p",3,0.15,["last"]]})"));
  ASSERT_EQ(s.correction_patterns.size(), 2u);
  // A repeated key keeps its first place in the list but takes the last value: k, j, k gives k
  // with ["last"], then j.
  EXPECT_EQ(s.correction_patterns[0].first, "k");
  EXPECT_EQ(s.correction_patterns[0].second.example_corrections, std::vector<std::string>{"last"});
  EXPECT_EQ(s.correction_patterns[1].first, "j");
}

// --- Reading: errors --------------------------------------------------------

// Each case names the text the error must point at: the position is the
// last character of the first occurrence of `at` in the input.
struct ErrorCase {
  std::string in;
  std::string description;
  // Must be non-empty and long enough that its first occurrence is the intended one. For a
  // repeated `tick`, the marker `0,"tick"` passes over the first `"tick"`, which has no 0 before
  // it.
  std::string at;
};

// A failed ASSERT returns from this function, so an accepted document or an absent marker leaves
// the remaining cases unchecked, while the calling test goes on. A wrong message is only recorded,
// and the loop continues.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const auto r = read_snapshot(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    const std::size_t found = c.in.find(c.at);
    ASSERT_NE(found, std::string::npos) << "marker " << c.at << " not in " << c.in;
    // The offset is that of the marker's last character. In {"user_id":"u"} the marker } is found
    // at 14 and is one character long, so the offset is 14 + 1 - 1 = 14.
    const std::string expected =
        c.description + base::json_error_position(c.in, found + c.at.size() - 1);
    EXPECT_EQ(r.error(), expected) << c.in;
  }
}

// Replaces one field of an otherwise valid learned object, so the error can be put down to that
// field; a name that matches none leaves all four defaults. The value is raw JSON, and a string
// has to bring its own quotes.
std::string learned_with(const std::string& field, const std::string& value) {
  std::string fields[4][2] = {{"gain_mode", R"("neutral")"},
                              {"tick", "0"},
                              {"response_success", "{}"},
                              {"response_strategies", "{}"}};
  std::string out = "{";
  for (auto& [name, v] : fields) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + (name == field ? value : v);
  }
  return with_learned(out + "}");
}

std::string entry_with(const std::string& rate, const std::string& count) {
  return learned_with("response_success",
                      R"({"k":{"success_rate":)" + rate + R"(,"count":)" + count + "}}");
}

TEST(SnapshotReadErrors, MissingRepeatedAndMisshapenRecords) {
  // A missing field is known only once the record ends, so it is reported at the closing brace,
  // and a repeated one at its second name. Arrays are counted to their end first: four values
  // where three are allowed give "got 4" at the closing bracket.
  expect_errors({
      {R"({"learned":)" + std::string(LEARNED) + "}",
       "$: missing field `user_id` in RegulatorState", "{}}}"},
      {R"({"user_id":"u"})", "$: missing field `learned` in RegulatorState", "}"},
      {R"({"user_id":"u","user_id":"v","learned":)" + std::string(LEARNED) + "}",
       "$: duplicate field `user_id` in RegulatorState", R"("u","user_id")"},
      {with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{}})"),
       "$.learned: missing field `response_strategies` in LearnedState", "{}}"},
      {with_learned(
           R"({"gain_mode":"neutral","tick":0,"tick":1,"response_success":{},"response_strategies":{}})"),
       "$.learned: duplicate field `tick` in LearnedState", R"(0,"tick")"},
      {with_patterns(
           R"({"k":{"user_id":"x","topic_cluster":"y","pattern_name":"z","confidence":1}})"),
       "$.correction_patterns[\"k\"]: missing field `learned_from_turns` in CorrectionPattern",
       "1}"},
      {R"(["u"])", "$: expected 2 to 3 values for RegulatorState, got 1", "]"},
      {R"(["u",)" + std::string(LEARNED) + R"(,{},{}])",
       "$: expected 2 to 3 values for RegulatorState, got 4", "{}]"},
      {with_learned(R"(["neutral",0,{}])"), "$.learned: expected 4 values for LearnedState, got 3",
       "{}]"},
      {with_patterns(R"({"k":["x","k","p",3]})"),
       "$.correction_patterns[\"k\"]: expected 5 to 6 values for CorrectionPattern, got 4", "3]"},
      {learned_with("response_success", R"({"k":[0.5,1,2]})"),
       "$.learned.response_success[\"k\"]: expected 2 values for SuccessEntry, got 3", "2]"},
      {"5", "$: expected RegulatorState as an object or an array, got 5", "5"},
      {"null", "$: expected RegulatorState as an object or an array, got null", "null"},
      {R"("alice")",
       "$: expected RegulatorState as an object or an array, got the string \"alice\"",
       R"("alice")"},
      {with_learned("true"), "$.learned: expected LearnedState as an object or an array, got true",
       "true"},
  });
}

// Integer fields go by spelling as well as value: 1.0 and 1e2 are whole numbers but are refused,
// and the message repeats them as written. 4294967296 is one past the 32-bit limit. In paths, map
// keys stand in brackets with JSON escapes and list items go by index from 0, so the second
// example is [1].
TEST(SnapshotReadErrors, StrictTypesAndRanges) {
  const std::string u32 = "expected an integer from 0 to 4294967295, got ";
  expect_errors({
      {learned_with("tick", "-1"), "$.learned.tick: " + u32 + "-1", "-1"},
      {learned_with("tick", "4294967296"), "$.learned.tick: " + u32 + "4294967296", "4294967296"},
      {learned_with("tick", "1.5"), "$.learned.tick: " + u32 + "1.5", "1.5"},
      {learned_with("tick", "1.0"), "$.learned.tick: " + u32 + "1.0", "1.0"},
      {learned_with("tick", "1e2"), "$.learned.tick: " + u32 + "1e2", "1e2"},
      {learned_with("tick", R"("5")"), "$.learned.tick: " + u32 + "the string \"5\"", R"("5")"},
      {learned_with("tick", "null"), "$.learned.tick: " + u32 + "null", "null"},
      {entry_with("0.5", "-0.0"), "$.learned.response_success[\"k\"].count: " + u32 + "-0.0",
       "-0.0"},
      {entry_with("0.5", "99999999999999999999"),
       "$.learned.response_success[\"k\"].count: " + u32 + "99999999999999999999",
       "99999999999999999999"},
      {entry_with(R"("0.5")", "1"),
       "$.learned.response_success[\"k\"].success_rate: expected a number, got the string \"0.5\"",
       R"("0.5")"},
      {entry_with("null", "1"),
       "$.learned.response_success[\"k\"].success_rate: expected a number, got null", "null"},
      {entry_with("-1e400", "1"),
       "$.learned.response_success[\"k\"].success_rate: expected a number within the range of a "
       "64-bit float, got -1e400",
       "-1e400"},
      {with_patterns(R"({"k":["x","k","p",18446744073709551616,0.15]})"),
       "$.correction_patterns[\"k\"].learned_from_turns: expected an integer from 0 to "
       "18446744073709551615, got 18446744073709551616",
       "18446744073709551616"},
      {with_patterns(R"({"k":["x",null,"p",3,0.15]})"),
       "$.correction_patterns[\"k\"].topic_cluster: expected a string, got null", "null"},
      {with_patterns(R"({"k":["x","k","p",3,0.15,["a",2]]})"),
       "$.correction_patterns[\"k\"].example_corrections[1]: expected a string, got 2", ",2"},
      {with_patterns(R"({"k":["x","k","p",3,0.15,null]})"),
       "$.correction_patterns[\"k\"].example_corrections: expected an array of strings, got null",
       "null"},
      {with_patterns("null"), "$.correction_patterns: expected an object, got null", "null"},
      {with_patterns("[]"), "$.correction_patterns: expected an object, got an array", "[]"},
      {R"({"user_id":7,"learned":)" + std::string(LEARNED) + "}",
       "$.user_id: expected a string, got 7", "7"},
      {learned_with("response_success", "[]"),
       "$.learned.response_success: expected an object, got an array", "[]"},
      {learned_with("response_strategies", R"({"a\"b":{"S":5}})"),
       "$.learned.response_strategies[\"a\\\"b\"][\"S\"]: expected SuccessEntry as an object or "
       "an array, got 5",
       ":5"},
      {learned_with("response_strategies", R"({"a":[]})"),
       "$.learned.response_strategies[\"a\"]: expected an object, got an array", "[]"},
  });
}

// The position follows the fault. An unknown name is reported at the name, even when it is the key
// of an object; a known name with a value other than null, at that value; and an object with two
// keys, at its closing brace. Names are case-sensitive, so "Tonic" is unknown.
TEST(SnapshotReadErrors, GainModes) {
  const std::string allowed = "expected one of \"phasic\", \"tonic\", \"neutral\"";
  expect_errors({
      {learned_with("gain_mode", R"("Tonic")"),
       "$.learned.gain_mode: unknown variant \"Tonic\", " + allowed, R"("Tonic")"},
      {learned_with("gain_mode", R"("")"), "$.learned.gain_mode: unknown variant \"\", " + allowed,
       R"("")"},
      {learned_with("gain_mode", R"({"calm":null})"),
       "$.learned.gain_mode: unknown variant \"calm\", " + allowed, R"("calm")"},
      {learned_with("gain_mode", R"({"tonic":1})"),
       "$.learned.gain_mode: expected null as the value of variant \"tonic\", got 1", ":1"},
      {learned_with("gain_mode", R"({"tonic":null,"phasic":null})"),
       "$.learned.gain_mode: expected a gain mode, one of \"phasic\", \"tonic\", \"neutral\", got "
       "an object",
       "null}"},
      {learned_with("gain_mode", "null"),
       "$.learned.gain_mode: expected a gain mode, one of \"phasic\", \"tonic\", \"neutral\", got "
       "null",
       "null"},
      {learned_with("gain_mode", "2"),
       "$.learned.gain_mode: expected a gain mode, one of \"phasic\", \"tonic\", \"neutral\", got "
       "2",
       "2"},
  });
}

TEST(SnapshotReadErrors, SyntaxErrorsAndLongValues) {
  // The input is one character long, and its end is reported as the column after it.
  EXPECT_EQ(read_snapshot("{").error(),
            "unexpected end of input, expected a member name in double quotes at line 1 column 2");
  // The document fills columns 1 to 134, the space is 135 and the x is 136. Whitespace may follow
  // a document, so the error falls on the x.
  EXPECT_EQ(read_snapshot(std::string(FRESH_ALICE) + " x").error(),
            "trailing characters after the JSON document at line 1 column 136");
  EXPECT_EQ(read_snapshot(std::string(FRESH_ALICE) + "{}").error(),
            "trailing characters after the JSON document at line 1 column 135");
  // The 129th bracket is the first past the limit, and the error comes there, so the nesting the
  // reader accepts does not grow with the input.
  EXPECT_EQ(read_snapshot(std::string(1000000, '[')).error(),
            "nesting deeper than 128 levels at line 1 column 129");
  // A long offending value is shown shortened, cut between characters.
  const std::string long_name = std::string(39, 'x') + "\xc3\xa9" + std::string(100, 'y');
  // The two-byte character takes bytes 40 and 41 of the name. The cut comes before it, after 39
  // bytes, so the message does not end in half a character.
  const std::string shortened =
      "$.learned.gain_mode: unknown variant \"" + std::string(39, 'x') + "...\", expected";
  EXPECT_EQ(read_snapshot(learned_with("gain_mode", "\"" + long_name + "\""))
                .error()
                .substr(0, shortened.size()),
            shortened);
}

}  // namespace
}  // namespace kest::regulator
