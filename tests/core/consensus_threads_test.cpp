// Threaded nodes: the engine's own threads on a manual clock, channels with
// receivers, and shutdown that returns promptly whoever is (not) listening.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/core/ConsensusNet.h"

namespace {

using namespace consensustest;
using dev::core::SealEngine;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds c_poll(100);

struct ThreadedNode {
  std::atomic<SyncStatus> status{SyncStatus::InStep};
  std::atomic<bool> stop{false};
  SealEngine::HeightChannel propose;
  SealEngine::RoundChannel round;
  std::unique_ptr<Blockchain> chain;
  std::thread proposer, rounds;
};

dev::core::BlockchainOptions threadedOptions(Net& net) {
  dev::core::BlockchainOptions o;
  o.engine.clock = net.clock;
  o.engine.pollPeriod = c_poll;
  o.engine.forkChoice = [](size_t) { return size_t{0}; };
  return o;
}

// glog converts times with mktime on every line, and with TZ unset the C
// library re-reads its zone setting each time, under a lock that the thread
// checker cannot see. Naming the zone (the same local one) makes those calls
// read-only after the first, which happens here, before any thread.
class TimeZoneOnce : public testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
  }
};
testing::Environment* const g_timeZone = testing::AddGlobalTestEnvironment(new TimeZoneOnce);

// How long stopping may take in these tests: far above the engine's poll
// period, far below "never".
constexpr std::chrono::seconds c_shutdownBound{5};

// Polls `done` until it holds or a real-time deadline passes.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ConsensusThreads, FourThreadedNodesRunThreeRoundsAndStopWithinABound) {
  Net net(0);
  std::vector<std::unique_ptr<ThreadedNode>> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.emplace_back(new ThreadedNode());
    ThreadedNode& n = *nodes.back();
    n.chain.reset(new Blockchain(net.genesis, net.keys[i].get(), 100, net.dir / std::to_string(i),
                                 dev::db::DatabaseKind::MemoryDB, &n.propose, &n.round, c_interval,
                                 &n.status, net.keys[i].get(), &n.stop, threadedOptions(net)));
  }
  for (int i = 0; i < 4; ++i) {
    ThreadedNode& n = *nodes[i];
    n.proposer = std::thread([&nodes, i] {
      ThreadedNode& self = *nodes[i];
      unsigned long long height = 0;
      while (self.propose.pop(height) == boost::fibers::channel_op_status::success) {
        std::shared_ptr<Block> block = self.chain->proposeBlock(height);
        if (!block) continue;
        for (int j = 0; j < 4; ++j)
          if (j != i) nodes[j]->chain->storageNewBlock(block, true);
      }
    });
    n.rounds = std::thread([&n] {
      bool signal = false;
      while (n.round.pop(signal) == boost::fibers::channel_op_status::success) {
      }
    });
  }
  net.clock->set(timeOfHeight(2));
  for (auto& n : nodes) n->chain->start();

  // Each height: the clock moves a poll period at a time until every node
  // has stored that height's block.
  for (uint64_t h = 2; h <= 13; ++h) {
    net.clock->set(dev::core::timePointOfSeconds(c_genesisTime + (h - 1) * c_interval));
    // Every node's height clock shows h before any consensus loop polls:
    // otherwise the proposer of h may send its block to a node whose clock
    // thread has not run yet on a busy machine, and that node refuses a block
    // more than the allowed skew above its clock.
    ASSERT_TRUE(waitFor(
        [&] {
          for (auto& n : nodes)
            if (n->chain->engine().currentHeight() < h) return false;
          return true;
        },
        std::chrono::seconds(10)))
        << "clocks at height " << h;
    bool stored = false;
    for (int poll = 0; poll < 40 && !stored; ++poll) {
      net.clock->advance(c_poll);
      stored = waitFor(
          [&] {
            for (auto& n : nodes)
              if (n->chain->ledger().ledgerHeight() < h) return false;
            return true;
          },
          std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(stored) << "height " << h;
  }
  for (auto& n : nodes) {
    EXPECT_EQ(n->chain->ledger().ledgerIndex(), 13u);
    EXPECT_EQ(n->chain->engine().roundStartHeights(), (std::vector<uint64_t>{1, 5, 9}));
    EXPECT_EQ(n->status.load(), SyncStatus::InStep);
  }

  const auto begin = Clock::now();
  for (auto& n : nodes) n->stop.store(true);
  for (auto& n : nodes) {
    n->propose.close();
    n->round.close();
  }
  for (auto& n : nodes) {
    n->proposer.join();
    n->rounds.join();
  }
  for (auto& n : nodes) n->chain.reset();
  // Generous enough for a loaded machine under ThreadSanitizer; a hang would
  // never come back at all.
  EXPECT_LT(Clock::now() - begin, c_shutdownBound);
}

TEST(ConsensusThreads, DestroyingAnEngineBlockedOnItsChannelReturnsPromptly) {
  Net net(0);
  ThreadedNode n;  // nobody pops its channels
  n.chain.reset(new Blockchain(net.genesis, net.keys[0].get(), 100, net.dir / "0",
                               dev::db::DatabaseKind::MemoryDB, &n.propose, &n.round, c_interval,
                               &n.status, net.keys[0].get(), &n.stop, threadedOptions(net)));
  net.clock->set(timeOfHeight(2));  // node 0's turn
  n.chain->start();
  ASSERT_TRUE(waitFor([&] { return n.chain->engine().currentHeight() == 2; }));
  for (int i = 0; i < 5; ++i) net.clock->advance(c_poll);  // the loop reaches its push
  const auto begin = Clock::now();
  n.chain.reset();  // the shared stop flag is never set
  EXPECT_LT(Clock::now() - begin, c_shutdownBound);
}

TEST(ConsensusThreads, AnUnknownParentIsAnnouncedOnlyAboveIndexOne) {
  Net net(0);
  ThreadedNode n;
  auto options = threadedOptions(net);
  options.engine.manual = true;
  n.chain.reset(new Blockchain(net.genesis, net.keys[0].get(), 100, net.dir / "0",
                               dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, c_interval,
                               &n.status, net.keys[0].get(), &n.stop, options));
  net.clock->set(timeOfHeight(12));
  n.chain->engine().tick();
  // The receiver takes announcements until the channel is closed.
  std::vector<unsigned long long> announced;
  Blockchain::MissingParentChannel& channel = n.chain->missingParentChannel();
  std::thread receiver([&] {
    unsigned long long index = 0;
    while (channel.pop(index) == boost::fibers::channel_op_status::success)
      announced.push_back(index);
  });
  const bytes<32> unknown(std::string(64, 'e'));
  auto* key = net.keys[1].get();
  for (uint64_t index : {0, 1})
    EXPECT_EQ(n.chain->submitBlock(craftBlock(key, 10, index, unknown, c_genesisTime + 40), true),
              dev::core::UnknownParent);
  EXPECT_EQ(n.chain->submitBlock(craftBlock(key, 10, 10, unknown, c_genesisTime + 40), true),
            dev::core::UnknownParent);
  n.chain->closeMissingParentChannel();
  receiver.join();
  EXPECT_EQ(announced, (std::vector<unsigned long long>{9}));
}

// While a peer's block has its items' signatures checked, the node's own
// proposal is checked and stored: the item checks hold no lock a store needs.
TEST(ConsensusThreads, ProposingGoesOnWhileABlocksItemsAreVerified) {
  Net net(0);
  net.clock->set(timeOfHeight(2));
  CountingKey verifier;
  ThreadedNode n;
  auto options = threadedOptions(net);
  options.engine.manual = true;
  n.chain.reset(new Blockchain(net.genesis, net.keys[0].get(), 100, net.dir / "0",
                               dev::db::DatabaseKind::MemoryDB, nullptr, nullptr, c_interval,
                               &n.status, &verifier, &n.stop, options));
  n.chain->engine().tick();
  // Height 3 is node 1's (genesis order), one above the clock.
  auto* signer = net.keys[5].get();
  const auto big = blockWithTransactions(net.keys[1].get(), 3, 2, net.genesis->header->getHash(),
                                         c_genesisTime + c_interval + 1, signer, 30, 30);
  verifier.gate(signer->getPublicKey());
  int peerResult = -1;
  std::thread peer([&] { peerResult = n.chain->submitBlock(big, true); });
  ASSERT_TRUE(verifier.waitUntilHeld(std::chrono::seconds(10)));

  std::future<std::shared_ptr<Block>> own =
      std::async(std::launch::async, [&] { return n.chain->proposeBlock(2); });
  const bool proposedMeanwhile = own.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  verifier.release();
  peer.join();
  const std::shared_ptr<Block> proposed = own.get();
  EXPECT_TRUE(proposedMeanwhile);
  ASSERT_NE(proposed, nullptr);
  EXPECT_EQ(peerResult, dev::core::Valid);
  EXPECT_TRUE(n.chain->ledger().blockExist(proposed->header->getHash()));
  EXPECT_TRUE(n.chain->ledger().blockExist(big->header->getHash()));
}

}  // namespace
