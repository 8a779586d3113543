// A small network of nodes for consensus tests: fixed keys, one genesis block
// voting for every node, one manual clock, and the test acting as the network
// (it tells the node whose turn it is to propose and delivers the block).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Punish.h"
#include "core/SealEngine.h"
#include "core/Vote.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"
#include "db/DBFactory.h"
#include "tests/support/TempDir.h"

namespace consensustest {

using dev::core::Block;
using dev::core::Blockchain;
using dev::core::Blockheader;
using dev::core::ManualEngineClock;
using dev::core::Punish;
using dev::core::SyncStatus;
using dev::core::Vote;
using dev::utils::bytes;

constexpr uint64_t c_genesisTime = 1700000000;
constexpr int c_interval = 5;

// A fixed secp256k1 key; i picks one of many.
inline std::unique_ptr<dev::crypto::SKey> fixedKey(int i) {
  std::unique_ptr<dev::crypto::SKey> key(new dev::crypto::SKey());
  bytes<32> secret("4200000000000000000000000000000000000000000000000000000000000000");
  secret.data()[30] = static_cast<uint8_t>(i >> 8);
  secret.data()[31] = static_cast<uint8_t>(i + 1);
  key->setPrivateKey(secret);
  return key;
}

// A secp256k1 key that counts the signatures it checks. Once gate(signer)
// is called, checks of that signer's signatures wait until release() (or
// ten seconds, so that a test cannot hang on it).
class CountingKey : public dev::crypto::SKey {
 public:
  bool verifyExternal(const bytes<64>& signature, const bytes<32>& hash,
                      const bytes<64>& p) override {
    ++verifications;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_gated && p == m_signer) {
        m_held = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_gated; });
      }
    }
    return SKey::verifyExternal(signature, hash, p);
  }
  void gate(const bytes<64>& signer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signer = signer;
    m_gated = true;
  }
  // True once a check waits at the gate (within the timeout).
  bool waitUntilHeld(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gated = false;
    m_cv.notify_all();
  }
  std::atomic<int> verifications{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bytes<64> m_signer;
  bool m_gated = false;
  bool m_held = false;
};

// A block on `parent` sealed by `key`, carrying `count` transactions sealed
// by `signer`; the signature of the one at `badAt` (if below count) is
// broken before the block is sealed, so only that item fails its check.
inline std::shared_ptr<Block> blockWithTransactions(dev::crypto::KeyFace* key, uint64_t height,
                                                    uint64_t index, const bytes<32>& parentHash,
                                                    uint64_t timestamp,
                                                    dev::crypto::KeyFace* signer, size_t count,
                                                    size_t badAt) {
  Blockheader header(height, index, key->getPublicKey());
  header.setParentHash(parentHash);
  header.setTimestamp(timestamp);
  auto block = std::make_shared<Block>(header);
  std::vector<std::shared_ptr<dev::core::Transaction>> txs;
  for (size_t n = 0; n < count; ++n) {
    auto tx = std::make_shared<dev::core::Transaction>();
    tx->timestamp = timestamp;
    tx->data.data()[0] = static_cast<uint8_t>(n);
    tx->data.data()[1] = static_cast<uint8_t>(n >> 8);
    tx->seal(signer);
    if (n == badAt) tx->signature.data()[5] ^= 0x01;
    txs.push_back(tx);
  }
  block->setTransactions(txs);
  block->seal(key);
  return block;
}

// A vote of `key` with the given number (64 hex digits), sealed.
inline std::shared_ptr<Vote> voteWithNumber(dev::crypto::KeyFace* key, const std::string& number) {
  auto vote = std::make_shared<Vote>();
  vote->timestamp = c_genesisTime;
  vote->number = number;
  vote->proof = std::string(64, '7');
  vote->seal(key);
  return vote;
}

// The vote number of node i in the genesis block: nodes 0..3 get 20.., 40..,
// 10.., 30.., so the first round (genesis order) is 0,1,2,3 and every sorted
// round is 2,0,3,1.
inline std::string genesisNumber(int i) {
  static const char* const lead[] = {"20", "40", "10", "30"};
  return std::string(lead[i % 4]) + std::string(62, 'a');
}

// The time a little after height h starts.
inline dev::core::EngineClock::TimePoint timeOfHeight(uint64_t h) {
  return dev::core::timePointOfSeconds(c_genesisTime + (h - 1) * c_interval + 1);
}

// A block on `parent` (or on the given parent hash), sealed by `key`.
inline std::shared_ptr<Block> craftBlock(dev::crypto::KeyFace* key, uint64_t height, uint64_t index,
                                         const bytes<32>& parentHash, uint64_t timestamp) {
  Blockheader header(height, index, key->getPublicKey());
  header.setParentHash(parentHash);
  header.setTimestamp(timestamp);
  auto block = std::make_shared<Block>(header);
  block->seal(key);
  return block;
}

struct Node {
  std::atomic<SyncStatus> status{SyncStatus::InStep};
  std::atomic<bool> stop{false};
  std::unique_ptr<Blockchain> chain;
  dev::core::SealEngine& engine() { return chain->engine(); }
};

class Net {
 public:
  // `nodes` nodes; the ones listed in onLevelDB keep their store on disk.
  explicit Net(int nodes, const std::vector<int>& onLevelDB = {}, int genesisVoters = 4)
      : clock(std::make_shared<ManualEngineClock>(timeOfHeight(1))) {
    for (int i = 0; i < 40; ++i) keys.push_back(fixedKey(i));
    Blockheader header(1, 1, keys[0]->getPublicKey());
    header.setTimestamp(c_genesisTime);
    genesis = std::make_shared<Block>(header);
    std::vector<std::shared_ptr<Vote>> votes;
    for (int i = 0; i < genesisVoters; ++i)
      votes.push_back(voteWithNumber(keys[i].get(), genesisNumber(i)));
    genesis->setVotes(votes);
    genesis->seal(keys[0].get());
    for (int i = 0; i < nodes; ++i) {
      bool disk = false;
      for (int d : onLevelDB) disk = disk || d == i;
      kinds.push_back(disk ? dev::db::DatabaseKind::LevelDB : dev::db::DatabaseKind::MemoryDB);
      this->nodes.emplace_back(new Node());
      open(i);
    }
  }
  ~Net() {
    for (auto& node : nodes) node->chain.reset();
  }

  dev::core::BlockchainOptions options() {
    dev::core::BlockchainOptions o;
    o.engine.clock = clock;
    o.engine.manual = true;
    o.engine.forkChoice = [](size_t) { return size_t{0}; };
    return o;
  }

  // (Re)opens node i's blockchain on its store.
  void open(int i) {
    Node& node = *nodes[i];
    node.chain.reset();
    node.chain.reset(new Blockchain(genesis, keys[i].get(), 100, dir / std::to_string(i), kinds[i],
                                    nullptr, nullptr, c_interval, &node.status, keys[i].get(),
                                    &node.stop, options()));
    // Nobody receives missing-parent announcements here.
    node.chain->closeMissingParentChannel();
    node.chain->engine().tick();
  }

  void setHeight(uint64_t h) {
    clock->set(timeOfHeight(h));
    for (auto& node : nodes) node->chain->engine().tick();
  }

  void beginAll() {
    for (auto& node : nodes) node->engine().beginConsensus();
  }

  // Steps node i until its step asks for nothing more (at most a round roll
  // and then its turn); returns the height it is told to propose, or 0.
  uint64_t step(int i) {
    for (int pass = 0; pass < 3; ++pass) {
      dev::core::ConsensusSignals s = nodes[i]->engine().consensusStep();
      if (s.proposeHeight != 0) return s.proposeHeight;
      if (s.roundSignals == 0) return 0;
    }
    return 0;
  }

  // Delivers a block to every node (or the listed ones); expects it stored.
  void deliver(const std::shared_ptr<Block>& block, std::vector<int> to = {}) {
    if (to.empty())
      for (size_t i = 0; i < nodes.size(); ++i) to.push_back(static_cast<int>(i));
    for (int i : to)
      EXPECT_EQ(nodes[i]->chain->submitBlock(block, true), dev::core::Valid)
          << "node " << i << " height " << block->getHeight();
  }

  // Moves the clock to height h and steps every node; the node told to
  // propose (expected to be exactly one, unless `absent` skips it) proposes
  // and the block goes to everyone. Returns the proposer, or -1.
  int runHeight(uint64_t h, const std::vector<int>& absent = {}) {
    setHeight(h);
    int proposer = -1;
    for (size_t i = 0; i < nodes.size(); ++i) {
      bool away = false;
      for (int a : absent) away = away || a == static_cast<int>(i);
      if (away) continue;
      if (step(static_cast<int>(i)) == h) {
        EXPECT_EQ(proposer, -1) << "two proposers at height " << h;
        proposer = static_cast<int>(i);
      }
    }
    if (proposer >= 0) {
      lastBlock = nodes[proposer]->engine().proposeNewBlock(h);
      deliver(lastBlock);
    }
    return proposer;
  }

  // Index of the node whose key is `key`, or -1.
  int nodeOf(const bytes<64>& key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i]->getPublicKey() == key) return static_cast<int>(i);
    return -1;
  }
  std::vector<int> proposersOf(int i) {
    std::vector<int> out;
    for (const auto& key : nodes[i]->engine().proposerKeys()) out.push_back(nodeOf(key));
    return out;
  }

  testsupport::TempDir dir;
  std::shared_ptr<ManualEngineClock> clock;
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;
  std::shared_ptr<Block> genesis;
  std::vector<dev::db::DatabaseKind> kinds;
  std::vector<std::unique_ptr<Node>> nodes;
  std::shared_ptr<Block> lastBlock;
};

// A fork at height 7 by node 0, reported by node 3 at height 8 together
// with a report against node 1 that names node 0's blocks.
struct ForkedNet {
  explicit ForkedNet(const std::vector<int>& onLevelDB = {}) : net(4, onLevelDB) {
    net.setHeight(2);
    net.beginAll();
    for (uint64_t h = 2; h <= 6; ++h) net.runHeight(h);
    net.setHeight(7);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(net.step(i), i == 0 ? 7u : 0u);
    dev::core::SealEngine& engine0 = net.nodes[0]->engine();
    first = engine0.proposeNewBlock(7);
    second = engine0.proposeNewBlockFromParent(7, net.nodes[0]->chain->ledger().getBlock(6).at(0));
    net.deliver(first);
    net.deliver(second);

    guilty = std::make_shared<Punish>(first->header->getHash(), first->getSignature(),
                                      second->header->getHash(), second->getSignature());
    guilty->setHeight(7);
    guilty->setSuspectPublicKey(net.keys[0]->getPublicKey());
    guilty->seal(net.keys[3].get());
    auto* framer = net.keys[1].get();
    innocent = std::make_shared<Punish>(
        first->header->getHash(), framer->sign(first->header->getHash()), second->header->getHash(),
        framer->sign(second->header->getHash()));
    innocent->setHeight(7);
    innocent->setSuspectPublicKey(framer->getPublicKey());
    innocent->seal(net.keys[3].get());
    EXPECT_EQ(net.nodes[3]->chain->punishPool().addItem(innocent), dev::core::PoolAddResult::Added);
    EXPECT_EQ(net.nodes[3]->chain->punishPool().addItem(guilty), dev::core::PoolAddResult::Added);
    EXPECT_EQ(net.runHeight(8), 3);
    EXPECT_EQ(net.lastBlock->header->getParentHash(), first->header->getHash());
    EXPECT_EQ(net.runHeight(9), 1);
  }
  Net net;
  std::shared_ptr<Block> first, second;
  std::shared_ptr<Punish> guilty, innocent;
};

}  // namespace consensustest
