// Cost of the cognitive session per text byte: a user message as turn_start
// hands it over plus a graded response with the same text (its cluster
// already computed, as the regulator keeps it), on ordinary prose and on
// texts built to provoke backtracking, from 1 KiB to 1 MiB. The "ns/B"
// counter should stay flat across sizes.
// Also the cost of one typical 200-byte user message.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench_texts.h"
#include "cognition/keywords.h"
#include "cognition/unicode.h"
#include "session/cognitive_session.h"

namespace {

using kest::session::CognitiveSession;

using kest::bench::Kind;
using kest::bench::PROSE;

// Each piece, repeated, targets one pattern's worst case.
constexpr Kind KINDS[] = {
    {"prose", PROSE},
    {"hours_no_outcome", "hours "},          // duration phrase, never an outcome (one line)
    {"nothing_no_progress", "nothing "},     // negation, never a progress word (one line)
    {"not_short_words", "not a b "},         // the negation guard's word slots
    {"not_then_spaces", "not            "},  // the guard's \s+ runs
    {"fences_alternating", "```x\n"},
    {"fence_then_text", "```xxxxxxxxxxxxxxx"},  // closes every other piece
    {"numbered_lines", "1. \n"},
    {"blank_lines", "\n"},
    {"indented_blank_lines", " \t \n"},
    {"step_no_digit", "step        "},
    {"one_long_word", "frustrat"},  // a single word of \w* continuation
    {"ill_formed_utf8", "ok \xff\xfe wait \xc3 "},
};

std::string repeat_to(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

void BM_SessionTurn(benchmark::State& state, std::string_view piece) {
  const std::string text = repeat_to(piece, static_cast<std::size_t>(state.range(0)));
  // The cluster the regulator hands over with the response, computed once as it does.
  const std::string cluster =
      kest::cognition::topic_cluster_label(kest::cognition::extract_packed_keywords(text));
  CognitiveSession session;
  for (auto _ : state) {
    session.process_user_message(text);
    session.process_response(text, 0.8, cluster);
    benchmark::DoNotOptimize(session.gain().tick);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Seconds per byte, shown with an SI prefix ("n" = ns per byte).
  state.counters["ns/B"] = benchmark::Counter(
      static_cast<double>(text.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UserMessage200B(benchmark::State& state) {
  const std::string text =
      "Can you refactor the fetch_user function so that it retries on timeouts, logs the "
      "failure reason, and returns a typed error instead of None? Keep the public API stable "
      "for the billing service.";
  CognitiveSession session;
  for (auto _ : state) {
    session.process_user_message(text);
    benchmark::DoNotOptimize(session.gain().tick);
  }
}
BENCHMARK(BM_UserMessage200B);

const bool registered = [] {
  for (const Kind& kind : KINDS) {
    benchmark::RegisterBenchmark((std::string("BM_SessionTurn/") + kind.name).c_str(),
                                 BM_SessionTurn, kind.piece)
        ->Arg(1 << 10)
        ->Arg(10 << 10)
        ->Arg(100 << 10)
        ->Arg(1 << 20)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
