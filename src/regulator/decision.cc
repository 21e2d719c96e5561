/*
 * Visits the alternative held and returns its static `kind`, a view that outlives the decision or
 * reason.
 */
#include "regulator/decision.h"

namespace kest::regulator {

std::string_view kind_name(const Decision& decision) {
  return std::visit([](const auto& d) { return d.kind; }, decision);
}

std::string_view kind_name(const CircuitBreakReason& reason) {
  return std::visit([](const auto& r) { return r.kind; }, reason);
}

}  // namespace kest::regulator
