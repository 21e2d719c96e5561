// Number formatting for the texts the system writes: shortest round-trip
// decimal digits, in positional notation or in the JSON writer's form.
#pragma once

#include <string>

namespace kest::base {

// Shortest digits that read back to `v`, never with an exponent, without a
// fractional part when integral: -1, -0, 0.25, -0.0000001, 1e300 written out
// in full. NaN as "NaN", infinities as "inf" and "-inf".
std::string format_positional(double v);

}  // namespace kest::base
