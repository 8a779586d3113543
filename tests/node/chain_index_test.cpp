// The node's index of its preferred chain and of the items stored blocks
// carry: answers across a fork switch, the layout in the extras store, and
// reopening.
#include <gtest/gtest.h>

#include "core/ledger.h"
#include "db/DBFactory.h"
#include "node/ChainIndex.h"
#include "tests/node/NodeNet.h"

namespace {

using consensustest::c_genesisTime;
using dev::core::Block;
using dev::core::Ledger;
using dev::core::Transaction;
using dev::node::ChainIndex;
using dev::utils::bytes;

class ChainIndexTest : public ::testing::Test {
 protected:
  ChainIndexTest() {
    for (int i = 0; i < 3; ++i) keys.push_back(consensustest::fixedKey(i));
    genesis = nodetest::makeGenesis(keys, 1, c_genesisTime);
    open();
  }

  void open() {
    index.reset();
    ledger.reset();
    std::unique_ptr<dev::db::DBFactory> factory(
        new dev::db::DBFactory(dev::db::DatabaseKind::LevelDB,
                               dev::db::DatabasePaths(dir.path(), genesis->header->getHash())));
    factory->create();
    ledger.reset(new Ledger(genesis, std::move(factory)));
    index.reset(new ChainIndex(*ledger));
  }

  // A block by key 0 on `parent`, carrying the transactions, sealed.
  std::shared_ptr<Block> child(const std::shared_ptr<Block>& parent,
                               std::vector<std::shared_ptr<Transaction>> transactions,
                               uint64_t stamp = 1) {
    dev::core::Blockheader header(parent->getHeight() + 1, parent->getIndex() + 1,
                                  keys[0]->getPublicKey());
    header.setParentHash(parent->header->getHash());
    header.setTimestamp(parent->header->getTimestamp() + stamp);
    auto block = std::make_shared<Block>(header);
    block->setTransactions(transactions);
    block->seal(keys[0].get());
    return block;
  }
  // The same, stored (and indexed unless told otherwise).
  std::shared_ptr<Block> store(const std::shared_ptr<Block>& parent,
                               std::vector<std::shared_ptr<Transaction>> transactions,
                               uint64_t stamp, bool indexIt = true) {
    auto block = child(parent, transactions, stamp);
    EXPECT_TRUE(ledger->storageNewBlock(block));
    if (indexIt) index->indexBlock(block);
    return block;
  }

  std::shared_ptr<Transaction> tx(int n) { return nodetest::makeTransaction(keys[2].get(), n); }

  testsupport::TempDir dir;
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  std::shared_ptr<Block> genesis;
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<ChainIndex> index;
};

TEST_F(ChainIndexTest, AnswersForThePreferredChainAcrossAForkSwitch) {
  const auto t1 = tx(1), t2 = tx(2), t3 = tx(3);
  const auto a2 = store(genesis, {t1, t2}, 1);
  EXPECT_EQ(index->preferredIndex(), 2u);
  ASSERT_TRUE(index->findIncluded(t1->hash));
  EXPECT_EQ(index->findIncluded(t1->hash)->blockHash, a2->header->getHash());
  EXPECT_EQ(index->findIncluded(t1->hash)->index, 2u);

  // A second block at index 2: the first one stored stays preferred.
  const auto b2 = store(genesis, {t2, t3}, 2);
  EXPECT_EQ(*index->preferredHashAt(2), a2->header->getHash());
  EXPECT_FALSE(index->isIncluded(t3->hash));

  // Its child makes the other branch the longer one.
  const auto b3 = child(b2, {});
  EXPECT_TRUE(ledger->storageNewBlock(b3));
  const dev::node::PreferredChange change = index->indexBlock(b3);
  ASSERT_EQ(change.added.size(), 2u);
  EXPECT_EQ(change.added[0]->header->getHash(), b2->header->getHash());
  EXPECT_EQ(change.added[1]->header->getHash(), b3->header->getHash());
  ASSERT_EQ(change.removed.size(), 1u);
  EXPECT_EQ(change.removed[0]->header->getHash(), a2->header->getHash());

  EXPECT_FALSE(index->isIncluded(t1->hash));  // only on the branch left behind
  EXPECT_EQ(index->findIncluded(t2->hash)->blockHash, b2->header->getHash());
  EXPECT_TRUE(index->isIncluded(t3->hash));
  EXPECT_EQ(index->preferredTip()->header->getHash(), b3->header->getHash());
  EXPECT_EQ(index->preferredBlockAt(1)->header->getHash(), genesis->header->getHash());
  EXPECT_FALSE(index->preferredHashAt(4));
}

TEST_F(ChainIndexTest, FindsItemsABlockRepeatsFromItsOwnAncestry) {
  const auto t1 = tx(1), t2 = tx(2), t3 = tx(3);
  const auto a2 = store(genesis, {t1}, 1);
  const auto b2 = store(genesis, {t2}, 2);  // a fork, not preferred
  EXPECT_EQ(index->findRepeatedItem(child(a2, {t3, t1})), t1->hash);
  EXPECT_FALSE(index->findRepeatedItem(child(a2, {t2, t3})));  // t2 is on the other branch
  EXPECT_EQ(index->findRepeatedItem(child(b2, {t2})), t2->hash);
  EXPECT_FALSE(index->findRepeatedItem(child(b2, {t1})));
  EXPECT_EQ(index->findRepeatedItem(child(a2, {t3, t3})), t3->hash);  // twice in itself
}

TEST_F(ChainIndexTest, LayoutInTheExtrasStore) {
  const auto t1 = tx(1);
  const auto a2 = store(genesis, {t1}, 1);
  const auto a3 = store(a2, {t1}, 1);  // the ledger takes it; the index lists both
  dev::db::DatabaseFace& extras = ledger->extrasDB();
  auto raw = [](const bytes<32>& hash) {
    return std::string(reinterpret_cast<const char*>(hash.data()), 32);
  };
  EXPECT_EQ(extras.lookup("PreferredIndex"), "3");
  EXPECT_EQ(extras.lookup("c1"), raw(genesis->header->getHash()));
  EXPECT_EQ(extras.lookup("c3"), raw(a3->header->getHash()));
  EXPECT_EQ(extras.lookup("x" + t1->hash.toString(false)),
            raw(a2->header->getHash()) + std::string("\0\0\0\0\0\0\0\x02", 8) +
                raw(a3->header->getHash()) + std::string("\0\0\0\0\0\0\0\x03", 8));
  EXPECT_TRUE(extras.exists("b" + a3->header->getHash().toString(false)));
  EXPECT_EQ(extras.lookup("b" + a3->header->getHash().toString(false)), "");
}

TEST_F(ChainIndexTest, ReopenedIndexKeepsItsAnswersAndCatchesUp) {
  const auto t1 = tx(1), t2 = tx(2);
  const auto a2 = store(genesis, {t1}, 1);
  // Stored by the ledger but not indexed, as after a crash between the two.
  const auto a3 = store(a2, {t2}, 1, false);
  EXPECT_FALSE(index->isIncluded(t2->hash));
  open();
  EXPECT_EQ(index->preferredIndex(), 3u);
  EXPECT_EQ(index->findIncluded(t1->hash)->blockHash, a2->header->getHash());
  EXPECT_EQ(index->findIncluded(t2->hash)->blockHash, a3->header->getHash());
}

}  // namespace
