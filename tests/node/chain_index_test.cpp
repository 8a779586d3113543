// The node's index of its preferred chain and of the items stored blocks
// carry: answers across a fork switch, the layout in the extras store, and
// reopening.
#include <gtest/gtest.h>

#include <atomic>

#include "core/ledger.h"
#include "db/DBFactory.h"
#include "node/ChainIndex.h"
#include "node/NodeRpc.h"
#include "rpc/Subscriptions.h"
#include "tests/node/NodeNet.h"
#include "tests/support/LogCapture.h"

namespace {

using consensustest::c_genesisTime;
using dev::core::Block;
using dev::core::Ledger;
using dev::core::Transaction;
using dev::node::ChainIndex;
using dev::utils::bytes;

// The extras store, counting the reads of item entries ("x" keys).
class CountingStore : public dev::db::DatabaseFace {
 public:
  explicit CountingStore(std::unique_ptr<dev::db::DatabaseFace> inner)
      : m_inner(std::move(inner)) {}

  std::string lookup(std::string key) const override {
    count(key);
    return m_inner->lookup(std::move(key));
  }
  bool exists(std::string key) const override {
    count(key);
    return m_inner->exists(std::move(key));
  }
  void insert(std::string key, std::string value) override {
    m_inner->insert(std::move(key), std::move(value));
  }
  void kill(std::string key) override { m_inner->kill(std::move(key)); }
  std::unique_ptr<dev::db::WriteBatchFace> createWriteBatch() const override {
    return m_inner->createWriteBatch();
  }
  void commit(std::unique_ptr<dev::db::WriteBatchFace> batch) override {
    m_inner->commit(std::move(batch));
  }
  void forEach(std::function<bool(std::string, std::string)> f) const override {
    m_inner->forEach(std::move(f));
  }

  // Reads of "x" keys since the last reset.
  size_t itemReads() const { return m_itemReads; }
  void reset() { m_itemReads = 0; }

 private:
  void count(const std::string& key) const {
    if (!key.empty() && key[0] == 'x') ++m_itemReads;
  }

  std::unique_ptr<dev::db::DatabaseFace> m_inner;
  mutable std::atomic<size_t> m_itemReads{0};
};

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
    auto counting = std::make_unique<CountingStore>(std::move(factory->extrasDB));
    extras = counting.get();
    factory->extrasDB = std::move(counting);
    ledger.reset(new Ledger(genesis, std::move(factory)));
    index.reset(new ChainIndex(*ledger, {keys[0]->getPublicKey()}, clock));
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
  CountingStore* extras = nullptr;  // owned by the ledger's factory
  ChainIndex::Clock clock = ChainIndex::steadyNow;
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

TEST_F(ChainIndexTest, AnItemNeverIndexedIsAnsweredWithoutReadingTheStore) {
  const auto t1 = tx(1), t2 = tx(2), t3 = tx(3);
  extras->reset();
  store(genesis, {t1, t2}, 1);
  EXPECT_EQ(extras->itemReads(), 0u);  // fresh items: nothing to extend

  EXPECT_FALSE(index->isIncluded(t3->hash));
  EXPECT_FALSE(index->findIncluded(tx(4)->hash));
  EXPECT_FALSE(index->findRepeatedItem(child(genesis, {t3})));
  EXPECT_EQ(extras->itemReads(), 0u);

  // Items the filter knows are read from the store, which has the answer.
  EXPECT_TRUE(index->isIncluded(t1->hash));
  EXPECT_EQ(extras->itemReads(), 1u);
  extras->reset();
  const auto b2 = store(genesis, {t2, t3}, 2);  // t2 has an entry to extend, t3 none
  EXPECT_EQ(extras->itemReads(), 1u);
  EXPECT_EQ(ledger->extrasDB().lookup("x" + t3->hash.toString(false)).size(), 40u);
  EXPECT_EQ(ledger->extrasDB().lookup("x" + t2->hash.toString(false)).size(), 80u);
  EXPECT_FALSE(index->isIncluded(t3->hash));  // only on the fork
  const auto b3 = child(b2, {});
  EXPECT_TRUE(ledger->storageNewBlock(b3));
  index->indexBlock(b3);
  EXPECT_EQ(index->findIncluded(t3->hash)->blockHash, b2->header->getHash());
}

TEST_F(ChainIndexTest, AnIndexOverAStoreFromAnEarlierRunFindsItsItems) {
  const auto t1 = tx(1), t2 = tx(2);
  const auto a2 = store(genesis, {t1, t2}, 1);
  // A second index over the same stores: every block is marked indexed, so
  // it learns the items from the store alone.
  index.reset(new ChainIndex(*ledger, {keys[0]->getPublicKey()}));
  extras->reset();
  EXPECT_EQ(index->findIncluded(t1->hash)->blockHash, a2->header->getHash());
  EXPECT_EQ(index->findIncluded(t2->hash)->blockHash, a2->header->getHash());
  EXPECT_EQ(index->findIncluded(genesis->votes[0]->hash)->blockHash, genesis->header->getHash());
  EXPECT_EQ(extras->itemReads(), 3u);
  EXPECT_FALSE(index->isIncluded(tx(3)->hash));
  EXPECT_EQ(extras->itemReads(), 3u);

  // The same over LevelDB reopened from its directory; a block indexed
  // afterwards is found too.
  open();
  EXPECT_EQ(index->findIncluded(t1->hash)->blockHash, a2->header->getHash());
  const auto t3 = tx(3);
  const auto a3 = store(a2, {t3}, 1);
  EXPECT_EQ(index->findIncluded(t3->hash)->blockHash, a3->header->getHash());
  EXPECT_EQ(index->findRepeatedItem(child(a3, {t2})), t2->hash);
}

// Loading the filter is logged from c_slowFilterLoad on.
TEST_F(ChainIndexTest, ASlowFilterLoadIsLogged) {
  store(genesis, {tx(1), tx(2)}, 1);  // with the genesis vote, three items
  struct Case {
    std::chrono::milliseconds took;
    bool logged;
  };
  static_assert(dev::node::c_slowFilterLoad == std::chrono::milliseconds(100), "");
  for (const Case c :
       {Case{std::chrono::milliseconds(99), false}, Case{std::chrono::milliseconds(100), true}}) {
    SCOPED_TRACE(c.took.count());
    int calls = 0;
    clock = [&calls, c] {
      return std::chrono::steady_clock::time_point() + (calls++ == 0 ? c.took * 0 : c.took);
    };
    testsupport::LogCapture log;
    open();
    std::vector<std::string> lines;
    for (const std::string& m : log.messages())
      if (m.rfind("Item filter", 0) == 0) lines.push_back(m);
    if (c.logged)
      EXPECT_EQ(lines, std::vector<std::string>{"Item filter: loaded 3 item hashes in 100 ms"});
    else
      EXPECT_TRUE(lines.empty());
    EXPECT_EQ(calls, 2);
  }
  clock = ChainIndex::steadyNow;
}

// Lookups ask for "x" and 64 lower-case hex digits; a key of any other form
// is no item entry and stays out of the filter.
TEST_F(ChainIndexTest, OnlyKeysOfTheItemFormAreLoaded) {
  store(genesis, {tx(1), tx(2)}, 1);  // with the genesis vote, three items
  dev::db::DatabaseFace& raw = ledger->extrasDB();
  const std::string upper = "x5E4F" + std::string(60, 'A');
  for (const std::string& key : {upper, "x" + std::string(63, 'a'), "x" + std::string(65, 'a'),
                                 "x5e4f" + std::string(59, 'a') + "g", std::string("xyz")})
    raw.insert(key, std::string(40, '\x01'));
  raw.insert("x" + std::string(64, 'a'), std::string(40, '\x01'));  // an item key
  clock = [n = 0]() mutable {
    return std::chrono::steady_clock::time_point() +
           (n++ == 0 ? 0 : 1) * dev::node::c_slowFilterLoad;
  };
  testsupport::LogCapture log;
  open();
  clock = ChainIndex::steadyNow;
  EXPECT_TRUE(log.contains("Item filter: loaded 4 item hashes in 100 ms"));
}

}  // namespace

// One validator: an epoch per height, so a block is final once two more
// follow it in its chain (see core/Finality.h).
TEST_F(ChainIndexTest, KeepsTheFinalBlockAndNeverLeavesIt) {
  EXPECT_EQ(index->finalCheckpoint().index, 1u);
  const auto c2 = store(genesis, {}, 1);
  const auto c3 = store(c2, {}, 1);
  EXPECT_EQ(index->finalCheckpoint().index, 1u);
  const auto c4 = store(c3, {}, 1);
  EXPECT_EQ(index->finalCheckpoint().index, 2u);
  EXPECT_EQ(index->finalCheckpoint().hash, c2->header->getHash());
  // The state of c4's chain as stored.
  const std::optional<dev::core::ChainState> state = index->stateOf(c4->header->getHash());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->index, 4u);
  EXPECT_EQ(state->epoch, 3u);
  EXPECT_EQ(state->finalized.index, 2u);
  EXPECT_EQ(state->signerCount(), 1u);
  // "Final": c2's hash, index 2, epoch 2 (the checkpoint of epoch 2 is the
  // last block below height 3).
  std::string final(reinterpret_cast<const char*>(c2->header->getHash().data()), 32);
  final += std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8);
  final += std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8);
  EXPECT_EQ(extras->lookup("Final"), final);

  // A longer branch from the genesis block: it holds no c2, so the
  // preferred chain stays, and its blocks conflict with the final block.
  testsupport::LogCapture log;
  auto d = store(genesis, {}, 2);
  EXPECT_TRUE(index->conflictsWithFinal(*d));
  std::vector<std::shared_ptr<Block>> branch{d};
  for (int i = 0; i < 4; ++i) branch.push_back(d = store(d, {}, 1));
  EXPECT_EQ(index->preferredIndex(), 4u);
  EXPECT_EQ(*index->preferredHashAt(4), c4->header->getHash());
  EXPECT_TRUE(index->conflictsWithFinal(*d));
  EXPECT_TRUE(index->conflictsWithFinal(*child(d, {})));
  // Index 5 and 6 would have moved it (index 4 ties and stays).
  for (size_t at : {3u, 4u})
    EXPECT_TRUE(log.contains("Fork choice: not moving to block " + std::to_string(at + 2) + " " +
                             branch[at]->header->getHash().toString(false).substr(0, 8) +
                             ", its chain does not hold final block 2 " +
                             c2->header->getHash().toString(false).substr(0, 8)))
        << at;
  // A block on the final chain does not conflict, above the final block or
  // at it.
  EXPECT_FALSE(index->conflictsWithFinal(*child(c4, {})));
  EXPECT_FALSE(index->conflictsWithFinal(*child(c2, {}, 5)));
  EXPECT_FALSE(index->conflictsWithFinal(*c2));
  // A block at the final index beside it conflicts.
  EXPECT_TRUE(index->conflictsWithFinal(*child(genesis, {}, 9)));

  // Reopened: the same final block, the same preferred tip.
  open();
  EXPECT_EQ(index->finalCheckpoint().hash, c2->header->getHash());
  EXPECT_EQ(index->preferredIndex(), 4u);
  const auto c5 = store(c4, {}, 1);
  EXPECT_EQ(index->finalCheckpoint().index, 3u);
  EXPECT_EQ(index->preferredIndex(), 5u);
}

TEST_F(ChainIndexTest, KeepsTheVoteRecordAcrossAReopen) {
  EXPECT_FALSE(index->voteRecord().any);
  dev::core::VoteRecord record;
  record.any = true;
  record.last.epoch = 7;
  record.last.target.index = 12;
  record.last.source.epoch = 5;
  record.lockEpoch = 5;
  index->saveVoteRecord(record);
  open();
  EXPECT_EQ(index->voteRecord(), record);
}

// A store written before finality states were kept: they are made again
// from the chain when the index opens, and the final block with them.
TEST_F(ChainIndexTest, AStoreWithoutFinalityStatesGetsThemOnOpening) {
  std::vector<std::shared_ptr<Block>> chain{genesis};
  for (int i = 0; i < 6; ++i) chain.push_back(store(chain.back(), {}, 1));
  const std::optional<dev::core::ChainState> before =
      index->stateOf(chain.back()->header->getHash());
  ASSERT_TRUE(before);
  ASSERT_EQ(index->finalCheckpoint().index, 5u);
  for (const auto& block : chain) extras->kill("f" + block->header->getHash().toString(false));
  extras->kill("Final");
  open();
  EXPECT_EQ(index->finalCheckpoint().index, 5u);
  EXPECT_EQ(index->finalCheckpoint().hash, chain[4]->header->getHash());
  for (size_t i = 1; i < chain.size(); ++i)
    EXPECT_FALSE(extras->lookup("f" + chain[i]->header->getHash().toString(false)).empty()) << i;
  EXPECT_EQ(*index->stateOf(chain.back()->header->getHash()), *before);
  std::string final(reinterpret_cast<const char*>(chain[4]->header->getHash().data()), 32);
  final += std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8);
  final += std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8);
  EXPECT_EQ(extras->lookup("Final"), final);
}

namespace {

// A WebSocket connection that keeps what it is sent.
class RecordingConnection : public dev::rpc::WsConnection {
 public:
  uint64_t id() const override { return 1; }
  void notify(std::string text) override { sent.push_back(std::move(text)); }
  bool open() const override { return true; }
  std::vector<std::string> sent;
};

std::string notice(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"subscription":"0x000000000000000)" +
         id + R"(","result":)" + result + "}}";
}

std::string hex(const std::shared_ptr<Block>& block) {
  return block->header->getHash().toString(true);
}

// What a subscriber of new blocks learns of a block, checked field by field
// (the header's JSON form is the records' own).
void expectBlockNotice(const std::string& text, const std::shared_ptr<Block>& block) {
  Json::Value value;
  ASSERT_TRUE(Json::Reader().parse(text, value)) << text;
  const Json::Value& result = value["params"]["result"];
  EXPECT_EQ(value["params"]["subscription"].asString(), "0x0000000000000001");
  EXPECT_EQ(result["type"].asString(), "block");
  EXPECT_EQ(result["index"].asUInt64(), block->getIndex());
  EXPECT_EQ(result["hash"].asString(), hex(block));
  EXPECT_EQ(result["transactions"].asUInt64(), block->getTransactions().size());
  EXPECT_EQ(dev::rpc::SubscriptionHub::compact(result["header"]),
            dev::rpc::SubscriptionHub::compact(block->header->toJson()));
  // One validator: a block's chain is final two blocks below it.
  EXPECT_EQ(result["finalIndex"].asUInt64(), block->getIndex() > 2 ? block->getIndex() - 2 : 1);
  EXPECT_EQ(result.size(), 6u);
}

TEST_F(ChainIndexTest, SubscribersHearOfEachChangeInChainOrderAcrossAForkSwitch) {
  dev::rpc::SubscriptionHub hub;
  auto connection = std::make_shared<RecordingConnection>();
  size_t changes = 0;
  index->setChangeListener([&](const dev::node::PreferredChange& change) {
    ++changes;
    dev::node::publishPreferredChange(hub, change);
  });
  const auto t1 = tx(1), t2 = tx(2), t3 = tx(3);
  hub.subscribe(connection, "newBlocks", "");
  for (const auto& t : {t1, t2, t3})
    hub.subscribe(connection, "transaction", t->hash.toString(true));
  const auto a2 = store(genesis, {t1, t2}, 1);
  const auto b2 = store(genesis, {t2, t3}, 2);  // beside the preferred chain: nothing to tell
  EXPECT_EQ(changes, 1u);
  const auto b3 = store(b2, {}, 1);
  EXPECT_EQ(changes, 2u);
  const auto included = [](const std::shared_ptr<Transaction>& t,
                           const std::shared_ptr<Block>& block) {
    return R"({"blockHash":")" + hex(block) + R"(","hash":")" + t->hash.toString(true) +
           R"(","included":true,"index":)" + std::to_string(block->getIndex()) + "}";
  };
  const std::vector<std::string>& sent = connection->sent;
  ASSERT_EQ(sent.size(), 9u);
  expectBlockNotice(sent[0], a2);
  EXPECT_EQ(sent[1], notice("2", included(t1, a2)));
  EXPECT_EQ(sent[2], notice("3", included(t2, a2)));
  // The switch: what left first, then what joined, lowest index first.
  EXPECT_EQ(sent[3], notice("1", R"({"blocks":[{"hash":")" + hex(a2) +
                                     R"(","index":2}],"type":"removed"})"));
  expectBlockNotice(sent[4], b2);
  expectBlockNotice(sent[5], b3);
  EXPECT_EQ(sent[6], notice("3", included(t2, b2)));
  EXPECT_EQ(sent[7], notice("4", included(t3, b2)));
  EXPECT_EQ(sent[8],
            notice("2", R"({"hash":")" + t1->hash.toString(true) + R"(","included":false})"));
}

}  // namespace
