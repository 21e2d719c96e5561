// Keyword extraction and topic-cluster labels: the words a message is about.
// The regulator keys task tokens, scope drift and correction memory on these,
// and hands the cluster to the cognitive session for its success statistics.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cognition/packed_words.h"

namespace kest::cognition {

inline constexpr std::size_t MIN_KEYWORD_BYTES = 3;
inline constexpr std::size_t MAX_KEYWORDS = 10;
inline constexpr std::size_t CLUSTER_KEYWORDS = 2;
inline constexpr std::string_view CLUSTER_SEPARATOR = "+";

// At most MAX_KEYWORDS distinct lowercase keywords of `text`, in ascending
// byte order. Total: any input, ill-formed UTF-8 included, gives a (possibly
// empty) list. Thread-safe; the word tables are built once per process.
std::vector<std::string> extract_keywords(std::string_view text);

// The same, packed: what the regulator keeps.
PackedWords extract_packed_keywords(std::string_view text);

// The first CLUSTER_KEYWORDS keywords (after sorting a copy) joined with
// CLUSTER_SEPARATOR; empty for an empty list.
std::string topic_cluster_label(const std::vector<std::string>& tokens);
std::string topic_cluster_label(const PackedWords& tokens);

}  // namespace kest::cognition
