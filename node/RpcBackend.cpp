/*
 * Answers RPC calls and metric scrapes from the running node's Runtime, which this object owns
 * between install() and take(). Methods that read the runtime hold m_mutex shared while they use
 * it, so worker threads run side by side, while installing or taking the runtime needs the mutex
 * exclusively and waits for them. Without a runtime they answer with an empty value, null, false
 * or NotRunning. A submitted transaction goes through admission to the pool, then to the journal
 * if there is one, and only then to the peers. The Runtime methods at the end take no part in that
 * locking; the callers here hold the lock for them.
 */
#include "node/RpcBackend.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "node/PeerMemory.h"

namespace dev {
namespace node {

void RpcBackend::install(std::unique_ptr<Runtime> runtime, const std::string& enode) {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_enode = enode;
  m_runtime = std::move(runtime);
}

// Waits for readers still inside the runtime, then leaves m_runtime null, so later calls see a
// node that is not running. The caller gets ownership, and the destruction of the Runtime happens
// outside this lock.
std::unique_ptr<Runtime> RpcBackend::take() {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  return std::move(m_runtime);
}

// The lock covers only the reading of the pointer, not its use afterwards. The result is not
// owning, and stays valid only until whoever called take() destroys the Runtime.
Runtime* RpcBackend::runtime() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime.get();
}

// Returned as a copy, and take() does not clear it, so the last installed value is still answered
// after the runtime is gone.
std::string RpcBackend::enode() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_enode;
}

NodeScrape RpcBackend::scrape() const {
  NodeScrape scrape;
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  if (!m_runtime) return scrape;
  scrape.status = m_runtime->status();
  scrape.traffic = m_runtime->host->traffic();
  const CompactCounters compact = m_runtime->compact->counters();
  scrape.compactAnnounced = compact.announced;
  scrape.compactSentWhole = compact.sentWhole;
  scrape.compactRebuilt = compact.rebuilt;
  scrape.compactFetched = compact.fetched;
  scrape.compactSourceFailures = compact.sourceFailures;
  scrape.compactGivenUp = compact.givenUp;
  scrape.votesNotValidator = m_runtime->admitter->votesNotValidator();
  // The signature cache is optional, as is the journal below; without them their fields keep the
  // defaults of NodeScrape.
  if (const core::SignatureCache* cache = m_runtime->chain->signatureCache()) {
    scrape.signatureCacheHits = cache->hits();
    scrape.signatureCacheMisses = cache->misses();
  }
  if (m_runtime->journal) scrape.journal = m_runtime->journal->stats();
  return scrape;
}

bool RpcBackend::running() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime != nullptr;
}

NodeStatus RpcBackend::status() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  if (!m_runtime) return NodeStatus();
  return m_runtime->status();
}

std::vector<Admission> RpcBackend::submitTransactions(
    const std::vector<std::shared_ptr<core::Transaction>>& transactions) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  if (!m_runtime || m_runtime->stopping)
    return std::vector<Admission>(transactions.size(), Admission::NotRunning);
  core::Pool<core::Transaction>& pool = m_runtime->chain->transactionPool();
  // Verdicts line up with the transactions by position, which the loops below rely on.
  std::vector<Admission> admissions = m_runtime->admitter->admitAll(pool, transactions);
  std::vector<std::shared_ptr<core::Transaction>> added;
  std::vector<std::shared_ptr<core::Transaction>> answered;
  for (size_t i = 0; i < transactions.size(); ++i) {
    if (admissions[i] == Admission::Added) added.push_back(transactions[i]);
    // A copy already pooled (from a peer, or a client's retry) is journaled
    // too: this node answers its hash.
    if (admissions[i] == Admission::Added || admissions[i] == Admission::Known)
      answered.push_back(transactions[i]);
  }
  // On disk, in one group write shared with the other workers, before any
  // hash is answered.
  if (m_runtime->journal && !answered.empty() && !m_runtime->journal->append(answered)) {
    // A stop may have begun since the check at the top; the client is then told that the node is
    // not running instead of that its disk failed.
    const Admission refused = m_runtime->stopping ? Admission::NotRunning : Admission::NotDurable;
    for (size_t i = 0; i < transactions.size(); ++i) {
      // Only what this call added leaves the pool; a Known transaction was there already. If one
      // batch holds the same new transaction twice, the verdicts are Added and Known: the first
      // entry removes it, and both are answered as refused.
      if (admissions[i] == Admission::Added) pool.removeItem(transactions[i]);
      if (admissions[i] == Admission::Added || admissions[i] == Admission::Known)
        admissions[i] = refused;
    }
    return admissions;
  }
  // Known transactions are not sent again. The stopping flag is read anew because the journal
  // write may have taken a while.
  if (!added.empty() && !m_runtime->stopping) m_runtime->host->broadcast(added);
  return admissions;
}

std::optional<TransactionLocation> RpcBackend::findTransaction(const utils::bytes<32>& hash) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  if (!m_runtime) return std::nullopt;
  if (const auto inclusion = m_runtime->index->findIncluded(hash)) {
    // If the ledger does not return the block, the search goes on in the pool.
    if (auto block = m_runtime->chain->ledger().getBlock(inclusion->blockHash)) {
      for (const auto& transaction : block->getTransactions()) {
        if (transaction->hash != hash) continue;
        TransactionLocation location;
        location.transaction = transaction;
        location.blockHash = inclusion->blockHash;
        location.index = inclusion->index;
        // Its block is on the preferred chain, which holds the final block.
        const uint64_t tip = m_runtime->index->preferredIndex();
        // With the tip at 10, a transaction in block 8 has 10 - 8 + 1 = 3 confirmations. The tip
        // is read after the inclusion, so it may be lower by then; the test keeps the unsigned
        // subtraction from wrapping round.
        location.confirmations = tip >= inclusion->index ? tip - inclusion->index + 1 : 0;
        location.final = inclusion->index <= m_runtime->index->finalCheckpoint().index;
        return location;
      }
    }
  }
  if (auto pooled = m_runtime->chain->transactionPool().find(hash)) {
    TransactionLocation location;
    location.transaction = pooled;
    location.pending = true;
    return location;
  }
  return std::nullopt;
}

std::shared_ptr<core::Block> RpcBackend::preferredBlockAt(uint64_t index) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime ? m_runtime->index->preferredBlockAt(index) : nullptr;
}

std::shared_ptr<core::Block> RpcBackend::finalBlock() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime ? m_runtime->chain->ledger().getBlock(m_runtime->index->finalCheckpoint().hash)
                   : nullptr;
}

std::shared_ptr<core::Block> RpcBackend::blockByHash(const utils::bytes<32>& hash) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime ? m_runtime->chain->ledger().getBlock(hash) : nullptr;
}

std::vector<PeerInfo> RpcBackend::peers() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime ? m_runtime->peers() : std::vector<PeerInfo>();
}

bool RpcBackend::removePeer(const std::string& enode) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  // False also when no runtime is installed, so the result alone does not tell the two cases
  // apart.
  return m_runtime && m_runtime->host->removePeer(enode);
}

bool RpcBackend::addPeer(const std::string& enode) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_runtime && m_runtime->host->addPeer(enode);
}

// When the map is full of sessions that are still alive, a new peer is silently left out; the
// ignored result is that case.
void Runtime::notePeer(const p2p::SessionPtr& session) {
  if (!session) return;
  std::string id = session->remoteId().toString(false);
  std::lock_guard<std::mutex> lock(peersMutex);
  (void)rememberSession(seenPeers, std::move(id), session);
}

std::vector<PeerInfo> Runtime::peers() const {
  // Every session the host holds, inbound ones from the moment they are
  // established (not only once they sent a record).
  std::unordered_map<std::string, p2p::SessionPtr> live;
  // Keyed by peer ID, so two sessions of one peer give at most one entry in the list.
  for (const p2p::SessionPtr& session : host->sessions())
    live[session->remoteId().toString(false)] = session;
  std::vector<PeerInfo> out;
  for (const auto& entry : live) {
    const p2p::SessionPtr& session = entry.second;
    if (!session->isOpen()) continue;
    // The map may hold an older session of a peer that has a newer one.
    const auto current = host->peerSession(session->remoteId());
    if (!current || *current != session) continue;
    PeerInfo info;
    info.id = session->remoteId();
    info.enode = session->remoteInfo.enode;
    info.inbound = !session->outbound;
    out.push_back(info);
  }
  // The map's iteration order is unspecified; sorting by enode gives callers a steady order.
  std::sort(out.begin(), out.end(),
            [](const PeerInfo& a, const PeerInfo& b) { return a.enode < b.enode; });
  return out;
}

// Reads each component in turn with no lock across them, so while the chain moves the fields can
// belong to slightly different moments.
NodeStatus Runtime::status() const {
  NodeStatus s;
  // Without a preferred tip the index, height and hash keep their defaults.
  if (const std::shared_ptr<core::Block> tip = index->preferredTip()) {
    s.index = tip->getIndex();
    s.height = tip->getHeight();
    s.tipHash = tip->header->getHash().toString(true);
  }
  s.clockHeight = chain->engine().currentHeight();
  s.syncStatus = syncStatus.load();
  s.peers = host->peerCount();
  s.pendingTransactions = chain->transactionPool().size();
  s.pendingVotes = chain->votePool().size();
  s.pendingPunishments = chain->punishPool().size();
  s.isProposer = chain->engine().isProposer();
  const std::vector<uint64_t> starts = chain->engine().roundStartHeights();
  // The last of the start heights is reported, or 0 when there are none.
  s.roundStart = starts.empty() ? 0 : starts.back();
  s.publicKey = config.key->getPublicKey().toString(true);
  s.validators = chain->engine().validators().size();
  s.isValidator = chain->engine().isValidator(config.key->getPublicKey());
  for (const auto& key : chain->engine().proposerKeys()) s.proposers.push_back(key.toString(true));
  // Copied once, so that the final index and hash come from the same checkpoint even if finality
  // advances meanwhile.
  const core::Checkpoint final = index->finalCheckpoint();
  s.finalIndex = final.index;
  s.finalHash = final.hash.toString(true);
  s.committedTransactions = driver->committedTransactions();
  s.missingParentIndex = sync->missingParentIndex();
  s.missingParents = sync->missingParents();
  s.syncMessages = sync->syncMessages();
  s.sync = sync->progress();
  return s;
}

// The node: its configuration, the RPC methods and server, and the runtime
// while running. m_mutex is held shared by every reader of the runtime and

}  // namespace node
}  // namespace dev
