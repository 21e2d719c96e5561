// The `kind` attribute and the "<Class>.<kind>" repr shared by the three
// classes that hold a tagged union: LLMEvent, Decision, CircuitBreakReason.
#pragma once

#include <string>

#include "binding/convert.h"
#include "regulator/decision.h"
#include "regulator/event.h"

namespace kest::python {

// The variant's kind string ("turn_start", "continue", ...).
template <class V>
PyObject* kind_of(const V& value) {
  return new_str(regulator::kind_name(value));
}

// "<C::name>.<kind>", e.g. "Decision.continue". V is the variant itself
// when the class holds it through a reference.
template <class C, class V = typename C::Value>
PyObject* kind_repr(const V& value) {
  std::string text = C::name;
  text += '.';
  text += regulator::kind_name(value);
  return new_str(text);
}

}  // namespace kest::python
