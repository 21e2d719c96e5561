// The success tables as the live session keeps them: one record per topic
// cluster label holding the label's entry and its per-strategy entries, so a
// label is stored once and a typical label costs one map node. Snapshots and
// tests see the two-map view (SuccessTables), which from_tables() and
// tables() convert from and to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/seeded_hash.h"
#include "cognition/detector.h"
#include "session/learned_state.h"

namespace kest::session {

// One label's statistics. Whether the label is listed in each of the two
// tables is kept apart from the entries: a snapshot may list a label in one
// table only, or with no strategies at all, and exports it back the same.
//
// 32 bytes, so that a map node with its label takes one 80-byte block: the
// flags sit in what would be the padding of the label's entry, and the
// label's only strategy (the usual case) shares its place with the pointer
// to the overflow a second strategy or a snapshot's unknown name needs.
class LabelRecord {
 public:
  LabelRecord() noexcept : first_{} {}
  LabelRecord(const LabelRecord& other);
  LabelRecord& operator=(const LabelRecord& other);
  LabelRecord(LabelRecord&& other) noexcept;
  LabelRecord& operator=(LabelRecord&& other) noexcept;
  ~LabelRecord();

  // The label's response_success entry, (0.5, 0) while it has none.
  SuccessEntry success() const noexcept { return {success_rate_, success_count_}; }
  // Sets that entry, listing the label in response_success. Never fails.
  void set_success(SuccessEntry entry) noexcept {
    success_rate_ = entry.success_rate;
    success_count_ = entry.count;
    in_success_ = true;
  }
  // The entry of `strategy` under the label, created at (0.5, 0) if absent,
  // listing the label in response_strategies. The reference holds until the
  // next strategy is added. May throw std::bad_alloc (from a label's second
  // strategy on), and then nothing has changed.
  SuccessEntry& strategy(cognition::ResponseStrategy strategy);

  // The label's entries in the two-map view: nothing for a table that does
  // not list it.
  std::optional<SuccessEntry> success_entry() const noexcept {
    if (!in_success_) return std::nullopt;
    return success();
  }
  std::optional<SuccessMap> strategy_entries() const;

  // From the two-map view: the strategies under one label (the five known
  // names kept compactly, any other name, as snapshots may carry, in a
  // keyed map). May throw std::bad_alloc, and then nothing has changed.
  void set_strategies(const SuccessMap& entries);

  // Logical equality: the same listings and entries, in any order.
  friend bool operator==(const LabelRecord& a, const LabelRecord& b);

 private:
  using KnownEntry = std::pair<cognition::ResponseStrategy, SuccessEntry>;
  // All of a label's known strategies once it has more than one, and names
  // from snapshots that are none of them (outside text: a keyed map).
  struct Overflow {
    std::vector<KnownEntry> known;
    SuccessMap foreign;
  };
  enum class Strategies : std::uint8_t { None, One, Overflow };

  const SuccessEntry* find(cognition::ResponseStrategy strategy) const noexcept;
  std::size_t known_count() const noexcept;
  // Moves to the overflow form (the only strategy, if any, comes along).
  // May throw std::bad_alloc, and then nothing has changed.
  void to_overflow();
  void release() noexcept;

  double success_rate_ = 0.5;
  std::uint32_t success_count_ = 0;
  bool in_success_ = false;
  bool in_strategies_ = false;
  Strategies strategies_ = Strategies::None;
  cognition::ResponseStrategy first_strategy_ = cognition::ResponseStrategy::ClarifyFirst;
  union {
    SuccessEntry first_;  // Strategies::One
    Overflow* more_;      // Strategies::Overflow, owned
  };
};

// Records keyed by cluster label. Labels come from users' messages and from
// snapshots: a keyed hash. Value type; not thread-safe.
class SuccessRecords {
 public:
  bool empty() const noexcept { return labels_.empty(); }
  std::size_t size() const noexcept { return labels_.size(); }

  // The record of `label`, created empty if absent (the bool says so). May
  // throw std::bad_alloc, and then nothing has changed.
  std::pair<LabelRecord*, bool> find_or_add(std::string_view label);
  // Removes a record that find_or_add has just created. Never fails.
  void remove(std::string_view label) noexcept;

  // The two-map view, and the records of one.
  SuccessTables tables() const;
  static SuccessRecords from_tables(const SuccessTables& tables);

  friend bool operator==(const SuccessRecords&, const SuccessRecords&) = default;

  // End of public API. For tests of the keyed hash: the number of labels in
  // the fullest bucket.
  std::size_t largest_bucket_for_testing() const noexcept;

 private:
  base::StringMap<LabelRecord> labels_;
};

}  // namespace kest::session
