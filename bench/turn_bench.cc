// The regulator's costs per event kind and per byte of a whole turn, printed
// as figures and ratios from one run (best of several repeats each):
//   - each event kind applied to a regulator in a typical state, turn_start
//     of a typical 200-byte message among them, and decide in the states a
//     loop meets;
//   - a whole turn (turn_start, turn_complete and quality_feedback with the
//     same text) per byte, at 10 KiB and 1 MiB, on prose and on texts built
//     to provoke the analyses' worst cases; the 1 MiB / 10 KiB ratio shows
//     whether the cost stays linear (goal 1.2 or less).
// Pin it (taskset -c N) on a shared machine. `--quick` runs fewer repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_texts.h"
#include "regulator/regulator.h"

namespace {

using namespace kest::regulator;
using Clock = std::chrono::steady_clock;

int g_repeats = 9;

// Best time of `repeats` runs of `body`, each run doing `n` operations, in ns
// per operation. `setup` runs untimed before each run.
double best_ns(std::size_t n, const std::function<void()>& setup,
               const std::function<void(std::size_t)>& body) {
  double best = 1e300;
  for (int r = 0; r < g_repeats; ++r) {
    setup();
    const auto t0 = Clock::now();
    body(n);
    const auto t1 = Clock::now();
    best = std::min(
        best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
  }
  return best;
}

volatile double g_sink = 0;

void sink(const Decision& d) { g_sink = g_sink + static_cast<double>(d.index()); }

constexpr std::string_view MESSAGE_200 =
    "Can you refactor the fetch_user function so that it retries on timeouts, logs the "
    "failure reason, and returns a typed error instead of None? Keep the public API stable "
    "for the billing service.";
constexpr std::string_view RESPONSE =
    "I refactored fetch_user: timeouts are retried with a capped backoff, the failure reason "
    "is logged, and a typed FetchError replaces None. The public API is unchanged.";

// A regulator in the middle of a turn: a message, some tokens, a graded
// earlier response.
Regulator typical() {
  Regulator r = Regulator::for_user("bench");
  r.on_event(TurnStart{std::string(MESSAGE_200)});
  r.on_event(TurnComplete{std::string(RESPONSE)});
  r.on_event(QualityFeedback{0.8, std::nullopt});
  r.on_event(TurnStart{std::string(MESSAGE_200)});
  for (int i = 0; i < 20; ++i) r.on_event(Token{"t", -0.3, static_cast<std::uint64_t>(i)});
  return r;
}

void per_event_kind() {
  std::printf("Per event kind (ns per event, regulator in a typical state):\n");
  constexpr std::size_t N = 2000;
  Regulator r = typical();
  auto reset = [&] { r = typical(); };

  const LLMEvent turn_start = TurnStart{std::string(MESSAGE_200)};
  const double ts = best_ns(200, reset, [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) r.on_event(turn_start);
  });
  std::printf("  %-34s %9.1f   (goal <= 1500)\n", "turn_start, 200-byte message", ts);

  const LLMEvent token = Token{"tok", -0.25, 7};
  std::printf("  %-34s %9.1f\n", "token", best_ns(N * 50, reset, [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) r.on_event(token);
              }));
  const LLMEvent complete = TurnComplete{std::string(RESPONSE)};
  std::printf("  %-34s %9.1f\n", "turn_complete, 170-byte response",
              best_ns(N, reset, [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) r.on_event(complete);
              }));
  const LLMEvent cost = Cost{100, 20, 900, std::string("openai")};
  std::printf("  %-34s %9.1f\n", "cost", best_ns(N * 10, reset, [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) r.on_event(cost);
              }));
  // A grade with a buffered response runs the session's response pass.
  const LLMEvent grade = QualityFeedback{0.7, std::nullopt};
  std::printf("  %-34s %9.1f\n", "turn_complete + quality_feedback",
              best_ns(N, reset, [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                  r.on_event(complete);
                  r.on_event(grade);
                }
              }));
  const LLMEvent correction = UserCorrection{"Use the retry helper from utils.", true};
  std::printf("  %-34s %9.1f\n", "user_correction", best_ns(N, reset, [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) r.on_event(correction);
              }));
  // Tool events grow the turn's lists: a fresh turn every 16 of them.
  const LLMEvent call = ToolCall{"read_file", std::string("{\"path\": \"a.py\"}")};
  const LLMEvent result = ToolResult{"read_file", true, 12, std::nullopt};
  const double tools = best_ns(N, reset, [&](std::size_t n) {
    for (std::size_t i = 0; i < n; i += 16) {
      for (int k = 0; k < 8; ++k) {
        r.on_event(call);
        r.on_event(result);
      }
      r.on_event(Token{"t", -0.1, 0});
    }
  });
  std::printf("  %-34s %9.1f\n", "tool_call / tool_result (mean)", tools);

  std::printf("Decide (ns per call):\n");
  {
    Regulator c = Regulator::for_user("bench");
    c.on_event(TurnStart{std::string(MESSAGE_200)});
    std::printf("  %-34s %9.1f\n", "continue",
                best_ns(
                    N * 10, [] {},
                    [&](std::size_t n) {
                      for (std::size_t i = 0; i < n; ++i) sink(c.decide());
                    }));
    c.on_event(TurnComplete{"Deployed the frontend dashboard with new charts and widgets."});
    std::printf("  %-34s %9.1f\n", "scope_drift_warn",
                best_ns(
                    N * 10, [] {},
                    [&](std::size_t n) {
                      for (std::size_t i = 0; i < n; ++i) sink(c.decide());
                    }));
  }
  {
    Regulator p = Regulator::for_user("bench");
    p.on_event(TurnStart{std::string(MESSAGE_200)});
    for (int i = 0; i < 4; ++i) p.on_event(UserCorrection{"Keep the API stable.", true});
    std::printf("  %-34s %9.1f\n", "procedural_warning",
                best_ns(
                    N * 10, [] {},
                    [&](std::size_t n) {
                      for (std::size_t i = 0; i < n; ++i) sink(p.decide());
                    }));
    for (int i = 0; i < 5; ++i) p.on_event(ToolCall{"search", std::nullopt});
    std::printf("  %-34s %9.1f\n", "circuit_break (tool loop)",
                best_ns(
                    N * 10, [] {},
                    [&](std::size_t n) {
                      for (std::size_t i = 0; i < n; ++i) sink(p.decide());
                    }));
  }
}

using kest::bench::Kind;
using kest::bench::PROSE;

// Each piece, repeated, targets one analysis's worst case.
constexpr Kind KINDS[] = {
    {"prose", PROSE},
    {"hours_no_outcome", "hours "},
    {"nothing_no_progress", "nothing "},
    {"not_short_words", "not a b "},
    {"not_then_spaces", "not            "},
    {"fences_alternating", "```x\n"},
    {"numbered_lines", "1. \n"},
    {"blank_lines", "\n"},
    {"one_long_word", "frustrat"},
    {"distinct_words", ""},  // every word new: the keyword extraction's worst case
    {"ill_formed_utf8", "ok \xff\xfe wait \xc3 "},
    {"non_ascii_prose", "Der Änderungsantrag für die Straße wurde geprüft; ça marche très bien. "},
};

std::string repeat_to(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  if (piece.empty()) {
    for (std::size_t i = 0; out.size() < bytes; ++i) {
      out += "word";
      for (std::size_t v = i; v > 0; v /= 26) out += static_cast<char>('a' + v % 26);
      out += ' ';
    }
  } else {
    while (out.size() < bytes) out += piece;
  }
  out.resize(bytes);
  // Never end inside a UTF-8 sequence that the piece did not mean to break.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

double whole_turn_ns_per_byte(const std::string& text, int runs) {
  Regulator r = Regulator::for_user("bench");
  const LLMEvent start = TurnStart{text};
  const LLMEvent complete = TurnComplete{text};
  const LLMEvent grade = QualityFeedback{0.8, std::nullopt};
  return best_ns(
             static_cast<std::size_t>(runs), [] {},
             [&](std::size_t n) {
               for (std::size_t i = 0; i < n; ++i) {
                 r.on_event(start);
                 r.on_event(complete);
                 r.on_event(grade);
               }
             }) /
         static_cast<double>(text.size());
}

void per_byte() {
  std::printf("Whole turn per byte (ns/B; goal <= 15 on prose at 10 KiB, ratio <= 1.2):\n");
  std::printf("  %-22s %10s %10s %8s\n", "text", "10 KiB", "1 MiB", "ratio");
  double worst = 0;
  for (const Kind& kind : KINDS) {
    const double small = whole_turn_ns_per_byte(repeat_to(kind.piece, 10 << 10), 20);
    const double large = whole_turn_ns_per_byte(repeat_to(kind.piece, 1 << 20), 1);
    worst = std::max(worst, large / small);
    std::printf("  %-22s %10.2f %10.2f %8.2f\n", kind.name, small, large, large / small);
  }
  std::printf("  %-22s %10s %10s %8.2f\n", "worst ratio", "", "", worst);
}

}  // namespace

int main(int argc, char** argv) {
  bool events = true;
  bool bytes = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_repeats = 3;
    if (std::strcmp(argv[i], "--events") == 0) bytes = false;
    if (std::strcmp(argv[i], "--bytes") == 0) events = false;
  }
  if (events) per_event_kind();
  if (bytes) per_byte();
  return 0;
}
