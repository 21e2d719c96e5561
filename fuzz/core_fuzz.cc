// Fuzz target for the core's entry points: a byte string becomes a sequence
// of events and reader calls on one regulator, plus the JSON readers.
// Built as a libFuzzer target with clang (make fuzz) and, with any compiler,
// linked to replay_main.cc for a quick randomised run under ctest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "cognition/keywords.h"
#include "regulator/otel/span.h"
#include "regulator/regulator.h"

namespace {

using namespace kest::regulator;

// Consumes the input front to back; runs out gracefully.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  double f64() {
    // Bias towards the values that matter: specials, boundaries, then raw bits.
    static constexpr double kSpecial[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.7, -0.2, 30.0,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::denorm_min(),
                                          18446744073709551616.0};
    const std::uint8_t pick = byte();
    if (pick < 2 * std::size(kSpecial)) return kSpecial[pick % std::size(kSpecial)];
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const std::size_t wanted = byte() * 4u;
    const std::size_t n = std::min(wanted, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<std::string> maybe_text() {
    if (byte() & 1) return text();
    return std::nullopt;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

LLMEvent next_event(ByteReader& in) {
  switch (in.byte() % 8) {
    case 0: return TurnStart{in.text()};
    case 1: return Token{in.text(), in.f64(), in.u64()};
    case 2: return TurnComplete{in.text()};
    case 3: {
      const auto a = static_cast<std::uint32_t>(in.u64());
      const auto b = static_cast<std::uint32_t>(in.u64());
      const auto c = static_cast<std::uint32_t>(in.u64());
      return Cost{a, b, c, in.maybe_text()};
    }
    case 4: {
      std::string message = in.text();
      return UserCorrection{std::move(message), (in.byte() & 1) != 0};
    }
    case 5: return QualityFeedback{in.f64(), std::nullopt};
    case 6: {
      std::string name = in.text();
      return ToolCall{std::move(name), in.maybe_text()};
    }
    default: {
      std::string name = in.text();
      const bool success = (in.byte() & 1) != 0;
      const std::uint64_t ms = in.u64();
      return ToolResult{std::move(name), success, ms, in.maybe_text()};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  (void)kest::cognition::extract_keywords(whole);
  (void)otel::parse_span(whole);
  (void)Regulator::from_json(whole);

  ByteReader in(data, size);
  Regulator r = Regulator::for_user(in.text());
  if (in.byte() & 1) r.with_cost_cap(static_cast<std::uint32_t>(in.u64()));
  if (in.byte() & 1) (void)r.with_implicit_correction_window_secs(in.f64());
  while (!in.empty()) {
    r.on_event(next_event(in));
    if (in.byte() % 4 == 0) {
      (void)r.decide();
      (void)r.confidence();
      (void)r.metrics_snapshot();
      (void)r.inject_corrections("prompt");
    }
  }
  // A snapshot of whatever was learned must read back, unless a success
  // rate overflowed to infinity (written as null, which by design does not
  // read back as a number).
  const std::string json = r.export_json();
  auto restored = Regulator::from_json(json);
  if (!restored.ok() && json.find("null") == std::string::npos) __builtin_trap();
  return 0;
}
