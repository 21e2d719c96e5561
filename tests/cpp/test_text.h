// Text builders shared by the test suites.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::test_text {

// `piece` repeated until the text has at least `bytes` bytes: the long and
// adversarial inputs of the linear-time checks.
inline std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

}  // namespace kest::test_text
