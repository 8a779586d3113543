// The compact relay's decisions, driven by hand: no threads, no sockets, time
// given by the test.
#include <gtest/gtest.h>

#include <map>

#include "node/CompactRelay.h"

namespace {

using dev::core::Block;
using dev::core::Transaction;
using dev::node::CompactActions;
using dev::node::CompactLookups;
using dev::node::CompactRelayState;
using dev::node::RelayTime;
using dev::p2p::BlockRequest;
using dev::p2p::CompactBlock;
using dev::p2p::CompactKind;
using dev::utils::bytes;
using namespace std::chrono_literals;

// Writes n big-endian into the last four bytes and tag into the first, so hashes with different
// tags differ even for the same n. hashOf(258, 1) has 1 in byte 0, 1 in byte 30 and 2 in byte 31.
// Transactions here use tag 1 and blocks tag 9.
bytes<32> hashOf(uint32_t n, uint8_t tag = 0) {
  bytes<32> b;
  b.data()[0] = tag;
  b.data()[28] = static_cast<uint8_t>(n >> 24);
  b.data()[29] = static_cast<uint8_t>(n >> 16);
  b.data()[30] = static_cast<uint8_t>(n >> 8);
  b.data()[31] = static_cast<uint8_t>(n);
  return b;
}

// Sets nothing but the hash, running from first to first + count - 1. Two calls with overlapping
// ranges give equal hashes in different objects, which matters because comparing these vectors
// compares pointers.
std::vector<std::shared_ptr<Transaction>> transactions(uint32_t count, uint32_t first = 0) {
  std::vector<std::shared_ptr<Transaction>> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(std::make_shared<Transaction>());
    out.back()->hash = hashOf(first + i, 1);
  }
  return out;
}

// The hash is assigned from id and not computed from the contents, so two blocks may carry the
// same transactions and still be different blocks. A test can also name a block's hash without the
// block, as hashOf(id, 9).
std::shared_ptr<Block> blockWith(uint32_t id, std::vector<std::shared_ptr<Transaction>> txs) {
  auto block = std::make_shared<Block>(dev::core::Blockheader(id + 1, id + 1, {}));
  block->header->setHash(hashOf(id, 9));
  block->setTransactions(std::move(txs));
  return block;
}

// The lookups capture this and read the maps at call time, so a test can fill pool and stored
// after construction. The fixture must stay where it was built: a copy's state would still look
// into the original's maps.
struct Fixture {
  Fixture()
      : state(
            [this] {
              CompactLookups l;
              l.pooledTransaction = [this](const bytes<32>& h) {
                auto it = pool.find(h);
                return it == pool.end() ? nullptr : it->second;
              };
              // Reads the same map as storedBlock below, so the two lookups cannot disagree about
              // a block.
              l.stored = [this](const bytes<32>& h) { return stored.count(h) != 0; };
              l.storedBlock = [this](const bytes<32>& h) {
                auto it = stored.find(h);
                return it == stored.end() ? nullptr : it->second;
              };
              return l;
            }(),
            1s) {}

  void pooled(const std::vector<std::shared_ptr<Transaction>>& txs) {
    for (const auto& t : txs) pool[t->hash] = t;
  }
  // Announces at the fixture's fixed time. The tests leave now alone and pass later times to the
  // state themselves, so a fetch's 1s timeout counts from f.now.
  CompactActions announce(const std::string& peer, const Block& block) {
    return state.onCompact(peer, dev::p2p::compactAnnouncement(block), now);
  }
  // The answer the block's holder gives to `request`.
  CompactBlock answer(const Block& block, const BlockRequest& request) {
    CompactBlock m;
    m.kind = CompactKind::Items;
    m.header = block.header;
    m.positions = request.positions;
    // Transactions follow the order of the requested positions. The index is unchecked, so the
    // request must come from an announcement of this same block.
    for (uint32_t p : request.positions) m.transactions.push_back(block.getTransactions()[p]);
    // A nominal size, small enough to be accepted; the test of the byte bound overwrites it.
    m.wireBytes = 1000;
    return m;
  }

  std::map<bytes<32>, std::shared_ptr<Transaction>> pool;
  std::map<bytes<32>, std::shared_ptr<Block>> stored;
  RelayTime now = RelayTime() + 1000s;
  // Declared last: members are initialised in declaration order and destroyed in reverse, so the
  // maps its lookups use outlive it.
  CompactRelayState state;
};

TEST(CompactRelay, AStoredBlockGoesOnceToEveryPeerButItsSourceAndHolders) {
  Fixture f;
  auto block = blockWith(1, transactions(3));
  (void)f.announce("dd", *block);  // dd holds it
  // aa is left out as the source and dd as a known holder, which leaves bb and cc.
  CompactActions a = f.state.onStored(block, "aa", {"aa", "bb", "cc", "dd"});
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"bb", "cc"}));
  ASSERT_TRUE(a.sends[0].compact);
  EXPECT_EQ(a.sends[0].compact->kind, CompactKind::Announce);
  EXPECT_EQ(a.sends[0].compact->transactionHashes.size(), 3u);
  // Counts peers, not messages: the single send above names two peers.
  EXPECT_EQ(f.state.counters().announced, 2u);
  // Stored again (or relayed again): nobody is sent it twice.
  a = f.state.onStored(block, "", {"aa", "bb", "cc", "dd", "ee"});
  // The second call names no source, so aa has to be left out from memory, as are bb, cc and dd.
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"ee"}));
}

TEST(CompactRelay, ABlockLargerThanTheCompactBoundGoesWhole) {
  Fixture f;
  auto one = transactions(1);
  // One transaction repeated is enough, since the choice between the two forms is tested on the
  // count alone.
  std::vector<std::shared_ptr<Transaction>> many(dev::p2p::c_compactMaxTransactions, one[0]);
  auto atBound = blockWith(1, many);
  CompactActions a = f.state.onStored(atBound, "", {"bb"});
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_TRUE(a.sends[0].compact);
  many.push_back(one[0]);
  // Needs a new id: bb already counts as having block 1 and would be sent nothing for it.
  auto past = blockWith(2, many);
  a = f.state.onStored(past, "", {"bb"});
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].whole, past);
}

TEST(CompactRelay, ABlockWhoseTransactionsArePooledIsRebuiltWithoutAsking) {
  Fixture f;
  auto txs = transactions(4);
  f.pooled(txs);
  auto block = blockWith(1, txs);
  CompactActions a = f.announce("aa", *block);
  EXPECT_TRUE(a.sends.empty());
  ASSERT_EQ(a.deliveries.size(), 1u);
  EXPECT_EQ(a.deliveries[0].source, "aa");
  EXPECT_EQ(a.deliveries[0].block->header->getHash(), block->header->getHash());
  // Compares pointers, so the rebuilt block must carry the pooled objects themselves, in the
  // announced order.
  EXPECT_EQ(a.deliveries[0].block->getTransactions(), txs);
  EXPECT_EQ(f.state.pendingBlocks(), 0u);
  EXPECT_TRUE(f.state.holds(block->header->getHash(), "aa"));
}

TEST(CompactRelay, MissingTransactionsAreAskedOfTheAnnouncerAndFillTheBlock) {
  Fixture f;
  auto txs = transactions(5);
  f.pooled({txs[0], txs[2], txs[4]});
  auto block = blockWith(1, txs);
  CompactActions a = f.announce("aa", *block);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"aa"}));
  ASSERT_TRUE(a.sends[0].request);
  // Positions are zero-based indexes into the block: 0, 2 and 4 are pooled, which leaves 1 and 3.
  EXPECT_EQ(a.sends[0].request->positions, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(a.sends[0].request->whole);
  // Another peer's announcement waits its turn.
  EXPECT_TRUE(f.announce("bb", *block).sends.empty());
  a = f.state.onCompact("aa", f.answer(*block, *a.sends[0].request), f.now);
  ASSERT_EQ(a.deliveries.size(), 1u);
  EXPECT_EQ(a.deliveries[0].block->getTransactions(), txs);
  EXPECT_EQ(f.state.pendingBlocks(), 0u);
}

TEST(CompactRelay, ABlockWhoseTransactionsAreAllMissingIsAskedWhole) {
  Fixture f;
  auto block = blockWith(1, transactions(3));
  CompactActions a = f.announce("aa", *block);
  ASSERT_EQ(a.sends.size(), 1u);
  ASSERT_TRUE(a.sends[0].request);
  // With nothing pooled, listing positions would name the full block, so the request sets whole
  // and leaves positions empty.
  EXPECT_TRUE(a.sends[0].request->whole);
  EXPECT_TRUE(a.sends[0].request->positions.empty());
  // The whole block arrives on the block path; the fetch ends.
  f.state.onWholeBlock("aa", block->header->getHash());
  EXPECT_EQ(f.state.pendingBlocks(), 0u);
  EXPECT_TRUE(f.state.tick(f.now + 5s).sends.empty());
}

TEST(CompactRelay, UpToTheMissingBoundIsAskedByPosition) {
  const size_t bound = dev::p2p::c_compactMaxMissing;
  for (size_t missing : {bound, bound + 1}) {
    Fixture f;
    // Two more than the bound, so that one transaction is still pooled when bound + 1 are missing.
    // Otherwise the whole request could come from the rule for blocks with nothing pooled, and the
    // bound would go untested.
    auto txs = transactions(static_cast<uint32_t>(bound + 2));
    // Leaves the first `missing` transactions out of the pool.
    f.pooled({txs.begin() + static_cast<long>(missing), txs.end()});
    auto block = blockWith(1, txs);
    CompactActions a = f.announce("aa", *block);
    ASSERT_EQ(a.sends.size(), 1u);
    ASSERT_TRUE(a.sends[0].request);
    if (missing == bound) {
      EXPECT_EQ(a.sends[0].request->positions.size(), bound);
    } else {
      EXPECT_TRUE(a.sends[0].request->whole) << missing;
    }
  }
}

TEST(CompactRelay, AnAnnouncerThatDoesNotDeliverInTimeLosesItsTurn) {
  Fixture f;
  auto block = blockWith(1, transactions(2));
  (void)f.announce("aa", *block);
  (void)f.announce("bb", *block);
  EXPECT_TRUE(f.state.tick(f.now + 999ms).sends.empty());  // at the bound, still waiting
  // The turn ends at exactly 1s, not after it. That of bb starts here, so it runs out at f.now +
  // 2s.
  CompactActions a = f.state.tick(f.now + 1s);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"bb"}));
  EXPECT_TRUE(a.sends[0].request->whole);
  // A late answer of the first announcer is not taken.
  CompactBlock late;
  // If this were taken as an answer for the current turn, bb would lose it, and with no announcer
  // left the block would be dropped.
  late.kind = CompactKind::NotHeld;
  late.header = block->header;
  EXPECT_TRUE(f.state.onCompact("aa", late, f.now + 1s).sends.empty());
  EXPECT_TRUE(f.state.isPending(block->header->getHash()));
  // With nobody left, the block is given up.
  a = f.state.tick(f.now + 2s);
  EXPECT_TRUE(a.sends.empty());
  EXPECT_FALSE(f.state.isPending(block->header->getHash()));
  // The two timeouts, aa's and bb's; the late answer adds no failure.
  EXPECT_EQ(f.state.counters().sourceFailures, 2u);
  EXPECT_EQ(f.state.counters().givenUp, 1u);
}

TEST(CompactRelay, NotHeldOrWrongTransactionsPassTheTurnAtOnce) {
  Fixture f;
  auto txs = transactions(3);
  f.pooled({txs[0]});
  auto block = blockWith(1, txs);
  CompactActions a = f.announce("aa", *block);
  (void)f.announce("bb", *block);
  (void)f.announce("cc", *block);
  // Built before `a` is overwritten below, since it needs the request sent to aa.
  CompactBlock wrong = f.answer(*block, *a.sends[0].request);
  // Entry 0 of the reply stands for block position 1, whose announced hash is hashOf(1, 1); this
  // one has hashOf(77, 1). Kind, positions and count still fit, so the hash alone gives it away.
  wrong.transactions[0] = transactions(1, 77)[0];
  a = f.state.onCompact("aa", wrong, f.now);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"bb"}));
  // Position 2 is asked for again although aa's reply had it right: nothing is kept from a refused
  // answer.
  EXPECT_EQ(a.sends[0].request->positions, (std::vector<uint32_t>{1, 2}));
  CompactBlock none;
  none.kind = CompactKind::NotHeld;
  none.header = block->header;
  a = f.state.onCompact("bb", none, f.now);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].peers, (std::vector<std::string>{"cc"}));
  a = f.state.onCompact("cc", f.answer(*block, *a.sends[0].request), f.now);
  ASSERT_EQ(a.deliveries.size(), 1u);
  // The source is the peer that delivered, not the first announcer.
  EXPECT_EQ(a.deliveries[0].source, "cc");
}

TEST(CompactRelay, AnAnswerOverTheByteBoundIsRefused) {
  // The bound itself is still accepted. Within the loop, bytes is the size and hides the type of
  // that name.
  for (size_t bytes : {dev::node::c_compactMaxReplyBytes, dev::node::c_compactMaxReplyBytes + 1}) {
    Fixture f;
    auto txs = transactions(2);
    f.pooled({txs[0]});
    auto block = blockWith(1, txs);
    CompactActions a = f.announce("aa", *block);
    CompactBlock reply = f.answer(*block, *a.sends[0].request);
    reply.wireBytes = bytes;
    a = f.state.onCompact("aa", reply, f.now);
    EXPECT_EQ(a.deliveries.size(), bytes == dev::node::c_compactMaxReplyBytes ? 1u : 0u) << bytes;
  }
}

TEST(CompactRelay, FetchesAreBoundedPerAnnouncerAndInAll) {
  Fixture f;
  const size_t perPeer = dev::node::c_compactPendingPerPeer;
  // Each block has one unpooled transaction of its own, so each announcement has to start a fetch.
  for (uint32_t i = 0; i < perPeer; ++i)
    EXPECT_EQ(f.announce("aa", *blockWith(i, transactions(1, i))).sends.size(), 1u);
  EXPECT_TRUE(f.announce("aa", *blockWith(perPeer, transactions(1, 99))).sends.empty());
  EXPECT_EQ(f.state.pendingBlocks(), perPeer);

  const size_t all = dev::node::c_compactPendingBlocks;
  uint32_t id = 100;
  // A new peer name for each block keeps the per-peer bound out of play. The loop ends only if
  // each announcement adds a fetch, and it leaves id unused for the announcement after it.
  for (size_t peer = 0; f.state.pendingBlocks() < all; ++peer, ++id)
    (void)f.announce("p" + std::to_string(peer), *blockWith(id, transactions(1, id)));
  EXPECT_EQ(f.state.pendingBlocks(), all);
  // One more pushes out the oldest: the first block of aa.
  EXPECT_EQ(f.announce("zz", *blockWith(id, transactions(1, id))).sends.size(), 1u);
  EXPECT_EQ(f.state.pendingBlocks(), all);
  EXPECT_FALSE(f.state.isPending(hashOf(0, 9)));
  // The second oldest is still there, so a single fetch was pushed out.
  EXPECT_TRUE(f.state.isPending(hashOf(1, 9)));
}

TEST(CompactRelay, RequestsAreAnsweredFromTheStoredBlocks) {
  Fixture f;
  auto block = blockWith(1, transactions(4));
  // Put straight into the map without onStored, so the answers below must come through the lookup.
  f.stored[block->header->getHash()] = block;
  BlockRequest r;
  r.header = block->header;
  r.positions = {1, 3};
  CompactActions a = f.state.onRequest("aa", r);
  ASSERT_EQ(a.sends.size(), 1u);
  ASSERT_TRUE(a.sends[0].compact);
  EXPECT_EQ(a.sends[0].compact->kind, CompactKind::Items);
  EXPECT_EQ(a.sends[0].compact->positions, r.positions);
  EXPECT_EQ(a.sends[0].compact->transactions,
            (std::vector<std::shared_ptr<Transaction>>{block->getTransactions()[1],
                                                       block->getTransactions()[3]}));
  r.positions = {4};  // out of range
  a = f.state.onRequest("aa", r);
  EXPECT_EQ(a.sends[0].compact->kind, CompactKind::NotHeld);
  r.positions.clear();
  r.whole = true;
  a = f.state.onRequest("aa", r);
  EXPECT_EQ(a.sends[0].whole, block);
  BlockRequest unknown;
  unknown.header = blockWith(2, {})->header;
  unknown.whole = true;
  a = f.state.onRequest("aa", unknown);
  ASSERT_TRUE(a.sends[0].compact);
  EXPECT_EQ(a.sends[0].compact->kind, CompactKind::NotHeld);
  // The refusal carries the header asked about, which lets the asker match it to its fetch.
  EXPECT_EQ(a.sends[0].compact->header->getHash(), hashOf(2, 9));
}

TEST(CompactRelay, AnAnswerThatWouldPassTheByteBoundGoesAsTheWholeBlock) {
  Fixture f;
  auto txs = transactions(static_cast<uint32_t>(dev::p2p::c_compactMaxMissing));
  auto block = blockWith(1, txs);
  f.stored[block->header->getHash()] = block;
  BlockRequest r;
  r.header = block->header;
  for (uint32_t i = 0; i < dev::p2p::c_compactMaxMissing; ++i) r.positions.push_back(i);
  CompactActions a = f.state.onRequest("aa", r);
  // 8192 transactions of up to 243 bytes pass 1 MiB; 1000 do not.
  EXPECT_EQ(a.sends[0].whole, block);
  // At most 1000 * 243 = 243,000 bytes, under the 1,048,576 of 1 MiB, whereas 8192 * 243 =
  // 1,990,656 is over it.
  r.positions.resize(1000);
  a = f.state.onRequest("aa", r);
  ASSERT_TRUE(a.sends[0].compact);
  EXPECT_EQ(a.sends[0].compact->transactions.size(), 1000u);
}

TEST(CompactRelay, TransactionsOfRecentBlocksRebuildABlockOfAnotherFork) {
  Fixture f;
  auto txs = transactions(3);
  auto mine = blockWith(1, txs);
  (void)f.state.onStored(mine, "", {});
  // Both the pool and the stored map are empty here, so the transactions can come only from what
  // onStored remembered of the first block.
  auto theirs = blockWith(2, txs);  // same transactions, not pooled any more
  CompactActions a = f.announce("aa", *theirs);
  ASSERT_EQ(a.deliveries.size(), 1u);
  EXPECT_EQ(a.deliveries[0].block->getTransactions(), txs);
}

TEST(CompactRelay, AnAnnouncementOfAStoredBlockOnlyNotesItsHolder) {
  Fixture f;
  auto block = blockWith(1, transactions(2));
  f.stored[block->header->getHash()] = block;
  CompactActions a = f.announce("aa", *block);
  // Neither transaction is pooled, so without the stored check this announcement would have caused
  // a request to aa.
  EXPECT_TRUE(a.sends.empty());
  EXPECT_TRUE(a.deliveries.empty());
  EXPECT_TRUE(f.state.holds(block->header->getHash(), "aa"));
}

}  // namespace
