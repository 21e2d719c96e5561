// The snapshot JSON of a regulator's learned knowledge: the user identity,
// the session's learned state and the correction patterns. Written compactly
// by write_snapshot, read strictly by read_snapshot.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regulator/correction/correction_pattern.h"
#include "regulator/result.h"
#include "session/learned_state.h"

namespace kest::regulator {

struct RegulatorState {
  std::string user_id;
  session::LearnedState learned;
  // (key, pattern) in document order; on write, keys are the patterns'
  // topic_cluster and the order is the writer's.
  std::vector<std::pair<std::string, CorrectionPattern>> correction_patterns;
};

// The compact document. Never fails for these types.
std::string write_snapshot(const RegulatorState& state);

// Parses one document; the error is the reader's description ending with
// " at line <L> column <C>" (without the "JSON parse failed: " prefix).
Result<RegulatorState> read_snapshot(std::string_view json);

}  // namespace kest::regulator
