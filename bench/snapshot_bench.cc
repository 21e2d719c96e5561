// Snapshot writing and reading and span parsing over documents of 1 KB to
// 10 MB: the time per byte should stay flat as the size grows, apart from
// the step where the hash maps of a large snapshot outgrow the caches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "regulator/otel/span.h"
#include "regulator/snapshot.h"

namespace {

using namespace kest::regulator;

// A snapshot of about `bytes` bytes: success entries plus correction
// patterns, the shapes a long-lived regulator accumulates.
RegulatorState state_of_size(std::size_t bytes) {
  RegulatorState s;
  s.user_id = "alice";
  s.learned.gain_mode = kest::session::GainMode::Phasic;
  s.learned.tick = 123456;
  std::size_t written = 134;
  for (std::uint32_t i = 0; written < bytes; ++i) {
    const std::string label = "cluster" + std::to_string(i) + "+topic";
    s.learned.response_success[label] = {0.575 + i * 1e-6, i};
    s.learned.response_strategies[label]["StepByStep"] = {0.3125, i};
    written += 2 * label.size() + 110;
    if (i % 4 == 0) {
      CorrectionPattern p;
      p.user_id = "alice";
      p.topic_cluster = label;
      p.pattern_name = "corrections_on_" + label;
      p.learned_from_turns = 3;
      p.confidence = 0.15;
      p.example_corrections = {"use the async \"client\"", "no\tglobals", "caf\xc3\xa9 first"};
      written += 3 * label.size() + 200;
      s.correction_patterns.emplace_back(label, std::move(p));
    }
  }
  return s;
}

// A span of about `bytes` bytes: two messages, token counts, and tool
// messages whose arguments are objects to be re-written in key order.
std::string span_of_size(std::size_t bytes) {
  std::string s =
      R"({"name":"chat","start_time_unix_nano":1700000000000000000,"end_time_unix_nano":1700000000500000000,)"
      R"("attributes":{"gen_ai.system":"openai","gen_ai.usage.input_tokens":25,"gen_ai.usage.output_tokens":800},)"
      R"("events":[{"name":"gen_ai.user.message","attributes":{"content":"Refactor fetch_user"}},)"
      R"({"name":"gen_ai.assistant.message","attributes":{"content":"async def fetch_user..."}})";
  for (int i = 0; s.size() < bytes; ++i) {
    s +=
        R"(,{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"search","gen_ai.tool.duration_ms":)";
    s += std::to_string(i);
    s +=
        R"(,"gen_ai.tool.arguments":{"query":"caf\u00e9 \"menu\"","limit":10,"filters":{"z":[1,2.50,true],"a":null}}}})";
  }
  s += "]}";
  return s;
}

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  // Seconds per byte, printed with an SI prefix (2.5n = 2.5 ns per byte).
  state.counters["time_per_byte"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_WriteSnapshot(benchmark::State& state) {
  const RegulatorState s = state_of_size(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = write_snapshot(s);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  set_rate(state, bytes);
}

void BM_ReadSnapshot(benchmark::State& state) {
  const std::string json = write_snapshot(state_of_size(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = read_snapshot(json);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_rate(state, json.size());
}

void BM_ParseSpan(benchmark::State& state) {
  const std::string json = span_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = otel::parse_span(json);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_rate(state, json.size());
}

// Hostile input: a megabyte of opening brackets is refused at depth 129,
// after reading 129 bytes, whatever follows.
void BM_RejectDeepNesting(benchmark::State& state) {
  const std::string json(static_cast<std::size_t>(state.range(0)), '[');
  for (auto _ : state) {
    auto r = otel::parse_span(json);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_WriteSnapshot)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSnapshot)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSpan)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RejectDeepNesting)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
