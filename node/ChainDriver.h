// The chain driver: every store into the blockchain (the node's own
// proposals, blocks from peers, blocks the synchroniser fetched) runs on one
// thread, one at a time, as the ledger needs; after a store the block is
// relayed, indexed, its items leave the pools (what left the preferred chain
// goes back), and a second block of its proposer at its height is punished.
// It also makes the node's one vote per round.
//
// Threads: run() is the loop of the node's chain thread; the runtime in
// node/Node.cpp starts it and joins it after stop(). enqueueProposal(),
// enqueueReceived() and storeFetched() may be called from any thread; they
// wait while the chain queue is full and give up once stop() was called.
// voteForRound() runs on the round thread and on the synchroniser's.
//
// Owner: the node's runtime. The blockchain, index, host, admitter,
// counters, config and journal it is given outlive it.
//
// Thread safety: as stated per operation above.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/Block.h"
#include "node/Admission.h"
#include "node/Node.h"
#include "node/NodeMetrics.h"
#include "node/WorkQueue.h"
#include "p2p/host.h"
#include "utils/bytes.h"

namespace dev {
namespace core {
class Blockchain;
}
namespace node {

class ChainIndex;
class TxJournal;

// Blocks (received or to propose) waiting for the chain thread. A full queue
// holds up the host's block delivery, and through it the peers' sessions.
constexpr size_t c_chainQueueCapacity = 256;

class ChainDriver {
 public:
  ChainDriver(const NodeConfig& config, const NodeCounters& counters, core::Blockchain& chain,
              ChainIndex& index, Admitter& admitter, p2p::Host& host,
              const std::atomic<bool>& stopping);

  // The chain thread's loop: until stop().
  void run();
  // Ends run() and every wait on the chain queue; queued jobs are dropped.
  void stop();

  // Queues a proposal at the engine's height; false once stopped.
  bool enqueueProposal(uint64_t height);
  // Queues a block a peer sent (source: that peer's name, empty if not
  // known), to be stored and relayed; false once stopped.
  bool enqueueReceived(std::shared_ptr<core::Block> block, std::string source = std::string());
  // How a stored block is relayed (the peer it came from, empty for our
  // own); unset, it goes whole to every peer. Before run().
  using BlockRelay = std::function<void(const std::shared_ptr<core::Block>&, const std::string&)>;
  void setBlockRelay(BlockRelay relay) { m_blockRelay = std::move(relay); }
  // Stores a fetched block on the chain thread (not relayed: the peers have
  // it) and returns the chain's result code; -1 once stopped.
  int storeFetched(const std::shared_ptr<core::Block>& block);
  // One own vote per round at most, pooled and relayed.
  void voteForRound();
  // The transaction journal told of commits and given back what a fork
  // switch returns to the pool (null: none). Set before run() starts.
  void setJournal(TxJournal* journal) { m_journal = journal; }

  // Transactions in the blocks that joined the preferred chain since the
  // driver was made (less those of blocks a fork switch removed).
  uint64_t committedTransactions() const { return m_committedTransactions.load(); }

 private:
  // One job of the chain thread: propose at a height, or store a block a peer
  // sent.
  struct ChainTask {
    uint64_t proposeHeight = 0;
    std::shared_ptr<core::Block> block;
    // Set for a block the synchroniser fetched: it gets the chain's result
    // code, and the block is not relayed (the peers have it).
    std::shared_ptr<std::promise<int>> fetched;
    std::string source;  // the peer a received block came from
  };

  template <class T>
  void relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item);
  void propose(uint64_t height);
  int storeReceived(const std::shared_ptr<core::Block>& block, bool relayIt = true,
                    const std::string& source = std::string());
  void afterStored(const std::shared_ptr<core::Block>& block, bool relayIt = true,
                   const std::string& source = std::string());
  void reportEquivocation(const std::shared_ptr<core::Block>& block);
  // Puts a block's transactions and punishments that the preferred chain
  // does not carry back into the pools.
  // Returns the transactions put back.
  std::vector<std::shared_ptr<core::Transaction>> returnUncarried(
      const std::shared_ptr<core::Block>& block);
  // config.equivocate: a second signed block beside `block`, to the peers.
  void sendTwin(const std::shared_ptr<core::Block>& block);

  const NodeConfig& m_config;
  const NodeCounters& m_counters;
  core::Blockchain& m_chain;
  ChainIndex& m_index;
  Admitter& m_admitter;
  p2p::Host& m_host;
  const std::atomic<bool>& m_stopping;
  TxJournal* m_journal = nullptr;
  WorkQueue<ChainTask> m_queue{c_chainQueueCapacity};
  BlockRelay m_blockRelay;

  // Chain thread only.
  uint64_t m_lastProposedHeight = 0;
  // (height, suspect), at most c_maxReportedEquivocations.
  std::set<std::pair<uint64_t, utils::bytes<64>>> m_reported;

  std::atomic<uint64_t> m_committedTransactions{0};
  std::atomic<uint64_t> m_lastVotedRound{0};
};

}  // namespace node
}  // namespace dev
