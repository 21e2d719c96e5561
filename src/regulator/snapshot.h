// The snapshot JSON of a regulator's learned knowledge: the user identity,
// the session's learned state and the correction patterns. Written compactly
// by write_snapshot, read strictly by read_snapshot.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "regulator/correction/correction_pattern.h"
#include "session/learned_state.h"

namespace kest::regulator {

struct RegulatorState {
  std::string user_id;
  session::LearnedState learned;
  // (key, pattern) in document order; on write, keys are the patterns'
  // topic_cluster and the order is the writer's.
  std::vector<std::pair<std::string, CorrectionPattern>> correction_patterns;
  friend bool operator==(const RegulatorState&, const RegulatorState&) = default;
};

// The compact document: records as objects with their fields in declaration
// order, maps in their iteration order, no whitespace (json_writer.h has the
// number and string forms). Never fails for these types; a non-finite float
// is written as null, which read_snapshot then refuses.
std::string write_snapshot(const RegulatorState& state);

// Parses one document strictly: each record as an object (members in any
// order, unknown ones skipped, a repeated one an error, required ones
// enforced) or as an array of its field values in order; exact types,
// integers without fraction, exponent or minus sign and within range, no
// null anywhere; in maps a repeated key keeps its last value (and, in
// correction_patterns, its first position). The error is the reader's
// description, naming the path of the offending value ("$.learned.tick")
// and ending with " at line <L> column <C>" (json_error_position), without
// the "JSON parse failed: " prefix. Linear in the size of the text.
base::Result<RegulatorState> read_snapshot(std::string_view json);

}  // namespace kest::regulator
