// CorrectionPattern: the procedural rule that emerges for a topic cluster
// once the user has corrected responses on it often enough. Built fresh from
// the correction memory on every request; never stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::regulator {

struct CorrectionPattern {
  std::string user_id;
  std::string topic_cluster;
  std::string pattern_name;                      // "corrections_on_" + topic_cluster
  std::uint64_t learned_from_turns = 0;          // texts stored for the cluster (3..20)
  double confidence = 0.0;                       // learned_from_turns / 20, in [0, 1]
  std::vector<std::string> example_corrections;  // newest first, at most 3
  friend bool operator==(const CorrectionPattern&, const CorrectionPattern&) = default;
};

}  // namespace kest::regulator
