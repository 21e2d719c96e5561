// The snapshot round trip the fuzz targets check on every regulator they
// build: export, restore, export, restore, export. The first export may
// differ from the second only in what a restore rebuilds (a cluster's
// pattern counts restart from the 3 examples written); from then on every
// document is the same.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "regulator/regulator.h"
#include "regulator/snapshot.h"
#include "regulator/testing/regulator_peer.h"

namespace kest::fuzz {

// A parsed document with its patterns in key order, so that documents
// compare whatever order their writer chose for the maps.
inline regulator::RegulatorState parsed_snapshot(std::string_view json) {
  auto read = regulator::read_snapshot(json);
  FUZZ_CHECK(read.ok());
  regulator::RegulatorState state = std::move(read.value());
  std::sort(state.correction_patterns.begin(), state.correction_patterns.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return state;
}

// A success rate that left the double range is written as null, which the
// reader refuses for a number: such a snapshot cannot be restored.
inline bool has_non_finite_rate(const session::LearnedState& learned) {
  for (const auto& [cluster, entry] : learned.response_success) {
    if (!std::isfinite(entry.success_rate)) return true;
  }
  for (const auto& [cluster, strategies] : learned.response_strategies) {
    for (const auto& [name, entry] : strategies) {
      if (!std::isfinite(entry.success_rate)) return true;
    }
  }
  return false;
}

// Whether a reader error ends with " at line <L> column <C>".
inline bool ends_with_position(std::string_view error) {
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const std::size_t col = error.find(" column ", at);
  if (col == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(error.substr(at + 9, col - at - 9)) && digits(error.substr(col + 8));
}

inline void check_round_trip(const regulator::Regulator& r) {
  using regulator::Regulator;
  using regulator::testing::peer;
  const session::LearnedState learned = peer(r).session().learned_state();
  const std::string first = r.export_json();
  auto restored = Regulator::from_json(first);
  // Decided from the regulator's state, not from the text: a user id or a
  // correction may well contain "null".
  FUZZ_CHECK(restored.ok() == !has_non_finite_rate(learned));
  if (!restored.ok()) {
    FUZZ_CHECK(ends_with_position(restored.error()));
    return;
  }
  FUZZ_CHECK(peer(restored.value()).session().learned_state() == learned);
  FUZZ_CHECK(restored.value().user_id() == r.user_id());

  const std::string second = restored.value().export_json();
  auto again = Regulator::from_json(second);
  FUZZ_CHECK(again.ok());
  const std::string third = again.value().export_json();

  regulator::RegulatorState a = parsed_snapshot(first);
  const regulator::RegulatorState b = parsed_snapshot(second);
  const regulator::RegulatorState c = parsed_snapshot(third);
  FUZZ_CHECK(b == c);
  FUZZ_CHECK(a.learned == learned);
  // A restored cluster holds the 3 texts written, so its pattern reports 3.
  for (auto& [key, pattern] : a.correction_patterns) {
    FUZZ_CHECK(pattern.example_corrections.size() == regulator::PATTERN_EXAMPLES);
    pattern.learned_from_turns = regulator::PATTERN_EXAMPLES;
    pattern.confidence = static_cast<double>(regulator::PATTERN_EXAMPLES) /
                         static_cast<double>(regulator::MAX_CORRECTIONS_PER_CLUSTER);
  }
  FUZZ_CHECK(a == b);
}

}  // namespace kest::fuzz
