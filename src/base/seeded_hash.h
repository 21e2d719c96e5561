// The hash of the maps whose keys come from outside (cluster labels, tool
// names, the keys of a snapshot): SipHash-2-4 under a secret key, so that
// nobody can compute keys that all land in one bucket and turn each lookup
// into a walk through the whole map. Used by the correction memory, the
// session's learned state, the tool counts and the snapshot reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kest::base {

// A keyed string hash. Each default-constructed instance (each map, in
// practice) gets its own key, derived from a process-wide key drawn from
// the operating system's random source on first use and from a counter, so
// no two maps of the process share one. Copies share their source's key.
// Thread-safe; operator() never fails and allocates nothing.
//
// operator() is noexcept on purpose: libstdc++ then does not cache hash
// codes in the nodes, and comparing two maps (operator==), which hashes the
// nodes of one with the other's hasher, stays correct under different keys.
class SeededHash {
 public:
  using is_transparent = void;

  SeededHash() noexcept;
  std::size_t operator()(std::string_view s) const noexcept;

 private:
  unsigned char key_[16];
};

// A map from outside strings to V; lookups take a std::string_view.
template <class V>
using StringMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;

}  // namespace kest::base
