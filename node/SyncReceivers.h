// The receiving ends of everything that block synchronisation will act on:
// the blockchain's missing-parent announcements and the host's five sync
// channels (requests, responses, sync blocks, block inventories, block
// requests). For now each is drained and counted, and the last missing
// parent index is kept for the node's status, so that no producer ever
// waits on a channel without a receiver. A synchroniser replaces this class
// as the owner of these channels and of the sync status moves.
//
// Threads: one per channel, started by start(); close() closes the channels
// the node owns (missing parents, inventories, block requests), the host
// closes its own three when it stops; join() waits for all six.
//
// Thread safety: start(), close() and join() from the node's controlling
// thread; the counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "p2p/host.h"

namespace dev {
namespace node {

class SyncReceivers {
 public:
  SyncReceivers(core::Blockchain& chain, p2p::Host& host, p2p::HeaderChannel& blockInvs,
                p2p::HeaderChannel& getBlocks)
      : m_chain(chain), m_host(host), m_blockInvs(blockInvs), m_getBlocks(getBlocks) {}
  ~SyncReceivers() {
    close();
    join();
  }
  SyncReceivers(const SyncReceivers&) = delete;
  SyncReceivers& operator=(const SyncReceivers&) = delete;

  void start();
  void close();
  void join();

  // The index below the last block whose parent was missing (0: none yet).
  uint64_t missingParentIndex() const { return m_missingParentIndex.load(); }
  uint64_t missingParents() const { return m_missingParents.load(); }
  // Sync messages of any kind received so far.
  uint64_t syncMessages() const { return m_syncMessages.load(); }

 private:
  template <class Channel>
  void drain(Channel& channel);

  core::Blockchain& m_chain;
  p2p::Host& m_host;
  p2p::HeaderChannel& m_blockInvs;
  p2p::HeaderChannel& m_getBlocks;
  std::atomic<uint64_t> m_missingParentIndex{0};
  std::atomic<uint64_t> m_missingParents{0};
  std::atomic<uint64_t> m_syncMessages{0};
  std::vector<std::thread> m_threads;
};

}  // namespace node
}  // namespace dev
