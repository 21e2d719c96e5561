#include "base/seeded_hash.h"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kest::base {
namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
static_assert(crypto_shorthash_siphashx24_BYTES == 16);

struct ProcessKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
  ProcessKey() noexcept {
    // sodium_init fails only when the random source cannot be set up, and
    // randombytes_buf then aborts rather than hand out a predictable key.
    [[maybe_unused]] const int status = sodium_init();
    randombytes_buf(bytes, sizeof bytes);
  }
};

const ProcessKey& process_key() noexcept {
  static const ProcessKey key;  // thread-safe one-time initialisation
  return key;
}

std::atomic<std::uint64_t> instances{0};

}  // namespace

SeededHash::SeededHash() noexcept {
  // The instance key is the keyed 128-bit SipHash of the instance number:
  // keys of different instances are unrelated, and none reveals another.
  unsigned char number[8];
  const std::uint64_t n = instances.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(number, &n, sizeof number);
  crypto_shorthash_siphashx24(key_, number, sizeof number, process_key().bytes);
}

std::size_t SeededHash::operator()(std::string_view s) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(s.data()), s.size(), key_);
  std::uint64_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return static_cast<std::size_t>(h);
}

}  // namespace kest::base
