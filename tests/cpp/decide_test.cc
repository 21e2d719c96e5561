// The decision predicates and their order.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace kest::regulator {
namespace {

using namespace testing;

// Builds a regulator that has spent the tokens first and then received the qualities, oldest to
// newest. With tokens_out at 0 no cost event is sent at all.
Regulator with_qualities(std::initializer_list<double> qualities, std::uint32_t tokens_out = 0) {
  Regulator r = Regulator::for_user("u");
  if (tokens_out > 0) cost(r, tokens_out);
  for (double q : qualities) quality(r, q);
  return r;
}

TEST(Decide, FreshRegulatorContinues) {
  EXPECT_TRUE(std::holds_alternative<Continue>(Regulator::for_user("u").decide()));
}

TEST(Decide, CostCapNeedsPoorRecentQuality) {
  // 12000 tokens pass the default cap of 10000 and the mean quality is 0.3. The values rise, so
  // the decline check cannot be what fires.
  const Decision d = with_qualities({0.2, 0.3, 0.4}, 12000).decide();
  const auto* brk = std::get_if<CircuitBreak>(&d);
  ASSERT_NE(brk, nullptr);
  const auto* reason = std::get_if<CostCapReached>(&brk->reason);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->tokens_spent, 12000u);
  EXPECT_EQ(reason->tokens_cap, 10000u);
  EXPECT_NEAR(reason->mean_quality_last_n, 0.3, 1e-12);
  EXPECT_EQ(brk->suggestion, COST_CAP_SUGGESTION);

  // Two values are not enough to judge quality; the cap alone never breaks.
  EXPECT_TRUE(std::holds_alternative<Continue>(with_qualities({0.1, 0.1}, 12000).decide()));
  EXPECT_TRUE(std::holds_alternative<Continue>(with_qualities({0.9, 0.9, 0.9}, 12000).decide()));
}

// Zero tokens spent against a cap of zero already counts as reached, so the comparison includes
// equality. Equal qualities rule out a decline as the cause.
TEST(Decide, CapZeroIsReachedByAnyTotal) {
  Regulator r = with_qualities({0.1, 0.1, 0.1});
  r.with_cost_cap(0);
  const Decision d = r.decide();
  ASSERT_TRUE(std::holds_alternative<CircuitBreak>(d));
  EXPECT_TRUE(std::holds_alternative<CostCapReached>(std::get<CircuitBreak>(d).reason));
}

TEST(Decide, QualityDecline) {
  struct Case {
    // An initializer_list does not own its numbers. They live as long as the array the row is
    // initialized in, so a row must not be copied to somewhere that outlives it.
    std::initializer_list<double> qualities;
    bool fires;
    double drop;
  };
  // Two conditions must hold together: the drop from the oldest to the newest of the last three,
  // and a mean below 0.5. {0.5, 0.4, 0.3} drops by 0.2 with mean 0.4 and fires. In the last row
  // the full list rises from 0.1 to 0.3, so it fires only because older values are ignored.
  const Case cases[] = {
      {{0.6, 0.5, 0.4}, false, 0},             // drop 0.2 but the mean is exactly 0.5
      {{0.5, 0.4, 0.3}, true, 0.2},            // mean 0.4
      {{0.45, 0.4, 0.35}, false, 0},           // drop 0.1
      {{0.9, 0.6, 0.3}, false, 0},             // mean 0.6 is not poor
      {{0.1, 0.9, 0.5, 0.4, 0.3}, true, 0.2},  // only the newest three count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("qualities " + ::testing::PrintToString(std::vector<double>(c.qualities)));
    const Decision d = with_qualities(c.qualities).decide();
    const auto* brk = std::get_if<CircuitBreak>(&d);
    // Stops the test on a mismatch, so that below the continue brk is known not to be null.
    ASSERT_EQ(brk != nullptr, c.fires);
    if (!c.fires) continue;
    const auto& reason = std::get<QualityDeclineNoRecovery>(brk->reason);
    EXPECT_EQ(reason.turns, 3u);
    EXPECT_NEAR(reason.mean_delta, c.drop, 1e-12);
    EXPECT_EQ(brk->suggestion, QUALITY_DECLINE_SUGGESTION);
  }
}

// These qualities fire the decline check on their own, and 20000 tokens pass the cap, so both
// reasons apply and the order of the checks decides.
TEST(Decide, CostCapWinsOverDecline) {
  const Decision d = with_qualities({0.5, 0.4, 0.3}, 20000).decide();
  EXPECT_TRUE(std::holds_alternative<CostCapReached>(std::get<CircuitBreak>(d).reason));
}

TEST(Decide, ToolLoopIsTheTrailingRunOfOneName) {
  struct Case {
    std::vector<const char*> calls;
    std::uint64_t run;  // 0: no loop
  };
  // Five calls in a row make a loop and four do not. The count is the whole run, as the row of
  // seven shows, and one call to another tool at the end resets it: five "a" then "b" leaves a run
  // of 1.
  const Case cases[] = {
      {{"a", "b", "b", "b", "b", "b"}, 5},
      {{"b", "b", "b", "b"}, 0},
      {{"a", "a", "a", "a", "a", "a", "a"}, 7},
      {{"a", "a", "a", "a", "a", "b"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("calls " + ::testing::PrintToString(
                                std::vector<std::string>(c.calls.begin(), c.calls.end())));
    Regulator r = Regulator::for_user("u");
    for (const char* name : c.calls) tool_call(r, name);
    const Decision d = r.decide();
    if (c.run == 0) {
      EXPECT_TRUE(std::holds_alternative<Continue>(d));
      continue;
    }
    const auto& reason = std::get<RepeatedToolCallLoop>(std::get<CircuitBreak>(d).reason);
    EXPECT_EQ(reason.tool_name, c.calls.back());
    EXPECT_EQ(reason.consecutive_count, c.run);
    EXPECT_EQ(std::get<CircuitBreak>(d).suggestion, TOOL_LOOP_SUGGESTION);
  }
}

// The same six calls that break the circuit no longer do after a new turn starts, because the run
// is counted within the turn.
TEST(Decide, ToolLoopEndsWithTheTurn) {
  Regulator r = Regulator::for_user("u");
  for (int i = 0; i < 6; ++i) tool_call(r, "search");
  ASSERT_TRUE(std::holds_alternative<CircuitBreak>(r.decide()));
  turn_start(r, "next question");
  EXPECT_FALSE(std::holds_alternative<CircuitBreak>(r.decide()));
}

TEST(Decide, ScopeDrift) {
  Regulator r = Regulator::for_user("u");
  turn_start(r, "alpha beta");
  EXPECT_TRUE(std::holds_alternative<Continue>(r.decide()));  // no response yet
  // The score is the share of the response's keywords that are not in the task. One of two gives
  // 0.5, which is enough to warn; one of three, further down, is not.
  turn_complete(r, "alpha gamma");
  Decision d = r.decide();
  const auto* warn = std::get_if<ScopeDriftWarn>(&d);
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->drift_score, 0.5);
  EXPECT_EQ(warn->drift_tokens, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(warn->task_tokens, (std::vector<std::string>{"alpha", "beta"}));

  turn_complete(r, "alpha beta gamma");  // score 1/3
  EXPECT_TRUE(std::holds_alternative<Continue>(r.decide()));
}

// The message leaves no keywords, so there is nothing to drift from, however unrelated the
// response is.
TEST(Decide, NoDriftWithoutTaskKeywords) {
  Regulator r = Regulator::for_user("u");
  turn_start(r, "is it ok?");
  turn_complete(r, "completely unrelated answer");
  EXPECT_TRUE(std::holds_alternative<Continue>(r.decide()));
}

TEST(Decide, ProceduralWarningForTheCurrentCluster) {
  Regulator r = Regulator::for_user("alice");
  turn_start(r, "deploy the server");
  // Three corrections are the number at which a pattern emerges for the cluster.
  for (const char* c : {"c1", "c2", "c3"}) correction(r, c);
  const Decision d = r.decide();
  const auto* warning = std::get_if<ProceduralWarning>(&d);
  ASSERT_NE(warning, nullptr);
  ASSERT_EQ(warning->patterns.size(), 1u);
  EXPECT_EQ(warning->patterns[0].topic_cluster, "deploy+server");
  EXPECT_EQ(warning->patterns[0].user_id, "alice");

  // Another topic silences the warning without erasing the pattern. Returning to the cluster, even
  // with its words swapped, brings it back.
  turn_start(r, "something else entirely");
  EXPECT_TRUE(std::holds_alternative<Continue>(r.decide()));
  turn_start(r, "server deploy");
  EXPECT_TRUE(std::holds_alternative<ProceduralWarning>(r.decide()));
}

TEST(Decide, IsPureAndRepeatable) {
  // This state breaks the circuit, so the comparison covers a reason and its numbers and not just
  // two empty Continue values.
  Regulator r = with_qualities({0.5, 0.4, 0.3});
  EXPECT_EQ(r.decide(), r.decide());
}

// The cached decision against the one computed afresh, after every step of
// random streams that reach every kind of decision, with decide called
// after some steps only (so the cache is sometimes stale, sometimes not).
TEST(Decide, CachedDecisionMatchesAFreshOneAfterEveryEvent) {
  const char* messages[] = {"deploy the server",      "deploy server now",
                            "fix the billing parser", "ok",
                            "billing parser again",   "WHY IS THE SERVER DOWN???"};
  const char* responses[] = {"Deployed the server.", "The dashboard widgets render charts.",
                             "Fixed the billing parser."};
  // "search" is listed twice so that it is drawn two times in three, which makes runs of five
  // likely enough to occur.
  const char* tools[] = {"search", "search", "read"};
  // The seed is fixed and draws are reduced with %, not with a standard distribution, whose
  // results may differ between libraries. A failing stream and step can thus be reproduced.
  std::mt19937_64 rng(12);
  // The sets keep views, so kind_name has to return text that outlives the decision it was asked
  // about.
  std::set<std::string_view> kinds;
  std::set<std::string_view> reasons;
  for (int stream = 0; stream < 200; ++stream) {
    Regulator r = Regulator::for_user("u");
    if (rng() % 3 == 0) r.with_cost_cap(static_cast<std::uint32_t>(rng() % 400));
    for (int step = 0; step < 120; ++step) {
      // A turn starts in only about one step of twenty, since case 0 acts half the time. Frequent
      // new turns would clear the tool calls before a loop could build up.
      switch (rng() % 10) {
        case 0:
          if (rng() % 2) turn_start(r, messages[rng() % std::size(messages)]);
          break;
        case 1: turn_complete(r, responses[rng() % std::size(responses)]); break;
        case 2: token(r, -0.1 * static_cast<double>(rng() % 30)); break;
        case 3: cost(r, static_cast<std::uint32_t>(rng() % 100)); break;
        case 4: quality(r, static_cast<double>(rng() % 11) / 10.0); break;
        case 5: correction(r, "use the staging config", rng() % 4 != 0); break;
        case 6:
        case 7:
        case 9: tool_call(r, tools[rng() % std::size(tools)]); break;
        case 8: tool_result(r, rng() % 2 == 0, rng() % 50); break;
      }
      // Changing the cap is not an event, yet it can change the decision, so the cache has to
      // notice it as well. Values below 400 are soon reached by costs of up to 99 a step.
      if (step % 7 == 3) r.with_cost_cap(static_cast<std::uint32_t>(rng() % 400));
      // About a third of the steps skip decide, so changes pile up and the next call has to
      // account for several at once.
      if (rng() % 3 != 0) {
        const Decision d = r.decide();
        ASSERT_EQ(d, peer(r).decide_uncached()) << "stream " << stream << " step " << step;
        kinds.insert(kind_name(d));
        if (const auto* b = std::get_if<CircuitBreak>(&d)) reasons.insert(kind_name(b->reason));
      }
    }
  }
  // Guards the test itself: if a change to the messages or odds kept the streams from reaching
  // some kind or reason, the comparisons above would pass without covering it.
  EXPECT_EQ(kinds.size(), 4u) << "every kind decide produces";
  EXPECT_EQ(reasons.size(), 3u) << "every reason decide produces";
}

// The values are built by hand, so a name can be checked without driving a regulator into the
// matching state. The wrapping type decides whether a decision or a break reason is being named.
TEST(Decide, KindNames) {
  EXPECT_EQ(kind_name(Decision{Continue{}}), "continue");
  EXPECT_EQ(kind_name(Decision{LowConfidenceSpans{}}), "low_confidence_spans");
  EXPECT_EQ(kind_name(CircuitBreakReason{RepeatedFailurePattern{}}), "repeated_failure_pattern");
  EXPECT_EQ(kind_name(CircuitBreakReason{QualityDeclineNoRecovery{}}),
            "quality_decline_no_recovery");
}

}  // namespace
}  // namespace kest::regulator
