// export_json and from_json on whole regulators: what a snapshot keeps,
// what a restore starts afresh, and export/restore/export agreement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cognition/keywords.h"
#include "regulator/regulator.h"
#include "regulator/snapshot.h"
#include "colliding_keys.h"
#include "test_support.h"

namespace kest::regulator {
namespace {

using namespace testing;

// Drives regulators through turns and corrections, exports them and checks what from_json brings
// back. The user id, the learned state and the correction examples survive, while budgets,
// counters, the quality window and the current topic start again from their defaults. Corrections
// are filed under the topic cluster of the current turn, so a turn has to start before any are
// recorded. cluster_of derives that same key from a message, which lets the tests look up a
// cluster without spelling out its label. Results are checked either as parsed snapshot states or
// inside the regulator through peer.
std::string cluster_of(std::string_view message) {
  return cognition::topic_cluster_label(cognition::extract_keywords(message));
}

// Corrections recorded against the cluster of `message`.
void corrections_on(Regulator& r, const std::string& message, int count,
                    const std::string& prefix) {
  // Sets the current cluster. Without a turn the corrections would have no cluster to go to and
  // would be dropped.
  turn_start(r, message);
  // Numbering starts at 1 and the highest number is the newest: prefix "c" with count 12 records
  // c1 to c12.
  for (int i = 1; i <= count; ++i) correction(r, prefix + std::to_string(i));
}

// Reads a snapshot into a plain state for comparison. A reading error is recorded as a test
// failure and a default state is returned, so the caller carries on.
RegulatorState parsed(const std::string& json) {
  auto s = read_snapshot(json);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? s.value() : RegulatorState{};
}

// Restores a regulator, or records the failure and returns a fresh one so that the calling test
// can finish.
Regulator restored(const std::string& json) {
  auto r = Regulator::from_json(json);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Regulator::for_user("");
}

// Three messages on different topics, so that their corrections fall into separate clusters.
constexpr char DB_MESSAGE[] = "Optimize the database index for slow queries";
constexpr char API_MESSAGE[] = "Refactor the fetch_user API handler";
constexpr char CSS_MESSAGE[] = "Center the login button with flexbox css";

// Compares the exact text, which fixes the order of the members and the absence of spaces, not
// just the values.
TEST(RegulatorSnapshot, FreshRegulatorExports134Characters) {
  const std::string json = Regulator::for_user("alice").export_json();
  EXPECT_EQ(json,
            R"({"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,"response_success":{},)"
            R"("response_strategies":{}},"correction_patterns":{}})");
  EXPECT_EQ(json.size(), 134u);
}

// The user id holds a quote and a two-byte character, and one prefix holds a line break, so
// escaping is covered along with the threshold of three corrections per exported cluster.
TEST(RegulatorSnapshot, ExportRestoreExportAgrees) {
  // If both messages shared a cluster, their six corrections would form one pattern and the later
  // checks would fail for a misleading reason.
  ASSERT_NE(cluster_of(DB_MESSAGE), cluster_of(API_MESSAGE));
  Regulator r = Regulator::for_user("al\"ice \xc3\xa9");
  corrections_on(r, DB_MESSAGE, 3, "use a covering index ");
  corrections_on(r, API_MESSAGE, 3, "keep it async\n");
  corrections_on(r, CSS_MESSAGE, 2, "grid instead ");  // below 3: not exported
  const std::string first = r.export_json();
  EXPECT_EQ(r.export_json(), first);  // exporting changes nothing

  Regulator back = restored(first);
  EXPECT_EQ(back.user_id(), r.user_id());
  const RegulatorState a = parsed(first);
  const RegulatorState b = parsed(back.export_json());
  // Full equality holds because each exported cluster has exactly three corrections, so its
  // examples are its whole history. Twelve corrections would export a count of 12 and come back as
  // 3.
  EXPECT_EQ(b, a);
  ASSERT_EQ(a.correction_patterns.size(), 2u);
  for (const auto& [key, pattern] : a.correction_patterns) {
    EXPECT_EQ(key, pattern.topic_cluster);
    EXPECT_NE(key, cluster_of(CSS_MESSAGE));
  }
  EXPECT_TRUE(peer(back).correction_memory().texts(cluster_of(CSS_MESSAGE)).empty());
  // Texts are held oldest first, while a snapshot lists its examples newest first, so restoring
  // has to reverse them.
  EXPECT_EQ(peer(back).correction_memory().texts(cluster_of(DB_MESSAGE)),
            (std::vector<std::string>{"use a covering index 1", "use a covering index 2",
                                      "use a covering index 3"}));
}

// The export reports all 12 corrections but carries just the three newest as examples. The
// restored regulator can count only those three, so both the count and the confidence drop.
TEST(RegulatorSnapshot, ALongHistoryComesBackAsItsThreeNewest) {
  Regulator r = Regulator::for_user("u");
  corrections_on(r, DB_MESSAGE, 12, "c");
  const RegulatorState exported = parsed(r.export_json());
  ASSERT_EQ(exported.correction_patterns.size(), 1u);
  EXPECT_EQ(exported.correction_patterns[0].second.learned_from_turns, 12u);
  EXPECT_EQ(exported.correction_patterns[0].second.example_corrections,
            (std::vector<std::string>{"c12", "c11", "c10"}));

  Regulator back = restored(r.export_json());
  // The current cluster is not restored, so a turn on the same topic is needed before decide can
  // find the pattern.
  turn_start(back, DB_MESSAGE);
  const Decision decision = back.decide();
  const auto* warning = std::get_if<ProceduralWarning>(&decision);
  // get_if gives null when decide chose another kind of decision, so the test must stop here
  // before the pointer is used.
  ASSERT_NE(warning, nullptr);
  ASSERT_EQ(warning->patterns.size(), 1u);
  EXPECT_EQ(warning->patterns[0].learned_from_turns, 3u);
  EXPECT_EQ(warning->patterns[0].confidence, 0.15);
  EXPECT_EQ(warning->patterns[0].example_corrections,
            (std::vector<std::string>{"c12", "c11", "c10"}));
}

// The "x+y" entry disagrees with its own key: it names another user and topic and claims 99 turns.
// The restored pattern takes the key as topic, the snapshot's user and a count of 3 from its
// examples. Patterns may also be written as arrays: "bare" has no examples and leaves nothing
// behind, while "few" keeps its single text.
TEST(RegulatorSnapshot, RestoreUsesTheMapKeyAndOnlyTheExamples) {
  Regulator r = restored(
      R"({"user_id":"u","learned":{"gain_mode":"tonic","tick":7,"response_success":{"k":[0.25,2]},)"
      R"("response_strategies":{"k":{"StepByStep":[2.5,1]}}},"correction_patterns":{)"
      R"("x+y":{"user_id":"someone","topic_cluster":"other","pattern_name":"p",)"
      R"("learned_from_turns":99,"confidence":1.0,"example_corrections":["new","mid","old"]},)"
      R"("bare":["u","bare","p",3,0.15],"few":["u","few","p",3,0.15,["only"]]}})");
  EXPECT_EQ(peer(r).correction_memory().texts("x+y"), (std::vector<std::string>{"old", "mid", "new"}));
  EXPECT_TRUE(peer(r).correction_memory().texts("other").empty());
  EXPECT_TRUE(peer(r).correction_memory().texts("bare").empty());
  EXPECT_EQ(peer(r).correction_memory().texts("few"), std::vector<std::string>{"only"});
  const auto p = peer(r).correction_memory().pattern_for("u", "x+y");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "u");
  EXPECT_EQ(p->learned_from_turns, 3u);

  const session::LearnedState learned = peer(r).session().learned_state();
  EXPECT_EQ(learned.gain_mode, session::GainMode::Tonic);
  EXPECT_EQ(learned.tick, 7u);
  EXPECT_EQ(learned.response_success.at("k"), (session::SuccessEntry{0.25, 2}));
  EXPECT_EQ(learned.response_strategies.at("k").at("StepByStep"), (session::SuccessEntry{2.5, 1}));
}

TEST(RegulatorSnapshot, AtMostTheLastTwentyRecordedSurvive) {
  std::string examples;
  // Builds the list newest first, from "e25" down to "e1", as a snapshot has it, with a comma
  // before each element but the first.
  for (int i = 25; i >= 1; --i) examples += (i == 25 ? "\"e" : ",\"e") + std::to_string(i) + "\"";
  Regulator r = restored(R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":)"
                         R"({"k":["u","k","p",25,1.0,[)" + examples + "]]}}");
  const std::vector<std::string> texts = peer(r).correction_memory().texts("k");
  ASSERT_EQ(texts.size(), 20u);
  // Recorded oldest first, the 25 texts pass the limit of 20 and e1 to e5 fall out, leaving e6 to
  // e25.
  EXPECT_EQ(texts.front(), "e6");
  EXPECT_EQ(texts.back(), "e25");
}

TEST(RegulatorSnapshot, EverythingElseStartsAfresh) {
  Regulator r = Regulator::for_user("u");
  r.with_cost_cap(5);
  // Implicit corrections need a window. An hour is ample for the two turns below to count as a
  // quick retry.
  ASSERT_TRUE(r.with_implicit_correction_window_secs(3600).ok());
  turn_start(r, DB_MESSAGE);
  turn_complete(r, "an answer");
  turn_start(r, DB_MESSAGE);  // a retry: one implicit correction
  cost(r, 50);
  quality(r, 0.2);
  tool_call(r, "search");
  // Makes sure there is something to lose; otherwise the zero after the restore would prove
  // nothing.
  ASSERT_EQ(r.implicit_corrections_count(), 1u);

  Regulator back = restored(r.export_json());
  EXPECT_EQ(back.cost_cap_tokens(), DEFAULT_COST_CAP_TOKENS);
  EXPECT_EQ(back.total_tokens_out(), 0u);
  EXPECT_EQ(back.implicit_corrections_count(), 0u);
  EXPECT_EQ(back.tool_total_calls(), 0u);
  EXPECT_TRUE(peer(back).quality_window().empty());
  EXPECT_TRUE(peer(back).current_topic_cluster().empty());
  EXPECT_TRUE(peer(back).task_tokens().empty());
  EXPECT_FALSE(peer(back).pending_response().has_value());
  // The cluster had one text: not exported, not restored.
  EXPECT_TRUE(peer(back).correction_memory().texts(cluster_of(DB_MESSAGE)).empty());
  // No window: a quick same-topic retry is not a correction.
  turn_start(back, DB_MESSAGE);
  // The same sequence of turns counted one implicit correction above, when the window was set.
  turn_complete(back, "an answer");
  turn_start(back, DB_MESSAGE);
  EXPECT_EQ(back.implicit_corrections_count(), 0u);
  // No cluster until the first turn: an early correction is dropped.
  Regulator early = restored(r.export_json());
  correction(early, "dropped");
  EXPECT_EQ(parsed(early.export_json()), parsed(r.export_json()));
}

TEST(RegulatorSnapshot, IllFormedTextsStillRoundTrip) {
  // The C++ API takes any bytes; the snapshot is always valid UTF-8.
  Regulator r = Regulator::for_user("u\xff");
  // The stray lead byte is followed by the digit that corrections_on adds. A digit cannot continue
  // the sequence, so the export replaces that one byte with U+FFFD and keeps the digit.
  corrections_on(r, DB_MESSAGE, 3, "bad \xc3");
  const std::string json = r.export_json();
  Regulator back = restored(json);
  EXPECT_EQ(back.user_id(), "u\xef\xbf\xbd");
  // The literal is split before the 3 because a hex escape takes as many hex digits as follow, and
  // \xbd3 would be read as one escape.
  EXPECT_EQ(peer(back).correction_memory().texts(cluster_of(DB_MESSAGE)).back(),
            "bad \xef\xbf\xbd" "3");
}

TEST(RegulatorSnapshot, KeysThatCollideUnderStdHashSpread) {
  // Every map a snapshot fills, from the reader's to the restored
  // regulator's, under keys that share one std::hash value.
  const auto keys = hash_testing::keys_colliding_under_std_hash(1000);
  ASSERT_EQ(std::hash<std::string>{}(keys[0]), std::hash<std::string>{}(keys[999]));
  const std::string entry = R"({"success_rate":0.5,"count":1})";
  std::string success, patterns;
  for (const std::string& k : keys) {
    // Both strings grow together, so success being empty marks the first entry for patterns too.
    const std::string sep = success.empty() ? "" : ",";
    success += sep + "\"" + k + "\":" + entry;
    patterns += sep + "\"" + k + R"(":{"user_id":"u","topic_cluster":"t","pattern_name":"p",)" +
                R"("learned_from_turns":3,"confidence":0.15,"example_corrections":["a","b","c"]})";
  }
  // Two topics carry the full set of 1000 strategy names each, so the inner maps are put under the
  // colliding keys as well.
  const std::string strategies =
      "\"" + keys[0] + "\":{" + success + "},\"" + keys[1] + "\":{" + success + "}";
  const std::string json = R"({"user_id":"u","learned":{"gain_mode":"neutral","tick":0,)"
                           R"("response_success":{)" + success + R"(},"response_strategies":{)" +
                           strategies + R"(}},"correction_patterns":{)" + patterns + "}}";
  // Keys with one hash value share one bucket however many buckets there are, so a map using
  // std::hash would hold all 1000 in one.
  constexpr std::size_t MAX_BUCKET = 16;  // 1000 under std::hash

  const RegulatorState state = parsed(json);
  EXPECT_EQ(state.learned.response_success.size(), 1000u);
  EXPECT_LE(hash_testing::largest_bucket(state.learned.response_success), MAX_BUCKET);
  EXPECT_LE(hash_testing::largest_bucket(state.learned.response_strategies.at(keys[1])), MAX_BUCKET);
  EXPECT_EQ(state.correction_patterns.size(), 1000u);

  const Regulator r = restored(json);
  EXPECT_EQ(peer(r).correction_memory().texts(keys[500]), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_LE(peer(r).correction_memory().largest_bucket_for_testing(), MAX_BUCKET);
  const session::LearnedState learned = peer(r).session().learned_state();
  EXPECT_LE(hash_testing::largest_bucket(learned.response_success), MAX_BUCKET);
  EXPECT_LE(hash_testing::largest_bucket(learned.response_strategies.at(keys[0])), MAX_BUCKET);
  EXPECT_LE(peer(r).session().state().learned.largest_bucket_for_testing(), MAX_BUCKET);
}

TEST(RegulatorSnapshot, ReadingFailuresMakeNoRegulator) {
  for (const char* text : {"{", R"({"user_id":"u"})", R"({"learned":["neutral",0,{},{}]})", "[]",
                           R"({"user_id":"u","learned":["Neutral",0,{},{}]})"}) {
    const auto r = Regulator::from_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace kest::regulator
