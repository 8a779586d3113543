// The node table: the peers heard from over UDP, in 17 buckets by their log
// distance from the own ID (bucket 0: distances 0 to 240; bucket k: exactly
// 240 + k). Each bucket keeps up to 16 entries, least recently seen first,
// and up to 10 replacements, newest first, for nodes that arrived while the
// entries were full.
//
// Three workers keep the table fresh: revalidation (pings the least
// recently seen node of every bucket, one bucket per revalidateInterval,
// and drops a node after its fourth unanswered ping), discovery (a
// find-node request to up to 16 known nodes every findNodeInterval) and a
// storage hook. Entries and departures are reported as NodeTableEvents on
// an optional channel owned by the caller.
//
// Thread safety: every public operation may be called from any thread.
// Each bucket has its own locks (entries before replacements; never two
// buckets at once); no channel push and no send happens while a bucket lock
// is held. Workers end when the shared stop flag or stop() says so; a sleep
// sees the flag within c_stopPoll. stop() (also run by the destructor) wakes
// every sleep, closes the event channel (the table is its only producer, and
// closing releases a push whose consumer is gone) and joins the workers; a
// worker inside a send returns when the transport takes the datagram or
// stops.
#pragma once

#include <glog/logging.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/KeyFace.h"
#include "p2p/channel.h"
#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/sock.h"

namespace dev {
namespace p2p {

constexpr unsigned c_bucketCount = 17;
constexpr size_t c_bucketSize = 16;
constexpr size_t c_maxReplacements = 10;
// Distances up to this one share bucket 0.
constexpr unsigned c_firstBucketDistance = 240;
// A node is dropped when its live checks reach this count.
constexpr int c_maxLiveChecks = 4;
// URLs in a find-node answer, nodes asked per find-node round.
constexpr size_t c_maxNeighbours = 16;
// Find-node requests remembered while waiting for their answers.
constexpr size_t c_maxPendingFindNodes = 64;
// How long an endpoint stays refused for an ID whose dial there reached
// another node, and how many such pairs are remembered.
constexpr std::chrono::minutes c_refusedEndpointTime{10};
constexpr size_t c_maxRefusedEndpoints = 1024;
// How often a sleeping worker looks at the shared stop flag.
constexpr std::chrono::milliseconds c_stopPoll{50};

struct NodeTableEvent {
  // c_nodeAdded or c_nodeDropped.
  uint32_t eventType = 0;
  std::shared_ptr<Node> node;
};
constexpr uint32_t c_nodeAdded = 0;
constexpr uint32_t c_nodeDropped = 1;

using NodeTableEventChannel = RendezvousChannel<NodeTableEvent>;

class Bucket {
 public:
  // Position of the node with that ID, or -1; the caller holds
  // entriesMutex (replacementsMutex for replacements).
  int entriesContainNode(const dev::utils::bytes<64>& id) const;
  int replacementsContainNode(const dev::utils::bytes<64>& id) const;
  // Appends the node to entries, drops it from replacements and sets its
  // lastSeen to now. The caller holds entriesMutex.
  void addEntries(const std::shared_ptr<Node>& node);
  // Keeps the node at the front of replacements (unless already kept),
  // dropping the oldest beyond c_maxReplacements.
  void addReplacement(const std::shared_ptr<Node>& node);
  // Each takes its own lock and erases the first node with the node's ID.
  void deleteEntriesNode(const std::shared_ptr<Node>& node);
  void deleteReplacementNode(const std::shared_ptr<Node>& node);
  // Entry count, read under entriesMutex.
  size_t size() const;

  mutable std::mutex entriesMutex;
  mutable std::mutex replacementsMutex;
  std::vector<std::shared_ptr<Node>> entries;
  std::vector<std::shared_ptr<Node>> replacements;
};

// Worker intervals and the answer window, with the values nodes run with.
struct TableOptions {
  std::chrono::milliseconds findNodeInterval{5000};
  std::chrono::milliseconds storageInterval{15000};
  std::chrono::milliseconds revalidateInterval{13000};
  // Neighbours are accepted from a node only this long after a find-node
  // was sent to it (and only once per request).
  std::chrono::milliseconds findNodeReplyWindow{10000};
  // Clock of the answer window; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

class Table {
 public:
  // selfInfo, udp, events (may be null), key and stopFlag are the caller's
  // and must outlive the table. With a zero own ID the bootstrap list is
  // ignored; otherwise every text becomes a bootstrap node (an invalid text
  // a node with a zero ID), except the own ID.
  Table(const NodeInfo* selfInfo, const std::vector<std::string>& bootstrap, DatagramSink* udp,
        NodeTableEventChannel* events, dev::crypto::KeyFace* key, std::atomic<bool>* stopFlag,
        TableOptions options = TableOptions());
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  // Starts the three workers and logs "Started P2P networking nodeID=<id>".
  void start_work() {
    loop();
    LOG(INFO) << "Started P2P networking nodeID=" << m_selfInfo->id.toString(false);
  }
  void loop();
  // Wakes and joins the workers; later calls do nothing.
  void stop();

  // One revalidation pass; returns early when stopping.
  void doRevalidate();
  // One find-node round.
  void findNode();
  // Serialises the message once and sends it to every non-null node.
  void udpBroadcast(const MessageInterface* message,
                    const std::vector<std::shared_ptr<Node>>& nodes) const;
  // The first 16 entries, bucket 0 to 16, front to back.
  std::vector<std::shared_ptr<Node>> NodeQueryList() const;
  // Adds the node, or refreshes it (moves it to the back; clears its live
  // checks when resetLiveChecks). An entry of the ID at another endpoint
  // (address and UDP port) is replaced by the node: callers hand over only
  // nodes whose endpoint answered a ping (see Discovery). Ignored: the own
  // ID, an ID pinned to another endpoint, and an endpoint refused for the
  // ID.
  void addSeenNode(const std::shared_ptr<Node>& node, bool resetLiveChecks);

  // While a session of the ID is proven, its entry keeps the endpoint the
  // session was proven at: addSeenNode neither adds nor moves it elsewhere.
  // unpin() ends that (the session ended).
  void pin(const dev::utils::bytes<64>& id, const std::string& ip, uint16_t udpPort);
  void unpin(const dev::utils::bytes<64>& id);
  // A dial of the ID at this node's endpoint reached someone else: the entry
  // (if still there) is dropped, and the ID is not taken at that endpoint
  // again for c_refusedEndpointTime. At most c_maxRefusedEndpoints are
  // remembered (the oldest are forgotten first).
  void refuseEndpoint(const NodeInfo& info);
  bool endpointRefused(const NodeInfo& info);

  // Called with the address and port of every ping the table sends
  // (revalidation and bootstrap pings), so that the discovery handler knows
  // their answers. Set before start_work().
  void setPingObserver(std::function<void(const std::string&, uint16_t)> observer) {
    m_pingObserver = std::move(observer);
  }

  Bucket* bucket(const dev::utils::bytes<64>& id);
  Bucket* bucket(unsigned index);
  Bucket* bucketAtDistance(unsigned distance);
  static unsigned bucketIndexAtDistance(unsigned distance) {
    return distance < c_firstBucketDistance ? 0 : distance - c_firstBucketDistance;
  }

  // Up to 16 enode URLs of entries without a pending ping, by increasing
  // distance from target; a distance's list is taken whole before the cut.
  std::vector<std::string> findClosestNodes(const dev::utils::bytes<64>& target);
  // count spread over the buckets as evenly as their fill allows.
  std::vector<int> nodeCountBucketWanted(unsigned count) const;
  unsigned nodeCount() const;
  std::vector<std::shared_ptr<Node>> allNodes() const;
  std::vector<std::shared_ptr<Node>> randomPickNodes() const;
  void storageNode() {}

  // Remembers that a find-node went to this node.
  void noteFindNodeSent(const Node& node);
  // True, once, when a find-node went to a node with this ID at this
  // address and port within the answer window.
  [[nodiscard]] bool acceptNeighbours(const dev::utils::bytes<64>& id, const std::string& ip,
                                      uint16_t port);

  const std::vector<std::shared_ptr<Node>>& bootstrapNodes() const { return m_bootstrapNodes; }
  const TableOptions& options() const { return m_options; }

 private:
  bool stopping() const;
  // Sleeps for the interval; false when stopping cut it short.
  bool sleepFor(std::chrono::milliseconds interval);
  void pushEvent(uint32_t type, const std::shared_ptr<Node>& node);

  NodeTableEventChannel* m_events;
  TableOptions m_options;
  const NodeInfo* m_selfInfo;
  std::array<Bucket, c_bucketCount> m_buckets;
  std::vector<std::shared_ptr<Node>> m_bootstrapNodes;
  DatagramSink* m_udp;
  dev::crypto::KeyFace* m_key;
  std::atomic<bool>* m_stopFlag;

  std::atomic<bool> m_stopRequested{false};
  std::mutex m_sleepMutex;
  std::condition_variable m_sleepCv;
  std::vector<std::thread> m_workers;

  struct PendingFindNode {
    dev::utils::bytes<64> id;
    std::chrono::steady_clock::time_point sent;
  };
  std::mutex m_pendingMutex;
  // Keyed by "ip:port" of the node asked.
  std::map<std::string, PendingFindNode> m_pending;

  std::function<void(const std::string&, uint16_t)> m_pingObserver;
  // Taken alone, never with a bucket lock.
  std::mutex m_pinMutex;
  // ID (hex) -> "ip:udpPort" of its proven session.
  std::map<std::string, std::string> m_pins;
  // "id@ip:udpPort" -> when refused.
  std::map<std::string, std::chrono::steady_clock::time_point> m_refused;
};

}  // namespace p2p
}  // namespace dev
