/*
 * Decides who is sent a stored block and from whom an announced block is fetched, and runs those
 * decisions on threads. The CompactRelayState methods touch no network: each updates its maps and
 * returns CompactActions, naming peers by string. CompactRelay calls them under m_mutex, releases
 * it, and lets act() turn the result into messages and deliveries. A fetch lives as an entry in
 * m_pending, begun by an announcement and ended by a good answer, a whole block, onStored(),
 * eviction, or running out of announcers. close() must come before join(), or the threads never
 * leave their waits.
 */
#include "node/CompactRelay.h"

#include <glog/logging.h>

#include <algorithm>

#include "p2p/block_wire.h"
#include "utils/utils.h"

namespace dev {
namespace node {

namespace {

// What an answer holds beside its transactions, at most: the type, the
// sender's enode URL, the header and the kind (a header is a few hundred
// bytes, an enode URL about 160).
constexpr size_t c_replyOverheadBytes = 4096;

}  // namespace

// The holder sets, the fetch sources and the session lookup in act() all match on this string, so
// names passed in from elsewhere must be made the same way.
std::string relayPeerName(const p2p::Session& session) {
  return session.remoteId().toString(false);
}

CompactRelayState::CompactRelayState(CompactLookups lookups,
                                     std::chrono::milliseconds fetchTimeout)
    : m_lookups(std::move(lookups)), m_fetchTimeout(fetchTimeout) {}

bool CompactRelayState::holds(const utils::bytes<32>& hash, const std::string& peer) const {
  auto it = m_holders.find(hash);
  return it != m_holders.end() && it->second.count(peer) != 0;
}

// An empty peer, the source of a block proposed here, is not recorded. m_holders and m_holderOrder
// contain the same hashes; the order is that of first insertion and a later holder does not renew
// it.
void CompactRelayState::addHolder(const utils::bytes<32>& hash, const std::string& peer) {
  if (peer.empty()) return;
  auto it = m_holders.find(hash);
  if (it == m_holders.end()) {
    // Makes room before inserting: with 256 hashes known, the oldest goes and the new one brings
    // the count back to 256.
    while (m_holderOrder.size() >= c_compactKnownBlocks) {
      m_holders.erase(m_holderOrder.front());
      m_holderOrder.pop_front();
    }
    it = m_holders.emplace(hash, std::set<std::string>()).first;
    m_holderOrder.push_back(hash);
  }
  it->second.insert(peer);
}

// Keeps m_recentTransactions equal to the transactions of the blocks in m_recent. A block already
// held is ignored, so it cannot take two of the places.
void CompactRelayState::remember(const std::shared_ptr<core::Block>& block) {
  const utils::bytes<32>& hash = block->header->getHash();
  for (const auto& held : m_recent)
    if (held->header->getHash() == hash) return;
  if (m_recent.size() >= c_compactRecentBlocks) {
    // Erasing by hash also removes entries another held block shares. If blocks A and B both carry
    // T, dropping A erases T and the loop after the pop puts it back from B.
    for (const auto& transaction : m_recent.front()->getTransactions())
      m_recentTransactions.erase(transaction->hash);
    m_recent.pop_front();
    // A transaction of the dropped block may also be in a block still held.
    for (const auto& held : m_recent)
      for (const auto& transaction : held->getTransactions())
        m_recentTransactions.emplace(transaction->hash, transaction);
  }
  m_recent.push_back(block);
  for (const auto& transaction : block->getTransactions())
    m_recentTransactions.emplace(transaction->hash, transaction);
}

// Null when neither place has the transaction, or when no pool lookup was given; onCompact() then
// counts the position as missing.
std::shared_ptr<core::Transaction> CompactRelayState::findTransaction(
    const utils::bytes<32>& hash) const {
  auto it = m_recentTransactions.find(hash);
  if (it != m_recentTransactions.end()) return it->second;
  return m_lookups.pooledTransaction ? m_lookups.pooledTransaction(hash) : nullptr;
}

std::shared_ptr<core::Block> CompactRelayState::findBlock(const utils::bytes<32>& hash) const {
  for (const auto& held : m_recent)
    if (held->header->getHash() == hash) return held;
  return m_lookups.storedBlock ? m_lookups.storedBlock(hash) : nullptr;
}

// Needs every slot of pending.transactions filled, in announced order. Callers get here only with
// nothing missing or after an answer has filled the gaps.
std::shared_ptr<core::Block> CompactRelayState::assemble(const Pending& pending) const {
  const p2p::CompactBlock& announcement = *pending.announcement;
  auto block = std::make_shared<core::Block>(*announcement.header);
  block->setVotes(announcement.votes);
  block->setTransactions(pending.transactions);
  block->setPunishes(announcement.punishes);
  return block;
}

// Ends any fetch of the block first, so an answer still under way is later ignored. With peers A,
// B and C connected, A the source and B an announcer, only C is sent the block.
CompactActions CompactRelayState::onStored(const std::shared_ptr<core::Block>& block,
                                           const std::string& source,
                                           const std::vector<std::string>& peers) {
  CompactActions actions;
  const utils::bytes<32>& hash = block->header->getHash();
  m_pending.erase(hash);
  remember(block);
  addHolder(hash, source);
  CompactActions::Send send;
  for (const std::string& peer : peers) {
    if (peer == source || holds(hash, peer)) continue;
    send.peers.push_back(peer);
  }
  // Marked when the sending is decided, so a second call for the same block picks none of these
  // peers again.
  for (const std::string& peer : send.peers) addHolder(hash, peer);
  if (send.peers.empty()) return actions;
  // One list over its limit is enough to rule out the compact form. All chosen peers share the
  // single Send, while the counters grow by one per peer.
  if (block->getTransactions().size() > p2p::c_compactMaxTransactions ||
      block->getVotes().size() > p2p::c_compactMaxRecords ||
      block->getPunishes().size() > p2p::c_compactMaxRecords) {
    send.whole = block;
    m_counters.sentWhole += send.peers.size();
  } else {
    send.compact = std::make_shared<p2p::CompactBlock>(p2p::compactAnnouncement(*block));
    m_counters.announced += send.peers.size();
  }
  actions.sends.push_back(std::move(send));
  return actions;
}

// Every source gets a full timeout of its own: with the default 2000 ms, a block whose first two
// announcers stay silent reaches the third after about 4 seconds. The request carries the
// announced header, from which the other side takes the hash.
void CompactRelayState::ask(Pending& pending, RelayTime now, CompactActions& actions) {
  auto request = std::make_shared<p2p::BlockRequest>();
  request->header = pending.announcement->header;
  if (pending.whole) {
    request->whole = true;
    ++m_counters.wholeRequested;
  } else {
    request->positions = pending.missing;
    m_counters.itemsRequested += pending.missing.size();
  }
  pending.deadline = now + m_fetchTimeout;
  CompactActions::Send send;
  send.peers.push_back(pending.source);
  send.request = std::move(request);
  actions.sends.push_back(std::move(send));
}

// The next source is asked for the same thing, since `missing` and `whole` stay as they were.
// Failures are counted per peer over all blocks and are not reset.
void CompactRelayState::failSource(const utils::bytes<32>& hash, RelayTime now,
                                   CompactActions& actions) {
  auto it = m_pending.find(hash);
  if (it == m_pending.end()) return;
  Pending& pending = it->second;
  ++m_counters.sourceFailures;
  ++m_failures[pending.source];
  pending.tried.insert(pending.source);
  // The next announcer not yet tried, those that failed fewer times first.
  auto next = pending.sources.end();
  for (auto candidate = pending.sources.begin(); candidate != pending.sources.end(); ++candidate) {
    if (pending.tried.count(*candidate) != 0) continue;
    // Strictly fewer, so on a tie the earlier announcer stays. With failures B 2, C 0, D 0, C is
    // asked. Indexing m_failures adds a zero entry for a peer not seen before.
    if (next == pending.sources.end() || m_failures[*candidate] < m_failures[*next])
      next = candidate;
  }
  if (next == pending.sources.end()) {
    ++m_counters.givenUp;
    LOG(INFO) << "No peer delivered block " << hash.toString(false).substr(0, 8)
              << " it announced; left to synchronisation";
    m_pending.erase(it);
    return;
  }
  // The name is copied out before erase(), which invalidates `next`.
  pending.source = *next;
  pending.sources.erase(next);
  ask(pending, now, actions);
}

// An announcement starts a fetch or adds a further source to one; the other kinds are answers and
// count only when they come from the peer being asked.
CompactActions CompactRelayState::onCompact(const std::string& peer,
                                            const p2p::CompactBlock& message, RelayTime now) {
  CompactActions actions;
  const utils::bytes<32>& hash = message.header->getHash();
  if (message.kind == p2p::CompactKind::Announce) {
    // Recorded even if the block is already stored or the announcement is then dropped, so
    // onStored() will not send the block back to this peer.
    addHolder(hash, peer);
    if (m_lookups.stored && m_lookups.stored(hash)) return actions;
    auto it = m_pending.find(hash);
    if (it != m_pending.end()) {
      Pending& pending = it->second;
      // A peer that has lost its turn for this block is not listed again, which keeps a fetch from
      // going round the same peers.
      if (peer != pending.source && pending.tried.count(peer) == 0 &&
          std::find(pending.sources.begin(), pending.sources.end(), peer) == pending.sources.end())
        pending.sources.push_back(peer);
      return actions;
    }
    // Only blocks being asked of this peer count, not those for which it waits as a further
    // source. At the limit the announcement is dropped before any attempt to rebuild it.
    size_t fromPeer = 0;
    for (const auto& entry : m_pending)
      if (entry.second.source == peer) ++fromPeer;
    if (fromPeer >= c_compactPendingPerPeer) return actions;

    Pending pending;
    pending.announcement = std::make_shared<p2p::CompactBlock>(message);
    const auto& hashes = message.transactionHashes;
    pending.transactions.resize(hashes.size());
    // Going upwards leaves `missing` ascending; the answer's positions are later compared with it
    // as a whole list, order included.
    for (size_t i = 0; i < hashes.size(); ++i) {
      pending.transactions[i] = findTransaction(hashes[i]);
      if (!pending.transactions[i]) pending.missing.push_back(static_cast<uint32_t>(i));
    }
    // Needs no entry in m_pending. A block without transactions always ends here, so the
    // comparison below never sees zero missing out of zero.
    if (pending.missing.empty()) {
      ++m_counters.rebuilt;
      actions.deliveries.push_back({peer, assemble(pending)});
      return actions;
    }
    // With 10 transactions and all 10 missing, naming positions saves nothing and the whole block
    // is asked for. The partial lists are then cleared, as a whole block does not fill them.
    pending.whole = pending.missing.size() == hashes.size() ||
                    pending.missing.size() > p2p::c_compactMaxMissing;
    if (pending.whole) {
      pending.transactions.clear();
      pending.missing.clear();
    }
    pending.source = peer;
    pending.order = ++m_order;
    if (m_pending.size() >= c_compactPendingBlocks) {
      // The map is sorted by hash, so the oldest fetch is found by its order number. It is removed
      // before the new one goes in, which keeps the size within the limit.
      auto oldest = m_pending.begin();
      for (auto entry = m_pending.begin(); entry != m_pending.end(); ++entry)
        if (entry->second.order < oldest->second.order) oldest = entry;
      m_pending.erase(oldest);
    }
    Pending& stored = m_pending.emplace(hash, std::move(pending)).first->second;
    ask(stored, now, actions);
    return actions;
  }

  auto it = m_pending.find(hash);
  // Covers answers to a fetch that has ended and late ones from a source already replaced; neither
  // counts as a failure.
  if (it == m_pending.end() || it->second.source != peer) return actions;  // not asked
  Pending& pending = it->second;
  // A whole block arrives through onWholeBlock(), so any compact answer to a request for one is a
  // failure.
  if (message.kind == p2p::CompactKind::NotHeld || pending.whole) {
    failSource(hash, now, actions);
    return actions;
  }
  // Items: exactly the positions asked, each with the announced hash.
  bool good = message.wireBytes <= c_compactMaxReplyBytes &&
              message.positions == pending.missing &&
              message.transactions.size() == message.positions.size();
  // `good` also guards the indexing: positions equal to `missing` are known to lie within
  // transactionHashes, and any others stop the loop before it starts.
  for (size_t i = 0; good && i < message.positions.size(); ++i) {
    const uint32_t position = message.positions[i];
    if (message.transactions[i]->hash != pending.announcement->transactionHashes[position])
      good = false;
  }
  if (!good) {
    LOG(WARNING) << "Peer " << peer.substr(0, 8) << " answered for block "
                 << hash.toString(false).substr(0, 8) << " with other transactions than asked";
    failSource(hash, now, actions);
    return actions;
  }
  for (size_t i = 0; i < message.positions.size(); ++i)
    pending.transactions[message.positions[i]] = message.transactions[i];
  ++m_counters.fetched;
  // Assembled before the erase, because `pending` refers into the entry being removed.
  actions.deliveries.push_back({peer, assemble(pending)});
  m_pending.erase(it);
  return actions;
}

// Replies to the asking peer alone, with exactly one message. A peer that is sent content is
// recorded as a holder; one told NotHeld is not.
CompactActions CompactRelayState::onRequest(const std::string& peer,
                                            const p2p::BlockRequest& request) {
  CompactActions actions;
  const utils::bytes<32>& hash = request.header->getHash();
  std::shared_ptr<core::Block> block = findBlock(hash);
  CompactActions::Send send;
  send.peers.push_back(peer);
  // Zero for an unknown block, so any position is then out of range. An empty position list is in
  // range and, unless the whole block is asked for, yields an Items answer with no transactions.
  const size_t count = block ? block->getTransactions().size() : 0;
  const bool inRange = std::all_of(request.positions.begin(), request.positions.end(),
                                   [&](uint32_t position) { return position < count; });
  if (!block || !inRange) {
    send.compact = std::make_shared<p2p::CompactBlock>();
    send.compact->kind = p2p::CompactKind::NotHeld;
    // The requester's own header goes back, since there may be no block to take one from.
    send.compact->header = request.header;
  } else if (request.whole || c_replyOverheadBytes + request.positions.size() *
                                                          (core::Transaction::c_maxProtoBytes + 8) >
                                  c_compactMaxReplyBytes) {
    // The size is judged by the largest each transaction could be, not by its real size: after the
    // 4096 bytes of overhead, 1044480 remain for c_maxProtoBytes + 8 per position.
    send.whole = block;
    ++m_counters.sentWhole;
    addHolder(hash, peer);
  } else {
    send.compact = std::make_shared<p2p::CompactBlock>();
    send.compact->kind = p2p::CompactKind::Items;
    send.compact->header = block->header;
    send.compact->positions = request.positions;
    for (uint32_t position : request.positions)
      send.compact->transactions.push_back(block->getTransactions()[position]);
    addHolder(hash, peer);
  }
  actions.sends.push_back(std::move(send));
  return actions;
}

// Ends the fetch whichever peer sent the block, even one that was not being asked.
void CompactRelayState::onWholeBlock(const std::string& peer, const utils::bytes<32>& hash) {
  addHolder(hash, peer);
  m_pending.erase(hash);
}

CompactActions CompactRelayState::tick(RelayTime now) {
  CompactActions actions;
  // The hashes are copied first, because failSource() may erase entries of the map that would
  // otherwise be under iteration.
  std::vector<utils::bytes<32>> late;
  for (const auto& entry : m_pending)
    if (entry.second.deadline <= now) late.push_back(entry.first);
  for (const auto& hash : late) {
    auto it = m_pending.find(hash);
    if (it == m_pending.end()) continue;
    LOG(INFO) << "Peer " << it->second.source.substr(0, 8) << " did not deliver block "
              << hash.toString(false).substr(0, 8) << " in time";
    failSource(hash, now, actions);
  }
  return actions;
}

// The threads.

CompactRelay::CompactRelay(p2p::Host& host, CompactLookups lookups, Deliver deliver,
                           std::chrono::milliseconds fetchTimeout,
                           std::chrono::milliseconds tickPeriod)
    : m_host(host),
      m_deliver(std::move(deliver)),
      m_tickPeriod(tickPeriod),
      m_state(std::move(lookups), fetchTimeout) {}

// Each loop holds m_mutex only while deciding. act() runs after its release, so sending does not
// hold up the other threads and a deliver callback that calls onStored() does not lock the same
// mutex twice.
void CompactRelay::start() {
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-compact-in");
    std::pair<p2p::SessionPtr, std::shared_ptr<p2p::CompactBlock>> received;
    while (m_compactBlocks.pop(received) == boost::fibers::channel_op_status::success) {
      CompactActions actions;
      if (received.first && received.second) {
        const std::string peer = relayPeerName(*received.first);
        std::lock_guard<std::mutex> lock(m_mutex);
        actions = m_state.onCompact(peer, *received.second, RelayClock::now());
      }
      // Lets go of the session and the message before the thread acts and waits again; `actions`
      // keeps what it needs.
      received = {};
      act(actions);
    }
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-compact-get");
    std::pair<p2p::SessionPtr, std::shared_ptr<p2p::BlockRequest>> received;
    while (m_blockRequests.pop(received) == boost::fibers::channel_op_status::success) {
      CompactActions actions;
      if (received.first && received.second) {
        const std::string peer = relayPeerName(*received.first);
        std::lock_guard<std::mutex> lock(m_mutex);
        actions = m_state.onRequest(peer, *received.second);
      }
      received = {};
      act(actions);
    }
  });
  m_threads.emplace_back([this] {
    utils::setThreadName("tw-compact-tick");
    for (;;) {
      CompactActions actions;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns early only once m_closed is set. Otherwise a tick follows each period, so a late
        // answer is noticed up to about one period after its deadline, 100 ms by default.
        m_wake.wait_for(lock, m_tickPeriod, [&] { return m_closed; });
        if (m_closed) return;
        actions = m_state.tick(RelayClock::now());
      }
      act(actions);
    }
  });
}

// The flag is set under the mutex so the ticker cannot miss it between its check and its wait;
// closing the channels ends the two pop() loops. m_closed is not reset, so a closed relay cannot
// be started again.
void CompactRelay::close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_wake.notify_all();
  }
  m_compactBlocks.close();
  m_blockRequests.close();
}

void CompactRelay::join() {
  for (std::thread& thread : m_threads)
    if (thread.joinable()) thread.join();
  // Leaves nothing for a second call, such as the destructor's after an explicit join().
  m_threads.clear();
}

void CompactRelay::onStored(const std::shared_ptr<core::Block>& block, const std::string& source) {
  std::vector<std::string> peers;
  // Read before the lock is taken, so the host is not called with m_mutex held.
  for (const p2p::SessionPtr& session : m_host.sessions()) peers.push_back(relayPeerName(*session));
  CompactActions actions;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    actions = m_state.onStored(block, source, peers);
  }
  act(actions);
}

void CompactRelay::onWholeBlock(const std::string& peer, const utils::bytes<32>& hash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.onWholeBlock(peer, hash);
}

CompactCounters CompactRelay::counters() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state.counters();
}

// Peers are looked up by name among the sessions open now, and one that has gone since the
// decision is skipped. Each message is serialized once and shared by all its peers. Sends go out
// before deliveries.
void CompactRelay::act(CompactActions& actions) {
  if (!actions.sends.empty()) {
    std::unordered_map<std::string, p2p::SessionPtr> sessions;
    // Both arguments are evaluated before emplace() runs, so the session is still there to be
    // named when the pointer is moved.
    for (p2p::SessionPtr& session : m_host.sessions())
      sessions.emplace(relayPeerName(*session), std::move(session));
    const std::string from = m_host.enode();
    for (const CompactActions::Send& send : actions.sends) {
      p2p::SerializedMessage bytes;
      if (send.compact)
        bytes = p2p::writeCompactBlock(from, *send.compact);
      else if (send.request)
        bytes = p2p::writeBlockRequest(from, *send.request);
      else if (send.whole)
        bytes = p2p::writeBlockMessage(NewBlockPacket, from, 0, send.whole.get());
      else
        continue;
      for (const std::string& peer : send.peers) {
        auto it = sessions.find(peer);
        if (it != sessions.end()) (void)m_host.sendSerialized(it->second, bytes);
      }
    }
  }
  for (CompactActions::Delivery& delivery : actions.deliveries) {
    // False means the chain is stopping, so the remaining blocks are dropped.
    if (!m_deliver(delivery.source, std::move(delivery.block))) break;
  }
}

}  // namespace node
}  // namespace dev
