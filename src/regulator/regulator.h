// Regulator: one per agent loop and user. `on_event` is the only way in for
// data; every other member reads the state it keeps. A plain value type with
// no locking: one thread at a time (the Python layer enforces its owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/seeded_hash.h"
#include "cognition/packed_words.h"
#include "regulator/correction/correction_memory.h"
#include "regulator/correction/implicit_window.h"
#include "regulator/decision.h"
#include "regulator/event.h"
#include "base/result.h"
#include "base/ring.h"
#include "session/cognitive_session.h"

namespace kest::regulator {

namespace testing {
class RegulatorPeer;
}  // namespace testing

inline constexpr std::size_t LOGPROB_WINDOW_CAPACITY = 128;
// Logprobs held inline before the window moves to the heap.
inline constexpr std::size_t LOGPROB_WINDOW_INLINE = 8;
inline constexpr std::size_t QUALITY_WINDOW_CAPACITY = 20;
inline constexpr std::uint32_t DEFAULT_COST_CAP_TOKENS = 10000;

struct ToolCallRecord {
  std::string tool_name;
  std::optional<std::string> args_json;
};
struct ToolResultRecord {
  std::string tool_name;
  bool success = true;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_summary;
};

class Regulator {
 public:
  static Regulator for_user(std::string user_id);

  // Sets the cost cap (any value, 0 included); nothing else changes.
  Regulator& with_cost_cap(std::uint32_t cap_tokens);
  // Enables implicit corrections. An invalid value leaves the regulator
  // unchanged and returns the error text.
  base::Status with_implicit_correction_window_secs(double window_secs);

  // Applies one event. Total: every field value is absorbed, nothing throws.
  // A token event does constant work; it allocates only when a turn's
  // logprobs outgrow the inline part of the window (once per turn).
  void on_event(const LLMEvent& event);
  void on_event(LLMEvent&& event);

  // Readers: total, they change nothing observable.
  Decision decide() const;
  // The same decision, shared: computed after the events and setters that
  // change what it reads (the first call after one of them computes it),
  // then handed out again until the next such change. Continue is one
  // process-wide value. Never null; never throws except for an allocation.
  const std::shared_ptr<const Decision>& shared_decision() const;
  double confidence() const;
  double logprob_coverage() const;
  std::unordered_map<std::string, double> metrics_snapshot() const;
  std::optional<std::string> corrections_prelude() const;
  std::string inject_corrections(std::string_view user_prompt) const;

  const std::string& user_id() const { return user_id_; }
  std::uint32_t total_tokens_out() const { return total_tokens_out_; }
  std::uint32_t cost_cap_tokens() const { return cost_cap_tokens_; }
  std::uint64_t tool_total_calls() const { return turn_tool_calls_.size(); }
  base::StringMap<std::uint64_t> tool_counts_by_name() const;
  // Saturates at the largest 64-bit value.
  std::uint64_t tool_total_duration_ms() const;
  std::uint64_t tool_failure_count() const;
  std::uint64_t implicit_corrections_count() const { return implicit_corrections_count_; }

  // Snapshot of the learned state as compact JSON, and a fresh regulator
  // restored from one (errors carry the reader's description).
  std::string export_json() const;
  static base::Result<Regulator> from_json(std::string_view json);

  // End of public API.

 private:
  // The tests' view of the state kept here
  // (regulator/testing/regulator_peer.h).
  friend class testing::RegulatorPeer;

  explicit Regulator(std::string user_id);

  template <class Ev>
  void dispatch(Ev&& event);
  void on_turn_start(std::string_view user_message);
  void on_token(double logprob);
  void on_turn_complete(std::string full_response);
  void on_quality_feedback(double quality);

  // Mean of the newest QUALITY_LOOKBACK qualities, if there are that many.
  std::optional<double> recent_quality_mean() const;
  Decision compute_decision() const;
  std::optional<Decision> circuit_break() const;
  std::optional<Decision> procedural_warning() const;
  // After a change to anything compute_decision reads.
  void invalidate_decision() { decision_.reset(); }
  // After a change to the correction texts or the current cluster.
  void invalidate_procedural() { procedural_.reset(); }
  // The scope drift of the turn's two keyword lists, once per turn_complete.
  void settle_scope_drift() const;

  // The turn's topic is kept here alone: the keywords of the last user
  // message (task_tokens_) and its cluster (current_topic_cluster_). The
  // session is handed the cluster with each graded response.
  cognition::PackedWords task_tokens_;
  session::CognitiveSession session_;
  std::string user_id_;
  base::SpillRing<double, LOGPROB_WINDOW_CAPACITY, LOGPROB_WINDOW_INLINE> logprob_window_;
  std::uint64_t turn_token_count_ = 0;
  std::uint64_t unusable_logprob_count_ = 0;
  cognition::PackedWords response_tokens_;  // of the last response
  base::Ring<double, QUALITY_WINDOW_CAPACITY> quality_window_;
  std::uint32_t total_tokens_out_ = 0;
  std::uint32_t cost_cap_tokens_ = DEFAULT_COST_CAP_TOKENS;
  std::string current_topic_cluster_;
  std::vector<ToolCallRecord> turn_tool_calls_;
  std::vector<ToolResultRecord> turn_tool_results_;
  std::optional<std::string> pending_response_;
  std::optional<WindowDuration> implicit_correction_window_;
  std::optional<base::Instant> last_turn_complete_at_;
  CorrectionMemory correction_memory_;
  std::uint64_t implicit_corrections_count_ = 0;
  const base::MonotonicClock* clock_ = &base::steady_monotonic_clock();
  // The cached decision; null until decide computes it. Token and tool-result
  // events (four events in five) leave it standing.
  mutable std::shared_ptr<const Decision> decision_;
  // Scope drift of the turn, computed by the first decide after each
  // turn_complete (null: none); settled until then means "none".
  mutable std::shared_ptr<const Decision> scope_drift_;
  mutable bool scope_drift_settled_ = true;
  // The current cluster's procedural warning or Continue; null until needed.
  mutable std::shared_ptr<const Decision> procedural_;
};

}  // namespace kest::regulator
