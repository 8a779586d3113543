// The blockchain as the node's front door: every kind of bad block from a
// peer gets its result code and its log line and leaves the ledger and the
// round state as they were; a store reopened after a stop or a kill.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/LevelDB.h"
#include "tests/core/ConsensusNet.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace consensustest;
using dev::core::SealEngine;

// What a refused block must leave unchanged.
struct Snapshot {
  uint64_t height, index;
  std::vector<uint64_t> starts;
  std::vector<bytes<64>> proposers;
  SealEngine::Punishments punishments;
  uint64_t lastSyncHeight;
  // The fields are compared one by one, so a field added to the struct must be added here too, or
  // a refused block could change it without any test failing.
  bool operator==(const Snapshot& o) const {
    return height == o.height && index == o.index && starts == o.starts &&
           proposers == o.proposers && punishments == o.punishments &&
           lastSyncHeight == o.lastSyncHeight;
  }
};

// The braces fill the struct in declaration order. Height and index are both uint64_t, so swapping
// the two would still compile and only show up as wrong values in the tests.
Snapshot snapshot(Blockchain& chain) {
  SealEngine& e = chain.engine();
  return {chain.ledger().ledgerHeight(),
          chain.ledger().ledgerIndex(),
          e.roundStartHeights(),
          e.proposerKeys(),
          e.punishments(),
          e.lastSyncHeight()};
}

// The first five hex digits of a public key, the form in which the proposer error lines quote it.
std::string prefix5(const bytes<64>& key) { return key.toString(false).substr(0, 5); }

TEST(Blockchain, EveryBadBlockFromAPeerGetsItsCodeAndLineAndLeavesNoTrace) {
  Net net(1);
  net.setHeight(2);
  net.beginAll();
  // Node 0 alone plays every proposer of the first round (heights 2..5),
  // then the clock moves to height 6, the first of round 2 (S = 5, order
  // 2, 0, 3, 1).
  std::vector<std::shared_ptr<Block>> chain{net.genesis};
  for (uint64_t h = 2; h <= 5; ++h) {
    net.setHeight(h);
    const auto& parent = chain.back();
    chain.push_back(craftBlock(net.keys[h - 2].get(), h, h, parent->header->getHash(),
                               c_genesisTime + (h - 1) * c_interval + 1));
    ASSERT_EQ(net.nodes[0]->chain->submitBlock(chain.back(), true), dev::core::Valid) << h;
  }
  net.setHeight(6);
  net.step(0);
  Blockchain& node = *net.nodes[0]->chain;
  ASSERT_EQ(node.engine().roundStartHeights(), (std::vector<uint64_t>{1, 5}));

  const auto& tip = chain[4];
  const bytes<32> tipHash = tip->header->getHash();
  const uint64_t now = c_genesisTime + 5 * c_interval + 1;  // 1700000026
  auto* k0 = net.keys[0].get();
  auto* k2 = net.keys[2].get();
  auto* outsider = net.keys[9].get();

  struct Case {
    std::string name;
    std::function<std::shared_ptr<Block>()> make;
    int code;
    std::vector<std::string> errors;  // empty: no ERROR line
  };
  auto tampered = [&] {
    auto b = craftBlock(k2, 6, 6, tipHash, now);
    b->header->setExtraData("changed after sealing");
    return b;
  };
  const std::shared_ptr<Block> badSeal = tampered();
  const std::string badSealHash = badSeal->header->getHash().toString(false).substr(0, 8);
  const std::vector<Case> cases{
      {"already stored", [&] { return tip; }, dev::core::AlreadyStored, {}},
      {"bad seal",
       [&] { return badSeal; },
       dev::core::BadSeal,
       {"0 区块Seal验证不通过, height: 6, index: 6, votes count: 0, transaction count: 0, punish "
        "count: 0, hash: \x1b[36m#" +
        badSealHash + "…\x1b[0m"}},
      {"unknown parent",
       [&] {
         return craftBlock(k2, 6, 6, bytes<32>(std::string("abcdef") + std::string(58, '1')), now);
       },
       dev::core::UnknownParent,
       {"0 Incoimg block's parent is not exist, height: 6, parent hash: abcde"}},
      {"height equal to the parent's",
       [&] { return craftBlock(k2, 5, 6, tipHash, now); },
       dev::core::HeightNotAboveParent,
       {"Incoimg block height 5 is less than parent height 5"}},
      {"index two above the parent's",
       [&] { return craftBlock(k2, 6, 7, tipHash, now); },
       dev::core::WrongIndex,
       {"Wrong incoimg block index 7 is wrong, want 6"}},
      {"timestamp equal to the parent's",
       [&] { return craftBlock(k2, 6, 6, tipHash, now - c_interval); },
       dev::core::TimestampNotAboveParent,
       {"Incoming block timestamp 1700000021 is not after its parent's 1700000021"}},
      {"height two above the clock",
       [&] { return craftBlock(k0, 8, 6, tipHash, now); },
       dev::core::HeightAboveClock,
       {"Incoming block height 8 is above the current height 6"}},
      {"timestamp past one interval ahead",
       [&] { return craftBlock(k2, 6, 6, tipHash, now + c_interval + 1); },
       dev::core::TimestampInFuture,
       {"Incoming block timestamp 1700000032 is ahead of the local time 1700000026"}},
      {"height of the closed round",
       [&] { return craftBlock(net.keys[3].get(), 5, 5, chain[3]->header->getHash(), now); },
       dev::core::NotInRound,
       {"Incoming block height 5 is not at this round"}},
      {"another proposer's height",
       [&] { return craftBlock(k0, 6, 6, tipHash, now); },
       dev::core::WrongProposer,
       {"Incoming block height 6 is proposed by an another proposer:" +
        prefix5(k0->getPublicKey())}},
      {"proposed by a key outside the validators",
       [&] { return craftBlock(outsider, 6, 6, tipHash, now); },
       dev::core::NotValidator,
       {"0 Incoming block height 6 is proposed by a key outside the validators:" +
        prefix5(outsider->getPublicKey())}},
  };
  for (const Case& c : cases) {
    const Snapshot before = snapshot(node);
    const std::shared_ptr<Block> block = c.make();
    const bool wasStored = node.ledger().blockExist(block->header->getHash());
    testsupport::LogCapture log;
    EXPECT_EQ(node.submitBlock(block, true), c.code) << c.name;
    EXPECT_EQ(log.messages(google::GLOG_ERROR), c.errors) << c.name;
    EXPECT_TRUE(snapshot(node) == before) << c.name;
    EXPECT_EQ(node.ledger().blockExist(block->header->getHash()), wasStored) << c.name;
  }
  // The right block at that height still goes in.
  EXPECT_EQ(node.submitBlock(craftBlock(k2, 6, 6, tipHash, now), true), dev::core::Valid);
  EXPECT_TRUE(node.validateNewBlockParent(craftBlock(
                  k0, 7, 7, node.ledger().getBlock(6).at(0)->header->getHash(), now + 5)) ==
              dev::core::Valid);
}

// Every block below carries 40 transactions of which the last has a broken
// signature, plus one other fault (or none): the cheaper check refuses it
// first, with its own code and line, and no item signature is checked for a
// block that a parent, clock, header or proposer check refuses. A vote text
// longer than generated ones is refused before any item is verified.
TEST(Blockchain, ChecksRunCheapestFirstAndItemSignaturesLast) {
  Net net(0);
  net.clock->set(timeOfHeight(2));
  CountingKey verifier;
  std::atomic<SyncStatus> status{SyncStatus::InStep};
  std::atomic<bool> stop{false};
  Blockchain chain(net.genesis, net.keys[0].get(), 100, net.dir / "c",
                   dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, c_interval, &status,
                   &verifier, &stop, net.options());
  chain.closeMissingParentChannel();
  chain.engine().tick();
  ASSERT_EQ(chain.engine().currentHeight(), 2u);

  auto* k0 = net.keys[0].get();  // proposer of height 2 (genesis order 0, 1, 2, 3)
  auto* k1 = net.keys[1].get();
  auto* signer = net.keys[5].get();
  const bytes<32> genesisHash = net.genesis->header->getHash();
  const bytes<32> unknown(std::string("abcdef") + std::string(58, '1'));
  const uint64_t now = c_genesisTime + c_interval + 1;  // 1700000006
  auto withBadItem = [&](dev::crypto::KeyFace* key, uint64_t height, uint64_t index,
                         const bytes<32>& parent, uint64_t timestamp) {
    return blockWithTransactions(key, height, index, parent, timestamp, signer, 40, 39);
  };
  auto withVote = [&](const std::string& number, const std::string& proof) {
    Blockheader header(2, 2, k0->getPublicKey());
    header.setParentHash(genesisHash);
    header.setTimestamp(now);
    auto block = std::make_shared<Block>(header);
    auto vote = std::make_shared<Vote>();
    vote->number = number;
    vote->proof = proof;
    vote->seal(signer);
    block->setVotes({vote});
    block->seal(k0);
    return block;
  };
  const std::shared_ptr<Block> badHeader = withBadItem(k0, 2, 2, genesisHash, now);
  badHeader->header->setExtraData("changed after sealing");
  const std::shared_ptr<Block> badItem = withBadItem(k0, 2, 2, genesisHash, now);
  auto info = [](const std::shared_ptr<Block>& b) {
    return " height: 2, index: 2, votes count: 0, transaction count: 40, punish count: 0, hash: "
           "\x1b[36m#" +
           b->header->getHash().toString(false).substr(0, 8) + "…\x1b[0m";
  };

  struct Case {
    std::string name;
    std::shared_ptr<Block> block;
    int code;
    std::vector<std::string> errors;
    int verifications;
  };
  const std::vector<Case> cases{
      {"proposed by a key outside the validators, on an unknown parent",
       withBadItem(net.keys[9].get(), 2, 2, unknown, now),
       dev::core::NotValidator,
       {"0 Incoming block height 2 is proposed by a key outside the validators:" +
        prefix5(net.keys[9]->getPublicKey())},
       0},
      {"unknown parent",
       withBadItem(k0, 2, 2, unknown, now),
       dev::core::UnknownParent,
       {"0 Incoimg block's parent is not exist, height: 2, parent hash: abcde"},
       0},
      {"index two above the parent's",
       withBadItem(k0, 2, 3, genesisHash, now),
       dev::core::WrongIndex,
       {"Wrong incoimg block index 3 is wrong, want 2"},
       0},
      {"timestamp equal to the parent's",
       withBadItem(k0, 2, 2, genesisHash, c_genesisTime),
       dev::core::TimestampNotAboveParent,
       {"Incoming block timestamp 1700000000 is not after its parent's 1700000000"},
       0},
      {"height two above the clock",
       withBadItem(k0, 4, 2, genesisHash, now),
       dev::core::HeightAboveClock,
       {"Incoming block height 4 is above the current height 2"},
       0},
      {"timestamp past one interval ahead",
       withBadItem(k0, 2, 2, genesisHash, now + c_interval + 1),
       dev::core::TimestampInFuture,
       {"Incoming block timestamp 1700000012 is ahead of the local time 1700000006"},
       0},
      {"header hash broken",
       badHeader,
       dev::core::BadSeal,
       {"0 区块Seal验证不通过," + info(badHeader)},
       0},
      {"another proposer's height",
       withBadItem(k1, 2, 2, genesisHash, now),
       dev::core::WrongProposer,
       {"Incoming block height 2 is proposed by an another proposer:" +
        prefix5(k1->getPublicKey())},
       1},
      {"vote number of 65 digits",
       withVote(std::string(65, 'a'), std::string(64, 'b')),
       dev::core::BadItem,
       {"0 Incoming block carries a vote text longer than 64 digits, height: 2"},
       1},
      {"vote proof of 65 digits",
       withVote(std::string(64, 'a'), std::string(65, 'b')),
       dev::core::BadItem,
       {"0 Incoming block carries a vote text longer than 64 digits, height: 2"},
       1},
      {"only the last item's signature broken",
       badItem,
       dev::core::BadSeal,
       {"0 区块Seal验证不通过," + info(badItem)},
       41},
      {"vote texts of 64 digits",
       withVote(std::string(64, 'a'), std::string(64, 'b')),
       dev::core::Valid,
       {},
       2},
  };
  for (const Case& c : cases) {
    verifier.verifications = 0;
    testsupport::LogCapture log;
    EXPECT_EQ(chain.submitBlock(c.block, true), c.code) << c.name;
    EXPECT_EQ(log.messages(google::GLOG_ERROR), c.errors) << c.name;
    EXPECT_EQ(verifier.verifications.load(), c.verifications) << c.name;
    EXPECT_EQ(chain.ledger().blockExist(c.block->header->getHash()), c.code == dev::core::Valid)
        << c.name;
  }
}

TEST(Blockchain, WhileSyncingBlocksRollRoundsWithoutAProposerCheck) {
  Net net(1);
  net.setHeight(20);
  auto& node = *net.nodes[0];
  node.status.store(SyncStatus::Syncing);
  // Heights 2..5 fill round 1 (S = 1, n = 4); 7 is past its end and rolls
  // the round once; a second block at 7 does not roll again.
  std::vector<std::shared_ptr<Block>> chain{net.genesis};
  for (uint64_t h : {2, 3, 7}) {
    chain.push_back(craftBlock(net.keys[1].get(), h, chain.size() + 1,
                               chain.back()->header->getHash(), c_genesisTime + h));
    ASSERT_EQ(node.chain->submitBlock(chain.back(), true), dev::core::Valid) << h;
  }
  EXPECT_EQ(node.engine().roundStartHeights(), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(node.engine().lastSyncHeight(), 7u);
  auto sibling =
      craftBlock(net.keys[2].get(), 7, 4, chain[2]->header->getHash(), c_genesisTime + 8);
  ASSERT_EQ(node.chain->submitBlock(sibling, true), dev::core::Valid);
  EXPECT_EQ(node.engine().roundStartHeights(), (std::vector<uint64_t>{1, 5}));
  // Syncing checks no proposer, yet a block of a key outside the validators
  // is refused all the same, and rolls nothing.
  auto outsider =
      craftBlock(net.keys[9].get(), 12, 5, chain[3]->header->getHash(), c_genesisTime + 12);
  EXPECT_EQ(node.chain->submitBlock(outsider, true), dev::core::NotValidator);
  EXPECT_FALSE(node.chain->ledger().blockExist(outsider->header->getHash()));
  EXPECT_EQ(node.engine().roundStartHeights(), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(node.engine().lastSyncHeight(), 7u);
}

// Three rounds with a fork and its punishment, with node 0 on LevelDB;
// stopping and reopening it gives the state of a node that never stopped.
TEST(Blockchain, AReopenedStoreRebuildsTheRoundsOfANodeThatNeverStopped) {
  // Building ForkedNet already runs the network through height 9, with the fork at 7 and both
  // reports sent in, so the loop goes on at 10.
  ForkedNet f({0});
  Net& net = f.net;
  for (uint64_t h = 10; h <= 13; ++h) net.runHeight(h);
  // Two reports were put in the pool but only one punishment results: the report against node 1
  // rests on blocks that node 0 made, and it has no effect.
  ASSERT_EQ(net.nodes[1]->engine().punishments().size(), 1u);
  net.setHeight(14);
  for (int i = 0; i < 4; ++i) net.step(i);  // closes round 3

  // Net::open closes the old blockchain before it opens a new one on the same directory. It does
  // not start consensus, so beginConsensus must follow. All nodes are then stepped at the same
  // height, so that the snapshots are comparable.
  net.open(0);
  net.nodes[0]->engine().beginConsensus();
  for (int i = 0; i < 4; ++i) net.step(i);
  const Snapshot reopened = snapshot(*net.nodes[0]->chain);
  EXPECT_TRUE(reopened == snapshot(*net.nodes[1]->chain));
  // Round starts advance by the number of proposers: 1, 5 and 9 are four apart, but 12 is only
  // three on, because the punished node 0 has no place in that round.
  EXPECT_EQ(reopened.starts, (std::vector<uint64_t>{1, 5, 9, 12}));
  EXPECT_EQ(reopened.height, 13u);
  EXPECT_EQ(reopened.punishments.at(net.keys[0]->getPublicKey()), (std::vector<uint64_t>{18, 7}));
  EXPECT_EQ(net.nodes[0]->engine().isProposer(), false);

  // The network goes on with the reopened node in it.
  for (uint64_t h = 14; h <= 17; ++h) net.runHeight(h);
  EXPECT_TRUE(snapshot(*net.nodes[0]->chain) == snapshot(*net.nodes[1]->chain));
}

// One proposer, so every height is a round: only the last 32 round starts
// are kept (at the bound and one past it), and a node reopened on its store
// reads its saved round state instead of replaying the chain from the
// genesis block; a saved state it cannot use makes it replay, to the same
// state.
TEST(Blockchain, RoundStartsAreBoundedAndAReopenedNodeDoesNotReplayTheChain) {
  // Node 0 is on LevelDB and holds the only genesis vote, so it proposes every height. Node 1
  // stays in memory, is never reopened and serves as the reference.
  Net net(2, {0}, 1);
  net.setHeight(2);
  net.beginAll();
  for (uint64_t h = 2; h <= 33; ++h) ASSERT_EQ(net.runHeight(h), 0) << h;
  // Height h opens the round that starts at h - 1, so running to height 33 gives the starts 1 to
  // 32, exactly the bound.
  std::vector<uint64_t> expected;
  for (uint64_t start = 1; start <= 32; ++start) expected.push_back(start);
  EXPECT_EQ(net.nodes[1]->engine().roundStartHeights(), expected);
  EXPECT_EQ(net.nodes[1]->engine().roundCount(), 32u);
  ASSERT_EQ(net.runHeight(34), 0);
  // Height 34 adds start 33 and pushes out start 1. The list stays at 32 entries while roundCount
  // goes on to 33, since it also counts rounds no longer kept.
  expected.erase(expected.begin());
  expected.push_back(33);
  EXPECT_EQ(net.nodes[1]->engine().roundStartHeights(), expected);
  EXPECT_EQ(net.nodes[1]->engine().roundCount(), 33u);
  for (uint64_t h = 35; h <= 45; ++h) ASSERT_EQ(net.runHeight(h), 0) << h;

  // The capture starts before the store is opened, so lines logged while opening and while
  // starting consensus are both returned.
  auto reopen = [&] {
    testsupport::LogCapture log;
    net.open(0);
    net.nodes[0]->engine().beginConsensus();
    return log.lines();
  };
  // Replaying shows itself by log lines that begin with this text; rfind with position 0 matches
  // only at the beginning of the message.
  auto replayed = [](const std::vector<testsupport::LogLine>& lines) {
    for (const auto& line : lines)
      if (line.message.rfind("getBlocksAtRound: ", 0) == 0) return true;
    return false;
  };
  std::vector<testsupport::LogLine> lines = reopen();
  EXPECT_FALSE(replayed(lines));
  EXPECT_TRUE(snapshot(*net.nodes[0]->chain) == snapshot(*net.nodes[1]->chain));
  // At height 45 the latest start is 44, so 44 rounds have been opened, and the 32 kept run from
  // 13 to 44.
  EXPECT_EQ(net.nodes[0]->engine().roundCount(), 44u);
  EXPECT_EQ(net.nodes[0]->engine().roundStartHeights().front(), 13u);
  for (uint64_t h = 46; h <= 48; ++h) ASSERT_EQ(net.runHeight(h), 0) << h;
  EXPECT_TRUE(snapshot(*net.nodes[0]->chain) == snapshot(*net.nodes[1]->chain));

  // A saved state that does not hold together is not used.
  net.nodes[0]->chain->ledger().extrasDB().insert(SealEngine::c_roundStateKey, "{\"count\":0}");
  // The bad value was written through the node's own open store, because LevelDB lets only one
  // opener at a time have a database. Reopening closes that store and then reads the value back.
  lines = reopen();
  EXPECT_TRUE(replayed(lines));
  // The whole list of warnings is compared, so a second warning would fail the test as well as a
  // missing one.
  std::vector<std::string> warnings;
  for (const auto& line : lines)
    if (line.severity == google::GLOG_WARNING) warnings.push_back(line.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Saved round state unreadable (inconsistent "
                                                "rounds); the rounds are rebuilt from the genesis "
                                                "block"}));
  EXPECT_TRUE(snapshot(*net.nodes[0]->chain) == snapshot(*net.nodes[1]->chain));
  EXPECT_EQ(net.nodes[0]->engine().roundCount(), 47u);
}

// A node killed while storing blocks leaves a ledger whose every listed hash
// resolves to a stored block.
TEST(Blockchain, AStoreKilledWhileStoringStaysConsistent) {
  // No store is open when the process forks: a fork copies only the calling thread, and LevelDB
  // has a background thread and a file lock. Parent and child each open node 0 themselves, and
  // open(0) takes its database kind from the entry added to kinds here.
  Net net(0);
  net.kinds.push_back(dev::db::DatabaseKind::LevelDB);
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    net.nodes.emplace_back(new Node());
    net.nodes[0]->status.store(SyncStatus::Syncing);
    // The clock is set far ahead so that the heights the loop reaches stay below it.
    net.clock->set(timeOfHeight(1u << 30));
    net.open(0);
    Blockchain& chain = *net.nodes[0]->chain;
    bytes<32> parent = net.genesis->header->getHash();
    // The child never leaves this loop except by the kill or by _exit. Returning would run the
    // remaining tests a second time, and _exit also skips the destructors of objects shared with
    // the parent's copy, such as the temporary directory.
    for (uint64_t h = 2;; ++h) {
      // Unsealed blocks with made-up hashes: stored without validation.
      Blockheader header(h, h, net.keys[1]->getPublicKey());
      header.setParentHash(parent);
      header.setTimestamp(c_genesisTime + h);
      bytes<32> hash;
      // The height goes into the first eight bytes, lowest byte first, so 300 becomes 2c 01
      // followed by zeros. Each height thus has its own hash, and the next block can name it as
      // parent.
      for (int i = 0; i < 8; ++i) hash.data()[i] = static_cast<uint8_t>(h >> (8 * i));
      hash.data()[31] = 0x77;
      header.setHash(hash);
      auto block = std::make_shared<Block>(header);
      block->setTransactions({std::make_shared<dev::core::Transaction>()});
      if (!chain.storageNewBlock(block, false)) _exit(3);
      parent = hash;
      // One byte is sent only after storageNewBlock has returned, so every byte the parent reads
      // stands for a block whose storing had finished.
      const char one = 1;
      if (write(progress[1], &one, 1) != 1) _exit(4);
    }
  }
  // The parent must close its own writing end. While that stays open, read would block instead of
  // returning 0 if the child ended early, and the test would hang.
  close(progress[1]);
  int stored = 0;
  char buffer[64];
  while (stored < 200) {
    // One read may return several bytes, each for one block, so the count grows by n and may pass
    // 200.
    const ssize_t n = read(progress[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the child ended early";
    stored += static_cast<int>(n);
  }
  // The child is still storing at this moment, so the kill can fall anywhere within a write, and
  // SIGKILL leaves it no chance to clean up.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting ensures the child is gone, and with it its lock on the database, before the parent
  // opens the same directory. The next check tells the kill apart from the child's own exits with
  // 3 or 4.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  close(progress[0]);

  net.nodes.emplace_back(new Node());
  net.nodes[0]->status.store(SyncStatus::Syncing);
  net.clock->set(timeOfHeight(1u << 30));
  net.open(0);
  dev::core::Ledger& ledger = net.nodes[0]->chain->ledger();
  // The first block sent is at height 2, so 200 bytes mean that blocks up to height 201 were
  // stored.
  ASSERT_GE(ledger.ledgerHeight(), 200u);
  EXPECT_EQ(ledger.ledgerHeight(), ledger.ledgerIndex());
  // Heights and indexes were made equal, one block each, so both lookups must give exactly one
  // entry. A null pointer would be a listed hash without its block. Height 1 is left out of the
  // parent check because the genesis block has no stored parent.
  for (uint64_t h = 1; h <= ledger.ledgerHeight(); ++h) {
    const auto atHeight = ledger.getBlock(h);
    const auto atIndex = ledger.getBlockByIndex(h);
    ASSERT_EQ(atHeight.size(), 1u) << h;
    ASSERT_EQ(atIndex.size(), 1u) << h;
    ASSERT_NE(atHeight[0], nullptr) << h;
    ASSERT_NE(atIndex[0], nullptr) << h;
    if (h > 1) {
      EXPECT_TRUE(ledger.blockExist(atHeight[0]->header->getParentHash())) << h;
    }
  }
}

// The blockchain opens its stores with the tuning of its options: a tuning
// out of range is refused before anything is opened, and an uncompressed one
// writes a mebibyte of zero bytes, left in the log of a store that ran with
// the defaults, to a table at full size when it opens the store.
TEST(Blockchain, OpensItsStoresWithTheTuningOfItsOptions) {
  Net net(0);
  std::atomic<SyncStatus> status{SyncStatus::InStep};
  std::atomic<bool> stop{false};
  // Each call opens the same directory, so the returned blockchain must be destroyed before the
  // next one is opened there.
  auto open = [&](const dev::db::StoreTuning& tuning) {
    dev::core::BlockchainOptions options = net.options();
    options.storeTuning = tuning;
    return std::make_unique<Blockchain>(net.genesis, net.keys[0].get(), 100, net.dir / "c",
                                        dev::db::DatabaseKind::LevelDB, nullptr, nullptr,
                                        c_interval, &status, net.keys[0].get(), &stop, options);
  };
  try {
    // 65535 is one below the smallest write buffer allowed, so it tests the bound itself.
    open(dev::db::StoreTuning{false, 65535});
    FAIL() << "no throw";
  } catch (const dev::db::DatabaseError& e) {
    const std::string* comment = boost::get_error_info<dev::core::errinfo_comment>(e);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(*comment, "write buffer of 65535 bytes outside 65536..1073741824");
  }
  // This must come before the store is written below, which creates the directory.
  EXPECT_FALSE(boost::filesystem::exists(net.dir / "c"));

  const dev::db::DatabasePaths paths(net.dir / "c", net.genesis->header->getHash());
  // The store is a temporary that closes at the end of this statement, freeing the directory for
  // the blockchain opened next. The paths are built from the same root and genesis hash, so both
  // use the same blocks database.
  dev::db::LevelDB(paths.blocksPath(), dev::db::LevelDB::defaultReadOptions(),
                   dev::db::LevelDB::defaultWriteOptions(), dev::db::LevelDB::defaultDBOptions())
      .insert("zeros", std::string(1048576, '\0'));
  open(dev::db::StoreTuning{false, 16777216}).reset();
  // Sums the table files only, since the log would hold the zeros in full whatever the tuning. A
  // mebibyte of zeros compresses to a small fraction, so a total above 1048576 shows that the
  // table was written uncompressed.
  uintmax_t tableBytes = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(paths.blocksPath()))
    if (entry.path().extension() == ".ldb") tableBytes += boost::filesystem::file_size(entry);
  EXPECT_GT(tableBytes, 1048576u);
}

}  // namespace
