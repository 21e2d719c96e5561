// The LLMEvent class: one event value, made by the static factories, read
// only through `kind` and the repr, fed to Regulator.on_event.
#pragma once

#include "binding/frozen.h"
#include "regulator/event.h"

namespace kest::python {

struct EventClass {
  using Value = regulator::LLMEvent;
  static constexpr char name[] = "LLMEvent";
  static ClassBody body();
};

using PyEvent = Frozen<EventClass>;

}  // namespace kest::python
