// Fuzz target for the snapshot reader. The input is a snapshot document,
// then (after a NUL byte, which no JSON text holds outside a string) the
// events to drive the restored regulator with. A document that reads back
// must restore exactly what it carries, and the driven regulator must then
// survive the export round trip (round_trip.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "regulator/regulator.h"
#include "regulator/snapshot.h"
#include "regulator/testing/regulator_peer.h"
#include "round_trip.h"

namespace {

using namespace kest::regulator;
using kest::regulator::testing::peer;

// What a restore keeps of a document that reads: the user id, the learned
// state as written, and of each cluster's examples (newest first) the 20
// that the memory holds; the pattern then shows the 3 newest of those.
void check_restored(const RegulatorState& doc, const Regulator& r) {
  FUZZ_CHECK(r.user_id() == doc.user_id);
  FUZZ_CHECK(peer(r).session().learned_state() == doc.learned);
  FUZZ_CHECK(r.total_tokens_out() == 0 && r.cost_cap_tokens() == DEFAULT_COST_CAP_TOKENS);
  FUZZ_CHECK(r.implicit_corrections_count() == 0);
  std::size_t with_pattern = 0;
  for (const auto& [key, pattern] : doc.correction_patterns) {
    const auto& examples = pattern.example_corrections;
    const std::size_t kept = std::min(examples.size(), MAX_CORRECTIONS_PER_CLUSTER);
    const std::vector<std::string> oldest_first(examples.rend() - kept, examples.rend());
    FUZZ_CHECK(peer(r).correction_memory().texts(key) == oldest_first);
    if (kept >= MIN_CORRECTIONS_FOR_PATTERN) ++with_pattern;
  }
  FUZZ_CHECK(peer(r).correction_memory().all_patterns(r.user_id()).size() == with_pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = whole.find('\0');
  const std::string_view doc = whole.substr(0, nul);

  auto read = read_snapshot(doc);
  auto restored = Regulator::from_json(doc);
  FUZZ_CHECK(read.ok() == restored.ok());
  if (!restored.ok()) {
    FUZZ_CHECK(restored.error() == read.error());
    FUZZ_CHECK(kest::fuzz::ends_with_position(restored.error()));
    return 0;
  }
  Regulator& r = restored.value();
  check_restored(read.value(), r);

  // A few events are enough to change what a restore brought; long streams
  // are the event-stream target's, and would only slow this one down.
  if (nul != std::string_view::npos) {
    kest::fuzz::FuzzInput in(data + nul + 1, size - nul - 1);
    for (int i = 0; i < 32 && !in.empty(); ++i) r.on_event(kest::fuzz::next_event(in));
  }
  kest::fuzz::check_round_trip(r);
  return 0;
}
