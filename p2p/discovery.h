// The discovery handler: answers the four discovery datagrams.
//
//   Ping       from a node whose URL names the datagram's source port: a
//              Pong goes back. When the source endpoint is bonded (see
//              below) the node is added to (or refreshed or moved in) the
//              table with the observed source address; otherwise the
//              endpoint is pinged, and the node enters the table when it
//              answers.
//   Pong       the answer to a ping of ours from that endpoint within
//              pingReplyWindow bonds the endpoint; a Pong from a bonded
//              endpoint adds, refreshes or moves the node as above. Any
//              other Pong is ignored.
//   Findnode   answered with a Neighbors list (up to 16 URLs of table
//              entries closest to the requester's ID) only when the
//              datagram's source endpoint is bonded, see below; otherwise
//              dropped, and the endpoint is pinged so that it can bond.
//   Neighbors  accepted only as the answer to a find-node this node sent to
//              that sender recently (Table::acceptNeighbours); of its first
//              16 URLs, every valid one whose ID is neither zero, nor our
//              own, nor already in the table is pinged once. Listed nodes
//              enter the table only when they answer.
//
// Bonding. A Neighbors answer is many times larger than the find-node that
// asks for it, and a datagram's source address can be forged: answering
// every find-node would let anyone aim our answers at a third party. An
// endpoint (source address and UDP port) is bonded when it answered a ping
// of ours (a Pong from that endpoint within pingReplyWindow of the ping);
// the bond lasts bondLifetime. Our pings are the handler's (to the nodes a
// Neighbors list names, to endpoints whose find-node it dropped and to
// unbonded endpoints that pinged us, at most one per endpoint and
// pingReplyWindow) and the table's (revalidation and bootstrap pings, which
// the table reports through its ping observer). So no datagram with a
// forged source address can put an entry into the table or move one: only
// an endpoint that receives our ping and answers it. (The table keeps the
// endpoint of a proven session and refuses endpoints whose dial reached
// another node, see Table::pin and Table::refuseEndpoint.) At most
// c_maxPendingPings pings and c_maxBonds bonds are remembered; beyond that
// the oldest are forgotten.
//
// Everything else (type 0, session messages, a sender URL that names
// another port or a zero ID) is ignored. Answers go to the datagram's
// source address and port through the DatagramSink.
//
// The handler is fed datagrams by whoever owns the socket (the host's
// handler thread, or start_handling below). handle_udp_package may be called
// from any thread; start_handling/stop_handling from the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/sock.h"
#include "p2p/table.h"
#include "p2p/udp.h"

namespace dev {
namespace p2p {

// How long a Pong may take to answer our Ping, and how long the bond it
// makes lasts.
constexpr std::chrono::seconds c_pingReplyWindow{10};
constexpr std::chrono::hours c_bondLifetime{12};
// Pings awaiting their Pong, and bonds, remembered at most.
constexpr size_t c_maxPendingPings = 1024;
constexpr size_t c_maxBonds = 4096;

struct DiscoveryOptions {
  std::chrono::steady_clock::duration pingReplyWindow = c_pingReplyWindow;
  std::chrono::steady_clock::duration bondLifetime = c_bondLifetime;
  // Clock of both; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

class Discovery {
 public:
  // selfInfo, table and sink are the caller's and must outlive the handler.
  Discovery(const NodeInfo* selfInfo, Table* table, DatagramSink* sink,
            DiscoveryOptions options = DiscoveryOptions());
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  ~Discovery();

  void handle_udp_package(const SerializedMessage& payload, const std::string& ip, int port);

  // Starts one thread that pops the transport's receiveChannel and handles
  // every datagram until the transport stops (its channel closes).
  // stop_handling (also run by the destructor) joins that thread: stop the
  // transport first.
  void start_handling(UDP* udp);
  void stop_handling();

  // Whether the endpoint is bonded now.
  bool bonded(const std::string& ip, int port);
  // A ping to the endpoint went out (the table's observer).
  void notePingSent(const std::string& ip, uint16_t port);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Each takes m_bondMutex. notePing returns false when a ping to the
  // endpoint is already awaiting its answer.
  bool notePing(const std::string& endpoint, TimePoint now);
  // True when the endpoint is bonded after this Pong.
  bool notePong(const std::string& endpoint, TimePoint now);
  bool bondedAt(const std::string& endpoint, TimePoint now);
  void onFindNode(const NodeInfo& sender, const std::string& ip, int port);

  void onNeighbors(const SerializedMessage& payload, const Node& sender, const std::string& ip,
                   int port);
  void reply(const MessageInterface& message, const std::string& ip, int port);

  const NodeInfo* m_selfInfo;
  Table* m_table;
  DatagramSink* m_sink;
  DiscoveryOptions m_options;
  std::thread m_handler;

  std::mutex m_bondMutex;
  // Keyed by "ip:port": when the ping was sent, when the bond was made.
  std::unordered_map<std::string, TimePoint> m_pendingPings;
  std::unordered_map<std::string, TimePoint> m_bonds;
};

// A standalone discovery participant: a UDP transport bound at bindAddress
// on a port the system picks, the own identity built from that port, a node
// table and the handler, wired as a host wires them. Used by tests and
// measurements. The destructor stops the table, the handler and the
// transport, joining every thread. Not shared across threads.
class DiscoveryStack {
 public:
  DiscoveryStack(const dev::utils::bytes<64>& id, const std::string& bindAddress,
                 const std::vector<std::string>& bootstrap, dev::crypto::KeyFace* key,
                 TableOptions options = TableOptions());
  ~DiscoveryStack();
  // Starts the transport's threads, the handler thread and the table.
  void start();

  std::atomic<bool> stop{false};
  UDP udp;
  std::unique_ptr<NodeInfo> self;
  std::unique_ptr<Table> table;
  std::unique_ptr<Discovery> discovery;
};

}  // namespace p2p
}  // namespace dev
