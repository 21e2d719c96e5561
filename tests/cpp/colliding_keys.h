// Keys that all have one std::hash value under libstdc++, for the tests of
// the keyed hash. libstdc++ hashes strings with a fixed seed (MurmurHash2,
// 64-bit: _Hash_bytes(data, size, 0xc70f6907)), and each 8-byte block
// enters the state through a bijection, so for any first block the second
// block that brings the state back to a chosen value can be solved for.
// That is how an attacker floods an unkeyed table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kest::hash_testing {

namespace colliding_detail {

constexpr std::uint64_t MUL = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t SEED = 0xc70f6907;

constexpr std::uint64_t inverse_of(std::uint64_t a) {  // a odd; Newton's iteration mod 2^64
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t MUL_INVERSE = inverse_of(MUL);
static_assert(MUL * MUL_INVERSE == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mix_block(std::uint64_t k) { return shift_mix(k * MUL) * MUL; }
constexpr std::uint64_t unmix_block(std::uint64_t d) {
  return shift_mix(d * MUL_INVERSE) * MUL_INVERSE;
}

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Printable ASCII without '"' and '\', so a key can be written into JSON as
// it stands.
inline bool plain(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace colliding_detail

// `count` distinct 16-byte keys of plain ASCII whose std::hash values are
// all equal (under libstdc++; the tests check it).
inline std::vector<std::string> keys_colliding_under_std_hash(std::size_t count) {
  using namespace colliding_detail;
  constexpr std::uint64_t start = SEED ^ (16 * MUL);
  // The state between the two blocks that every key must reach.
  const std::uint64_t target =
      ((start ^ mix_block(load("collide!"))) * MUL) ^ mix_block(load("@target@"));
  std::vector<std::string> keys;
  static constexpr char ALPHABET[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    char first[8];
    for (int i = 0; i < 8; ++i) first[i] = ALPHABET[(n >> (6 * i)) & 63];
    const std::uint64_t state = (start ^ mix_block(load(first))) * MUL;
    const std::uint64_t second = unmix_block(target ^ state);
    if (!plain(second)) continue;
    std::string key(first, 8);
    key.append(reinterpret_cast<const char*>(&second), 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

// The number of elements in the fullest bucket of an unordered container.
template <class Map>
std::size_t largest_bucket(const Map& map) {
  std::size_t largest = 0;
  for (std::size_t b = 0; b < map.bucket_count(); ++b) {
    if (map.bucket_size(b) > largest) largest = map.bucket_size(b);
  }
  return largest;
}

}  // namespace kest::hash_testing
