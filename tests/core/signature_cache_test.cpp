// The signature cache: what counts as the same entry, and the memory bound
// (capacity at the bound and one past it, eviction of the oldest entry).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/SignatureCache.h"

namespace {

using dev::core::DigestRing;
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

// What a shard must hold after every insert: the last `capacity` distinct
// values inserted, a value already held keeping its place in the order.
class ReferenceRing {
 public:
  explicit ReferenceRing(size_t capacity) : m_capacity(capacity) {}
  void insert(int id) {
    if (holds(id)) return;
    m_order.push_back(id);
    if (m_order.size() > m_capacity) m_order.pop_front();
  }
  bool holds(int id) const {
    return std::find(m_order.begin(), m_order.end(), id) != m_order.end();
  }
  size_t size() const { return m_order.size(); }

 private:
  size_t m_capacity;
  std::deque<int> m_order;
};

// A fixed sequence of insertions: mostly new values, some repeating one of the
// recent ones (held, or forgotten and so new again).
std::vector<int> insertionSequence(size_t capacity, size_t length) {
  std::vector<int> ids;
  uint32_t state = 12345;
  int fresh = 0;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    if (fresh > 0 && r % 4 == 0) {
      const int window = static_cast<int>(std::min<size_t>(2 * capacity + 1, fresh));
      ids.push_back(fresh - 1 - static_cast<int>((r >> 4) % window));
    } else {
      ids.push_back(fresh++);
    }
  }
  return ids;
}

const size_t c_modelCapacities[] = {1, 2, 3, 4, 5, 7, 16, 33};

// Inserts a sequence of values for `capacity` into a store, through
// insert(id), and into the reference; after every insert the store must hold
// exactly what the reference holds, by held(id) and size().
template <typename Insert, typename Held, typename Size>
testing::AssertionResult followsReference(size_t capacity, size_t length, Insert insert, Held held,
                                          Size size) {
  ReferenceRing model(capacity);
  const std::vector<int> ids = insertionSequence(capacity, length);
  const int distinct = *std::max_element(ids.begin(), ids.end()) + 1;
  for (size_t step = 0; step < ids.size(); ++step) {
    insert(ids[step]);
    model.insert(ids[step]);
    if (size() != model.size()) {
      return testing::AssertionFailure() << "capacity " << capacity << ", step " << step
                                         << ": size " << size() << ", not " << model.size();
    }
    for (int id = 0; id < distinct; ++id) {
      if (held(id) != model.holds(id)) {
        return testing::AssertionFailure()
               << "capacity " << capacity << ", step " << step << ": value " << id
               << (model.holds(id) ? " is lost" : " is still held");
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(SignatureCache, HoldsExactlyTheLastCapacityEntriesThroughManyEvictions) {
  const auto entryOf = [](int id) {
    Entry e = entry(static_cast<unsigned char>(id));
    e.signature.data()[1] = static_cast<unsigned char>(id >> 8);
    return e;
  };
  for (const size_t capacity : c_modelCapacities) {
    SignatureCache cache(capacity * dev::core::c_signatureCacheEntryBytes, 1);
    ASSERT_EQ(cache.capacity(), capacity);
    EXPECT_TRUE(followsReference(
        capacity, 10 * capacity + 7, [&](int id) { put(cache, entryOf(id)); },
        [&](int id) { return holds(cache, entryOf(id)); }, [&] { return cache.size(); }));
  }
}

// Digests chosen by hand: the first eight bytes all `lead` decide where the
// probe starts (0x00 the first slot, 0xff the last, 0x80 the middle), bytes 8
// and 9 tell digests of one start apart.
bytes<32> digestOf(unsigned char lead, int id) {
  bytes<32> d;
  for (size_t i = 0; i < 8; ++i) d.data()[i] = lead;
  d.data()[8] = static_cast<unsigned char>(id + 1);
  d.data()[9] = static_cast<unsigned char>((id + 1) >> 8);
  return d;
}

TEST(DigestRing, IndexHasThreeSlotsPerEntryAndEntriesCost128Bytes) {
  EXPECT_EQ(dev::core::c_signatureCacheSlotsPerEntry, 3u);
  EXPECT_EQ(dev::core::c_signatureCacheEntryBytes, 128u);
  struct Case {
    size_t capacity;
    size_t slots;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {2, 6}, {7, 21}, {16384, 49152}};
  for (const Case& c : cases) {
    DigestRing ring(c.capacity);
    EXPECT_EQ(ring.capacity(), c.capacity);
    EXPECT_EQ(ring.slots(), c.slots) << c.capacity;
    EXPECT_EQ(ring.size(), 0u);
  }
}

TEST(DigestRing, RunsThatWrapPastTheLastSlotStayExactAsTheOldestLeave) {
  // Capacity 4, twelve slots: A and B start at the last slot, so B wraps to
  // the first; C and D start at the first slot and sit behind B.
  DigestRing ring(4);
  const bytes<32> a = digestOf(0xff, 1), b = digestOf(0xff, 2), c = digestOf(0x00, 3),
                  d = digestOf(0x00, 4), e = digestOf(0x00, 5), f = digestOf(0xff, 6);
  for (const bytes<32>& x : {a, b, c, d}) ring.insert(x);
  EXPECT_EQ(ring.size(), 4u);
  for (const bytes<32>& x : {a, b, c, d}) EXPECT_TRUE(ring.contains(x));
  EXPECT_FALSE(ring.contains(e));

  // E forgets A: B moves back to the last slot, C and D one slot down.
  ring.insert(e);
  EXPECT_FALSE(ring.contains(a));
  for (const bytes<32>& x : {b, c, d, e}) EXPECT_TRUE(ring.contains(x));

  // F forgets B, and starts its probe where B was.
  ring.insert(f);
  EXPECT_FALSE(ring.contains(b));
  for (const bytes<32>& x : {c, d, e, f}) EXPECT_TRUE(ring.contains(x));

  // C is held: inserting it again keeps it oldest, so G forgets C, not D.
  ring.insert(c);
  ring.insert(digestOf(0x80, 7));
  EXPECT_FALSE(ring.contains(c));
  for (const bytes<32>& x : {d, e, f, digestOf(0x80, 7)}) EXPECT_TRUE(ring.contains(x));
  EXPECT_EQ(ring.size(), 4u);
}

TEST(DigestRing, CollidingRunsMatchTheReferenceThroughManyEvictions) {
  // Every digest starts its probe at the first, the middle or the last slot,
  // so the runs are as long as the entries allow and wrap around the end.
  const unsigned char leads[] = {0x00, 0xff, 0x80};
  const auto digestOfId = [&leads](int id) { return digestOf(leads[(id * 7 / 3) % 3], id); };
  for (const size_t capacity : c_modelCapacities) {
    DigestRing ring(capacity);
    EXPECT_TRUE(followsReference(
        capacity, 12 * capacity + 5, [&](int id) { ring.insert(digestOfId(id)); },
        [&](int id) { return ring.contains(digestOfId(id)); }, [&] { return ring.size(); }));
  }
}

TEST(DigestRing, TheAllZeroDigestIsNeitherKeptNorFound) {
  DigestRing ring(2);
  const bytes<32> zero;
  ring.insert(zero);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_FALSE(ring.contains(zero));
  // Nor does it match an empty slot at the end of a run that starts where
  // it would.
  ring.insert(digestOf(0x00, 1));
  ring.insert(digestOf(0x00, 2));
  EXPECT_FALSE(ring.contains(zero));
  EXPECT_EQ(ring.size(), 2u);
}

TEST(DigestRing, ZeroCapacityHoldsNothing) {
  DigestRing ring(0);
  ring.insert(digestOf(0x00, 1));
  EXPECT_FALSE(ring.contains(digestOf(0x00, 1)));
  EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
