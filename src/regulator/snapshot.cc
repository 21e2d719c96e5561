#include "regulator/snapshot.h"

namespace kest::regulator {

// Placeholders until the snapshot format lands.
std::string write_snapshot(const RegulatorState&) { return {}; }
Result<RegulatorState> read_snapshot(std::string_view) {
  return Error{"snapshots are not supported yet at line 1 column 1"};
}

}  // namespace kest::regulator
