// The gain update and the success update.
#include "session/learned_state.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kest::session {
namespace {

struct Pass {
  double arousal;
  double salience;
  double surprise;
  GainMode mode_after;
  double average_after;
};

// The passes run in order on one GainState, so each expected average builds on the one before it.
struct GainCase {
  const char* name;
  GainMode start;
  std::vector<Pass> passes;
};

TEST(GainUpdate, Transitions) {
  // The expected averages follow 0.65 * average + 0.35 * signal from a start of 0.5, where the
  // signal is salience + 0.15 * surprise, clamped. With salience 0.95 that gives 0.325 + 0.3325 =
  // 0.6575, then 0.759875. With surprise -4 the raw signal is -0.1, clamped to 0, so the average
  // falls to 0.325 and then 0.21125. With surprise -1 the signal is 0.35, so the average sinks
  // towards 0.35 and stays above it.
  const GainCase cases[] = {
      {"arousal 0.35 is phasic at once",
       GainMode::Neutral,
       {{0.35, 0.5, 0.0, GainMode::Phasic, 0.5}}},
      {"arousal just below stays", GainMode::Neutral, {{0.3499, 0.5, 0.0, GainMode::Neutral, 0.5}}},
      {"routine salience: phasic in the second pass",
       GainMode::Neutral,
       {{0.0, 0.95, 0.0, GainMode::Neutral, 0.6575}, {0.0, 0.95, 0.0, GainMode::Phasic, 0.759875}}},
      {"from tonic too",
       GainMode::Tonic,
       {{0.0, 0.95, 0.0, GainMode::Tonic, 0.6575}, {0.0, 0.95, 0.0, GainMode::Phasic, 0.759875}}},
      {"clamped low signal: tonic in the second pass",
       GainMode::Neutral,
       {{0.0, 0.5, -4.0, GainMode::Neutral, 0.325}, {0.0, 0.5, -4.0, GainMode::Tonic, 0.21125}}},
      // The tonic rule sees the mode the arousal rule just set.
      {"arousal then tonic in one pass",
       GainMode::Neutral,
       {{0.0, 0.5, -4.0, GainMode::Neutral, 0.325}, {0.9, 0.5, -4.0, GainMode::Tonic, 0.21125}}},
      {"surprise lifts the signal",
       GainMode::Neutral,
       {{0.0, 0.5, 1.0, GainMode::Neutral, 0.5525}}},
      {"qualities in range never reach tonic",
       GainMode::Neutral,
       {{0.0, 0.5, -1.0, GainMode::Neutral, 0.4475},
        {0.0, 0.5, -1.0, GainMode::Neutral, 0.413375},
        {0.0, 0.5, -1.0, GainMode::Neutral, 0.39119375}}},
  };
  for (const GainCase& c : cases) {
    GainState g;
    g.gain_mode = c.start;
    std::uint32_t tick = 0;
    for (const Pass& p : c.passes) {
      update_gain(g, p.arousal, p.salience, p.surprise);
      ++tick;
      EXPECT_EQ(g.gain_mode, p.mode_after) << c.name << " pass " << tick;
      EXPECT_DOUBLE_EQ(g.gain_average, p.average_after) << c.name << " pass " << tick;
      EXPECT_EQ(g.tick, tick) << c.name;
    }
  }
}

TEST(GainUpdate, TickWrapsAndNanSignalCountsAsZero) {
  GainState g;
  g.tick = UINT32_MAX;
  // The NaN signal counts as 0, so the average becomes 0.65 * 0.5 = 0.325 instead of turning NaN
  // for good.
  update_gain(g, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0);
  EXPECT_EQ(g.tick, 0u);
  EXPECT_DOUBLE_EQ(g.gain_average, 0.325);
  // An infinite surprise is clamped to a signal of 1, which adds the full 0.35.
  update_gain(g, std::numeric_limits<double>::quiet_NaN(), 0.5,
              std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(g.gain_average, 0.65 * 0.325 + 0.35);
  EXPECT_EQ(g.gain_mode, GainMode::Neutral);  // a NaN arousal is not >= 0.35
}

TEST(SuccessUpdate, MovingAverage) {
  struct Case {
    double start;
    double quality;
    double alpha;
    double expected;
  };
  // Each result is start + alpha * (quality - start): the first is 0.5 + 0.15 * 0.5 = 0.575, the
  // third 0.5 + 0.25 * 1.5 = 0.875.
  const Case cases[] = {
      {0.5, 1.0, 0.15, 0.575},
      {0.5, 0.0, 0.375, 0.3125},
      {0.5, 2.0, 0.25, 0.875},  // out of range: used raw
      {0.5, -1.0, 0.25, 0.125},
  };
  for (const Case& c : cases) {
    SuccessEntry e;
    e.success_rate = c.start;
    record_outcome(e, c.quality, c.alpha);
    EXPECT_DOUBLE_EQ(e.success_rate, c.expected);
    EXPECT_EQ(e.count, 1u);
  }
  SuccessEntry fresh;
  EXPECT_EQ(fresh, (SuccessEntry{0.5, 0}));
  SuccessEntry wrap{0.5, UINT32_MAX};
  record_outcome(wrap, 0.5, 0.25);
  EXPECT_EQ(wrap.count, 0u);
}

TEST(SuccessUpdate, StaysFiniteAtTheEdgesOfTheDoubleRange) {
  for (double alpha : {0.15, 0.25, 0.375}) {
    for (double q : {DBL_MAX, -DBL_MAX}) {
      SuccessEntry e{q, 0};
      for (int i = 0; i < 10; ++i) record_outcome(e, q, alpha);
      EXPECT_TRUE(std::isfinite(e.success_rate)) << alpha << " " << q;
      // Start and outcome lie at opposite ends of the range, so their plain difference would
      // overflow to infinity. The update must weigh the two terms separately, or otherwise avoid
      // forming that difference. The loop above covers the other risk, rounding that creeps past
      // DBL_MAX when both are equal.
      SuccessEntry f{-q, 0};
      record_outcome(f, q, alpha);
      EXPECT_TRUE(std::isfinite(f.success_rate)) << alpha << " " << q;
    }
  }
}

}  // namespace
}  // namespace kest::session
