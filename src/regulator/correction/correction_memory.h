// CorrectionMemory: the texts with which the user corrected responses, per
// topic cluster (at most the 20 newest each). Patterns emerge from it on
// demand; snapshots persist and restore it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/seeded_hash.h"
#include "regulator/correction/correction_pattern.h"

namespace kest::regulator {

inline constexpr std::size_t MAX_CORRECTIONS_PER_CLUSTER = 20;
inline constexpr std::size_t MIN_CORRECTIONS_FOR_PATTERN = 3;
inline constexpr std::size_t PATTERN_EXAMPLES = 3;

class CorrectionMemory {
 public:
  // Appends `text` verbatim under `cluster`, dropping the oldest text when
  // the cluster already holds MAX_CORRECTIONS_PER_CLUSTER.
  void record(std::string_view cluster, std::string text);

  // The cluster's pattern once it holds at least 3 texts; otherwise nothing.
  // One hash lookup plus copying at most 3 texts.
  std::optional<CorrectionPattern> pattern_for(std::string_view user_id,
                                               std::string_view cluster) const;

  // Every cluster's pattern, clusters in ascending byte order.
  std::vector<CorrectionPattern> all_patterns(std::string_view user_id) const;

  // Texts stored for `cluster`, oldest first (empty if none).
  std::vector<std::string> texts(std::string_view cluster) const;

  // End of public API. For tests of the keyed hash: the number of clusters
  // in the fullest bucket of the store.
  std::size_t largest_bucket_for_testing() const {
    std::size_t largest = 0;
    for (std::size_t b = 0; b < clusters_.bucket_count(); ++b) {
      largest = std::max(largest, clusters_.bucket_size(b));
    }
    return largest;
  }

 private:
  // Cluster labels come from users' messages and from snapshots. A vector
  // per cluster, oldest first: at most 20 texts, so dropping the oldest
  // moves at most 19 strings, and a few texts take a few dozen bytes (a
  // deque starts with a 512-byte block and its map).
  base::StringMap<std::vector<std::string>> clusters_;
};

}  // namespace kest::regulator
