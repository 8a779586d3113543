// The item pools: adding (kept copy, seal check, capacity), removing, popping
// and returning items.
#include "core/Pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "core/Punish.h"
#include "core/SignatureCache.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "crypto/SKey.h"

namespace {

using dev::core::Pool;
using dev::core::PoolAddResult;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;

std::unique_ptr<dev::crypto::SKey> testKey() {
  std::unique_ptr<dev::crypto::SKey> key(new dev::crypto::SKey());
  key->setPrivateKey(bytes<32>("0102030405060708091011121314151617181920212223242526272829303132"));
  return key;
}

// A transaction whose hash is chosen by the test (not sealed).
std::shared_ptr<Transaction> tx(unsigned char tag) {
  auto t = std::make_shared<Transaction>();
  bytes<32> hash;
  hash.data()[0] = tag;
  hash.data()[31] = 0x5a;
  t->hash = hash;
  t->timestamp = tag;
  return t;
}

std::set<unsigned char> tags(const std::vector<std::shared_ptr<Transaction>>& items) {
  std::set<unsigned char> out;
  for (const auto& item : items) out.insert(item->hash.data()[0]);
  return out;
}

TEST(Pool, KeepsTheFirstItemPooledUnderAHash) {
  Pool<Transaction> pool(nullptr);
  auto first = tx(1);
  auto second = tx(1);
  second->timestamp = 99;
  EXPECT_EQ(pool.addItem(first), PoolAddResult::Added);
  EXPECT_EQ(pool.addItem(second), PoolAddResult::Known);
  auto popped = pool.popALlItems();
  ASSERT_EQ(popped.size(), 1u);
  EXPECT_EQ(popped[0], first);
}

// Every peer relays what it pooled, so most of what a node hears is copies of
// items it holds: they are Known at once, without a seal check (seen here as
// no lookup in the signature cache). The same hash with other contents is no
// copy and has its seal checked.
TEST(Pool, ACopyOfAPooledItemIsKnownWithoutASealCheck) {
  auto key = testKey();
  Pool<Transaction> pool(key.get());
  dev::core::SignatureCache cache;
  auto original = std::make_shared<Transaction>();
  original->timestamp = 7;
  original->data.data()[0] = 0x42;
  original->seal(key.get());
  ASSERT_EQ(pool.addItems({original}, nullptr, &cache).front(), PoolAddResult::Added);
  const uint64_t lookups = cache.hits() + cache.misses();

  auto copy = std::make_shared<Transaction>(*original);
  EXPECT_TRUE(pool.holdsCopyOf(*copy));
  EXPECT_EQ(pool.addItems({copy}, nullptr, &cache).front(), PoolAddResult::Known);
  EXPECT_EQ(cache.hits() + cache.misses(), lookups);

  auto forged = std::make_shared<Transaction>(*original);
  forged->data.data()[1] = 0x01;
  EXPECT_FALSE(pool.holdsCopyOf(*forged));
  EXPECT_EQ(pool.addItems({forged}, nullptr, &cache).front(), PoolAddResult::BadSeal);
  EXPECT_EQ(pool.find(original->hash), original);
}

// A burst from several peers often carries one record more than once. Each
// copy takes the verdict of the first with the same sealed fields, without a
// check of its own: two signature checks here, not four.
TEST(Pool, CopiesWithinABatchShareTheFirstCopysCheck) {
  auto key = testKey();
  Pool<Transaction> pool(key.get());
  dev::core::SignatureCache cache;
  auto good = std::make_shared<Transaction>();
  good->timestamp = 7;
  good->data.data()[0] = 0x42;
  good->seal(key.get());
  auto bad = std::make_shared<Transaction>();
  bad->timestamp = 8;
  bad->seal(key.get());
  bad->signature.data()[5] ^= 0x01;  // the hash holds, the signature does not
  auto goodCopy = std::make_shared<Transaction>(*good);
  auto badCopy = std::make_shared<Transaction>(*bad);

  EXPECT_EQ(pool.addItems({good, bad, goodCopy, badCopy}, nullptr, &cache),
            (std::vector<PoolAddResult>{PoolAddResult::Added, PoolAddResult::BadSeal,
                                        PoolAddResult::Known, PoolAddResult::BadSeal}));
  EXPECT_EQ(cache.hits() + cache.misses(), 2u);
  EXPECT_EQ(pool.find(good->hash), good);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(Pool, RefusesItemsOnceFullAndAcceptsAgainAfterAPop) {
  Pool<Transaction> pool(nullptr, 3);
  EXPECT_EQ(pool.addItem(tx(1)), PoolAddResult::Added);
  EXPECT_EQ(pool.addItem(tx(2)), PoolAddResult::Added);
  EXPECT_EQ(pool.addItem(tx(3)), PoolAddResult::Added);
  EXPECT_EQ(pool.addItem(tx(4)), PoolAddResult::Full);
  // A known item is reported as known even when the pool is full.
  EXPECT_EQ(pool.addItem(tx(3)), PoolAddResult::Known);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.popItems(1).size(), 1u);
  EXPECT_EQ(pool.addItem(tx(4)), PoolAddResult::Added);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(Pool, WithAVerifyKeyRefusesItemsWhoseSealFails) {
  auto key = testKey();
  Pool<Vote> pool(key.get());
  auto vote = std::make_shared<Vote>(key.get(), "");
  EXPECT_EQ(pool.addItem(vote), PoolAddResult::Added);

  auto forged = std::make_shared<Vote>(key.get(), "");
  forged->number = std::string(64, '0');  // changed after sealing
  EXPECT_EQ(pool.addItem(forged), PoolAddResult::BadSeal);
  EXPECT_FALSE(pool.contains(forged->hash));
  EXPECT_EQ(pool.size(), 1u);
}

TEST(Pool, PopItemsTakesAtMostNAndLeavesTheRest) {
  struct Case {
    unsigned long n;
    size_t popped;
    size_t left;
  };
  for (Case c : {Case{0, 0, 5}, Case{3, 3, 2}, Case{5, 5, 0}, Case{10, 5, 0}}) {
    Pool<Transaction> pool(nullptr);
    for (unsigned char t = 1; t <= 5; ++t) ASSERT_EQ(pool.addItem(tx(t)), PoolAddResult::Added);
    auto popped = pool.popItems(c.n);
    EXPECT_EQ(popped.size(), c.popped) << "n=" << c.n;
    EXPECT_EQ(pool.size(), c.left) << "n=" << c.n;
    // Nothing popped is still pooled, and nothing is lost.
    auto rest = pool.popALlItems();
    std::set<unsigned char> all = tags(popped);
    for (auto t : tags(rest)) EXPECT_TRUE(all.insert(t).second);
    EXPECT_EQ(all, (std::set<unsigned char>{1, 2, 3, 4, 5}));
  }
}

TEST(Pool, PopAllOfAnEmptyPoolIsEmpty) {
  Pool<Transaction> pool(nullptr);
  EXPECT_TRUE(pool.popALlItems().empty());
  EXPECT_TRUE(pool.popItems(4).empty());
}

TEST(Pool, RemoveItemErasesByHashAndIgnoresUnknownItems) {
  Pool<Transaction> pool(nullptr);
  ASSERT_EQ(pool.addItem(tx(1)), PoolAddResult::Added);
  ASSERT_EQ(pool.addItem(tx(2)), PoolAddResult::Added);
  pool.removeItem(tx(9));
  EXPECT_EQ(pool.size(), 2u);
  pool.removeItem(tx(1));  // another object with the same hash
  EXPECT_FALSE(pool.contains(tx(1)->hash));
  EXPECT_EQ(tags(pool.popALlItems()), (std::set<unsigned char>{2}));
}

// Returned items were accepted once: a pool that filled up meanwhile takes
// them back anyway, past its bound, and refuses new items until proposals
// have drained it below the bound again.
TEST(Pool, ReturnedItemsArePooledAgainEvenPastTheCapacity) {
  Pool<Transaction> pool(nullptr, 3);
  ASSERT_EQ(pool.addItem(tx(1)), PoolAddResult::Added);
  // 1 is already there; 2, 3 and 4 come back, one past the capacity.
  EXPECT_EQ(pool.returnItems({tx(1), tx(2), tx(3), tx(4)}), 3u);
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(pool.addItem(tx(5)), PoolAddResult::Full);
  ASSERT_EQ(pool.popItems(1).size(), 1u);
  EXPECT_EQ(pool.addItem(tx(5)), PoolAddResult::Full);  // at the capacity
  ASSERT_EQ(pool.popItems(1).size(), 1u);
  EXPECT_EQ(pool.addItem(tx(5)), PoolAddResult::Added);
}

TEST(Pool, ReturnedItemsArePooledAgainPastTheByteBound) {
  // tx(t) takes 237 bytes in a block.
  Pool<Transaction> pool(nullptr, 100, 2 * 237);
  ASSERT_EQ(pool.addItem(tx(1)), PoolAddResult::Added);
  ASSERT_EQ(pool.addItem(tx(2)), PoolAddResult::Added);
  EXPECT_EQ(pool.returnItems({tx(3), tx(4)}), 2u);
  EXPECT_EQ(pool.bytes(), 4u * 237);
  EXPECT_EQ(pool.addItem(tx(5)), PoolAddResult::Full);
}

// A punishment with `pairs` evidence pairs and the given timestamp and height.
std::shared_ptr<dev::core::Punish> punishment(size_t pairs, uint64_t timestamp, uint64_t height) {
  auto p = std::make_shared<dev::core::Punish>();
  p->timestamp = timestamp;
  p->setHeight(height);
  p->setEvidence(std::vector<std::pair<bytes<32>, bytes<64>>>(pairs));
  return p;
}

std::shared_ptr<Vote> vote(uint64_t timestamp, const std::string& number,
                           const std::string& proof) {
  auto v = std::make_shared<Vote>();
  v->timestamp = timestamp;
  v->number = number;
  v->proof = proof;
  return v;
}

// What an item adds to a block's encoding, as the protocol-buffer library
// writes the block with and without it.
template <class Item>
size_t measuredBytes(const std::shared_ptr<Item>& item) {
  dev::core::Block without{dev::core::Blockheader(2, 2, bytes<64>())};
  dev::core::Block with{*without.header};
  if constexpr (std::is_same<Item, Transaction>::value) with.setTransactions({item});
  if constexpr (std::is_same<Item, Vote>::value) with.setVotes({item});
  if constexpr (std::is_same<Item, dev::core::Punish>::value) with.setPunishes({item});
  std::unique_ptr<BlockProto> a(without.toProto(true));
  std::unique_ptr<BlockProto> b(with.toProto(true));
  return b->ByteSizeLong() - a->ByteSizeLong();
}

TEST(Pool, ItemBytesAreWhatTheItemAddsToABlock) {
  constexpr uint64_t c_2to56 = uint64_t{1} << 56;
  auto check = [](const auto& item, size_t expected, const char* name) {
    EXPECT_EQ(dev::core::blockItemBytes(*item), expected) << name;
    EXPECT_EQ(measuredBytes(item), expected) << name;
  };
  auto t0 = std::make_shared<Transaction>();
  t0->timestamp = 0;
  check(t0, 235, "transaction at time 0");
  auto t1 = std::make_shared<Transaction>();
  t1->timestamp = 123456789;
  check(t1, 240, "transaction with a 4-byte time");
  check(vote(0, "", ""), 169, "vote without texts");
  check(vote(1700000000, std::string(64, 'a'), std::string(64, 'b')), 307, "generated vote");
  check(vote(0, std::string(200, 'c'), ""), 372, "vote with a 200-digit number");
  check(punishment(0, 0, 0), 235, "punishment without evidence");
  check(punishment(2, 0, 7), 441, "punishment with two pairs");
  check(punishment(640, c_2to56, c_2to56), 65536, "punishment of the largest pooled size");
}

TEST(Pool, BoundsItsBytesAtTheLimitAndOnePast) {
  // tx(t) takes 237 bytes in a block.
  struct Case {
    size_t capacityBytes;
    size_t pooled;
  };
  for (Case c : {Case{3 * 237, 3}, Case{3 * 237 - 1, 2}}) {
    Pool<Transaction> pool(nullptr, 100, c.capacityBytes);
    size_t added = 0;
    for (unsigned char t = 1; t <= 4; ++t) added += pool.addItem(tx(t)) == PoolAddResult::Added;
    EXPECT_EQ(added, c.pooled) << c.capacityBytes;
    EXPECT_EQ(pool.bytes(), c.pooled * 237) << c.capacityBytes;
    EXPECT_EQ(pool.addItem(tx(9)), PoolAddResult::Full) << c.capacityBytes;
    // Popping frees the bytes; returning counts them again.
    auto popped = pool.popItems(1);
    EXPECT_EQ(pool.bytes(), (c.pooled - 1) * 237) << c.capacityBytes;
    EXPECT_EQ(pool.returnItems(popped), 1u) << c.capacityBytes;
    pool.removeItem(popped[0]);
    EXPECT_EQ(pool.addItem(tx(9)), PoolAddResult::Added) << c.capacityBytes;
    pool.popALlItems();
    EXPECT_EQ(pool.bytes(), 0u) << c.capacityBytes;
  }
}

TEST(Pool, RefusesItemsNoProposalCouldCarry) {
  Pool<Vote> votes(nullptr);
  struct VoteCase {
    size_t number, proof;
    PoolAddResult result;
  };
  unsigned char tag = 0;
  for (VoteCase c :
       {VoteCase{64, 64, PoolAddResult::Added}, VoteCase{65, 64, PoolAddResult::TooLarge},
        VoteCase{64, 65, PoolAddResult::TooLarge}, VoteCase{0, 0, PoolAddResult::Added}}) {
    auto v = vote(1, std::string(c.number, 'd'), std::string(c.proof, 'e'));
    v->hash.data()[0] = ++tag;
    EXPECT_EQ(votes.addItem(v), c.result) << c.number << "/" << c.proof;
  }
  EXPECT_EQ(votes.size(), 2u);

  // 65536 bytes is the largest pooled item; one byte more is refused.
  Pool<dev::core::Punish> punishes(nullptr);
  auto largest = punishment(640, uint64_t{1} << 56, uint64_t{1} << 56);
  largest->hash.data()[0] = 1;
  auto past = punishment(640, uint64_t{1} << 56, uint64_t{1} << 63);
  past->hash.data()[0] = 2;
  ASSERT_EQ(dev::core::blockItemBytes(*past), 65537u);
  EXPECT_EQ(punishes.addItem(largest), PoolAddResult::Added);
  EXPECT_EQ(punishes.addItem(past), PoolAddResult::TooLarge);
}

}  // namespace
