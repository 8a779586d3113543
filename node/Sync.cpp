/*
 * Feeds what peers send into one shared SyncFetcher and carries out what it decides. Receiving
 * threads pass it statuses, blocks and missing parents under m_mutex, while the loop thread ticks
 * it and stores the blocks queued in m_ready. Decisions come back in a SyncActions: stores are
 * queued under the lock, and the rest goes to act() once the lock is released. The node's hooks
 * are called without m_mutex, so a slow store holds up neither the receivers nor progress().
 * Requests from peers take a separate path through answer(), which does not touch the fetcher.
 */
#include "node/Sync.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/fiber/exceptions.hpp>

#include "utils/utils.h"

namespace dev {
namespace node {

namespace {

std::string idOf(const p2p::SessionPtr& session) { return session->remoteId().toString(false); }

std::string shortId(const std::string& id) { return id.substr(0, 8); }

}  // namespace

// The genesis block, at index 1, must already be in the ledger, since its hash and header are read
// here. The header is copied once and sent with each status request.
Synchroniser::Synchroniser(core::Blockchain& chain, p2p::Host& host,
                           std::atomic<core::SyncStatus>& status, SyncHooks hooks,
                           SyncOptions options)
    : m_chain(chain),
      m_host(host),
      m_status(status),
      m_hooks(std::move(hooks)),
      m_options(options),
      m_genesisHash(chain.ledger().getBlock(1).at(0)->header->getHash()),
      m_genesisHeader(
          std::make_shared<core::Blockheader>(*chain.ledger().getBlock(1).at(0)->header)),
      m_fetcher(options.timings, options.batch, options.requestsInFlight) {}

void Synchroniser::start() {
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-sync");
    loop();
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-sync-answer");
    answerLoop();
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-sync-gap");
    unsigned long long index = 0;
    // Runs until close() closes the channel, which makes pop() return something other than
    // success.
    while (m_chain.missingParentChannel().pop(index) == boost::fibers::channel_op_status::success) {
      ++m_missingParents;
      m_missingParentIndex = index;
      VLOG(1) << "Missing the parent of a block: index " << index << " is not stored";
      std::lock_guard<std::mutex> lock(m_mutex);
      // The index itself does not steer the fetcher. The call makes the next tick ask peers for
      // their index again and, for two status intervals, lets a node in step fetch from a peer
      // only one block ahead.
      m_fetcher.onMissingParent(index, SyncClock::now());
      m_wake.notify_all();
    }
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-sync-status");
    // value_pop() throws fiber_error once the channel is closed and drained, which is the normal
    // end of this thread.
    try {
      for (;;) {
        std::pair<p2p::SessionPtr, p2p::ResponseSyncMsg> response =
            m_host.inResponseSync.value_pop();
        ++m_syncMessages;
        if (!response.first) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fetcher.onStatus(idOf(response.first), response.second.ledgerIndex, SyncClock::now());
        m_wake.notify_all();
      }
    } catch (const boost::fibers::fiber_error&) {
    }
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-sync-blocks");
    std::pair<p2p::SessionPtr, std::shared_ptr<core::Block>> received;
    while (m_host.inSyncBlocks.pop(received) == boost::fibers::channel_op_status::success) {
      ++m_syncMessages;
      if (!received.first || !received.second) continue;
      // The block alone, before the fetcher takes it as evidence: sealed by
      // a validator, on a parent we hold.
      const int sealCheck = m_chain.checkProposerSeal(received.second);
      // The ledger is asked only about a block whose seal is valid. Both checks run before m_mutex
      // is taken, so they do not delay the loop.
      const bool parentStored =
          sealCheck == core::Valid &&
          m_chain.ledger().blockExist(received.second->header->getParentHash());
      SyncActions actions;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fetcher.onBlock(idOf(received.first), received.second, sealCheck, parentStored,
                          SyncClock::now(), actions);
        // What is ready goes to the loop, which stores in index order.
        if (!actions.stores.empty()) {
          m_ready.insert(m_ready.end(), actions.stores.begin(), actions.stores.end());
          actions.stores.clear();
          m_wake.notify_all();
        }
      }
      // Without this the variable would keep the session alive while pop() waits for the next
      // block.
      received.first.reset();
      act(actions);
    }
  });
}

void Synchroniser::close() {
  {
    // Setting the flag under the mutex keeps the loop from testing it, missing the notify and then
    // sleeping for a whole tick.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_wake.notify_all();
  }
  // Atomic, because act() and answer() read it without holding m_mutex.
  m_closing = true;
  m_chain.closeMissingParentChannel();
}

// The host must close its channels as well, or this blocks: the answering, status and block
// threads end on that and not on close(). A second call finds no threads and returns at once.
void Synchroniser::join() {
  for (std::thread& thread : m_threads)
    if (thread.joinable()) thread.join();
  m_threads.clear();
}

std::vector<p2p::SessionPtr> Synchroniser::liveSessions() const {
  std::vector<p2p::SessionPtr> live;
  for (const p2p::SessionPtr& session : m_host.sessions())
    if (session->isOpen()) live.push_back(session);
  return live;
}

void Synchroniser::loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopped) {
    // An early or spurious wake only brings the next tick forward. With blocks still queued there
    // is no wait.
    if (m_ready.empty()) m_wake.wait_for(lock, m_options.tickPeriod);
    if (m_stopped) break;
    lock.unlock();
    std::vector<SyncPeer> live;
    for (const p2p::SessionPtr& session : liveSessions())
      live.push_back({idOf(session), session->remoteAddress});
    const uint64_t local = m_hooks.localIndex();
    const uint64_t final = m_hooks.finalIndex ? m_hooks.finalIndex() : 1;
    SyncActions actions;
    lock.lock();
    m_fetcher.setFinalIndex(final);
    m_fetcher.tick(SyncClock::now(), local, m_status.load(), live, actions);
    m_ready.insert(m_ready.end(), actions.stores.begin(), actions.stores.end());
    actions.stores.clear();
    lock.unlock();
    act(actions);
    // Store what is ready, one block at a time, in index order.
    lock.lock();
    while (!m_ready.empty() && !m_stopped) {
      SyncStore store = std::move(m_ready.front());
      m_ready.pop_front();
      // Skips blocks of a fetch given up since they were queued: one queued under generation 3 is
      // stale once giveUp() has made it 4.
      if (!m_fetcher.current(store.generation)) continue;
      lock.unlock();
      const int result = m_hooks.store(store.block);
      SyncActions after;
      lock.lock();
      // The fetch may have been given up while the store ran unlocked; onStored() then ignores the
      // result, by the same generation test.
      m_fetcher.onStored(store, result, SyncClock::now(), after);
      m_ready.insert(m_ready.end(), after.stores.begin(), after.stores.end());
      after.stores.clear();
      if (!after.drops.empty() || !after.ignores.empty()) {
        lock.unlock();
        act(after);
        lock.lock();
      }
      // A request finished: ask for the next batch before storing on.
      if (m_fetcher.canRequest()) break;
    }
  }
}

// Locks m_mutex itself to read the sync peer, so a caller still holding it would deadlock.
void Synchroniser::act(SyncActions& actions) {
  for (const auto& drop : actions.drops) {
    LOG(WARNING) << "Sync: dropped peer " << shortId(drop.first) << ": " << drop.second;
    // The fetcher has already forgotten this peer; a session left open would be added again at the
    // next tick.
    for (const p2p::SessionPtr& session : liveSessions())
      if (idOf(session) == drop.first) session->close();
  }
  for (const auto& ignore : actions.ignores)
    LOG(WARNING) << "Sync: not fetching from peer " << shortId(ignore.first)
                 << " for a while: " << ignore.second;
  if (!actions.statusRequests.empty() || !actions.blockRequests.empty()) {
    const std::vector<p2p::SessionPtr> live = liveSessions();
    auto find = [&](const std::string& id) -> p2p::SessionPtr {
      for (const p2p::SessionPtr& session : live)
        if (idOf(session) == id) return session;
      return nullptr;
    };
    for (const std::string& id : actions.statusRequests) {
      const p2p::SessionPtr session = find(id);
      if (!session) continue;
      p2p::RequestSyncMsg message(::RequestSyncPacket, "", 0, m_genesisHeader, true);
      (void)m_host.tcpSend(session, message);
    }
    for (const SyncBlockRequest& request : actions.blockRequests) {
      const p2p::SessionPtr session = find(request.peer);
      if (!session) continue;
      // The peer answers from the index after the header's: to fetch 10 blocks from 101, the
      // header of block 100 is sent with a count of 10. If we lack that block, a bare header with
      // the index serves, as answer() reads nothing else from it.
      const std::shared_ptr<core::Block> below = m_hooks.blockAt(request.from - 1);
      const std::shared_ptr<core::Blockheader> header =
          below ? below->header
                : std::make_shared<core::Blockheader>(0, request.from - 1, utils::bytes<64>());
      p2p::RequestSyncMsg message(::RequestSyncPacket, "", request.count, header, false);
      (void)m_host.tcpSend(session, message);
    }
  }
  if (actions.status) {
    // From the state the move was decided on only: one the engine made
    // meanwhile stands, and the fetcher decides again at its next tick.
    const core::SyncStatus to = *actions.status;
    core::SyncStatus from = actions.statusFrom;
    // If the decision was Behind to InStep but the status has changed since, the exchange fails
    // and neither the log line nor the hook follows. Equal states count as moved without a write.
    const bool moved = from == to || m_status.compare_exchange_strong(from, to);
    if (moved && from != to) {
      if (to == core::SyncStatus::Syncing) {
        std::string peer;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          peer = m_fetcher.syncPeer();
        }
        LOG(INFO) << "Sync: fetching blocks from peer " << shortId(peer);
      } else if (to == core::SyncStatus::InStep) {
        LOG(INFO) << "Sync: in step at index " << m_hooks.localIndex();
      }
    }
    // Once close() has set m_closing, the hook is no longer started.
    if (moved && to == core::SyncStatus::InStep && actions.caughtUp && m_hooks.caughtUp &&
        !m_closing.load())
      m_hooks.caughtUp();
  }
}

void Synchroniser::answerLoop() {
  try {
    for (;;) {
      std::pair<p2p::SessionPtr, p2p::RequestSyncMsg> request = m_host.inRequestSync.value_pop();
      ++m_syncMessages;
      if (!request.first) continue;
      answer(request.first, request.second);
    }
  } catch (const boost::fibers::fiber_error&) {
  }
}

void Synchroniser::answer(const p2p::SessionPtr& session, const p2p::RequestSyncMsg& request) {
  if (request.preRequest) {
    const utils::bytes<32> theirs = request.header->getHash();
    if (theirs != m_genesisHash) {
      LOG(WARNING) << "Genesis mismatch with peer " << shortId(idOf(session)) << ": ours "
                   << m_genesisHash.toString(true) << ", theirs " << theirs.toString(true)
                   << "; closing the session";
      // Chains with different genesis blocks share no block, so nothing could be exchanged.
      session->close();
      return;
    }
    p2p::ResponseSyncMsg response(::ResponseSyncPacket, "", 0, m_hooks.localIndex());
    (void)m_host.tcpSend(session, response);
    return;
  }
  // For a block request the ttl field carries the count. A ttl of 10 with a header at index 100
  // yields blocks 101 to 110, and a ttl of 0 yields none.
  const uint64_t count = std::min<uint64_t>(request.ttl, c_syncServeBlocks);
  const uint64_t from = request.header->getIndex() + 1;
  for (uint64_t index = from; index < from + count && !m_closing.load(); ++index) {
    const std::shared_ptr<core::Block> block = m_hooks.blockAt(index);
    // Past the end of our chain the answer just stops, and the peer gets fewer blocks than it
    // asked for.
    if (!block) break;
    p2p::SyncBlockMsg message(::SyncBlockPacket, "", 0, block);
    if (!m_host.tcpSend(session, message)) break;
  }
}

SyncProgress Synchroniser::progress() const {
  // Read before locking, so that no lock taken inside the hook is nested in m_mutex.
  const uint64_t local = m_hooks.localIndex();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fetcher.progress(SyncClock::now(), local);
}

}  // namespace node
}  // namespace dev
