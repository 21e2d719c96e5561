// The keyed hash of the maps whose keys come from outside: keys built to
// collide under the unkeyed std::hash spread over the buckets, and every
// instance has a key of its own.
#include "base/seeded_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "colliding_keys.h"

namespace kest::base {
namespace {

using kest::hash_testing::keys_colliding_under_std_hash;
using kest::hash_testing::largest_bucket;

// With 1000 keys spread at random over at least as many buckets, the
// fullest holds about 5; 16 or more happens with odds below 10^-9. Under
// std::hash all 1000 share one.
constexpr std::size_t MAX_BUCKET = 16;

TEST(SeededHash, KeysThatCollideUnderStdHashSpread) {
  const auto keys = keys_colliding_under_std_hash(1000);
  const std::size_t unkeyed = std::hash<std::string_view>{}(keys[0]);
  for (const std::string& k : keys) ASSERT_EQ(std::hash<std::string_view>{}(k), unkeyed) << k;

  StringMap<std::size_t> owned;
  std::unordered_map<std::string_view, std::size_t, SeededHash> viewed;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    owned.emplace(keys[i], i);
    viewed.emplace(keys[i], i);
  }
  EXPECT_LE(largest_bucket(owned), MAX_BUCKET);
  EXPECT_LE(largest_bucket(viewed), MAX_BUCKET);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(owned.find(std::string_view(keys[i]))->second, i);
    EXPECT_EQ(viewed.at(keys[i]), i);
  }
}

TEST(SeededHash, EachInstanceHasItsOwnKey) {
  const SeededHash a, b;
  const SeededHash copy = a;
  EXPECT_NE(a("search"), b("search"));
  EXPECT_EQ(copy("search"), a("search"));
  EXPECT_EQ(a("search"), a(std::string("search")));
  EXPECT_NE(a("search"), a("searcH"));
  EXPECT_NE(a(""), b(""));
}

TEST(SeededHash, MapsUnderDifferentKeysCompareByContent) {
  // operator== looks up one map's keys with the other's hasher.
  const auto keys = keys_colliding_under_std_hash(200);
  StringMap<int> forward, backward;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    forward.emplace(keys[i], static_cast<int>(i));
    backward.emplace(keys[keys.size() - 1 - i], static_cast<int>(keys.size() - 1 - i));
  }
  EXPECT_NE(forward.hash_function()(keys[0]), backward.hash_function()(keys[0]));
  EXPECT_TRUE(forward == backward);
  backward[keys[7]] = -1;
  EXPECT_FALSE(forward == backward);
  backward.erase(keys[7]);
  EXPECT_FALSE(forward == backward);
}

}  // namespace
}  // namespace kest::base
