#include "node/SyncFetcher.h"

#include <algorithm>

namespace dev {
namespace node {

SyncFetcher::SyncFetcher(SyncTimings timings, size_t batch, size_t requestsInFlight)
    : m_timings(timings),
      m_batch(std::max<size_t>(1, std::min(batch, c_syncBatchBlocks))),
      m_requestsInFlight(std::max<size_t>(1, std::min(requestsInFlight, c_syncRequestsInFlight))) {}

void SyncFetcher::giveUp() {
  // Blocks of these requests may still be on their way: they are let go
  // without blaming the peer.
  if (!m_syncPeer.empty() && !m_requests.empty())
    m_abandoned[m_syncPeer] = {m_requests.front().from,
                               m_requests.back().from + m_requests.back().blocks.size() - 1};
  m_requests.clear();
  m_buffered = 0;
  m_syncPeer.clear();
  m_target = 0;
  ++m_generation;
  // Stores handed on before are skipped by the caller (current() is false)
  // and their results ignored.
  m_storing = 0;
}

void SyncFetcher::drop(const std::string& peer, const std::string& reason, SyncActions& out) {
  out.drops.emplace_back(peer, reason);
  if (peer == m_syncPeer) giveUp();
  m_abandoned.erase(peer);
  m_peers.erase(peer);
}

bool SyncFetcher::wantsFetch(const Peer& peer, SyncTime now, uint64_t localIndex,
                             core::SyncStatus status) const {
  if (!peer.known || peer.index <= localIndex || now < peer.ignoredUntil) return false;
  // A node in step only fetches when it has reason to think it missed a
  // block: a peer two or more ahead, one ahead for a whole status interval,
  // or a block whose parent it does not have. One block ahead is usually
  // just a block on its way.
  if (status != core::SyncStatus::InStep || now < m_suspectUntil) return true;
  if (peer.index >= localIndex + 2) return true;
  return peer.ahead && now - peer.aheadSince >= m_timings.statusInterval;
}

void SyncFetcher::tick(SyncTime now, uint64_t localIndex, core::SyncStatus status,
                       const std::vector<std::string>& live, SyncActions& out) {
  // Peers that left; the fetch from one of them starts over elsewhere.
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    if (std::find(live.begin(), live.end(), it->first) != live.end()) {
      ++it;
      continue;
    }
    if (it->first == m_syncPeer) giveUp();
    m_abandoned.erase(it->first);
    it = m_peers.erase(it);
  }
  for (const std::string& id : live)
    if (m_peers.size() < c_syncMaxPeers) m_peers.emplace(id, Peer());

  if (status == core::SyncStatus::Behind && !m_behind) m_behindSince = now;
  m_behind = status == core::SyncStatus::Behind;

  // Status questions: new peers, answers grown old, a suspected gap.
  for (auto& entry : m_peers) {
    Peer& peer = entry.second;
    if (peer.asking && now - peer.askedAt >= m_timings.requestTimeout) {
      peer.asking = false;
      peer.silent = true;
    }
    if (peer.asking) continue;
    const bool never = !peer.known && !peer.silent && peer.askedAt == SyncTime();
    const bool stale = now - peer.askedAt >= m_timings.statusInterval;
    if (never || stale || m_recheck) {
      peer.asking = true;
      peer.askedAt = now;
      out.statusRequests.push_back(entry.first);
    }
    if (peer.known && peer.index > localIndex) {
      if (!peer.ahead) {
        peer.ahead = true;
        peer.aheadSince = peer.answeredAt;
      }
    } else {
      peer.ahead = false;
    }
  }
  m_recheck = false;

  // A stalled fetch: the peer is left alone for a while.
  if (!m_syncPeer.empty() && !m_requests.empty() &&
      now - m_lastProgress >= m_timings.requestTimeout) {
    auto it = m_peers.find(m_syncPeer);
    if (it != m_peers.end()) it->second.ignoredUntil = now + m_timings.ignorePeriod;
    out.ignores.emplace_back(m_syncPeer, "no block within the request timeout");
    giveUp();
  }
  if (!m_syncPeer.empty() && m_requests.empty() && m_storing == 0 && m_next > m_target)
    m_syncPeer.clear();  // all fetched and stored; look again

  if (m_syncPeer.empty()) {
    const Peer* best = nullptr;
    for (const auto& entry : m_peers) {
      if (!wantsFetch(entry.second, now, localIndex, status)) continue;
      if (best == nullptr || entry.second.index > best->index) {
        best = &entry.second;
        m_syncPeer = entry.first;
      }
    }
    if (best != nullptr) {
      m_target = best->index;
      m_next = m_restartFrom != 0 ? std::min(m_restartFrom, localIndex + 1) : localIndex + 1;
      m_restartFrom = 0;
      m_handOn = m_next;
      m_firstIndex = m_next;
      m_lastProgress = now;
    }
  }
  if (!m_syncPeer.empty()) {
    m_target = std::max(m_target, m_peers[m_syncPeer].index);
    while (m_requests.size() < m_requestsInFlight && m_next <= m_target) {
      const uint64_t count = std::min<uint64_t>(m_batch, m_target - m_next + 1);
      Request request;
      request.from = m_next;
      request.blocks.resize(count);
      if (m_requests.empty()) m_lastProgress = now;
      m_requests.push_back(std::move(request));
      out.blockRequests.push_back({m_syncPeer, m_next, static_cast<uint32_t>(count)});
      m_next += count;
    }
  }

  // Status moves.
  const bool fetching = !m_syncPeer.empty();
  if (fetching) {
    if (!m_syncing) {
      m_syncing = true;
      m_syncSince = now;
      m_syncSinceIndex = localIndex;
    }
    if (status != core::SyncStatus::Syncing) out.status = core::SyncStatus::Syncing;
    return;
  }
  m_syncing = false;
  if (status == core::SyncStatus::Syncing) {
    // Nobody is ahead any more (or nobody we may fetch from).
    out.status = core::SyncStatus::InStep;
    out.caughtUp = true;
    return;
  }
  if (status != core::SyncStatus::Behind) return;
  // Behind: in step once every peer has told its index since (or stayed
  // silent) and none is ahead; alone, after the alone period. This is what
  // lets a network stopped as a whole start again: every node comes back
  // behind the clock and finds nobody ahead of it.
  bool answered = false;
  for (const auto& entry : m_peers) {
    const Peer& peer = entry.second;
    if (now < peer.ignoredUntil || peer.silent) continue;
    if (!peer.known || peer.answeredAt < m_behindSince) return;
    answered = true;
  }
  if (!answered) {
    if (!m_peers.empty()) {
      // Only silent or ignored peers: wait for the alone period as well.
      if (now - m_behindSince < m_timings.alonePeriod) return;
    } else if (!m_timings.catchUpAlone || now - m_behindSince < m_timings.alonePeriod) {
      return;
    }
  }
  out.status = core::SyncStatus::InStep;
  out.caughtUp = true;
}

void SyncFetcher::onStatus(const std::string& peer, uint64_t ledgerIndex, SyncTime now) {
  auto it = m_peers.find(peer);
  if (it == m_peers.end()) return;
  it->second.index = ledgerIndex;
  it->second.known = true;
  it->second.asking = false;
  it->second.silent = false;
  it->second.answeredAt = now;
}

void SyncFetcher::onBlock(const std::string& peer, const std::shared_ptr<core::Block>& block,
                          SyncTime now, SyncActions& out) {
  const uint64_t index = block->getIndex();
  Request* request = nullptr;
  if (peer == m_syncPeer)
    for (Request& candidate : m_requests)
      if (index >= candidate.from && index - candidate.from < candidate.blocks.size())
        request = &candidate;
  if (request == nullptr || request->blocks[index - request->from]) {
    const auto abandoned = m_abandoned.find(peer);
    if (abandoned != m_abandoned.end() && index >= abandoned->second.first &&
        index <= abandoned->second.second)
      return;
    drop(peer, "sent block " + std::to_string(index) + " that was not asked for", out);
    return;
  }
  request->blocks[index - request->from] = block;
  ++request->received;
  ++m_buffered;
  m_lastProgress = now;
  handOn(out);
}

void SyncFetcher::handOn(SyncActions& out) {
  while (!m_requests.empty()) {
    Request& front = m_requests.front();
    if (front.handedOn == front.blocks.size()) {
      m_requests.pop_front();
      continue;
    }
    // The request keeps its blocks until all are handed on, so that a
    // second copy of one is seen as unasked.
    const std::shared_ptr<core::Block>& block = front.blocks[front.handedOn];
    if (!block) return;
    out.stores.push_back({m_syncPeer, block, m_generation});
    ++front.handedOn;
    ++m_handOn;
    --m_buffered;
    ++m_storing;
  }
}

void SyncFetcher::onStored(const SyncStore& stored, int result, SyncTime now, SyncActions& out) {
  if (stored.generation != m_generation) return;
  if (m_storing > 0) --m_storing;
  if (result == core::Valid || result == core::AlreadyStored) {
    m_backoff = 0;
    return;
  }
  const uint64_t index = stored.block->getIndex();
  if (result == core::UnknownParent && index == m_firstIndex && index > m_finalIndex + 1) {
    // Our chain and the peer's part below this index: fetch again from
    // further down, so that the common ancestor is found, but never below
    // the block after the final one.
    m_backoff = m_backoff == 0 ? m_batch : std::min<uint64_t>(m_backoff * 2, index);
    m_restartFrom = index > m_backoff + 2 ? index - m_backoff : 2;
    m_restartFrom = std::max(m_restartFrom, m_finalIndex + 1);
    giveUp();
    return;
  }
  if ((result == core::UnknownParent && index == m_firstIndex) ||
      result == core::ConflictsWithFinal) {
    // The peer's chain parts from ours at or below our final block: nothing
    // it holds there can ever join our chain.
    auto it = m_peers.find(stored.peer);
    if (it != m_peers.end()) it->second.ignoredUntil = now + m_timings.ignorePeriod;
    out.ignores.emplace_back(stored.peer, "its chain conflicts with our final block " +
                                              std::to_string(m_finalIndex) + " (block " +
                                              std::to_string(index) + ")");
    m_backoff = 0;
    giveUp();
    return;
  }
  if (result == core::NotInRound || result == core::WrongProposer ||
      result == core::HeightAboveClock || result == core::TimestampInFuture) {
    // Judged by our own clock and rounds, not by the block alone: the peer
    // may be right. It is left alone for a while instead of dropped.
    auto it = m_peers.find(stored.peer);
    if (it != m_peers.end()) it->second.ignoredUntil = now + m_timings.ignorePeriod;
    out.ignores.emplace_back(stored.peer, "block " + std::to_string(index) +
                                              " does not fit our clock or rounds (result " +
                                              std::to_string(result) + ")");
    giveUp();
    return;
  }
  drop(stored.peer,
       "sent block " + std::to_string(index) + " that failed the chain's checks (result " +
           std::to_string(result) + ")",
       out);
}

void SyncFetcher::onMissingParent(uint64_t index, SyncTime now) {
  (void)index;
  m_recheck = true;
  m_suspectUntil = now + 2 * m_timings.statusInterval;
}

SyncProgress SyncFetcher::progress(SyncTime now, uint64_t localIndex) const {
  SyncProgress p;
  p.done = localIndex;
  if (!m_syncing) return p;
  p.target = std::max(m_target, localIndex);
  const double seconds = std::chrono::duration<double>(now - m_syncSince).count();
  if (seconds > 0.2 && localIndex > m_syncSinceIndex)
    p.rate = static_cast<double>(localIndex - m_syncSinceIndex) / seconds;
  return p;
}

}  // namespace node
}  // namespace dev
