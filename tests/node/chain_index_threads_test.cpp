// The chain index read from other threads while its indexing thread adds
// blocks: an item whose block's indexing has returned is found by every
// reader, and an item no block carries never is.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ledger.h"
#include "db/DBFactory.h"
#include "node/ChainIndex.h"
#include "tests/node/NodeNet.h"

namespace {

using dev::core::Block;
using dev::core::Transaction;

constexpr int c_blocks = 40;
constexpr int c_transactionsPerBlock = 4;
constexpr int c_readers = 2;

TEST(ChainIndexThreads, ReadersFindEveryItemOnceItsBlockIsIndexed) {
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(consensustest::fixedKey(i));
  auto genesis = nodetest::makeGenesis(keys, 1, consensustest::c_genesisTime);
  std::unique_ptr<dev::db::DBFactory> factory(
      new dev::db::DBFactory(dev::db::DatabaseKind::MemoryDB,
                             dev::db::DatabasePaths("unused", genesis->header->getHash())));
  factory->create();
  dev::core::Ledger ledger(genesis, std::move(factory));
  dev::node::ChainIndex index(ledger, {keys[0]->getPublicKey()});

  // The chain, built and sealed before any thread starts.
  std::vector<std::shared_ptr<Block>> blocks;
  std::vector<std::shared_ptr<Transaction>> transactions;
  std::shared_ptr<Block> parent = genesis;
  // Block b carries the transactions made from 4b to 4b+3, so transactions[t] sits in blocks[t /
  // 4]; block 39 ends the list with 159. The readers rely on this order.
  for (int b = 0; b < c_blocks; ++b) {
    std::vector<std::shared_ptr<Transaction>> carried;
    for (int t = 0; t < c_transactionsPerBlock; ++t)
      carried.push_back(nodetest::makeTransaction(keys[2].get(), b * c_transactionsPerBlock + t));
    dev::core::Blockheader header(parent->getHeight() + 1, parent->getIndex() + 1,
                                  keys[0]->getPublicKey());
    header.setParentHash(parent->header->getHash());
    header.setTimestamp(parent->header->getTimestamp() + 1);
    auto block = std::make_shared<Block>(header);
    block->setTransactions(carried);
    block->seal(keys[0].get());
    blocks.push_back(block);
    transactions.insert(transactions.end(), carried.begin(), carried.end());
    parent = block;
  }
  // -1 fills the four data bytes with 0xff, which none of the carried numbers 0 to 159 does.
  const auto absent = nodetest::makeTransaction(keys[2].get(), -1);

  std::atomic<int> indexed{0};  // blocks whose indexBlock() has returned
  std::atomic<int> misses{0}, falseFinds{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < c_readers; ++r)
    readers.emplace_back([&] {
      int seen = 0;
      while (seen < c_blocks) {
        // Loaded before the lookups, so that only blocks already indexed are asked for: with 3
        // indexed, transactions 0 to 11 must be found. The loop ends only after a pass with seen
        // at 40, so each reader checks all 160 at least once.
        seen = indexed.load();
        for (int t = 0; t < seen * c_transactionsPerBlock; ++t)
          if (!index.isIncluded(transactions[t]->hash)) ++misses;
        if (index.isIncluded(absent->hash)) ++falseFinds;
      }
    });
  for (const auto& block : blocks) {
    // EXPECT, not ASSERT: returning early would destroy joinable threads, which terminates the
    // process.
    EXPECT_TRUE(ledger.storageNewBlock(block));
    index.indexBlock(block);
    // Counted only after indexBlock() returns; counting earlier would let a reader record a miss
    // for a block still being indexed.
    ++indexed;
  }
  // The readers use this function's locals by reference, and the counts are final only after the
  // join.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(falseFinds.load(), 0);
  // The genesis block has index 1, so the 40 blocks take 2 to 41.
  EXPECT_EQ(index.preferredIndex(), uint64_t(c_blocks + 1));
}

}  // namespace
