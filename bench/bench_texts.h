// Texts the per-byte benchmarks repeat up to a size: ordinary prose, and
// named pieces that each target one analysis's worst case. Shared by the
// session benchmark and the whole-turn benchmark, so their prose figures
// measure the same text.
#pragma once

#include <string_view>

namespace kest::bench {

inline constexpr std::string_view PROSE =
    "The deployment pipeline builds the service, runs the unit tests and publishes the image.\n"
    "Yesterday the staging cluster picked up the new configuration without any trouble, and the\n"
    "team reviewed the migration plan for the billing database together with the on-call notes.\n"
    "Could you summarise the open questions and suggest an order for the remaining tasks?\n\n";

// A piece of text, repeated to the benchmark's size, and the name it is
// reported under.
struct Kind {
  const char* name;
  std::string_view piece;
};

}  // namespace kest::bench
