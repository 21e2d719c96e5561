/*
 * Keeps the success statistics of each label in one compact record and converts them to and from
 * the two string-keyed tables that snapshots hold. A record stores its strategy entries as none,
 * one inline, or an owned heap block once a second strategy or a name outside STRATEGIES arrives;
 * strategies_ tells which form is live. A graded response goes through find_or_add and then
 * strategy, with remove as the undo if the latter throws.
 */
#include "session/success_records.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>

namespace kest::session {
namespace {

using cognition::ResponseStrategy;

// A strategy missing from this list would load from a table as a foreign name, and operator==
// would not compare its entry.
constexpr std::array<ResponseStrategy, 5> STRATEGIES = {
    ResponseStrategy::ClarifyFirst, ResponseStrategy::StepByStep,
    ResponseStrategy::StructuredAnalysis, ResponseStrategy::ExecuteTask,
    ResponseStrategy::DirectAnswer};

std::optional<ResponseStrategy> known_strategy(std::string_view name) {
  for (const ResponseStrategy s : STRATEGIES) {
    if (cognition::strategy_name(s) == name) return s;
  }
  return std::nullopt;
}

}  // namespace

// The size holds because first_ and more_ share storage: a 16-byte entry and the 8-byte rate leave
// 8 bytes, which the count and the flags need. Check strategies_ before reading either member.
static_assert(sizeof(LabelRecord) == 32);

LabelRecord::LabelRecord(const LabelRecord& other)
    : success_rate_(other.success_rate_),
      success_count_(other.success_count_),
      in_success_(other.in_success_),
      in_strategies_(other.in_strategies_),
      strategies_(other.strategies_),
      first_strategy_(other.first_strategy_),
      first_{} {
  if (strategies_ == Strategies::One) first_ = other.first_;
  if (strategies_ == Strategies::Overflow) more_ = new Overflow(*other.more_);
}

LabelRecord::LabelRecord(LabelRecord&& other) noexcept
    : success_rate_(other.success_rate_),
      success_count_(other.success_count_),
      in_success_(other.in_success_),
      in_strategies_(other.in_strategies_),
      strategies_(other.strategies_),
      first_strategy_(other.first_strategy_),
      first_{} {
  if (strategies_ == Strategies::One) first_ = other.first_;
  if (strategies_ == Strategies::Overflow) {
    more_ = other.more_;
    // The source gives up the block, so its destructor must no longer see Overflow, or both
    // records would delete it.
    other.strategies_ = Strategies::None;
    other.first_ = SuccessEntry{};
  }
}

LabelRecord& LabelRecord::operator=(const LabelRecord& other) {
  if (this != &other) *this = LabelRecord(other);
  return *this;
}

LabelRecord& LabelRecord::operator=(LabelRecord&& other) noexcept {
  if (this != &other) {
    // Placement new runs no destructor on the old value, so an owned block has to be freed first.
    // The move constructor cannot throw, so the record is not left half replaced.
    release();
    new (this) LabelRecord(std::move(other));
  }
  return *this;
}

LabelRecord::~LabelRecord() { release(); }

void LabelRecord::release() noexcept {
  if (strategies_ == Strategies::Overflow) {
    delete more_;
    strategies_ = Strategies::None;
    first_ = SuccessEntry{};
  }
}

std::size_t LabelRecord::known_count() const noexcept {
  switch (strategies_) {
    case Strategies::None: return 0;
    case Strategies::One: return 1;
    case Strategies::Overflow: return more_->known.size();
  }
  return 0;
}

const SuccessEntry* LabelRecord::find(ResponseStrategy strategy) const noexcept {
  if (strategies_ == Strategies::One && first_strategy_ == strategy) return &first_;
  if (strategies_ == Strategies::Overflow) {
    for (const KnownEntry& e : more_->known) {
      if (e.first == strategy) return &e.second;
    }
  }
  return nullptr;
}

void LabelRecord::to_overflow() {
  if (strategies_ == Strategies::Overflow) return;
  auto more = std::make_unique<Overflow>();
  more->known.reserve(STRATEGIES.size());  // once: the five at most
  // The inline entry is copied out before more_ is set, because that write reuses the storage of
  // first_. A reference handed out earlier for the inline entry does not follow it into the block.
  if (strategies_ == Strategies::One) more->known.emplace_back(first_strategy_, first_);
  more_ = more.release();
  strategies_ = Strategies::Overflow;
}

SuccessEntry& LabelRecord::strategy(ResponseStrategy strategy) {
  SuccessEntry* entry = const_cast<SuccessEntry*>(find(strategy));
  if (entry == nullptr) {
    if (strategies_ == Strategies::None) {
      first_ = SuccessEntry{};
      first_strategy_ = strategy;
      strategies_ = Strategies::One;
      entry = &first_;
    } else {
      // A failure in either leaves the strategies as they were (a new
      // overflow reserves room for all five).
      to_overflow();
      entry = &more_->known.emplace_back(strategy, SuccessEntry{}).second;
    }
  }
  // Set last, so a failed allocation above does not make the label appear in the strategies table.
  in_strategies_ = true;
  return *entry;
}

std::optional<SuccessMap> LabelRecord::strategy_entries() const {
  // Keeps a label with an empty strategy map, which returns an empty map, apart from a label with
  // no map at all.
  if (!in_strategies_) return std::nullopt;
  SuccessMap out;
  if (strategies_ == Strategies::One) {
    out.try_emplace(std::string(cognition::strategy_name(first_strategy_)), first_);
  } else if (strategies_ == Strategies::Overflow) {
    // The foreign names are those known_strategy rejected, so the known entries added below cannot
    // collide with them.
    out = more_->foreign;
    for (const KnownEntry& e : more_->known) {
      out.try_emplace(std::string(cognition::strategy_name(e.first)), e.second);
    }
  }
  return out;
}

void LabelRecord::set_strategies(const SuccessMap& entries) {
  // Built aside and moved in at the end, so an allocation failure leaves this record unchanged.
  // The success fields are carried over because from_tables sets them before the strategies.
  LabelRecord next;
  next.success_rate_ = success_rate_;
  next.success_count_ = success_count_;
  next.in_success_ = in_success_;
  next.in_strategies_ = true;
  for (const auto& [name, entry] : entries) {
    if (const std::optional<ResponseStrategy> s = known_strategy(name)) {
      next.strategy(*s) = entry;  // the names of a map are distinct
    } else {
      next.to_overflow();
      next.more_->foreign.emplace(name, entry);
    }
  }
  *this = std::move(next);
}

// Compares what the records hold, not how they store it: one inline strategy equals a block with
// the same single known entry and no foreign names, and the order of known entries does not count.
bool operator==(const LabelRecord& a, const LabelRecord& b) {
  if (a.in_success_ != b.in_success_ || a.in_strategies_ != b.in_strategies_ ||
      !(a.success() == b.success()) || a.known_count() != b.known_count()) {
    return false;
  }
  for (const ResponseStrategy s : STRATEGIES) {
    const SuccessEntry* x = a.find(s);
    const SuccessEntry* y = b.find(s);
    if ((x == nullptr) != (y == nullptr) || (x != nullptr && !(*x == *y))) return false;
  }
  static const SuccessMap NONE;
  const SuccessMap& x =
      a.strategies_ == LabelRecord::Strategies::Overflow ? a.more_->foreign : NONE;
  const SuccessMap& y =
      b.strategies_ == LabelRecord::Strategies::Overflow ? b.more_->foreign : NONE;
  return x == y;
}

std::pair<LabelRecord*, bool> SuccessRecords::find_or_add(std::string_view label) {
  // A map's first insertion takes thirteen buckets; most sessions see a few
  // labels, and the map grows from two as it needs.
  if (labels_.empty()) labels_.reserve(1);
  auto found = labels_.find(label);
  if (found != labels_.end()) return {&found->second, false};
  return {&labels_.try_emplace(std::string(label)).first->second, true};
}

void SuccessRecords::remove(std::string_view label) noexcept {
  const auto found = labels_.find(label);
  if (found != labels_.end()) labels_.erase(found);
}

SuccessTables SuccessRecords::tables() const {
  SuccessTables out;
  for (const auto& [label, record] : labels_) {
    if (const std::optional<SuccessEntry> e = record.success_entry()) {
      out.response_success.emplace(label, *e);
    }
    if (std::optional<SuccessMap> s = record.strategy_entries()) {
      out.response_strategies.emplace(label, std::move(*s));
    }
  }
  return out;
}

SuccessRecords SuccessRecords::from_tables(const SuccessTables& tables) {
  SuccessRecords out;
  // A lower bound on the distinct labels: with 3 in one table and 5 in the other it reserves for
  // 5, though 8 are possible if none coincide, and the map then grows.
  out.labels_.reserve(std::max(tables.response_success.size(), tables.response_strategies.size()));
  for (const auto& [label, entry] : tables.response_success) {
    out.labels_[label].set_success(entry);
  }
  for (const auto& [label, entries] : tables.response_strategies) {
    out.labels_[label].set_strategies(entries);
  }
  return out;
}

std::size_t SuccessRecords::largest_bucket_for_testing() const noexcept {
  std::size_t largest = 0;
  for (std::size_t b = 0; b < labels_.bucket_count(); ++b) {
    largest = std::max(largest, labels_.bucket_size(b));
  }
  return largest;
}

}  // namespace kest::session
