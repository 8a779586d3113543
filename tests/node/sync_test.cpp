// Block synchronisation between running nodes on loopback: a node that is
// behind fetches from one that is ahead, peers that misbehave are dropped or
// left alone, nodes of another genesis block are refused, and a network that
// was stopped as a whole starts again. The engines run on a clock the test
// holds still (or moves), so only the synchroniser moves the sync status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/SealEngine.h"
#include "core/blockchain.h"
#include "node/SyncFetcher.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "tests/core/ConsensusNet.h"
#include "tests/node/NodeNet.h"
#include "tests/node/PeerFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

namespace nodetest {
namespace {

using consensustest::c_genesisTime;
using consensustest::timeOfHeight;
using dev::core::Block;
using dev::core::SyncStatus;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawPeer;
using namespace std::chrono_literals;

#ifdef __SANITIZE_THREAD__
constexpr auto c_wait = 120s;
#else
constexpr auto c_wait = 40s;
#endif

// Heights of the chain the node that is ahead holds: every height has its
// block, so its index equals the height.
constexpr uint64_t c_heights = 150;

dev::node::SyncTimings quickTimings() {
  dev::node::SyncTimings t;
  t.requestTimeout = 800ms;
  t.statusInterval = 300ms;
  t.ignorePeriod = 60s;
  t.alonePeriod = 60s;
  return t;
}

// A four-validator chain of c_heights heights made by the consensus test
// network, kept in validator 0's LevelDB store; nodes of the test run on it
// or on stores of their own, all on one clock held at the height after it.
class SyncNet {
 public:
  SyncNet() : chainNet(4, {0}) {
    chainNet.beginAll();
    for (uint64_t h = 2; h <= c_heights; ++h) {
      EXPECT_GE(chainNet.runHeight(h), 0) << h;
      blocks.push_back(chainNet.lastBlock);
    }
    chainNet.nodes[0]->chain.reset();  // its store is node A's now
    clock = std::make_shared<dev::core::ManualEngineClock>(timeOfHeight(c_heights + 1));
  }
  ~SyncNet() {
    for (auto& node : nodes) node->stop();
  }

  NodeConfig config(int key, const std::string& dirName, dev::db::DatabaseKind kind) {
    NodeConfig config;
    config.key = chainNet.keys[key].get();
    config.genesis = chainNet.genesis;
    config.dataDir = chainNet.dir / dirName;
    config.storeKind = kind;
    config.heightInterval = consensustest::c_interval;
    config.rpcAddress = "";
    config.clock = clock;
    config.syncTimings = quickTimings();
    // Some tests play a peer with raw sockets and the plain handshake.
    config.peerSecurity = dev::node::PeerSecurity::Plain;
    return config;
  }
  Node& start(const NodeConfig& config) {
    nodes.emplace_back(new Node(config));
    nodes.back()->start();
    return *nodes.back();
  }
  // The node holding the whole chain.
  Node& startAhead() { return start(config(0, "0", dev::db::DatabaseKind::LevelDB)); }

  consensustest::Net chainNet;
  std::vector<std::shared_ptr<Block>> blocks;  // indexes 2 ... c_heights
  std::shared_ptr<dev::core::ManualEngineClock> clock;
  std::vector<std::unique_ptr<Node>> nodes;
};

std::string hashAt(const Node& node, uint64_t index) {
  return call(node, "getBlockByIndex", params1(Json::UInt64(index)))["result"]["header"]["hash"]
      .asString();
}

TEST(NodeSync, ALateNodeFetchesTheWholeChainAndStepsIn) {
  LogCapture log;
  SyncNet net;
  Node& ahead = net.startAhead();
  ASSERT_EQ(ahead.status().index, c_heights);
  NodeConfig config = net.config(1, "late", dev::db::DatabaseKind::MemoryDB);
  config.bootstrap.push_back(ahead.enode());
  Node& late = net.start(config);
  ASSERT_TRUE(eventually(
      [&] {
        const dev::node::NodeStatus s = late.status();
        return s.index == c_heights && s.syncStatus == SyncStatus::InStep;
      },
      c_wait))
      << late.status().index;
  for (uint64_t i = 1; i <= c_heights; ++i) ASSERT_EQ(hashAt(late, i), hashAt(ahead, i)) << i;
  const std::string aheadId = net.chainNet.keys[0]->getPublicKey().toString(false).substr(0, 8);
  EXPECT_TRUE(log.contains("Sync: fetching blocks from peer " + aheadId));
  EXPECT_TRUE(log.contains("Sync: in step at index 150"));
  // Caught up, it votes as at a round start.
  EXPECT_TRUE(eventually([&] { return late.status().pendingVotes >= 1; }, c_wait));
  const dev::node::NodeStatus s = late.status();
  EXPECT_EQ(s.sync.target, 0u);
  EXPECT_EQ(s.sync.done, c_heights);
  const Json::Value sync = call(late, "status")["result"]["sync"];
  EXPECT_EQ(sync["target"].asUInt64(), 0u);
  EXPECT_EQ(sync["done"].asUInt64(), c_heights);
}

TEST(NodeSync, NodesOfAnotherGenesisBlockAreRefusedWithBothHashes) {
  LogCapture log;
  // The keys outlive the nodes that sign with them (net is destroyed first).
  auto otherKey = consensustest::fixedKey(5);
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(consensustest::fixedKey(i));
  SyncNet net;
  Node& ahead = net.startAhead();
  const auto otherGenesis = makeGenesis(keys, 4, c_genesisTime + 1);
  NodeConfig config = net.config(5, "other", dev::db::DatabaseKind::MemoryDB);
  config.key = otherKey.get();
  config.genesis = otherGenesis;
  config.bootstrap.push_back(ahead.enode());
  Node& other = net.start(config);
  const std::string ours = net.chainNet.genesis->header->getHash().toString(true);
  const std::string theirs = otherGenesis->header->getHash().toString(true);
  const std::string otherId = otherKey->getPublicKey().toString(false).substr(0, 8);
  const std::string aheadId = net.chainNet.keys[0]->getPublicKey().toString(false).substr(0, 8);
  ASSERT_TRUE(eventually(
      [&] {
        return log.contains("Genesis mismatch with peer " + otherId + ": ours " + ours +
                            ", theirs " + theirs + "; closing the session") &&
               log.contains("Genesis mismatch with peer " + aheadId + ": ours " + theirs +
                            ", theirs " + ours + "; closing the session");
      },
      c_wait));
  EXPECT_EQ(other.status().index, 1u);
  EXPECT_EQ(ahead.status().index, c_heights);
}

// A fresh node behind the clock and a peer the test plays, which says it is
// at index 20 and then does what the case says.
TEST(NodeSync, PeersThatMisbehaveAreDroppedOrLeftAlone) {
  enum class Does { SendsUnasked, SendsInvalid, SendsOutsiders, StaysSilent, BacksThenStalls };
  struct Case {
    const char* name;
    Does does;
  };
  const Case cases[] = {
      {"a block nobody asked for", Does::SendsUnasked},
      {"a block failing its seal", Does::SendsInvalid},
      {"a block sealed by a key outside the validators", Does::SendsOutsiders},
      {"nothing", Does::StaysSilent},
      {"one block, then nothing", Does::BacksThenStalls},
  };
  const std::string banned = "; its address is not fetched from for 60 s";
  SyncNet net;
  for (const Case& c : cases) {
    LogCapture log;
    Node& node =
        net.start(net.config(1, std::string("fresh-") + c.name, dev::db::DatabaseKind::MemoryDB));
    RawPeer peer = RawPeer::connect(node.listenPort());
    auto peerKey = consensustest::fixedKey(12);
    const std::string peerId = peerKey->getPublicKey().toString(false).substr(0, 8);
    ASSERT_TRUE(peer.handshake(
        dev::p2p::NodeInfo(peerKey->getPublicKey(), "127.0.0.1", 40012, 40012).enode, c_wait))
        << c.name;

    // The node asks for our index with its genesis header...
    std::optional<std::string> asked = nextOfType(peer, ::RequestSyncPacket, c_wait);
    ASSERT_TRUE(asked) << c.name;
    dev::p2p::RequestSyncMsg status(wire(*asked), static_cast<int>(asked->size()));
    EXPECT_TRUE(status.preRequest) << c.name;
    EXPECT_EQ(status.header->getHash(), net.chainNet.genesis->header->getHash()) << c.name;
    ASSERT_TRUE(
        peer.sendFrame(bytesOf(dev::p2p::ResponseSyncMsg(::ResponseSyncPacket, "", 0, 20))));
    // ... then for the blocks after its genesis block, 19 of them.
    std::optional<std::string> wanted;
    for (;;) {
      wanted = nextOfType(peer, ::RequestSyncPacket, c_wait);
      ASSERT_TRUE(wanted) << c.name;
      if (!dev::p2p::RequestSyncMsg(wire(*wanted), static_cast<int>(wanted->size())).preRequest)
        break;
      ASSERT_TRUE(
          peer.sendFrame(bytesOf(dev::p2p::ResponseSyncMsg(::ResponseSyncPacket, "", 0, 20))));
    }
    dev::p2p::RequestSyncMsg request(wire(*wanted), static_cast<int>(wanted->size()));
    EXPECT_EQ(request.header->getIndex(), 1u) << c.name;
    EXPECT_EQ(request.ttl, 19u) << c.name;
    // A claim is no evidence: the node has not left its state for it.
    EXPECT_NE(node.status().syncStatus, SyncStatus::Syncing) << c.name;

    switch (c.does) {
      case Does::SendsUnasked: {
        // Index 21: one past what was asked for.
        ASSERT_TRUE(peer.sendFrame(
            bytesOf(dev::p2p::SyncBlockMsg(::SyncBlockPacket, "", 0, net.blocks[19]))));
        EXPECT_TRUE(peer.waitClosed(c_wait)) << c.name;
        EXPECT_TRUE(eventually([&] {
          return log.contains("Sync: dropped peer " + peerId +
                              ": sent block 21 that was not asked for");
        }));
        break;
      }
      case Does::SendsInvalid: {
        const std::unique_ptr<BlockProto> proto(net.blocks[0]->toProto(true));
        auto broken = std::make_shared<Block>(*proto);
        auto signature = broken->getSignature();
        signature.data()[3] ^= 1;
        broken->setSignature(signature);
        ASSERT_TRUE(
            peer.sendFrame(bytesOf(dev::p2p::SyncBlockMsg(::SyncBlockPacket, "", 0, broken))));
        EXPECT_TRUE(peer.waitClosed(c_wait)) << c.name;
        EXPECT_TRUE(eventually([&] {
          return log.contains("Sync: dropped peer " + peerId +
                              ": sent block 2 whose seal does not verify" + banned);
        }));
        break;
      }
      case Does::SendsOutsiders: {
        // Index 2 on our genesis block, well sealed, by the peer's own key.
        auto forged =
            consensustest::craftBlock(peerKey.get(), 2, 2, net.chainNet.genesis->header->getHash(),
                                      net.blocks[0]->header->getTimestamp());
        ASSERT_TRUE(
            peer.sendFrame(bytesOf(dev::p2p::SyncBlockMsg(::SyncBlockPacket, "", 0, forged))));
        EXPECT_TRUE(peer.waitClosed(c_wait)) << c.name;
        EXPECT_TRUE(eventually([&] {
          return log.contains("Sync: dropped peer " + peerId +
                              ": sent block 2 not sealed by a validator" + banned);
        }));
        EXPECT_FALSE(node.status().syncStatus == SyncStatus::Syncing) << c.name;
        break;
      }
      case Does::StaysSilent: {
        // Claimed 20, brought nothing: dropped, and its address not asked
        // again; nobody else is ahead.
        EXPECT_TRUE(peer.waitClosed(c_wait)) << c.name;
        EXPECT_TRUE(eventually(
            [&] {
              return log.contains("Sync: dropped peer " + peerId +
                                  ": claimed index 20 and brought no block past ours sealed by a "
                                  "validator within the request timeout" +
                                  banned);
            },
            c_wait));
        // Its session ended; the node never synced for it (and, alone now,
        // waits the alone period before it takes part on its own).
        EXPECT_TRUE(eventually([&] { return node.status().peers == 0; }, c_wait)) << c.name;
        EXPECT_NE(node.status().syncStatus, SyncStatus::Syncing) << c.name;
        EXPECT_FALSE(log.contains("Sync: fetching blocks from peer")) << c.name;
        break;
      }
      case Does::BacksThenStalls: {
        // Block 2 is the evidence: the node syncs, stores it, and leaves the
        // peer alone for a while once it stalls (not dropped).
        ASSERT_TRUE(peer.sendFrame(
            bytesOf(dev::p2p::SyncBlockMsg(::SyncBlockPacket, "", 0, net.blocks[0]))));
        EXPECT_TRUE(eventually([&] { return node.status().index == 2; }, c_wait)) << c.name;
        EXPECT_TRUE(log.contains("Sync: fetching blocks from peer " + peerId)) << c.name;
        EXPECT_TRUE(eventually(
            [&] {
              return log.contains("Sync: not fetching from peer " + peerId +
                                  " for a while: no block within the request timeout");
            },
            c_wait));
        EXPECT_TRUE(
            eventually([&] { return node.status().syncStatus == SyncStatus::InStep; }, c_wait));
        EXPECT_EQ(node.status().peers, 1u);
        break;
      }
    }
    if (c.does != Does::BacksThenStalls) {
      EXPECT_EQ(node.status().index, 1u) << c.name;
    }
    node.stop();
  }
}

// The blocks a node sends in answer to `request`: every SyncBlock frame that
// arrives before the answer to a status request sent right after it (the
// node answers requests one at a time, in the order they came); nothing when
// that answer does not come within c_wait.
std::optional<std::vector<std::shared_ptr<Block>>> answerTo(RawPeer& peer,
                                                            const dev::p2p::RequestSyncMsg& request,
                                                            const std::shared_ptr<Block>& genesis) {
  if (!peer.sendFrame(bytesOf(request))) return std::nullopt;
  const auto frames = framesBeforeStatusAnswer(peer, genesis->header, c_wait);
  if (!frames) return std::nullopt;
  std::vector<std::shared_ptr<Block>> blocks;
  for (const std::string& body : *frames) {
    if (dev::p2p::Message(wire(body), static_cast<int>(body.size())).type == ::SyncBlockPacket)
      blocks.push_back(dev::p2p::SyncBlockMsg(wire(body), static_cast<int>(body.size())).block);
  }
  return blocks;
}

// A block request is answered with the blocks after its header's index, as
// many as it asks for up to c_syncServeBlocks and up to the node's tip, and
// with nothing else.
TEST(NodeSync, ABlockRequestIsAnsweredWithExactlyTheBlocksItAsksFor) {
  using dev::node::c_syncBatchBlocks;
  using dev::node::c_syncServeBlocks;
  struct Case {
    const char* name;
    uint64_t below;  // index of the header sent
    uint32_t count;  // the request's ttl
    uint64_t first;  // first index answered (0: none)
    uint64_t last;
  };
  const Case cases[] = {
      {"a batch from the genesis block", 1, c_syncBatchBlocks, 2, 1 + c_syncBatchBlocks},
      {"at the serving bound", 9, c_syncServeBlocks, 10, 9 + c_syncServeBlocks},
      {"one past the serving bound", 9, c_syncServeBlocks + 1, 10, 9 + c_syncServeBlocks},
      {"past the tip", 140, c_syncBatchBlocks, 141, c_heights},
      {"from the tip", c_heights, c_syncBatchBlocks, 0, 0},
      {"no block", 1, 0, 0, 0},
  };
  // The bound is reached below the tip, so only the bound stops the answer.
  static_assert(9 + c_syncServeBlocks + 1 <= c_heights, "the chain is too short");
  SyncNet net;
  Node& ahead = net.startAhead();
  ASSERT_EQ(ahead.status().index, c_heights);
  RawPeer peer = RawPeer::connect(ahead.listenPort());
  auto peerKey = consensustest::fixedKey(12);
  ASSERT_TRUE(peer.handshake(
      dev::p2p::NodeInfo(peerKey->getPublicKey(), "127.0.0.1", 40012, 40012).enode, c_wait));
  for (const Case& c : cases) {
    const std::shared_ptr<Block>& below =
        c.below == 1 ? net.chainNet.genesis : net.blocks[c.below - 2];
    const dev::p2p::RequestSyncMsg request(::RequestSyncPacket, "", c.count, below->header, false);
    const auto blocks = answerTo(peer, request, net.chainNet.genesis);
    ASSERT_TRUE(blocks) << c.name;
    const size_t expected = c.first == 0 ? 0 : c.last - c.first + 1;
    ASSERT_EQ(blocks->size(), expected) << c.name;
    for (size_t i = 0; i < expected; ++i)
      ASSERT_EQ((*blocks)[i]->header->getHash(), net.blocks[c.first + i - 2]->header->getHash())
          << c.name << ": block " << i << " has index " << (*blocks)[i]->getIndex();
  }
  EXPECT_EQ(ahead.status().index, c_heights);
}

// A served chain of c_servedBlocks heights after a genesis block that makes
// validator 0 the only proposer, so every later height is its turn.
constexpr uint64_t c_servedBlocks = 300;
constexpr int c_servedTransactions = 50;
// Heights the test keeps a peer catching up from the node.
constexpr uint64_t c_servedHeights = 4;
// Real time one height (c_interval seconds of the clock) lasts: the node
// misses a turn only if its block comes later than this after the height
// starts, which leaves a wide margin on a loaded machine.
#ifdef __SANITIZE_THREAD__
constexpr auto c_heightReal = 2500ms;
#else
constexpr auto c_heightReal = 1000ms;
#endif
constexpr auto c_clockStep = 5ms;

TEST(NodeSync, ANodeServingACatchUpMakesItsBlockAtEveryTurn) {
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(consensustest::fixedKey(i));
  const auto genesis = makeGenesis(keys, 1, c_genesisTime);
  testsupport::TempDir dir;
  // Stored through a blockchain with its clock far ahead; the served blocks
  // are kept to check what the node sends.
  std::vector<std::shared_ptr<Block>> chain{genesis};
  {
    std::atomic<SyncStatus> status{SyncStatus::Syncing};
    std::atomic<bool> stop{false};
    dev::core::BlockchainOptions options;
    options.engine.clock =
        std::make_shared<dev::core::ManualEngineClock>(timeOfHeight(2 * c_servedBlocks));
    options.engine.manual = true;
    dev::core::Blockchain store(genesis, keys[0].get(), 1000, dir / "served",
                                dev::db::DatabaseKind::LevelDB, nullptr, nullptr,
                                consensustest::c_interval, &status, keys[0].get(), &stop, options);
    store.closeMissingParentChannel();
    store.engine().tick();
    for (uint64_t h = 2; h <= c_servedBlocks + 1; ++h) {
      dev::core::Blockheader header(h, h, keys[0]->getPublicKey());
      header.setParentHash(chain.back()->header->getHash());
      header.setTimestamp(c_genesisTime + (h - 1) * consensustest::c_interval);
      auto block = std::make_shared<Block>(header);
      std::vector<std::shared_ptr<dev::core::Transaction>> transactions;
      for (int n = 0; n < c_servedTransactions; ++n)
        transactions.push_back(makeTransaction(keys[2].get(), int(h) * c_servedTransactions + n));
      block->setTransactions(transactions);
      block->seal(keys[0].get());
      ASSERT_TRUE(store.storageNewBlock(block, false)) << h;
      chain.push_back(block);
    }
  }

  // The clock stands in the first height after the chain until the node has
  // started, then moves c_interval seconds every c_heightReal.
  auto clock = std::make_shared<dev::core::ManualEngineClock>(timeOfHeight(c_servedBlocks + 2));
  const auto clockHeight = [&] {
    return (clock->now() - dev::core::timePointOfSeconds(c_genesisTime)) /
               std::chrono::seconds(consensustest::c_interval) +
           1;
  };
  NodeConfig config;
  config.key = keys[0].get();
  config.genesis = genesis;
  config.dataDir = dir / "served";
  config.heightInterval = consensustest::c_interval;
  config.rpcAddress = "";
  config.clock = clock;
  config.syncTimings = quickTimings();
  config.peerSecurity = dev::node::PeerSecurity::Plain;  // for the raw peer below
  Node node(config);
  // Started at its first height: the clock moves from now on.
  node.start();
  std::atomic<bool> stopClock{false};
  std::thread driver([&] {
    const std::chrono::microseconds step =
        std::chrono::microseconds(std::chrono::seconds(consensustest::c_interval)) *
        c_clockStep.count() / c_heightReal.count();
    while (!stopClock) {
      std::this_thread::sleep_for(c_clockStep);
      clock->advance(step);
    }
  });
  struct StopClock {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopClock() {
      flag = true;
      if (thread.joinable()) thread.join();
    }
  } stopDriver{stopClock, driver};

  ASSERT_TRUE(eventually([&] { return node.status().index >= c_servedBlocks + 2; }, c_wait));

  // A peer that catches up as fast as it reads: c_syncRequestsInFlight
  // requests of c_syncBatchBlocks blocks at a time, from the start of the
  // served chain again once it has all of it, until c_servedHeights heights
  // have passed. It asks for no block above the served chain: the node
  // answers a request with every block it holds up to the count asked, the
  // ones it has made meanwhile included.
  RawPeer peer = RawPeer::connect(node.listenPort());
  auto peerKey = consensustest::fixedKey(12);
  ASSERT_TRUE(peer.handshake(
      dev::p2p::NodeInfo(peerKey->getPublicKey(), "127.0.0.1", 40012, 40012).enode, c_wait));
  const int64_t firstHeight = clockHeight();
  uint64_t served = 0;
  uint64_t from = 2;
  while (clockHeight() < firstHeight + int64_t(c_servedHeights)) {
    std::vector<uint64_t> asked;
    for (size_t r = 0; r < dev::node::c_syncRequestsInFlight && from <= c_servedBlocks + 1; ++r) {
      const uint64_t count =
          std::min<uint64_t>(dev::node::c_syncBatchBlocks, c_servedBlocks + 2 - from);
      dev::p2p::RequestSyncMsg request(::RequestSyncPacket, "", static_cast<uint32_t>(count),
                                       chain[from - 2]->header, false);
      ASSERT_TRUE(peer.sendFrame(bytesOf(request)));
      for (uint64_t b = 0; b < count; ++b) asked.push_back(from++);
    }
    for (const uint64_t index : asked) {
      const std::optional<std::string> body = nextOfType(peer, ::SyncBlockPacket, c_wait);
      ASSERT_TRUE(body) << index;
      const dev::p2p::SyncBlockMsg message(wire(*body), static_cast<int>(body->size()));
      ASSERT_EQ(message.block->header->getHash(), chain[index - 1]->header->getHash())
          << "asked for index " << index << ", got " << message.block->getIndex();
      ++served;
    }
    if (from > c_servedBlocks + 1) from = 2;
  }
  const int64_t lastHeight = clockHeight();
  EXPECT_GE(served, c_servedBlocks);
  // Every height from the first whole one served through to the last is the
  // node's turn, and holds its block: one at every height, so index and
  // height stay equal.
  ASSERT_TRUE(eventually([&] { return int64_t(node.status().height) >= lastHeight; }, c_wait));
  for (int64_t h = firstHeight + 1; h <= lastHeight; ++h) {
    const Json::Value header =
        call(node, "getBlockByIndex", params1(Json::UInt64(h)))["result"]["header"];
    EXPECT_EQ(header["height"].asInt64(), h);
    EXPECT_EQ(header["proposerPubKey"].asString(), keys[0]->getPublicKey().toString(true)) << h;
  }
  node.stop();
}

TEST(NodeSync, ANetworkStoppedForManyHeightsStartsAgain) {
  LogCapture log;
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  for (int i = 0; i < 2; ++i) keys.push_back(consensustest::fixedKey(i));
  const auto genesis = makeGenesis(keys, 2, c_genesisTime);
  // Every node comes back far behind the clock (height 40, ledgers at 1).
  auto clock = std::make_shared<dev::core::ManualEngineClock>(timeOfHeight(40));
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 2; ++i) {
    NodeConfig config;
    config.key = keys[i].get();
    config.genesis = genesis;
    config.dataDir = dir / std::to_string(i);
    config.storeKind = dev::db::DatabaseKind::MemoryDB;
    config.heightInterval = consensustest::c_interval;
    config.rpcAddress = "";
    config.clock = clock;
    config.syncTimings = quickTimings();
    if (i > 0) config.bootstrap.push_back(nodes[0]->enode());
    nodes.emplace_back(new Node(config));
    nodes.back()->start();
  }
  // Nobody is ahead: both take part.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& node : nodes)
          if (node->status().syncStatus != SyncStatus::InStep) return false;
        return true;
      },
      c_wait));
  EXPECT_TRUE(log.contains("Sync: in step at index 1"));
  // With the clock moving, blocks come again: within two rounds of two.
  bool produced = false;
  for (int step = 0; step < 40000 && !produced; ++step) {
    clock->advance(10ms);
    std::this_thread::sleep_for(1ms);
    produced = nodes[0]->status().index >= 3 && nodes[1]->status().index >= 3;
    if (clock->now() > timeOfHeight(45)) break;
  }
  EXPECT_TRUE(produced);
  for (auto& node : nodes) node->stop();
}

}  // namespace
}  // namespace nodetest
