// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// values (biased towards the ones that matter), events built from it, and
// the check that reports a broken invariant as a crash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "regulator/event.h"

// A broken invariant: libFuzzer (and the replay driver) see an abort and
// keep the input; the message says which check failed.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace kest::fuzz {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points
// past U+10FFFF).
inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      c = b & 0x07;
    } else
      return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if ((n == 1 && c < 0x80) || (n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || c > 0x10FFFF ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// `s` with every byte that does not start a well-formed sequence replaced by
// '?': the binding layer hands the core only UTF-8 (a Python str with a lone
// surrogate is refused before it gets there), so the event texts keep to it.
inline std::string to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n > 1 && i + n <= s.size() && is_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.push_back(n == 1 ? static_cast<char>(b) : '?');
      ++i;
    }
  }
  return out;
}

// Consumes the input front to back; past the end every read gives zeros.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  bool flag() { return (byte() & 1) != 0; }
  std::uint64_t raw_u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Boundaries first (the saturation points and the sums that cross them),
  // then any value.
  std::uint64_t u64() {
    static constexpr std::uint64_t kSpecial[] = {0,
                                                 1,
                                                 2,
                                                 5,
                                                 100,
                                                 10000,
                                                 4294967295u,
                                                 4294967296u,
                                                 9223372036854775808u,
                                                 18446744073709551615u};
    const std::uint8_t pick = byte();
    if (pick < 2 * std::size(kSpecial)) return kSpecial[pick % std::size(kSpecial)];
    if (pick < 200) return pick;
    return raw_u64();
  }
  std::uint32_t u32() {
    const std::uint64_t v = u64();
    return v > std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v >> 32)
                                                         : static_cast<std::uint32_t>(v);
  }
  double f64() {
    static constexpr double kSpecial[] = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          0.5,
                                          0.45,
                                          0.3,
                                          0.2,
                                          0.1,
                                          0.9,
                                          1.7,
                                          -0.2,
                                          30.0,
                                          -3.0,
                                          -1e-320,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          18446744073709551616.0};
    const std::uint8_t pick = byte();
    if (pick < 2 * std::size(kSpecial)) return kSpecial[pick % std::size(kSpecial)];
    if (pick < 160) return static_cast<double>(pick) / 100.0;  // ordinary grades
    const std::uint64_t bits = raw_u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Up to 4 * 255 raw bytes.
  std::string raw_text() {
    const std::size_t wanted = byte() * 4u;
    const std::size_t n = std::min(wanted, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }
  // A text the binding layer could pass: mostly phrases over a small
  // vocabulary (so that keywords, clusters and tool names repeat and the
  // predicates that compare them fire), otherwise raw bytes made UTF-8.
  std::string text() {
    static constexpr std::string_view kWords[] = {
        "deploy", "server", "database",      "migration",    "fix",       "the",
        "login",  "page",   "urgent",        "thanks",       "search",    "fetch",
        "ok",     "why",    "doesn't",       "work",         "HELP",      "NOW",
        "please", "1.",     "step",          "# Heading",    "| a | b |", "```code```",
        "?",      "\n",     "\u00c9t\u00e9", "\u0130stanbul"};
    const std::uint8_t pick = byte();
    if (pick >= 64) return to_utf8(raw_text());
    std::string s;
    const int words = pick % 5;
    for (int i = 0; i < words; ++i) {
      if (i > 0) s.push_back(' ');
      s.append(kWords[byte() % std::size(kWords)]);
    }
    return s;
  }
  std::optional<std::string> maybe_text() {
    if (flag()) return text();
    return std::nullopt;
  }
  // The bytes not read yet.
  std::string_view rest() const {
    const std::size_t p = std::min(pos_, size_);
    return {reinterpret_cast<const char*>(data_) + p, size_ - p};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline regulator::LLMEvent next_event(FuzzInput& in) {
  using namespace kest::regulator;
  switch (in.byte() % 8) {
    case 0: return TurnStart{in.text()};
    case 1: {
      std::string token = in.text();
      const double logprob = in.f64();
      return Token{std::move(token), logprob, in.u64()};
    }
    case 2: return TurnComplete{in.text()};
    case 3: {
      const std::uint32_t a = in.u32();
      const std::uint32_t b = in.u32();
      const std::uint32_t c = in.u32();
      return Cost{a, b, c, in.maybe_text()};
    }
    case 4: {
      std::string message = in.text();
      return UserCorrection{std::move(message), in.flag()};
    }
    case 5: {
      const double quality = in.f64();
      std::optional<std::vector<Span>> spans;
      if (in.flag()) spans.emplace(in.byte() % 3, Span{in.u64(), in.u64()});
      return QualityFeedback{quality, std::move(spans)};
    }
    case 6: {
      std::string name = in.text();
      return ToolCall{std::move(name), in.maybe_text()};
    }
    default: {
      std::string name = in.text();
      const bool success = in.flag();
      const std::uint64_t ms = in.u64();
      return ToolResult{std::move(name), success, ms, in.maybe_text()};
    }
  }
}

}  // namespace kest::fuzz
