// Four nodes on one manual clock, the test acting as the network: rotation,
// missed turns, round rolls, votes, forks and punishments.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/core/ConsensusNet.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace consensustest;
using dev::core::PoolAddResult;
using dev::core::SealEngine;

std::vector<uint64_t> starts(Net& net, int i) { return net.nodes[i]->engine().roundStartHeights(); }

TEST(Consensus, RotationMissedTurnsAndABlockOfTheNextRoundBeforeThePoll) {
  Net net(4);
  net.setHeight(2);
  net.beginAll();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(net.proposersOf(i), (std::vector<int>{0, 1, 2, 3})) << "genesis order, unsorted";
    EXPECT_EQ(net.nodes[i]->status.load(), SyncStatus::InStep);
  }

  EXPECT_EQ(net.runHeight(2), 0);
  EXPECT_EQ(net.runHeight(3), 1);
  // Node 2 is told but stays silent; node 3 misses its whole height.
  net.setHeight(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(net.step(i), i == 2 ? 4u : 0u);
  EXPECT_EQ(net.runHeight(5, {3}), -1);

  // Height 6: only node 2, first of the sorted second round, has polled. Its
  // block reaches nodes that have not rolled the round yet: they roll it
  // and accept the block instead of refusing a wrong proposer.
  net.setHeight(6);
  EXPECT_EQ(net.step(2), 6u);
  EXPECT_EQ(starts(net, 0), (std::vector<uint64_t>{1}));
  testsupport::LogCapture log;
  auto block = net.nodes[2]->engine().proposeNewBlock(6);
  const std::string hash8 = block->header->getHash().toString(false).substr(0, 8);
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            (std::vector<std::string>{"0 🔨 proposed new block, height: 6, index: 4, votes count: "
                                      "0, transaction count: 0, punish count: 0, hash: \x1b[36m#" +
                                      hash8 + "…\x1b[0m"}));
  net.deliver(block);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(starts(net, i), (std::vector<uint64_t>{1, 5})) << i;
    EXPECT_EQ(net.proposersOf(i), (std::vector<int>{2, 0, 3, 1})) << i;
  }
  // Node 3, whose turn in the first round passed while it was away, sees
  // the round's end like everyone else and proposes its turn in this one.
  for (int i : {0, 1, 3}) EXPECT_EQ(net.step(i), 0u);
  EXPECT_EQ(net.runHeight(7), 0);
  EXPECT_EQ(net.runHeight(8), 3);
  EXPECT_EQ(net.runHeight(9), 1);
  EXPECT_EQ(net.lastBlock->getIndex(), 7u);
  EXPECT_EQ(net.runHeight(10), 2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(starts(net, i), (std::vector<uint64_t>{1, 5, 9})) << i;
    EXPECT_EQ(net.nodes[i]->chain->ledger().ledgerHeight(), 10u);
    EXPECT_EQ(net.nodes[i]->chain->ledger().ledgerIndex(), 8u);
  }
}

TEST(Consensus, AnEngineBehindTheClockCatchesUpOnceTheLedgerIsOneBelow) {
  Net net(1);
  net.setHeight(4);  // the ledger holds height 1 only
  testsupport::LogCapture log;
  net.nodes[0]->engine().beginConsensus();
  EXPECT_EQ(net.nodes[0]->status.load(), SyncStatus::Behind);
  dev::core::ConsensusSignals s = net.nodes[0]->engine().consensusStep();
  EXPECT_EQ(s.roundSignals, 0);
  EXPECT_EQ(s.proposeHeight, 0u);

  net.setHeight(2);  // a clock one above the ledger
  s = net.nodes[0]->engine().consensusStep();
  EXPECT_EQ(net.nodes[0]->status.load(), SyncStatus::InStep);
  EXPECT_EQ(s.roundSignals, 1);
  EXPECT_EQ(s.proposeHeight, 2u);  // node 0 is first in the round
  EXPECT_EQ(log.messages(google::GLOG_INFO), (std::vector<std::string>{"同步完成"}));
}

TEST(Consensus, VotesCountFromTheFifthRoundAfterAndOnlyTheValidators) {
  Net net(4);
  net.setHeight(2);
  net.beginAll();
  for (uint64_t h = 2; h <= 5; ++h) net.runHeight(h);

  // Round 2 (heights 6..9): node 2 proposes first and carries 40 votes: the
  // four validators with new numbers 01.., 02.., 03.., 04.., and 36 keys
  // outside the validators with numbers 80, 7f, ... 5d, which are ignored:
  // they would have made 28 of the 32 proposers.
  for (int i = 0; i < 4; ++i) {
    std::string number = std::string("0") + char('1' + i) + std::string(62, '5');
    ASSERT_EQ(net.nodes[2]->chain->votePool().addItem(voteWithNumber(net.keys[i].get(), number)),
              PoolAddResult::Added);
  }
  for (int j = 0; j < 36; ++j) {
    char lead[3];
    std::snprintf(lead, sizeof lead, "%02x", 0x80 - j);
    ASSERT_EQ(net.nodes[2]->chain->votePool().addItem(
                  voteWithNumber(net.keys[4 + j].get(), std::string(lead) + std::string(62, '0'))),
              PoolAddResult::Added);
  }
  ASSERT_EQ(net.runHeight(6), 2);
  // A proposal carries no vote of a key outside the validators.
  ASSERT_EQ(net.lastBlock->getVotes().size(), 4u);

  for (uint64_t h = 7; h <= 26; ++h) {
    net.runHeight(h);
    const size_t rounds = starts(net, 0).size();
    const std::vector<int> expected =
        rounds < 7 ? std::vector<int>{2, 0, 3, 1} : std::vector<int>{0, 1, 2, 3};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(net.proposersOf(i), expected) << "height " << h;
  }
  EXPECT_EQ(starts(net, 0), (std::vector<uint64_t>{1, 5, 9, 13, 17, 21, 25}));
  for (int key = 4; key < 40; ++key)
    EXPECT_EQ(net.nodes[0]->engine().hasVote(net.keys[key]->getPublicKey()), -1) << key;
}

// A stored block's votes count only for the validators, whichever block
// carries them.
TEST(Consensus, AStoredBlocksVotesOfOtherKeysAreIgnored) {
  Net net(1);
  SealEngine& engine = net.nodes[0]->engine();
  EXPECT_EQ(engine.validators().size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(engine.isValidator(net.keys[i]->getPublicKey())) << i;
  EXPECT_FALSE(engine.isValidator(net.keys[4]->getPublicKey()));
  auto block = craftBlock(net.keys[0].get(), 2, 2, net.genesis->header->getHash(), c_genesisTime);
  block->setVotes({voteWithNumber(net.keys[4].get(), std::string(64, '0')),
                   voteWithNumber(net.keys[1].get(), std::string(64, '1'))});
  const std::vector<dev::utils::bytes<64>> before = engine.proposerKeys();
  EXPECT_TRUE(engine.processBlockVotes(block));
  EXPECT_EQ(engine.hasVote(net.keys[4]->getPublicKey()), -1);
  // The validator's lower number took its place; nothing was added.
  EXPECT_EQ(engine.proposerKeys(), before);
}

// More validators than a round holds: a round's list is the 32 lowest
// numbers (ties by key), at the bound; the 33rd is left out.
TEST(Consensus, ARoundHoldsTheLowest32Validators) {
  Net net(1, {}, 40);
  SealEngine& engine = net.nodes[0]->engine();
  ASSERT_EQ(engine.validators().size(), 40u);
  // The first round keeps the genesis order, all 40.
  ASSERT_EQ(engine.proposerKeys().size(), 40u);
  engine.startNewRound();
  const std::vector<dev::utils::bytes<64>> keys = engine.proposerKeys();
  ASSERT_EQ(keys.size(), 32u);
  // Numbers 10.., 20.., 30.. (30 keys), then of the ten 40.. keys the two
  // lowest public keys.
  std::vector<dev::utils::bytes<64>> forties;
  for (int i = 1; i < 40; i += 4) forties.push_back(net.keys[i]->getPublicKey());
  std::sort(forties.begin(), forties.end());
  std::set<dev::utils::bytes<64>> expected(forties.begin(), forties.begin() + 2);
  for (int i = 0; i < 40; ++i)
    if (i % 4 != 1) expected.insert(net.keys[i]->getPublicKey());
  EXPECT_EQ(std::set<dev::utils::bytes<64>>(keys.begin(), keys.end()), expected);
  EXPECT_EQ(engine.hasVote(forties[2]), -1);
  EXPECT_EQ(engine.hasVote(forties[1]), 31);
  // A validator left out of the round proposes as a non-proposer.
  const uint64_t start = engine.roundStartHeights().back();
  int outside = -1;
  for (int i = 1; i < 40; i += 4)
    if (net.keys[i]->getPublicKey() == forties[2]) outside = i;
  ASSERT_GE(outside, 0);
  auto block = craftBlock(net.keys[outside].get(), start + 1, 2, net.genesis->header->getHash(),
                          c_genesisTime + 1);
  testsupport::LogCapture log;
  EXPECT_EQ(engine.validateNewBlockProposer(block), dev::core::WrongProposer);
  EXPECT_EQ(log.messages(google::GLOG_ERROR),
            (std::vector<std::string>{
                "Incoming block height " + std::to_string(start + 1) +
                " is proposed by a non-proposer:" + forties[2].toString(false).substr(0, 5)}));
}

TEST(Consensus, AForkIsPunishedAndThePenaltyDecaysRoundByRound) {
  ForkedNet f;
  Net& net = f.net;
  SealEngine& engine = net.nodes[1]->engine();
  EXPECT_TRUE(engine.validatePunish(f.guilty));
  EXPECT_FALSE(engine.validatePunish(f.innocent));

  // Height 10 closes round 2: the punishment counts from round 3 on.
  uint64_t h = 10;
  net.runHeight(h);
  const SealEngine::Punishments expected{{net.keys[0]->getPublicKey(), {19, 7}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(net.nodes[i]->engine().punishments(), expected) << i;
    EXPECT_EQ(net.proposersOf(i), (std::vector<int>{2, 3, 1})) << i;
  }
  EXPECT_EQ(engine.hasPunish(f.guilty), std::make_pair(true, 1));
  EXPECT_EQ(engine.hasPunish(f.innocent), std::make_pair(false, -1));

  // Each round start lowers the penalty by one; node 0 votes again (from
  // the genesis block) in the round whose start finds it at 0.
  while (starts(net, 0).size() < 23) {
    const size_t before = starts(net, 0).size();
    net.runHeight(++h);
    const size_t rounds = starts(net, 0).size();
    if (rounds == before) continue;
    const uint64_t penalty = rounds >= 22 ? 0 : 19 - (rounds - 3);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(net.nodes[i]->engine().punishments().at(net.keys[0]->getPublicKey()),
                (std::vector<uint64_t>{penalty, 7}))
          << "round " << rounds;
      const std::vector<int> listed =
          rounds < 23 ? std::vector<int>{2, 3, 1} : std::vector<int>{2, 0, 3, 1};
      ASSERT_EQ(net.proposersOf(i), listed) << "round " << rounds;
    }
  }
  // The height that rolled round 23 went to node 2; node 0 is next.
  EXPECT_EQ(net.runHeight(++h), 0);
  EXPECT_EQ(net.runHeight(++h), 3);
}

TEST(Consensus, APunishmentRepeatingARecordedHeightStopsTheBlock) {
  ForkedNet f;
  Net& net = f.net;
  net.runHeight(10);
  SealEngine& engine = net.nodes[2]->engine();
  // A block carrying the guilty report again, then one for another height.
  auto again = std::make_shared<Block>(*net.lastBlock);
  again->setPunishes({f.guilty});
  EXPECT_FALSE(engine.processBlockPunishes(again));
  EXPECT_EQ(engine.punishments().at(net.keys[0]->getPublicKey()), (std::vector<uint64_t>{19, 7}));
}

TEST(Consensus, ProposedBlocksTakeItemsAndAStoreThatFailsPutsThemBack) {
  Net net(2);
  net.setHeight(2);
  net.beginAll();
  auto& chain = *net.nodes[0]->chain;
  std::vector<std::shared_ptr<dev::core::Transaction>> txs;
  for (int i = 0; i < 3; ++i) {
    auto tx = std::make_shared<dev::core::Transaction>();
    tx->data.data()[0] = static_cast<uint8_t>(i);
    tx->seal(net.keys[0].get());
    ASSERT_EQ(chain.transactionPool().addItem(tx), PoolAddResult::Added);
    ASSERT_EQ(net.nodes[1]->chain->transactionPool().addItem(tx), PoolAddResult::Added);
    txs.push_back(tx);
  }
  auto vote = voteWithNumber(net.keys[0].get(), std::string(64, 'c'));
  ASSERT_EQ(chain.votePool().addItem(vote), PoolAddResult::Added);

  // Height 3 is node 1's turn: node 0's proposal is refused and its items
  // return to the pools.
  net.setHeight(3);
  EXPECT_EQ(chain.proposeBlock(3), nullptr);
  EXPECT_EQ(chain.transactionPool().size(), 3u);
  EXPECT_TRUE(chain.votePool().contains(vote->hash));

  net.setHeight(2);
  std::shared_ptr<Block> block = chain.proposeBlock(2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->getTransactions().size(), 3u);
  EXPECT_EQ(block->getVotes().size(), 1u);
  EXPECT_EQ(chain.transactionPool().size(), 0u);
  EXPECT_EQ(chain.votePool().size(), 0u);
  // A second signal for the same height proposes nothing.
  ASSERT_EQ(chain.transactionPool().addItem(txs[0]), PoolAddResult::Added);
  EXPECT_EQ(chain.proposeBlock(2), nullptr);
  EXPECT_EQ(chain.transactionPool().size(), 1u);
  // Stored without validation the block leaves the pools alone; with
  // validation its items leave them.
  auto& other = *net.nodes[1]->chain;
  EXPECT_TRUE(other.storageNewBlock(block, false));
  EXPECT_EQ(other.transactionPool().size(), 3u);
  EXPECT_FALSE(other.storageNewBlock(block, true));  // already stored
  other.removeDuplicateTransactions(block);
  EXPECT_EQ(other.transactionPool().size(), 0u);
}

TEST(Consensus, ConstructionRefusesAGenesisWithoutVotesAndANonPositiveInterval) {
  Net net(0, {}, 0);
  std::atomic<SyncStatus> status{SyncStatus::InStep};
  std::atomic<bool> stop{false};
  auto options = net.options();
  EXPECT_THROW(
      Blockchain(net.genesis, net.keys[0].get(), 10, net.dir / "a", dev::db::DatabaseKind::MemoryDB,
                 nullptr, nullptr, c_interval, &status, net.keys[0].get(), &stop, options),
      std::invalid_argument);
  Net voted(0);
  for (int interval : {0, -5})
    EXPECT_THROW(Blockchain(voted.genesis, voted.keys[0].get(), 10, voted.dir / "b",
                            dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, interval, &status,
                            voted.keys[0].get(), &stop, options),
                 std::invalid_argument)
        << interval;
}

TEST(Consensus, TheHeightClockCatchesUpArithmetically) {
  Net net(1);
  SealEngine& engine = net.nodes[0]->engine();
  struct Case {
    int64_t offsetSeconds;
    uint64_t height;
  };
  for (Case c : {Case{-1, 0}, Case{0, 1}, Case{4, 1}, Case{5, 2}, Case{12, 3}, Case{15, 4},
                 Case{int64_t{5} * 1000000000, 1000000001}}) {
    net.clock->set(dev::core::timePointOfSeconds(c_genesisTime) +
                   std::chrono::seconds(c.offsetSeconds));
    const auto next = engine.tick();
    EXPECT_EQ(engine.currentHeight(), c.height) << c.offsetSeconds;
    EXPECT_EQ(next, dev::core::timePointOfSeconds(c_genesisTime + c.height * c_interval))
        << c.offsetSeconds;
  }
}

// A peer whose clock is a little ahead sends the first block of the next
// round while the local clock still shows the last height of this one: the
// clock check lets a height one above the clock through, and the round rolls
// for it, so the block is judged by the round it belongs to.
TEST(Consensus, AFirstBlockOfTheNextRoundFromAClockAheadRollsTheRound) {
  Net net(4);
  net.setHeight(2);
  net.beginAll();
  for (uint64_t h = 2; h <= 5; ++h) net.runHeight(h);
  // Still height 5, the round's last (S = 1, n = 4), three seconds later.
  net.clock->set(timeOfHeight(5) + std::chrono::seconds(3));
  for (auto& node : net.nodes) node->engine().tick();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(net.nodes[i]->engine().currentHeight(), 5u);
    ASSERT_EQ(starts(net, i), (std::vector<uint64_t>{1})) << i;
  }
  // Node 2, first of the sorted second round, is already at height 6.
  std::shared_ptr<Block> early = net.nodes[2]->engine().proposeNewBlock(6);
  testsupport::LogCapture log;
  net.deliver(early);
  EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(starts(net, i), (std::vector<uint64_t>{1, 5})) << i;
    EXPECT_EQ(net.proposersOf(i), (std::vector<int>{2, 0, 3, 1})) << i;
    EXPECT_TRUE(net.nodes[i]->chain->ledger().blockExist(early->header->getHash())) << i;
  }
  // Two above the clock is still refused, and nothing rolls for it.
  auto* k0 = net.keys[0].get();
  auto tooEarly = craftBlock(k0, 7, 6, early->header->getHash(), c_genesisTime + 5 * c_interval);
  EXPECT_EQ(net.nodes[1]->chain->submitBlock(tooEarly, true), dev::core::HeightAboveClock);
  EXPECT_EQ(starts(net, 1), (std::vector<uint64_t>{1, 5}));
}

}  // namespace
