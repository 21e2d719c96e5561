// Hot-path costs of the regulator core: a token event, keyword extraction on
// a typical and on a long message, and a decision.
#include <benchmark/benchmark.h>

#include <string>

#include "cognition/keywords.h"
#include "regulator/regulator.h"

namespace {

using kest::regulator::LLMEvent;
using kest::regulator::Regulator;

const std::string& message_200() {
  static const std::string text =
      "Can you refactor the fetch_user function so that it retries on timeouts, logs the "
      "failure reason, and returns a typed error instead of None? Keep the public API stable "
      "for the billing service.";
  return text;
}

const std::string& message_10k() {
  // The size is tested before each copy is added, so the text ends on a whole copy and passes
  // 10240 bytes by less than one copy. It is built on the first call and shared by later ones.
  static const std::string text = [] {
    std::string t;
    while (t.size() < 10 * 1024) t += message_200() + " ";
    return t;
  }();
  return text;
}

void BM_TokenEvent(benchmark::State& state) {
  // One regulator takes all the tokens, so whatever earlier ones left in it carries into later
  // iterations. The event is built outside the loop to keep its construction out of the timing.
  Regulator r = Regulator::for_user("bench");
  const LLMEvent token = kest::regulator::Token{"tok", -0.25, 0};
  for (auto _ : state) {
    r.on_event(token);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TokenEvent);

void BM_ExtractKeywords200B(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kest::cognition::extract_keywords(message_200()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message_200().size()));
}
BENCHMARK(BM_ExtractKeywords200B);

void BM_ExtractKeywords10KB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kest::cognition::extract_keywords(message_10k()));
  // Counts the real length, not 10240, because the text overshoots that size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message_10k().size()));
}
BENCHMARK(BM_ExtractKeywords10KB);

// A whole turn_start as the regulator runs it: keywords, cluster, retry
// check, and the session's settling of the message.
void BM_TurnStart200B(benchmark::State& state) {
  Regulator r = Regulator::for_user("bench");
  const LLMEvent event = kest::regulator::TurnStart{message_200()};
  // No turn_complete comes between, so after the first iteration each start meets the state left
  // by an identical message.
  for (auto _ : state) r.on_event(event);
}
BENCHMARK(BM_TurnStart200B);

void BM_Decide(benchmark::State& state) {
  Regulator r = Regulator::for_user("bench");
  // These events run before the timed loop, so only decide() is measured, on a regulator that has
  // seen one completed turn, three calls of the same tool and three grades of 0.8.
  r.on_event(kest::regulator::TurnStart{message_200()});
  r.on_event(kest::regulator::TurnComplete{"The fetch_user function now retries on timeouts."});
  for (int i = 0; i < 3; ++i) r.on_event(kest::regulator::ToolCall{"search", std::nullopt});
  for (int i = 0; i < 3; ++i) r.on_event(kest::regulator::QualityFeedback{0.8, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(r.decide());
}
BENCHMARK(BM_Decide);

}  // namespace

BENCHMARK_MAIN();
