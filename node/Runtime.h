// Everything that exists while a node runs: made by Node::start(), ended and
// dropped by Node::stop(), so that a node can be started again on its
// stores. node/Node.cpp wires it (the constructor) and holds the start and
// stop order (startThreads, stopAndJoin); the units it joins are
// node/Admission.h, node/ChainDriver.h, node/Sync.h, node/ChainIndex.h and
// the host (p2p/host.h). The threads and the stop order are those stated in
// node/Node.h.
//
// Owner: Node::Impl, through the RPC backend's slot (node/RpcBackend.h).
// Thread safety: startThreads() and stopAndJoin() from the node's
// controlling thread; status(), peers() and notePeer() from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/SealEngine.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "core/blockchain.h"
#include "node/Admission.h"
#include "node/ChainDriver.h"
#include "node/ChainIndex.h"
#include "node/CompactRelay.h"
#include "node/Node.h"
#include "node/NodeMetrics.h"
#include "node/NodeRpc.h"
#include "node/Sync.h"
#include "node/TxJournal.h"
#include "p2p/host.h"

namespace dev {
namespace node {

struct Runtime {
  Runtime(const NodeConfig& config, const NodeCounters& counters);
  ~Runtime() { stopAndJoin(); }

  void startThreads();
  void stopAndJoin();

  // Remembers the session a record came from, for peers().
  void notePeer(const p2p::SessionPtr& session);
  std::vector<PeerInfo> peers() const;
  NodeStatus status() const;
  // Pools what the transaction journal holds and starts it (config.journal).
  void openJournal();
  // The transactions pooled again from the journal, to the first peer.
  void relayReloaded();

  const NodeConfig& config;
  const NodeCounters& counters;
  std::atomic<bool> engineStop{false};
  bool hostStop = false;  // read by the host once, at start
  std::atomic<bool> stopping{false};
  std::atomic<core::SyncStatus> syncStatus{core::SyncStatus::InStep};
  core::SealEngine::HeightChannel proposeChannel;
  core::SealEngine::RoundChannel roundChannel;
  // Items from peers arrive in bursts; blocks go to the chain driver from
  // the host's delivery thread (Host::setBlockSink).
  p2p::TransactionBatchQueue transactionBatches;
  p2p::VoteBatchQueue voteBatches;
  p2p::PunishBatchQueue punishBatches;

  // Before the blockchain, which uses them until it is destroyed.
  core::VerifierPool verifiers;
  core::SignatureCache signatures;
  std::unique_ptr<core::Blockchain> chain;
  std::unique_ptr<ChainIndex> index;
  // Transactions accepted over RPC, on disk (null: no journal). Its rewrite
  // thread asks the index, so it is stopped first.
  std::unique_ptr<TxJournal> journal;
  std::vector<std::shared_ptr<core::Transaction>> reloaded;
  std::mutex relayMutex;
  std::condition_variable relayWake;  // stopping
  std::shared_ptr<p2p::Host> host;
  std::unique_ptr<Admitter> admitter;
  std::unique_ptr<ChainDriver> driver;
  std::unique_ptr<CompactRelay> compact;
  std::unique_ptr<Synchroniser> sync;
  std::vector<std::thread> threads;
  bool joined = false;

  mutable std::mutex peersMutex;
  std::unordered_map<std::string, std::weak_ptr<p2p::Session>> seenPeers;
};

}  // namespace node
}  // namespace dev
