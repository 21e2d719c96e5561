// Event intake: what each event changes, and how odd values are absorbed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "colliding_keys.h"
#include "test_support.h"

namespace kest::regulator {
namespace {

using namespace testing;
using kest::hash_testing::keys_colliding_under_std_hash;
using kest::hash_testing::largest_bucket;

// Quiet NaN compares false with everything, itself included, so the tests below check what the
// regulator counts or stores after such input rather than looking for the value itself.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double POSITIVE_INFINITY = std::numeric_limits<double>::infinity();

TEST(Intake, FreshRegulator) {
  Regulator r = Regulator::for_user("alice");
  EXPECT_EQ(r.user_id(), "alice");
  EXPECT_EQ(r.cost_cap_tokens(), DEFAULT_COST_CAP_TOKENS);
  EXPECT_EQ(r.total_tokens_out(), 0u);
  EXPECT_TRUE(r.tool_counts_by_name().empty());
  EXPECT_EQ(r.implicit_corrections_count(), 0u);
  EXPECT_FALSE(peer(r).pending_response().has_value());
}

// The logprob window keeps a few values inline and the rest on the heap:
// it must hold exactly what a plain ring of the full capacity holds, across
// the move to the heap, wrap-around, clearing, copies and moves.
TEST(Intake, SpillRingHoldsWhatAPlainRingHolds) {
  // The fixed seed makes each run of the test draw the same pushes, clears and copies, so a
  // failing run and index can be reproduced.
  std::mt19937_64 rng(7);
  for (int run = 0; run < 300; ++run) {
    base::Ring<double, 128> plain;
    base::SpillRing<double, 128, 16> spill;
    // Between 0 and 399 pushes per run covers an untouched ring, one that stays within the 16
    // inline values, one that has moved to the heap, and one that wraps the capacity of 128 up to
    // three times.
    const int pushes = static_cast<int>(rng() % 400);
    for (int i = 0; i < pushes; ++i) {
      const double v = -static_cast<double>(rng() % 1000);
      plain.push(v);
      spill.push(v);
      if (rng() % 97 == 0) {
        plain.clear();
        spill.clear();
      }
      // About one push in thirteen sends the contents through a copy and then a move assignment.
      // Later pushes go into the assigned ring, so a wrong head or size carried over would show up
      // in the comparisons that follow.
      if (rng() % 13 == 0) {
        base::SpillRing<double, 128, 16> copy = spill;
        spill = std::move(copy);
      }
      ASSERT_EQ(spill.size(), plain.size());
      for (std::size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(spill[k], plain[k]) << run << " " << i;
      // from_newest(0) needs at least one element, and a clear in this same iteration may have
      // emptied both rings.
      if (!plain.empty()) {
        ASSERT_EQ(spill.from_newest(0), plain.from_newest(0));
      }
    }
  }
}

TEST(Intake, UsableLogprobsAreFiniteAndStrictlyNegative) {
  Regulator r = Regulator::for_user("u");
  // Three of the nine values are usable: -0.5, the subnormal -1e-320 and -3.0. Both zeros, the
  // positive value, NaN and the two infinities make up the six unusable ones, which still count as
  // tokens of the turn.
  for (double lp : {-0.5, -1e-320, -3.0, 0.0, -0.0, 0.5, NOT_A_NUMBER, POSITIVE_INFINITY, -POSITIVE_INFINITY}) token(r, lp);
  EXPECT_EQ(peer(r).turn_token_count(), 9u);
  EXPECT_EQ(peer(r).unusable_logprob_count(), 6u);
  ASSERT_EQ(peer(r).logprob_window().size(), 3u);
  EXPECT_EQ(peer(r).logprob_window()[0], -0.5);
  EXPECT_EQ(peer(r).logprob_window()[1], -1e-320);  // not clamped
  EXPECT_EQ(peer(r).logprob_window()[2], -3.0);
}

TEST(Intake, LogprobWindowKeepsTheNewest128) {
  Regulator r = Regulator::for_user("u");
  for (int i = 1; i <= 200; ++i) token(r, -static_cast<double>(i));
  EXPECT_EQ(peer(r).turn_token_count(), 200u);
  ASSERT_EQ(peer(r).logprob_window().size(), LOGPROB_WINDOW_CAPACITY);
  // Of the 200 values, the first 72 have been overwritten, so index 0, the oldest kept, is the
  // 73rd push.
  EXPECT_EQ(peer(r).logprob_window()[0], -73.0);
  EXPECT_EQ(peer(r).logprob_window().from_newest(0), -200.0);
}

TEST(Intake, TurnStartResetsOnlyPerTurnState) {
  Regulator r = Regulator::for_user("u");
  // One usable and one unusable logprob make the token count, the unusable count and the window
  // all non-zero, so the zeros expected after the turn start are real resets.
  token(r, -1.0);
  token(r, 0.0);
  tool_call(r, "search");
  tool_result(r, false, 5);
  cost(r, 40);
  // The grade has to come before the turn completes: a grade consumes the pending response, so in
  // the opposite order nothing would be pending for the last check.
  quality(r, 0.9);
  turn_complete(r, "pending answer");
  turn_start(r, "Deploy the server");

  EXPECT_EQ(peer(r).turn_token_count(), 0u);
  EXPECT_EQ(peer(r).unusable_logprob_count(), 0u);
  EXPECT_TRUE(peer(r).logprob_window().empty());
  EXPECT_EQ(r.tool_total_calls(), 0u);
  EXPECT_EQ(r.tool_failure_count(), 0u);
  EXPECT_EQ(r.tool_total_duration_ms(), 0u);
  EXPECT_TRUE(peer(r).response_tokens().empty());
  EXPECT_EQ(peer(r).task_tokens(), (std::vector<std::string>{"deploy", "server"}));
  EXPECT_EQ(peer(r).current_topic_cluster(), "deploy+server");
  // Cumulative state survives.
  EXPECT_EQ(peer(r).quality_window().size(), 1u);
  EXPECT_EQ(r.total_tokens_out(), 40u);
  EXPECT_EQ(peer(r).pending_response(), "pending answer");
}

TEST(Intake, QualityIsClampedOrSkippedAndAlwaysConsumesTheResponse) {
  struct Case {
    double quality;
    bool recorded;
    double stored;
  };
  // Finite grades outside 0 to 1 are pulled to the nearer end and recorded, 1.7 as 1.0 and -0.2 as
  // 0.0. NaN and the infinities leave the window empty; their stored value of 0 is a filler that
  // is not compared.
  for (const Case& c : {Case{1.7, true, 1.0}, Case{-0.2, true, 0.0}, Case{0.25, true, 0.25},
                        Case{NOT_A_NUMBER, false, 0}, Case{POSITIVE_INFINITY, false, 0}, Case{-POSITIVE_INFINITY, false, 0}}) {
    Regulator r = Regulator::for_user("u");
    // Without a pending response beforehand, the check that the grade consumed it would pass
    // trivially.
    turn_complete(r, "answer");
    quality(r, c.quality);
    EXPECT_FALSE(peer(r).pending_response().has_value()) << c.quality;
    ASSERT_EQ(peer(r).quality_window().size(), c.recorded ? 1u : 0u) << c.quality;
    if (c.recorded) {
      EXPECT_EQ(peer(r).quality_window()[0], c.stored);
    }
  }
}

TEST(Intake, QualityWindowKeepsTheNewest20) {
  Regulator r = Regulator::for_user("u");
  // The 21 grades run from 0.00 to 0.20, one more than the window holds, so 0.00 drops out and
  // 0.01 becomes the oldest. Division of two exact integers rounds the same way as the literal,
  // which is why exact comparison works here.
  for (int i = 0; i < 21; ++i) quality(r, i / 100.0);
  ASSERT_EQ(peer(r).quality_window().size(), QUALITY_WINDOW_CAPACITY);
  EXPECT_EQ(peer(r).quality_window()[0], 0.01);
  EXPECT_EQ(peer(r).quality_window().from_newest(0), 0.20);
}

TEST(Intake, SecondTurnCompleteReplacesThePendingResponse) {
  Regulator r = Regulator::for_user("u");
  turn_complete(r, "first alpha");
  turn_complete(r, "second beta");
  EXPECT_EQ(peer(r).pending_response(), "second beta");
  // The words of the first response are gone, not merged with the new ones, and the tokens come
  // out in sorted order rather than in text order.
  EXPECT_EQ(peer(r).response_tokens(), (std::vector<std::string>{"beta", "second"}));
}

TEST(Intake, OutputTokensSaturate) {
  Regulator r = Regulator::for_user("u");
  // Each amount fits in 32 bits, but their sum of 8,000,000,000 exceeds the maximum of
  // 4,294,967,295. One more token then shows that the total stays at the ceiling instead of
  // wrapping.
  cost(r, 4'000'000'000u);
  cost(r, 4'000'000'000u);
  EXPECT_EQ(r.total_tokens_out(), std::numeric_limits<std::uint32_t>::max());
  cost(r, 1);
  EXPECT_EQ(r.total_tokens_out(), std::numeric_limits<std::uint32_t>::max());
}

TEST(Intake, ToolStatisticsCountBeforeTheFirstTurn) {
  Regulator r = Regulator::for_user("u");
  // No turn has been started here, so the counters have to work from construction on. Durations
  // are summed for failed and successful results alike: 10 + 20 + 30 gives 60, with two failures.
  for (int i = 0; i < 5; ++i) tool_call(r, "search");
  tool_call(r, "fetch");
  tool_result(r, false, 10);
  tool_result(r, true, 20);
  tool_result(r, false, 30);
  EXPECT_EQ(r.tool_total_calls(), 6u);
  const auto counts = r.tool_counts_by_name();
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("search"), 5u);
  EXPECT_EQ(counts.at("fetch"), 1u);
  EXPECT_EQ(r.tool_failure_count(), 2u);
  EXPECT_EQ(r.tool_total_duration_ms(), 60u);
}

TEST(Intake, ToolDurationsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> durations;
    std::uint64_t total;
  };
  // The rows cover a sum that would wrap, one that lands exactly on the maximum, repeated
  // additions at the ceiling, and one that stops just short: kMax - 10 + 4 + 5 is kMax - 1 and
  // must not be rounded up to the maximum.
  const Case cases[] = {
      {{std::uint64_t{1} << 63, std::uint64_t{1} << 63}, kMax},  // wrapped to 0
      {{kMax, 1}, kMax},
      {{kMax - 1, 1}, kMax},
      {{kMax, kMax, kMax}, kMax},
      {{kMax - 10, 4, 5}, kMax - 1},
  };
  for (const Case& c : cases) {
    Regulator r = Regulator::for_user("u");
    for (std::uint64_t ms : c.durations) tool_result(r, true, ms);
    EXPECT_EQ(r.tool_total_duration_ms(), c.total) << ::testing::PrintToString(c.durations);
    // The metric is a double, and near 2^64 neighbouring integers convert to the same double. The
    // integer comparison above is therefore the one that tells kMax from kMax - 1.
    EXPECT_EQ(r.metrics_snapshot().at("kest.tool_total_duration_ms"), static_cast<double>(c.total));
  }
}

TEST(Intake, ToolCountsSpreadNamesThatCollideUnderStdHash) {
  const auto names = keys_colliding_under_std_hash(1000);
  // Guards the premise: if the generated names did not share a std::hash value, the bucket check
  // at the end would prove nothing about collisions.
  ASSERT_EQ(std::hash<std::string>{}(names[0]), std::hash<std::string>{}(names[999]));
  Regulator r = Regulator::for_user("u");
  for (const std::string& name : names) tool_call(r, name);
  // Repeating one colliding name must raise its own count to 2 and add no entry, so equality, not
  // just the hash, decides which counter is hit.
  tool_call(r, names[3]);
  const auto counts = r.tool_counts_by_name();
  EXPECT_EQ(counts.size(), 1000u);
  EXPECT_EQ(counts.at(names[3]), 2u);
  EXPECT_LE(largest_bucket(counts), 16u);  // 1000 in one bucket under std::hash
}

TEST(Intake, ConstAndMovedEventsHaveTheSameEffect) {
  Regulator a = Regulator::for_user("u");
  Regulator b = Regulator::for_user("u");
  const LLMEvent events[] = {TurnStart{"Deploy the server"}, Token{"x", -1.0, 3},
                             TurnComplete{"server deployed"}, ToolCall{"search", "{}"},
                             Cost{1, 2, 3, "p"}};
  for (const LLMEvent& e : events) {
    // The same event reaches a as a const lvalue and b as a temporary copy, which lets on_event
    // take over its strings. Both paths must leave equal state.
    a.on_event(e);
    b.on_event(LLMEvent(e));
  }
  EXPECT_EQ(peer(a).task_tokens(), peer(b).task_tokens());
  EXPECT_EQ(peer(a).response_tokens(), peer(b).response_tokens());
  EXPECT_EQ(peer(a).pending_response(), peer(b).pending_response());
  EXPECT_EQ(a.tool_total_calls(), b.tool_total_calls());
  EXPECT_EQ(a.total_tokens_out(), b.total_tokens_out());
  EXPECT_EQ(peer(a).turn_token_count(), peer(b).turn_token_count());
}

// The regulator owns the turn's topic: the session it runs is handed the
// text of each user message and, with each grade, the cluster the regulator
// keeps, and ends as a session driven by hand with the same.
TEST(Intake, TheSessionIsHandedTheTextAndTheCluster) {
  Regulator r = Regulator::for_user("u");
  session::CognitiveSession by_hand;
  turn_start(r, "Deploy to k8s on AWS");
  by_hand.process_user_message("Deploy to k8s on AWS");
  EXPECT_EQ(peer(r).task_tokens(), (std::vector<std::string>{"aws", "deploy", "k8s"}));
  // The label joins the first two of the three sorted keywords, so k8s is a task token but not
  // part of the cluster.
  EXPECT_EQ(peer(r).current_topic_cluster(), "aws+deploy");
  turn_complete(r, "Paris is the capital of France.");
  quality(r, 0.9);
  by_hand.process_response("Paris is the capital of France.", 0.9, "aws+deploy");
  EXPECT_EQ(peer(r).session().state(), by_hand.state());
  EXPECT_EQ(peer(r).session().learned_state(), by_hand.learned_state());
  EXPECT_EQ(by_hand.learned_state().response_success.count("aws+deploy"), 1u);

  // No keywords, no cluster: the grade changes the averages only.
  turn_start(r, "is it ok?");
  by_hand.process_user_message("is it ok?");
  turn_complete(r, "Yes.");
  quality(r, 0.2);
  by_hand.process_response("Yes.", 0.2, "");
  EXPECT_EQ(peer(r).session().state(), by_hand.state());
  // The count is still 1 after two grades, because the second was given with an empty cluster and
  // was not filed under the label of the earlier message.
  EXPECT_EQ(peer(r).session().learned_state().response_success.at("aws+deploy").count, 1u);
}

TEST(Intake, EventKindNames) {
  // Default-constructed events are enough, since the name depends on which alternative the variant
  // holds and not on its contents.
  const std::pair<LLMEvent, const char*> cases[] = {
      {TurnStart{}, "turn_start"},       {Token{}, "token"},
      {TurnComplete{}, "turn_complete"}, {Cost{}, "cost"},
      {UserCorrection{}, "user_correction"}, {QualityFeedback{}, "quality_feedback"},
      {ToolCall{}, "tool_call"},         {ToolResult{}, "tool_result"}};
  for (const auto& [event, name] : cases) EXPECT_EQ(kind_name(event), name);
}

}  // namespace
}  // namespace kest::regulator
