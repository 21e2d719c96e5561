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

// "<C::name>.<kind>", e.g. "Decision.continue".
template <class C>
PyObject* kind_repr(const typename C::Value& value) {
  std::string text = C::name;
  text += '.';
  text += regulator::kind_name(value);
  return new_str(text);
}

}  // namespace kest::python
