// Block relay in compact form (the messages and the exchange are stated in
// p2p/compact_block.h).
//
// Sending: a block stored from a peer or proposed here goes once to every
// peer that is not known to hold it: not to the peer it came from, not to a
// peer that announced it or was sent it already. It goes as an announcement
// (header, transaction hashes, votes, punishments); a block of more than
// c_compactMaxTransactions transactions goes whole.
//
// Receiving: an announcement is rebuilt from the transaction pool (and the
// transactions of the last c_compactRecentBlocks blocks stored, which a block
// of another fork may carry too). A block rebuilt whole is handed to the
// chain; otherwise the announcer is asked for the positions missing, or, when
// none of the transactions is held or more than c_compactMaxMissing are
// missing, for the whole block. An answer is awaited for `fetchTimeout`; an
// announcer that answers "not held", answers with other transactions than
// asked, with more than c_compactMaxReplyBytes, or not in time, loses its turn
// for that block: the next peer that announced it is asked (peers that failed
// fewer times first), and with none left the block is given up (the
// synchroniser fetches it if a later block needs it). At most
// c_compactPendingBlocks blocks are being fetched at once (a new one pushes
// out the oldest), at most c_compactPendingPerPeer from one announcer.
//
// Answering: a request is answered from the blocks stored (the recent ones
// first): the transactions asked for, or the whole block when asked or when
// the answer would exceed c_compactMaxReplyBytes; "not held" otherwise.
//
// CompactRelayState holds the decisions, with time given by the caller, and
// is not thread-safe. CompactRelay runs them for a node: it owns the two
// channels the host delivers the messages on, a thread for each and a
// ticker thread, and sends through the host. Its onStored() and
// onWholeBlock() may be called from any thread; start(), close() and join()
// from the node's controlling thread (close() ends every thread's wait).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Block.h"
#include "p2p/compact_block.h"
#include "p2p/host.h"
#include "utils/bytes.h"

namespace dev {
namespace node {

// Bytes of one answer with transactions, at most: a larger answer is not
// sent (the block goes whole instead) and not accepted.
constexpr size_t c_compactMaxReplyBytes = 1u << 20;
// Blocks being fetched at once, and from one announcer.
constexpr size_t c_compactPendingBlocks = 16;
constexpr size_t c_compactPendingPerPeer = 4;
// Blocks whose holders are remembered (so that none is sent a block twice).
constexpr size_t c_compactKnownBlocks = 256;
// Stored blocks kept at hand for answering and rebuilding.
constexpr size_t c_compactRecentBlocks = 8;
// An answer is awaited this long before the next announcer is asked.
constexpr std::chrono::milliseconds c_compactFetchTimeout{2000};

using RelayClock = std::chrono::steady_clock;
using RelayTime = RelayClock::time_point;

// What the decisions read of the node.
struct CompactLookups {
  // A pooled transaction, or null.
  std::function<std::shared_ptr<core::Transaction>(const utils::bytes<32>&)> pooledTransaction;
  // Whether a block of this hash is stored.
  std::function<bool(const utils::bytes<32>&)> stored;
  // The stored block of this hash, or null.
  std::function<std::shared_ptr<core::Block>(const utils::bytes<32>&)> storedBlock;
};

// What to do next: messages to send (each to every peer listed; exactly one
// of compact, request and whole is set) and rebuilt blocks to store.
struct CompactActions {
  struct Send {
    std::vector<std::string> peers;
    std::shared_ptr<p2p::CompactBlock> compact;
    std::shared_ptr<p2p::BlockRequest> request;
    std::shared_ptr<core::Block> whole;
  };
  struct Delivery {
    std::string source;
    std::shared_ptr<core::Block> block;
  };
  std::vector<Send> sends;
  std::vector<Delivery> deliveries;
};

struct CompactCounters {
  uint64_t announced = 0;      // announcements sent (one per peer)
  uint64_t sentWhole = 0;      // whole blocks sent (one per peer)
  uint64_t rebuilt = 0;        // blocks rebuilt from the pool alone
  uint64_t fetched = 0;        // blocks completed by an answer
  uint64_t itemsRequested = 0; // transactions asked for
  uint64_t wholeRequested = 0; // whole blocks asked for
  uint64_t sourceFailures = 0; // announcers that lost their turn
  uint64_t givenUp = 0;        // blocks no announcer delivered
};

// Peers are named by their node ID in hex.
class CompactRelayState {
 public:
  explicit CompactRelayState(CompactLookups lookups,
                             std::chrono::milliseconds fetchTimeout = c_compactFetchTimeout);

  // A block was stored (source: the peer it came from, empty for our own);
  // `peers` are the peers connected now.
  CompactActions onStored(const std::shared_ptr<core::Block>& block, const std::string& source,
                          const std::vector<std::string>& peers);
  CompactActions onCompact(const std::string& peer, const p2p::CompactBlock& message,
                           RelayTime now);
  CompactActions onRequest(const std::string& peer, const p2p::BlockRequest& request);
  // The peer sent the block whole (it holds it; a fetch of it ends).
  void onWholeBlock(const std::string& peer, const utils::bytes<32>& hash);
  // Announcers that did not answer in time lose their turn.
  CompactActions tick(RelayTime now);

  size_t pendingBlocks() const { return m_pending.size(); }
  bool isPending(const utils::bytes<32>& hash) const { return m_pending.count(hash) != 0; }
  bool holds(const utils::bytes<32>& hash, const std::string& peer) const;
  const CompactCounters& counters() const { return m_counters; }

 private:
  struct Pending {
    std::shared_ptr<p2p::CompactBlock> announcement;
    std::vector<std::shared_ptr<core::Transaction>> transactions;  // null where missing
    std::vector<uint32_t> missing;                                 // ascending
    bool whole = false;
    std::string source;
    RelayTime deadline;
    std::vector<std::string> sources;  // further announcers, in arrival order
    std::set<std::string> tried;
    uint64_t order = 0;
  };

  std::shared_ptr<core::Transaction> findTransaction(const utils::bytes<32>& hash) const;
  std::shared_ptr<core::Block> findBlock(const utils::bytes<32>& hash) const;
  std::shared_ptr<core::Block> assemble(const Pending& pending) const;
  void addHolder(const utils::bytes<32>& hash, const std::string& peer);
  void remember(const std::shared_ptr<core::Block>& block);
  void ask(Pending& pending, RelayTime now, CompactActions& actions);
  // The source lost its turn: the next announcer is asked, or the block is
  // given up (and erased).
  void failSource(const utils::bytes<32>& hash, RelayTime now, CompactActions& actions);

  const CompactLookups m_lookups;
  const std::chrono::milliseconds m_fetchTimeout;
  std::map<utils::bytes<32>, Pending> m_pending;
  uint64_t m_order = 0;
  std::map<utils::bytes<32>, std::set<std::string>> m_holders;
  std::deque<utils::bytes<32>> m_holderOrder;
  std::deque<std::shared_ptr<core::Block>> m_recent;
  std::unordered_map<utils::bytes<32>, std::shared_ptr<core::Transaction>, utils::h256_hash>
      m_recentTransactions;
  std::map<std::string, uint32_t> m_failures;
  CompactCounters m_counters;
};

class CompactRelay {
 public:
  // deliver: hands a rebuilt block to the chain (false once stopping).
  using Deliver = std::function<bool(const std::string& source, std::shared_ptr<core::Block>)>;
  CompactRelay(p2p::Host& host, CompactLookups lookups, Deliver deliver,
               std::chrono::milliseconds fetchTimeout = c_compactFetchTimeout,
               std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(100));
  ~CompactRelay() {
    close();
    join();
  }
  CompactRelay(const CompactRelay&) = delete;
  CompactRelay& operator=(const CompactRelay&) = delete;

  p2p::CompactBlockChannel& compactBlocks() { return m_compactBlocks; }
  p2p::BlockRequestChannel& blockRequests() { return m_blockRequests; }

  void start();
  void close();
  void join();

  void onStored(const std::shared_ptr<core::Block>& block, const std::string& source);
  void onWholeBlock(const std::string& peer, const utils::bytes<32>& hash);
  CompactCounters counters() const;

 private:
  void act(CompactActions& actions);

  p2p::Host& m_host;
  const Deliver m_deliver;
  const std::chrono::milliseconds m_tickPeriod;
  p2p::CompactBlockChannel m_compactBlocks;
  p2p::BlockRequestChannel m_blockRequests;
  mutable std::mutex m_mutex;  // guards m_state and m_closed
  std::condition_variable m_wake;
  CompactRelayState m_state;
  bool m_closed = false;
  std::vector<std::thread> m_threads;
};

// The peer name CompactRelayState uses for a session.
std::string relayPeerName(const p2p::Session& session);

}  // namespace node
}  // namespace dev
