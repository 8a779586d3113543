// The node's flows one at a time: a running node on loopback, peers played
// by the test over raw TCP, and (where heights matter) a clock the test
// moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/SealEngine.h"
#include "p2p/compact_block.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "rpc/JsonRpc.h"
#include "tests/node/NodeNet.h"
#include "tests/node/PeerFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawPeer.h"

namespace nodetest {
namespace {

using consensustest::c_genesisTime;
using consensustest::craftBlock;
using consensustest::timeOfHeight;
using dev::core::Block;
using dev::core::Punish;
using dev::core::Transaction;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::RawPeer;
using namespace std::chrono_literals;

constexpr auto c_wait = 10s;

bool startsWithLine(const LogCapture& log, const std::string& prefix) {
  for (const std::string& message : log.messages())
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

// One node (validator `self` of four) with the test's clock at a height,
// and peers the test plays.
class FlowNode {
 public:
  // `adjust` changes the configuration before the node is made.
  FlowNode(int self, uint64_t height, size_t poolCapacity = dev::node::c_defaultNodePoolCapacity,
           const std::function<void(NodeConfig&)>& adjust = nullptr)
      : clock(std::make_shared<dev::core::ManualEngineClock>(timeOfHeight(height))) {
    for (int i = 0; i < 16; ++i) keys.push_back(consensustest::fixedKey(i));
    genesis = makeGenesis(keys, 4, c_genesisTime);
    NodeConfig config;
    config.key = keys[self].get();
    config.genesis = genesis;
    config.dataDir = dir / "node";
    config.storeKind = dev::db::DatabaseKind::MemoryDB;
    config.heightInterval = consensustest::c_interval;
    config.rpcAddress = "";
    config.poolCapacity = poolCapacity;
    config.clock = clock;
    // Its peers are hand-driven raw sockets that speak the plain handshake.
    config.peerSecurity = dev::node::PeerSecurity::Plain;
    if (adjust) adjust(config);
    node.reset(new Node(config));
    node->start();
  }
  ~FlowNode() { node->stop(); }

  // A peer with the identity of key 10 + n, handshaken with the node.
  RawPeer connect(int n) {
    RawPeer peer = RawPeer::connect(node->listenPort());
    const uint16_t port = static_cast<uint16_t>(40000 + n);
    const std::string enode =
        dev::p2p::NodeInfo(keys[10 + n]->getPublicKey(), "127.0.0.1", port, port).enode;
    EXPECT_TRUE(peer.handshake(enode, c_wait));
    const size_t before = peers++;
    EXPECT_TRUE(eventually([&] { return node->status().peers > before; }, c_wait));
    return peer;
  }

  static bool send(RawPeer& peer, const dev::p2p::MessageInterface& message) {
    return peer.sendFrame(bytesOf(message));
  }
  static bool sendBlock(RawPeer& peer, const std::shared_ptr<Block>& block) {
    return send(peer, dev::p2p::NewBlockMsg(::NewBlockPacket, "", 0, block));
  }

  // Moves the clock in small steps (the engine's loop waits on it) until
  // pred holds or `steps` steps have passed.
  template <class Pred>
  bool stepClockUntil(Pred pred, int steps) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clock->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  // A block of `proposer` at `height` on `parent`, a second after it,
  // carrying the transaction.
  std::shared_ptr<Block> childWith(const std::shared_ptr<Block>& parent, int proposer,
                                   uint64_t height,
                                   const std::shared_ptr<Transaction>& transaction) {
    auto block = craftBlock(keys[proposer].get(), height, parent->getIndex() + 1,
                            parent->header->getHash(), parent->header->getTimestamp() + 1);
    block->setTransactions({transaction});
    block->seal(keys[proposer].get());
    return block;
  }

  testsupport::TempDir dir;
  std::shared_ptr<dev::core::ManualEngineClock> clock;
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  std::shared_ptr<Block> genesis;
  std::unique_ptr<Node> node;
  size_t peers = 0;
};

TEST(NodeFlows, RecordsFailingTheirSealAreNotRelayed) {
  LogCapture log;
  FlowNode f(3, 2);
  RawPeer from = f.connect(1);
  RawPeer to = f.connect(2);
  dev::crypto::KeyFace* client = f.keys[15].get();

  auto forged = makeTransaction(client, 1);
  forged->signature.data()[0] ^= 1;
  auto sound = makeTransaction(client, 2);
  ASSERT_TRUE(
      FlowNode::send(from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, forged)));
  ASSERT_TRUE(
      FlowNode::send(from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, sound)));
  // The node takes records of a kind in order: the first relayed is the sound one.
  std::optional<std::string> relayed = nextOfType(to, ::NewTransactionPacket, c_wait);
  ASSERT_TRUE(relayed);
  dev::p2p::NewTransactionMsg message(wire(*relayed), static_cast<int>(relayed->size()));
  EXPECT_EQ(message.transaction->hash, sound->hash);
  EXPECT_TRUE(log.contains("Dropped a transaction from a peer: its seal does not verify, hash " +
                           forged->hash.toString(false).substr(0, 8)));
  EXPECT_EQ(f.node->status().pendingTransactions, 1u);

  // A block with a broken signature is neither stored nor relayed; a sound
  // one after it is both.
  auto broken = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(), c_genesisTime + 6);
  auto brokenSignature = broken->getSignature();
  brokenSignature.data()[5] ^= 1;
  broken->setSignature(brokenSignature);
  auto block = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(), c_genesisTime + 7);
  ASSERT_TRUE(FlowNode::sendBlock(from, broken));
  ASSERT_TRUE(FlowNode::sendBlock(from, block));
  // Relayed in compact form, and not back to the peer it came from.
  relayed = nextOfType(to, ::BlockInvPacket, c_wait);
  ASSERT_TRUE(relayed);
  auto announced = dev::p2p::readCompactBlock(wire(*relayed), relayed->size());
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->kind, dev::p2p::CompactKind::Announce);
  EXPECT_EQ(announced->header->getHash(), block->header->getHash());
  EXPECT_FALSE(nextOfType(from, ::BlockInvPacket, 300ms));
  // A stored block leaves before the node has indexed it.
  EXPECT_TRUE(eventually([&] { return f.node->status().index == 2u; }, c_wait));
  EXPECT_EQ(
      call(*f.node, "getBlockByHash", params1(broken->header->getHash().toString(true)))["result"],
      Json::Value());

  // A record already known is not relayed a second time.
  ASSERT_TRUE(
      FlowNode::send(from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, sound)));
  auto third = makeTransaction(client, 3);
  ASSERT_TRUE(
      FlowNode::send(from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, third)));
  relayed = nextOfType(to, ::NewTransactionPacket, c_wait);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(dev::p2p::NewTransactionMsg(wire(*relayed), static_cast<int>(relayed->size()))
                .transaction->hash,
            third->hash);
}

// A node relays what a peer sent it to its other peers only: the sender has
// it already.
TEST(NodeFlows, ARelayedRecordIsNotSentBackToThePeerItCameFrom) {
  FlowNode f(3, 2);
  RawPeer from = f.connect(1);
  RawPeer to = f.connect(2);
  dev::crypto::KeyFace* client = f.keys[15].get();
  const auto first = makeTransaction(client, 1);
  const auto second = makeTransaction(client, 2);
  // Each burst is relayed to every session before the next is taken, so
  // once the second arrived at `to`, any copy of the first for `from` was
  // queued before the status answer below.
  for (const auto& transaction : {first, second}) {
    ASSERT_TRUE(FlowNode::send(
        from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, transaction)));
    const std::optional<std::string> relayed = nextOfType(to, ::NewTransactionPacket, c_wait);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(dev::p2p::NewTransactionMsg(wire(*relayed), static_cast<int>(relayed->size()))
                  .transaction->hash,
              transaction->hash);
  }
  const auto frames = framesBeforeStatusAnswer(from, f.genesis->header, c_wait);
  ASSERT_TRUE(frames);
  for (const std::string& body : *frames)
    EXPECT_NE(dev::p2p::Message(wire(body), static_cast<int>(body.size())).type,
              ::NewTransactionPacket);
}

TEST(NodeFlows, BlockRepeatingAnItemOfItsChainIsRefused) {
  LogCapture log;
  FlowNode f(3, 2);
  RawPeer peer = f.connect(1);
  RawPeer other = f.connect(2);
  auto transaction = makeTransaction(f.keys[15].get(), 1);
  auto withItems = [&](const std::shared_ptr<Block>& parent, int proposer, uint64_t height) {
    return f.childWith(parent, proposer, height, transaction);
  };
  const auto second = withItems(f.genesis, 0, 2);
  ASSERT_TRUE(FlowNode::sendBlock(peer, second));
  ASSERT_TRUE(eventually([&] { return f.node->status().index == 2; }, c_wait));
  const auto third = withItems(second, 1, 3);
  ASSERT_TRUE(FlowNode::sendBlock(peer, third));
  ASSERT_TRUE(eventually(
      [&] {
        return log.contains("Refused a block that repeats item " +
                            transaction->hash.toString(false).substr(0, 8) + " of its chain;" +
                            third->info());
      },
      c_wait));
  EXPECT_EQ(f.node->status().index, 2u);
}

TEST(NodeFlows, FullTransactionPoolRefusesWithItsCode) {
  constexpr size_t c_capacity = 2;
  FlowNode f(3, 2, c_capacity);
  dev::crypto::KeyFace* client = f.keys[15].get();
  for (size_t i = 0; i < c_capacity; ++i) {
    auto transaction = makeTransaction(client, static_cast<int>(i));
    EXPECT_EQ(call(*f.node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
              transaction->hash.toString(true));
  }
  const Json::Value answer =
      call(*f.node, "sendTransaction", params1(makeTransaction(client, 99)->toJson()));
  EXPECT_EQ(Json::FastWriter().write(answer["error"]),
            "{\"code\":-32002,\"message\":\"transaction pool is full\"}\n");
  EXPECT_EQ(f.node->status().pendingTransactions, c_capacity);
  // One already pooled is still answered with its hash.
  auto first = makeTransaction(client, 0);
  EXPECT_EQ(call(*f.node, "sendTransaction", params1(first->toJson()))["result"].asString(),
            first->hash.toString(true));
}

TEST(NodeFlows, ReplayedTransactionIsRefusedFromRpcAndFromPeers) {
  // One validator with real 1-second heights.
  Net net(1, 1);
  // Raw peers below speak the plain handshake.
  net.configs[0].peerSecurity = dev::node::PeerSecurity::Plain;
  Node& node = net.start(0);
  auto transaction = makeTransaction(net.keys[1].get(), 7);
  const std::string hash = transaction->hash.toString(true);
  ASSERT_EQ(call(node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
            hash);
  const Json::Value pending = call(node, "getTransaction", params1(hash))["result"];
  if (!pending.isMember("blockHash")) {
    EXPECT_EQ(pending["pending"], Json::Value(true));
  }
  ASSERT_TRUE(eventually(
      [&] { return call(node, "getTransaction", params1(hash))["result"].isMember("blockHash"); },
      c_wait));
  const Json::Value found = call(node, "getTransaction", params1(hash))["result"];
  const Json::Value block =
      call(node, "getBlockByIndex", params1(found["index"]))["result"]["header"];
  EXPECT_EQ(found["blockHash"], block["hash"]);
  EXPECT_EQ(found["transaction"], transaction->toJson());
  // The block's light form: the same header, the transaction by the hash
  // sendTransaction answered.
  Json::Value lightParams = params1(found["index"]);
  lightParams.append(false);
  const Json::Value light = call(node, "getBlockByIndex", lightParams)["result"];
  EXPECT_EQ(light["header"], block);
  EXPECT_EQ(Json::FastWriter().write(light["transactions"]), "[\"" + hash + "\"]\n");

  const Json::Value again = call(node, "sendTransaction", params1(transaction->toJson()));
  EXPECT_EQ(Json::FastWriter().write(again["error"]),
            "{\"code\":-32003,\"message\":\"transaction is already in a block\"}\n");

  // From a peer: not pooled, not relayed; a new one sent after it is, to
  // the other peer.
  RawPeer peer = RawPeer::connect(node.listenPort());
  const std::string enode =
      dev::p2p::NodeInfo(net.keys[1]->getPublicKey(), "127.0.0.1", 40001, 40001).enode;
  ASSERT_TRUE(peer.handshake(enode, c_wait));
  ASSERT_TRUE(eventually([&] { return node.status().peers == 1; }, c_wait));
  RawPeer watcher = RawPeer::connect(node.listenPort());
  const std::string watcherEnode =
      dev::p2p::NodeInfo(consensustest::fixedKey(5)->getPublicKey(), "127.0.0.1", 40005, 40005)
          .enode;
  ASSERT_TRUE(watcher.handshake(watcherEnode, c_wait));
  ASSERT_TRUE(eventually([&] { return node.status().peers == 2; }, c_wait));
  auto fresh = makeTransaction(net.keys[1].get(), 8);
  for (const auto& t : {transaction, fresh})
    ASSERT_TRUE(
        peer.sendFrame(bytesOf(dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, t))));
  const std::optional<std::string> relayed = nextOfType(watcher, ::NewTransactionPacket, c_wait);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(dev::p2p::NewTransactionMsg(wire(*relayed), static_cast<int>(relayed->size()))
                .transaction->hash,
            fresh->hash);
}

// Validator 0 signs two blocks at height 2; the node (validator 3) stores
// both.
class Equivocation : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = f.connect(1);
    first = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(), c_genesisTime + 6);
    second = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(), c_genesisTime + 7);
    ASSERT_TRUE(FlowNode::sendBlock(peer, first));
    ASSERT_TRUE(FlowNode::sendBlock(peer, second));
  }

  // The next punishment the peer receives.
  std::shared_ptr<Punish> nextPunish() {
    const std::optional<std::string> body = nextOfType(peer, ::NewPunishPacket, c_wait);
    if (!body) return nullptr;
    return dev::p2p::NewPunishMsg(wire(*body), static_cast<int>(body->size())).punish;
  }

  LogCapture log;
  FlowNode f{3, 2};
  RawPeer peer;
  std::shared_ptr<Block> first, second;
};

TEST_F(Equivocation, NodeMakesAPunishmentWithBothBlocksAsEvidence) {
  const std::shared_ptr<Punish> punish = nextPunish();
  ASSERT_NE(punish, nullptr);
  EXPECT_EQ(punish->getHeight(), 2u);
  EXPECT_EQ(punish->getSuspectPublicKey(), f.keys[0]->getPublicKey());
  const Punish::Evidence expected = {{first->header->getHash(), first->getSignature()},
                                     {second->header->getHash(), second->getSignature()}};
  EXPECT_EQ(punish->getEvidence(), expected);
  EXPECT_EQ(punish->publicKey, f.keys[3]->getPublicKey());
  EXPECT_TRUE(punish->verifySeal(f.keys[3].get()));
  EXPECT_TRUE(punish->verifyEvidenceSeal(f.keys[3].get()));
  EXPECT_EQ(f.node->status().pendingPunishments, 1u);
  EXPECT_TRUE(log.contains(
      "Two blocks at height 2 by " + f.keys[0]->getPublicKey().toString(false).substr(0, 5) +
      ": punishment " + punish->hash.toString(false).substr(0, 8) + " pooled"));
}

TEST_F(Equivocation, ForgedPunishmentIsRefusedAndASoundOneRelayed) {
  ASSERT_NE(nextPunish(), nullptr);  // the node's own
  // Signatures over the two blocks by validator 1, which signed neither.
  dev::crypto::KeyFace* framed = f.keys[1].get();
  auto forged =
      std::make_shared<Punish>(first->header->getHash(), framed->sign(first->header->getHash()),
                               second->header->getHash(), framed->sign(second->header->getHash()));
  forged->setHeight(2);
  forged->setSuspectPublicKey(framed->getPublicKey());
  forged->seal(f.keys[2].get());
  // The same evidence, reported by validator 2.
  auto sound = std::make_shared<Punish>(first->header->getHash(), first->getSignature(),
                                        second->header->getHash(), second->getSignature());
  sound->setHeight(2);
  sound->setSuspectPublicKey(f.keys[0]->getPublicKey());
  sound->seal(f.keys[2].get());
  // Sent by a second peer, so that the first sees the relay.
  RawPeer reporter = f.connect(2);
  for (const auto& punish : {forged, sound})
    ASSERT_TRUE(FlowNode::send(reporter, dev::p2p::NewPunishMsg(::NewPunishPacket, "", 0, punish)));

  const std::shared_ptr<Punish> relayed = nextPunish();
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->hash, sound->hash);
  EXPECT_TRUE(log.contains("Dropped a punishment from a peer: its evidence does not hold, hash " +
                           forged->hash.toString(false).substr(0, 8)));
  EXPECT_EQ(f.node->status().pendingPunishments, 2u);
}

// Where a node has a transaction: the hash of its block, "pending" or "lost".
std::string whereIs(Node& node, const std::shared_ptr<Transaction>& transaction) {
  const Json::Value found =
      call(node, "getTransaction", params1(transaction->hash.toString(true)))["result"];
  if (found.isMember("pending")) return "pending";
  return found.isMember("blockHash") ? found["blockHash"].asString() : std::string("lost");
}

// Validator 0's two blocks at height 2, the first carrying `a`, the second `b`.
std::pair<std::shared_ptr<Block>, std::shared_ptr<Block>> twoBlocksAtHeight2(
    FlowNode& f, const std::shared_ptr<Transaction>& a, const std::shared_ptr<Transaction>& b) {
  const auto genesisHash = f.genesis->header->getHash();
  auto first = craftBlock(f.keys[0].get(), 2, 2, genesisHash, c_genesisTime + 6);
  first->setTransactions({a});
  first->seal(f.keys[0].get());
  auto second = craftBlock(f.keys[0].get(), 2, 2, genesisHash, c_genesisTime + 7);
  second->setTransactions({b});
  second->seal(f.keys[0].get());
  return {first, second};
}

// Validator 1 builds on `second` at height 3; true once the node's chain
// reached index 3, on it.
bool buildOnSecond(FlowNode& f, RawPeer& peer, const std::shared_ptr<Block>& second) {
  const auto child =
      craftBlock(f.keys[1].get(), 3, 3, second->header->getHash(), c_genesisTime + 11);
  return FlowNode::sendBlock(peer, child) &&
         eventually([&] { return f.node->status().index == 3; }, c_wait);
}

// Validator 0 signs two blocks at height 2, the first carrying y, the
// second x; the node (validator 3) has both transactions pooled. Whichever
// block is off the preferred chain, its transaction is pending again, and
// the node's own proposal carries it once.
TEST(NodeFlows, TransactionsOfBlocksOffThePreferredChainGoBackToThePool) {
  FlowNode f{3, 3};
  RawPeer peer = f.connect(1);
  const auto x = makeTransaction(f.keys[15].get(), 1);
  const auto y = makeTransaction(f.keys[15].get(), 2);
  for (const auto& transaction : {x, y})
    ASSERT_TRUE(FlowNode::send(
        peer, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, transaction)));
  ASSERT_TRUE(eventually([&] { return f.node->status().pendingTransactions == 2; }, c_wait));

  const auto blocks = twoBlocksAtHeight2(f, y, x);
  const std::shared_ptr<Block>& first = blocks.first;
  const std::shared_ptr<Block>& second = blocks.second;
  const auto where = [&](const std::shared_ptr<Transaction>& t) { return whereIs(*f.node, t); };

  ASSERT_TRUE(FlowNode::sendBlock(peer, first));
  ASSERT_TRUE(eventually([&] { return where(y) != "pending"; }, c_wait));
  ASSERT_TRUE(FlowNode::sendBlock(peer, second));
  // The equivocation's punishment shows that the node stored the second.
  ASSERT_TRUE(eventually([&] { return f.node->status().pendingPunishments == 1; }, c_wait));
  EXPECT_EQ(where(y), first->header->getHash().toString(true));
  EXPECT_EQ(where(x), "pending");
  EXPECT_EQ(f.node->status().pendingTransactions, 1u);

  // Validator 1 builds on the second: the preferred chain moves to it.
  ASSERT_TRUE(buildOnSecond(f, peer, second));
  EXPECT_EQ(where(x), second->header->getHash().toString(true));
  // The block that left the preferred chain hands its items back right
  // after the index moved.
  EXPECT_TRUE(eventually([&] { return where(y) == "pending"; }, c_wait)) << where(y);

  // The node proposes at height 5, on the new tip, with y.
  ASSERT_TRUE(f.stepClockUntil([&] { return f.node->status().index == 4; }, 2000));
  const Json::Value own = call(*f.node, "getBlockByIndex", params1(4))["result"];
  EXPECT_EQ(where(y), own["header"]["hash"].asString());
  EXPECT_EQ(where(x), second->header->getHash().toString(true));
  std::map<std::string, int> carried;
  for (int index = 1; index <= 4; ++index) {
    const Json::Value block = call(*f.node, "getBlockByIndex", params1(index))["result"];
    for (const Json::Value& transaction : block["transactions"])
      ++carried[transaction["hash"].asString()];
  }
  EXPECT_EQ(carried,
            (std::map<std::string, int>{{x->hash.toString(true), 1}, {y->hash.toString(true), 1}}));
}

// The same with a pool of one transaction, full of a newer one each time a
// block leaves the preferred chain: the block's transaction goes back all
// the same, since dropping it would lose an accepted transaction.
TEST(NodeFlows, TransactionsOffThePreferredChainGoBackEvenIntoAFullPool) {
  FlowNode f{3, 3, 1};
  RawPeer peer = f.connect(1);
  dev::crypto::KeyFace* client = f.keys[15].get();
  const auto x = makeTransaction(client, 1);
  const auto y = makeTransaction(client, 2);
  const auto z = makeTransaction(client, 3);
  const auto where = [&](const std::shared_ptr<Transaction>& t) { return whereIs(*f.node, t); };
  const auto blocks = twoBlocksAtHeight2(f, y, x);
  const std::shared_ptr<Block>& first = blocks.first;
  const std::shared_ptr<Block>& second = blocks.second;

  ASSERT_TRUE(FlowNode::sendBlock(peer, first));
  ASSERT_TRUE(
      eventually([&] { return where(y) == first->header->getHash().toString(true); }, c_wait));
  ASSERT_EQ(call(*f.node, "sendTransaction", params1(z->toJson()))["result"].asString(),
            z->hash.toString(true));
  ASSERT_EQ(f.node->status().pendingTransactions, 1u);  // full
  ASSERT_TRUE(FlowNode::sendBlock(peer, second));
  ASSERT_TRUE(eventually([&] { return f.node->status().pendingPunishments == 1; }, c_wait));
  EXPECT_EQ(where(x), "pending");
  EXPECT_EQ(f.node->status().pendingTransactions, 2u);

  // The preferred chain moves to the second block: y goes back, past the bound.
  ASSERT_TRUE(buildOnSecond(f, peer, second));
  EXPECT_EQ(where(x), second->header->getHash().toString(true));
  // The block that left the preferred chain hands its items back right
  // after the index moved.
  EXPECT_TRUE(eventually([&] { return where(y) == "pending"; }, c_wait)) << where(y);
  EXPECT_EQ(where(z), "pending");
  // New transactions are refused until proposals drain the pool.
  const Json::Value refused =
      call(*f.node, "sendTransaction", params1(makeTransaction(client, 4)->toJson()));
  EXPECT_EQ(refused["error"]["code"].asInt(), -32002);
}

// With the transaction journal: what a fork switch puts back into the pool
// is journaled again (a rewrite may have dropped it while its block was
// preferred), so that a restart pools it again; what the preferred chain
// carries is dropped at the restart.
TEST(NodeFlows, TransactionsAForkSwitchPutsBackAreJournaledAgain) {
  FlowNode f{3, 3, dev::node::c_defaultNodePoolCapacity,
             [](NodeConfig& config) { config.storeKind = dev::db::DatabaseKind::LevelDB; }};
  RawPeer peer = f.connect(1);
  const auto x = makeTransaction(f.keys[15].get(), 1);
  const auto y = makeTransaction(f.keys[15].get(), 2);
  for (const auto& transaction : {x, y})
    ASSERT_EQ(call(*f.node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
              transaction->hash.toString(true));
  const auto appended = [&] {
    const std::string text = f.node->metricsText();
    const std::string name = "\ntarnwick_journal_appended_total ";
    const size_t at = text.find(name);
    return at == std::string::npos
               ? std::string()
               : text.substr(at + name.size(), text.find('\n', at + 1) - at - name.size());
  };
  EXPECT_EQ(appended(), "2");

  const auto blocks = twoBlocksAtHeight2(f, y, x);
  const auto where = [&](const std::shared_ptr<Transaction>& t) { return whereIs(*f.node, t); };
  ASSERT_TRUE(FlowNode::sendBlock(peer, blocks.first));
  ASSERT_TRUE(eventually([&] { return where(y) != "pending"; }, c_wait));
  ASSERT_TRUE(FlowNode::sendBlock(peer, blocks.second));
  ASSERT_TRUE(eventually([&] { return f.node->status().pendingPunishments == 1; }, c_wait));
  EXPECT_EQ(appended(), "2");
  ASSERT_TRUE(buildOnSecond(f, peer, blocks.second));
  ASSERT_TRUE(eventually([&] { return where(y) == "pending"; }, c_wait)) << where(y);
  EXPECT_TRUE(eventually([&] { return appended() == "3"; }, c_wait)) << appended();

  f.node->stop();
  LogCapture log;
  f.node->start();
  // x is in the preferred chain; y, journaled twice, is pooled once.
  EXPECT_TRUE(log.contains(
      "Transaction journal: reloaded 1, dropped 1 (in the chain already or failing their checks)"));
  EXPECT_EQ(where(y), "pending");
  EXPECT_EQ(where(x), blocks.second->header->getHash().toString(true));
}

TEST(NodeFlows, ProposalRefusedByTheOwnChainIsNotSent) {
  LogCapture log;
  // Validator 1 proposes at height 3.
  FlowNode f(1, 2);
  RawPeer peer = f.connect(1);
  auto transaction = makeTransaction(f.keys[15].get(), 1);
  ASSERT_EQ(call(*f.node, "sendTransaction", params1(transaction->toJson()))["result"].asString(),
            transaction->hash.toString(true));
  // Height 2's block carries the latest timestamp the node accepts: the
  // first second of height 3, so the node's own block there cannot be
  // after it.
  auto parent = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(),
                           c_genesisTime + 2 * consensustest::c_interval + 1);
  ASSERT_TRUE(FlowNode::sendBlock(peer, parent));
  ASSERT_TRUE(eventually([&] { return f.node->status().index == 2u; }, c_wait));
  // Never back to the peer it came from, in either form.
  EXPECT_FALSE(nextOfType(peer, ::BlockInvPacket, 300ms));

  f.clock->set(timeOfHeight(3));
  const std::string refused = "Own proposal at height 3 refused by the chain, result 8;";
  ASSERT_TRUE(f.stepClockUntil([&] { return startsWithLine(log, refused); }, 90));
  EXPECT_FALSE(nextOfType(peer, ::NewBlockPacket, 300ms));
  EXPECT_FALSE(nextOfType(peer, ::BlockInvPacket, 300ms));
  EXPECT_EQ(f.node->status().index, 2u);
  // Its transaction is back in the pool.
  EXPECT_EQ(f.node->status().pendingTransactions, 1u);
}

// The value of one series in the node's metrics ("" when it has none).
std::string sample(const Node& node, const std::string& series) {
  const std::string text = "\n" + node.metricsText();
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + series.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(NodeFlows, MetricsCountBlocksByOutcomeAndThePeersTraffic) {
  FlowNode f(3, 2);
  EXPECT_EQ(sample(*f.node, "tarnwick_blocks_stored_total"), "0");
  EXPECT_EQ(sample(*f.node, "tarnwick_sync_target_index"), "0");
  EXPECT_EQ(sample(*f.node, "tarnwick_sync_blocks_per_second"), "0");
  EXPECT_EQ(sample(*f.node, "tarnwick_peer_messages_total{direction=\"in\"}"), "0");
  RawPeer peer = f.connect(1);
  RawPeer other = f.connect(2);
  auto transaction = makeTransaction(f.keys[15].get(), 1);
  auto withItems = [&](const std::shared_ptr<Block>& parent, int proposer, uint64_t height) {
    return f.childWith(parent, proposer, height, transaction);
  };
  size_t bytesIn = 0;
  auto send = [&](const std::shared_ptr<Block>& block) {
    const std::string body = bytesOf(dev::p2p::NewBlockMsg(::NewBlockPacket, "", 0, block));
    bytesIn += 4 + body.size() + 2;
    return peer.sendFrame(body);
  };
  auto counts = [&](const std::string& series, const std::string& value) {
    return eventually([&] { return sample(*f.node, series) == value; }, c_wait);
  };

  const auto second = withItems(f.genesis, 0, 2);
  ASSERT_TRUE(send(second));
  ASSERT_TRUE(counts("tarnwick_blocks_stored_total", "1"));
  // Counted once the block is indexed, a moment after it is stored.
  EXPECT_TRUE(counts("tarnwick_transactions_committed_total", "1"));
  // Relayed to the other peer, in compact form.
  const auto relayed = nextOfType(other, ::BlockInvPacket, c_wait);
  ASSERT_TRUE(relayed);

  ASSERT_TRUE(send(second));
  EXPECT_TRUE(counts("tarnwick_blocks_refused_total{result=\"AlreadyStored\"}", "1"));
  ASSERT_TRUE(send(withItems(second, 1, 3)));
  EXPECT_TRUE(counts("tarnwick_blocks_refused_total{result=\"RepeatedItem\"}", "1"));
  // Height 3 is validator 1's.
  ASSERT_TRUE(send(craftBlock(f.keys[2].get(), 3, 3, second->header->getHash(),
                              second->header->getTimestamp() + 1)));
  EXPECT_TRUE(counts("tarnwick_blocks_refused_total{result=\"WrongProposer\"}", "1"));
  EXPECT_EQ(sample(*f.node, "tarnwick_blocks_stored_total"), "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_transactions_committed_total"), "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_blocks_refused_total{result=\"BadSeal\"}"), "0");

  EXPECT_EQ(sample(*f.node, "tarnwick_peer_messages_total{direction=\"in\"}"), "4");
  EXPECT_EQ(sample(*f.node, "tarnwick_peer_transactions_shed_total"), "0");
  EXPECT_EQ(sample(*f.node, "tarnwick_peer_bytes_total{direction=\"in\"}"),
            std::to_string(bytesIn));
  // The relayed block at least (the node's own vote may have gone out too).
  EXPECT_GE(std::stoull(sample(*f.node, "tarnwick_peer_messages_total{direction=\"out\"}")), 1u);
  EXPECT_GE(std::stoull(sample(*f.node, "tarnwick_peer_bytes_total{direction=\"out\"}")),
            4 + relayed->size() + 2);
}

TEST(NodeFlows, MetricsCountRpcRequestsByMethodAndErrorsByCode) {
  FlowNode f(3, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(*f.node, "status").isMember("result"));
  EXPECT_EQ(call(*f.node, "getBlockByIndex", params1("x"))["error"]["code"].asInt(), -32602);
  EXPECT_EQ(call(*f.node, "nope")["error"]["code"].asInt(), -32601);
  EXPECT_EQ(call(*f.node, "alsoNope")["error"]["code"].asInt(), -32601);
  EXPECT_EQ(f.node->handleRpc("{"),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");

  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"status\"}"), "3");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"getBlockByIndex\"}"), "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"sendTransaction\"}"), "0");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"other\"}"), "3");
  EXPECT_EQ(
      sample(*f.node, "tarnwick_rpc_errors_total{method=\"getBlockByIndex\",code=\"-32602\"}"),
      "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_errors_total{method=\"other\",code=\"-32601\"}"), "2");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_errors_total{method=\"other\",code=\"-32700\"}"), "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_errors_total{method=\"status\",code=\"-32004\"}"), "");
  // Names the node does not serve never become labels.
  EXPECT_EQ(f.node->metricsText().find("nope"), std::string::npos);

  // The counters go on across a stop and a start; a stopped node answers
  // every method with its own error.
  f.node->stop();
  EXPECT_EQ(call(*f.node, "status")["error"]["code"].asInt(), -32004);
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"status\"}"), "4");
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_errors_total{method=\"status\",code=\"-32004\"}"), "1");
  EXPECT_EQ(sample(*f.node, "tarnwick_peers"), "0");
  f.node->start();
  EXPECT_TRUE(call(*f.node, "status").isMember("result"));
  EXPECT_EQ(sample(*f.node, "tarnwick_rpc_requests_total{method=\"status\"}"), "5");
}

// A burst of transactions from a peer, one of them forged, is admitted as
// one batch: the sound ones are pooled and relayed in the order they came,
// the forged one is dropped with its line.
TEST(NodeFlows, BurstFromAPeerIsAdmittedTogetherAndRelayedInOrder) {
  LogCapture log;
  FlowNode f(3, 2);
  RawPeer from = f.connect(1);
  RawPeer to = f.connect(2);
  dev::crypto::KeyFace* client = f.keys[15].get();
  constexpr int c_count = 120;
  constexpr int c_forgedAt = 60;
  std::vector<dev::utils::bytes<32>> sound;
  std::string forgedHash;
  for (int i = 0; i < c_count; ++i) {
    auto transaction = makeTransaction(client, 1000 + i);
    if (i == c_forgedAt) {
      transaction->signature.data()[0] ^= 1;
      forgedHash = transaction->hash.toString(false).substr(0, 8);
    } else {
      sound.push_back(transaction->hash);
    }
    ASSERT_TRUE(FlowNode::send(
        from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0, transaction)));
  }
  for (size_t i = 0; i < sound.size(); ++i) {
    const std::optional<std::string> relayed = nextOfType(to, ::NewTransactionPacket, c_wait);
    ASSERT_TRUE(relayed) << i;
    EXPECT_EQ(dev::p2p::NewTransactionMsg(wire(*relayed), static_cast<int>(relayed->size()))
                  .transaction->hash,
              sound[i])
        << i;
  }
  EXPECT_TRUE(log.contains("Dropped a transaction from a peer: its seal does not verify, hash " +
                           forgedHash));
  EXPECT_EQ(f.node->status().pendingTransactions, sound.size());
}

// Stopping while a block of many transactions is being verified on the
// verifier pool and a burst of transactions is being admitted returns
// promptly, and the node starts again.
TEST(NodeFlows, StopWhileABlockAndABurstAreBeingVerified) {
  FlowNode f(3, 2);
  RawPeer from = f.connect(1);
  dev::crypto::KeyFace* client = f.keys[15].get();
  std::vector<std::shared_ptr<Transaction>> carried;
  for (int i = 0; i < 300; ++i) carried.push_back(makeTransaction(client, 5000 + i));
  auto block = craftBlock(f.keys[0].get(), 2, 2, f.genesis->header->getHash(), c_genesisTime + 6);
  block->setTransactions(carried);
  block->seal(f.keys[0].get());
  ASSERT_TRUE(FlowNode::sendBlock(from, block));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        FlowNode::send(from, dev::p2p::NewTransactionMsg(::NewTransactionPacket, "", 0,
                                                         makeTransaction(client, 9000 + i))));
  }
  ASSERT_TRUE(eventually([&] { return f.node->status().pendingTransactions > 0; }, c_wait));
  const auto started = std::chrono::steady_clock::now();
  f.node->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, c_wait);
  EXPECT_EQ(f.node->status().peers, 0u);
  f.node->start();
  EXPECT_NE(f.node->listenPort(), 0);
}

// A JSON-RPC request body: a batch of the given members.
std::string batchBody(const std::vector<std::string>& members) {
  std::string body = "[";
  for (size_t i = 0; i < members.size(); ++i) body += (i ? "," : "") + members[i];
  return body + "]";
}

std::string sendRequest(const std::string& id, const std::string& transactionJson) {
  return R"({"jsonrpc":"2.0","method":"sendTransaction","id":)" + id + R"(,"params":[)" +
         transactionJson + "]}";
}

std::string jsonOf(const std::shared_ptr<Transaction>& transaction) {
  std::string text = Json::FastWriter().write(transaction->toJson());
  text.pop_back();  // the writer's newline
  return text;
}

std::string hashAnswer(const std::string& id, const std::shared_ptr<Transaction>& transaction) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":")" + transaction->hash.toString(true) +
         "\"}";
}

std::string errorAnswer(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// The transaction hashes a peer receives, relayed one after the other,
// until `count` arrived or a wait ran out.
std::vector<dev::utils::bytes<32>> relayedHashes(RawPeer& peer, size_t count) {
  std::vector<dev::utils::bytes<32>> out;
  while (out.size() < count) {
    const std::optional<std::string> relayed = nextOfType(peer, ::NewTransactionPacket, c_wait);
    if (!relayed) break;
    out.push_back(dev::p2p::NewTransactionMsg(wire(*relayed), static_cast<int>(relayed->size()))
                      .transaction->hash);
  }
  return out;
}

// A batch mixing every kind of member: each is answered as it is when sent
// alone, in order, and what the node took is relayed once, in order.
TEST(NodeFlows, RpcBatchAnswersEachMemberAsAlone) {
  FlowNode f(3, 2);
  RawPeer from = f.connect(1);
  RawPeer to = f.connect(2);
  dev::crypto::KeyFace* client = f.keys[15].get();
  // In a block of the chain: sending it again is a replay.
  const auto carried = makeTransaction(client, 1);
  ASSERT_TRUE(FlowNode::sendBlock(from, f.childWith(f.genesis, 0, 2, carried)));
  ASSERT_TRUE(eventually([&] { return f.node->status().index == 2; }, c_wait));
  // Pooled before the batch.
  const auto pooled = makeTransaction(client, 2);
  ASSERT_EQ(f.node->handleRpc(sendRequest("0", jsonOf(pooled))), hashAnswer("0", pooled));
  ASSERT_EQ(relayedHashes(to, 1), std::vector<dev::utils::bytes<32>>{pooled->hash});

  const auto first = makeTransaction(client, 3);
  auto forged = makeTransaction(client, 4);
  forged->signature.data()[0] ^= 1;
  const auto notified = makeTransaction(client, 5);
  const auto last = makeTransaction(client, 6);
  std::string malformed = jsonOf(makeTransaction(client, 7));
  malformed.replace(malformed.find("\"hash\":\"0x"), 10, "\"hash\":\"0y");
  const std::string body = batchBody({
      sendRequest("1", jsonOf(first)),
      sendRequest("2", jsonOf(forged)),
      sendRequest("3", malformed),
      sendRequest("4", jsonOf(carried)),
      sendRequest("5", jsonOf(pooled)),
      sendRequest("6", jsonOf(first)),
      R"({"jsonrpc":"2.0","method":"sendTransaction","params":[)" + jsonOf(notified) + "]}",
      R"({"jsonrpc":"2.0","method":"getTransaction","id":7,"params":[")" +
          first->hash.toString(true) + R"("]})",
      R"({"jsonrpc":"2.0","method":"sendTransaction","id":8})",
      R"({"jsonrpc":"2.0","method":"nothing","id":9})",
      sendRequest("10", jsonOf(last)),
  });
  EXPECT_EQ(f.node->handleRpc(body),
            batchBody({
                hashAnswer("1", first),
                errorAnswer("2", -32000, "transaction hash or signature does not verify"),
                errorAnswer("3", -32001, R"(malformed transaction: \"hash\" is not 64 hex digits)"),
                errorAnswer("4", -32003, "transaction is already in a block"),
                hashAnswer("5", pooled),
                hashAnswer("6", first),
                R"({"id":7,"jsonrpc":"2.0","result":{"pending":true,"transaction":)" +
                    jsonOf(first) + "}}",
                errorAnswer("8", -32602, "sendTransaction expects [transaction]"),
                errorAnswer("9", -32601, "Method not found"),
                hashAnswer("10", last),
            }));
  EXPECT_EQ(f.node->status().pendingTransactions, 4u);
  // One relay of what was taken, in the batch's order; nothing else after it.
  EXPECT_EQ(relayedHashes(to, 3),
            (std::vector<dev::utils::bytes<32>>{first->hash, notified->hash, last->hash}));
  const auto after = makeTransaction(client, 8);
  ASSERT_EQ(f.node->handleRpc(sendRequest("11", jsonOf(after))), hashAnswer("11", after));
  EXPECT_EQ(relayedHashes(to, 1), std::vector<dev::utils::bytes<32>>{after->hash});
}

// A pool that fills up in the middle of a batch refuses from its bound on;
// a transaction it already holds is still answered with its hash.
TEST(NodeFlows, RpcBatchFillsThePoolUpToItsBound) {
  constexpr size_t c_capacity = 3;
  FlowNode f(3, 2, c_capacity);
  dev::crypto::KeyFace* client = f.keys[15].get();
  std::vector<std::shared_ptr<Transaction>> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(makeTransaction(client, 100 + i));
  const std::string full = "transaction pool is full";
  EXPECT_EQ(f.node->handleRpc(batchBody({
                sendRequest("1", jsonOf(sent[0])),
                sendRequest("2", jsonOf(sent[1])),
                sendRequest("3", jsonOf(sent[2])),
                sendRequest("4", jsonOf(sent[3])),
                sendRequest("5", jsonOf(sent[0])),
                sendRequest("6", jsonOf(sent[4])),
            })),
            batchBody({
                hashAnswer("1", sent[0]),
                hashAnswer("2", sent[1]),
                hashAnswer("3", sent[2]),
                errorAnswer("4", -32002, full),
                hashAnswer("5", sent[0]),
                errorAnswer("6", -32002, full),
            }));
  EXPECT_EQ(f.node->status().pendingTransactions, c_capacity);
}

// The node's key, counting the signature checks of each signature and the
// threads they ran on. While `holder` is set, the first check of a watched
// signature on that thread waits (at most c_wait) until another thread has
// checked one: checks spread over the verifier pool get there, checks made
// one after the other on the holder's thread never do.
class CountingKey : public dev::crypto::KeyFace {
 public:
  explicit CountingKey(dev::crypto::KeyFace& inner) : m_inner(inner) {}
  bool randomInit() override { return m_inner.randomInit(); }
  void setPrivateKey(const dev::utils::bytes<32>& key) override { m_inner.setPrivateKey(key); }
  void setPublicKey(const dev::utils::bytes<64>& key) override { m_inner.setPublicKey(key); }
  const dev::utils::bytes<32>& getPrivateKey() override { return m_inner.getPrivateKey(); }
  const dev::utils::bytes<64>& getPublicKey() override { return m_inner.getPublicKey(); }
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) override {
    return m_inner.sign(hash);
  }
  bool verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) override {
    return m_inner.verify(signature, hash);
  }
  bool verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                      const dev::utils::bytes<64>& publicKey) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_checks[signature];
    if (m_watched.count(signature) != 0) {
      if (std::this_thread::get_id() != m_holder) {
        ++m_elsewhere;
        m_changed.notify_all();
      } else if (!m_held) {
        m_held = true;
        m_changed.wait_for(lock, c_wait, [&] { return m_elsewhere > 0; });
      }
    }
    lock.unlock();
    return m_inner.verifyExternal(signature, hash, publicKey);
  }
  dev::utils::bytes<32> hash(const std::string& data) override { return m_inner.hash(data); }
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override {
    return m_inner.hash(data, length);
  }

  void watch(const std::set<dev::utils::bytes<64>>& signatures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watched = signatures;
    m_holder = std::this_thread::get_id();
  }
  size_t checks(const dev::utils::bytes<64>& signature) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_checks.find(signature);
    return found == m_checks.end() ? 0 : found->second;
  }
  size_t checkedElsewhere() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_elsewhere;
  }

 private:
  dev::crypto::KeyFace& m_inner;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<dev::utils::bytes<64>, size_t> m_checks;
  std::set<dev::utils::bytes<64>> m_watched;
  std::thread::id m_holder;
  bool m_held = false;
  size_t m_elsewhere = 0;
};

// The seals of a batch at its bound are checked on the verifier pool, each
// once, and enter the signature cache: sent again, none is checked again.
TEST(NodeFlows, RpcBatchSealsAreCheckedOnceOnTheVerifierPool) {
  std::unique_ptr<CountingKey> key;
  FlowNode f(3, 2, dev::node::c_defaultNodePoolCapacity, [&](NodeConfig& config) {
    key.reset(new CountingKey(*config.key));
    config.key = key.get();
    config.verifierThreads = 2;
  });
  dev::crypto::KeyFace* client = f.keys[15].get();
  std::vector<std::shared_ptr<Transaction>> sent;
  std::set<dev::utils::bytes<64>> signatures;
  std::vector<std::string> members;
  std::vector<std::string> answers;
  for (size_t i = 0; i < dev::rpc::c_maxRpcBatchLength; ++i) {
    sent.push_back(makeTransaction(client, 200 + static_cast<int>(i)));
    signatures.insert(sent.back()->signature);
    members.push_back(sendRequest(std::to_string(i), jsonOf(sent.back())));
    answers.push_back(hashAnswer(std::to_string(i), sent.back()));
  }
  const std::string hits = sample(*f.node, "tarnwick_signature_cache_hits_total");
  key->watch(signatures);
  EXPECT_EQ(f.node->handleRpc(batchBody(members)), batchBody(answers));
  EXPECT_GT(key->checkedElsewhere(), 0u);
  for (const auto& transaction : sent) EXPECT_EQ(key->checks(transaction->signature), 1u);
  EXPECT_EQ(f.node->status().pendingTransactions, sent.size());

  // Sent again: copies of pooled transactions, answered with their hashes
  // without a seal check, not even a look into the signature cache.
  EXPECT_EQ(f.node->handleRpc(batchBody(members)), batchBody(answers));
  for (const auto& transaction : sent) EXPECT_EQ(key->checks(transaction->signature), 1u);
  EXPECT_EQ(sample(*f.node, "tarnwick_signature_cache_hits_total"), hits);
}

// Batches keep arriving while the node stops: stop() returns promptly, every
// batch gets an answer for each member (its hash, or the refusal of a node
// that is not running; only the refusal once stop() returned), and the node
// starts again.
TEST(NodeFlows, RpcBatchesWhileTheNodeStops) {
  FlowNode f(3, 2);
  dev::crypto::KeyFace* client = f.keys[15].get();
  constexpr int c_batch = 20;
  constexpr int c_senders = 2;
  std::atomic<int> next{1000};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<int> takenAfterStop{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < c_senders; ++s) {
    senders.emplace_back([&] {
      // One more batch after stop() returned.
      for (bool last = false; !last;) {
        last = stopped.load();
        std::vector<std::string> members;
        for (int i = 0; i < c_batch; ++i) {
          const int n = next++;
          members.push_back(sendRequest(std::to_string(n), jsonOf(makeTransaction(client, n))));
        }
        Json::Value answer;
        if (!Json::Reader().parse(f.node->handleRpc(batchBody(members)), answer) ||
            !answer.isArray() || answer.size() != c_batch) {
          ++wrong;
          continue;
        }
        for (const Json::Value& each : answer) {
          const bool taken = each["result"].isString();
          const bool refused =
              each["error"]["code"] == -32004 && each["error"]["message"] == "node is not running";
          if (!taken && !refused) ++wrong;
          if (taken && last) ++takenAfterStop;
        }
        ++answered;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered.load() >= 2; }, c_wait));
  const auto started = std::chrono::steady_clock::now();
  f.node->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, c_wait);
  stopped = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(takenAfterStop.load(), 0);
  f.node->start();
  const auto fresh = makeTransaction(client, 2);
  EXPECT_EQ(f.node->handleRpc(batchBody({sendRequest("1", jsonOf(fresh))})),
            batchBody({hashAnswer("1", fresh)}));
}

TEST(NodeConfigBounds, VerifierThreadsUpToTheirBound) {
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  keys.push_back(consensustest::fixedKey(0));
  NodeConfig config;
  config.key = keys[0].get();
  config.genesis = makeGenesis(keys, 1, c_genesisTime);
  config.verifierThreads = dev::node::c_maxVerifierThreads;
  EXPECT_NO_THROW(Node{config});
  config.verifierThreads = dev::node::c_maxVerifierThreads + 1;
  try {
    Node node(config);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "node config: at most 256 verifier threads");
  }
}

}  // namespace
}  // namespace nodetest
