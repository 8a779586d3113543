// The decisions of block synchronisation, without threads or sockets: which
// peers to ask for their ledger index, which peer to fetch from, which blocks
// to ask for, what to do with what arrives and with the chain's verdict on
// it, and when the node has caught up. The Synchroniser (node/Sync.h) feeds
// it what peers send and what the chain says, and carries out the actions it
// returns.
//
// The exchange, per peer (every message a sync message of the host):
//   status   RequestSync{header: our genesis header, preRequest: true}
//            -> ResponseSync{ledgerIndex: the peer's highest index}
//   blocks   RequestSync{header: our block at index f-1, preRequest: false,
//            ttl: n} -> up to n SyncBlocks: the peer's preferred chain at
//            indexes f ... f+n-1, in order, as far as it has them
// One peer at a time is fetched from (the one furthest ahead), with up to
// `requestsInFlight` requests of up to `batch` blocks outstanding, so that
// blocks of two forks never interleave. The blocks are handed on in index
// order. A peer that leaves, stalls (no block for `requestTimeout`) or whose
// blocks fail the chain's checks is given up and its requests start over
// with another peer; one that sends a block nobody asked for is dropped, as
// is one whose block fails a seal or parent check. A first block whose parent
// is unknown means our chain forked from the peer's below it: the fetch
// starts again further down (by one batch, then twice that, ...). A block
// refused on our own clock or rounds (height or timestamp ahead of our
// clock, proposer not of our round) leaves the peer alone for a while,
// without a drop. No fetch goes below the block after the final block (see
// setFinalIndex): a peer whose chain forks at or below it, or whose block
// the chain refuses as conflicting with it, is left alone for a while.
//
// Peers are identified by their node ID in hex. Time is given by the caller.
// Not thread-safe: the Synchroniser calls it under its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Block.h"
#include "core/SealEngine.h"

namespace dev {
namespace node {

// Blocks one request asks for at most.
constexpr size_t c_syncBatchBlocks = 64;
// Block requests outstanding at once.
constexpr size_t c_syncRequestsInFlight = 4;
// Blocks received and not yet handed on: what the outstanding requests can
// hold at most.
constexpr size_t c_syncBufferedBlocks = c_syncBatchBlocks * c_syncRequestsInFlight;
// Blocks a node sends for one request at most, whatever was asked.
constexpr size_t c_syncServeBlocks = 2 * c_syncBatchBlocks;
// Peers whose state is kept; further sessions are not asked.
constexpr size_t c_syncMaxPeers = 64;

using SyncClock = std::chrono::steady_clock;
using SyncTime = SyncClock::time_point;

struct SyncTimings {
  // A status answer or the next block of a request is due within this.
  std::chrono::milliseconds requestTimeout{5000};
  // Peers are asked for their index again this often.
  std::chrono::milliseconds statusInterval{2000};
  // A peer that stalled is not fetched from for this long.
  std::chrono::milliseconds ignorePeriod{30000};
  // A node behind the clock with no peer at all takes part on its own after
  // this long, when catchUpAlone is set (a node with peers to dial waits).
  std::chrono::milliseconds alonePeriod{5000};
  bool catchUpAlone = true;
};

struct SyncBlockRequest {
  std::string peer;
  uint64_t from = 0;  // first index wanted
  uint32_t count = 0;
};

struct SyncStore {
  std::string peer;
  std::shared_ptr<core::Block> block;
  uint64_t generation = 0;  // see SyncFetcher::current
};

// What the caller is to do, in this order: drops, status requests, block
// requests, stores, the status move.
struct SyncActions {
  std::vector<std::pair<std::string, std::string>> drops;    // peer, reason
  std::vector<std::pair<std::string, std::string>> ignores;  // peer, reason (for the log)
  std::vector<std::string> statusRequests;
  std::vector<SyncBlockRequest> blockRequests;
  std::vector<SyncStore> stores;  // in index order
  std::optional<core::SyncStatus> status;
  bool caughtUp = false;  // the move is to InStep: send the round signal
};

struct SyncProgress {
  uint64_t target = 0;  // the index being fetched up to (0: not syncing)
  uint64_t done = 0;    // the local index
  double rate = 0;      // blocks per second since the fetch began
};

class SyncFetcher {
 public:
  explicit SyncFetcher(SyncTimings timings = SyncTimings(), size_t batch = c_syncBatchBlocks,
                       size_t requestsInFlight = c_syncRequestsInFlight);

  // Periodic step: `live` are the peers with a session now.
  void tick(SyncTime now, uint64_t localIndex, core::SyncStatus status,
            const std::vector<std::string>& live, SyncActions& out);
  void onStatus(const std::string& peer, uint64_t ledgerIndex, SyncTime now);
  void onBlock(const std::string& peer, const std::shared_ptr<core::Block>& block, SyncTime now,
               SyncActions& out);
  // The chain's result code for a block handed on in `stores`.
  void onStored(const SyncStore& stored, int result, SyncTime now, SyncActions& out);
  // The index of the node's final block (1 until set).
  void setFinalIndex(uint64_t index) { m_finalIndex = index; }
  // A block arrived whose parent (at `index`) is not stored: ask every peer.
  void onMissingParent(uint64_t index, SyncTime now);

  // A store of this generation is still wanted (a fetch given up since is not).
  bool current(uint64_t generation) const { return generation == m_generation; }
  SyncProgress progress(SyncTime now, uint64_t localIndex) const;
  size_t bufferedBlocks() const { return m_buffered; }
  size_t requestsInFlight() const { return m_requests.size(); }
  // A tick now would send another block request.
  bool canRequest() const {
    return !m_syncPeer.empty() && m_requests.size() < m_requestsInFlight && m_next <= m_target;
  }
  const std::string& syncPeer() const { return m_syncPeer; }

 private:
  struct Peer {
    uint64_t index = 0;
    bool known = false;
    bool asking = false;
    bool silent = false;
    SyncTime askedAt;
    SyncTime answeredAt;
    SyncTime ignoredUntil;
    bool ahead = false;
    SyncTime aheadSince;
  };
  struct Request {
    uint64_t from = 0;
    std::vector<std::shared_ptr<core::Block>> blocks;
    size_t received = 0;
    size_t handedOn = 0;
  };

  void giveUp();
  void drop(const std::string& peer, const std::string& reason, SyncActions& out);
  void handOn(SyncActions& out);
  bool wantsFetch(const Peer& peer, SyncTime now, uint64_t localIndex,
                  core::SyncStatus status) const;

  const SyncTimings m_timings;
  const size_t m_batch;
  const size_t m_requestsInFlight;
  std::map<std::string, Peer> m_peers;
  // Per peer, the indexes of requests given up on (at most one range each).
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_abandoned;

  std::string m_syncPeer;
  uint64_t m_target = 0;
  std::deque<Request> m_requests;
  uint64_t m_next = 0;        // next index to ask for
  uint64_t m_handOn = 0;      // next index to hand on
  uint64_t m_firstIndex = 0;  // where the current fetch began
  size_t m_buffered = 0;
  size_t m_storing = 0;  // handed on, result not yet in
  SyncTime m_lastProgress;
  uint64_t m_generation = 1;
  uint64_t m_restartFrom = 0;  // after a fork: fetch again from here
  uint64_t m_finalIndex = 1;
  uint64_t m_backoff = 0;

  SyncTime m_suspectUntil;
  bool m_recheck = false;
  bool m_behind = false;
  SyncTime m_behindSince;
  bool m_syncing = false;
  SyncTime m_syncSince;
  uint64_t m_syncSinceIndex = 0;
};

}  // namespace node
}  // namespace dev
