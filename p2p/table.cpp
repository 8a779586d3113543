/*
 * Keeps known peers in buckets and runs the threads that test them and ask them for more peers.
 * Nodes enter through addSeenNode, which moves a node to the back of its bucket on each accepted
 * sighting, so the front is the one unseen longest and the one doRevalidate pings. Find-node
 * requests are recorded by noteFindNodeSent, and acceptNeighbours later matches the answers
 * against that record. Entries change under their bucket's lock, while pings and events go out
 * after it is released, because a push can wait for its consumer. Shutdown sets the stop request,
 * closes the event channel and then joins the threads, in that order.
 */
#include "p2p/table.h"

#include <algorithm>
#include <random>

#include "utils/utils.h"

namespace dev {
namespace p2p {

namespace {
// Builds the key of m_pending. noteFindNodeSent and acceptNeighbours must both use it, or no
// answer would match its request.
std::string endpointKey(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}
}  // namespace

// ---- Bucket ------------------------------------------------------------------

int Bucket::entriesContainNode(const dev::utils::bytes<64>& id) const {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->nodeInfo->id == id) return static_cast<int>(i);
  }
  return -1;
}

int Bucket::replacementsContainNode(const dev::utils::bytes<64>& id) const {
  for (size_t i = 0; i < replacements.size(); ++i) {
    if (replacements[i]->nodeInfo->id == id) return static_cast<int>(i);
  }
  return -1;
}

// Takes replacementsMutex through deleteReplacementNode while the caller holds entriesMutex, which
// fixes the lock order. Removing the replacement keeps a node from standing in both lists.
void Bucket::addEntries(const std::shared_ptr<Node>& node) {
  entries.push_back(node);
  deleteReplacementNode(node);
  node->lastSeen = std::chrono::system_clock::now();
}

// A node already kept stays at its place and is not moved to the front. Otherwise the list is cut
// to nine before the insert, so it ends with ten at most.
void Bucket::addReplacement(const std::shared_ptr<Node>& node) {
  std::lock_guard<std::mutex> lock(replacementsMutex);
  if (replacementsContainNode(node->nodeInfo->id) >= 0) return;
  while (replacements.size() >= c_maxReplacements) replacements.pop_back();
  replacements.insert(replacements.begin(), node);
}

void Bucket::deleteEntriesNode(const std::shared_ptr<Node>& node) {
  std::lock_guard<std::mutex> lock(entriesMutex);
  const int pos = entriesContainNode(node->nodeInfo->id);
  if (pos >= 0) entries.erase(entries.begin() + pos);
}

// Matches by ID, so a different Node object with the same ID is erased too. An ID that is not
// there changes nothing.
void Bucket::deleteReplacementNode(const std::shared_ptr<Node>& node) {
  std::lock_guard<std::mutex> lock(replacementsMutex);
  const int pos = replacementsContainNode(node->nodeInfo->id);
  if (pos >= 0) replacements.erase(replacements.begin() + pos);
}

// Locks entriesMutex, which is not recursive, so code already holding it must read entries.size()
// directly, as addSeenNode does.
size_t Bucket::size() const {
  std::lock_guard<std::mutex> lock(entriesMutex);
  return entries.size();
}

// ---- Table ---------------------------------------------------------------------

Table::Table(const NodeInfo* selfInfo, const std::vector<std::string>& bootstrap, DatagramSink* udp,
             NodeTableEventChannel* events, dev::crypto::KeyFace* key, std::atomic<bool>* stopFlag,
             TableOptions options)
    : m_events(events),
      m_options(std::move(options)),
      m_selfInfo(selfInfo),
      m_udp(udp),
      m_key(key),
      m_stopFlag(stopFlag) {
  if (selfInfo->id == dev::utils::bytes<64>()) return;
  for (const std::string& text : bootstrap) {
    auto node = std::make_shared<Node>(text);
    if (node->nodeInfo->id != selfInfo->id) m_bootstrapNodes.push_back(node);
  }
}

Table::~Table() { stop(); }

void Table::loop() {
  // The threads stay in m_workers after they are joined, so a second call does nothing, even after
  // stop().
  if (!m_workers.empty()) return;
  m_workers.emplace_back([this] {
    dev::utils::setThreadName("tw-table-reval");
    while (!stopping()) {
      doRevalidate();
      if (!sleepFor(m_options.revalidateInterval)) break;
    }
  });
  m_workers.emplace_back([this] {
    dev::utils::setThreadName("tw-table-find");
    while (!stopping()) {
      findNode();
      if (!sleepFor(m_options.findNodeInterval)) break;
    }
  });
  m_workers.emplace_back([this] {
    dev::utils::setThreadName("tw-table-store");
    while (sleepFor(m_options.storageInterval)) storageNode();
  });
}

// Must not run on one of the workers, since a thread cannot join itself.
void Table::stop() {
  {
    // The flag is set under the mutex sleepFor waits with. Otherwise the notification could fall
    // between a worker's check of the flag and its wait, and be missed until the slice ends.
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    m_stopRequested = true;
  }
  m_sleepCv.notify_all();
  // The table is the only producer of its events; closing the channel
  // releases a push that waits for a consumer that is gone.
  if (m_events != nullptr) m_events->close();
  for (auto& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
}

bool Table::stopping() const {
  return m_stopRequested.load() || (m_stopFlag != nullptr && m_stopFlag->load());
}

// Nothing notifies m_sleepCv when the shared stop flag is set, so the wait is cut into slices of
// at most c_stopPoll and stopping() is checked after each. A request through stop() ends a slice
// at once. An interval of zero returns true immediately unless the table is stopping.
bool Table::sleepFor(std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  std::unique_lock<std::mutex> lock(m_sleepMutex);
  while (!stopping()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, c_stopPoll);
    m_sleepCv.wait_for(lock, slice, [this] { return m_stopRequested.load(); });
  }
  return false;
}

void Table::pushEvent(uint32_t type, const std::shared_ptr<Node>& node) {
  // Once the table is stopping, events are dropped without being reported.
  if (m_events == nullptr || stopping()) return;
  // Waits for the consumer; stop() closes the channel, which ends the wait.
  (void)m_events->push(NodeTableEvent{type, node});
}

// Pinging does not reorder a bucket, so a silent front node stays in front and is pinged again on
// the next pass until it answers or is dropped.
void Table::doRevalidate() {
  const PingMsg ping(PingPacket, m_selfInfo->enode);
  const SerializedMessage data = ping.serialized();
  bool anyEntry = false;
  for (unsigned i = 0; i < c_bucketCount; ++i) {
    if (stopping()) return;
    Bucket& b = m_buckets[i];
    std::shared_ptr<Node> front;
    {
      std::lock_guard<std::mutex> lock(b.entriesMutex);
      if (b.entries.empty()) continue;
      // The shared pointer is copied so that the node stays valid after the lock is released, even
      // if another thread erases the entry.
      front = b.entries.front();
    }
    anyEntry = true;
    // The observer is told before the ping goes out, so an answer cannot arrive ahead of the
    // record of its endpoint.
    if (m_pingObserver) m_pingObserver(front->nodeInfo->ip, front->nodeInfo->udpPort);
    m_udp->send(udp_package{data, front->nodeInfo->ip, front->nodeInfo->udpPort});
    if (front->addLiveChecks() >= c_maxLiveChecks) {
      bool removed = false;
      {
        // Only if it is still there and still silent: an answer that came in
        // meanwhile has cleared its live checks.
        std::lock_guard<std::mutex> lock(b.entriesMutex);
        const int pos = b.entriesContainNode(front->nodeInfo->id);
        // The pointer is compared as well as the ID, because addSeenNode may have put a new Node
        // for the same ID here after its endpoint changed. That one has not missed these pings.
        if (pos >= 0 && b.entries[pos] == front && front->liveChecks.load() >= c_maxLiveChecks) {
          b.entries.erase(b.entries.begin() + pos);
          removed = true;
        }
      }
      if (removed) {
        LOG(INFO) << m_selfInfo->udpPort << " Removed dead node, info: " << front->info();
        pushEvent(c_nodeDropped, front);
      }
    }
    // Empty buckets skip this sleep. With three filled buckets and 13 s intervals a pass sleeps
    // three times, and the worker loop sleeps once more, so each front is pinged about every 52 s.
    if (!sleepFor(m_options.revalidateInterval)) return;
  }
  // With no entry in any bucket there is nobody to ask for peers, so the bootstrap nodes are
  // pinged instead.
  if (!anyEntry) {
    if (m_pingObserver) {
      for (const auto& node : m_bootstrapNodes)
        if (node) m_pingObserver(node->nodeInfo->ip, node->nodeInfo->udpPort);
    }
    udpBroadcast(&ping, m_bootstrapNodes);
  }
}

void Table::findNode() {
  const FindnodeMsg request(FindnodePacket, m_selfInfo->enode);
  const auto nodes = NodeQueryList();
  // Recorded before sending, since a quick answer would otherwise find no pending request and be
  // refused.
  for (const auto& node : nodes) noteFindNodeSent(*node);
  udpBroadcast(&request, nodes);
}

void Table::udpBroadcast(const MessageInterface* message,
                         const std::vector<std::shared_ptr<Node>>& nodes) const {
  const SerializedMessage data = message->serialized();
  for (const auto& node : nodes) {
    if (!node) continue;
    // A refused datagram means the sender is stopping, so the remaining nodes are skipped.
    if (!m_udp->send(udp_package{data, node->nodeInfo->ip, node->nodeInfo->udpPort})) return;
  }
}

std::vector<std::shared_ptr<Node>> Table::NodeQueryList() const {
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : m_buckets) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    for (const auto& node : b.entries) {
      if (out.size() >= c_maxNeighbours) return out;
      out.push_back(node);
    }
  }
  return out;
}

namespace {
std::string endpointOf(const NodeInfo& info) {
  return info.ip + ":" + std::to_string(info.udpPort);
}
}  // namespace

// A second pin of the same ID replaces the first.
void Table::pin(const dev::utils::bytes<64>& id, const std::string& ip, uint16_t udpPort) {
  std::lock_guard<std::mutex> lock(m_pinMutex);
  m_pins[id.toString(false)] = ip + ":" + std::to_string(udpPort);
}

void Table::unpin(const dev::utils::bytes<64>& id) {
  std::lock_guard<std::mutex> lock(m_pinMutex);
  m_pins.erase(id.toString(false));
}

// Expired refusals are removed here, when the same pair is asked about again. Others stay until
// refuseEndpoint evicts them as the oldest.
bool Table::endpointRefused(const NodeInfo& info) {
  const std::string key = info.id.toString(false) + "@" + endpointOf(info);
  std::lock_guard<std::mutex> lock(m_pinMutex);
  auto it = m_refused.find(key);
  if (it == m_refused.end()) return false;
  if (m_options.clock() - it->second < c_refusedEndpointTime) return true;
  m_refused.erase(it);
  return false;
}

// The refusal is recorded before the entry is dropped, so a sighting checked after that point
// cannot bring the entry back.
void Table::refuseEndpoint(const NodeInfo& info) {
  const std::string endpoint = endpointOf(info);
  {
    std::lock_guard<std::mutex> lock(m_pinMutex);
    const auto now = m_options.clock();
    if (m_refused.size() >= c_maxRefusedEndpoints) {
      auto oldest = m_refused.begin();
      for (auto it = m_refused.begin(); it != m_refused.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      m_refused.erase(oldest);
    }
    // Refusing the same pair again restarts its ten minutes.
    m_refused[info.id.toString(false) + "@" + endpoint] = now;
  }
  std::shared_ptr<Node> dropped;
  Bucket* b = bucket(info.id);
  {
    std::lock_guard<std::mutex> lock(b->entriesMutex);
    const int pos = b->entriesContainNode(info.id);
    // An entry that has since moved to another endpoint is kept, as the failed dial says nothing
    // about that one.
    if (pos >= 0 && endpointOf(*b->entries[pos]->nodeInfo) == endpoint) {
      dropped = b->entries[pos];
      b->entries.erase(b->entries.begin() + pos);
    }
  }
  if (dropped) pushEvent(c_nodeDropped, dropped);
}

void Table::addSeenNode(const std::shared_ptr<Node>& node, bool resetLiveChecks) {
  const dev::utils::bytes<64>& id = node->nodeInfo->id;
  if (id == m_selfInfo->id) return;
  const std::string endpoint = endpointOf(*node->nodeInfo);
  {
    std::lock_guard<std::mutex> lock(m_pinMutex);
    auto pinned = m_pins.find(id.toString(false));
    if (pinned != m_pins.end() && pinned->second != endpoint) return;
  }
  // endpointRefused locks m_pinMutex itself, so the block above has to release it first.
  if (endpointRefused(*node->nodeInfo)) return;
  Bucket* b = bucket(id);
  {
    std::lock_guard<std::mutex> lock(b->entriesMutex);
    const int pos = b->entriesContainNode(id);
    if (pos >= 0) {
      std::shared_ptr<Node> existing = b->entries[pos];
      b->entries.erase(b->entries.begin() + pos);
      if (endpointOf(*existing->nodeInfo) != endpoint) {
        // The node answers at another endpoint now: the entry moves there.
        node->lastSeen = std::chrono::system_clock::now();
        b->entries.push_back(node);
        // A move is not reported as an event, since the ID was in the table already.
        return;
      }
      if (resetLiveChecks) existing->clearLiveChecks();
      b->entries.push_back(existing);
      return;
    }
    // A full bucket keeps its entries. The newcomer becomes a replacement, and no c_nodeAdded is
    // pushed for it.
    if (b->entries.size() >= c_bucketSize) {
      b->addReplacement(node);
      return;
    }
    b->addEntries(node);
  }
  // Outside the bucket lock: the push waits for the event's consumer.
  pushEvent(c_nodeAdded, node);
}

Bucket* Table::bucket(const dev::utils::bytes<64>& id) {
  return bucketAtDistance(logDist(m_key, m_selfInfo->id, id));
}

// Returns null past the last bucket. Distance 256 gives index 16, the last one, while 257 would
// give 17 and so null.
Bucket* Table::bucket(unsigned index) {
  return index < c_bucketCount ? &m_buckets[index] : nullptr;
}

Bucket* Table::bucketAtDistance(unsigned distance) {
  return bucket(bucketIndexAtDistance(distance));
}

// Candidates are copied out under each bucket's lock and measured afterwards, so no lock is held
// during logDist. Distances are taken from target, not from the own ID, so bucket order does not
// help here.
std::vector<std::string> Table::findClosestNodes(const dev::utils::bytes<64>& target) {
  struct Candidate {
    dev::utils::bytes<64> id;
    std::string enode;
  };
  std::vector<Candidate> candidates;
  for (const Bucket& b : m_buckets) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    for (const auto& node : b.entries) {
      if (node->liveChecks.load() == 0) {
        candidates.push_back({node->nodeInfo->id, node->nodeInfo->enode});
      }
    }
  }
  // Lists per distance, in the order collected.
  std::map<unsigned, std::vector<std::string>> byDistance;
  for (auto& c : candidates) {
    byDistance[logDist(m_key, target, c.id)].push_back(std::move(c.enode));
  }
  std::vector<std::string> out;
  for (auto& [distance, urls] : byDistance) {
    // Checked before each distance, so a list may overshoot. Lists of 10, 5 and 4 give 15 after
    // two, the third makes 19, and the resize below cuts that to 16.
    if (out.size() >= c_maxNeighbours) break;
    for (auto& url : urls) out.push_back(std::move(url));
  }
  if (out.size() > c_maxNeighbours) out.resize(c_maxNeighbours);
  return out;
}

// Hands out one node per bucket and round, to buckets holding more nodes than the rounds already
// done. With sizes 3 and 1 and a count of 3, round 0 gives one to each and round 1 one more to the
// first, so the result is 2 and 1. A count of 10 would stop at 3 and 1, when a round gives
// nothing.
std::vector<int> Table::nodeCountBucketWanted(unsigned count) const {
  std::vector<int> wanted(c_bucketCount, 0);
  size_t sizes[c_bucketCount];
  for (unsigned i = 0; i < c_bucketCount; ++i) sizes[i] = m_buckets[i].size();
  unsigned given = 0;
  for (size_t round = 0; given < count; ++round) {
    bool gaveAny = false;
    for (unsigned i = 0; i < c_bucketCount && given < count; ++i) {
      if (sizes[i] > round) {
        ++wanted[i];
        ++given;
        gaveAny = true;
      }
    }
    if (!gaveAny) break;
  }
  return wanted;
}

// Buckets are locked one after another, so the total may mix slightly different moments while
// other threads change the table.
unsigned Table::nodeCount() const {
  unsigned total = 0;
  for (const Bucket& b : m_buckets) total += static_cast<unsigned>(b.size());
  return total;
}

std::vector<std::shared_ptr<Node>> Table::allNodes() const {
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : m_buckets) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    out.insert(out.end(), b.entries.begin(), b.entries.end());
  }
  return out;
}

// Picks one entry at random from each filled bucket, so at most 17 nodes. Empty buckets must be
// skipped, because size() - 1 would wrap around.
std::vector<std::shared_ptr<Node>> Table::randomPickNodes() const {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : m_buckets) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    if (b.entries.empty()) continue;
    std::uniform_int_distribution<size_t> pick(0, b.entries.size() - 1);
    out.push_back(b.entries[pick(engine)]);
  }
  return out;
}

void Table::noteFindNodeSent(const Node& node) {
  const auto now = m_options.clock();
  const std::string key = endpointKey(node.nodeInfo->ip, node.nodeInfo->udpPort);
  std::lock_guard<std::mutex> lock(m_pendingMutex);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    it =
        now - it->second.sent > m_options.findNodeReplyWindow ? m_pending.erase(it) : std::next(it);
  }
  // Only a new key can make the map grow. Asking the same endpoint again overwrites its record
  // with the new ID and time, so nothing is evicted for it.
  if (m_pending.count(key) == 0 && m_pending.size() >= c_maxPendingFindNodes) {
    auto oldest = std::min_element(m_pending.begin(), m_pending.end(),
                                   [](auto& a, auto& b) { return a.second.sent < b.second.sent; });
    m_pending.erase(oldest);
  }
  m_pending[key] = PendingFindNode{node.nodeInfo->id, now};
}

bool Table::acceptNeighbours(const dev::utils::bytes<64>& id, const std::string& ip,
                             uint16_t port) {
  const auto now = m_options.clock();
  std::lock_guard<std::mutex> lock(m_pendingMutex);
  auto it = m_pending.find(endpointKey(ip, port));
  // A wrong ID leaves the request pending, so the node that was asked can still answer.
  if (it == m_pending.end() || it->second.id != id) return false;
  const bool inTime = now - it->second.sent <= m_options.findNodeReplyWindow;
  // Erased even when the answer is late, so a request is used up by its first matching answer.
  // With a 10000 ms window, an answer after exactly 10000 ms still counts and one after 10001 ms
  // does not.
  m_pending.erase(it);
  return inTime;
}

}  // namespace p2p
}  // namespace dev
