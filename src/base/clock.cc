/*
 * Adapts std::chrono::steady_clock to the MonotonicClock interface through one shared object.
 */
#include "base/clock.h"

namespace kest::base {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
  // Built on the first call, exactly once even if threads race.
  static const SteadyClock clock;
  return clock;
}

}  // namespace kest::base
