/*
 * Visits the held event and returns its static `kind`, which outlives it.
 */
#include "regulator/event.h"

namespace kest::regulator {

std::string_view kind_name(const LLMEvent& event) {
  return std::visit([](const auto& e) { return e.kind; }, event);
}

}  // namespace kest::regulator
