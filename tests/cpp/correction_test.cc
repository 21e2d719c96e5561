// Correction memory, pattern emergence, the prelude, and implicit corrections
// on an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "regulator/correction/correction_memory.h"
#include "regulator/correction/implicit_window.h"
#include "test_support.h"

namespace kest::regulator {
namespace {

using namespace testing;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Two texts give no pattern and the third does. Confidence is the number of texts over 20, so 3
// gives 0.15, and the examples run from newest to oldest.
TEST(CorrectionMemory, PatternEmergesAtThreeTexts) {
  CorrectionMemory memory;
  memory.record("c", "one");
  memory.record("c", "two");
  EXPECT_FALSE(memory.pattern_for("u", "c"));
  memory.record("c", "three");
  const auto p = memory.pattern_for("u", "c");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "u");
  EXPECT_EQ(p->topic_cluster, "c");
  EXPECT_EQ(p->pattern_name, "corrections_on_c");
  EXPECT_EQ(p->learned_from_turns, 3u);
  EXPECT_EQ(p->confidence, 0.15);
  EXPECT_EQ(p->example_corrections, (std::vector<std::string>{"three", "two", "one"}));
}

// Texts 1 to 5 are pushed out by 21 to 25. The stored list runs oldest first, so its front is "6",
// while the pattern's examples start from the newest and stop at three.
TEST(CorrectionMemory, KeepsTheNewestTwenty) {
  CorrectionMemory memory;
  for (int i = 1; i <= 25; ++i) memory.record("c", std::to_string(i));
  const auto p = memory.pattern_for("u", "c");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->learned_from_turns, 20u);
  EXPECT_EQ(p->confidence, 1.0);
  EXPECT_EQ(p->example_corrections, (std::vector<std::string>{"25", "24", "23"}));
  EXPECT_EQ(memory.texts("c").front(), "6");
}

// The clusters are recorded out of order, so the sorted result cannot come from insertion order.
// The same text three times still makes a pattern, since repeats are not merged, and "aa" with its
// single text is left out.
TEST(CorrectionMemory, AllPatternsInByteOrderOfCluster) {
  CorrectionMemory memory;
  for (const char* cluster : {"b", "ab", "a", "short"}) {
    for (int i = 0; i < 3; ++i) memory.record(cluster, "x");
  }
  memory.record("aa", "only one");
  std::vector<std::string> clusters;
  for (const auto& p : memory.all_patterns("u")) clusters.push_back(p.topic_cluster);
  EXPECT_EQ(clusters, (std::vector<std::string>{"a", "ab", "b", "short"}));
}

// Two reasons for recording nothing are covered. The first three corrections come before a turn
// has set a cluster, and the next three have a cluster but are passed with false.
TEST(Corrections, ExplicitCorrectionsNeedACluster) {
  Regulator r = Regulator::for_user("u");
  for (int i = 0; i < 3; ++i) correction(r, "before any turn");
  turn_start(r, "deploy the server");
  for (int i = 0; i < 3; ++i) correction(r, "not this one", false);
  EXPECT_TRUE(std::holds_alternative<Continue>(r.decide()));
  EXPECT_TRUE(peer(r).correction_memory().all_patterns("u").empty());
}

TEST(Corrections, PreludeAndInjection) {
  Regulator r = Regulator::for_user("u");
  turn_start(r, "deploy the server");
  // With no corrections recorded the prompt comes back unchanged, with no heading or separator
  // added.
  EXPECT_EQ(r.inject_corrections("prompt"), "prompt");
  EXPECT_FALSE(r.corrections_prelude());
  correction(r, "c1");
  correction(r, "");
  correction(r, "c3\nsecond line");
  // Newest first, and each text goes in as it stands: the empty one leaves a bare "- ", and the
  // line break inside "c3" is kept without indentation.
  const std::string prelude =
      "User has previously corrected responses on this topic with:\n- c3\nsecond line\n- \n- c1";
  EXPECT_EQ(r.corrections_prelude(), prelude);
  EXPECT_EQ(r.inject_corrections("Do it"), prelude + "\n\nCurrent request: Do it");

  // An earlier check hides the prelude until it clears.
  turn_complete(r, "unrelated words entirely");
  EXPECT_TRUE(std::holds_alternative<ScopeDriftWarn>(r.decide()));
  EXPECT_FALSE(r.corrections_prelude());
  EXPECT_EQ(r.inject_corrections("Do it"), "Do it");
  turn_complete(r, "server deployed");  // "deployed" drifts, "server" does not: 0.5
  // A score of 0.5 is still enough to warn, so a response made only of task words is needed to
  // bring the prelude back.
  turn_complete(r, "deploy server");
  EXPECT_EQ(r.corrections_prelude(), prelude);
}

// Puts the regulator on a clock that moves only when a test advances it, which makes exact
// boundary checks possible. The regulator is given the clock's address, so the clock is declared
// first: members are destroyed in reverse order, and the clock outlives its user.
class ImplicitCorrections : public ::testing::Test {
 protected:
  void SetUp() override { RegulatorPeer::set_clock(r, &clock); }
  FakeClock clock;
  Regulator r = Regulator::for_user("u");
};

TEST_F(ImplicitCorrections, SameClusterAtTheInclusiveBoundaryRecordsTheMessage) {
  ASSERT_TRUE(r.with_implicit_correction_window_secs(30.0).ok());
  turn_start(r, "deploy server");
  turn_complete(r, "done");
  clock.advance(seconds(30));
  // Exactly 30 s after the response is still inside the window. The swapped words and the
  // punctuation do not matter, because both messages reduce to the cluster "deploy+server", and
  // the text recorded is the new message as typed.
  turn_start(r, "server deploy!!");
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
  EXPECT_EQ(peer(r).correction_memory().texts("deploy+server"),
            std::vector<std::string>{"server deploy!!"});
  // last_turn_complete_at is kept: another retry in the same window counts.
  turn_start(r, "deploy server now");
  EXPECT_EQ(r.implicit_corrections_count(), 2u);
}

// A message, its response, a pause, and the same message again: cases where
// the second message is no implicit correction.
struct MissedRetry {
  // Becomes the suffix of the test's name, so googletest requires it to be unique and free of
  // spaces and punctuation.
  const char* name;
  const char* message;
  const char* response;
  nanoseconds pause;
  bool window_after_response;  // the window is set between the two messages
};

// Each row fails for one reason only. The first is 1 ns past the 30 s window; the second would
// count had the window been set before the response; the third repeats at once, but "ok?" yields
// an empty cluster, and two empty clusters are not a match.
const MissedRetry MISSED_RETRIES[] = {
    {"OneNanosecondLateIsOutside", "deploy server", "done", seconds(30) + nanoseconds(1), false},
    {"OnlyResponsesAfterTheWindowWasSetCount", "deploy server", "done", nanoseconds(0), true},
    {"EmptyClustersNeverCount", "ok?", "yes", nanoseconds(0), false},
};

// Takes the clock and regulator from the fixture, SetUp included, and adds only the row under
// test.
class ImplicitCorrectionsMissed : public ImplicitCorrections,
                                  public ::testing::WithParamInterface<MissedRetry> {};

TEST_P(ImplicitCorrectionsMissed, NoCorrectionIsRecorded) {
  const MissedRetry& c = GetParam();
  // Just one of the two window settings runs for each row, so a row with the late setting has its
  // response arrive while no window exists.
  if (!c.window_after_response) {
    ASSERT_TRUE(r.with_implicit_correction_window_secs(30.0).ok());
  }
  turn_start(r, c.message);
  turn_complete(r, c.response);
  if (c.window_after_response) {
    ASSERT_TRUE(r.with_implicit_correction_window_secs(30.0).ok());
  }
  clock.advance(c.pause);
  turn_start(r, c.message);
  EXPECT_EQ(r.implicit_corrections_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImplicitCorrectionsMissed, ::testing::ValuesIn(MISSED_RETRIES),
                         [](const ::testing::TestParamInfo<MissedRetry>& info) {
                           return std::string(info.param.name);
                         });

// The smallest positive double passes the check for a positive number and then rounds to 0 ns. A
// zero window is therefore in force, which is not the same as having none.
TEST_F(ImplicitCorrections, SmallestWindowIsZeroNanoseconds) {
  ASSERT_TRUE(
      r.with_implicit_correction_window_secs(std::numeric_limits<double>::denorm_min()).ok());
  turn_start(r, "deploy server");
  turn_complete(r, "done");
  turn_start(r, "deploy server");  // same instant: elapsed 0 <= 0
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
  // Starting a turn does not move the time of the last response, so this third message is 1 ns
  // late and the count stays at 1.
  clock.advance(nanoseconds(1));
  turn_start(r, "deploy server");
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
}

TEST(ImplicitWindow, Conversion) {
  struct Case {
    double secs;
    std::uint64_t s;
    std::uint32_t ns;
  };
  // Fractions go to the nearest nanosecond: 1.4e-9 becomes 1, 1.6e-9 becomes 2 and 1e-10 becomes
  // 0. Truncating would turn 1.6e-9 into 1. The last row is 2^64 - 2048, the top of what the
  // 64-bit seconds field can take from a double.
  const Case cases[] = {
      {30.0, 30, 0},
      {0.5, 0, 500'000'000},
      {1e-9, 0, 1},
      {1.4e-9, 0, 1},
      {1.6e-9, 0, 2},
      {0.1, 0, 100'000'000},  // 0.1 is 0.1000000000000000055...: rounds to 100 ms
      {1e-10, 0, 0},
      {std::numeric_limits<double>::denorm_min(), 0, 0},
      {123456.000000001, 123456, 1},
      {18446744073709549568.0, 18446744073709549568ull, 0},  // largest double below 2^64
  };
  for (const Case& c : cases) {
    const auto w = window_from_secs(c.secs);
    ASSERT_TRUE(w.ok()) << c.secs;
    EXPECT_EQ(w.value(), (WindowDuration{c.s, c.ns})) << c.secs;
  }
}

TEST(ImplicitWindow, RejectionsKeepTheRegulatorUnchanged) {
  struct Case {
    double secs;
    const char* shown;
  };
  // The message shows numbers in plain decimals without an exponent and keeps the sign of -0.0.
  // 2^64 is positive and finite but one past the range of the seconds field, so it is refused too.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {-5.0, "-5"},
      {-1.5, "-1.5"},
      {-1e-7, "-0.0000001"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {18446744073709551616.0, "18446744073709552000"},  // 2^64: shortest digits
      {1e300, nullptr},
  };
  FakeClock clock;
  Regulator r = Regulator::for_user("u");
  RegulatorPeer::set_clock(r, &clock);
  ASSERT_TRUE(r.with_implicit_correction_window_secs(30.0).ok());
  for (const Case& c : cases) {
    const base::Status s = r.with_implicit_correction_window_secs(c.secs);
    ASSERT_FALSE(s.ok()) << c.secs;
    // A null text means that only the rejection is checked, not the wording.
    if (c.shown != nullptr) {
      EXPECT_EQ(s.error(),
                std::string("window_secs must be a positive finite number, got ") + c.shown);
    }
  }
  // The earlier 30 s window is still in force.
  turn_start(r, "deploy server");
  turn_complete(r, "done");
  // A retry at exactly 30 s tells whether the window survived: had a rejected call cleared or
  // shortened it, nothing would be counted.
  clock.advance(seconds(30));
  turn_start(r, "deploy server");
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
}

}  // namespace
}  // namespace kest::regulator
