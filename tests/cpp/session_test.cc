// The cognitive session: settling, context pressure, the response turn, and
// a cross-check of the once-per-message session against a literal
// pass-by-pass reference that re-reads the text in every step.
#include "session/cognitive_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cognition/detector.h"
#include "cognition/emotional.h"
#include "cognition/keywords.h"
#include "cognition/thalamic_gate.h"
#include "cognition/unicode.h"
#include "test_text.h"

namespace kest::session {
namespace {

using cognition::GateClass;
using cognition::Valence;

using test_text::repeat;

// A session driven as the regulator drives it: the regulator keeps the
// keywords and the cluster of the last user message (packed, extracted
// once) and hands the cluster over with each graded response.
class DrivenSession : public CognitiveSession {
 public:
  // The cluster is derived from the keywords just extracted, so the order of the first two lines
  // matters. Each message replaces both, and a message without keywords leaves an empty cluster
  // for the grades that follow.
  void user(std::string_view text) {
    keywords_ = cognition::extract_packed_keywords(text);
    cluster_ = cognition::topic_cluster_label(keywords_);
    process_user_message(text);
  }
  // This two-argument form hides the base class function of the same name, so the call inside has
  // to be qualified to reach the three-argument one.
  void process_response(std::string_view text, double quality) {
    CognitiveSession::process_response(text, quality, cluster_);
  }
  std::vector<std::string> message_keywords() const { return keywords_.to_vector(); }
  const std::string& cluster() const { return cluster_; }

 private:
  cognition::PackedWords keywords_;
  std::string cluster_;
};

void user(DrivenSession& s, std::string_view text) { s.user(text); }

// ---------------------------------------------------------------------------
// The reference: the pipeline written out step by step on its own record,
// calling the analyses on the text in every appraisal step and every pass,
// with no reading shared between passes. The session reads each message
// once; the two must agree to the last bit, which shows that the reading
// depends on the text alone.

struct RefState {
  // The starting values matter beyond the first comparison, because the first message blends its
  // results with them: salience moves away from 0.5 and context pressure away from 0.
  std::vector<std::string> message_keywords;
  double arousal = 0.0;
  Valence valence = Valence::Neutral;
  double arousal_band = 0.5;
  double composure = 1.0;
  double arousal_change = 0.0;
  std::vector<double> recent_arousal_changes;
  double arousal_volatility = 0.0;
  GateClass gate_class = GateClass::Novel;
  double salience = 0.5;
  double context_pressure = 0.0;
  double quality_average = 0.5;
  double quality_surprise = 0.0;
  SuccessMap response_success;
  // Keyed first by topic label and then by strategy name, while the success map above has one
  // record per label.
  StrategyMap response_strategies;
};

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

class Reference {
 public:
  // Runs one appraisal on the stored state, then up to five passes that each appraise, gate,
  // update the gain and blend halfway towards the new values. What is stored at the end is the
  // blended state, not the raw result of the last pass.
  void process_user_message(std::string_view text) {
    state_ = appraisal_step(state_, text);
    RefState s = state_;
    // Stays empty during the first pass, which therefore has nothing to compare with. That is why
    // a message takes at least two passes.
    std::optional<RefState> prev;
    for (int k = 1; k <= 5; ++k) {
      RefState p = appraisal_step(s, text);
      // The valence factor scales only the arousal given to the gate: a negative message at 0.45
      // is classified with 0.5175. The arousal in the state and the one used for the gain stay
      // unscaled.
      const double f = p.valence == Valence::Positive ? 0.9 : p.valence == Valence::Negative ? 1.15 : 1.0;
      const double e = clamp01(p.arousal * f);
      const cognition::GateResult g = cognition::classify(text, e, s.gate_class);
      // Runs in each pass, before convergence is known, so the gain tick advances by the number of
      // passes. The tests use this to count them. The quality surprise comes from the latest
      // graded response and is the same in all passes of a message.
      update_gain(gain_, p.arousal, g.salience, p.quality_surprise);
      const double pressure = context_pressure(text);
      RefState n = p;
      n.gate_class = g.gate_class;
      n.salience = g.salience;
      n.context_pressure = pressure;
      bool converged = false;
      if (prev) {
        // A changed gate class counts as a difference of 1.0, far above the 0.01 limit, so the
        // passes cannot settle while the class is still switching.
        double delta = n.gate_class != prev->gate_class ? 1.0 : 0.0;
        delta = std::max(delta, std::fabs(n.arousal - prev->arousal));
        delta = std::max(delta, std::fabs(n.arousal_band - prev->arousal_band));
        // Composure is usually what keeps the passes going. The other readings come from the same
        // text, but composure takes another step from the blended state each time until it is
        // clamped at 0 or 1.
        delta = std::max(delta, std::fabs(n.composure - prev->composure));
        delta = std::max(delta, std::fabs(n.arousal_change - prev->arousal_change));
        delta = std::max(delta, std::fabs(n.context_pressure - prev->context_pressure));
        delta = std::max(delta, std::fabs(n.salience - prev->salience));
        converged = delta < 0.01;
      }
      // Starts from the raw result so that the gate class, valence, keywords and window of changes
      // are taken over as they are. Only the six numeric signals below are averaged with the
      // previous state.
      RefState next = n;
      next.arousal = 0.5 * n.arousal + 0.5 * s.arousal;
      next.arousal_band = 0.5 * n.arousal_band + 0.5 * s.arousal_band;
      next.composure = 0.5 * n.composure + 0.5 * s.composure;
      next.arousal_change = 0.5 * n.arousal_change + 0.5 * s.arousal_change;
      next.context_pressure = 0.5 * n.context_pressure + 0.5 * s.context_pressure;
      next.salience = 0.5 * n.salience + 0.5 * s.salience;
      s = next;
      // Tested after the blend, so the pass that settles still moves the state. Leaving earlier
      // would lose half a step: a raw pressure of 0.15 from 0 would end at 0.075 instead of
      // 0.1125.
      if (converged) break;
      // Keeps the raw result, not the blended state, because convergence compares successive raw
      // results.
      prev = n;
    }
    state_ = s;
    // Counted after the passes, so the pressure computed within them sees the number of earlier
    // messages and stays the same from pass to pass.
    ++turn_count_;
  }

  void process_response(std::string_view text, double q) {
    // Returns before anything is touched. A single NaN would otherwise stay in the running average
    // for good.
    if (!std::isfinite(q)) return;
    RefState s = state_;
    // Must be taken before the average is updated, since it measures the distance from the old
    // one. It is not clamped: a grade of 2.0 against the initial 0.5 gives a surprise of 1.5.
    s.quality_surprise = q - s.quality_average;
    s.quality_average = clamp01(0.25 * q + 0.75 * s.quality_average);
    const std::string label = cognition::topic_cluster_label(s.message_keywords);
    if (!label.empty()) {
      const double v = s.arousal_volatility;
      // Outcomes weigh more when arousal has been volatile: above 0.5 the step is 0.375, below 0.2
      // it is 0.15, and both boundaries fall into the middle step of 0.25.
      const double alpha = v > 0.5 ? 0.375 : v < 0.2 ? 0.15 : 0.25;
      // Indexing creates the record on the first outcome for a label. An empty label is skipped
      // above so that grades without a topic do not gather under an empty key.
      record_outcome(s.response_success[label], q, alpha);
      if (const auto strategy = cognition::detect_strategy(text)) {
        record_outcome(s.response_strategies[label][std::string(cognition::strategy_name(*strategy))],
                       q, alpha);
      }
    }
    state_ = s;
  }

  const RefState& state() const { return state_; }
  const GainState& gain() const { return gain_; }
  std::uint64_t turn_count() const { return turn_count_; }

 private:
  // Returns a changed copy and leaves its input alone, so the caller decides whether the step
  // becomes stored state or just the raw result of a pass.
  RefState appraisal_step(const RefState& s, std::string_view text) const {
    const cognition::Appraisal appraisal = cognition::appraise(text);
    const double a = appraisal.arousal;
    RefState p = s;
    p.arousal_band = a >= 0.6 ? 0.8 : a >= 0.3 ? 0.55 : 0.3;
    // Calm text restores 0.05 of composure, arousal from 0.3 drains 0.05 and arousal from 0.6
    // drains 0.1. The clamp in the next line makes a fully composed session stay at 1.
    const double d = a >= 0.6 ? -0.1 : a >= 0.3 ? -0.05 : 0.05;
    p.composure = clamp01(s.composure + d);
    p.arousal = a;
    p.valence = appraisal.valence;
    p.message_keywords = cognition::extract_keywords(text);
    // Measured against the arousal of the incoming state. After the first appraisal of a message
    // the state already holds that arousal, so repeated passes append zeros.
    p.arousal_change = std::min(std::fabs(a - s.arousal), 1.0);
    p.recent_arousal_changes.push_back(p.arousal_change);
    // One value is added per step, so the length reaches six at most before the oldest goes,
    // leaving a window of five.
    if (p.recent_arousal_changes.size() == 6) {
      p.recent_arousal_changes.erase(p.recent_arousal_changes.begin());
    }
    const auto n = static_cast<double>(p.recent_arousal_changes.size());
    double sum = 0.0;
    for (double x : p.recent_arousal_changes) sum += x;
    const double m = sum / n;
    double squares = 0.0;
    for (double x : p.recent_arousal_changes) squares += (x - m) * (x - m);
    // This is the population standard deviation, dividing by n and not n - 1, so a window with a
    // single value gives 0. The window is never empty here, because a change was appended above.
    p.arousal_volatility = clamp01(std::sqrt(squares / n));
    return p;
  }

  // Gives 0.15 without a memory word and 0.3 with one, plus 0.2 once 20 messages have been
  // processed. The words are found as substrings of the lowercased text, so BEFOREHAND counts as
  // containing "before".
  double context_pressure(std::string_view text) const {
    const std::string lowered = cognition::to_lower(text);
    const bool memory = lowered.find("before") != std::string::npos ||
                        lowered.find("earlier") != std::string::npos ||
                        lowered.find("previous") != std::string::npos;
    return clamp01(0.5 * (memory ? 0.6 : 0.3) + (turn_count_ >= 20 ? 0.2 : 0.0));
  }

  RefState state_;
  GainState gain_;
  std::uint64_t turn_count_ = 0;
};

// Every field, compared exactly: the session must do the same arithmetic.
// The reference keeps the message keywords itself and files outcomes under
// their label; the session is handed the cluster the regulator keeps.
void expect_same(const DrivenSession& s, const Reference& r, const std::string& where) {
  // The comparisons use exact equality on doubles on purpose: a session that reordered the
  // arithmetic could differ in the last bit and would fail here.
  const CognitiveState& a = s.state();
  const RefState& b = r.state();
  EXPECT_EQ(s.message_keywords(), b.message_keywords) << where;
  EXPECT_EQ(a.arousal, b.arousal) << where;
  EXPECT_EQ(a.valence, b.valence) << where;
  EXPECT_EQ(a.arousal_band, b.arousal_band) << where;
  EXPECT_EQ(a.composure, b.composure) << where;
  EXPECT_EQ(a.arousal_change, b.arousal_change) << where;
  EXPECT_EQ(a.recent_arousal_changes.to_vector(), b.recent_arousal_changes) << where;
  EXPECT_EQ(a.arousal_volatility, b.arousal_volatility) << where;
  EXPECT_EQ(a.gate_class, b.gate_class) << where;
  EXPECT_EQ(a.salience, b.salience) << where;
  EXPECT_EQ(a.context_pressure, b.context_pressure) << where;
  EXPECT_EQ(a.quality_average, b.quality_average) << where;
  EXPECT_EQ(a.quality_surprise, b.quality_surprise) << where;
  EXPECT_EQ(a.learned.tables().response_success, b.response_success) << where;
  EXPECT_EQ(a.learned.tables().response_strategies, b.response_strategies) << where;
  EXPECT_EQ(s.gain().gain_mode, r.gain().gain_mode) << where;
  EXPECT_EQ(s.gain().tick, r.gain().tick) << where;
  EXPECT_EQ(s.gain().gain_average, r.gain().gain_average) << where;
  EXPECT_EQ(s.turn_count(), r.turn_count()) << where;
}

struct Step {
  std::string user;
  std::string response;
  double quality;
};

std::vector<Step> conversation() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The list mixes calm and agitated text, empty and punctuation-only messages, ill-formed UTF-8
  // and very long input. The grades include values outside 0 to 1, NaN and infinity, so clamping
  // and skipping are compared as well.
  return {
      {"hello there", "Hi! How can I help?", 0.9},
      {"WHY IS THIS BROKEN???", "1. First check the logs\n2. Then restart", 0.4},
      {"ok", "Paris is the capital of France.", 1.0},
      {"This is amazing, thanks!", "# A\n## B\n### C\ntext", 0.8},
      {"I'm stuck for hours and nothing works...", "```\nx = 1\n```", 0.1},
      {"AMAZING!!! I HATE THIS, STUCK FOR HOURS, NOTHING WORKS... THANKS???", "Sure?", 2.0},
      {"Earlier you said the deploy to k8s was fine", "a | b\n1 | 2\n3 | 4\n5 | 6", -1.0},
      {"", "", 0.5},
      {"!!!", "What do you mean? Which file?", nan},
      {"PLEASE READ THIS", "Refactored.", inf},
      {"please fix the build error asap", "Fixed the build.", 0.7},
      {"thanks", "You're welcome.", 0.95},
      {"wait, actually the previous one", "Reverting.", 0.3},
      {"\U0001F44D", "Done.", 0.6},
      {"I'm not frustrated, just confused about the cache", "The cache is per process.", 0.5},
      {"Caf\u00E9 r\u00E9sum\u00E9 BEFOREHAND", "Noted.", 0.55},
      {"ill-formed \xff\xfe bytes \xc3", "\xff", 0.2},
      {repeat("hours ", 20000) + "nothing", repeat("1. step\n", 500), 0.45},
      {repeat("The build passes, the deploy is green. ", 300), repeat("word ", 100), 0.65},
      {"WAIT", "ok", 0.0},
      {"good", "ok", 1.0},
      {"so good, finally working", "ok", 1.0},
      {"terrible, just terrible", "ok", 0.0},
      {"Refactor fetch_user", "Paris is the capital of France.", 1.0},
      {"Refactor fetch_user again", "Sure, here it is.", 0.9},
  };
}

TEST(SessionCrossCheck, OncePerMessageEqualsLiteralPasses) {
  std::vector<Step> steps = conversation();
  // Three orders, so carry-over, composure and volatility start from many states.
  for (int order = 0; order < 3; ++order) {
    // The steps are changed in place and keep their order for the next iteration, so the third
    // order is a rotation of the reversed list, not of the original one.
    if (order == 1) std::reverse(steps.begin(), steps.end());
    if (order == 2) std::rotate(steps.begin(), steps.begin() + 7, steps.end());
    // Each order starts with a new pair, while both rounds share it, so the second round begins
    // from the state and learned outcomes the first one left behind.
    DrivenSession session;
    Reference reference;
    for (int round = 0; round < 2; ++round) {  // the second round passes 20 messages
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::string where = "order " + std::to_string(order) + " round " +
                                  std::to_string(round) + " step " + std::to_string(i) + ": " +
                                  step.user.substr(0, 40);
        // Taken before the message so that the difference afterwards is the number of passes this
        // message took.
        const std::uint32_t tick = session.gain().tick;
        user(session, step.user);
        reference.process_user_message(step.user);
        const std::uint32_t passes = session.gain().tick - tick;
        EXPECT_GE(passes, 2u) << where;
        EXPECT_LE(passes, 5u) << where;
        // Comparing after the message and again after the response shows which of the two steps
        // made the session and the reference diverge.
        expect_same(session, reference, where + " (user)");
        session.process_response(step.response, step.quality);
        reference.process_response(step.response, step.quality);
        expect_same(session, reference, where + " (response)");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Settling.

TEST(SessionSettling, FreshHelloThere) {
  DrivenSession s;
  user(s, "hello there");
  // Two passes is the minimum. Composure starts at 1 and calm text cannot raise it further, so the
  // second pass repeats the first and counts as settled.
  EXPECT_EQ(s.gain().tick, 2u);
  EXPECT_EQ(s.gain().gain_mode, GainMode::Neutral);
  EXPECT_DOUBLE_EQ(s.gain().gain_average, 0.5);
  EXPECT_EQ(s.turn_count(), 1u);
  EXPECT_DOUBLE_EQ(s.state().context_pressure, 0.1125);
  EXPECT_EQ(s.state().gate_class, GateClass::Novel);
  EXPECT_EQ(s.message_keywords(), (std::vector<std::string>{"hello"}));  // "there" is a stop word
}

TEST(SessionSettling, EmptyMessage) {
  DrivenSession s;
  user(s, "");
  EXPECT_TRUE(s.message_keywords().empty());
  EXPECT_EQ(s.state().arousal, 0.0);
  EXPECT_EQ(s.state().valence, Valence::Neutral);
  EXPECT_EQ(s.state().gate_class, GateClass::Novel);
}

TEST(SessionSettling, UnsaturatedComposureRunsAllFivePasses) {
  DrivenSession s;
  user(s, "WHY IS THIS BROKEN???");  // arousal 0.45: composure drains 0.05 a step
  // The first appraisal lowers composure to 0.95. The passes then give raw values of 0.90, 0.875,
  // 0.85 and so on, 0.025 apart because of the half blend. That stays above the limit of 0.01, so
  // only the cap of five ends the loop.
  EXPECT_EQ(s.gain().tick, 5u);
  EXPECT_EQ(s.gain().gain_mode, GainMode::Phasic);
  EXPECT_LT(s.state().composure, 1.0);
  const std::uint32_t before = s.gain().tick;
  user(s, "hello there");  // composure recovers, still below 1: five passes again
  EXPECT_EQ(s.gain().tick - before, 5u);
}

TEST(SessionSettling, HighArousalIsUrgentThroughTheGate) {
  DrivenSession s;
  user(s, "AMAZING!!! I HATE THIS, STUCK FOR HOURS, NOTHING WORKS... THANKS???");
  EXPECT_EQ(s.state().gate_class, GateClass::Urgent);
  // Neutral valence means a factor of 1.0, so the urgent class is reached by the arousal itself,
  // without the boost for negative text.
  EXPECT_EQ(s.state().valence, Valence::Neutral);
  EXPECT_LT(s.state().salience, 0.85);  // blended from 0.5 towards 0.85
  // Each pass halves the gap of 0.35 to the target. After five passes about 0.011 of it is left,
  // which puts salience near 0.839.
  EXPECT_GT(s.state().salience, 0.8);
}

// ---------------------------------------------------------------------------
// Context pressure: the last pass's blend of the pressure value.

TEST(SessionPressure, MemoryWordsAndRecap) {
  struct Case {
    std::string text;
    double expected;
  };
  // From 0 on a fresh session: 0.15 or 0.3 blended twice, 0.75 of it.
  const Case cases[] = {
      {"hello there", 0.1125},
      {"Earlier you said", 0.225},
      {"BEFOREHAND", 0.225},
      {"the previous one", 0.225},
      {"pre-vious", 0.1125},
      {"EARL\u0130ER", 0.1125},  // İ lowercases to i + U+0307: no "earlier"
  };
  for (const Case& c : cases) {
    // A new session for each case makes the blend start from a pressure of 0, which the expected
    // values rely on.
    DrivenSession s;
    user(s, c.text);
    EXPECT_DOUBLE_EQ(s.state().context_pressure, c.expected) << c.text;
  }

  DrivenSession s;
  for (int i = 0; i < 20; ++i) user(s, "hello there");
  const double before = s.state().context_pressure;
  // Each blend covers half the remaining distance to 0.15, so the pressure approaches that value
  // from below without passing it.
  EXPECT_LT(before, 0.15);
  user(s, "hello there");  // the 21st message: 20 came before it
  // The raw pressure is now 0.15 + 0.2 = 0.35. The message settles in two passes, which leave a
  // quarter of the old value and take three quarters of the new one.
  EXPECT_DOUBLE_EQ(s.state().context_pressure, 0.75 * 0.35 + 0.25 * before);
}

// ---------------------------------------------------------------------------
// The response turn.

TEST(SessionResponse, QualityAverageAndSurprise) {
  DrivenSession s;
  s.process_response("Paris is the capital of France.", 2.0);  // before any user message
  EXPECT_DOUBLE_EQ(s.state().quality_surprise, 1.5);
  // A quarter of the unclamped grade plus three quarters of the old average: 0.25 * 2.0 + 0.75 *
  // 0.5 = 0.875.
  EXPECT_DOUBLE_EQ(s.state().quality_average, 0.875);
  EXPECT_TRUE(s.state().learned.tables().response_success.empty()) << "no label yet";
  EXPECT_TRUE(s.state().learned.tables().response_strategies.empty());

  // The largest negative finite grade passes the finiteness check. The average is clamped to 0,
  // and the surprise stays finite because subtracting 0.875 from a number of that size does not
  // overflow.
  s.process_response("x", -DBL_MAX);
  EXPECT_EQ(s.state().quality_average, 0.0);
  EXPECT_TRUE(std::isfinite(s.state().quality_surprise));
}

TEST(SessionResponse, NonFiniteQualityChangesNothing) {
  DrivenSession s;
  user(s, "Refactor fetch_user");
  s.process_response("Paris is the capital of France.", 0.7);
  // A full copy of the state, so the comparisons in the loop cover the signals and the learned
  // records together.
  const CognitiveState before = s.state();
  for (double q : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    s.process_response("Paris is the capital of France.", q);
    EXPECT_EQ(s.state(), before);
  }
}

TEST(SessionResponse, RecordsClusterAndStrategy) {
  DrivenSession s;
  user(s, "Refactor fetch_user");
  s.process_response("Paris is the capital of France.", 1.0);  // DirectAnswer
  // The session keeps one record per label; the two-table view is rebuilt
  // after each response.
  SuccessTables t = s.state().learned.tables();
  ASSERT_EQ(t.response_success.size(), 1u);
  // A new record starts at 0.5, so the first perfect grade gives 0.85 * 0.5 + 0.15 * 1.0 = 0.575.
  EXPECT_DOUBLE_EQ(t.response_success.at("fetch_user+refactor").success_rate, 0.575);  // α 0.15
  EXPECT_EQ(t.response_success.at("fetch_user+refactor").count, 1u);
  EXPECT_DOUBLE_EQ(t.response_strategies.at("fetch_user+refactor").at("DirectAnswer").success_rate,
                   0.575);

  s.process_response("Sure?", 0.0);  // no strategy: only the cluster entry
  t = s.state().learned.tables();
  EXPECT_EQ(t.response_success.at("fetch_user+refactor").count, 2u);
  EXPECT_EQ(t.response_strategies.at("fetch_user+refactor").size(), 1u);
  EXPECT_EQ(t.response_strategies.at("fetch_user+refactor").at("DirectAnswer").count, 1u);

  // The empty cluster replaces the previous one, so the good grade that follows must not be
  // credited to the refactoring topic.
  user(s, "is it ok?");  // no keywords: no label
  s.process_response("Paris is the capital of France.", 1.0);
  t = s.state().learned.tables();
  EXPECT_EQ(t.response_success.size(), 1u);
  EXPECT_EQ(t.response_success.at("fetch_user+refactor").count, 2u);
}

TEST(SessionResponse, StepFollowsVolatility) {
  // Only the pre-pass sees an arousal change (the passes start from its
  // arousal), so the window holds one change per message and zeros. A jump
  // from calm to maximal arousal in a message that settles in two passes
  // (composure drained to 0) leaves {0, 0, 1, 0, 0}: volatility 0.4.
  DrivenSession s;
  const std::string loud = "AMAZING!!! I HATE THIS, STUCK FOR HOURS, NOTHING WORKS... THANKS???";
  for (int i = 0; i < 3; ++i) user(s, loud);
  // The calm message has two uses: it brings arousal down so the next loud one is a full jump, and
  // its five passes fill the window with zeros, pushing out older changes.
  user(s, "hello there");
  const std::uint32_t before = s.gain().tick;
  user(s, loud);
  EXPECT_EQ(s.gain().tick - before, 2u);
  // The mean of {0, 0, 1, 0, 0} is 0.2 and the squared distances add up to 0.64 + 4 * 0.04 = 0.8.
  // Divided by 5 that is 0.16, whose root is 0.4.
  EXPECT_DOUBLE_EQ(s.state().arousal_volatility, 0.4);
  s.process_response("Sure?", 1.0);
  const std::string label = s.cluster();
  // Volatility of 0.4 lies between 0.2 and 0.5, so the step is 0.25 and the rate goes from 0.5 to
  // 0.625.
  EXPECT_DOUBLE_EQ(s.state().learned.tables().response_success.at(label).success_rate,
                   0.75 * 0.5 + 0.25);
}

// ---------------------------------------------------------------------------
// Learned state export and restore.

TEST(SessionLearned, ExportAndRestore) {
  CognitiveSession fresh;
  EXPECT_EQ(fresh.learned_state(), LearnedState{});

  DrivenSession s;
  // The agitated message moves the gain to Phasic, so the export differs from a default
  // LearnedState and the restore has something to prove.
  user(s, "WHY IS THIS BROKEN???");
  user(s, "Refactor fetch_user");
  s.process_response("Paris is the capital of France.", 1.0);
  const LearnedState exported = s.learned_state();
  EXPECT_EQ(exported.gain_mode, GainMode::Phasic);
  EXPECT_EQ(exported.tick, s.gain().tick);
  EXPECT_EQ(exported.response_success.size(), 1u);

  DrivenSession restored;
  restored.restore_learned(exported);
  EXPECT_EQ(restored.learned_state(), exported);
  EXPECT_DOUBLE_EQ(restored.gain().gain_average, 0.5);
  // The turn count is not part of what is restored, so a restored session starts counting messages
  // from zero, and with it the pressure added after 20 of them.
  EXPECT_EQ(restored.turn_count(), 0u);
  // The cast narrows the comparison to the signals base of the state. The learned part is meant to
  // differ from its default after a restore, while the signals must still be the initial ones.
  EXPECT_EQ(static_cast<const CognitiveSignals&>(restored.state()), CognitiveSignals{});
  EXPECT_TRUE(restored.message_keywords().empty());
}

}  // namespace
}  // namespace kest::session
