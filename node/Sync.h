// Block synchronisation of a running node: owns the receiving ends of the
// blockchain's missing-parent announcements and of the host's five sync
// channels, answers peers' sync requests from the local chain, and fetches
// missing blocks from peers that are ahead (the decisions are SyncFetcher's,
// node/SyncFetcher.h, which also states the exchange). Fetched blocks are
// stored through the node's store hook (the chain thread, with every seal and
// parent check). It also moves the shared sync status: Syncing while it
// fetches, InStep (with the caught-up hook) once no peer is ahead.
//
// Answering: a status request whose genesis header differs from ours closes
// the session, with the line "Genesis mismatch with peer <id>: ours <hash>,
// theirs <hash>; closing the session"; otherwise it is answered with our
// highest index. A block request is answered with the blocks of our
// preferred chain from the index after its header's, at most the count it
// asks for (its ttl) and at most c_syncServeBlocks.
//
// Threads, started by start(): the loop (ticks every tickPeriod, asks, stores
// fetched blocks one at a time through the store hook), the answering thread
// (requests), and one receiver each for responses, sync blocks and missing
// parents. Block inventories and block requests are not part of this
// exchange; the node takes neither. close() closes the missing-parent
// channel and wakes the loop; the host closes its three channels when it
// stops; join() waits for all.
//
// Thread safety: start(), close() and join() from the node's controlling
// thread; progress() and the counters from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Block.h"
#include "core/blockchain.h"
#include "node/SyncFetcher.h"
#include "p2p/host.h"

namespace dev {
namespace node {

struct SyncOptions {
  SyncTimings timings;
  std::chrono::milliseconds tickPeriod{100};
  size_t batch = c_syncBatchBlocks;
  size_t requestsInFlight = c_syncRequestsInFlight;
};

// What the synchroniser needs of the node.
struct SyncHooks {
  // The block at `index` on the preferred chain, or null.
  std::function<std::shared_ptr<core::Block>(uint64_t index)> blockAt;
  // The preferred chain's highest index.
  std::function<uint64_t()> localIndex;
  // Stores a fetched block with every check; returns the chain's result code
  // once done. May block.
  std::function<int(const std::shared_ptr<core::Block>&)> store;
  // The index of the final block; null: the genesis block's (1). No fetch
  // reaches below the block after it.
  std::function<uint64_t()> finalIndex;
  // Called (from the loop) when the node moved to InStep.
  std::function<void()> caughtUp;
};

class Synchroniser {
 public:
  Synchroniser(core::Blockchain& chain, p2p::Host& host, std::atomic<core::SyncStatus>& status,
               SyncHooks hooks, SyncOptions options = SyncOptions());
  ~Synchroniser() {
    close();
    join();
  }
  Synchroniser(const Synchroniser&) = delete;
  Synchroniser& operator=(const Synchroniser&) = delete;

  void start();
  void close();
  void join();

  SyncProgress progress() const;
  // The index below the last block whose parent was missing (0: none yet).
  uint64_t missingParentIndex() const { return m_missingParentIndex.load(); }
  uint64_t missingParents() const { return m_missingParents.load(); }
  // Sync messages of any kind received so far.
  uint64_t syncMessages() const { return m_syncMessages.load(); }

 private:
  void loop();
  void answerLoop();
  void answer(const p2p::SessionPtr& session, const p2p::RequestSyncMsg& request);
  // Carries out the fetcher's actions (never under m_mutex).
  void act(SyncActions& actions);
  std::vector<p2p::SessionPtr> liveSessions() const;

  core::Blockchain& m_chain;
  p2p::Host& m_host;
  std::atomic<core::SyncStatus>& m_status;
  const SyncHooks m_hooks;
  const SyncOptions m_options;
  const utils::bytes<32> m_genesisHash;
  const std::shared_ptr<core::Blockheader> m_genesisHeader;

  mutable std::mutex m_mutex;  // guards m_fetcher, m_ready and m_stopped
  std::condition_variable m_wake;
  SyncFetcher m_fetcher;
  std::deque<SyncStore> m_ready;  // fetched, to store in this order
  bool m_stopped = false;
  std::atomic<bool> m_closing{false};

  std::atomic<uint64_t> m_missingParentIndex{0};
  std::atomic<uint64_t> m_missingParents{0};
  std::atomic<uint64_t> m_syncMessages{0};
  std::vector<std::thread> m_threads;
};

}  // namespace node
}  // namespace dev
