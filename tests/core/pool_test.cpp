// The item pools: adding (kept copy, seal check, capacity), removing, popping
// and returning items.
#include "core/Pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Punish.h"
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

TEST(Pool, ReturnedItemsArePooledAgainUpToTheCapacity) {
  Pool<Transaction> pool(nullptr, 3);
  ASSERT_EQ(pool.addItem(tx(1)), PoolAddResult::Added);
  // 1 is already there, 2 and 3 fit, 4 does not.
  EXPECT_EQ(pool.returnItems({tx(1), tx(2), tx(3), tx(4)}), 2u);
  EXPECT_EQ(tags(pool.popALlItems()), (std::set<unsigned char>{1, 2, 3}));
}

}  // namespace
