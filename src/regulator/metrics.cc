// The flat metrics map for monitoring pipelines; every key is "kest."-prefixed.
#include "regulator/regulator.h"

namespace kest::regulator {

std::unordered_map<std::string, double> Regulator::metrics_snapshot() const {
  std::unordered_map<std::string, double> metrics;
  // One slot for each key below, so filling the map never rehashes.
  metrics.reserve(8);
  // Present even without logprobs, since confidence falls back to the pending response's shape or
  // the neutral value; the coverage beside it is 0 before any token is counted.
  metrics.emplace("kest.confidence", confidence());
  metrics.emplace("kest.logprob_coverage", logprob_coverage());
  // Counters become doubles, which hold integers exactly up to 2^53.
  metrics.emplace("kest.total_tokens_out", static_cast<double>(total_tokens_out_));
  metrics.emplace("kest.cost_cap_tokens", static_cast<double>(cost_cap_tokens_));
  metrics.emplace("kest.tool_total_calls", static_cast<double>(tool_total_calls()));
  metrics.emplace("kest.tool_total_duration_ms", static_cast<double>(tool_total_duration_ms()));
  metrics.emplace("kest.tool_failure_count", static_cast<double>(tool_failure_count()));
  metrics.emplace("kest.implicit_corrections_count",
                  static_cast<double>(implicit_corrections_count_));
  return metrics;
}

}  // namespace kest::regulator
