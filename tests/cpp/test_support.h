// Small builders shared by the regulator tests, and the view of the
// regulator's internals they read (regulator/testing/regulator_peer.h).
#pragma once

#include <chrono>
#include <string>

#include "regulator/regulator.h"
#include "regulator/testing/regulator_peer.h"

namespace kest::regulator::testing {

inline void turn_start(Regulator& r, std::string text) { r.on_event(TurnStart{std::move(text)}); }
inline void turn_complete(Regulator& r, std::string text) {
  r.on_event(TurnComplete{std::move(text)});
}
inline void token(Regulator& r, double logprob) { r.on_event(Token{"t", logprob, 0}); }
inline void quality(Regulator& r, double q) { r.on_event(QualityFeedback{q, std::nullopt}); }
inline void cost(Regulator& r, std::uint32_t out) { r.on_event(Cost{0, out, 0, std::nullopt}); }
inline void correction(Regulator& r, std::string text, bool corrects_last = true) {
  r.on_event(UserCorrection{std::move(text), corrects_last});
}
inline void tool_call(Regulator& r, std::string name) {
  r.on_event(ToolCall{std::move(name), std::nullopt});
}
inline void tool_result(Regulator& r, bool success, std::uint64_t ms) {
  r.on_event(ToolResult{"tool", success, ms, std::nullopt});
}

// A clock that stands still until the test moves it.
class FakeClock final : public base::MonotonicClock {
 public:
  base::Instant now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  base::Instant now_{std::chrono::hours(1)};
};

}  // namespace kest::regulator::testing
