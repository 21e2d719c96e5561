// The view of a regulator's internal state that the tests and the fuzz
// targets read: the windows, the per-turn lists, the session and the
// correction memory, and the clock it reads. Not for production code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "regulator/regulator.h"

namespace kest::regulator::testing {

class RegulatorPeer {
 public:
  explicit RegulatorPeer(const Regulator& r) : r_(r) {}

  const session::CognitiveSession& session() const { return r_.session_; }
  const CorrectionMemory& correction_memory() const { return r_.correction_memory_; }
  const base::SpillRing<double, LOGPROB_WINDOW_CAPACITY, LOGPROB_WINDOW_INLINE>& logprob_window()
      const {
    return r_.logprob_window_;
  }
  const base::Ring<double, QUALITY_WINDOW_CAPACITY>& quality_window() const {
    return r_.quality_window_;
  }
  std::uint64_t turn_token_count() const { return r_.turn_token_count_; }
  std::uint64_t unusable_logprob_count() const { return r_.unusable_logprob_count_; }
  std::vector<std::string> task_tokens() const { return r_.task_tokens_.to_vector(); }
  std::vector<std::string> response_tokens() const { return r_.response_tokens_.to_vector(); }
  const std::string& current_topic_cluster() const { return r_.current_topic_cluster_; }
  const std::optional<std::string>& pending_response() const { return r_.pending_response_; }

  // The decision computed afresh from the state, bypassing the cache.
  Decision decide_uncached() const { return r_.compute_decision(); }

  // Replaces the monotonic clock (not owned; must outlive the regulator).
  static void set_clock(Regulator& r, const base::MonotonicClock* clock) { r.clock_ = clock; }

 private:
  const Regulator& r_;
};

inline RegulatorPeer peer(const Regulator& r) { return RegulatorPeer(r); }

}  // namespace kest::regulator::testing
