// Confidence, logprob coverage and the metrics map.
#include <gtest/gtest.h>

#include <string>

#include "regulator/structural_confidence.h"
#include "test_support.h"

namespace kest::regulator {
namespace {

using namespace testing;

TEST(Confidence, FromLogprobs) {
  struct Case {
    std::vector<double> logprobs;
    double confidence;
    double coverage;
  };
  // The last row shows that a logprob of 0.0 counts as absent. Only -2.0 enters the mean, giving
  // 5/6, and one token of five gives coverage 0.2. Averaging all five would give -0.4 and a
  // clamped 1.0.
  const Case cases[] = {
      {{}, 0.5, 0.0},
      {std::vector<double>(10, -0.1), 1.0, 1.0},  // clamped from 1.15
      {{-4.0, -4.0}, 0.5, 1.0},
      {{-10.0}, 0.0, 1.0},
      {{-2.5}, 0.75, 1.0},
      {{-5.5}, 0.25, 1.0},
      {{0.0, 0.0, 0.0, 0.0, -2.0}, 0.5 + 2.0 / 6.0, 0.2},
  };
  for (const Case& c : cases) {
    Regulator r = Regulator::for_user("u");
    for (double lp : c.logprobs) token(r, lp);
    EXPECT_NEAR(r.confidence(), c.confidence, 1e-12);
    EXPECT_DOUBLE_EQ(r.logprob_coverage(), c.coverage);
  }
}

// Both limits are pinned from each side: 40 characters already count as long, and a question mark
// ratio must stay below 0.02 to earn the 0.7.
TEST(Confidence, StructuralFallback) {
  struct Case {
    std::string text;
    double confidence;
  };
  const Case cases[] = {
      {"", 0.5},
      {"hello", 0.4},
      {"what is this thing?", 0.2},        // short with a question mark
      {std::string(99, 'a') + "?", 0.7},   // ratio 0.01
      {std::string(98, 'a') + "??", 0.4},  // ratio exactly 0.02
      {std::string(40, 'a'), 0.7},         // exactly 40 characters is long
      {std::string(39, 'a'), 0.4},
  };
  for (const Case& c : cases) EXPECT_EQ(structural_confidence(c.text), c.confidence) << c.text;

  // Length is counted in characters. Counting the 60 bytes would pass the limit of 40 and give
  // 0.7.
  std::string accented;
  for (int i = 0; i < 30; ++i) accented += "é";  // 60 bytes, 30 characters: short
  EXPECT_EQ(structural_confidence(accented), 0.4);
}

TEST(Confidence, UsesThePendingResponseOnlyWithoutLogprobs) {
  Regulator r = Regulator::for_user("u");
  // A zero logprob leaves coverage at 0, so the confidence below has to come from the text
  // "hello".
  token(r, 0.0);
  turn_complete(r, "hello");
  EXPECT_EQ(r.confidence(), 0.4);
  EXPECT_EQ(r.logprob_coverage(), 0.0);
  token(r, -1.0);
  EXPECT_NEAR(r.confidence(), 1.0, 1e-12);
  turn_start(r, "next");  // empties the window; the response is still pending
  EXPECT_EQ(r.confidence(), 0.4);
  quality(r, 0.5);  // consumes it
  EXPECT_EQ(r.confidence(), 0.5);
}

TEST(Metrics, KeysAndValues) {
  Regulator r = Regulator::for_user("u");
  auto m = r.metrics_snapshot();
  const std::pair<const char*, double> fresh[] = {
      {"kest.confidence", 0.5},         {"kest.logprob_coverage", 0.0},
      {"kest.total_tokens_out", 0.0},   {"kest.cost_cap_tokens", 10000.0},
      {"kest.tool_total_calls", 0.0},   {"kest.tool_total_duration_ms", 0.0},
      {"kest.tool_failure_count", 0.0}, {"kest.implicit_corrections_count", 0.0}};
  EXPECT_EQ(m.size(), 8u);
  for (const auto& [key, value] : fresh) EXPECT_EQ(m.at(key), value) << key;

  // Three calls but two results: the call count follows the calls, while durations (100 + 250) and
  // failures come from the results.
  r.with_cost_cap(500);
  for (int i = 0; i < 3; ++i) tool_call(r, "search");
  tool_result(r, false, 100);
  tool_result(r, true, 250);
  cost(r, 42);
  m = r.metrics_snapshot();
  EXPECT_EQ(m.at("kest.cost_cap_tokens"), 500.0);
  EXPECT_EQ(m.at("kest.tool_total_calls"), 3.0);
  EXPECT_EQ(m.at("kest.tool_total_duration_ms"), 350.0);
  EXPECT_EQ(m.at("kest.tool_failure_count"), 1.0);
  EXPECT_EQ(m.at("kest.total_tokens_out"), 42.0);

  // A new turn clears the tool figures but keeps the token total, which the cost cap is measured
  // against.
  turn_start(r, "next turn");
  m = r.metrics_snapshot();
  EXPECT_EQ(m.at("kest.tool_total_calls"), 0.0);
  EXPECT_EQ(m.at("kest.tool_total_duration_ms"), 0.0);
  EXPECT_EQ(m.at("kest.tool_failure_count"), 0.0);
  EXPECT_EQ(m.at("kest.total_tokens_out"), 42.0);
}

}  // namespace
}  // namespace kest::regulator
