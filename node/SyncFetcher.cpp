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
  m_proven = false;
  m_firstParentStored = false;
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

void SyncFetcher::dropAndBan(const std::string& peer, const std::string& reason, SyncTime now,
                             SyncActions& out) {
  const auto it = m_peers.find(peer);
  const std::string address = it != m_peers.end() ? it->second.address : std::string();
  drop(peer,
       reason + "; its address is not fetched from for " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(m_timings.banPeriod).count()) +
           " s",
       out);
  if (!address.empty()) ban(address, now);
}

void SyncFetcher::ban(const std::string& address, SyncTime now) {
  const SyncTime until = now + m_timings.banPeriod;
  auto held = m_bans.find(address);
  if (held != m_bans.end()) {
    held->second = std::max(held->second, until);
    return;
  }
  if (m_bans.size() >= c_syncMaxBannedAddresses) {
    for (auto it = m_bans.begin(); it != m_bans.end();)
      it = it->second <= now ? m_bans.erase(it) : std::next(it);
  }
  if (m_bans.size() >= c_syncMaxBannedAddresses) {
    auto first = m_bans.begin();
    for (auto it = m_bans.begin(); it != m_bans.end(); ++it)
      if (it->second < first->second) first = it;
    m_bans.erase(first);
  }
  m_bans.emplace(address, until);
}

bool SyncFetcher::banned(const std::string& address, SyncTime now) const {
  const auto it = m_bans.find(address);
  return it != m_bans.end() && now < it->second;
}

bool SyncFetcher::wantsFetch(const Peer& peer, SyncTime now, uint64_t localIndex,
                             core::SyncStatus status) const {
  if (!peer.known || peer.index <= localIndex || now < peer.ignoredUntil) return false;
  if (banned(peer.address, now)) return false;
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
  std::vector<SyncPeer> peers;
  peers.reserve(live.size());
  for (const std::string& id : live) peers.push_back({id, id});
  tick(now, localIndex, status, peers, out);
}

void SyncFetcher::tick(SyncTime now, uint64_t localIndex, core::SyncStatus status,
                       const std::vector<SyncPeer>& live, SyncActions& out) {
  m_lastStatus = status;
  // Peers that left; the fetch from one of them starts over elsewhere.
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    const bool stays = std::any_of(live.begin(), live.end(),
                                   [&](const SyncPeer& peer) { return peer.id == it->first; });
    if (stays) {
      ++it;
      continue;
    }
    if (it->first == m_syncPeer) giveUp();
    m_abandoned.erase(it->first);
    it = m_peers.erase(it);
  }
  std::map<std::string, size_t> perAddress;
  for (const auto& entry : m_peers) ++perAddress[entry.second.address];
  for (const SyncPeer& peer : live) {
    if (m_peers.size() >= c_syncMaxPeers) break;
    if (m_peers.count(peer.id) != 0 || perAddress[peer.address] >= c_syncPeersPerAddress) continue;
    Peer added;
    added.address = peer.address;
    m_peers.emplace(peer.id, added);
    ++perAddress[peer.address];
  }
  // Bans that ended are forgotten.
  for (auto it = m_bans.begin(); it != m_bans.end();)
    it = it->second <= now ? m_bans.erase(it) : std::next(it);

  if (status == core::SyncStatus::Behind && !m_behind) m_behindSince = now;
  m_behind = status == core::SyncStatus::Behind;

  // Status questions: new peers, answers grown old, a suspected gap.
  for (auto& entry : m_peers) {
    Peer& peer = entry.second;
    if (banned(peer.address, now)) continue;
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

  // A stalled fetch. A peer that had shown evidence is left alone for a
  // while; one that never backed its claim is dropped and its address
  // banned.
  if (!m_syncPeer.empty() && !m_requests.empty() &&
      now - m_lastProgress >= m_timings.requestTimeout) {
    auto it = m_peers.find(m_syncPeer);
    if (m_proven) {
      if (it != m_peers.end()) it->second.ignoredUntil = now + m_timings.ignorePeriod;
      out.ignores.emplace_back(m_syncPeer, "no block within the request timeout");
      giveUp();
    } else {
      const uint64_t claimed = it != m_peers.end() ? it->second.index : m_target;
      dropAndBan(m_syncPeer,
                 "claimed index " + std::to_string(claimed) +
                     " and brought no block past ours sealed by a validator within the request "
                     "timeout",
                 now, out);
    }
  }
  // All fetched and stored; look again. A next fetch from the same peer
  // extends the chain it has shown, and needs no new evidence.
  if (!m_syncPeer.empty() && m_requests.empty() && m_storing == 0 && m_next > m_target) {
    if (m_proven) m_provenPeer = m_syncPeer;
    m_syncPeer.clear();
    m_proven = false;
  }

  if (m_syncPeer.empty()) {
    const Peer* best = nullptr;
    const std::string provenPeer = std::move(m_provenPeer);
    m_provenPeer.clear();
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
      m_probeIndex = localIndex;
      m_proven = !provenPeer.empty() && m_syncPeer == provenPeer;
      m_firstParentStored = false;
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

  // Status moves, each from the state read here.
  out.statusFrom = status;
  const bool fetching = !m_syncPeer.empty();
  if (fetching && m_proven) {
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
    // Nobody is ahead any more (or nobody we may fetch from), or the next
    // fetch is a probe that has shown nothing yet: the node takes part.
    out.status = core::SyncStatus::InStep;
    out.caughtUp = true;
    return;
  }
  // A probe: the status stays as it is until evidence comes.
  if (fetching) return;
  if (status != core::SyncStatus::Behind) return;
  // Behind: in step once every peer has told its index since (or stayed
  // silent) and none is ahead; alone, after the alone period. This is what
  // lets a network stopped as a whole start again: every node comes back
  // behind the clock and finds nobody ahead of it.
  bool answered = false;
  for (const auto& entry : m_peers) {
    const Peer& peer = entry.second;
    if (now < peer.ignoredUntil || peer.silent || banned(peer.address, now)) continue;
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
                          int sealCheck, bool parentStored, SyncTime now, SyncActions& out) {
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
  if (sealCheck != core::Valid) {
    dropAndBan(peer,
               "sent block " + std::to_string(index) +
                   (sealCheck == core::NotValidator ? " not sealed by a validator"
                                                    : " whose seal does not verify"),
               now, out);
    return;
  }
  request->blocks[index - request->from] = block;
  ++request->received;
  ++m_buffered;
  if (index == m_firstIndex) m_firstParentStored = parentStored;
  if (m_proven) {
    m_lastProgress = now;
    handOn(out);
    return;
  }
  prove(now, out);
}

void SyncFetcher::prove(SyncTime now, SyncActions& out) {
  // The blocks received in order from the first index, all sealed by
  // validators (onBlock refused any other).
  const Request& front = m_requests.front();
  if (!front.blocks[0]) return;
  if (!m_firstParentStored) {
    if (m_firstIndex <= 2) {
      dropAndBan(m_syncPeer, "sent a chain that does not start at our genesis block", now, out);
      return;
    }
    // Our chain and the peer's part below the first block.
    backOff(m_firstIndex);
    return;
  }
  uint64_t reached = 0;
  bool complete = true;
  for (const Request& request : m_requests) {
    for (const auto& block : request.blocks) {
      if (!block) {
        complete = false;
        break;
      }
      reached = block->getIndex();
    }
    if (!complete) break;
  }
  // Past our index, or every request in flight filled (a fork deeper than
  // what is in flight: its blocks are checkable all the same).
  const bool full = complete && m_requests.size() >= m_requestsInFlight;
  if (reached <= m_probeIndex && !full) return;
  m_proven = true;
  m_lastProgress = now;
  out.status = core::SyncStatus::Syncing;
  out.statusFrom = m_lastStatus;
  handOn(out);
}

void SyncFetcher::backOff(uint64_t index) {
  m_backoff = m_backoff == 0 ? m_batch : std::min<uint64_t>(m_backoff * 2, index);
  m_restartFrom = index > m_backoff + 2 ? index - m_backoff : 2;
  m_restartFrom = std::max(m_restartFrom, m_finalIndex + 1);
  // Fetching again from further down the same chain needs no new evidence.
  const std::string peer = m_proven ? m_syncPeer : std::string();
  giveUp();
  m_provenPeer = peer;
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
    backOff(index);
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
  if (result == core::NotValidator) {
    dropAndBan(stored.peer, "sent block " + std::to_string(index) + " not sealed by a validator",
               now, out);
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
