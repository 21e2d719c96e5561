// The monotonic clock the implicit-correction detector reads. Injectable so
// that tests can place events at exact instants without sleeping.
#pragma once

#include <chrono>

namespace kest::base {

using Instant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

// std::chrono::steady_clock; a process-wide immutable instance.
const MonotonicClock& steady_monotonic_clock();

}  // namespace kest::base
