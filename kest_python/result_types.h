// The frozen result classes: Decision (what Regulator.decide answers), the
// CircuitBreakReason of a circuit break and the CorrectionPattern of a
// procedural warning. Every attribute read builds a new Python object.
#pragma once

#include <memory>

#include "binding/frozen.h"
#include "regulator/decision.h"

namespace kest::python {

struct DecisionClass {
  // Shared with the regulator that decided: a regulator hands out the same
  // decision until its state changes, and each Decision object only holds
  // a reference to it.
  using Value = std::shared_ptr<const regulator::Decision>;
  static constexpr char name[] = "Decision";
  static ClassBody body();
};
struct CircuitBreakReasonClass {
  using Value = regulator::CircuitBreakReason;
  static constexpr char name[] = "CircuitBreakReason";
  static ClassBody body();
};
struct CorrectionPatternClass {
  using Value = regulator::CorrectionPattern;
  static constexpr char name[] = "CorrectionPattern";
  static ClassBody body();
};

using PyDecision = Frozen<DecisionClass>;
using PyCircuitBreakReason = Frozen<CircuitBreakReasonClass>;
using PyCorrectionPattern = Frozen<CorrectionPatternClass>;

}  // namespace kest::python
