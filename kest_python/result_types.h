// The frozen result classes: Decision (what Regulator.decide answers), the
// CircuitBreakReason of a circuit break and the CorrectionPattern of a
// procedural warning. Every attribute read builds a new Python object.
#pragma once

#include <memory>

#include "binding/frozen.h"
#include "regulator/decision.h"

namespace kest::python {

// What a Decision object holds: the decision it reads, and the reference
// that keeps it alive. A regulator hands out the same decision until its
// state changes, so objects share it rather than copy it. Continue, nearly
// every answer, has no fields: every continue object reads one decision
// that lives for the process and holds no reference, which spares each of
// them the two atomic count updates of a shared one.
struct DecisionRef {
  const regulator::Decision* decision;
  std::shared_ptr<const regulator::Decision> owner;  // empty for continue

  static DecisionRef of(const std::shared_ptr<const regulator::Decision>& shared);
};

struct DecisionClass {
  using Value = DecisionRef;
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
