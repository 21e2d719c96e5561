// Fuzz target: the lexicon scanner against the patterns as written, on
// arbitrary bytes. Any difference is a finding: the input is printed and the
// run aborts. Built as a libFuzzer target with clang (make fuzz-lexicon) and
// linked to replay_main.cc for a quick randomised run under ctest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lexicon_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string diff = kest::cognition::reference::scan_differences(text);
  if (!diff.empty()) {
    std::fprintf(stderr, "lexicon scanner differs from the patterns on %zu bytes:", size);
    for (std::size_t i = 0; i < size; ++i) std::fprintf(stderr, " %02x", data[i]);
    std::fprintf(stderr, "\n%s", diff.c_str());
    std::abort();
  }
  return 0;
}
