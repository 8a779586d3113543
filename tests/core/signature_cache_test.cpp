// The signature cache: what counts as the same entry, and the memory bound
// (capacity at the bound and one past it, eviction of the oldest entry).
#include <gtest/gtest.h>

#include <string>

#include "core/SignatureCache.h"

namespace {

using dev::core::SignatureCache;
using dev::utils::bytes;

// Distinct values from a tag: the tag in the first and last byte.
template <size_t N>
bytes<N> tagged(unsigned char tag) {
  bytes<N> b;
  b.data()[0] = tag;
  b.data()[N - 1] = tag;
  return b;
}

struct Entry {
  bytes<32> hash;
  bytes<64> publicKey;
  bytes<64> signature;
};

Entry entry(unsigned char tag) { return {tagged<32>(tag), tagged<64>(tag), tagged<64>(tag)}; }

bool holds(const SignatureCache& cache, const Entry& e) {
  return cache.contains(e.hash, e.publicKey, e.signature);
}

void put(SignatureCache& cache, const Entry& e) { cache.insert(e.hash, e.publicKey, e.signature); }

TEST(SignatureCache, DefaultBoundIs32MiBOfEntries) {
  EXPECT_EQ(dev::core::c_defaultSignatureCacheBytes, 33554432u);
  EXPECT_EQ(dev::core::c_signatureCacheEntryBytes, 128u);
  // 33554432 / 128 = 262144 entries, 16384 in each of 16 shards.
  EXPECT_EQ(SignatureCache().capacity(), 262144u);
}

TEST(SignatureCache, EntryIsTheHashKeyAndSignatureTogether) {
  SignatureCache cache;
  const Entry e = entry(1);
  EXPECT_FALSE(holds(cache, e));
  put(cache, e);
  EXPECT_TRUE(holds(cache, e));
  // The same hash with another signature or another key is not verified.
  const Entry other = entry(2);
  EXPECT_FALSE(cache.contains(e.hash, e.publicKey, other.signature));
  EXPECT_FALSE(cache.contains(e.hash, other.publicKey, e.signature));
  EXPECT_FALSE(cache.contains(other.hash, e.publicKey, e.signature));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SignatureCache, CapacityFollowsTheByteBound) {
  struct Case {
    size_t maxBytes;
    size_t shards;
    size_t capacity;
  };
  const Case cases[] = {
      {512, 1, 4},     // exactly four entries
      {639, 1, 4},     // one byte short of a fifth
      {640, 1, 5},     // a fifth
      {127, 1, 0},     // below one entry: caches nothing
      {128, 16, 1},    // fewer entries than shards: one shard
      {4096, 16, 32},  // 32 entries, two a shard
      {4224, 16, 32},  // 33 entries do not split evenly: the spare one is unused
  };
  for (const Case& c : cases) {
    SignatureCache cache(c.maxBytes, c.shards);
    EXPECT_EQ(cache.capacity(), c.capacity) << c.maxBytes << " bytes, " << c.shards << " shards";
  }
}

TEST(SignatureCache, AtTheBoundKeepsEverythingAndOnePastForgetsTheOldest) {
  SignatureCache cache(4 * dev::core::c_signatureCacheEntryBytes, 1);
  for (unsigned char tag = 1; tag <= 4; ++tag) put(cache, entry(tag));
  EXPECT_EQ(cache.size(), 4u);
  for (unsigned char tag = 1; tag <= 4; ++tag) EXPECT_TRUE(holds(cache, entry(tag))) << int(tag);

  // Inserting what is held changes nothing, not even the order.
  put(cache, entry(1));
  EXPECT_EQ(cache.size(), 4u);

  put(cache, entry(5));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(holds(cache, entry(1)));
  for (unsigned char tag = 2; tag <= 5; ++tag) EXPECT_TRUE(holds(cache, entry(tag))) << int(tag);

  put(cache, entry(6));
  EXPECT_FALSE(holds(cache, entry(2)));
  for (unsigned char tag = 3; tag <= 6; ++tag) EXPECT_TRUE(holds(cache, entry(tag))) << int(tag);
}

TEST(SignatureCache, ShardedCacheStaysWithinItsCapacity) {
  SignatureCache cache(32 * dev::core::c_signatureCacheEntryBytes, 16);
  for (int tag = 0; tag < 200; ++tag) put(cache, entry(static_cast<unsigned char>(tag)));
  EXPECT_LE(cache.size(), 32u);
  // The newest entry is always held.
  EXPECT_TRUE(holds(cache, entry(199)));
}

TEST(SignatureCache, ZeroBytesCachesNothing) {
  SignatureCache cache(0);
  put(cache, entry(1));
  EXPECT_FALSE(holds(cache, entry(1)));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SignatureCache, CountsHitsAndMissesOfEveryLookup) {
  SignatureCache cache;
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.misses(), 0u);
  EXPECT_FALSE(holds(cache, entry(1)));
  put(cache, entry(1));
  EXPECT_TRUE(holds(cache, entry(1)));
  EXPECT_TRUE(holds(cache, entry(1)));
  // Another signature of the same hash and key is a miss.
  Entry other = entry(1);
  other.signature = tagged<64>(2);
  EXPECT_FALSE(holds(cache, other));
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 2u);
  // Inserting is not a lookup.
  put(cache, entry(3));
  EXPECT_EQ(cache.hits() + cache.misses(), 4u);

  // A cache that holds nothing misses every time.
  SignatureCache none(0);
  put(none, entry(1));
  EXPECT_FALSE(holds(none, entry(1)));
  EXPECT_EQ(none.hits(), 0u);
  EXPECT_EQ(none.misses(), 1u);
}

}  // namespace
