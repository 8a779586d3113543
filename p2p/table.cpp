#include "p2p/table.h"

#include <algorithm>
#include <random>

namespace dev {
namespace p2p {

namespace {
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

void Bucket::addEntries(const std::shared_ptr<Node>& node) {
  entries.push_back(node);
  deleteReplacementNode(node);
  node->lastSeen = std::chrono::system_clock::now();
}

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

void Bucket::deleteReplacementNode(const std::shared_ptr<Node>& node) {
  std::lock_guard<std::mutex> lock(replacementsMutex);
  const int pos = replacementsContainNode(node->nodeInfo->id);
  if (pos >= 0) replacements.erase(replacements.begin() + pos);
}

size_t Bucket::size() const {
  std::lock_guard<std::mutex> lock(entriesMutex);
  return entries.size();
}

// ---- Table ---------------------------------------------------------------------

Table::Table(const NodeInfo* selfInfo, const std::vector<std::string>& bootstrap, DatagramSink* udp,
             NodeTableEventChannel* events, dev::crypto::KeyFace* key, std::atomic<bool>* stopFlag,
             TableOptions options)
    : events_(events),
      options_(std::move(options)),
      selfInfo(selfInfo),
      udp_(udp),
      key_(key),
      stopFlag_(stopFlag) {
  if (selfInfo->id == dev::utils::bytes<64>()) return;
  for (const std::string& text : bootstrap) {
    auto node = std::make_shared<Node>(text);
    if (node->nodeInfo->id != selfInfo->id) bootstrapNodes_.push_back(node);
  }
}

Table::~Table() { stop(); }

void Table::loop() {
  if (!workers_.empty()) return;
  workers_.emplace_back([this] {
    while (!stopping()) {
      doRevalidate();
      if (!sleepFor(options_.revalidateInterval)) break;
    }
  });
  workers_.emplace_back([this] {
    while (!stopping()) {
      findNode();
      if (!sleepFor(options_.findNodeInterval)) break;
    }
  });
  workers_.emplace_back([this] {
    while (sleepFor(options_.storageInterval)) storageNode();
  });
}

void Table::stop() {
  {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stopRequested_ = true;
  }
  sleepCv_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool Table::stopping() const {
  return stopRequested_.load() || (stopFlag_ != nullptr && stopFlag_->load());
}

bool Table::sleepFor(std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  std::unique_lock<std::mutex> lock(sleepMutex_);
  while (!stopping()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, c_stopPoll);
    sleepCv_.wait_for(lock, slice, [this] { return stopRequested_.load(); });
  }
  return false;
}

void Table::pushEvent(uint32_t type, const std::shared_ptr<Node>& node) {
  if (events_ == nullptr) return;
  NodeTableEvent event{type, node};
  while (!stopping()) {
    const auto status = events_->push_wait_for(event, c_stopPoll);
    if (status != boost::fibers::channel_op_status::timeout) return;
  }
}

void Table::doRevalidate() {
  const PingMsg ping(PingPacket, selfInfo->enode);
  const SerializedMessage data = ping.serialized();
  bool anyEntry = false;
  for (unsigned i = 0; i < c_bucketCount; ++i) {
    if (stopping()) return;
    Bucket& b = buckets_[i];
    std::shared_ptr<Node> front;
    {
      std::lock_guard<std::mutex> lock(b.entriesMutex);
      if (b.entries.empty()) continue;
      front = b.entries.front();
    }
    anyEntry = true;
    udp_->send(udp_package{data, front->nodeInfo->ip, front->nodeInfo->udpPort});
    if (front->addLiveChecks() >= c_maxLiveChecks) {
      bool removed = false;
      {
        // Only if it is still there and still silent: an answer that came in
        // meanwhile has cleared its live checks.
        std::lock_guard<std::mutex> lock(b.entriesMutex);
        const int pos = b.entriesContainNode(front->nodeInfo->id);
        if (pos >= 0 && b.entries[pos] == front && front->liveChecks.load() >= c_maxLiveChecks) {
          b.entries.erase(b.entries.begin() + pos);
          removed = true;
        }
      }
      if (removed) {
        LOG(INFO) << selfInfo->udpPort << " Removed dead node, info: " << front->info();
        pushEvent(c_nodeDropped, front);
      }
    }
    if (!sleepFor(options_.revalidateInterval)) return;
  }
  if (!anyEntry) udpBroadcast(&ping, bootstrapNodes_);
}

void Table::findNode() {
  const FindnodeMsg request(FindnodePacket, selfInfo->enode);
  const auto nodes = NodeQueryList();
  for (const auto& node : nodes) noteFindNodeSent(*node);
  udpBroadcast(&request, nodes);
}

void Table::udpBroadcast(const MessageInterface* message,
                         const std::vector<std::shared_ptr<Node>>& nodes) const {
  const SerializedMessage data = message->serialized();
  for (const auto& node : nodes) {
    if (!node) continue;
    if (!udp_->send(udp_package{data, node->nodeInfo->ip, node->nodeInfo->udpPort})) return;
  }
}

std::vector<std::shared_ptr<Node>> Table::NodeQueryList() const {
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : buckets_) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    for (const auto& node : b.entries) {
      if (out.size() >= c_maxNeighbours) return out;
      out.push_back(node);
    }
  }
  return out;
}

void Table::addSeenNode(const std::shared_ptr<Node>& node, bool resetLiveChecks) {
  const dev::utils::bytes<64>& id = node->nodeInfo->id;
  if (id == selfInfo->id) return;
  Bucket* b = bucket(id);
  {
    std::lock_guard<std::mutex> lock(b->entriesMutex);
    const int pos = b->entriesContainNode(id);
    if (pos >= 0) {
      std::shared_ptr<Node> existing = b->entries[pos];
      if (resetLiveChecks) existing->clearLiveChecks();
      b->entries.erase(b->entries.begin() + pos);
      b->entries.push_back(existing);
      return;
    }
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
  return bucketAtDistance(logDist(key_, selfInfo->id, id));
}

Bucket* Table::bucket(unsigned index) { return index < c_bucketCount ? &buckets_[index] : nullptr; }

Bucket* Table::bucketAtDistance(unsigned distance) {
  return bucket(bucketIndexAtDistance(distance));
}

std::vector<std::string> Table::findClosestNodes(const dev::utils::bytes<64>& target) {
  struct Candidate {
    dev::utils::bytes<64> id;
    std::string enode;
  };
  std::vector<Candidate> candidates;
  for (const Bucket& b : buckets_) {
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
    byDistance[logDist(key_, target, c.id)].push_back(std::move(c.enode));
  }
  std::vector<std::string> out;
  for (auto& [distance, urls] : byDistance) {
    if (out.size() >= c_maxNeighbours) break;
    for (auto& url : urls) out.push_back(std::move(url));
  }
  if (out.size() > c_maxNeighbours) out.resize(c_maxNeighbours);
  return out;
}

std::vector<int> Table::nodeCountBucketWanted(unsigned count) const {
  std::vector<int> wanted(c_bucketCount, 0);
  size_t sizes[c_bucketCount];
  for (unsigned i = 0; i < c_bucketCount; ++i) sizes[i] = buckets_[i].size();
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

unsigned Table::nodeCount() const {
  unsigned total = 0;
  for (const Bucket& b : buckets_) total += static_cast<unsigned>(b.size());
  return total;
}

std::vector<std::shared_ptr<Node>> Table::allNodes() const {
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : buckets_) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    out.insert(out.end(), b.entries.begin(), b.entries.end());
  }
  return out;
}

std::vector<std::shared_ptr<Node>> Table::randomPickNodes() const {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::vector<std::shared_ptr<Node>> out;
  for (const Bucket& b : buckets_) {
    std::lock_guard<std::mutex> lock(b.entriesMutex);
    if (b.entries.empty()) continue;
    std::uniform_int_distribution<size_t> pick(0, b.entries.size() - 1);
    out.push_back(b.entries[pick(engine)]);
  }
  return out;
}

void Table::noteFindNodeSent(const Node& node) {
  const auto now = options_.clock();
  const std::string key = endpointKey(node.nodeInfo->ip, node.nodeInfo->udpPort);
  std::lock_guard<std::mutex> lock(pendingMutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = now - it->second.sent > options_.findNodeReplyWindow ? pending_.erase(it) : std::next(it);
  }
  if (pending_.count(key) == 0 && pending_.size() >= c_maxPendingFindNodes) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](auto& a, auto& b) { return a.second.sent < b.second.sent; });
    pending_.erase(oldest);
  }
  pending_[key] = PendingFindNode{node.nodeInfo->id, now};
}

bool Table::acceptNeighbours(const dev::utils::bytes<64>& id, const std::string& ip,
                             uint16_t port) {
  const auto now = options_.clock();
  std::lock_guard<std::mutex> lock(pendingMutex_);
  auto it = pending_.find(endpointKey(ip, port));
  if (it == pending_.end() || it->second.id != id) return false;
  const bool inTime = now - it->second.sent <= options_.findNodeReplyWindow;
  pending_.erase(it);
  return inTime;
}

}  // namespace p2p
}  // namespace dev
