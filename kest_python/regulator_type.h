// The Regulator class: one core regulator per agent loop and user, bound to
// the thread that created it. The three configuring and feeding methods hold
// it exclusively, every other member shares it.
#pragma once

#include "binding/unsendable.h"
#include "regulator/regulator.h"

namespace kest::python {

struct RegulatorClass {
  using Value = regulator::Regulator;
  static constexpr char name[] = "Regulator";
  // In the fixed thread-affinity messages (binding/ownership.h).
  static constexpr char owner_name[] = "kest_python::PyRegulator";
  static ClassBody body();
};

using PyRegulator = Unsendable<RegulatorClass>;

}  // namespace kest::python
