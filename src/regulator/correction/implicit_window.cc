#include "regulator/correction/implicit_window.h"

#include <cmath>
#include <cstring>

#include "base/number_format.h"

namespace kest::regulator {

namespace {

constexpr std::uint64_t NANOS_PER_SEC = 1'000'000'000;

base::Error invalid_window(double secs) {
  return base::Error{"window_secs must be a positive finite number, got " +
                     base::format_positional(secs)};
}

}  // namespace

base::Result<WindowDuration> window_from_secs(double secs) {
  if (!std::isfinite(secs) || !(secs > 0.0)) return invalid_window(secs);
  // 2^64 s and more do not fit the seconds field; refusing them (rather
  // than saturating) keeps every accepted window exact.
  if (secs >= 18446744073709551616.0) return invalid_window(secs);

  // secs = mantissa * 2^exponent exactly; the nanosecond count is
  // mantissa * 1e9 * 2^exponent, rounded half up. The product of a 53-bit
  // mantissa and 1e9 fits comfortably in 128 bits, so no rounding happens
  // before the final one.
  int exponent = 0;
  const double fraction = std::frexp(secs, &exponent);  // secs = fraction * 2^exponent
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;  // secs = mantissa * 2^exponent
  unsigned __int128 nanos = static_cast<unsigned __int128>(mantissa) * NANOS_PER_SEC;
  if (exponent >= 0) {
    nanos <<= exponent;  // < 2^64 s * 1e9 < 2^94: no overflow
  } else if (-exponent >= 128) {
    nanos = 0;
  } else {
    const int shift = -exponent;
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    nanos = (nanos + half) >> shift;
  }
  WindowDuration window;
  window.secs = static_cast<std::uint64_t>(nanos / NANOS_PER_SEC);
  window.nanos = static_cast<std::uint32_t>(nanos % NANOS_PER_SEC);
  return window;
}

bool within_window(base::Instant since, base::Instant now, WindowDuration window) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  const unsigned __int128 elapsed_ns = elapsed > 0 ? static_cast<unsigned __int128>(elapsed) : 0;
  const unsigned __int128 window_ns =
      static_cast<unsigned __int128>(window.secs) * NANOS_PER_SEC + window.nanos;
  return elapsed_ns <= window_ns;
}

}  // namespace kest::regulator
