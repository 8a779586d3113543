// The discovery handler: answers the four discovery datagrams.
//
//   Ping       from a node whose URL names the datagram's source port: the
//              node is added to (or refreshed in) the table with the
//              observed source address; a Pong goes back.
//   Pong       the same, without an answer.
//   Findnode   answered with a Neighbors list: up to 16 URLs of table
//              entries closest to the requester's ID.
//   Neighbors  accepted only as the answer to a find-node this node sent to
//              that sender recently (Table::acceptNeighbours); of its first
//              16 URLs, every valid one whose ID is neither zero, nor our
//              own, nor already in the table is pinged once. Listed nodes
//              enter the table only when they answer.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/message.h"
#include "p2p/node.h"
#include "p2p/sock.h"
#include "p2p/table.h"
#include "p2p/udp.h"

namespace dev {
namespace p2p {

class Discovery {
 public:
  // selfInfo, table and sink are the caller's and must outlive the handler.
  Discovery(const NodeInfo* selfInfo, Table* table, DatagramSink* sink);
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

 private:
  void onNeighbors(const SerializedMessage& payload, const Node& sender, const std::string& ip,
                   int port);
  void reply(const MessageInterface& message, const std::string& ip, int port);

  const NodeInfo* m_selfInfo;
  Table* m_table;
  DatagramSink* m_sink;
  std::thread m_handler;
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
