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
// A claimed index is a hint, never a reason to stop taking part: a fetch
// starts as a probe, and the status moves to Syncing only on evidence, the
// fetched blocks in index order from the first one (whose parent we hold),
// each sealed by a validator (the caller checks that, see onBlock), reaching
// past our index (or filling every request in flight, on a fork deeper than
// that); a next fetch from the same peer, once one is done, carries on
// without a new probe. Until then nothing is stored and the node goes on proposing and
// voting. A peer that brings no such evidence within `requestTimeout` of
// being asked, or sends a block not sealed by a validator, has claimed what
// it cannot back: its session is dropped and its address (the IP the
// connection comes from) is not fetched from, nor waited for, during
// `banPeriod`, whatever node ID its sessions announce. So claims from many
// sessions of one address cost one request timeout, not one each.
//
// Peers are identified by their node ID in hex, and carry the address they
// connect from. Time is given by the caller. Not thread-safe: the
// Synchroniser calls it under its own mutex.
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
// Of those, at most this many from one address, so that one address cannot
// take every place.
constexpr size_t c_syncPeersPerAddress = 16;
// Addresses remembered as not to be fetched from; past this the ban that
// ends first is forgotten.
constexpr size_t c_syncMaxBannedAddresses = 1024;

using SyncClock = std::chrono::steady_clock;
using SyncTime = SyncClock::time_point;

struct SyncTimings {
  // A status answer or the next block of a request is due within this.
  std::chrono::milliseconds requestTimeout{5000};
  // Peers are asked for their index again this often.
  std::chrono::milliseconds statusInterval{2000};
  // A peer that stalled is not fetched from for this long.
  std::chrono::milliseconds ignorePeriod{30000};
  // An address whose claim went unbacked is not fetched from for this long.
  std::chrono::milliseconds banPeriod{60000};
  // A node behind the clock with no peer at all takes part on its own after
  // this long, when catchUpAlone is set (a node with peers to dial waits).
  std::chrono::milliseconds alonePeriod{5000};
  bool catchUpAlone = true;
};

// A peer with a session now: its node ID (hex) and the address its
// connection comes from.
struct SyncPeer {
  std::string id;
  std::string address;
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
  // The state the move was decided on: the caller moves only from it
  // (compare-and-exchange), so a move made meanwhile by the engine stands.
  core::SyncStatus statusFrom = core::SyncStatus::InStep;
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
            const std::vector<SyncPeer>& live, SyncActions& out);
  // The same, each peer's address being its ID.
  void tick(SyncTime now, uint64_t localIndex, core::SyncStatus status,
            const std::vector<std::string>& live, SyncActions& out);
  void onStatus(const std::string& peer, uint64_t ledgerIndex, SyncTime now);
  // A block a peer sent. `sealCheck`: the caller's verdict on the block
  // alone, Valid when its proposer is a validator and its header seal holds
  // (NotValidator, BadSeal otherwise); `parentStored`: we hold its parent.
  void onBlock(const std::string& peer, const std::shared_ptr<core::Block>& block, int sealCheck,
               bool parentStored, SyncTime now, SyncActions& out);
  // The same for a block the caller vouches for (sealed by a validator, its
  // parent held).
  void onBlock(const std::string& peer, const std::shared_ptr<core::Block>& block, SyncTime now,
               SyncActions& out) {
    onBlock(peer, block, core::Valid, true, now, out);
  }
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
  // The current fetch has shown evidence (see the header); false when none.
  bool proven() const { return m_proven; }
  // The address is not fetched from now.
  bool banned(const std::string& address, SyncTime now) const;
  size_t bannedAddresses() const { return m_bans.size(); }

 private:
  struct Peer {
    std::string address;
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
  // Drops the peer and bans its address for banPeriod.
  void dropAndBan(const std::string& peer, const std::string& reason, SyncTime now,
                  SyncActions& out);
  void ban(const std::string& address, SyncTime now);
  // Looks at the blocks received in order from the fetch's first index: the
  // evidence, or a fork below it.
  void prove(SyncTime now, SyncActions& out);
  // Fetch again from further below `index`, where our chain and the peer's
  // part.
  void backOff(uint64_t index);
  void handOn(SyncActions& out);
  bool wantsFetch(const Peer& peer, SyncTime now, uint64_t localIndex,
                  core::SyncStatus status) const;

  const SyncTimings m_timings;
  const size_t m_batch;
  const size_t m_requestsInFlight;
  std::map<std::string, Peer> m_peers;
  // Per peer, the indexes of requests given up on (at most one range each).
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_abandoned;
  // Address -> end of its ban; at most c_syncMaxBannedAddresses.
  std::map<std::string, SyncTime> m_bans;

  std::string m_syncPeer;
  uint64_t m_target = 0;
  std::deque<Request> m_requests;
  uint64_t m_next = 0;        // next index to ask for
  uint64_t m_handOn = 0;      // next index to hand on
  uint64_t m_firstIndex = 0;  // where the current fetch began
  uint64_t m_probeIndex = 0;  // our index when it began
  bool m_proven = false;
  // A peer whose proven fetch ended (done, or to fetch again from further
  // down): its next fetch, if chosen at the next look, is proven already.
  std::string m_provenPeer;
  bool m_firstParentStored = false;                          // of the block at m_firstIndex
  core::SyncStatus m_lastStatus = core::SyncStatus::InStep;  // at the last tick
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
