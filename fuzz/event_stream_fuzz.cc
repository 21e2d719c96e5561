// Fuzz target for long event streams: events, builder calls and steps of a
// fake clock, applied both to a regulator and to a plain model of the state
// it must keep. After every step each accessor (decide, confidence,
// coverage, metrics, the tool statistics, the correction texts) must agree
// with the model; at the end the regulator must survive the export round
// trip (round_trip.h).
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "cognition/keywords.h"
#include "fuzz_input.h"
#include "regulator/correction/implicit_window.h"
#include "regulator/regulator.h"
#include "regulator/structural_confidence.h"
#include "regulator/testing/regulator_peer.h"
#include "round_trip.h"

namespace {

using namespace kest::regulator;
using kest::fuzz::FuzzInput;

// Both limits are held in 64 bits, so a sum can pass the 32-bit maximum before it is cut back to
// it.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using kest::base::Instant;
using kest::regulator::testing::peer;
using kest::regulator::testing::RegulatorPeer;

// Time stands still until advance() is called, so the model and the regulator see the same instant
// for an event.
class FakeClock final : public kest::base::MonotonicClock {
 public:
  Instant now() const override { return now_; }
  void advance(std::uint64_t ns) { now_ += std::chrono::nanoseconds(ns); }

 private:
  Instant now_{std::chrono::hours(1)};
};

// What the regulator must hold, kept the plain way.
struct Model {
  std::uint64_t tokens_out = 0;
  std::uint32_t cap = DEFAULT_COST_CAP_TOKENS;
  std::deque<double> quality;
  std::deque<double> logprobs;
  // turn_tokens counts each token of the turn, usable or not, so unusable cannot exceed it and the
  // subtraction in the coverage check cannot wrap.
  std::uint64_t turn_tokens = 0, unusable = 0;
  std::vector<std::string> calls;
  std::uint64_t failures = 0, duration = 0;
  std::vector<std::string> task, response;
  // Empty means the turn has no topic. Nothing is recorded under an empty label.
  std::string cluster;
  // The last full response still waiting for feedback. A new turn does not clear it.
  std::optional<std::string> pending;
  std::optional<WindowDuration> window;
  std::optional<Instant> last_complete;
  std::uint64_t implicit = 0;
  // Texts per cluster, oldest first. They outlive the turn, unlike the tool and logprob fields.
  std::map<std::string, std::deque<std::string>> memory;

  void record(const std::string& c, std::string text) {
    auto& texts = memory[c];
    texts.push_back(std::move(text));
    if (texts.size() > MAX_CORRECTIONS_PER_CLUSTER) texts.pop_front();
  }

  void apply(const LLMEvent& event, Instant now) {
    if (const auto* e = std::get_if<TurnStart>(&event)) {
      bool within = false;
      // An implicit correction needs both a window and a completion seen while one was set.
      if (window && last_complete) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_complete).count();
        // The product needs 128 bits: a window of 18446744074 seconds, counted in nanoseconds, is
        // already past 64 bits.
        const unsigned __int128 limit =
            static_cast<unsigned __int128>(window->secs) * 1000000000u + window->nanos;
        // The sign is tested first because a negative elapsed time would turn into a huge unsigned
        // value. The limit is inclusive: with a 1.5 s window, 1500000000 ns counts and 1500000001
        // does not.
        within = elapsed <= 0 || static_cast<unsigned __int128>(elapsed) <= limit;
      }
      // Copied before the label is overwritten below, since the test for a repeated topic compares
      // the two turns.
      const std::string previous = cluster;
      logprobs.clear();
      turn_tokens = unusable = 0;
      calls.clear();
      failures = duration = 0;
      task = kest::cognition::extract_keywords(e->user_message);
      response.clear();
      cluster = kest::cognition::topic_cluster_label(task);
      // last_complete is not used up here, so a further turn start on the same topic inside the
      // window counts again.
      if (within && !cluster.empty() && cluster == previous) {
        record(cluster, e->user_message);
        ++implicit;
      }
    } else if (const auto* e = std::get_if<Token>(&event)) {
      ++turn_tokens;
      // Zero, positive and non-finite values go to unusable. Dropping an old logprob leaves
      // turn_tokens alone, so coverage spans the whole turn while confidence uses just the latest
      // values.
      if (std::isfinite(e->logprob) && e->logprob < 0.0) {
        logprobs.push_back(e->logprob);
        if (logprobs.size() > LOGPROB_WINDOW_CAPACITY) logprobs.pop_front();
      } else {
        ++unusable;
      }
    } else if (const auto* e = std::get_if<TurnComplete>(&event)) {
      response = kest::cognition::extract_keywords(e->full_response);
      pending = e->full_response;
      // Without a window no time is kept, so a window set later takes effect from the next
      // completion.
      if (window) last_complete = now;
    } else if (const auto* e = std::get_if<Cost>(&event)) {
      tokens_out = std::min<std::uint64_t>(tokens_out + e->tokens_out, U32_MAX);
    } else if (const auto* e = std::get_if<UserCorrection>(&event)) {
      if (e->corrects_last && !cluster.empty()) record(cluster, e->correction_message);
    } else if (const auto* e = std::get_if<QualityFeedback>(&event)) {
      // A non-finite grade is not stored, yet it still clears the pending response below. Finite
      // ones are clamped: 30.0 is kept as 1.0, -3.0 as 0.0.
      if (std::isfinite(e->quality)) {
        quality.push_back(std::clamp(e->quality, 0.0, 1.0));
        if (quality.size() > QUALITY_WINDOW_CAPACITY) quality.pop_front();
      }
      pending.reset();
    } else if (const auto* e = std::get_if<ToolCall>(&event)) {
      calls.push_back(e->tool_name);
    } else if (const auto* e = std::get_if<ToolResult>(&event)) {
      if (!e->success) ++failures;
      // Compares against the room left, because adding first could wrap.
      duration = e->duration_ms > U64_MAX - duration ? U64_MAX : duration + e->duration_ms;
    }
  }

  // The order of the tests is the priority: cost cap, quality decline, tool loop, scope drift,
  // correction pattern. The first that holds is returned.
  Decision decide(const std::string& user) const {
    std::optional<double> mean;
    const std::size_t n = quality.size();
    // The sum runs from the oldest grade to the newest because results are compared exactly, and
    // another grouping could round differently. The indices need QUALITY_LOOKBACK to be at least
    // 3.
    if (n >= QUALITY_LOOKBACK)
      mean = ((0.0 + quality[n - 3]) + quality[n - 2] + quality[n - 1]) / 3.0;
    // With too few grades the mean counts as perfect.
    const double m = mean.value_or(1.0);
    if (tokens_out >= cap && m < POOR_QUALITY_THRESHOLD) {
      return CircuitBreak{CostCapReached{static_cast<std::uint32_t>(tokens_out), cap, m},
                          std::string(COST_CAP_SUGGESTION)};
    }
    if (mean) {
      // Oldest minus newest of the last three; the middle grade affects only the mean. Grades 0.9,
      // 0.5, 0.2 give a drop of about 0.7 and a mean of about 0.53.
      const double drop = quality[n - 3] - quality[n - 1];
      if (drop >= QUALITY_DECLINE_THRESHOLD && *mean < POOR_QUALITY_THRESHOLD) {
        return CircuitBreak{QualityDeclineNoRecovery{3, drop},
                            std::string(QUALITY_DECLINE_SUGGESTION)};
      }
    }
    if (calls.size() >= TOOL_LOOP_THRESHOLD) {
      std::uint64_t run = 0;
      // Counts the run of equal names at the end: a, b, b, b gives 3, but b, b, b, a gives 1.
      // Arguments play no part.
      for (auto it = calls.rbegin(); it != calls.rend() && *it == calls.back(); ++it) ++run;
      if (run >= TOOL_LOOP_THRESHOLD) {
        return CircuitBreak{RepeatedToolCallLoop{calls.back(), run},
                            std::string(TOOL_LOOP_SUGGESTION)};
      }
    }
    if (!task.empty() && !response.empty()) {
      ScopeDriftWarn warn;
      // Collects response keywords absent from the task, in response order. Three absent out of
      // four score 0.75.
      for (const auto& token : response) {
        if (std::find(task.begin(), task.end(), token) == task.end())
          warn.drift_tokens.push_back(token);
      }
      warn.drift_score =
          static_cast<double>(warn.drift_tokens.size()) / static_cast<double>(response.size());
      if (warn.drift_score >= SCOPE_DRIFT_THRESHOLD) {
        warn.task_tokens = task;
        return warn;
      }
    }
    if (!cluster.empty()) {
      const auto it = memory.find(cluster);
      if (it != memory.end() && it->second.size() >= MIN_CORRECTIONS_FOR_PATTERN) {
        const auto& texts = it->second;
        // Examples are copied newest first. Stepping PATTERN_EXAMPLES back from the end is valid
        // only while MIN_CORRECTIONS_FOR_PATTERN is no smaller. Five texts give a confidence of
        // 0.25.
        CorrectionPattern p{user,
                            cluster,
                            "corrections_on_" + cluster,
                            texts.size(),
                            static_cast<double>(texts.size()) / 20.0,
                            {texts.rbegin(), texts.rbegin() + PATTERN_EXAMPLES}};
        return ProceduralWarning{{std::move(p)}};
      }
    }
    return Continue{};
  }
};

// The counters and the values computed in place: after every step.
void check_counters(const Regulator& r, const Model& m) {
  FUZZ_CHECK(r.total_tokens_out() == m.tokens_out);
  FUZZ_CHECK(r.cost_cap_tokens() == m.cap);
  FUZZ_CHECK(r.tool_total_calls() == m.calls.size());
  FUZZ_CHECK(r.tool_failure_count() == m.failures);
  FUZZ_CHECK(r.tool_total_duration_ms() == m.duration);
  FUZZ_CHECK(r.implicit_corrections_count() == m.implicit);
  const auto& quality = peer(r).quality_window();
  FUZZ_CHECK(quality.size() == m.quality.size());
  for (std::size_t i = 0; i < m.quality.size(); ++i) FUZZ_CHECK(quality[i] == m.quality[i]);

  const double coverage = r.logprob_coverage();
  FUZZ_CHECK(coverage == (m.turn_tokens == 0 ? 0.0
                                             : static_cast<double>(m.turn_tokens - m.unusable) /
                                                   static_cast<double>(m.turn_tokens)));
  // Logprobs take precedence, then the structure of the pending response, then a neutral 0.5.
  double expected_confidence = m.pending ? structural_confidence(*m.pending) : 0.5;
  if (!m.logprobs.empty()) {
    double sum = 0.0;
    for (double lp : m.logprobs) sum += lp;
    const double mean_nll = -sum / static_cast<double>(m.logprobs.size());
    // A mean negative logprob of 1 or less gives 1.0, 4 gives 0.5, and 7 or more gives 0.0.
    expected_confidence = std::clamp(((4.0 - mean_nll) / 3.0) * 0.5 + 0.5, 0.0, 1.0);
  }
  // Exact equality, so the model must keep the same order of floating-point operations as the
  // regulator.
  FUZZ_CHECK(r.confidence() == expected_confidence);
}

// The readers that build values (maps, decisions, texts): after the steps
// the input asks for, and at the end.
void check_readers(const Regulator& r, const Model& m) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& name : m.calls) ++counts[name];
  const auto by_name = r.tool_counts_by_name();
  // Comparing sizes first catches names that only the regulator holds; the loop then catches
  // missing or wrong counts.
  FUZZ_CHECK(by_name.size() == counts.size());
  for (const auto& [name, count] : counts) {
    const auto it = by_name.find(name);
    FUZZ_CHECK(it != by_name.end() && it->second == count);
  }

  const double coverage = r.logprob_coverage();
  const double confidence = r.confidence();
  FUZZ_CHECK(confidence >= 0.0 && confidence <= 1.0);

  const auto metrics = r.metrics_snapshot();
  // A metric added to the snapshot fails here until it is checked below.
  FUZZ_CHECK(metrics.size() == 8);
  FUZZ_CHECK(metrics.at("kest.confidence") == confidence);
  FUZZ_CHECK(metrics.at("kest.logprob_coverage") == coverage);
  FUZZ_CHECK(metrics.at("kest.total_tokens_out") == static_cast<double>(m.tokens_out));
  FUZZ_CHECK(metrics.at("kest.cost_cap_tokens") == static_cast<double>(m.cap));
  FUZZ_CHECK(metrics.at("kest.tool_total_calls") == static_cast<double>(m.calls.size()));
  FUZZ_CHECK(metrics.at("kest.tool_total_duration_ms") == static_cast<double>(m.duration));
  FUZZ_CHECK(metrics.at("kest.tool_failure_count") == static_cast<double>(m.failures));
  FUZZ_CHECK(metrics.at("kest.implicit_corrections_count") == static_cast<double>(m.implicit));

  const Decision decision = r.decide();
  FUZZ_CHECK(decision == m.decide(r.user_id()));
  const auto prelude = r.corrections_prelude();
  // The prelude follows the decision, not the memory: a circuit break or drift warning that comes
  // first leaves it empty even when a pattern exists.
  FUZZ_CHECK(prelude.has_value() == std::holds_alternative<ProceduralWarning>(decision));
  const std::string injected = r.inject_corrections("next");
  FUZZ_CHECK(injected == (prelude ? *prelude + "\n\nCurrent request: next" : std::string("next")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FakeClock clock;
  Regulator r = Regulator::for_user(in.text());
  // Set before the first event, so that no completion time comes from another clock.
  RegulatorPeer::set_clock(r, &clock);
  Model m;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 200) {
      const LLMEvent event = kest::fuzz::next_event(in);
      // The clock moves only in its own step, so the order of these two calls does not affect the
      // times they see.
      m.apply(event, clock.now());
      r.on_event(event);
    } else if (op < 220) {
      // Steps around the window's edge, where the inclusive test matters.
      std::uint64_t ns = in.u64() % (1ull << 40);
      if (m.window && in.flag()) {
        const std::uint64_t edge = m.window->secs * 1000000000ull + m.window->nanos;
        if (edge < (1ull << 40)) {
          ns = edge + in.byte() % 3;  // the edge, or one nanosecond either side
          // Remainders 0, 1 and 2 become edge - 1, edge and edge + 1. The guard keeps a
          // zero-length window from wrapping below zero.
          if (ns > 0) --ns;
        }
      }
      clock.advance(ns);
    } else if (op < 235) {
      // The cap can change mid-stream, below tokens already counted; a cap of 0 is reached at
      // once.
      m.cap = in.u32();
      r.with_cost_cap(m.cap);
    } else {
      // Seconds that mostly fit the fake clock's steps.
      const double secs = in.flag() ? static_cast<double>(in.byte()) / 8.0 : in.f64();
      const auto expected = window_from_secs(secs);
      const auto status = r.with_implicit_correction_window_secs(secs);
      FUZZ_CHECK(status.ok() == expected.ok());
      // A refused value leaves the earlier window in force in the model, and later turns show
      // whether the regulator kept it too.
      if (expected.ok()) m.window = expected.value();
    }
    check_counters(r, m);
    // Reuses a bit of the operation byte, so the slower readers run on some steps of each kind
    // without using up more input.
    if (op & 0x08) check_readers(r, m);
  }
  // Covers an empty input and a last step that skipped the readers.
  check_readers(r, m);
  kest::fuzz::check_round_trip(r);
  return 0;
}
