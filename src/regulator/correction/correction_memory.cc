#include "regulator/correction/correction_memory.h"

#include <algorithm>
#include <utility>

namespace kest::regulator {

void CorrectionMemory::record(std::string_view cluster, std::string text) {
  auto it = clusters_.find(cluster);
  // Two buckets to start with, not the thirteen of a first insertion: most
  // regulators see a few clusters, and the map grows as it needs.
  if (clusters_.empty()) clusters_.reserve(1);
  if (it == clusters_.end())
    it = clusters_.emplace(std::string(cluster), std::vector<std::string>{}).first;
  auto& texts = it->second;
  if (texts.size() == MAX_CORRECTIONS_PER_CLUSTER) {
    // Full: the oldest goes, the others move up one place.
    std::move(texts.begin() + 1, texts.end(), texts.begin());
    texts.back() = std::move(text);
  } else {
    // Room for one text at first, then two more at a time: most clusters
    // hold a handful of texts.
    if (texts.size() == texts.capacity()) {
      texts.reserve(texts.empty() ? 1 : std::min(MAX_CORRECTIONS_PER_CLUSTER, texts.size() + 2));
    }
    texts.push_back(std::move(text));
  }
}

std::optional<CorrectionPattern> CorrectionMemory::pattern_for(std::string_view user_id,
                                                               std::string_view cluster) const {
  const auto it = clusters_.find(cluster);
  if (it == clusters_.end() || it->second.size() < MIN_CORRECTIONS_FOR_PATTERN) return std::nullopt;
  const auto& texts = it->second;
  CorrectionPattern pattern;
  pattern.user_id = std::string(user_id);
  pattern.topic_cluster = it->first;
  pattern.pattern_name = "corrections_on_" + it->first;
  pattern.learned_from_turns = texts.size();
  pattern.confidence = std::clamp(
      static_cast<double>(texts.size()) / static_cast<double>(MAX_CORRECTIONS_PER_CLUSTER), 0.0,
      1.0);
  pattern.example_corrections.assign(texts.rbegin(), texts.rbegin() + PATTERN_EXAMPLES);
  return pattern;
}

std::vector<CorrectionPattern> CorrectionMemory::all_patterns(std::string_view user_id) const {
  std::vector<std::string_view> labels;
  labels.reserve(clusters_.size());
  for (const auto& entry : clusters_) labels.push_back(entry.first);
  std::sort(labels.begin(), labels.end());
  std::vector<CorrectionPattern> patterns;
  for (std::string_view label : labels) {
    if (auto pattern = pattern_for(user_id, label)) patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

std::vector<std::string> CorrectionMemory::texts(std::string_view cluster) const {
  const auto it = clusters_.find(cluster);
  if (it == clusters_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace kest::regulator
